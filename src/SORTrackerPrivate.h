// What a SORTracker keeps beside the members of its public header: its options and the state
// that only makes frames cheaper (none of it changes a result). Made by Init, released by
// Deinit; only the tracker's own sources see it.
#ifndef VQSORTRACKING_SORTRACKERPRIVATE_H
#define VQSORTRACKING_SORTRACKERPRIVATE_H

#include <cstdint>

#include "SORTracker.h"
#include "Track.h"
#include "TrackerOptions.h"

class TrackMotion;

// Slot sets: one bit per pool slot.
constexpr int kSlotWordBits = 64;
constexpr int kSlotWords = (TRACK_NUM_MAX + kSlotWordBits - 1) / kSlotWordBits;

inline uint64_t SlotBit(int slot) {
    return uint64_t{1} << (slot % kSlotWordBits);
}

struct SORTrackerPrivate {
    // Tracking options (SORTracker::Configure). At these defaults the tracker runs the fixed
    // rules of the VqSORT* functions.
    int max_age = TRACK_MAX_AGE;            // frames a Confirmed track survives unpaired; levels
    int confirm_hits = TRACK_CONFIRM_HITS;  // boxes that confirm a track
    bool class_aware = false;               // pairs only boxes whose `id` fields agree
    TrackMotion* motion = nullptr;  // owned; null unless tracks are scored by their predictions
    bool cascade = true;            // false: every Confirmed track at one level
    float min_score = 0.0f;         // a pair needs a Distance-IoU above it
    // Confidence rules (TrackerOptions); `confidence_rules` tells whether any is set.
    float min_confidence = -__builtin_inff();
    float low_confidence = __builtin_inff();
    float start_confidence = -__builtin_inff();
    bool confidence_rules = false;
    // Recovery stage (TrackerOptions); recover_frames 0: none. The slots it paired in this
    // frame: their filters start afresh from the detection.
    int recover_frames = 0;
    float recover_min_score = 0.0f;
    float recover_size_ratio = 1.5f;
    uint64_t recovered_slots[kSlotWords] = {};
    // Coasting and direction (TrackerOptions); 1 and 0: off. Either one on needs motion.
    float coast_damping = 1.0f;
    float direction_weight = 0.0f;
    // A frame under confidence rules: its regular detections in list order, then its
    // low-confidence ones; whether each regular one may start a track.
    BBoxes ruled = {};
    unsigned char may_start[TRACK_NUM_MAX] = {};

    // Extent of the cells of m_cost_matrix that may be non-zero: clearing the matrix touches
    // only these instead of all 40,000 bytes. Every cell outside it is 0.
    int cost_rows = 0;
    int cost_cols = 0;

    // How many leading entries of m_match_result, m_detections_match_state and
    // m_tracklets_match_state may have been written since they were all -1: every entry from
    // there on is -1, so setting them back touches only these.
    int match_result_written = 0;
    int detections_state_written = 0;
    int tracklets_state_written = 0;

    // Every slot whose track is not Deleted has its bit set, so that a frame visits those slots
    // alone rather than every slot in use.
    uint64_t slots_in_play[kSlotWords] = {};
    // The slots whose tracks a matching stage has paired in this frame (their entries of
    // m_tracklets_match_state are not -1), and those whose tracks InitTrack has started since
    // the last output: every track a frame can list is in one of them. Both are emptied once
    // the output is written.
    uint64_t paired_slots[kSlotWords] = {};
    uint64_t started_slots[kSlotWords] = {};

    // How many candidate tracks each cascade level has, while a frame sorts its tracks into
    // levels; 0 in every entry between frames (the sort sets back the ones it counted).
    int level_count[TRACK_MAX_AGE_MAX] = {};

    // Scores of the cascade levels whose matrix nobody reads but the solver: only the cells
    // that can pair are written, and only those are read. Zeroed by Init (ZeroUnlessZero), not
    // here: a store of every cell would make all of it resident.
    float level_scores[TRACK_NUM_MAX][TRACK_NUM_MAX];
};

// Detection d and slot k paired by a stage: the two match arrays point at each other, the slot
// joins the frame's paired set, and the written extents grow to cover both.
inline void RecordPair(SORTrackerPrivate* p, int* det_state, int* trk_state, int d, int k) {
    det_state[d] = k;
    trk_state[k] = d;
    p->paired_slots[k / kSlotWordBits] |= SlotBit(k);
    if (d >= p->detections_state_written) p->detections_state_written = d + 1;
    if (k >= p->tracklets_state_written) p->tracklets_state_written = k + 1;
}

#endif  // VQSORTRACKING_SORTRACKERPRIVATE_H
