// A track's short gaps filled in after tracking: the boxes of the frames between two of its
// boxes, by linear interpolation.
#ifndef VQSORT_TRACK_INTERPOLATE_H
#define VQSORT_TRACK_INTERPOLATE_H

#include <vector>

#include "mot_io.h"

namespace vqtrack {

// Longest gap that may be filled: as many frames as a track can be missed at all (the
// largest --max-age).
constexpr int kMaxInterpolateGap = 1000;
// The confidence written on interpolated rows, so that they can be told from the detections'
// own (whose confidence the result repeats).
constexpr double kInterpolatedConf = -1.0;
// Interpolated coordinates are rounded to this many decimals (a thousandth of a pixel, as
// smoothed ones).
constexpr double kInterpolateRounding = 1000.0;

// For every track (id) and every two of its rows at frames a and b with 1 <= b - a - 1 <=
// max_gap, adds a row for each frame a + k in between: left, top, width and height each
// x_a + (x_b - x_a) * (k / (b - a)), rounded to 1 / kInterpolateRounding (halves away from 0),
// confidence kInterpolatedConf. max_gap 0 adds nothing. Rows come back sorted by frame, then id.
void InterpolateTracks(int max_gap, std::vector<MotRow>* rows);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_INTERPOLATE_H
