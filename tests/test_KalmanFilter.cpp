// The box Kalman filter: model matrices, the documented numbers, log-line order, in-place
// updates, bit-for-bit agreement with the plain formulas, and refused calls.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

// glibc's heap statistics see every allocation of the plain build; a sanitizer's allocator
// keeps its own books, and its leak checker covers the same ground there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQSORT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, Clang through __has_feature. Should both
// apply, the second definition is identical to the first, which the preprocessor accepts.
#define VQSORT_TEST_SANITIZED 1
#endif
#if defined(__GLIBC__) && !defined(VQSORT_TEST_SANITIZED)
// __GLIBC__ comes from the standard headers included above, so this check has to stay below them;
// before any include it would be undefined and the heap test would silently drop out.
#define VQSORT_TEST_HEAP_STATS 1
#include <malloc.h>
#endif

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/MatrixUtil.h"

using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLog;
using logcapture::LogLine;
using logcapture::MaskedLines;
using logcapture::ReserveLog;
using matrixutil::Bits;

namespace {

// KalmanFilter owns its ten matrices through raw pointers: a copy would share them, and a Deinit
// through either object would leave the other with freed memory. Copying must not compile; the
// layout stays a plain one that a host may rely on.
static_assert(!std::is_copy_constructible<KalmanFilter>::value,
              "KalmanFilter must not be copyable");
static_assert(!std::is_copy_assignable<KalmanFilter>::value, "KalmanFilter must not be assignable");
static_assert(std::is_standard_layout<KalmanFilter>::value, "KalmanFilter keeps its plain layout");

// The state holds centre x, centre y, width / height and height, then the change of each per step,
// so entry i + 4 moves entry i.
const int kStateDim = 8;

// Row-major copy for readable EXPECT_EQ failures. It compares by value: -0 equals +0 and a NaN
// equals nothing, so tests that care about the exact bits use SameBits.
std::vector<float> Flat(const Matrix& m) {
    std::vector<float> out;
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) out.push_back(m.p_mat[i][j]);
    return out;
}

// Each row is reached through its own pointer, so the rows are compared one at a time. The shape
// check comes first because memcmp would otherwise read beyond the smaller matrix.
bool SameBits(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (int i = 0; i < a.rows; ++i)
        if (std::memcmp(a.p_mat[i], b.p_mat[i], sizeof(float) * a.cols) != 0) return false;
    return true;
}

// The argument order is left, right, top, bottom, not the usual left, top, right, bottom: Box(10,
// 30, 20, 60) is 20 wide and 40 high.
BBox Box(float l, float r, float t, float b) {
    BBox box{};
    box.left = l;
    box.right = r;
    box.top = t;
    box.bottom = b;
    return box;
}

// Expected log lines: the Android priority (4 info, 6 error), the tag, then the text with its
// number masked. A chained matrix product leaves one such line, so the count of these shows how
// many products a step ran.
const char* const kEnds = "4 Matrix v0.5.0_multi_dot<N>: Matrix.multi_dot ends.\n";
const char* const kPredictLine = "4 KalmanFilter v0.5.0_Predict<N>: KalmanFilter predict state.\n";
const char* const kProjectLine = "4 KalmanFilter v0.5.0_Project<N>: KalmanFilter project.\n";
const char* const kUpdateLine = "4 KalmanFilter v0.5.0_Update<N>: KalmanFilter update state.\n";
const char* const kInitLine = "4 KalmanFilter v0.5.0_Init<N>: KalmanFilter init state.\n";
const char* const kDeinitLine = "4 KalmanFilter v0.5.0_Deinit<N>: KalmanFilter Deinit.\n";

// A filter with its buffers and a caller-held zero state, started from the box
// l 10, r 30, t 20, b 60.
class KalmanFilterTest : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running on a filter without buffers. The log
    // is cleared last so that the tests see only the lines of their own calls.
    void SetUp() override {
        ASSERT_EQ(kf.MallocBuffer(), 0);
        ASSERT_EQ(kf.Init(Box(10, 30, 20, 60), &mean, &cov), 0);
        ClearLog();
    }
    // Runs after a fatal assertion too, so the buffers are released however the test ended.
    void TearDown() override { kf.Deinit(); }

    KalmanFilter kf;
    // Both must start at zero: Init writes only the four box values and the covariance diagonal
    // and leaves the other entries as they were.
    Matrix mean{kStateDim, 1, 0.0f};
    Matrix cov{kStateDim, kStateDim, 0.0f};
};

