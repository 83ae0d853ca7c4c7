// Track boxes through the library's box Kalman filter.
#ifndef VQSORT_TRACK_SMOOTH_H
#define VQSORT_TRACK_SMOOTH_H

#include <vector>

#include "mot_io.h"

namespace vqtrack {

// Smoothed coordinates are rounded to this many decimals (a thousandth of a pixel).
constexpr double kSmoothRounding = 1000.0;

// Replaces every row's box by its track's filtered estimate. One filter state per track id:
// `Init` on its first box, then for each later box one `Predict` per frame elapsed since the
// previous box (a track the tracker did not update for a few frames moves on at its speed)
// and an `Update` with the box. Rows must be sorted by frame; ids may come in any order.
// A box of zero height (its aspect has no value) passes unfiltered and restarts its track's
// filter on the next box. The filter's log lines (one per step) are skipped unless
// `filter_log`: the smoothing thread is made quiet for the call (vqsort_set_thread_quiet).
void SmoothTracks(std::vector<MotRow>* rows, bool filter_log = false);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_SMOOTH_H
