// Twin of Track's methods (src/Track.cpp), which are made of these; the pairs: docs/fast-paths.md.
// A track's per-frame rules as inline functions: Track's methods are these, and the tracker's
// per-slot loops use them directly instead of a call per slot.
#ifndef VQSORTRACKING_TRACKRULES_H
#define VQSORTRACKING_TRACKRULES_H

#include "Track.h"

// One frame older (Track::Predict).
inline void AgeTrack(Track* t) {
    t->age += 1;
    t->time_since_update += 1;
}

// Paired with `b` (Track::Update with `confirm_hits` in place of TRACK_CONFIRM_HITS).
inline void UpdateTrack(Track* t, const BBox& b, int confirm_hits) {
    *t->box = b;
    t->time_since_update = 0;
    t->miss_count = 0;
    const int before = t->hits;
    t->hits += 1;
    if (before >= confirm_hits - 1 && t->state == Tentative) t->state = Confirmed;
}

// Unpaired: a Tentative track, or one unseen for more than `max_age` frames, is retired
// (Track::Mark_deleted with `max_age` in place of TRACK_MAX_AGE).
inline void RetireIfLost(Track* t, int max_age) {
    if (t->state == Tentative || t->time_since_update > max_age) t->state = Deleted;
}

// Unpaired: a Confirmed track counts the miss (Track::Mark_miss).
inline void CountMiss(Track* t) {
    if (t->state == Confirmed) t->miss_count += 1;
}

#endif  // VQSORTRACKING_TRACKRULES_H
