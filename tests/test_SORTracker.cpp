// The tracker: pool set-up and release, the frame pipeline and the track life cycle driven
// through the entry functions, the id ring, rejected frames and the average-time report.
#include <gtest/gtest.h>

#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/TrackerUtil.h"

using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLines;
using logcapture::CountLog;
using logcapture::IsLine;
using logcapture::LogLine;

namespace {

// SORTracker owns its track pool and box lists through raw pointers: a copy would share them, and a
// Deinit through either object would leave the other with freed memory. Copying must not compile;
// the layout stays a plain one that a host may rely on.
static_assert(!std::is_copy_constructible<SORTracker>::value, "SORTracker must not be copyable");
static_assert(!std::is_copy_assignable<SORTracker>::value, "SORTracker must not be assignable");
static_assert(std::is_standard_layout<SORTracker>::value, "SORTracker keeps its plain layout");

using trackerutil::Handle;
using trackerutil::List;
using trackerutil::Ltrb;
using trackerutil::QuietStdout;

// Log tag of the tracker's own lines. The lines of Track and of the API layer carry other tags, so
// selecting by this one separates the tracker's messages from theirs.
const char* const kTag = "SORTracker";
// Both numbers in the line are 0 in every use here, also when Deinit runs on a tracker that has no
// pool to count.
const char* const kResetLine = "ResetID succeed: id_count = 0 | m_tracks->count = 0.\n";

// Reads TRACK_NUM_MAX entries from the pointer, so the array must be at least that long. An entry
// of -1 means no partner; the match tables are expected to hold nothing else after Init.
bool AllMinusOne(const int* a) {
    for (int i = 0; i < TRACK_NUM_MAX; ++i)
        if (a[i] != -1) return false;
    return true;
}

// Looks at the pool and the two scratch lists only. The private record is not covered by this
// check.
bool IsReleased(const SORTracker& t) {
    return t.m_tracks == nullptr && t.m_det_candidates == nullptr && t.m_trk_candidates == nullptr;
}

// ---- Set-up and release ------------------------------------------------------------------

TEST(SORTrackerPool, ConstructorDefaults) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    EXPECT_EQ(t->id_count, 0);
    EXPECT_EQ(t->m_frame_count, 0);
    EXPECT_EQ(t->m_total_cost_ms, 0.0);
    EXPECT_TRUE(IsReleased(*t));
    EXPECT_EQ(TRACK_NUM_MAX, 100);
}

TEST(SORTrackerPool, InitBuildsThePoolAndLogs) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    // Init leaves these alone.
    t->id_count = 5;
    // The constructor leaves 0 in these fields, so the test needs values other than 0 to notice an
    // Init that clears them.
    t->m_frame_count = 42;
    t->m_total_cost_ms = 1.5;
    ClearLog();
    ASSERT_EQ(t->Init(), 0);
    EXPECT_EQ(t->id_count, 5);
    EXPECT_EQ(t->m_frame_count, 42);
    EXPECT_EQ(t->m_total_cost_ms, 1.5);
    // Puts the id cursor back in step with the pool, which is still empty at this point.
    t->id_count = 0;

    ASSERT_NE(t->m_tracks, nullptr);
    ASSERT_NE(t->m_det_candidates, nullptr);
    ASSERT_NE(t->m_trk_candidates, nullptr);
    EXPECT_EQ(t->m_tracks->count, 0);
    for (int k = 0; k < TRACK_NUM_MAX; ++k) {
        const Track* trk = t->m_tracks->tracklets[k];
        ASSERT_NE(trk, nullptr);
        EXPECT_NE(trk->box, nullptr);
        EXPECT_NE(trk->posState, nullptr);
        EXPECT_NE(trk->posNoiseCov, nullptr);
        // Compares each track with all earlier slots, 4950 pairs for 100 slots, so a track object
        // shared by two slots is found.
        for (int j = 0; j < k; ++j) ASSERT_NE(trk, t->m_tracks->tracklets[j]);
    }
    EXPECT_TRUE(AllMinusOne(t->m_match_result));
    EXPECT_TRUE(AllMinusOne(t->m_detections_match_state));
    EXPECT_TRUE(AllMinusOne(t->m_tracklets_match_state));

    const std::vector<LogLine>& log = CapturedLog();
    // One line for each of the 100 slots' buffers and one closing line from Init itself. The size
    // is asserted because the checks below index up to entry 100.
    ASSERT_EQ(log.size(), 101u);
    for (int k = 0; k < TRACK_NUM_MAX; ++k)
        ASSERT_TRUE(IsLine(log[k], ANDROID_LOG_INFO, "Track", "MallocBuffer",
                           "MallocBuffer: MallocBuffer success.\n"));
    EXPECT_TRUE(IsLine(log[100], ANDROID_LOG_INFO, kTag, "Init", "SORTracker Init.\n"));
    // The format string is compared apart from the finished text: the text check alone would not
    // show whether the prefix is filled in through the placeholders or written out literally.
    EXPECT_EQ(log[100].fmt, "%s_%s<%d>: SORTracker Init.\n");
    t->Deinit();
}

TEST(SORTrackerPool, DeinitReleasesAndMayRunAgain) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ASSERT_EQ(t->Init(), 0);
    // Gives the first round a track and an id to forget. The second round then runs on a tracker
    // whose pool is already gone and must give the same two lines.
    t->InitTrack(Ltrb(0, 0, 10, 10));
    for (int round = 0; round < 2; ++round) {
        ClearLog();
        EXPECT_EQ(t->Deinit(), 0);
        EXPECT_TRUE(IsReleased(*t));
        EXPECT_EQ(t->id_count, 0);
        const std::vector<LogLine>& log = CapturedLog();
        ASSERT_EQ(log.size(), 2u) << "round " << round;
        // The first line is Reset's, with its own function-name field.
        EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, kTag, "Reset", kResetLine));
        EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, kTag, "Deinit", "SORTracker Deinit.\n"));
    }
}

// Deinit must cope with null pool and list pointers, since no Init came before it, and still log
// as it does after normal use.
TEST(SORTrackerPool, DeinitOfAConstructedTracker) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ClearLog();
    EXPECT_EQ(t->Deinit(), 0);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, kTag, "Reset", kResetLine), 1);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, kTag, "Deinit", "SORTracker Deinit.\n"), 1);
    EXPECT_EQ(t->Deinit(), 0);
}