// Follows the life of the buffers: null until MallocBuffer, the constant matrices filled at once,
// the noise diagonals still zero, and null again after Deinit.
TEST(KalmanFilterModel, ConstructorAndMallocBuffer) {
    KalmanFilter kf;
    EXPECT_EQ(kf.m_dim, 4);
    EXPECT_EQ(kf.m_dt, 1);
    EXPECT_EQ(kf.m_transition, nullptr);
    EXPECT_EQ(kf.m_proj_cov, nullptr);
    ClearLog();
    ASSERT_EQ(kf.MallocBuffer(), 0);
    EXPECT_TRUE(CapturedLog().empty());

    struct Shape {
        const Matrix* m;
        int rows;
        int cols;
    };
    // 8 is the state size and 4 the measurement size. The gain is 8 x 4 because it turns a 4-value
    // innovation into a correction of all 8 state entries.
    const Shape shapes[] = {{kf.m_transition, 8, 8},    {kf.m_transition_t, 8, 8},
                            {kf.m_process_noise, 8, 8}, {kf.m_measure_mat, 4, 8},
                            {kf.m_measure_mat_t, 8, 4}, {kf.m_measure_noise, 4, 4},
                            {kf.m_measurement, 4, 1},   {kf.m_gain, 8, 4},
                            {kf.m_proj_mean, 4, 1},     {kf.m_proj_cov, 4, 4}};
    for (const Shape& s : shapes) {
        ASSERT_NE(s.m, nullptr);
        EXPECT_EQ(s.m->rows, s.rows);
        EXPECT_EQ(s.m->cols, s.cols);
    }
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            // Row 0 has ones in columns 0 and 4, so the new centre x is the old one plus its
            // change per step; rows 4 to 7 carry the changes over as they are.
            const float f = (i == j || j == i + 4) ? 1.0f : 0.0f;
            EXPECT_EQ(kf.m_transition->p_mat[i][j], f) << i << "," << j;
            EXPECT_EQ(kf.m_transition_t->p_mat[j][i], f) << i << "," << j;
            EXPECT_EQ(kf.m_process_noise->p_mat[i][j], 0.0f);
            // The measurement matrix has only 4 rows and its transpose and the gain only 4
            // columns, so larger i would read past them.
            if (i < 4) {
                EXPECT_EQ(kf.m_measure_mat->p_mat[i][j], i == j ? 1.0f : 0.0f);
                EXPECT_EQ(kf.m_measure_mat_t->p_mat[j][i], i == j ? 1.0f : 0.0f);
                EXPECT_EQ(kf.m_gain->p_mat[j][i], 0.0f);
            }
        }
    }
    // The noise matrices are filled by the steps, not here: Predict puts 0.01 on the process
    // diagonal, Project 0.1 on the measurement diagonal.
    for (float v : Flat(*kf.m_measure_noise)) EXPECT_EQ(v, 0.0f);

    // A second MallocBuffer without Deinit gives fresh, equal buffers.
    ASSERT_EQ(kf.MallocBuffer(), 0);
    EXPECT_EQ(kf.m_transition->p_mat[3][7], 1.0f);
    ClearLog();
    EXPECT_EQ(kf.Deinit(), 0);
    // Repeating Deinit is allowed: it finds null pointers, returns 0 and logs its line once more.
    EXPECT_EQ(kf.Deinit(), 0);
    EXPECT_EQ(MaskedLines(), (std::vector<std::string>{kDeinitLine, kDeinitLine}));
    EXPECT_EQ(kf.m_transition, nullptr);
    EXPECT_EQ(kf.m_gain, nullptr);
    EXPECT_EQ(kf.m_proj_cov, nullptr);
}

#if defined(VQSORT_TEST_HEAP_STATS)
// Mended: MallocBuffer on a filter that already has its buffers releases them first.
TEST(KalmanFilterModel, RepeatedMallocBufferLeaksNothing) {
    ReserveLog(64);  // the hook's own storage must not count
    ClearLog();
    KalmanFilter kf;
    // One full cycle first, so that one-time allocations (of the hooks, of the runtime) are
    // already made.
    ASSERT_EQ(kf.MallocBuffer(), 0);
    kf.Deinit();
    ClearLog();
    // Bytes in use with no buffers held. The log is emptied before this reading and before the
    // last one, so captured lines do not shift the difference.
    const size_t before = mallinfo2().uordblks;
    for (int k = 0; k < 5; ++k) ASSERT_EQ(kf.MallocBuffer(), 0);
    const size_t held = mallinfo2().uordblks;
    kf.Deinit();
    ClearLog();
    EXPECT_EQ(mallinfo2().uordblks, before);
    // Shows that the counter does see the filter's buffers; without this the equality above could
    // hold for a counter that never moves.
    EXPECT_GT(held, before);
}
#endif

