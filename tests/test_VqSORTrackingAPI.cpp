// The entry functions: handles, return values, the log lines of every call and the per-frame
// timing line on standard output.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/TrackerUtil.h"

using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::ClearWallClock;
using logcapture::CountLines;
using logcapture::CountLog;
using logcapture::IsLine;
using logcapture::LogLine;
using logcapture::QueueWallClock;

namespace {

using trackerutil::Handle;
using trackerutil::List;
using trackerutil::Ltrb;
using trackerutil::QuietStdout;

// Calls the C entry functions and checks return values, tracker state, captured log lines and
// captured standard output. Log and wall clock are shared by all tests, so the fixture empties
// both first. A test usually creates a handle, clears the log so that creation lines drop out,
// queues clock readings if the cost matters, then makes one call and compares. Parameterized
// suites build on the same fixture to run one body over clock values, null arguments and failing
// allocations. The last test compares the logged line numbers with the source text itself.
const char* const kTag = "VqSORTrackingAPI";
// The name field is both padded and cut to 40 characters, and the cost is right-justified in 10
// with three decimals. Tests compare this format itself as well as the text it yields.
const char* const kTimingFormat = "[QLV_RACE]===[ %-40.40s ]=== cost: %10.3lf ms\n";
// 15 characters of name and 25 spaces fill the 40-character field exactly.
const std::string kLabelField = "__VqSORTProcess" + std::string(25, ' ');

// The cost goes in as given, so callers must pass it already padded to 10 characters, such as five
// spaces and "0.200".
std::string TimingText(const std::string& cost) {
    return "[QLV_RACE]===[ " + kLabelField + " ]=== cost: " + cost + " ms\n";
}

// An error line of the entry functions: tag, priority and the function-name field.
testing::AssertionResult IsApiError(const LogLine& l, const std::string& func) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The text is
    // compared up to "<" only, leaving the line number and the message wording open.
    if (l.prio == ANDROID_LOG_ERROR && l.tag == kTag && l.fmt.rfind("%s_%s<%d>: ", 0) == 0 &&
        l.text.rfind("v0.5.0_" + func + "<", 0) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not an error line of " << func << ": prio " << l.prio
                                       << " tag " << l.tag << " \"" << l.text << "\"";
}

class ApiEntry : public testing::Test {
protected:
    void SetUp() override {
        ClearLog();
        ClearWallClock();
    }
    // Readings that a test queued but did not use up must not reach the next test.
    void TearDown() override { ClearWallClock(); }
};

TEST_F(ApiEntry, InitHandsOutAReadyTrackerAndLogs) {
    void* h = nullptr;
    ASSERT_EQ(VqSORTInit(&h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(trackerutil::Tracker(h)->IsReady());
    const std::vector<LogLine>& log = CapturedLog();
    // 100 MallocBuffer lines, then one line of the tracker and one of the entry function. The
    // entry function logs last, once the tracker is ready.
    ASSERT_EQ(log.size(), 102u);
    EXPECT_EQ(CountLines(ANDROID_LOG_INFO, "Track", "MallocBuffer",
                         "MallocBuffer: MallocBuffer success.\n"),
              100);
    EXPECT_TRUE(IsLine(log[100], ANDROID_LOG_INFO, "SORTracker", "Init", "SORTracker Init.\n"));
    EXPECT_TRUE(IsLine(log[101], ANDROID_LOG_INFO, kTag, "VqSORTInit", "VqSORTInit ends.\n"));
    EXPECT_EQ(log[101].fmt, "%s_%s<%d>: VqSORTInit ends.\n");
    EXPECT_EQ(VqSORTDeinit(h), 0);
}

TEST_F(ApiEntry, ResetLogs) {
    Handle h;
    ClearLog();
    EXPECT_EQ(VqSORTReset(h.get()), 0);
    const std::vector<LogLine>& log = CapturedLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, "SORTracker", "Reset",
                       "ResetID succeed: id_count = 0 | m_tracks->count = 0.\n"));
    EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, kTag, "VqSORTReset", "VqSORTReset ends.\n"));
    EXPECT_EQ(log[1].fmt, "%s_%s<%d>: VqSORTReset ends.\n");
}

