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

// While one is alive, the allocations of the thread that made it (outside an
// AllocationFailurePause) come one after another from a region of fresh pages of its own, and
// releasing them does nothing until it ends, when the region goes back to the system. So the
// pages of the region that are resident are exactly those that the code under test has
// touched of its storage. One at a time per process; not under ThreadSanitizer (Active() is
// false there and nothing is diverted).
class FreshPages {
public:
    explicit FreshPages(std::size_t capacity);
    ~FreshPages();
    FreshPages(const FreshPages&) = delete;
    FreshPages& operator=(const FreshPages&) = delete;

    bool Active() const;
    // Allocations served from the region, and the bytes they asked for.
    std::size_t Allocations() const;
    std::size_t Bytes() const;
    // Resident bytes of the region: its pages that hold data (written to), as the system counts
    // them; kUnknown where the system does not say (no /proc/self/smaps that lists the region,
    // as under an emulator).
    static constexpr std::size_t kUnknown = ~std::size_t{0};
    std::size_t ResidentBytes() const;
    // True when an allocation did not fit (it came from the ordinary heap instead).
    bool Overflowed() const;
};

}  // namespace allochooks

#endif  // VQSORT_TESTS_ALLOCHOOKS_H