// A tracker that is not ready touches nothing and says so.
void ExpectNotReady(SORTracker& t) {
    BBoxes dets = List({Ltrb(0, 0, 10, 10)});
    BBoxes out = List({});
    // A stale count, so that the 0 expected below can only come from Process writing it on the
    // refused call.
    out.count = 9;
    ClearLog();
    const int frames = t.m_frame_count;
    EXPECT_EQ(t.Process(&dets, &out), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(trackerutil::EntryUntouched(out, 0));
    EXPECT_EQ(t.m_frame_count, frames);
    // A failed ASSERT leaves only this helper, not the test that called it. It still guards the
    // index 0 used in the next lines.
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(CapturedLog()[0].tag, kTag);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The source line number after the bracket is left open and may change freely.
    EXPECT_EQ(CapturedLog()[0].text.rfind("v0.5.0_Process<", 0), 0u) << CapturedLog()[0].text;
    ClearLog();
    EXPECT_EQ(t.Reset(), -1);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(CapturedLog()[0].tag, kTag);
    EXPECT_EQ(CapturedLog()[0].text.rfind("v0.5.0_Reset<", 0), 0u) << CapturedLog()[0].text;
    EXPECT_EQ(CountLog("ResetID succeed"), 0);
    // Release has to succeed in the not-ready state too, and twice in a row, so an owner can call
    // it without knowing how far the set-up came.
    EXPECT_EQ(t.Deinit(), 0);
    EXPECT_EQ(t.Deinit(), 0);
}

TEST(SORTrackerPool, NeverInitialisedIsNotReady) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ExpectNotReady(*t);
}

TEST(SORTrackerPool, DeinitialisedIsNotReady) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ASSERT_EQ(t->Init(), 0);
    t->InitTrack(Ltrb(0, 0, 10, 10));
    t->id_count = 1;
    t->Deinit();
    ExpectNotReady(*t);
}

// One row for each allocation that Init makes, with the log lines expected when that allocation
// fails.
struct InitFailCase {
    const char* name;
    size_t fail_at;            // allocation inside Init, 1 = the first scratch list
    const char* track_line;    // the tracklet's error line, or null
    const char* tracker_line;  // exact tracker error line, or null for a line of its own
};

// Runs the same checks for every row of the table below, each time on a new tracker.
class SORTrackerInitFailure : public testing::TestWithParam<InitFailCase> {};

// Allocation order: the two scratch lists, the pool (every slot's track with its buffers), then
// the private record.
TEST_P(SORTrackerInitFailure, ReleasesAndIsNotReady) {
    const InitFailCase& c = GetParam();
    std::unique_ptr<SORTracker> t(new SORTracker());
    ClearLog();
    // The count is taken before arming, so the later comparison with failed + 1 proves that the
    // chosen allocation was really reached and refused. Without it a wrong fail_at would go
    // unnoticed.
    const size_t failed = FailedAllocationCount();
    FailNthAllocation(c.fail_at);
    const int rc = t->Init();
    // Disarms the hook straight after Init, before the test's own strings and vectors allocate
    // anything.
    FailNthAllocation(0);
    ASSERT_EQ(FailedAllocationCount(), failed + 1);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(IsReleased(*t));
    EXPECT_EQ(CountLog("SORTracker Init."), 0);
    if (c.track_line != nullptr) {
        EXPECT_EQ(CountLines(ANDROID_LOG_ERROR, "Track", "MallocBuffer", c.track_line), 1);
    }
    const std::vector<LogLine> lines = logcapture::LinesOf(kTag);
    // Init's error comes first, then the Reset and Deinit lines: a failed Init cleans up through
    // Deinit, which in turn goes through Reset.
    ASSERT_EQ(lines.size(), 3u);
    if (c.tracker_line != nullptr) {
        EXPECT_TRUE(IsLine(lines[0], ANDROID_LOG_ERROR, kTag, "Init", c.tracker_line));
    } else {
        // Where the table gives no exact text, only the priority and the prefix naming Init are
        // fixed; the wording is free.
        EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].text.rfind("v0.5.0_Init<", 0), 0u) << lines[0].text;
    }
    EXPECT_TRUE(IsLine(lines[1], ANDROID_LOG_INFO, kTag, "Reset", kResetLine));
    EXPECT_TRUE(IsLine(lines[2], ANDROID_LOG_INFO, kTag, "Deinit", "SORTracker Deinit.\n"));
    ExpectNotReady(*t);
}

// fail_at follows the allocation order in Init: 1 and 2 are the scratch lists, 3 the pool and 4
// the private record. A new allocation placed before any of these shifts the numbers, and the rows
// must follow.
INSTANTIATE_TEST_SUITE_P(
    Allocations, SORTrackerInitFailure,
    testing::Values(InitFailCase{"TrackCandidates", 1, nullptr, nullptr},
                    InitFailCase{"DetectionCandidates", 2, nullptr, nullptr},
                    InitFailCase{"Pool", 3, nullptr, "create m_tracks error, get nullptr.\n"},
                    InitFailCase{"Private", 4, nullptr, "create m_private error, get nullptr.\n"}),
    [](const testing::TestParamInfo<InitFailCase>& info) { return std::string(info.param.name); });

