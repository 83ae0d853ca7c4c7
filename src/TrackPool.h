// A tracker's pool of tracks in one allocation: the Tracks record, every slot's Track with its
// box and its two filter matrices, and the matrices' rows. A handle then costs a few
// allocations instead of twenty-two per slot, and the matrices' elements (zeros the tracker
// never reads) sit apart from what a frame touches.
#ifndef VQSORTRACKING_TRACKPOOL_H
#define VQSORTRACKING_TRACKPOOL_H

#include <cstddef>

#include "SORTracker.h"

// A pool with every slot's track constructed and its buffers in place (each track logs its
// "MallocBuffer success." line, as MallocBuffer does), `count` 0; null when the storage cannot
// be had. The result is the pool's first member: DeleteTrackPool takes it back.
Tracks* NewTrackPool();
// Releases a pool that NewTrackPool made, tracks and buffers with it; null is ignored.
void DeleteTrackPool(Tracks* pool);
// True when `t` is a slot of a pool: its buffers belong to the pool, not to the track.
bool IsPooledTrack(const Track* t);

// Sets `bytes` bytes at `p` to zero, writing only the words that are not zero already: storage
// fresh from the system reads as zero without becoming resident, and so stays unresident until
// it is used.
void ZeroUnlessZero(void* p, size_t bytes);

#endif  // VQSORTRACKING_TRACKPOOL_H
