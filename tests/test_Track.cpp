// The tracklet: buffers, start, ageing, updates, retirement and the box conversion.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/TrackerUtil.h"

using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLog;
using logcapture::IsLine;
using logcapture::LogLine;

namespace {

// Track owns its box and matrices through raw pointers: a copy would share them, and a Deinit
// through either object would leave the other with freed memory. Copying must not compile; the
// layout stays a plain one that a host may rely on.
static_assert(!std::is_copy_constructible<Track>::value, "Track must not be copyable");
static_assert(!std::is_copy_assignable<Track>::value, "Track must not be assignable");
// Standard layout does not depend on the forbidden copies, but a virtual method or a private field
// beside the public ones would break it.
static_assert(std::is_standard_layout<Track>::value, "Track keeps its plain layout");

using trackerutil::Ltrb;

// A track with its buffers; released at the end of the test.
class TrackTest : public testing::Test {
protected:
    // A failed assertion here skips the test body, yet TearDown still runs. Clearing the log drops
    // the success line of MallocBuffer, so a test that counts lines sees just its own.
    void SetUp() override {
        ASSERT_EQ(t.MallocBuffer(), 0);
        ClearLog();
    }
    // Deinit also copes with a buffer set that was only partly built, so this holds after a failed
    // SetUp.
    void TearDown() override { t.Deinit(); }
    // The framework builds a new fixture object for each test, so no track state carries over.
    Track t;
};

TEST(TrackPlain, ConstructorDefaults) {
    Track t;
    EXPECT_EQ(t.box, nullptr);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.state, Tentative);
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.miss_count, 0);
    EXPECT_EQ(t.posState, nullptr);
    EXPECT_EQ(t.posNoiseCov, nullptr);
    EXPECT_EQ(t.age, 1);
    EXPECT_EQ(t.hits, 1);
    // The numeric values are pinned too: Confirmed is 0, so a state field that was merely
    // zero-filled would read as Confirmed, not as Tentative.
    EXPECT_EQ(Confirmed, 0);
    EXPECT_EQ(Tentative, 1);
    EXPECT_EQ(Deleted, 2);
}

TEST(TrackPlain, MallocBufferCreatesZeroStateAndLogs) {
    Track t;
    ClearLog();
    ASSERT_EQ(t.MallocBuffer(), 0);
    ASSERT_NE(t.box, nullptr);
    ASSERT_NE(t.posState, nullptr);
    ASSERT_NE(t.posNoiseCov, nullptr);
    ASSERT_EQ(t.posState->rows, 8);
    ASSERT_EQ(t.posState->cols, 1);
    ASSERT_EQ(t.posNoiseCov->rows, 8);
    ASSERT_EQ(t.posNoiseCov->cols, 8);
    // All 8 + 64 entries are read, since fresh heap memory need not be zero and xyah2ltrb computes
    // edges straight from this state.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.posState->p_mat[i][0], 0.0f);
        for (int j = 0; j < 8; ++j) EXPECT_EQ(t.posNoiseCov->p_mat[i][j], 0.0f);
    }
    // Exactly one line in total, so creating the two matrices logs nothing when it succeeds.
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_TRUE(IsLine(CapturedLog()[0], ANDROID_LOG_INFO, "Track", "MallocBuffer",
                       "MallocBuffer: MallocBuffer success.\n"));
    // The raw format is compared as well as the expanded text, which shows that the function name
    // arrives as an argument and is not written into the string.
    EXPECT_EQ(CapturedLog()[0].fmt, "%s_%s<%d>: %s: MallocBuffer success.\n");
    EXPECT_EQ(t.Deinit(), 0);
    EXPECT_EQ(t.box, nullptr);
    EXPECT_EQ(t.posState, nullptr);
    EXPECT_EQ(t.posNoiseCov, nullptr);
}

// Deinit must leave null pointers behind: the second call in a row would otherwise free the same
// buffers again.
TEST(TrackPlain, DeinitWithoutBuffersAndTwice) {
    Track t;
    EXPECT_EQ(t.Deinit(), 0);
    ASSERT_EQ(t.MallocBuffer(), 0);
    EXPECT_EQ(t.Deinit(), 0);
    EXPECT_EQ(t.Deinit(), 0);
    EXPECT_EQ(t.box, nullptr);
}

struct AllocFailCase {
    const char* name;
    // Counted from the moment the hook is armed, starting at 1.
    size_t fail_at;       // allocation of MallocBuffer that fails, 1 = the box
    bool box_survives;    // the box is left for Deinit
    const char* message;  // the tracklet's error line
};

class TrackAllocFailure : public testing::TestWithParam<AllocFailCase> {};