// The pool is one allocation: every slot's track, box and matrices lie inside it, no two
// overlap, and a failed pool leaves no track behind (no "MallocBuffer success." line).
TEST(SORTrackerPool, EveryTrackAndItsBuffersInOneAllocation) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    // Init's allocations (the log capture's own left out): the first one armed to fail that
    // Init does not reach. The two scratch lists, the pool and the private record.
    size_t allocations = 0;
    // With four allocations the passes n = 1 to 4 each make Init fail, and n = 5 is armed but not
    // reached, so the result is 5 - 1 = 4. The same tracker is used throughout, which also shows
    // that Init can be tried again after a failure. The limit of 100 keeps the search finite.
    for (size_t n = 1; n < 100 && allocations == 0; ++n) {
        const size_t failed = FailedAllocationCount();
        FailNthAllocation(n);
        const int rc = t->Init();
        FailNthAllocation(0);
        // An unchanged failure count means that Init finished without reaching the armed
        // allocation, so this pass must have succeeded.
        if (FailedAllocationCount() == failed) {
            ASSERT_EQ(rc, 0);
            allocations = n - 1;
        } else {
            ASSERT_EQ(rc, -1);
        }
    }
    EXPECT_EQ(allocations, 4u);
    ClearLog();
    // The last pass of the search left the tracker initialised, so it is released before the Init
    // whose pool is examined.
    ASSERT_EQ(t->Deinit(), 0);
    ASSERT_EQ(t->Init(), 0);
    // A half-open address range: lo is the first byte and hi the one after the last, so ranges
    // that only touch do not overlap.
    struct Span {
        uintptr_t lo, hi;
    };
    std::vector<Span> spans;
    auto add = [&spans](const void* p, size_t n) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        spans.push_back(Span{a, a + n});
    };
    for (int k = 0; k < TRACK_NUM_MAX; ++k) {
        const Track* tr = t->m_tracks->tracklets[k];
        ASSERT_NE(tr, nullptr);
        add(tr, sizeof(Track));
        add(tr->box, sizeof(BBox));
        // Each matrix adds its header, its table of row pointers and every row on its own. For the
        // 8 by 8 covariance that makes 1 + 1 + 8 = 10 ranges.
        for (const Matrix* m : {tr->posState, tr->posNoiseCov}) {
            add(m, sizeof(Matrix));
            add(m->p_mat, sizeof(float*) * static_cast<size_t>(m->rows));
            for (int i = 0; i < m->rows; ++i)
                add(m->p_mat[i], sizeof(float) * static_cast<size_t>(m->cols));
        }
    }
    // Once sorted by start address, comparing each range with its predecessor is enough: if no
    // neighbours overlap, no two ranges do.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].hi, spans[i].lo) << i;
    // All of it within one block the size of a pool, beside the record.
    const uintptr_t pool = reinterpret_cast<uintptr_t>(t->m_tracks);
    // The lowest range must start behind the Tracks header, so no track data lies on the slot
    // table or the count.
    EXPECT_GE(spans.front().lo, pool + sizeof(Tracks));
    // Measured from the start of the pool to the end of the highest range. Blocks allocated apart
    // from the pool could lie at any distance, so the bound ties the ranges to one place.
    EXPECT_LT(spans.back().hi - pool, 64u * 1024u);

    // A pooled track's matrices are matrices as any other: zeros of their shapes, written in
    // place, copied deeply.
    Track* tr = t->m_tracks->tracklets[5];
    ASSERT_EQ(tr->posNoiseCov->rows, 8);
    ASSERT_EQ(tr->posNoiseCov->cols, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(tr->posNoiseCov->p_mat[i][j], 0.0f);
    // Remembers the address of a row. Assignment must write through to this storage and not
    // replace it, because the row belongs to the pool and cannot be freed by itself.
    float* const row3 = tr->posNoiseCov->p_mat[3];
    Matrix values(8, 8, 2.5f);
    *tr->posNoiseCov = values;
    EXPECT_EQ(tr->posNoiseCov->p_mat[3], row3);
    EXPECT_EQ(row3[4], 2.5f);
    {
        // The copy needs rows of its own: writing 7 into it must leave the 2.5 in the pool alone,
        // and its destructor at the end of this block must not affect the pool's rows.
        Matrix copy(*tr->posNoiseCov);
        EXPECT_NE(copy.p_mat[3], row3);
        copy.p_mat[3][4] = 7.0f;
        EXPECT_EQ(row3[4], 2.5f);
    }
    // The neighbouring slot still holds 0, so filling slot 5 did not spill over into the matrix of
    // slot 6.
    EXPECT_EQ(t->m_tracks->tracklets[6]->posNoiseCov->p_mat[3][4], 0.0f);
    // Its own Deinit lets go of the pool's buffers without releasing them (the sanitizers
    // would see a release inside the pool); the tracker's Deinit then releases the pool.
    EXPECT_EQ(tr->Deinit(), 0);
    EXPECT_EQ(tr->box, nullptr);
    EXPECT_EQ(tr->posState, nullptr);
    EXPECT_EQ(tr->posNoiseCov, nullptr);
    EXPECT_EQ(t->Deinit(), 0);

    // The earlier successful Init left a success line for every slot. They must go first, or the
    // count of 0 below would fail.
    ClearLog();
    // The third allocation is the pool, after the two scratch lists. As all tracks live in it, its
    // failure comes before any slot's buffers are set up.
    FailNthAllocation(3);
    EXPECT_EQ(t->Init(), -1);
    FailNthAllocation(0);
    EXPECT_EQ(CountLog("MallocBuffer success"), 0);
    EXPECT_TRUE(IsReleased(*t));
    EXPECT_EQ(t->Deinit(), 0);
}

TEST(SORTrackerPool, ResetForgetsTracksOnly) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ASSERT_EQ(t->Init(), 0);
    t->InitTrack(Ltrb(0, 0, 10, 10, 4));
    t->InitTrack(Ltrb(20, 0, 30, 10, 5));
    // Frame count and time sum belong to the average report and not to the tracks, so Reset has to
    // leave both as they are.
    t->m_frame_count = 17;
    t->m_total_cost_ms = 2.5;
    ClearLog();
    EXPECT_EQ(t->Reset(), 0);
    EXPECT_EQ(t->id_count, 0);
    EXPECT_EQ(t->m_tracks->count, 0);
    EXPECT_EQ(t->m_frame_count, 17);
    EXPECT_EQ(t->m_total_cost_ms, 2.5);
    // The objects keep their contents until a new track overwrites the slot.
    EXPECT_EQ(t->m_tracks->tracklets[1]->box->attribute, 5);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_TRUE(IsLine(CapturedLog()[0], ANDROID_LOG_INFO, kTag, "Reset", kResetLine));
    EXPECT_EQ(CapturedLog()[0].fmt,
              "%s_%s<%d>: ResetID succeed: id_count = %d | m_tracks->count = %d.\n");
    t->Deinit();
}

TEST(SORTrackerPool, InitTrackTakesTheNextSlotAndLogs) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ASSERT_EQ(t->Init(), 0);
    ClearLog();
    // The box carries id 57 while the track gets id 0, the number of its slot. The two are
    // separate fields: the incoming id stays in the box and does not affect the track's own.
    EXPECT_EQ(t->InitTrack(Ltrb(0, 0, 10, 10, 3, 57)), 0);
    EXPECT_EQ(t->id_count, 1);
    EXPECT_EQ(t->m_tracks->count, 1);
    const Track* trk = t->m_tracks->tracklets[0];
    EXPECT_EQ(trk->id, 0);
    EXPECT_EQ(trk->box->id, 57);
    EXPECT_EQ(trk->state, Tentative);
    const std::vector<LogLine>& log = CapturedLog();
    // The track logs its start before the tracker reports success, so the order of the two entries
    // matters as well as their number.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, "Track", "Init", "Init: Init success.\n"));
    EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, kTag, "InitTrack", "InitTracker succeed.\n"));
    EXPECT_EQ(t->DeleteLostTrack(), 0);
    t->Deinit();
}

