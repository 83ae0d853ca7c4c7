// Filling one matching step's score matrix: the Distance-IoU of every candidate detection (row)
// against every candidate track (column), together with each row's edge set for the solver
// (KMEdges). Fast twin of the plain DistanceIoU below; the pairs: docs/fast-paths.md.
//
// The paths, and the rule that picks one (PickFill):
//
//   path          when                                  what it writes
//   kAll          the matrix is read after the step     every cell of rows x cols, four columns
//                 (the global stage, the cascade's      at a time (FillAllScores)
//                 last level called on its own,
//                 CalcCostMatrix)
//   kThin         otherwise, one row or one column      nothing: the solver's answer found from
//                                                       the edges alone (MatchThin)
//   kLanes        otherwise, fewer than 16 columns      the edge cells, four columns at a time
//                                                       in their order; a group of four that
//                                                       overlaps nothing is not scored
//   kSortedLanes  otherwise, 16 columns or more         as kLanes, over the columns bucketed by
//                                                       their left edge, whole groups passed over
//                                                       by their extents
//
// Every path's scores are DistanceIoU's bit for bit and its edge sets are exactly the cells
// 0 < score < KM_INF. The edge-only paths take the pairing floor in the fill: their edges are
// the cells floor < score < KM_INF, which DropBelowFloor would leave of the others' (it refuses
// the edges at or below the floor). They leave the other cells as they were: only the solver
// reads that matrix, and it reads edge cells alone.
#ifndef VQSORTRACKING_SCOREFILL_H
#define VQSORTRACKING_SCOREFILL_H

#include <cmath>

#include "KuhnMunkresInternal.h"
#include "SORTracker.h"

// Below this many columns bucketing the columns costs more than the groups it lets a row pass
// over (kLanes); from here on they are bucketed (kSortedLanes).
constexpr int kSortColumnsMin = 16;

enum class FillPath { kAll, kThin, kLanes, kSortedLanes };

// The path for a step of rows x cols candidates (both at least 1).
inline FillPath PickFill(int rows, int cols, bool matrix_is_read) {
    if (matrix_is_read) return FillPath::kAll;
    if (rows == 1 || cols == 1) return FillPath::kThin;
    if (cols < kSortColumnsMin) return FillPath::kLanes;
    return FillPath::kSortedLanes;
}

// min and max as written: x < y ? x : y and x > y ? x : y (for NaN and for zeros of opposite
// sign the operand that comes back is part of the result).
inline float MinAsWritten(float x, float y) {
    return x < y ? x : y;
}
inline float MaxAsWritten(float x, float y) {
    return x > y ? x : y;
}

// Distance-IoU of box vectors (left, top, right, bottom), in the order of operations that the
// results depend on.
inline float DistanceIoU(const float* a, const float* b) {
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    float iw = MinAsWritten(a[2], b[2]) - MaxAsWritten(a[0], b[0]);
    float ih = MinAsWritten(a[3], b[3]) - MaxAsWritten(a[1], b[1]);
    if (iw < 0.0f) iw = 0.0f;
    if (ih < 0.0f) ih = 0.0f;
    const float inter = iw * ih;
    const float uni = (area_a + area_b) - inter;
    const float iou = uni > 0.0f ? inter / uni : 0.0f;
    const float dx = (a[0] + a[2]) * 0.5f - (b[0] + b[2]) * 0.5f;
    const float dy = (a[1] + a[3]) * 0.5f - (b[1] + b[3]) * 0.5f;
    const float rho2 = dx * dx + dy * dy;
    const float ew = MaxAsWritten(a[2], b[2]) - MinAsWritten(a[0], b[0]);
    const float eh = MaxAsWritten(a[3], b[3]) - MinAsWritten(a[1], b[1]);
    const float c2 = ew * ew + eh * eh;
    // Two boxes that are one and the same point: 0/0 would be NaN; they score 0.
    if (c2 == 0.0f && rho2 == 0.0f) return iou;
    return iou - rho2 / c2;
}

