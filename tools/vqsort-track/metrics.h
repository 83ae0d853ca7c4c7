// The standard scores of a tracking result against MOTChallenge ground truth: CLEAR MOT
// (MOTA, MOTP, false positives and negatives, id switches, fragmentations, mostly tracked and
// lost), the identity scores (IDF1, IDP, IDR) and HOTA (with DetA, AssA, LocA).
// docs/metrics.md defines each one.
#ifndef VQSORT_TRACK_METRICS_H
#define VQSORT_TRACK_METRICS_H

#include <string>
#include <vector>

#include "mot_io.h"

namespace vqtrack {

// A result box and a ground-truth box may pair at this IoU or more.
constexpr double kMetricsIoU = 0.5;
// Mostly tracked: paired in at least 4/5 of its frames; mostly lost: in fewer than 1/5 (an
// object paired in exactly 1/5 is partly tracked, as the common evaluators count it).
constexpr long kMostlyTrackedNum = 4, kMostlyTrackedDen = 5;
constexpr long kMostlyLostNum = 1, kMostlyLostDen = 5;
// 1 - IoU becomes a whole-number cost in units of 2^-32, so the assignment is exact and ties
// are ties on every machine.
constexpr double kIoUCostScale = 4294967296.0;
// HOTA's thresholds: alpha = k / kHotaAlphaSteps for k = 1 .. kHotaAlphaSteps - 1, i.e. 0.05,
// 0.10, ..., 0.95.
constexpr int kHotaAlphaSteps = 20;
constexpr int kHotaAlphas = kHotaAlphaSteps - 1;
// An IoU that equals a threshold in exact arithmetic (a box 5 of 10 pixels off) may come out a
// rounding step below it in floating point; it still clears the threshold.
constexpr double kHotaAlphaSlack = 1e-12;

// Which ground truth is scored, and against which result boxes.
//   kMot15: ground-truth rows whose 7th column (consider) is 0 are left out; every result row
//           is scored.
//   kMot17: the rule of MOT16, MOT17 and MOT20, per frame: the result boxes are paired with
//           every ground-truth box (any class, any consider flag) by the assignment of the
//           largest total IoU, pairs below kMetricsIoU not allowed; result boxes paired with a
//           distractor class (kDistractorClasses) are left out (neither true nor false
//           positives); then only ground truth of class kPedestrianClass with a consider flag
//           other than 0 is scored. The class is the 8th column (MotRow::x) read as a whole
//           number, its fraction dropped.
enum class GtRule { kMot15, kMot17 };
// "mot15", "mot17".
const char* GtRuleName(GtRule rule);
// The rule of a name GtRuleName gives; false for any other text.
bool ParseGtRule(const std::string& name, GtRule* rule);
// The classes of MOT16/17/20 ground truth that the kMot17 rule reads: a pedestrian, and the
// boxes that results may hit without counting either way (a person on a vehicle, a static
// person, a distractor, a reflection).
constexpr long kPedestrianClass = 1;
inline constexpr long kDistractorClasses[] = {2, 7, 8, 12};

// Sums over frames (and over sequences: every score is computed from these sums).
struct MetricCounts {
    long gt;             // ground-truth boxes scored (7th column non-zero, in the frame range)
    long boxes;          // result boxes scored
    long tp;             // pairs
    long fp;             // result boxes without a pair
    long fn;             // ground-truth boxes without a pair
    long idsw;           // pairs whose track differs from the object's previous pair's
    long frag;           // times an object's pairing stopped and started again
    long gt_ids;         // objects (ground-truth ids) with a scored box
    long mt, pt, ml;     // mostly tracked, partly tracked, mostly lost objects
    long idtp;           // boxes paired by the identity assignment
    long idfp, idfn;     // result and ground-truth boxes outside it
    double iou_sum;      // IoU over the pairs (for MOTP)
    long gt_outside;     // counted ground-truth rows outside the frame range (not scored)
    long boxes_outside;  // result rows outside it
    long boxes_dropped;  // result rows on distractors, left out by the kMot17 rule
    // HOTA, per threshold alpha (index k - 1 for alpha = k / kHotaAlphaSteps): the pairs of
    // the per-frame matching with IoU >= alpha, the sum over them of their association ratio
    // M / (frames of the object + frames of the track - M), and the sum of their IoU.
    long hota_tp[kHotaAlphas];
    double hota_ass[kHotaAlphas];
    double hota_loc[kHotaAlphas];
};

// Percentages, from a MetricCounts (an empty denominator counts as 1, so all are finite).
struct MetricScores {
    double mota;  // 100 (1 - (FN + FP + IDSW) / GT)
    double motp;  // 100 x the mean IoU of the pairs
    double idf1;  // 100 x 2 IDTP / (2 IDTP + IDFP + IDFN)
    double idp;   // 100 x IDTP / (IDTP + IDFP)
    double idr;   // 100 x IDTP / (IDTP + IDFN)
    // Means over the thresholds alpha of, at each: DetA = TP / (TP + FN + FP), AssA = the mean
    // association ratio of the pairs, HOTA = sqrt(DetA x AssA), LocA = their mean IoU.
    double hota, deta, assa, loca;
};

MetricScores ScoresOf(const MetricCounts& c);
void AddCounts(const MetricCounts& add, MetricCounts* sum);

// Scores `result` against `truth` over frames 1 to `last_frame`, the ground truth chosen by
// `rule` (kMot15: rows whose 7th column, `conf`, is 0 are ignored). Ids of the scored rows must
// be unique within a frame on both sides; false with `error` ("ground truth: id 3 twice in
// frame 7") otherwise, or when an assignment is too large to solve (docs/metrics.md gives the
// limits).
bool ScoreSequence(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                   long last_frame, MetricCounts* counts, std::string* error,
                   GtRule rule = GtRule::kMot15);

// Reads a ground-truth file: ReadMotFile, then every counted row's (frame, id) must be unique
// ("PATH:LINE: id 3 appears twice in frame 7", kMalformed).
ReadStatus ReadGroundTruth(const std::string& path, std::vector<MotRow>* rows, std::string* error);
// ReadGroundTruth's check on rows already read (`path` names their file in the message).
bool CheckGroundTruthRows(const std::string& path, const std::vector<MotRow>& rows,
                          std::string* error);

// A scored sequence, as the tool prints it.
struct NamedCounts {
    std::string name;
    MetricCounts counts;
};

// A header line and one line per entry (name, MOTA ... Frag, HOTA ... LocA), columns aligned.
std::string FormatMetricsTable(const std::vector<NamedCounts>& lines);
// {"sequences": {NAME: {...}, ...}, "overall": {...}}: percentages with three decimals, counts
// as integers. Under any rule but kMot15 the object starts with "gt_rule": NAME, and each
// entry ends with "Dropped" (the result boxes left out on distractors); kMot15's text carries
// neither.
std::string FormatMetricsJson(const std::vector<NamedCounts>& sequences,
                              const MetricCounts& overall, GtRule rule = GtRule::kMot15);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_METRICS_H