TEST(SORTrackerPool, InitTrackWrapsTheRing) {
    std::unique_ptr<SORTracker> t(new SORTracker());
    ASSERT_EQ(t->Init(), 0);
    // Filling all 100 slots leaves id_count at 100, one past the last slot. The cursor is not
    // wrapped when the pool becomes full but by the next start, which is why no ring line appears
    // yet.
    for (int k = 0; k < TRACK_NUM_MAX; ++k) t->InitTrack(trackerutil::GridBox(k));
    EXPECT_EQ(t->id_count, 100);
    EXPECT_EQ(t->m_tracks->count, 100);
    EXPECT_EQ(CountLog("Update id queue"), 0);
    ClearLog();
    EXPECT_EQ(t->InitTrack(Ltrb(500, 500, 510, 510, 8)), 0);
    // The cursor goes from 100 back to 0, slot 0 is used, and the cursor moves on to 1. The pool
    // count stays at 100 because a slot was replaced and none was added.
    EXPECT_EQ(t->id_count, 1);
    EXPECT_EQ(t->m_tracks->count, 100);
    EXPECT_EQ(t->m_tracks->tracklets[0]->box->attribute, 8);
    EXPECT_EQ(t->m_tracks->tracklets[0]->id, 0);
    const std::vector<LogLine>& log = CapturedLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, kTag, "InitTrack",
                       "Update id queue: tracks->count: 100 exceeds TRACK_NUM_MAX. new id_count "
                       "= 0.\n"));
    EXPECT_EQ(log[0].fmt,
              "%s_%s<%d>: Update id queue: tracks->count: %d exceeds TRACK_NUM_MAX. new "
              "id_count = %d.\n");
    EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, "Track", "Init", "Init: Init success.\n"));
    EXPECT_TRUE(IsLine(log[2], ANDROID_LOG_INFO, kTag, "InitTrack", "InitTracker succeed.\n"));
    t->Deinit();
}

// ---- The life cycle through the entry functions --------------------------------------------

class TrackerPipeline : public testing::Test {
protected:
    // The handle is built before SetUp runs, so this drops the log lines of its creation and each
    // test starts with an empty capture.
    void SetUp() override { ClearLog(); }
    // Declared before the handle, so it is constructed first and destroyed last and covers the
    // handle's whole life. Keep this order.
    QuietStdout quiet_;
    Handle h_;
};

TEST_F(TrackerPipeline, FirstFrameStartsTentativeTracksInDetectionOrder) {
    float nan_payload;
    // The bits are a quiet NaN with a payload in its low part. They are copied in with memcpy so
    // that the exact pattern reaches the tracker.
    const uint32_t bits = 0x7fc01234u;
    std::memcpy(&nan_payload, &bits, sizeof(float));
    const BBoxes dets = List({Ltrb(10.1f, 20.2f, 30.3f, 40.4f, 7, 77),
                              Ltrb(-0.0f, 1e-30f, 3.4e38f, 123456.789f, -1, 77),
                              Ltrb(nan_payload, 5, 6, 7, INT_MAX, -5)});
    // The inputs carry the ids 77, 77 and -5, with one repeated and one negative. None may reach
    // the output, where the slot number takes their place.
    const BBoxes out = h_.Frame(dets);
    ASSERT_EQ(out.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.boxes[i].id, i);
        // Edges are compared as bits because NaN is unequal to itself and -0.0 equals 0.0: an
        // ordinary comparison would reject the first and miss a lost sign on the second.
        EXPECT_TRUE(trackerutil::SameEdgeBits(out.boxes[i], dets.boxes[i])) << "entry " << i;
        EXPECT_EQ(out.boxes[i].attribute, dets.boxes[i].attribute);
        EXPECT_EQ(h_.slot(i)->state, Tentative);
        EXPECT_EQ(h_.slot(i)->hits, 1);
        EXPECT_EQ(h_.slot(i)->age, 1);
    }
    for (int i = 3; i < TRACK_NUM_MAX; ++i) ASSERT_TRUE(trackerutil::EntryUntouched(out, i));
    EXPECT_EQ(h_.tracker()->m_tracks->count, 3);
    EXPECT_EQ(h_.tracker()->id_count, 3);
}

TEST_F(TrackerPipeline, ConfirmedByTheThirdHit) {
    const BBox start = Ltrb(100, 100, 140, 180, 1);
    for (int f = 0; f < 4; ++f) {
        // The box moves 2 to the right and 1 down per frame, little against its size of 40 by 80,
        // so the frames overlap well and the track keeps matching.
        const BBox det = trackerutil::Moved(start, 2.0f * f, 1.0f * f, 10 + f);
        const BBoxes out = h_.Frame(List({det}));
        ASSERT_EQ(out.count, 1) << "frame " << f;
        EXPECT_EQ(out.boxes[0].id, 0);
        EXPECT_TRUE(trackerutil::SameEdgeBits(out.boxes[0], det));
        EXPECT_EQ(out.boxes[0].attribute, 10 + f);
        EXPECT_EQ(h_.slot(0)->hits, f + 1);
        EXPECT_EQ(h_.slot(0)->age, f + 1);
        // The first frame counts as hit 1, so hits is f + 1 and reaches 3 at f = 2. From that
        // frame on the track is Confirmed.
        EXPECT_EQ(h_.slot(0)->state, f >= 2 ? Confirmed : Tentative) << "frame " << f;
    }
    EXPECT_EQ(h_.tracker()->m_tracks->count, 1);
}

// One scripted sequence of frames with the state expected of slot 0, the pool count and the ids
// output by the last frame.
struct LifeCase {
    const char* name;
    std::string frames;  // per frame: 'P' the object is detected, '-' it is not
    int state;           // of slot 0 afterwards
    int time_since_update;
    int miss_count;
    int age;
    int pool_count;
    std::vector<int> last_output_ids;
};

// n must not be negative: the cast to an unsigned size would turn it into a huge length.
std::string Repeat(char c, int n) {
    return std::string(static_cast<size_t>(n), c);
}

// Takes the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class LifeCycle : public TrackerPipeline, public testing::WithParamInterface<LifeCase> {};

TEST_P(LifeCycle, Sequence) {
    const LifeCase& c = GetParam();
    const BBox object = Ltrb(50, 60, 90, 140, 3);
    BBoxes out = List({});
    for (size_t f = 0; f < c.frames.size(); ++f) {
        // The shift grows with the frame number, also while the object is unseen. After PPP and 30
        // misses it returns at f = 33, moved by 16.5, against 1.0 at its last hit; with a width of
        // 40 the two boxes still overlap.
        const BBoxes dets =
            c.frames[f] == 'P' ? List({trackerutil::Moved(object, 0.5f * f, 0, 3)}) : List({});
        out = h_.Frame(dets);
    }
    const Track* t = h_.slot(0);
    EXPECT_EQ(t->state, c.state);
    EXPECT_EQ(t->time_since_update, c.time_since_update);
    EXPECT_EQ(t->miss_count, c.miss_count);
    EXPECT_EQ(t->age, c.age);
    EXPECT_EQ(h_.tracker()->m_tracks->count, c.pool_count);
    // The size is asserted first because the loop below indexes the expected ids by out.count.
    ASSERT_EQ(out.count, static_cast<int>(c.last_output_ids.size()));
    for (int i = 0; i < out.count; ++i) EXPECT_EQ(out.boxes[i].id, c.last_output_ids[i]);
}