// The result reuses BBox as four plain numbers: left is centre x, right is centre y, top is width
// / height, bottom is height. Here (10 + 30) / 2 = 20, (20 + 60) / 2 = 40, 20 / 40 = 0.5 and 60 -
// 20 = 40.
TEST(KalmanFilterModel, Ltrb2xyah) {
    KalmanFilter kf;
    const BBox m = kf.ltrb2xyah(Box(10, 30, 20, 60));
    EXPECT_EQ(m.left, 20.0f);
    EXPECT_EQ(m.right, 40.0f);
    EXPECT_EQ(m.top, 0.5f);
    EXPECT_EQ(m.bottom, 40.0f);
    // The sum is formed before the halving: two large edges overflow to infinity, where halving
    // each first would not.
    const BBox big = kf.ltrb2xyah(Box(3e38f, 3.4e38f, 2e38f, 3e38f));
    // 3e38 + 3.4e38 is 6.4e38, above the float limit of about 3.4e38, while the height, a
    // difference of about 1e38, stays finite.
    EXPECT_TRUE(std::isinf(big.left));
    EXPECT_TRUE(std::isinf(big.right));
    EXPECT_EQ(big.bottom, 3e38f - 2e38f);
    // The fields that carry no value come back cleared rather than indeterminate.
    EXPECT_EQ(m.attribute, 0);
    EXPECT_EQ(m.id, 0);
}

TEST(KalmanFilterModel, InitSetsPositionAndDiagonalOnly) {
    KalmanFilter kf;  // Init needs no buffers
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    // Marks planted to tell what Init overwrites: the 7 in a rate entry and the 3 off the diagonal
    // survive, the 9 on the diagonal becomes 1. A caller reusing matrices for a new track has to
    // clear them first.
    mean.p_mat[5][0] = 7.0f;
    cov.p_mat[0][4] = 3.0f;
    cov.p_mat[2][2] = 9.0f;
    ClearLog();
    ASSERT_EQ(kf.Init(Box(10, 30, 20, 60), &mean, &cov), 0);
    EXPECT_EQ(Flat(mean), (std::vector<float>{20, 40, 0.5f, 40, 0, 7, 0, 0}));
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(cov.p_mat[i][j], i == j ? 1.0f : (i == 0 && j == 4 ? 3.0f : 0.0f));
    EXPECT_EQ(MaskedLines(), std::vector<std::string>{kInitLine});
}

TEST_F(KalmanFilterTest, InitialState) {
    EXPECT_EQ(Flat(mean), (std::vector<float>{20, 40, 0.5f, 40, 0, 0, 0, 0}));
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(cov.p_mat[i][j], i == j ? 1.0f : 0.0f);
}

TEST_F(KalmanFilterTest, PredictFromRest) {
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    EXPECT_EQ(MaskedLines(), (std::vector<std::string>{kEnds, kPredictLine}));
    EXPECT_EQ(Flat(mean), (std::vector<float>{20, 40, 0.5f, 40, 0, 0, 0, 0}));
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            float want = 0.0f;
            // With P the identity, F . P . F^T gives 1 + 1 = 2 for a box value and 1 for a rate,
            // and the process noise adds 0.01. The sum is formed in float in the same order as in
            // the filter, since the comparison is exact.
            if (i == j) want = (i < 4 ? 2.0f : 1.0f) + 0.01f;
            // A box value and its own rate become correlated after one step; this is what later
            // lets a measured position correct a rate.
            if (j == i + 4 || i == j + 4) want = 1.0f;
            EXPECT_EQ(cov.p_mat[i][j], want) << i << "," << j;
        }
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kf.m_process_noise->p_mat[i][i], 0.01f);
}

TEST_F(KalmanFilterTest, ProjectLeavesTheStateAlone) {
    const Matrix mean0(mean);
    const Matrix cov0(cov);
    // The results go to the filter's own m_proj_mean and m_proj_cov, which stay readable until a
    // later Project or Update overwrites them.
    ASSERT_EQ(kf.Project(&mean, &cov), 0);
    EXPECT_EQ(MaskedLines(), (std::vector<std::string>{kEnds, kProjectLine}));
    EXPECT_TRUE(SameBits(mean, mean0));
    EXPECT_TRUE(SameBits(cov, cov0));
    EXPECT_EQ(Flat(*kf.m_proj_mean), (std::vector<float>{20, 40, 0.5f, 40}));
    // H . P . H^T picks the upper left 4 x 4 block, here the identity, and the measurement noise
    // adds 0.1 to its diagonal.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(kf.m_proj_cov->p_mat[i][j], i == j ? 1.0f + 0.1f : 0.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kf.m_measure_noise->p_mat[i][i], 0.1f);
}