// The direction term's speed threshold, pixels a frame: below it a filter's velocity is mostly
// detector jitter (a standing object's), and its direction says nothing.
constexpr float kDirectionSpeedMin = 0.5f;

// Whether a filter's squared speed `speed2` (vx * vx + vy * vy) is above the direction term's
// threshold: a track whose speed is not gives a term of 0 against every detection.
inline bool DirectionSpeedCounts(float speed2) {
    return speed2 > kDirectionSpeedMin * kDirectionSpeedMin;
}

// DirectionTerm for a track whose speed counts, its squared speed `speed2` worked out once for
// all its detections (the same operations, so the same value and the same term).
inline float DirectionTermMoving(float weight, float vx, float vy, float speed2, float from_x,
                                 float from_y, float to_x, float to_y) {
    const float ux = to_x - from_x;
    const float uy = to_y - from_y;
    const float way2 = ux * ux + uy * uy;
    if (!(way2 > 0.0f)) return 0.0f;
    float cos = (vx * ux + vy * uy) / std::sqrt(speed2 * way2);
    if (!std::isfinite(cos)) return 0.0f;
    // Rounding may take it a hair past 1.
    if (cos > 1.0f) cos = 1.0f;
    if (cos < -1.0f) cos = -1.0f;
    return weight * cos;
}

// The direction term of a detection centred at (to_x, to_y) against a track whose filter moves
// at (vx, vy) and whose last box is centred at (from_x, from_y): weight x the cosine of the
// angle between the velocity and the way from the last centre to the detection's, within
// [-weight, weight]. 0 when the speed is not above kDirectionSpeedMin, when the two centres
// coincide (no way to speak of), or when the cosine is no finite number (infinite or NaN
// inputs, or a product past the float range).
inline float DirectionTerm(float weight, float vx, float vy, float from_x, float from_y, float to_x,
                           float to_y) {
    const float speed2 = vx * vx + vy * vy;
    if (!DirectionSpeedCounts(speed2)) return 0.0f;
    return DirectionTermMoving(weight, vx, vy, speed2, from_x, from_y, to_x, to_y);
}

inline void ToBoxVector(const BBox& b, float* v) {
    v[0] = b.left;
    v[1] = b.top;
    v[2] = b.right;
    v[3] = b.bottom;
}

// kAll: w[i][j] for every i below rows' count and j below cols' count, and rows' edge sets.
// No other cell is written.
void FillAllScores(const BBoxes* rows, const BBoxes* cols, float (*w)[TRACK_NUM_MAX],
                   KMEdges* edges);

// kLanes, kSortedLanes: the edge cells of w and every row's edge set, the edges being the
// scores above `floor` (0 or more: the pairing floor) and below KM_INF.
void FillEdgeScores(FillPath path, const BBoxes* rows, const BBoxes* cols, float floor,
                    float (*w)[TRACK_NUM_MAX], KMEdges* edges);

// kThin: what KuhnMunkresMatch makes of a single row or column, into `match` (all -1 on entry),
// from the scores that can pair alone. With `by_class` only boxes whose `id` fields agree pair;
// only scores above `floor` (0 or more) pair.
void MatchThin(const BBoxes* rows, const BBoxes* cols, bool by_class, float floor, int* match);

// The cells of w of candidates whose `id` fields (classes) differ become 0 and leave the rows'
// edge sets.
void MaskOtherClasses(const BBoxes* rows, const BBoxes* cols, float (*w)[TRACK_NUM_MAX],
                      KMEdges* edges);

// The edge cells of the first `rows` rows of w at or below `floor` become 0 and leave the rows'
// edge sets (a pairing floor above 0).
void DropBelowFloor(int rows, float floor, float (*w)[TRACK_NUM_MAX], KMEdges* edges);

#endif  // VQSORTRACKING_SCOREFILL_H
