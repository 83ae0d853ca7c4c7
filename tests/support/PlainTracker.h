// Plain twin of the library's pipeline, fills and solver: docs/fast-paths.md.
// Test support: a plain version of the tracker, written the slow, literal way (every level
// clears the whole matrix, every scan runs over every slot, the solver clears and scans all of
// its arrays). The library's fast paths are checked against it bit for bit.
#ifndef VQSORT_TESTS_PLAINTRACKER_H
#define VQSORT_TESTS_PLAINTRACKER_H

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "KalmanFilter.h"
#include "VqSORTrackingAPI.h"

namespace plaintracker {

constexpr int kMax = 100;    // pool size, detections per frame, matrix dimensions
constexpr int kLevels = 30;  // cascade levels
constexpr int kMaxAge = 30;  // unmatched frames a Confirmed track survives
constexpr int kReportEvery = 100;
constexpr float kInf = 1061109568.0f;

enum { kConfirmed = 0, kTentative = 1, kDeleted = 2 };

// The tracking options; the defaults are the fixed tracker.
struct Options {
    int max_age = kMaxAge;     // unmatched frames a Confirmed track survives; cascade levels
    int confirm_hits = 3;      // boxes that confirm a track (1: Confirmed at its start)
    bool class_aware = false;  // pairs only boxes whose `id` fields (classes) agree
    bool motion = false;       // scores against each track's filter prediction
    bool cascade = true;       // false: every Confirmed track at one level
    float min_score = 0.0f;    // a pair needs a Distance-IoU above it
    // With confidences given to Process: regular detections are those at or above
    // min_confidence; those from low_confidence up to it only meet the Confirmed tracks left
    // unpaired, in a stage of their own after the global one; the rest take no part. A
    // detection starts a track only when it is regular and at or above start_confidence.
    float min_confidence = -std::numeric_limits<float>::infinity();
    float low_confidence = std::numeric_limits<float>::infinity();
    float start_confidence = -std::numeric_limits<float>::infinity();
    // With motion: noise that follows the box height, each of the four quantities a filter of
    // its own (ScaledStart, ScaledPredict, ScaledUpdate).
    bool scaled_noise = false;
    // Recovery: after every other stage, the regular detections left against the Confirmed
    // tracks left that are unseen for at most recover_frames frames, by their last boxes; a
    // pair needs heights within recover_size_ratio and a Distance-IoU above recover_min_score.
    // A recovered track's filter starts afresh from its detection.
    int recover_frames = 0;
    float recover_min_score = 0.0f;
    float recover_size_ratio = 1.5f;
    // With motion. coast_damping: before each prediction a Confirmed track with a miss counted
    // since its last box has its four velocities multiplied by it (1: never). direction_weight:
    // a cell of a Confirmed track whose Distance-IoU is above min_score gets weight x cos(the
    // angle between the velocity and the way from the track's last centre to the detection's),
    // for tracks faster than half a pixel a frame; a sum at or below min_score does not pair.
    float coast_damping = 1.0f;
    float direction_weight = 0.0f;
};

// min and max as x < y ? x : y and x > y ? x : y: the library's reading of the two for NaN
// and for zeros of opposite sign, which the formulas leave open.
inline float PlainMin(float x, float y) {
    return x < y ? x : y;
}
inline float PlainMax(float x, float y) {
    return x > y ? x : y;
}

// Distance-IoU of two box vectors (left, top, right, bottom), one cell the plain way. Inline,
// so that the benchmarks' scalar floor compiles it under its own no-vectorisation options.
inline float DistanceIoU(const float* a, const float* b) {
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    float iw = PlainMin(a[2], b[2]) - PlainMax(a[0], b[0]);
    float ih = PlainMin(a[3], b[3]) - PlainMax(a[1], b[1]);
    if (iw < 0.0f) iw = 0.0f;
    if (ih < 0.0f) ih = 0.0f;
    const float inter = iw * ih;
    const float uni = (area_a + area_b) - inter;
    float iou = 0.0f;
    if (uni > 0.0f) iou = inter / uni;
    const float cax = (a[0] + a[2]) * 0.5f;
    const float cay = (a[1] + a[3]) * 0.5f;
    const float cbx = (b[0] + b[2]) * 0.5f;
    const float cby = (b[1] + b[3]) * 0.5f;
    const float dx = cax - cbx;
    const float dy = cay - cby;
    const float rho2 = dx * dx + dy * dy;
    const float ew = PlainMax(a[2], b[2]) - PlainMin(a[0], b[0]);
    const float eh = PlainMax(a[3], b[3]) - PlainMin(a[1], b[1]);
    const float c2 = ew * ew + eh * eh;
    // The library's choice for two boxes that are one and the same point (0 / 0): no distance
    // term, so the pair scores its IoU, 0.
    if (c2 == 0.0f && rho2 == 0.0f) return iou;
    return iou - rho2 / c2;
}

// The assignment solver exactly as written: every clear over all 100 entries, every search
// over every column. Same contract as KuhnMunkresMatch.
float Solve(float (*w)[100], int rows, int cols, int* match);
// Counts of the work Solve did on its last call on this thread.
struct SolveStats {
    long searches;       // dfs calls from the top (one per attempt)
    long label_changes;  // attempts that ended in a label change
    long cell_visits;    // cells examined by all dfs calls
};
SolveStats LastSolveStats();

struct Tracklet {
    BBox box;
    int id;
    int state;
    int time_since_update;
    int miss_count;
    int age;
    int hits;
    bool used;  // Init ran at least once on this slot (an unused slot's box is unset)
};

// One log line as the library must write it; the source line field is written "<#>".
struct ExpectedLine {
    int prio;
    std::string tag;
    std::string text;
};
// Replaces the first "<digits>:" of a formatted line by "<#>:".
std::string MaskLineNumber(const std::string& text);

// The entry functions and the pipeline over one tracker, with its observable members.
class Tracker {
public:
    float cost_matrix[kMax][kMax];
    int match_result[kMax];
    int det_state[kMax];
    int trk_state[kMax];
    int id_count = 0;
    int count = 0;
    Tracklet tracks[kMax];
    BBoxes det_candidates;
    BBoxes trk_candidates;
    double total_cost_ms = 0.0;
    int frame_count = 0;