TEST_F(KalmanFilterTest, UpdateAfterATenPixelMove) {
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    ClearLog();
    ASSERT_EQ(kf.Update(Box(20, 40, 20, 60), &mean, &cov), 0);
    // The order shows that Update runs Project itself, with its product and its line, before the
    // two chained products of its own.
    EXPECT_EQ(MaskedLines(),
              (std::vector<std::string>{kEnds, kProjectLine, kEnds, kEnds, kUpdateLine}));
    EXPECT_EQ(Flat(*kf.m_measurement), (std::vector<float>{30, 40, 0.5f, 40}));
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(kf.m_proj_cov->p_mat[i][i], 2.11f);

    // S = 2.01 + 0.1 = 2.11 and the innovation in x is 30 - 20 = 10. The gain is 2.01 / 2.11 =
    // 0.9526 for centre x and 1 / 2.11 = 0.4739 for its rate, so they become 20 + 9.526 and 0 +
    // 4.739.
    const float want_mean[] = {29.526f, 40, 0.5f, 40, 4.739f, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(mean.p_mat[i][0], want_mean[i], 1e-3) << i;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            float want = 0.0f;
            // P - K . H . P: 2.01 - 2.01 * 2.01 / 2.11 = 0.09526 for box values, 1.01 - 1 / 2.11 =
            // 0.53607 for rates, and 1 - 2.01 / 2.11 = 0.04739 between the two.
            if (i == j) want = i < 4 ? 0.09526f : 0.53607f;
            if (j == i + 4 || i == j + 4) want = 0.04739f;
            EXPECT_NEAR(cov.p_mat[i][j], want, 1e-5) << i << "," << j;
        }
    }
}

// No Predict comes first, so box values and rates are still uncorrelated. The innovation is
// exactly 0 and the mean keeps its values whatever the gain; only the box variances shrink, from 1
// to 1 - 1 / 1.1, about 0.0909.
TEST_F(KalmanFilterTest, UpdateWithTheSameBox) {
    ASSERT_EQ(kf.Update(Box(10, 30, 20, 60), &mean, &cov), 0);
    EXPECT_EQ(Flat(mean), (std::vector<float>{20, 40, 0.5f, 40, 0, 0, 0, 0}));
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            if (i == j && i < 4) {
                EXPECT_NEAR(cov.p_mat[i][j], 1.0 - 1.0 / 1.1, 1e-6);
            } else {
                EXPECT_EQ(cov.p_mat[i][j], i == j ? 1.0f : 0.0f) << i << "," << j;
            }
        }
    }
}

// A step that would take the height to exactly 0 keeps the whole previous mean (the x velocity
// included) while the covariance still moves on.
TEST_F(KalmanFilterTest, PredictedZeroHeightKeepsTheMean) {
    // 5 + (-5) * 1 is exactly 0, which triggers the guard. The x rate of 3 would otherwise take
    // centre x from 20 to 23, so an unchanged 20 proves that the whole mean was kept, not just the
    // height.
    mean.p_mat[3][0] = 5.0f;
    mean.p_mat[7][0] = -5.0f;
    mean.p_mat[4][0] = 3.0f;
    const Matrix mean0(mean);
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    EXPECT_TRUE(SameBits(mean, mean0));
    EXPECT_EQ(cov.p_mat[0][0], 2.0f + 0.01f);
    EXPECT_EQ(cov.p_mat[3][7], 1.0f);

    // Without the guard the same state moves.
    mean.p_mat[7][0] = -4.0f;
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    // The step starts from the kept mean: 20 + 3 = 23, and the height goes 5 - 4 = 1, which is not
    // 0.
    EXPECT_EQ(mean.p_mat[0][0], 23.0f);
    EXPECT_EQ(mean.p_mat[3][0], 1.0f);
}

// The projection's guard copies the mean's own bits: a -0 height survives it, where H . x alone
// would give +0.
TEST_F(KalmanFilterTest, ProjectedZeroHeightTakesTheMeansValues) {
    mean.p_mat[3][0] = -0.0f;
    ASSERT_EQ(kf.Project(&mean, &cov), 0);
    // Compared by bits because -0.0f == 0.0f holds, so a value comparison would pass with or
    // without the guard.
    EXPECT_EQ(Bits(kf.m_proj_mean->p_mat[3][0]), Bits(-0.0f));
    EXPECT_EQ(kf.m_proj_mean->p_mat[0][0], 20.0f);
}