// Age starts at 1 and grows by 1 per live frame: PPP and 30 misses give 33. A Tentative track is
// retired by its first miss with miss_count still 0. After P-P slot 0 remains Deleted while the
// returning object starts slot 1, hence a pool count of 2 and output id 1.
INSTANTIATE_TEST_SUITE_P(
    Retirement, LifeCycle,
    testing::Values(
        LifeCase{"TentativeMissedOnce", "P-", Deleted, 1, 0, 2, 1, {}},
        LifeCase{"TentativeMissedAfterSecondHit", "PP-", Deleted, 1, 0, 3, 1, {}},
        LifeCase{"DeletedIsNotAgedAgain", "P----", Deleted, 1, 0, 2, 1, {}},
        LifeCase{"DeletedIsNotRevived", "P-P", Deleted, 1, 0, 2, 2, {1}},
        LifeCase{"ConfirmedMissedOnce", "PPP-", Confirmed, 1, 1, 4, 1, {}},
        LifeCase{
            "ConfirmedSurvives30Misses", "PPP" + Repeat('-', 30), Confirmed, 30, 30, 33, 1, {}},
        // Mark_deleted comes before Mark_miss: the 31st miss retires it without counting.
        LifeCase{"ConfirmedDeletedOn31stMiss", "PPP" + Repeat('-', 31), Deleted, 31, 30, 34, 1, {}},
        LifeCase{
            "ConfirmedDeletedStaysAfterwards", "PPP" + Repeat('-', 35), Deleted, 31, 30, 34, 1, {}},
        // Unseen for 31 frames after ageing: found again by the global stage.
        LifeCase{"ConfirmedRecoveredAfter30Misses",
                 "PPP" + Repeat('-', 30) + "P",
                 Confirmed,
                 0,
                 0,
                 34,
                 1,
                 {0}},
        LifeCase{"ConfirmedRecoveredAfter15Misses",
                 "PPP" + Repeat('-', 15) + "P",
                 Confirmed,
                 0,
                 0,
                 19,
                 1,
                 {0}},
        LifeCase{"NotRecoveredAfter31Misses",
                 "PPP" + Repeat('-', 31) + "P",
                 Deleted,
                 31,
                 30,
                 34,
                 2,
                 {1}}),
    [](const testing::TestParamInfo<LifeCase>& info) { return std::string(info.param.name); });

TEST_F(TrackerPipeline, OutputInSlotOrderWithTrackIds) {
    const BBox a = Ltrb(0, 0, 20, 20, 1), b = Ltrb(100, 0, 120, 20, 2),
               c = Ltrb(200, 0, 220, 20, 3);
    h_.Frame(List({a, b, c}));
    // Next frame: the detections in reverse order, each carrying a foreign id, and a new
    // object first in the list.
    const BBox d = Ltrb(400, 0, 420, 20, 4, 9);
    // Each box is shifted by at most 1.25 and gets a new attribute, so the output shows whether
    // the edges and attribute come from the new detection or from the old track.
    const BBox c2 = trackerutil::Moved(c, 1.25f, 0, 33),
               b2 = trackerutil::Moved(b, -0.75f, 0.5f, 22),
               a2 = trackerutil::Moved(a, 0.1f, 0.2f, 11);
    // Separate copies carry the foreign ids. The id 0 on b's detection is the sharpest case, as it
    // is also the valid id of another track.
    BBox c2f = c2, b2f = b2, a2f = a2;
    c2f.id = 42;
    b2f.id = 0;
    a2f.id = 99;
    const BBoxes out = h_.Frame(List({d, c2f, b2f, a2f}));
    ASSERT_EQ(out.count, 4);
    // Expected order by slot: the three known tracks first, then the new object in slot 3,
    // although it stood first in the input.
    const BBox* want[] = {&a2, &b2, &c2, &d};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out.boxes[i].id, i);
        EXPECT_TRUE(trackerutil::SameEdgeBits(out.boxes[i], *want[i])) << "entry " << i;
        EXPECT_EQ(out.boxes[i].attribute, want[i]->attribute);
    }
    EXPECT_EQ(h_.slot(0)->hits, 2);
    EXPECT_EQ(h_.slot(3)->hits, 1);
}

TEST_F(TrackerPipeline, UnmatchedTracksAreNotOutput) {
    const BBox a = Ltrb(0, 0, 20, 20, 1), b = Ltrb(100, 0, 120, 20, 2),
               c = Ltrb(200, 0, 220, 20, 3);
    // Three hits make the tracks Confirmed. With fewer, the missed b would be Deleted, and its
    // absence from the output would prove less.
    for (int f = 0; f < 3; ++f) h_.Frame(List({a, b, c}));
    // b goes unseen: Confirmed and alive, but not shown.
    const BBoxes out = h_.Frame(List({c, a}));
    ASSERT_EQ(out.count, 2);
    EXPECT_EQ(out.boxes[0].id, 0);
    EXPECT_EQ(out.boxes[1].id, 2);
    EXPECT_EQ(h_.slot(1)->state, Confirmed);
    EXPECT_EQ(h_.slot(1)->time_since_update, 1);
}

TEST_F(TrackerPipeline, InputListReusedAsOutput) {
    // A second tracker fed the same frames with separate lists gives the reference output.
    Handle other;
    // The second frame puts a new object first and the third reverses the order, so input and
    // output positions differ. A tracker that wrote output entries before it had finished reading
    // the detections would mix them up here.
    const BBoxes frames[] = {
        List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2)}),
        List({Ltrb(300, 0, 320, 20, 5), Ltrb(101, 0, 121, 20, 6), Ltrb(1, 1, 21, 21, 7)}),
        List({Ltrb(2, 1, 22, 21, 8), Ltrb(302, 0, 322, 20, 9)}),
    };
    for (const BBoxes& f : frames) {
        // A new copy for each frame, because the call overwrites the list and the reference
        // tracker still needs the original.
        BBoxes shared = f;
        ASSERT_EQ(VqSORTProcess(h_.get(), &shared, &shared), 0);
        const BBoxes want = other.Frame(f);
        ASSERT_EQ(shared.count, want.count);
        for (int i = 0; i < want.count; ++i) {
            EXPECT_TRUE(trackerutil::SameEdgeBits(shared.boxes[i], want.boxes[i]));
            EXPECT_EQ(shared.boxes[i].attribute, want.boxes[i].attribute);
            EXPECT_EQ(shared.boxes[i].id, want.boxes[i].id);
        }
        for (int i = want.count; i < TRACK_NUM_MAX; ++i)
            ASSERT_TRUE(trackerutil::EntryUntouched(shared, i)) << i;
    }
}