// Allocation order: the box, then the 8 x 1 matrix (object, row array, 8 rows), then the 8 x 8
// matrix (object, row array, 8 rows).
TEST_P(TrackAllocFailure, ReportsAndReleasesTheMatrices) {
    const AllocFailCase& c = GetParam();
    Track t;
    ClearLog();
    // Armed directly before the call and set back to 0 directly after it, because the checks and
    // log queries below allocate too and must not meet the failure.
    FailNthAllocation(c.fail_at);
    const int rc = t.MallocBuffer();
    FailNthAllocation(0);
    EXPECT_EQ(rc, -1);
    // Both pointers must be null even when the first matrix was already complete, as in the cases
    // from 12 on: a half-built pair is never left in the track.
    EXPECT_EQ(t.posState, nullptr);
    EXPECT_EQ(t.posNoiseCov, nullptr);
    EXPECT_EQ(t.box != nullptr, c.box_survives);
    // Filtering by tag keeps lines logged under other tags out of the count.
    const std::vector<LogLine> track_lines = logcapture::LinesOf("Track");
    ASSERT_EQ(track_lines.size(), 1u);
    EXPECT_TRUE(IsLine(track_lines[0], ANDROID_LOG_ERROR, "Track", "MallocBuffer", c.message));
    EXPECT_EQ(CountLog("MallocBuffer success"), 0);
    EXPECT_EQ(t.Deinit(), 0);
    EXPECT_EQ(t.box, nullptr);
    EXPECT_EQ(t.Deinit(), 0);
}

// One message serves both matrices, so only the position of the failing allocation tells the cases
// apart.
const char* const kMatrixNull = "Track Init failed: posState or posNoiseCov is null.\n";

// The positions follow from the allocation order. The box is 1; the 8 x 1 matrix takes 2 (object),
// 3 (row array) and 4 to 11 (rows); the 8 x 8 matrix takes 12, 13 and 14 to 21, so its fifth row
// is 18. An added or reordered allocation in MallocBuffer shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    Allocations, TrackAllocFailure,
    testing::Values(AllocFailCase{"Box", 1, false, "Track Init failed: box is null.\n"},
                    AllocFailCase{"StateObject", 2, true, kMatrixNull},
                    AllocFailCase{"StateRowArray", 3, true, kMatrixNull},
                    AllocFailCase{"StateFirstRow", 4, true, kMatrixNull},
                    AllocFailCase{"StateLastRow", 11, true, kMatrixNull},
                    AllocFailCase{"CovarianceObject", 12, true, kMatrixNull},
                    AllocFailCase{"CovarianceRowArray", 13, true, kMatrixNull},
                    AllocFailCase{"CovarianceFifthRow", 18, true, kMatrixNull}),
    [](const testing::TestParamInfo<AllocFailCase>& info) { return std::string(info.param.name); });

TEST_F(TrackTest, InitCopiesTheWholeBoxAndStartsTentative) {
    // The fields are first set to values of a used track, so that a field Init forgot to overwrite
    // would show.
    t.state = Deleted;
    t.time_since_update = 12;
    t.age = 40;
    t.hits = 9;
    t.id = 88;
    const BBox b = Ltrb(1.5f, -2.25f, 30.125f, 44.0f, -123, 57);
    EXPECT_EQ(t.Init(b, 4), 0);
    // The box carries its own id, 57 here, which is copied with it and stays separate from the
    // track id 4 given as the second argument.
    EXPECT_EQ(std::memcmp(t.box, &b, sizeof(BBox)), 0);
    EXPECT_EQ(t.box->id, 57);
    EXPECT_EQ(t.id, 4);
    EXPECT_EQ(t.state, Tentative);
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.age, 1);
    EXPECT_EQ(t.hits, 1);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_TRUE(
        IsLine(CapturedLog()[0], ANDROID_LOG_INFO, "Track", "Init", "Init: Init success.\n"));
    EXPECT_EQ(CapturedLog()[0].fmt, "%s_%s<%d>: %s: Init success.\n");
}

