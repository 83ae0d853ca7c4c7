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
// min_score lies in [TRACK_MIN_SCORE_MIN, TRACK_MIN_SCORE_LIMIT): Distance-IoU is at most 1, so
// a floor of 1 would refuse every pair.
constexpr float TRACK_MIN_SCORE_MIN = 0.0f;
constexpr float TRACK_MIN_SCORE_LIMIT = 1.0f;
// The recovery stage's floor lies in [TRACK_RECOVER_SCORE_MIN, TRACK_MIN_SCORE_LIMIT):
// Distance-IoU is above -1, so a floor of -1 lets every pair through. Its size gate is a ratio
// of heights, 1 or more.
constexpr float TRACK_RECOVER_SCORE_MIN = -1.0f;
constexpr float TRACK_RECOVER_SIZE_RATIO_MIN = 1.0f;
// coast_damping lies in (0, TRACK_COAST_DAMPING_MAX]: 0 would stop a coasting track dead
// instead of slowing it down, and above 1 would speed it up. direction_weight
// lies in [0, TRACK_DIRECTION_WEIGHT_MAX]: its term is weight x cos, and a weight above 1 could
// outweigh the Distance-IoU (at most 1) it is added to.
constexpr float TRACK_COAST_DAMPING_MAX = 1.0f;
constexpr float TRACK_DIRECTION_WEIGHT_MAX = 1.0f;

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
    // Confirmed tracks are served level by level, the most recently seen first; false: all of
    // them at one level (one solve), before the global stage all the same.
    bool cascade = true;
    // A pair needs a Distance-IoU above this, in every stage; at 0 the solver's own rule (only
    // positive scores pair) is all there is.
    float min_score = 0.0f;
    // Confidence rules of Process(detections, confidence, output); the C interface has dropped
    // every detection below both floors before. A detection below min_confidence (and so at or
    // above low_confidence) only takes part in a last stage against the Confirmed tracks still
    // unpaired, and never starts a track; an unpaired detection below start_confidence starts
    // none either. At these defaults every detection is regular and may start a track.
    float min_confidence = -__builtin_inff();
    float low_confidence = __builtin_inff();
    float start_confidence = -__builtin_inff();
    // With motion: the filter's noise follows each box's height (TrackMotion::StartScaled and
    // its kin) instead of fixed weights.
    bool scaled_noise = false;
    // Recovery stage, after every other: the detections still unpaired (regular ones) against
    // the Confirmed tracks still unpaired and unseen for at most recover_frames frames, each
    // scored by its last observed box; a pair needs a Distance-IoU above recover_min_score and
    // heights within a ratio of recover_size_ratio. 0 frames: no such stage.
    int recover_frames = 0;
    float recover_min_score = 0.0f;
    float recover_size_ratio = 1.5f;
    // With motion: at each frame's prediction, a Confirmed track missed at a detector frame
    // since its last box (miss_count above 0) has the four velocities of its filter multiplied
    // by this before the step. 1: off.
    float coast_damping = 1.0f;
    // With motion: a detection's score against a Confirmed track whose Distance-IoU is above
    // min_score gains weight x cos(angle between the filter's velocity and the way from the
    // track's last box centre to the detection's centre), when the track moves faster than
    // kDirectionSpeedMin (DirectionTerm, ScoreFill.h). 0: off.
    float direction_weight = 0.0f;
};

// Whether `o` has a confidence rule that Process has to apply per detection.
inline bool HasConfidenceRules(const TrackerOptions& o) {
    return o.low_confidence < o.min_confidence || o.start_confidence > -__builtin_inff();
}

#endif  // VQSORTRACKING_TRACKEROPTIONS_H