    Options opt;
    // With motion: the exported KalmanFilter, stepped on each slot's own 8 x 1 mean and 8 x 8
    // covariance, and the box each live track is scored by in this frame.
    KalmanFilter* filter = nullptr;
    Matrix* mean[kMax] = {};
    Matrix* cov[kMax] = {};
    BBox predicted[kMax];

    // With scaled noise: each slot's four 2 x 2 covariances (cx, cy, aspect, height), each
    // [position, position-velocity, velocity-position, velocity].
    float scaled_cov[kMax][4][4] = {};

    // What the frames exercised: pairs made at each cascade level (30 = the global stage;
    // levels past 29 of a longer cascade count at 29), solves run, and starts that wrapped the
    // id ring.
    long pairs_at[kLevels + 1] = {};
    long low_pairs = 0;        // pairs made by the low-confidence stage
    long recover_pairs = 0;    // pairs made by the recovery stage
    long damped_steps = 0;     // predictions that took a damped velocity
    long direction_cells = 0;  // cells that took a direction term other than 0
    long solves = 0;
    long wraps = 0;

    std::vector<ExpectedLine> log;  // lines in the order the library must write them
    std::string out;                // standard output, likewise

    // VqSORTInit, without the lines of the pool's creation (the caller drops those).
    Tracker();
    explicit Tracker(const Options& options);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    // VqSORTReset.
    void Reset();
    // VqSORTProcess with the wall clock reading `before` and `after` around the tracker and
    // the processor clock reading `tick_start` and `tick_end` inside it.
    // `confidence`, when given, holds one confidence per detection for the options' confidence
    // rules; without it every detection is regular.
    void Process(const BBoxes& detections, BBoxes* output, long before_sec, long before_usec,
                 long after_sec, long after_usec, clock_t tick_start, clock_t tick_end,
                 const float* confidence = nullptr);

    // The pipeline's steps one at a time: ageing of every live track, the 30-level cascade
    // (or its one level), the global stage, the low-confidence stage. The stages take the
    // detections that Classify marked for them (all of them regular unless it ran).
    void Age();
    void Cascade(const BBoxes& detections);
    void Global(const BBoxes& detections);
    void LowStage(const BBoxes& detections);
    void Recover(const BBoxes& detections);
    // vqsort_predict's frame: every live track aged (and predicted), the Confirmed ones unseen
    // for more than max_age frames retired, the rest listed with their predicted boxes (their
    // last boxes without motion), id = slot.
    void Predict(BBoxes* output);
    // Marks each detection regular, low-confidence or out by the confidence rules.
    void Classify(const BBoxes& detections, const float* confidence);

    // With motion: slot k's filter box (left, top, right, bottom), converted as
    // Track::xyah2ltrb converts a state.
    void FilteredBox(int k, float* ltrb) const;
    // With scaled noise: slot k's filter started on `box`, one frame ahead, corrected by `box`.
    void ScaledStart(int k, const BBox& box);
    void ScaledPredict(int k);
    void ScaledUpdate(int k, const BBox& box);

private:
    void Line(int prio, const char* tag, const char* func, const std::string& msg);
    enum Stage { kLevel, kOneLevel, kGlobal, kLow };
    enum Kind { kRegular, kLowConfidence, kOut };
    void Match(const BBoxes& detections, Stage stage, int level);
    int kind_[kMax] = {};        // Kind of each detection of the frame
    bool may_start_[kMax] = {};  // whether it may start a track
    void InitTrack(const BBox& box);
    void StartFilter(int k, const BBox& box);
    bool recovered_[kMax] = {};  // paired by the recovery stage in this frame
};

}  // namespace plaintracker

#endif  // VQSORT_TESTS_PLAINTRACKER_H