TEST_F(KalmanFilterTest, FlatBoxIsAcceptedAsItIs) {
    // Top equals bottom, so the height is 0 and the aspect is 20 / 0, infinity. The box measured
    // next has no width either, and 0 / 0 gives NaN. Both calls still return 0.
    ASSERT_EQ(kf.Init(Box(10, 30, 40, 40), &mean, &cov), 0);
    EXPECT_EQ(mean.p_mat[3][0], 0.0f);
    EXPECT_TRUE(std::isinf(mean.p_mat[2][0]));
    ASSERT_EQ(kf.Update(Box(10, 10, 40, 40), &mean, &cov), 0);
    EXPECT_TRUE(std::isnan(kf.m_measurement->p_mat[2][0]));
    for (const LogLine& l : CapturedLog()) EXPECT_NE(l.prio, ANDROID_LOG_ERROR) << l.text;
}

// A singular S (here exactly 0) is inverted to all ones and the update goes on with it.
TEST_F(KalmanFilterTest, SingularInnovationCovarianceGoesOn) {
    // -0.1 on the box diagonal cancels the 0.1 measurement noise exactly, so S is all zeros. With
    // the innovation of 10 in x, each box value then moves by -0.1 * 10 = -1, centre x from 20 to
    // 19.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) cov.p_mat[i][j] = (i == j && i < 4) ? -0.1f : 0.0f;
    ASSERT_EQ(kf.Update(Box(20, 40, 20, 60), &mean, &cov), 0);
    EXPECT_EQ(MaskedLines(), (std::vector<std::string>{
                                 kEnds, kProjectLine,
                                 "6 ops v0.5.0_calc_inverse<N>: Matrix inverse error: |mat| = 0.\n",
                                 kEnds, kEnds, kUpdateLine}));
    // K = (P . H^T) . ones: rows 0 to 3 all -0.1; the innovation is [10, 0, 0, 0].
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(mean.p_mat[i][0], (i == 0   ? 20.0f
                                     : i == 1 ? 40.0f
                                     : i == 2 ? 0.5f
                                              : 40.0f) +
                                        -0.1f * 10.0f);
}

TEST_F(KalmanFilterTest, CallersRowStorageNeverMoves) {
    float** mean_rows = mean.p_mat;
    float** cov_rows = cov.p_mat;
    // The row pointers are kept as well as the array that holds them: exchanging single rows would
    // leave p_mat itself unchanged. Callers may hold such pointers across calls, so results have
    // to be written into the existing rows.
    std::vector<float*> mean_row(mean.p_mat, mean.p_mat + 8);
    std::vector<float*> cov_row(cov.p_mat, cov.p_mat + 8);
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    ASSERT_EQ(kf.Update(Box(12, 31, 19, 61), &mean, &cov), 0);
    ASSERT_EQ(kf.Project(&mean, &cov), 0);
    ASSERT_EQ(kf.Init(Box(1, 2, 3, 4), &mean, &cov), 0);
    EXPECT_EQ(mean.p_mat, mean_rows);
    EXPECT_EQ(cov.p_mat, cov_rows);
    EXPECT_EQ(std::vector<float*>(mean.p_mat, mean.p_mat + 8), mean_row);
    EXPECT_EQ(std::vector<float*>(cov.p_mat, cov.p_mat + 8), cov_row);
    EXPECT_EQ(mean.rows, 8);
    EXPECT_EQ(cov.cols, 8);
}

// ---- the plain formulas, written out on arrays ----

struct Mat {
    // A row-major matrix that shares no code with Matrix, so an error in the library's products
    // cannot hide on both sides.
    int r, c;
    std::vector<float> v;
    Mat(int rows, int cols) : r(rows), c(cols), v(rows * cols, 0.0f) {}
    float& at(int i, int j) { return v[i * c + j]; }
    float at(int i, int j) const { return v[i * c + j]; }
};

// Sums from 0 in rising k, rounding each product and then each sum. Float addition is not
// associative, so another order, or a fused multiply-add that rounds once, could change the last
// bit and fail the comparison.
Mat Mul(const Mat& a, const Mat& b) {
    Mat out(a.r, b.c);
    for (int i = 0; i < a.r; ++i) {
        for (int j = 0; j < b.c; ++j) {
            float s = 0.0f;
            for (int k = 0; k < a.c; ++k) {
                const float p = a.at(i, k) * b.at(k, j);
                s = s + p;
            }
            out.at(i, j) = s;
        }
    }
    return out;
}

// Only the sign of the last argument counts: above 0 adds, anything else subtracts. The shapes are
// not checked, so b must hold at least as many cells as a.
Mat Add(const Mat& a, const Mat& b, float sign) {
    Mat out(a.r, a.c);
    for (size_t k = 0; k < a.v.size(); ++k) out.v[k] = sign > 0 ? a.v[k] + b.v[k] : a.v[k] - b.v[k];
    return out;
}

