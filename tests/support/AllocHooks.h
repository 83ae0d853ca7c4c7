// Test support: the test binary replaces the global operator new/delete so that tests can
// count heap allocations and make the Nth one fail.
#ifndef VQSORT_TESTS_ALLOCHOOKS_H
#define VQSORT_TESTS_ALLOCHOOKS_H

#include <cstddef>

namespace allochooks {

// Allocations through any form of operator new (plain, array, nothrow) on any thread since the
// process started.
std::size_t AllocationCount();

// Makes the nth allocation from now (1 = the next one) fail: nothrow forms return null, the
// throwing forms throw std::bad_alloc. 0 disarms. Only allocations on the calling thread count.
void FailNthAllocation(std::size_t n);
// Number of allocations that have been made to fail since the process started.
std::size_t FailedAllocationCount();

// While one is alive on a thread, allocations there neither fail nor count towards an armed
// FailNthAllocation: the hooks' own bookkeeping (the captured log) stays out of the count, so
// N counts the allocations of the code under test alone.
struct AllocationFailurePause {
    AllocationFailurePause();
    ~AllocationFailurePause();
};

}  // namespace allochooks

#endif  // VQSORT_TESTS_ALLOCHOOKS_H
