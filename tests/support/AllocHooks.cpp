// Replaced global allocation functions: every form forwards to malloc/free, counting on the way
// (or, while a FreshPages is alive, serves its thread from a region of fresh pages).
#include "support/AllocHooks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The region of the live FreshPages, if any: [g_fresh_lo, g_fresh_hi), handed out from
// g_fresh_next on; only its owner thread (t_fresh) allocates from it.
std::atomic<uintptr_t> g_fresh_lo{0};
std::atomic<uintptr_t> g_fresh_hi{0};
uintptr_t g_fresh_next = 0;
std::size_t g_fresh_allocations = 0;
std::size_t g_fresh_bytes = 0;
bool g_fresh_overflow = false;
thread_local bool t_fresh = false;
constexpr uintptr_t kFreshAlign = 16;  // what malloc guarantees on the 64-bit targets

#ifndef VQSORT_ALLOC_HOOKS_OFF
bool InFresh(const void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= g_fresh_lo.load(std::memory_order_relaxed) &&
           a < g_fresh_hi.load(std::memory_order_relaxed);
}

void Release(void* p) {
    if (!InFresh(p)) std::free(p);
}

void* FreshAllocate(std::size_t size) {
    const uintptr_t at = (g_fresh_next + kFreshAlign - 1) & ~(kFreshAlign - 1);
    if (at + size > g_fresh_hi.load(std::memory_order_relaxed)) {
        g_fresh_overflow = true;
        return nullptr;
    }
    g_fresh_next = at + size;
    ++g_fresh_allocations;
    g_fresh_bytes += size;
    return reinterpret_cast<void*>(at);
}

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
    if (t_fresh && t_paused == 0) {
        void* p = FreshAllocate(size == 0 ? 1 : size);
        if (p != nullptr) return p;
    }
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

FreshPages::FreshPages(std::size_t capacity) {
#ifndef VQSORT_ALLOC_HOOKS_OFF
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    capacity = (capacity + page - 1) / page * page;
    // A page that cannot be touched on either side, so that the region stays a mapping of its
    // own.
    void* whole = mmap(nullptr, capacity + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (whole == MAP_FAILED) return;
    void* region = static_cast<char*>(whole) + page;
    if (mprotect(region, capacity, PROT_READ | PROT_WRITE) != 0) {
        munmap(whole, capacity + 2 * page);
        return;
    }
    const uintptr_t lo = reinterpret_cast<uintptr_t>(region);
    g_fresh_next = lo;
    g_fresh_allocations = 0;
    g_fresh_bytes = 0;
    g_fresh_overflow = false;
    g_fresh_lo.store(lo);
    g_fresh_hi.store(lo + capacity);
    t_fresh = true;
#else
    (void)capacity;
#endif
}

FreshPages::~FreshPages() {
    if (!Active()) return;
    t_fresh = false;
    const uintptr_t lo = g_fresh_lo.load();
    const uintptr_t hi = g_fresh_hi.load();
    g_fresh_lo.store(0);
    g_fresh_hi.store(0);
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    munmap(reinterpret_cast<void*>(lo - page), hi - lo + 2 * page);
}

bool FreshPages::Active() const {
    return g_fresh_hi.load() != 0;
}

std::size_t FreshPages::Allocations() const {
    return g_fresh_allocations;
}

std::size_t FreshPages::Bytes() const {
    return g_fresh_bytes;
}

bool FreshPages::Overflowed() const {
    return g_fresh_overflow;
}

std::size_t FreshPages::ResidentBytes() const {
    if (!Active()) return kUnknown;
    // The region's own mapping in /proc/self/smaps (guard pages keep it from merging with a
    // neighbour): its Rss counts the pages that hold data, not those only read, which map the
    // system's shared zero page (mincore would count those too).
    AllocationFailurePause pause;  // stdio's buffers are not the code under test's
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return kUnknown;
    const uintptr_t lo = g_fresh_lo.load();
    char line[512];
    bool in_region = false;
    bool found = false;
    std::size_t kb = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2 && std::strchr(line, ':') != nullptr &&
            std::strchr(line, '-') < std::strchr(line, ' ')) {
            in_region = start == lo;
            continue;
        }
        if (in_region && std::sscanf(line, "Rss: %zu kB", &kb) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found ? kb * 1024 : kUnknown;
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
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
#endif  // VQSORT_ALLOC_HOOKS_OFF