TEST_F(TrackerPipeline, DetectionsUnchangedAndOutputTailUntouched) {
    h_.Frame(List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2), Ltrb(200, 0, 220, 20, 3)}));
    BBoxes dets = List({Ltrb(1, 0, 21, 20, 4), Ltrb(201, 0, 221, 20, 6)});
    const BBoxes dets_before = dets;
    BBoxes out = List({});
    // A stale count: the call has to set it to 2 and not add to it or leave it.
    out.count = 55;
    ASSERT_EQ(VqSORTProcess(h_.get(), &dets, &out), 0);
    // Compares the whole list byte for byte, so a write to an entry beyond the count would be
    // noticed too.
    EXPECT_EQ(std::memcmp(&dets, &dets_before, sizeof(BBoxes)), 0);
    ASSERT_EQ(out.count, 2);
    for (int i = 2; i < TRACK_NUM_MAX; ++i) ASSERT_TRUE(trackerutil::EntryUntouched(out, i)) << i;
}

TEST_F(TrackerPipeline, EmptyFrameEmptiesOutputOnly) {
    h_.Frame(List({Ltrb(0, 0, 20, 20, 1)}));
    BBoxes out = List({Ltrb(1, 2, 3, 4, 5, 6)});
    const BBox kept = out.boxes[0];
    // The empty frame succeeds and sets only the count. The old entry stays in place, so a caller
    // must go by count and not by the contents.
    ASSERT_EQ(h_.Frame(List({}), &out), 0);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(std::memcmp(&out.boxes[0], &kept, sizeof(BBox)), 0);
}

TEST_F(TrackerPipeline, HundredAndFirstTrackReplacesSlotZero) {
    // Three frames of 100 objects: all Confirmed, the pool full.
    const BBoxes full = trackerutil::Grid(0, 100, 1000);
    for (int f = 0; f < 3; ++f) ASSERT_EQ(h_.Frame(full).count, 100);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(h_.slot(k)->state, Confirmed);
    EXPECT_EQ(CountLog("Update id queue"), 0);

    // Objects 0 to 98 again, and a new object: it takes slot 0 although track 0 was updated
    // earlier in this very frame.
    BBoxes dets = trackerutil::Grid(0, 99, 2000);
    const BBox fresh = Ltrb(600, 600, 610, 610, 77, 5);
    // Placed at index 99, behind the known objects, which brings the list to exactly 100, the
    // highest count accepted.
    dets.boxes[dets.count++] = fresh;
    ClearLog();
    const BBoxes out = h_.Frame(dets);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, kTag, "InitTrack",
                         "Update id queue: tracks->count: 100 exceeds TRACK_NUM_MAX. new "
                         "id_count = 0.\n"),
              1);
    const int queue = logcapture::FindLine("Update id queue");
    const int start = logcapture::FindLine("Init success.");
    // The wrap is logged before the track is started, because the slot has to be chosen first.
    EXPECT_LT(queue, start);
    EXPECT_EQ(h_.tracker()->m_tracks->count, 100);
    EXPECT_EQ(h_.tracker()->id_count, 1);
    const Track* t0 = h_.slot(0);
    EXPECT_EQ(t0->state, Tentative);
    EXPECT_EQ(t0->hits, 1);
    EXPECT_EQ(t0->id, 0);
    EXPECT_TRUE(trackerutil::SameEdgeBits(*t0->box, fresh));
    // Slot 99 went unseen; 1 to 98 were updated. Output: slot 0 (the new track), then 1 to 98.
    ASSERT_EQ(out.count, 99);
    EXPECT_EQ(out.boxes[0].id, 0);
    EXPECT_EQ(out.boxes[0].attribute, 77);
    EXPECT_TRUE(trackerutil::SameEdgeBits(out.boxes[0], fresh));
    // Detection 0 has no entry of its own: it updated track 0, which the new object then replaced.
    // So 100 detections give 99 entries.
    for (int i = 1; i < 99; ++i) {
        EXPECT_EQ(out.boxes[i].id, i);
        EXPECT_EQ(out.boxes[i].attribute, 2000 + i);
    }
    EXPECT_EQ(h_.slot(99)->state, Confirmed);

    // The next new object takes slot 1, replacing Confirmed track 1, without a ring line.
    BBoxes next = trackerutil::Grid(2, 98, 3000);
    next.boxes[next.count++] = Ltrb(700, 600, 710, 610, 88);
    ClearLog();
    const BBoxes out2 = h_.Frame(next);
    EXPECT_EQ(CountLog("Update id queue"), 0);
    EXPECT_EQ(h_.tracker()->id_count, 2);
    EXPECT_EQ(h_.slot(1)->box->attribute, 88);
    EXPECT_EQ(h_.slot(1)->state, Tentative);
    // Slot 0 (the fresh Tentative track) went unmatched and is retired.
    EXPECT_EQ(h_.slot(0)->state, Deleted);
    // Guards the read of entry 0, which belongs to slot 1 because the Deleted slot 0 is passed
    // over.
    ASSERT_GE(out2.count, 1);
    EXPECT_EQ(out2.boxes[0].id, 1);
}

TEST_F(TrackerPipeline, FullFrameOfNewObjectsWrapsTheRingOnce) {
    ASSERT_EQ(h_.Frame(trackerutil::Grid(0, 50)).count, 50);
    // 100 objects unlike any track: slots 50 to 99, then the ring wraps and 0 to 49 are
    // replaced, although tracks 0 to 49 are alive.
    BBoxes fresh = List({});
    for (int k = 0; k < 100; ++k)
        fresh.boxes[fresh.count++] =
            trackerutil::Moved(trackerutil::GridBox(k), 1000, 1000, 500 + k);
    ClearLog();
    const BBoxes out = h_.Frame(fresh);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, kTag, "InitTrack",
                         "Update id queue: tracks->count: 100 exceeds TRACK_NUM_MAX. new "
                         "id_count = 0.\n"),
              1);
    // The cursor runs from 50 to 100, wraps to 0 and takes the other 50 objects, so it ends at 50
    // again.
    EXPECT_EQ(h_.tracker()->id_count, 50);
    EXPECT_EQ(h_.tracker()->m_tracks->count, 100);
    ASSERT_EQ(out.count, 100);
    for (int k = 0; k < 100; ++k) {
        // Inverts the order of the starts: slot 50 got detection 0 and slot 99 got detection 49,
        // then slot 0 got detection 50 and slot 49 got detection 99.
        const int det = k >= 50 ? k - 50 : k + 50;
        EXPECT_EQ(out.boxes[k].id, k);
        EXPECT_EQ(out.boxes[k].attribute, 500 + det) << "slot " << k;
        EXPECT_EQ(h_.slot(k)->state, Tentative);
        EXPECT_EQ(h_.slot(k)->hits, 1);
    }
}

