// The pool of tracks: one allocation per tracker for every slot's Track, box and matrices.
#include "TrackPool.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "Matrix.h"
#include "Track.h"

// Memcheck's client requests, where its header is installed: they cost a few instructions
// outside the checker.
#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VQSORT_HAVE_MEMCHECK 1
#endif
#endif

// Shape of the (unused by the tracker) filter state kept with every track.
static constexpr int kStateDim = 8;

// What a frame may touch of one slot: the track, its box and the matrices' headers and row
// pointers.
struct PooledTrack {
    Track track;  // first: a slot's Track* is its PooledTrack*
    Matrix state;
    Matrix cov;
    BBox box;
    float* state_rows[kStateDim];
    float* cov_rows[kStateDim];
};

// The record first (a tracker's m_tracks is the pool's address), the slots, then the
// matrices' elements, which only a host that reads or writes them touches.
struct TrackPool {
    Tracks tracks;
    PooledTrack slots[TRACK_NUM_MAX];
    float state_elements[TRACK_NUM_MAX][kStateDim];
    float cov_elements[TRACK_NUM_MAX][kStateDim * kStateDim];

    // A matrix over rows that the pool holds (Matrix's constructor for them is the pool's).
    static Matrix* PlaceMatrix(Matrix* where, float** rows, int r, int c) {
        return new (where) Matrix(rows, r, c);
    }
};

static_assert(offsetof(TrackPool, tracks) == 0, "a pool is addressed by its record");
static_assert(offsetof(PooledTrack, track) == 0, "a slot is addressed by its track");

void ZeroUnlessZero(void* p, size_t bytes) {
#ifdef VQSORT_HAVE_MEMCHECK
    // Every byte is 0 once this returns, whatever it held: to the checker the bytes read here
    // are already what they will be.
    (void)VALGRIND_MAKE_MEM_DEFINED(p, bytes);
#endif
    unsigned char* c = static_cast<unsigned char*>(p);
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= bytes; i += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, c + i, sizeof(w));
        if (w != 0) std::memset(c + i, 0, sizeof(w));
    }
    for (; i < bytes; ++i)
        if (c[i] != 0) c[i] = 0;
}

Tracks* NewTrackPool() {
    void* storage = ::operator new(sizeof(TrackPool), std::nothrow);
    if (storage == nullptr) return nullptr;
    TrackPool* pool = static_cast<TrackPool*>(storage);
    // Every element 0, as Matrix(8, 1, 0.0) and Matrix(8, 8, 0.0) would be.
    ZeroUnlessZero(pool->state_elements, sizeof(pool->state_elements));
    ZeroUnlessZero(pool->cov_elements, sizeof(pool->cov_elements));
    pool->tracks.count = 0;
    for (int k = 0; k < TRACK_NUM_MAX; ++k) {
        PooledTrack& s = pool->slots[k];
        for (int i = 0; i < kStateDim; ++i) {
            s.state_rows[i] = &pool->state_elements[k][i];
            s.cov_rows[i] = &pool->cov_elements[k][i * kStateDim];
        }
        Track* t = new (&s.track) Track();
        t->AdoptBuffers(&s.box, TrackPool::PlaceMatrix(&s.state, s.state_rows, kStateDim, 1),
                        TrackPool::PlaceMatrix(&s.cov, s.cov_rows, kStateDim, kStateDim));
        pool->tracks.tracklets[k] = t;
    }
    return &pool->tracks;
}

void DeleteTrackPool(Tracks* tracks) {
    if (tracks == nullptr) return;
    // The tracks and matrices own nothing outside the pool: their storage goes with it.
    ::operator delete(reinterpret_cast<TrackPool*>(tracks), std::nothrow);
}

bool IsPooledTrack(const Track* t) {
    // A track whose buffers MallocBuffer made has three separate allocations; they cannot lie
    // at these offsets from the track, the box after both matrices.
    const uintptr_t base = reinterpret_cast<uintptr_t>(t);
    return reinterpret_cast<uintptr_t>(t->box) == base + offsetof(PooledTrack, box) &&
           reinterpret_cast<uintptr_t>(t->posState) == base + offsetof(PooledTrack, state) &&
           reinterpret_cast<uintptr_t>(t->posNoiseCov) == base + offsetof(PooledTrack, cov);
}