Mat Transpose(const Mat& a) {
    Mat out(a.c, a.r);
    for (int i = 0; i < a.r; ++i)
        for (int j = 0; j < a.c; ++j) out.at(j, i) = a.at(i, j);
    return out;
}

Mat FromMatrix(const Matrix& m) {
    Mat out(m.rows, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) out.at(i, j) = m.p_mat[i][j];
    return out;
}

bool SameBits(const Mat& a, const Matrix& b) {
    if (a.r != b.rows || a.c != b.cols) return false;
    for (int i = 0; i < a.r; ++i)
        for (int j = 0; j < a.c; ++j)
            if (Bits(a.at(i, j)) != Bits(b.p_mat[i][j])) return false;
    return true;
}

// The same filter from its formulas alone. Predict and Update take the state by pointer and
// replace it, as the tested methods do, so both can run side by side over a track.
struct Reference {
    Mat F{8, 8}, Q{8, 8}, H{4, 8}, R{4, 4};
    Reference() {
        for (int i = 0; i < 8; ++i) {
            F.at(i, i) = 1.0f;
            Q.at(i, i) = 0.01f;
        }
        for (int j = 0; j < 4; ++j) {
            F.at(j, 4 + j) = 1.0f;
            H.at(j, j) = 1.0f;
            R.at(j, j) = 0.1f;
        }
    }
    void Predict(Mat* x, Mat* P) const {
        Mat xp = Mul(F, *x);
        // The zero-height guard: the whole previous mean stays, while the covariance below is
        // still moved on.
        if (xp.at(3, 0) == 0.0f) xp = *x;
        *P = Add(Mul(Mul(F, *P), Transpose(F)), Q, 1);
        *x = xp;
    }
    void Update(const BBox& b, Mat* x, Mat* P) const {
        Mat z(4, 1);
        z.at(0, 0) = (b.left + b.right) * 0.5f;
        z.at(1, 0) = (b.top + b.bottom) * 0.5f;
        z.at(2, 0) = (b.right - b.left) / (b.bottom - b.top);
        z.at(3, 0) = b.bottom - b.top;
        Mat y = Mul(H, *x);
        // The projection's guard. Copying the mean's own values matters for the bits only when one
        // of them is -0, which the product would turn into +0.
        if (y.at(3, 0) == 0.0f)
            for (int i = 0; i < 4; ++i) y.at(i, 0) = x->at(i, 0);
        Mat S = Add(Mul(Mul(H, *P), Transpose(H)), R, 1);
        Matrix s(4, 4, 0.0f);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) s.p_mat[i][j] = S.at(i, j);
        // The inverse is the library's own function, so a change in it alters both sides alike;
        // this comparison checks what surrounds it.
        Mat S_inv = FromMatrix(calc_inverse(s));
        // The grouping is part of the result: (P . H^T) . S_inv here and (K . H) . P below. Other
        // groupings are equal on paper but round differently.
        Mat K = Mul(Mul(*P, Transpose(H)), S_inv);
        // Both new values are formed before either is stored, because they still need the old
        // state and covariance.
        Mat x_new = Add(Mul(K, Add(z, y, -1)), *x, 1);
        Mat P_new = Add(*P, Mul(Mul(K, H), *P), -1);
        *x = x_new;
        *P = P_new;
    }
};

// The seed is fixed and one filter serves all 20 tracks, so leftovers of one track in the gain or
// projection buffers would show up as a difference in the next.
TEST(KalmanFilterReference, RandomTracksBitForBit) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> jitter(-4.0f, 4.0f);
    std::uniform_real_distribution<float> start(0.0f, 500.0f);
    const Reference ref;
    KalmanFilter kf;
    ASSERT_EQ(kf.MallocBuffer(), 0);
    for (int track = 0; track < 20; ++track) {
        Matrix mean(8, 1, 0.0f);
        Matrix cov(8, 8, 0.0f);
        float l = start(rng), t = start(rng);
        // Widths start at 20 or more and heights at 40 or more, so a jitter of up to 4 leaves
        // measured boxes at least 16 wide and 36 high, far from the flat case.
        const float w = 20.0f + start(rng) * 0.2f, h = 40.0f + start(rng) * 0.3f;
        ASSERT_EQ(kf.Init(Box(l, l + w, t, t + h), &mean, &cov), 0);
        Mat x = FromMatrix(mean);
        Mat P = FromMatrix(cov);
        for (int step = 0; step < 30; ++step) {
            SCOPED_TRACE("track " + std::to_string(track) + " step " + std::to_string(step));
            ASSERT_EQ(kf.Predict(&mean, &cov), 0);
            ref.Predict(&x, &P);
            // Checked after each half step with ASSERT, so a failure names the first step that
            // differs rather than the ones that inherit the error.
            ASSERT_TRUE(SameBits(x, mean));
            ASSERT_TRUE(SameBits(P, cov));
            l += 3.0f + jitter(rng);
            t += 1.0f + jitter(rng);
            // Built once and passed to both sides: the order in which the two jitter calls are
            // evaluated is up to the compiler, and two separate boxes could differ.
            const BBox box = Box(l, l + w + jitter(rng), t, t + h + jitter(rng));
            ASSERT_EQ(kf.Update(box, &mean, &cov), 0);
            ref.Update(box, &x, &P);
            ASSERT_TRUE(SameBits(x, mean));
            ASSERT_TRUE(SameBits(P, cov));
        }
    }
    kf.Deinit();
}

