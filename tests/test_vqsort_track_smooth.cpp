// vqsort-track: --smooth (smooth.cpp): each track's boxes through the library's Kalman filter.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "KalmanFilter.h"
#include "mot_io.h"
#include "smooth.h"
#include "tracking.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolSmooth : public ToolTest {};

TEST_F(ToolSmooth, SmoothingFiltersEachTrackAndKeepsIdsAndFrames) {
    // One object standing still, its detections jittering by +-2 pixels.
    std::vector<MotRow> dets;
    for (long f = 1; f <= 30; ++f) dets.push_back(Det(f, 100 + (f % 2 ? 2 : -2), 100, 40, 80, 0.9));
    dets.push_back(Det(1, 400, 100, 40, 0, 0.9));  // zero height: passes unfiltered
    const SequenceResult raw = TrackRows(dets, 0);
    TrackOptions options = DefaultTrackOptions();
    options.smooth = true;
    const SequenceResult smooth = TrackRows(dets, 0, options);
    ASSERT_EQ(smooth.rows.size(), raw.rows.size());
    double raw_dev = 0, smooth_dev = 0;
    for (size_t i = 0; i < raw.rows.size(); ++i) {
        const MotRow& a = raw.rows[i];
        const MotRow& b = smooth.rows[i];
        ASSERT_EQ(b.frame, a.frame);
        ASSERT_EQ(b.id, a.id);
        if (a.left == 400) {
            EXPECT_EQ(b.left, 400);
            EXPECT_EQ(b.height, 0);
            continue;
        }
        if (a.frame == 1) {
            EXPECT_EQ(b.left, a.left);  // Init takes the first box as it is
        }
        if (a.frame > 10) {
            raw_dev += std::abs(a.left - 100);
            smooth_dev += std::abs(b.left - 100);
        }
        EXPECT_NEAR(b.width, 40, 0.5);
        EXPECT_NEAR(b.top, 100, 0.5);
    }
    EXPECT_LT(smooth_dev, raw_dev * 0.5);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
