// The tracker's per-slot motion filters (src/TrackMotion.cpp, compiled into this suite) stepped
// beside their plain twins on seeded random boxes, ordinary and odd (zero, -0, tiny, huge,
// infinite and NaN edges, no height): the exported KalmanFilter for the fixed noise, the plain
// tracker's scaled filter for noise that follows the box. Every mean, filter box and predicted
// box must come out bit for bit (a NaN equals a NaN, whatever its payload).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "../src/TrackMotion.h"
#include "KalmanFilter.h"
#include "Matrix.h"
#include "support/LogCapture.h"
#include "support/MatrixUtil.h"
#include "support/PlainTracker.h"
#include "support/SplitMix64.h"

namespace {

using matrixutil::Bits;

bool SameFloat(float a, float b) {
    return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

// Edges the filters' boxes never hold on their own: they must survive them as the plain
// filters do.
const float kOdd[] = {0.0f,
                      -0.0f,
                      1e-40f,
                      -1e-30f,
                      3e38f,
                      -3e38f,
                      1e30f,
                      std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()};
constexpr int kOddCount = sizeof(kOdd) / sizeof(kOdd[0]);

class Boxes {
public:
    Boxes(uint64_t seed, int odd_percent) : rng_(seed), odd_percent_(odd_percent) {}
    float Range(float lo, float hi) { return lo + static_cast<float>(rng_.Uniform()) * (hi - lo); }
    bool Percent(int p) { return static_cast<int>(rng_.Next() % 100u) < p; }
    // A box near `near` (a walk), now and then with odd edges or without height.
    BBox Next(const BBox& near) {
        BBox b = near;
        const float dx = Range(-6.0f, 6.0f), dy = Range(-4.0f, 4.0f);
        b.left = near.left + dx;
        b.right = near.right + dx + Range(-2.0f, 2.0f);
        b.top = near.top + dy;
        b.bottom = near.bottom + dy + Range(-2.0f, 2.0f);
        if (!std::isfinite(b.left + b.right + b.top + b.bottom)) b = Fresh();
        if (Percent(odd_percent_)) {
            float* edge[4] = {&b.left, &b.right, &b.top, &b.bottom};
            const int n = 1 + static_cast<int>(rng_.Next() % 2u);
            for (int i = 0; i < n; ++i) *edge[rng_.Next() % 4u] = kOdd[rng_.Next() % kOddCount];
        }
        if (Percent(2)) b.bottom = b.top;  // no height
        b.attribute = static_cast<int32_t>(rng_.Next());
        b.id = static_cast<int32_t>(rng_.Next());
        return b;
    }
    BBox Fresh() {
        const float l = Range(-50.0f, 1900.0f), t = Range(-50.0f, 1000.0f);
        return BBox{l, l + Range(1.0f, 300.0f), t, t + Range(1.0f, 500.0f), 0, 0};
    }
    uint64_t Step() { return rng_.Next() % 100u; }

private:
    splitmix64::SplitMix64 rng_;
    int odd_percent_;
};

// The plain filters of every slot: KalmanFilter on an 8 x 1 mean and an 8 x 8 covariance per
// slot, or the plain tracker's scaled filter.
class PlainFilters {
public:
    explicit PlainFilters(bool scaled) : scaled_(scaled) {
        plaintracker::Options o;
        o.motion = true;
        o.scaled_noise = scaled;
        plain_.reset(new plaintracker::Tracker(o));
        kf_.MallocBuffer();
    }
    ~PlainFilters() { kf_.Deinit(); }
    void Start(int k, const BBox& box) {
        if (scaled_) return plain_->ScaledStart(k, box);
        for (int i = 0; i < 8; ++i) {
            plain_->mean[k]->p_mat[i][0] = 0.0f;
            for (int j = 0; j < 8; ++j) plain_->cov[k]->p_mat[i][j] = 0.0f;
        }
        kf_.Init(box, plain_->mean[k], plain_->cov[k]);
    }
    void Predict(int k) {
        if (scaled_) return plain_->ScaledPredict(k);
        kf_.Predict(plain_->mean[k], plain_->cov[k]);
    }
    void Update(int k, const BBox& box) {
        if (scaled_) return plain_->ScaledUpdate(k, box);
        kf_.Update(box, plain_->mean[k], plain_->cov[k]);
    }
    float Mean(int k, int i) const { return plain_->mean[k]->p_mat[i][0]; }
    void Box(int k, float* ltrb) const { plain_->FilteredBox(k, ltrb); }

private:
    bool scaled_;
    std::unique_ptr<plaintracker::Tracker> plain_;
    KalmanFilter kf_;
};

struct FilterCase {
    const char* name;
    bool scaled;
    uint64_t seed;
    int odd_percent;  // steps whose box has odd edges
    int steps;        // per slot
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

const FilterCase kFilterCases[] = {
    // name              scaled  seed  odd  steps
    {"fixed_ordinary", false, 1, 0, 200},   {"fixed_odd", false, 2, 6, 200},
    {"fixed_mostly_odd", false, 3, 40, 60}, {"scaled_ordinary", true, 4, 0, 200},
    {"scaled_odd", true, 5, 6, 200},        {"scaled_mostly_odd", true, 6, 40, 60},
};

class MotionAgainstPlain : public testing::TestWithParam<FilterCase> {};

// Every slot is started, then predicted (for a frame that is scored, or one that is not) or
// corrected at random (runs of unseen frames, frames corrected twice, restarts), and after each
// step its mean and filter box, and after a predict its predicted box, are held to the plain
// filter's.
TEST_P(MotionAgainstPlain, EveryStepLeavesThePlainMean) {
    const FilterCase& c = GetParam();
    std::unique_ptr<TrackMotion> fast(new TrackMotion);
    fast->SetScaledNoise(c.scaled);
    PlainFilters plain(c.scaled);
    Boxes boxes(c.seed, c.odd_percent);
    long finite_steps = 0, odd_steps = 0;
    for (int k = 0; k < TRACK_NUM_MAX; ++k) {
        BBox last = boxes.Fresh();
        fast->Start(k, last);
        plain.Start(k, last);
        for (int step = 0; step < c.steps; ++step) {
            const uint64_t pick = boxes.Step();
            std::string what;
            if (pick < 2) {
                last = boxes.Next(boxes.Fresh());
                fast->Start(k, last);
                plain.Start(k, last);
                what = "start";
            } else if (pick < 12) {
                // A frame no stage scores: the filter's box comes straight out.
                float ltrb[4], want[4];
                fast->PredictEdges(k, ltrb);
                plain.Predict(k);
                what = "predict edges";
                plain.Box(k, want);
                for (int q = 0; q < 4; ++q)
                    ASSERT_TRUE(SameFloat(ltrb[q], want[q]))
                        << "slot " << k << " step " << step << ": predicted edge " << q;
            } else if (pick < 50) {
                const BBox track_box = boxes.Next(last);
                fast->Predict(k, track_box);
                plain.Predict(k);
                what = "predict";
                float ltrb[4];
                plain.Box(k, ltrb);
                const BBox& p = fast->Predicted(k);
                ASSERT_TRUE(SameFloat(p.left, ltrb[0]) && SameFloat(p.top, ltrb[1]) &&
                            SameFloat(p.right, ltrb[2]) && SameFloat(p.bottom, ltrb[3]))
                    << "slot " << k << " step " << step << ": predicted box";
                ASSERT_EQ(p.attribute, track_box.attribute);
                ASSERT_EQ(p.id, track_box.id);
            } else {
                last = boxes.Next(last);
                fast->Update(k, last);
                plain.Update(k, last);
                what = "update";
            }
            bool finite = true;
            for (int i = 0; i < 8; ++i) {
                ASSERT_TRUE(SameFloat(fast->Mean(k)[i], plain.Mean(k, i)))
                    << "slot " << k << " step " << step << " (" << what << "): mean[" << i
                    << "] = " << fast->Mean(k)[i] << ", plain " << plain.Mean(k, i);
                finite = finite && std::isfinite(plain.Mean(k, i));
            }
            float got[4], want[4];
            fast->Filtered(k, got);
            plain.Box(k, want);
            for (int q = 0; q < 4; ++q)
                ASSERT_TRUE(SameFloat(got[q], want[q]))
                    << "slot " << k << " step " << step << ": filter box edge " << q;
            finite_steps += finite;
            odd_steps += !finite;
        }
        logcapture::ClearLog();  // the exported filter logs every step
    }
    // Both kinds of state were reached: finite means and ones that are not.
    EXPECT_GT(finite_steps, 0);
    if (c.odd_percent > 0) {
        EXPECT_GT(odd_steps, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, MotionAgainstPlain, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