// ---- refused calls (mended: these used to write past the caller's storage) ----

TEST(KalmanFilterRefused, StepsWithoutBuffersOrWithABadState) {
    enum Setup { kNoBuffers, kAfterDeinit, kReady };
    struct Case {
        const char* name;
        Setup setup;
        int mean_rows, mean_cols, cov_rows, cov_cols;
        bool null_mean, null_cov;
    };
    const Case cases[] = {
        {"before MallocBuffer", kNoBuffers, 8, 1, 8, 8, false, false},
        {"after Deinit", kAfterDeinit, 8, 1, 8, 8, false, false},
        {"null mean", kReady, 8, 1, 8, 8, true, false},
        {"null covariance", kReady, 8, 1, 8, 8, false, true},
        {"mean 4 x 1", kReady, 4, 1, 8, 8, false, false},
        {"mean 1 x 8", kReady, 1, 8, 8, 8, false, false},
        {"mean 8 x 2", kReady, 8, 2, 8, 8, false, false},
        {"covariance 8 x 7", kReady, 8, 1, 8, 7, false, false},
        {"covariance 4 x 4", kReady, 8, 1, 4, 4, false, false},
        {"covariance 0 x 0", kReady, 8, 1, 0, 0, false, false},
    };
    const char* const names[] = {"Predict", "Project", "Update"};
    for (const Case& c : cases) {
        // A fresh filter for each operation, so that no refusal can depend on what an earlier call
        // left behind.
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE(std::string(c.name) + ", " + names[op]);
            KalmanFilter kf;
            if (c.setup != kNoBuffers) {
                ASSERT_EQ(kf.MallocBuffer(), 0);
            }
            if (c.setup == kAfterDeinit) kf.Deinit();
            // Fill values other than 0 make a stray write of zeros visible as well.
            Matrix mean(c.mean_rows, c.mean_cols, 3.0f);
            Matrix cov(c.cov_rows, c.cov_cols, 2.0f);
            const Matrix mean0(mean);
            const Matrix cov0(cov);
            Matrix* pm = c.null_mean ? nullptr : &mean;
            Matrix* pc = c.null_cov ? nullptr : &cov;
            // Also drops the line that Deinit wrote in the "after Deinit" case, so the count below
            // covers the refused call alone.
            ClearLog();
            int rc = 0;
            if (op == 0) rc = kf.Predict(pm, pc);
            if (op == 1) rc = kf.Project(pm, pc);
            if (op == 2) rc = kf.Update(Box(1, 2, 3, 4), pm, pc);
            EXPECT_EQ(rc, -1);
            // Exactly one line, which for Update means it refuses before it calls Project. ASSERT
            // is needed because the next checks index the first entry.
            ASSERT_EQ(CapturedLog().size(), 1u);
            EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
            EXPECT_EQ(CapturedLog()[0].tag, "KalmanFilter");
            EXPECT_NE(CapturedLog()[0].text.find(std::string("_") + names[op] + "<"),
                      std::string::npos)
                << CapturedLog()[0].text;
            EXPECT_TRUE(SameBits(mean, mean0));
            EXPECT_TRUE(SameBits(cov, cov0));
            // Only a ready filter has these buffers to look at. Still zero, they show that the
            // refusal came before the measurement or projection was written.
            if (c.setup == kReady) {
                for (float v : Flat(*kf.m_proj_mean)) EXPECT_EQ(v, 0.0f);
                for (float v : Flat(*kf.m_measurement)) EXPECT_EQ(v, 0.0f);
            }
            kf.Deinit();
        }
    }
}