// Deinit runs the tracker's reset before its own teardown line. Unlike the other entry functions,
// a successful deinit adds no "ends" line under the API tag.
TEST_F(ApiEntry, DeinitLogsOnlyTheTrackersLines) {
    void* h = nullptr;
    ASSERT_EQ(VqSORTInit(&h), 0);
    ClearLog();
    EXPECT_EQ(VqSORTDeinit(h), 0);
    const std::vector<LogLine>& log = CapturedLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, "SORTracker", "Reset",
                       "ResetID succeed: id_count = 0 | m_tracks->count = 0.\n"));
    EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, "SORTracker", "Deinit", "SORTracker Deinit.\n"));
}

// A null handle counts as success here, while VqSORTInit and VqSORTReset answer null with -1.
// InitFailure relies on this when it passes on the null handle of a failed init.
TEST_F(ApiEntry, DeinitOfNullHandleDoesNothing) {
    EXPECT_EQ(VqSORTDeinit(nullptr), 0);
    EXPECT_TRUE(CapturedLog().empty());
}

TEST_F(ApiEntry, ProcessLinesOfAStartAndOfAnUpdate) {
    Handle h;
    QuietStdout quiet;
    ClearLog();
    // The first detection starts a track and is returned in the same frame, hence a count of 1 and
    // the two extra lines about the new track.
    ASSERT_EQ(h.Frame(List({Ltrb(0, 0, 20, 20)})).count, 1);
    {
        const std::vector<LogLine>& log = CapturedLog();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_TRUE(IsLine(log[0], ANDROID_LOG_INFO, "Track", "Init", "Init: Init success.\n"));
        EXPECT_TRUE(
            IsLine(log[1], ANDROID_LOG_INFO, "SORTracker", "InitTrack", "InitTracker succeed.\n"));
        EXPECT_EQ(log[2].prio, ANDROID_LOG_DEBUG);
        EXPECT_EQ(log[2].tag, kTag);
        // The usual prefix and the timing format form one format string, so the timing text
        // follows directly after the line number.
        EXPECT_EQ(log[2].fmt, std::string("%s_%s<%d>: ") + kTimingFormat);
        EXPECT_EQ(log[2].text.rfind("v0.5.0_VqSORTProcess<", 0), 0u);
        EXPECT_TRUE(
            IsLine(log[3], ANDROID_LOG_INFO, kTag, "VqSORTProcess", "VqSORTProcess ends.\n"));
        EXPECT_EQ(log[3].fmt, "%s_%s<%d>: VqSORTProcess ends.\n");
    }
    ClearLog();
    // Moved by one pixel, the box still shares 380 of 420 area units with the first one, so it
    // continues that track. The two track-start lines are therefore absent and the count falls
    // from 4 to 2.
    ASSERT_EQ(h.Frame(List({Ltrb(1, 0, 21, 20)})).count, 1);
    const std::vector<LogLine>& log = CapturedLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].prio, ANDROID_LOG_DEBUG);
    EXPECT_TRUE(IsLine(log[1], ANDROID_LOG_INFO, kTag, "VqSORTProcess", "VqSORTProcess ends.\n"));
}

struct TimingCase {
    const char* name;
    // Seconds and microseconds of the first and second clock reading. For 5 s 999900 us and 6 s
    // 100 us the cost is 1000 ms - 999.8 ms = 0.2 ms.
    long sec0, usec0, sec1, usec1;
    const char* cost;  // as printed, right-justified in 10 characters
};

