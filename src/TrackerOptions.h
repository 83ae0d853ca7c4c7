// The tracker's run-time options. Each default is the fixed rule of the VqSORT* entry
// functions, and a tracker left at the defaults runs exactly as one that was never configured.
#ifndef VQSORTRACKING_TRACKEROPTIONS_H
#define VQSORTRACKING_TRACKEROPTIONS_H

#include "SORTracker.h"

// Bounds of the options, published as the C interface's ranges (src/vqsort.cpp checks that
// they agree). The cascade keeps a few stack arrays of TRACK_MAX_AGE_MAX + 1 entries.
constexpr int TRACK_MAX_AGE_MIN = 1;
constexpr int TRACK_MAX_AGE_MAX = 1000;
constexpr int TRACK_CONFIRM_HITS_MIN = 1;
constexpr int TRACK_CONFIRM_HITS_MAX = 100;

static_assert(TRACK_MAX_AGE >= TRACK_MAX_AGE_MIN && TRACK_MAX_AGE <= TRACK_MAX_AGE_MAX &&
                  CASCADE_LEVELS == TRACK_MAX_AGE,
              "the fixed rules are options within range");
static_assert(TRACK_CONFIRM_HITS >= TRACK_CONFIRM_HITS_MIN &&
                  TRACK_CONFIRM_HITS <= TRACK_CONFIRM_HITS_MAX,
              "the fixed rules are options within range");

struct TrackerOptions {
    // Frames a Confirmed track survives unpaired; also the number of cascade levels.
    int max_age = TRACK_MAX_AGE;
    // Boxes (the start plus updates) that confirm a track; 1 confirms it at its start.
    int confirm_hits = TRACK_CONFIRM_HITS;
    // A detection pairs only with tracks of its class. The class is the detection box's `id`
    // field, which a track keeps in its copy of the box.
    bool class_aware = false;
    // Detections are scored against each track's constant-velocity prediction for the frame
    // (TrackMotion) instead of its last box.
    bool motion = false;
};

#endif  // VQSORTRACKING_TRACKEROPTIONS_H