// Init counts as the first hit, so two updates reach three: hits go 1, 2, 3 and the state changes
// on the last. Predict adds no hit, and later updates keep counting without leaving Confirmed.
TEST_F(TrackTest, ConfirmedOnTheThirdBox) {
    t.Init(Ltrb(0, 0, 10, 10, 1), 0);
    EXPECT_EQ(t.state, Tentative);
    EXPECT_EQ(t.hits, 1);
    t.Predict();
    const BBox second = Ltrb(1, 0, 11, 10, 2, 5);
    EXPECT_EQ(t.Update(second), 0);
    EXPECT_EQ(t.state, Tentative);
    EXPECT_EQ(t.hits, 2);
    EXPECT_EQ(std::memcmp(t.box, &second, sizeof(BBox)), 0);
    t.Predict();
    const BBox third = Ltrb(2, 0, 12, 10, 3, 6);
    EXPECT_EQ(t.Update(third), 0);
    EXPECT_EQ(t.state, Confirmed);
    EXPECT_EQ(t.hits, 3);
    EXPECT_EQ(std::memcmp(t.box, &third, sizeof(BBox)), 0);
    t.Predict();
    EXPECT_EQ(t.Update(second), 0);
    EXPECT_EQ(t.state, Confirmed);
    EXPECT_EQ(t.hits, 4);
    // The boxes brought ids 5 and 6, but Update stores them only inside the box; the track keeps
    // the id from Init.
    EXPECT_EQ(t.id, 0);
}

// Only the two counters of missing updates restart. The age of 20 stays, because Predict is what
// advances it.
TEST_F(TrackTest, UpdateClearsAgeSinceUpdateAndMisses) {
    t.Init(Ltrb(0, 0, 10, 10), 3);
    t.state = Confirmed;
    t.time_since_update = 7;
    t.miss_count = 6;
    t.age = 20;
    t.Update(Ltrb(0, 0, 10, 10));
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.miss_count, 0);
    EXPECT_EQ(t.age, 20);
    EXPECT_EQ(t.id, 3);
}

TEST_F(TrackTest, UpdateDoesNotReviveDeleted) {
    t.Init(Ltrb(0, 0, 10, 10), 0);
    t.state = Deleted;
    // Five hits are beyond the three needed for confirmation, so this shows that the hit count
    // alone cannot promote a track: it must still be Tentative.
    t.hits = 5;
    t.Update(Ltrb(0, 0, 10, 10));
    EXPECT_EQ(t.state, Deleted);
}

// Age starts at 1 and time_since_update at 0, so after three calls they are 4 and 3. Predict
// itself neither retires the track nor touches its hits.
TEST_F(TrackTest, PredictAgesByOneFrame) {
    t.Init(Ltrb(0, 0, 10, 10), 0);
    for (int f = 1; f <= 3; ++f) {
        EXPECT_EQ(t.Predict(), 0);
        EXPECT_EQ(t.age, 1 + f);
        EXPECT_EQ(t.time_since_update, f);
        EXPECT_EQ(t.state, Tentative);
        EXPECT_EQ(t.hits, 1);
    }
}

struct RetireCase {
    const char* name;
    int state;
    int time_since_update;
    int hits;
    int after;
};

// TrackTest already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class MarkDeleted : public TrackTest, public testing::WithParamInterface<RetireCase> {};

// The fields are set directly to reach each combination without running frames. Mark_deleted may
// change the state alone, hence the checks that both counters survive.
TEST_P(MarkDeleted, Rule) {
    const RetireCase& c = GetParam();
    t.Init(Ltrb(0, 0, 10, 10), 0);
    t.state = c.state;
    t.time_since_update = c.time_since_update;
    t.hits = c.hits;
    t.Mark_deleted();
    EXPECT_EQ(t.state, c.after);
    EXPECT_EQ(t.time_since_update, c.time_since_update);
    EXPECT_EQ(t.hits, c.hits);
}

// A Tentative track goes whatever its counters say, even at 0 frames since its update. A Confirmed
// one is kept through 30 frames and goes at 31, so the comparison is strictly greater than 30.
INSTANTIATE_TEST_SUITE_P(States, MarkDeleted,
                         testing::Values(RetireCase{"TentativeFresh", Tentative, 0, 1, Deleted},
                                         RetireCase{"TentativeSecondHit", Tentative, 1, 2, Deleted},
                                         RetireCase{"TentativeOld", Tentative, 40, 2, Deleted},
                                         RetireCase{"ConfirmedAge1", Confirmed, 1, 3, Confirmed},
                                         RetireCase{"Confirmed30", Confirmed, 30, 5, Confirmed},
                                         RetireCase{"Confirmed31", Confirmed, 31, 5, Deleted},
                                         RetireCase{"Confirmed100", Confirmed, 100, 5, Deleted},
                                         RetireCase{"DeletedStays", Deleted, 0, 1, Deleted}),
                         [](const testing::TestParamInfo<RetireCase>& info) {
                             return std::string(info.param.name);
                         });