class Timing : public ApiEntry, public testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, LogAndStandardOutput) {
    const TimingCase& c = GetParam();
    Handle h;
    BBoxes dets = List({Ltrb(0, 0, 20, 20)});
    BBoxes out = List({});
    ClearLog();
    // The start reading must be queued before the end reading, as they are handed out in that
    // order.
    QueueWallClock(c.sec0, c.usec0);
    QueueWallClock(c.sec1, c.usec1);
    testing::internal::CaptureStdout();
    const int rc = VqSORTProcess(h.get(), &dets, &out);
    // Fetching the text also ends the capture, so it comes before the checks, whose own failure
    // output would otherwise be swallowed.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed, TimingText(c.cost));
    // The loop alone would pass on a log without debug lines; the count demands exactly one timing
    // line.
    int found = 0;
    for (const LogLine& l : CapturedLog()) {
        if (l.prio != ANDROID_LOG_DEBUG) continue;
        ++found;
        EXPECT_TRUE(IsLine(l, ANDROID_LOG_DEBUG, kTag, "VqSORTProcess", TimingText(c.cost)));
    }
    EXPECT_EQ(found, 1);
}

INSTANTIATE_TEST_SUITE_P(Clock, Timing,
                         testing::Values(
                             // Across a second boundary the microsecond difference is negative.
                             TimingCase{"AcrossSecond", 5, 999900, 6, 100, "     0.200"},
                             TimingCase{"SameSecond", 10, 0, 10, 1500, "     1.500"},
                             TimingCase{"Zero", 7, 0, 7, 0, "     0.000"},
                             TimingCase{"OneMicrosecond", 100, 999999, 101, 0, "     0.001"},
                             TimingCase{"Seconds", 1, 500000, 3, 250000, "  1750.000"},
                             // The cost is a 32-bit float: 123456789 ms is held as 123456792.
                             TimingCase{"FloatPrecision", 0, 0, 123456, 789000, "123456792.000"}),
                         [](const testing::TestParamInfo<TimingCase>& info) {
                             // gtest needs names that are unique within the suite and hold no
                             // spaces or punctuation, which is why the case names are single
                             // words.
                             return std::string(info.param.name);
                         });

// Two calls share one queue of four readings. If a call took more or fewer than two, the second
// cost would be computed from the wrong pair and would not come out as 0.500.
TEST_F(ApiEntry, EachProcessReadsTheClockTwice) {
    Handle h;
    BBoxes dets = List({Ltrb(0, 0, 20, 20)});
    BBoxes out = List({});
    QueueWallClock(5, 999900);
    QueueWallClock(6, 100);
    QueueWallClock(50, 0);
    QueueWallClock(50, 500);
    testing::internal::CaptureStdout();
    VqSORTProcess(h.get(), &dets, &out);
    VqSORTProcess(h.get(), &dets, &out);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, TimingText("     0.200") + TimingText("     0.500"));
}

TEST_F(ApiEntry, InitWithNullPointer) {
    EXPECT_EQ(VqSORTInit(nullptr), -1);
    // A single line also shows that no tracker was built, since a successful init logs 100 buffer
    // lines first.
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_TRUE(IsApiError(CapturedLog()[0], "VqSORTInit"));
}

TEST_F(ApiEntry, ResetWithNullHandle) {
    EXPECT_EQ(VqSORTReset(nullptr), -1);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_TRUE(IsApiError(CapturedLog()[0], "VqSORTReset"));
}

struct NullCase {
    const char* name;
    // True passes a real object, false passes null in its place.
    bool handle, dets, out;
};

class ProcessNulls : public ApiEntry, public testing::WithParamInterface<NullCase> {};

