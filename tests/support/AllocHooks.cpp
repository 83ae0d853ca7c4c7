// Replaced global allocation functions: every form forwards to malloc/free, counting on the way.
#include "support/AllocHooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime defines every global allocation function itself, so a second
// definition cannot link there: under it nothing is counted and nothing fails. (Only the thread
// tests run in that build, and they need neither.)
#if defined(__SANITIZE_THREAD__)
#define VQSORT_ALLOC_HOOKS_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VQSORT_ALLOC_HOOKS_OFF 1
#endif
#endif

namespace {
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_failed{0};
thread_local std::size_t t_fail_in = 0;  // 0: disarmed; otherwise allocations until failure
thread_local int t_paused = 0;           // live AllocationFailurePause objects

#ifndef VQSORT_ALLOC_HOOKS_OFF
// Returns true when this allocation is the one armed to fail.
bool ShouldFail() {
    g_count.fetch_add(1, std::memory_order_relaxed);
    if (t_fail_in == 0 || t_paused != 0) return false;
    if (--t_fail_in != 0) return false;
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
#endif
}  // namespace

namespace allochooks {

std::size_t AllocationCount() {
    return g_count.load();
}
void FailNthAllocation(std::size_t n) {
    t_fail_in = n;
}
std::size_t FailedAllocationCount() {
    return g_failed.load();
}
AllocationFailurePause::AllocationFailurePause() {
    ++t_paused;
}
AllocationFailurePause::~AllocationFailurePause() {
    --t_paused;
}

}  // namespace allochooks

#ifndef VQSORT_ALLOC_HOOKS_OFF
void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#endif  // VQSORT_ALLOC_HOOKS_OFF