TEST(KalmanFilterRefused, InitWithABadState) {
    // No buffers on purpose: Init works without them, so the refusals below are due to the state
    // arguments alone.
    KalmanFilter kf;
    Matrix mean(4, 1, 3.0f);
    Matrix cov(8, 8, 2.0f);
    Matrix good_mean(8, 1, 3.0f);
    ClearLog();
    EXPECT_EQ(kf.Init(Box(10, 30, 20, 60), &mean, &cov), -1);
    EXPECT_EQ(kf.Init(Box(10, 30, 20, 60), nullptr, &cov), -1);
    EXPECT_EQ(kf.Init(Box(10, 30, 20, 60), &good_mean, nullptr), -1);
    EXPECT_EQ(CountLog("_Init<", "KalmanFilter"), 3);
    EXPECT_EQ(CountLog("init state"), 0);
    // The valid partner of a bad argument must stay untouched too, so the checks have to come
    // before the first write.
    for (float v : Flat(mean)) EXPECT_EQ(v, 3.0f);
    for (float v : Flat(cov)) EXPECT_EQ(v, 2.0f);
    for (float v : Flat(good_mean)) EXPECT_EQ(v, 3.0f);
}

// After MallocBuffer the steps need no heap at all: with any allocation from now on made to
// fail, every step still completes with the same bits, and none is even attempted.
TEST_F(KalmanFilterTest, StepsNeedNoHeap) {
    // This predicted state is the common starting point; the expected results come from one
    // undisturbed run of Update, Predict and Project on copies.
    ASSERT_EQ(kf.Predict(&mean, &cov), 0);
    const Matrix mean0(mean);
    const Matrix cov0(cov);
    Matrix want_mean(mean);
    Matrix want_cov(cov);
    ASSERT_EQ(kf.Update(Box(20, 40, 20, 60), &want_mean, &want_cov), 0);
    ASSERT_EQ(kf.Predict(&want_mean, &want_cov), 0);
    ASSERT_EQ(kf.Project(&want_mean, &want_cov), 0);
    // Copied because the runs below overwrite the filter's projection.
    const Matrix want_proj_cov(*kf.m_proj_cov);
    for (std::size_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        for (int i = 0; i < 8; ++i) {
            // The steps work in place, so each round has to put the starting values back.
            mean.p_mat[i][0] = mean0.p_mat[i][0];
            for (int j = 0; j < 8; ++j) cov.p_mat[i][j] = cov0.p_mat[i][j];
        }
        const std::size_t failed_before = FailedAllocationCount();
        FailNthAllocation(n);
        const int rc_update = kf.Update(Box(20, 40, 20, 60), &mean, &cov);
        const int rc_predict = kf.Predict(&mean, &cov);
        const int rc_project = kf.Project(&mean, &cov);
        // The return codes are kept and the hook is switched off before any EXPECT, since the test
        // framework may allocate while it checks or reports.
        FailNthAllocation(0);
        EXPECT_EQ(rc_update, 0);
        EXPECT_EQ(rc_predict, 0);
        EXPECT_EQ(rc_project, 0);
        // An unchanged count means the steps never reached the n-th allocation; the round with n =
        // 1 is the one that shows they made none.
        EXPECT_EQ(FailedAllocationCount(), failed_before);
        EXPECT_TRUE(SameBits(mean, want_mean));
        EXPECT_TRUE(SameBits(cov, want_cov));
        EXPECT_TRUE(SameBits(*kf.m_proj_cov, want_proj_cov));
    }
}

TEST(KalmanFilterModel, MallocBufferOutOfMemoryLeavesNoBuffers) {
    // Moves the failure through the allocations one by one, so that MallocBuffer is interrupted at
    // different stages of its work.
    for (std::size_t n = 1; n <= 80; ++n) {
        SCOPED_TRACE(n);
        KalmanFilter kf;
        ClearLog();
        FailNthAllocation(n);
        const int rc = kf.MallocBuffer();
        FailNthAllocation(0);
        const Matrix* members[] = {kf.m_transition,  kf.m_transition_t,  kf.m_process_noise,
                                   kf.m_measure_mat, kf.m_measure_mat_t, kf.m_measure_noise,
                                   kf.m_measurement, kf.m_gain,          kf.m_proj_mean,
                                   kf.m_proj_cov};
        // All or nothing: after a failure the ten pointers are null, including those already
        // allocated, and after success none is. Once n lies beyond the last allocation, the
        // success side is what gets checked.
        for (const Matrix* m : members) EXPECT_EQ(m == nullptr, rc != 0);
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_GE(CountLog("no memory", "KalmanFilter"), 1);
            Matrix mean(8, 1, 0.0f);
            Matrix cov(8, 8, 0.0f);
            // After the failure the filter behaves like one that never had buffers: a valid state
            // is refused rather than used with null matrices.
            EXPECT_EQ(kf.Predict(&mean, &cov), -1);
        }
        kf.Deinit();
    }
}

}  // namespace