TEST_F(TrackerPipeline, DeletedTrackIsNeitherAgedNorOutput) {
    h_.Frame(List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2)}));
    // Retired in the frame of its start: its age since the update is still 0.
    h_.slot(0)->state = Deleted;
    const BBoxes out = h_.Frame(List({Ltrb(101, 0, 121, 20, 3)}));
    EXPECT_EQ(h_.slot(0)->time_since_update, 0);
    EXPECT_EQ(h_.slot(0)->age, 1);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.boxes[0].id, 1);
}

TEST_F(TrackerPipeline, ResetStartsAgainFromIdZero) {
    const BBoxes scene = List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2)});
    for (int f = 0; f < 3; ++f) h_.Frame(scene);
    // A frame with only a new object leaves two missed Confirmed tracks and one Tentative track,
    // so Reset has to forget tracks in different states.
    h_.Frame(List({Ltrb(300, 0, 320, 20, 3)}));
    ASSERT_EQ(h_.tracker()->m_tracks->count, 3);
    // Slot 2 is still readable after the reset although the count is 0, so its age shows whether a
    // forgotten track was processed.
    const int age_before = h_.slot(2)->age;
    ASSERT_EQ(VqSORTReset(h_.get()), 0);
    EXPECT_EQ(h_.tracker()->id_count, 0);
    EXPECT_EQ(h_.tracker()->m_tracks->count, 0);
    // An empty frame after the reset ages nothing.
    EXPECT_EQ(h_.Frame(List({})).count, 0);
    EXPECT_EQ(h_.slot(2)->age, age_before);
    // The same boxes as before start new tracks: nothing is matched with the forgotten ones.
    const BBoxes again = List({Ltrb(100, 0, 120, 20, 5), Ltrb(0, 0, 20, 20, 6)});
    const BBoxes out = h_.Frame(again);
    ASSERT_EQ(out.count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out.boxes[i].id, i);
        EXPECT_EQ(out.boxes[i].attribute, again.boxes[i].attribute);
        EXPECT_EQ(h_.slot(i)->state, Tentative);
        EXPECT_EQ(h_.slot(i)->hits, 1);
    }
    EXPECT_EQ(h_.tracker()->m_tracks->count, 2);
}

// ---- Rejected frames -------------------------------------------------------------------------

struct Snapshot {
    int id_count, count, frame_count;
    double total;
    std::vector<int> fields;
    // The tracker must be initialised, since the pool is read without a null check. Only slots
    // below the count are recorded; the rest hold no current track.
    explicit Snapshot(const SORTracker& t)
        : id_count(t.id_count),
          count(t.m_tracks->count),
          frame_count(t.m_frame_count),
          total(t.m_total_cost_ms) {
        for (int k = 0; k < t.m_tracks->count; ++k) {
            const Track* trk = t.m_tracks->tracklets[k];
            fields.insert(fields.end(), {trk->state, trk->time_since_update, trk->age, trk->hits,
                                         trk->miss_count, trk->box->attribute});
        }
    }
    // The time sum is compared exactly on purpose: a rejected frame must not add even its own
    // processing time.
    bool operator==(const Snapshot& o) const {
        return id_count == o.id_count && count == o.count && frame_count == o.frame_count &&
               total == o.total && fields == o.fields;
    }
};

// Each parameter is a count outside 0 to TRACK_NUM_MAX, put on a list whose boxes are otherwise
// valid.
class BadCount : public TrackerPipeline, public testing::WithParamInterface<int> {};

TEST_P(BadCount, RejectedBeforeAnythingChanges) {
    const int bad = GetParam();
    const BBoxes scene = List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2)});
    for (int f = 0; f < 3; ++f) h_.Frame(scene);
    // Leaves a mixed scene: slot 0 just updated, slot 1 Confirmed with one miss and slot 2
    // Tentative. Any ageing or matching by the rejected frame would change the snapshot.
    h_.Frame(List({Ltrb(0, 0, 20, 20, 1), Ltrb(300, 0, 320, 20, 3)}));
    const Snapshot before(*h_.tracker());

    BBoxes dets = scene;
    dets.count = bad;
    BBoxes out = List({Ltrb(1, 2, 3, 4)});
    ClearLog();
    EXPECT_EQ(VqSORTProcess(h_.get(), &dets, &out), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.boxes[0].left, 1.0f);
    EXPECT_TRUE(Snapshot(*h_.tracker()) == before);
    EXPECT_TRUE(h_.tracker()->IsReady());
    const std::vector<LogLine> lines = logcapture::LinesOf(kTag);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].text.rfind("v0.5.0_Process<", 0), 0u);
    // The spaces on both sides make sure the whole number is found: 101 does not match inside
    // 1010, nor 1 inside -1.
    EXPECT_NE(lines[0].text.find(" " + std::to_string(bad) + " "), std::string::npos)
        << lines[0].text;
    EXPECT_EQ(logcapture::LinesOf("VqSORTrackingAPI").back().prio, ANDROID_LOG_ERROR);
    // No line from Track means that no track was started by the rejected call.
    EXPECT_TRUE(logcapture::LinesOf("Track").empty());

    // The next frame goes on as if the rejected one had not been: one frame of ageing.
    const BBoxes out2 = h_.Frame(List({Ltrb(1, 0, 21, 20, 9)}));
    ASSERT_EQ(out2.count, 1);
    EXPECT_EQ(out2.boxes[0].id, 0);
    // One miss from before and one from this frame make 2. Had the rejected frame aged the tracks
    // as well, it would be 3.
    EXPECT_EQ(h_.slot(1)->time_since_update, 2);
    EXPECT_EQ(h_.slot(2)->state, Deleted);
    EXPECT_EQ(h_.tracker()->m_frame_count, before.frame_count + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, BadCount, testing::Values(-1, 101, 1000, INT_MIN, INT_MAX),
                         [](const testing::TestParamInfo<int>& info) {
                             const int v = info.param;
                             // Widened before the sign is changed, because -INT_MIN does not fit
                             // in an int. The word Minus stands for the sign, which is not allowed
                             // in a test name: INT_MIN becomes Minus2147483648.
                             return v < 0 ? "Minus" + std::to_string(-(long long)v)
                                          : std::to_string(v);
                         });