TEST_P(ProcessNulls, RejectedWithoutTouchingTheTracker) {
    const NullCase& c = GetParam();
    Handle h;
    BBoxes dets = List({Ltrb(0, 0, 20, 20)});
    BBoxes out = List({});
    // A stale count that a rejected call must still set to 0 when it is given the output list.
    // Without the list it stays 12, so the check below is conditional.
    out.count = 12;
    ClearLog();
    testing::internal::CaptureStdout();
    const int rc = VqSORTProcess(c.handle ? h.get() : nullptr, c.dets ? &dets : nullptr,
                                 c.out ? &out : nullptr);
    // Ends the capture and drops the text; what a rejected call prints is not checked here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    if (c.out) {
        EXPECT_EQ(out.count, 0);
    }
    EXPECT_TRUE(trackerutil::EntryUntouched(out, 0));
    EXPECT_EQ(h.tracker()->m_frame_count, 0);
    EXPECT_EQ(h.tracker()->id_count, 0);
    const std::vector<LogLine> api = logcapture::LinesOf(kTag);
    // Only the last line under the API tag has to be the error; other lines may come before it.
    ASSERT_FALSE(api.empty());
    EXPECT_TRUE(IsApiError(api.back(), "VqSORTProcess"));
    EXPECT_EQ(CountLog("Init success"), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ProcessNulls,
                         testing::Values(NullCase{"Handle", false, true, true},
                                         NullCase{"Detections", true, false, true},
                                         NullCase{"Output", true, true, false},
                                         NullCase{"All", false, false, false}),
                         [](const testing::TestParamInfo<NullCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ApiEntry, ProcessFailureOfTheTrackerIsReturned) {
    Handle h;
    BBoxes dets = List({Ltrb(0, 0, 20, 20)});
    // Only one box is filled in. The count of 101 alone makes the tracker refuse the list, and the
    // entry function must pass that failure on and leave an empty output.
    dets.count = 101;
    BBoxes out = List({});
    ClearLog();
    QueueWallClock(5, 999900);
    QueueWallClock(6, 100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VqSORTProcess(h.get(), &dets, &out), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.count, 0);
    const std::vector<LogLine> api = logcapture::LinesOf(kTag);
    ASSERT_FALSE(api.empty());
    EXPECT_TRUE(IsApiError(api.back(), "VqSORTProcess"));
    EXPECT_EQ(logcapture::LinesOf("SORTracker").size(), 1u);
    // The call is still timed.
    EXPECT_EQ(printed, TimingText("     0.200"));
}

struct InitFailCase {
    const char* name;
    // Counted from 1, starting when the failure is armed.
    size_t fail_at;  // 1: the tracker object, then the allocations of its Init
};

class InitFailure : public ApiEntry, public testing::WithParamInterface<InitFailCase> {};

TEST_P(InitFailure, ReturnsMinusOneAndANullHandle) {
    void* h = &h;  // anything but null: the call must overwrite it
    FailNthAllocation(GetParam().fail_at);
    const int rc = VqSORTInit(&h);
    // Disarmed straight after the call, because the checks below allocate too and must not hit the
    // injected failure.
    FailNthAllocation(0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(h, nullptr);
    const std::vector<LogLine> api = logcapture::LinesOf(kTag);
    ASSERT_EQ(api.size(), 1u);
    EXPECT_TRUE(IsApiError(api[0], "VqSORTInit"));
    // Neither success line may appear, whichever allocation failed.
    EXPECT_EQ(CountLog("VqSORTInit ends."), 0);
    EXPECT_EQ(CountLog("SORTracker Init."), 0);
    EXPECT_EQ(VqSORTDeinit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Allocations, InitFailure,
                         testing::Values(InitFailCase{"Tracker", 1}, InitFailCase{"ScratchList", 2},
                                         InitFailCase{"Pool", 4}, InitFailCase{"Private", 5}),
                         [](const testing::TestParamInfo<InitFailCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ApiEntry, HandlesShareNothing) {
    QuietStdout quiet;
    Handle a;
    Handle b;
    a.Frame(List({Ltrb(0, 0, 20, 20, 1), Ltrb(100, 0, 120, 20, 2)}));
    const BBoxes out = b.Frame(List({Ltrb(0, 0, 20, 20, 3)}));
    ASSERT_EQ(out.count, 1);
    // Handle a has already started two tracks. With a shared id counter this one would not get id
    // 0.
    EXPECT_EQ(out.boxes[0].id, 0);
    EXPECT_EQ(b.tracker()->m_tracks->count, 1);
    ASSERT_EQ(VqSORTReset(a.get()), 0);
    EXPECT_EQ(a.tracker()->m_tracks->count, 0);
    EXPECT_EQ(b.tracker()->m_tracks->count, 1);
    EXPECT_EQ(b.Frame(List({Ltrb(1, 0, 21, 20, 4)})).boxes[0].id, 0);
    // One hit from the start and one from the update: b's track went on through the reset of a
    // instead of being started anew.
    EXPECT_EQ(b.slot(0)->hits, 2);
}

// The longest literal run of a message format (the text between conversions), cut short so
// that it fits on one source line.
std::string LiteralPiece(const std::string& fmt) {
    // Drops the common prefix. The format must be at least that long, or substr throws.
    const std::string body = fmt.substr(std::string("%s_%s<%d>: ").size());
    std::string best, cur;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '%') {
            size_t j = i + 1;
            // Steps over flags, width, precision and length up to the conversion letter: in
            // "%10.3lf" it passes "10.3l" and stops at "f".
            while (j < body.size() && std::string("sdfpuxc").find(body[j]) == std::string::npos)
                ++j;
            i = j;
            cur.clear();
            continue;
        }
        // A newline is one character in the format but a backslash and an "n" in the source, so
        // keeping it would prevent a match.
        if (body[i] == '\n') continue;
        cur += body[i];
        if (cur.size() > best.size()) best = cur;
    }
    // For the timing format the runs are 15, 12 and 3 characters long, so "[QLV_RACE]===[ " is
    // returned. Among equal runs the first wins.
    return best.substr(0, 20);
}

// Every line carries the source line of its logging call.
TEST_F(ApiEntry, LineNumbersPointAtTheLoggingCall) {
    const char* root = std::getenv("VQSORT_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "VQSORT_SOURCE_DIR not set";
    // Maps each log tag to the file whose lines its numbers refer to.
    const std::map<std::string, std::string> files = {
        {"VqSORTrackingAPI", "src/VqSORTrackingAPI.cpp"},
        {"SORTracker", "src/SORTracker.cpp"},
        {"Track", "src/Track.cpp"}};
    std::map<std::string, std::vector<std::string>> sources;
    for (const auto& f : files) {
        std::ifstream in(std::string(root) + "/" + f.second);
        ASSERT_TRUE(in.good()) << f.second;
        std::string line;
        while (std::getline(in, line)) sources[f.first].push_back(line);
    }
    {
        QuietStdout quiet;
        void* h = nullptr;
        VqSORTInit(&h);
        BBoxes dets = List({Ltrb(0, 0, 20, 20)});
        BBoxes out = List({});
        // The run mixes successful frames, a refused count and a null handle, so that error
        // formats are collected along with the normal ones.
        for (int f = 0; f < 100; ++f) VqSORTProcess(h, &dets, &out);
        dets.count = -3;
        VqSORTProcess(h, &dets, &out);
        VqSORTReset(h);
        VqSORTReset(nullptr);
        VqSORTDeinit(h);
    }
    std::map<std::string, bool> seen;
    for (const LogLine& l : CapturedLog()) {
        const auto src = sources.find(l.tag);
        ASSERT_NE(src, sources.end()) << l.tag;
        const size_t open = l.text.find('<');
        // The number follows the first "<"; atoi stops at the ">" behind it.
        const int line = std::atoi(l.text.c_str() + open + 1);
        const std::string piece = LiteralPiece(l.fmt);
        // Each format is checked at its first appearance only, as the 100 frames repeat the same
        // lines.
        if (seen[l.fmt]) continue;
        seen[l.fmt] = true;
        bool near = false;
        // A logging call may span several source lines, so the text may stand up to three lines
        // from the logged number. Logged numbers start at 1, the vector at 0.
        for (int n = line - 3; n <= line + 3; ++n)
            if (n >= 1 && n <= static_cast<int>(src->second.size()) &&
                src->second[n - 1].find(piece) != std::string::npos)
                near = true;
        EXPECT_TRUE(near) << "\"" << piece << "\" not near line " << line << " of " << l.tag;
    }
    // Guards against passing on a nearly empty log: at least ten different formats must have been
    // checked.
    EXPECT_GE(seen.size(), 10u);
}

}  // namespace