// Misses are counted apart from retirement: two of them leave the track Confirmed, and the next
// Update brings the count back to 0.
TEST_F(TrackTest, MarkMissCountsOnlyConfirmed) {
    t.Init(Ltrb(0, 0, 10, 10), 0);
    t.Mark_miss();
    EXPECT_EQ(t.miss_count, 0);
    t.state = Deleted;
    t.Mark_miss();
    EXPECT_EQ(t.miss_count, 0);
    t.state = Confirmed;
    t.Mark_miss();
    t.Mark_miss();
    EXPECT_EQ(t.miss_count, 2);
    EXPECT_EQ(t.state, Confirmed);
    t.Update(Ltrb(0, 0, 10, 10));
    EXPECT_EQ(t.miss_count, 0);
}

// Reset does not restore the constructed state: the track ends as Deleted, not Tentative, while
// age and hits return to 1, not 0. The id inside the box is the one box field that survives.
TEST_F(TrackTest, ResetClearsToDeletedButKeepsBoxId) {
    t.Init(Ltrb(1, 2, 3, 4, 9, 57), 6);
    t.state = Confirmed;
    t.time_since_update = 4;
    t.age = 8;
    t.hits = 7;
    EXPECT_EQ(t.Reset(), 0);
    EXPECT_EQ(t.box->left, 0.0f);
    EXPECT_EQ(t.box->right, 0.0f);
    EXPECT_EQ(t.box->top, 0.0f);
    EXPECT_EQ(t.box->bottom, 0.0f);
    EXPECT_EQ(t.box->attribute, 0);
    EXPECT_EQ(t.box->id, 57);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.state, Deleted);
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.age, 1);
    EXPECT_EQ(t.hits, 1);
}

TEST_F(TrackTest, OnlyMallocBufferAndInitLog) {
    t.Init(Ltrb(0, 0, 10, 10), 0);
    // Drops the line that Init has just written, so the calls below must add none.
    ClearLog();
    t.Predict();
    t.Update(Ltrb(0, 0, 10, 10));
    t.Mark_deleted();
    t.Mark_miss();
    t.xyah2ltrb();
    t.Reset();
    EXPECT_TRUE(CapturedLog().empty());
}

// The first four state rows are centre x, centre y, width over height, and height. The width is
// 0.5 * 40 = 20, giving 100 - 10 and 100 + 10; the vertical edges are 50 - 20 and 50 + 20. These
// values are exact in float, and the attribute and id of the box are left alone.
TEST_F(TrackTest, XyahToEdges) {
    t.Init(Ltrb(0, 0, 0, 0, 31, 41), 0);
    t.posState->p_mat[0][0] = 100.0f;
    t.posState->p_mat[1][0] = 50.0f;
    t.posState->p_mat[2][0] = 0.5f;
    t.posState->p_mat[3][0] = 40.0f;
    t.xyah2ltrb();
    EXPECT_EQ(t.box->left, 90.0f);
    EXPECT_EQ(t.box->right, 110.0f);
    EXPECT_EQ(t.box->top, 30.0f);
    EXPECT_EQ(t.box->bottom, 70.0f);
    EXPECT_EQ(t.box->attribute, 31);
    EXPECT_EQ(t.box->id, 41);
}

TEST_F(TrackTest, XyahToEdgesInItsOrderOfOperations) {
    // Values whose results depend on the rounding order: half-width (a * h) * 0.5, left x - w2,
    // right w2 + x, top y - h * 0.5, bottom y + h * 0.5.
    const float x = 123.456f, y = 78.9f, a = 0.413f, h = 97.3f;
    t.Init(Ltrb(0, 0, 0, 0), 0);
    t.posState->p_mat[0][0] = x;
    t.posState->p_mat[1][0] = y;
    t.posState->p_mat[2][0] = a;
    t.posState->p_mat[3][0] = h;
    t.xyah2ltrb();
    // The expected values repeat the same grouping because EXPECT_EQ allows no tolerance: a
    // regrouped formula may differ in the last bit.
    const float w2 = (a * h) * 0.5f;
    EXPECT_EQ(t.box->left, x - w2);
    EXPECT_EQ(t.box->right, w2 + x);
    EXPECT_EQ(t.box->top, y - h * 0.5f);
    EXPECT_EQ(t.box->bottom, y + h * 0.5f);
}

// Init stores the box but does not carry it into posState, which is still zero from MallocBuffer.
// Converting before the state is filled therefore replaces the edges 5, 6, 7, 8 with zeros and
// keeps only the attribute.
TEST_F(TrackTest, XyahToEdgesOfZeroStateIsZeroBox) {
    t.Init(Ltrb(5, 6, 7, 8, 2), 0);
    t.xyah2ltrb();
    EXPECT_EQ(t.box->left, 0.0f);
    EXPECT_EQ(t.box->right, 0.0f);
    EXPECT_EQ(t.box->top, 0.0f);
    EXPECT_EQ(t.box->bottom, 0.0f);
    EXPECT_EQ(t.box->attribute, 2);
}

}  // namespace