TEST_F(TrackerPipeline, CountsAtTheLimitsAreAccepted) {
    // 0 and 100 are the two ends of the accepted range; their neighbours -1 and 101 are among the
    // rejected counts above.
    EXPECT_EQ(h_.Frame(List({})).count, 0);
    EXPECT_EQ(h_.Frame(trackerutil::Grid(0, 100)).count, 100);
}

// ---- An internal error de-initialises the tracker -------------------------------------------

TEST_F(TrackerPipeline, DisagreeingMatchStatesDeinitialise) {
    const BBox a = Ltrb(0, 0, 20, 20, 1), b = Ltrb(100, 0, 120, 20, 2);
    h_.Frame(List({a, b}));
    // Detection 2 claims slot 5, which does not point back: the pipeline must stop there.
    h_.tracker()->m_detections_match_state[2] = 5;
    BBoxes out = List({});
    // Stays 31 after the internal error. This differs from a rejected count or a tracker that is
    // not ready, where Process sets the output count to 0.
    out.count = 31;
    ClearLog();
    // Three detections are needed so that entry 2 is in use. The test relies on Process not
    // clearing the match states on entry; otherwise the planted 5 would be gone before the check.
    EXPECT_EQ(h_.Frame(List({a, b, Ltrb(200, 0, 220, 20, 3)}), &out), -1);
    EXPECT_EQ(CountLines(ANDROID_LOG_ERROR, kTag, "Process",
                         "m_detections_match_state[2] = 5, "
                         "m_tracklets_match_state[m_detections_match_state[2]] = -1.\n"),
              1);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, kTag, "Deinit", "SORTracker Deinit.\n"), 1);
    // The check comes before new tracks are started, so the third detection must not have taken a
    // slot.
    EXPECT_EQ(CountLog("InitTracker succeed"), 0);
    EXPECT_EQ(CountLog("Tracker average"), 0);
    // The output is not written.
    EXPECT_EQ(out.count, 31);
    EXPECT_TRUE(IsReleased(*h_.tracker()));

    // Later calls touch no released memory; Deinit (by the handle's owner) still works.
    ClearLog();
    BBoxes dets = List({a});
    EXPECT_EQ(VqSORTProcess(h_.get(), &dets, &out), -1);
    // Now the call is refused for a tracker that is not ready, and that path does clear the count,
    // so the 31 from before becomes 0.
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(VqSORTReset(h_.get()), -1);
    EXPECT_EQ(CountLog("ResetID succeed"), 0);
    // One error line or more from each of the two refused calls.
    EXPECT_GE(logcapture::LinesOf(kTag).size(), 2u);
}

// ---- The average-time report -----------------------------------------------------------------

// The average in a "Tracker average cost time is %f ms." line, or -1.
double ReportedAverage(const LogLine& l) {
    // Fixes the whole line: the prefix, a source line number without a leading zero, and six
    // decimals. It is static so that the expression is compiled only once.
    static const std::regex re(
        "^v0\\.5\\.0_Process<[1-9][0-9]*>: Tracker average cost time is "
        "([0-9]+\\.[0-9]{6}) ms\\.\n$");
    std::smatch m;
    // The pattern has no minus sign, so -1 cannot be confused with an average that was really
    // reported.
    if (!std::regex_match(l.text, m, re)) return -1.0;
    return std::strtod(m[1].str().c_str(), nullptr);
}

TEST_F(TrackerPipeline, AverageReportEveryHundredCalls) {
    const BBoxes scene = List({Ltrb(0, 0, 20, 20, 1)});
    SORTracker* t = h_.tracker();
    for (int call = 1; call <= 200; ++call) {
        if (call == 50 || call == 150) VqSORTReset(h_.get());  // does not restart the count
        // Known sums before the reporting calls; the call itself adds a few microseconds.
        if (call == 100) t->m_total_cost_ms = 1234.5;
        // The sums are chosen for easy averages over 100 calls: 1234.5 / 100 = 12.345 and 250 /
        // 100 = 2.5.
        if (call == 200) t->m_total_cost_ms = 250.0;
        ClearLog();
        // Every seventh call is an empty frame, which must count towards the hundred like any
        // other.
        h_.Frame(call % 7 == 0 ? List({}) : scene);
        const int lines = CountLog("Tracker average cost time is");
        if (call % 100 != 0) {
            ASSERT_EQ(lines, 0) << "call " << call;
            // Call 150 follows a Reset and still gives 50 here, so only the report restarts the
            // count.
            ASSERT_EQ(t->m_frame_count, call % 100);
            continue;
        }
        ASSERT_EQ(lines, 1) << "call " << call;
        const std::vector<LogLine> mine = logcapture::LinesOf(kTag);
        // The report is expected to be the tracker's last line in the call, after any lines about
        // starting tracks.
        const LogLine& report = mine.back();
        EXPECT_EQ(report.prio, ANDROID_LOG_INFO);
        EXPECT_EQ(report.fmt, "%s_%s<%d>: Tracker average cost time is %f ms.\n");
        const double avg = ReportedAverage(report);
        const double base = call == 100 ? 12.345 : 2.5;
        EXPECT_GE(avg, base) << report.text;
        // A margin of 0.01 ms in the average allows 0.01 * 100 = 1 ms of processor time for the
        // reporting call itself.
        EXPECT_LT(avg, base + 0.01) << report.text;
        // The report closes the period: count and sum both go back to 0, so the next average
        // covers only the following 100 calls.
        EXPECT_EQ(t->m_frame_count, 0);
        EXPECT_EQ(t->m_total_cost_ms, 0.0);
    }
}

TEST_F(TrackerPipeline, ProcessorTimeAccumulates) {
    // Each call adds its processor time: the sum never falls and, over enough full frames,
    // leaves 0.
    SORTracker* t = h_.tracker();
    double last = t->m_total_cost_ms;
    // Stops as soon as the sum has left 0, because a single frame may be too short for the clock
    // to show. The limit is 99 since the 100th call writes the report and sets the sum back to 0.
    for (int f = 0; f < 99 && last == 0.0; ++f) {
        h_.Frame(trackerutil::Grid(0, 100));
        EXPECT_GE(t->m_total_cost_ms, last);
        last = t->m_total_cost_ms;
    }
    EXPECT_GT(last, 0.0);
}

}  // namespace
