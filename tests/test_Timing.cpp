// What a frame pays for its timing. A quiet C-interface handle writes no timing line, so its
// updates read no clock at all; a handle with quiet = 0 reads the processor clock twice a frame
// for its 100-frame average, and VqSORTProcess also reads the wall clock twice for its line.
// Reads are counted by the test binary's interposed clock(), clock_gettime() and gettimeofday().
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VqSORTrackingAPI.h"
#include "support/LogCapture.h"
#include "support/Scene.h"
#include "vqsort.h"

using logcapture::ClearLog;
using logcapture::ClearProcessClock;
using logcapture::ClockReadsHere;
using logcapture::CountLog;
using logcapture::LinesOf;
using logcapture::QueueProcessClock;

namespace {

constexpr long kFrames = 450;  // several 100-frame report cycles, resets and crowds between

// The scene's boxes as C records; a crowd's count may run past the list's room, whose boxes
// are the ones there are.
std::vector<vqsort_detection> ToRecords(const BBoxes& b) {
    std::vector<vqsort_detection> d;
    const int n = b.count < VQSORT_BOXES_MAX ? b.count : VQSORT_BOXES_MAX;
    for (int i = 0; i < n; ++i) {
        const BBox& x = b.boxes[i];
        d.push_back(vqsort_detection{x.left, x.top, x.right, x.bottom, 0.5f, 0});
    }
    return d;
}

struct Handle {
    const char* name;
    int quiet;
    int motion;
    int class_aware;
    int max_age;            // 0: the default
    long reads_per_update;  // expected clock reads of every vqsort_update
};

const Handle kHandles[] = {
    {"quiet_default", 1, 0, 0, 0, 0},
    {"quiet_every_option", 1, 1, 1, VQSORT_MAX_AGE_MAX, 0},
    {"logging_default", 0, 0, 0, 0, 2},
    {"logging_every_option", 0, 1, 1, VQSORT_MAX_AGE_MAX, 2},
};

class ClockReads : public ::testing::TestWithParam<Handle> {};

// Every update of the handle, over a scene that starts, pairs, retires and resets tracks, reads
// the clock exactly as often as its kind says; creating, resetting and destroying a quiet
// handle reads none either.
TEST_P(ClockReads, PerUpdate) {
    const Handle& h = GetParam();
    vqsort_options o;
    vqsort_options_init(&o);
    o.quiet = h.quiet;
    o.motion = h.motion;
    o.class_aware = h.class_aware;
    if (h.max_age != 0) o.max_age = h.max_age;
    const size_t at_create = ClockReadsHere();
    vqsort_tracker* t = vqsort_create(&o);
    ASSERT_NE(t, nullptr);
    if (h.quiet) {
        EXPECT_EQ(ClockReadsHere(), at_create);
    }
    scene::Scene scene(77);
    scene::SceneStep step;
    std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
    long wrong = 0;
    long tracked = 0;
    for (long f = 0; f < kFrames; ++f) {
        scene.Next(&step);
        const size_t before = ClockReadsHere();
        if (step.reset || f % 97 == 96) {
            ASSERT_EQ(vqsort_reset(t), VQSORT_OK);
            if (h.quiet) wrong += static_cast<long>(ClockReadsHere() - before);
            continue;
        }
        const std::vector<vqsort_detection> d = ToRecords(step.detections);
        const size_t start = ClockReadsHere();
        const int n =
            vqsort_update(t, d.data(), static_cast<int>(d.size()), out.data(), VQSORT_MAX_TRACKS);
        const long reads = static_cast<long>(ClockReadsHere() - start);
        ASSERT_GE(n, 0) << vqsort_strerror(n);
        tracked += n;
        if (reads != h.reads_per_update) ++wrong;
    }
    const size_t at_destroy = ClockReadsHere();
    vqsort_destroy(t);
    if (h.quiet) {
        EXPECT_EQ(ClockReadsHere(), at_destroy);
    }
    EXPECT_EQ(wrong, 0) << h.name << ": updates (or quiet resets) that read the clock otherwise";
    EXPECT_GT(tracked, kFrames);  // the scene kept tracks alive
    ClearLog();
}

INSTANTIATE_TEST_SUITE_P(Handles, ClockReads, ::testing::ValuesIn(kHandles),
                         [](const ::testing::TestParamInfo<Handle>& info) {
                             return std::string(info.param.name);
                         });

// The entry functions keep both clocks: two processor-clock and two wall-clock reads a frame.
TEST(ClockReadsEntryFunctions, FourPerProcess) {
    scene::ScopedSilentStdout silent;
    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    scene::Scene scene(78);
    scene::SceneStep step;
    BBoxes out;
    long wrong = 0;
    for (long f = 0; f < 200; ++f) {
        scene.Next(&step);
        const size_t start = ClockReadsHere();
        ASSERT_EQ(VqSORTProcess(handle, &step.detections, &out), 0);
        if (ClockReadsHere() - start != 4) ++wrong;
    }
    VqSORTDeinit(handle);
    EXPECT_EQ(wrong, 0);
    ClearLog();
}

// The average of a handle with quiet = 0 is its own frames' processor time, read at the start
// and the end of each of its updates: a quiet handle running between them on the same thread
// takes no reading from the scripted clock, so every one of the logging handle's frames costs
// exactly the scripted millisecond.
TEST(ClockReadsAverage, ALoggingHandlesAverageIsItsOwnFramesAlone) {
    vqsort_options loud;
    vqsort_options_init(&loud);
    loud.quiet = 0;
    vqsort_tracker* logging = vqsort_create(&loud);
    vqsort_tracker* quiet = vqsort_create(nullptr);
    ASSERT_NE(logging, nullptr);
    ASSERT_NE(quiet, nullptr);
    const vqsort_detection d[2] = {{0, 0, 20, 40, 0.9f, 0}, {100, 0, 130, 50, 0.8f, 0}};
    std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
    ClearLog();
    ClearProcessClock();
    constexpr clock_t kTicksPerFrame = CLOCKS_PER_SEC / 1000;  // one millisecond
    for (int call = 1; call <= 2 * 100; ++call) {
        const clock_t base = static_cast<clock_t>(call) * 10 * kTicksPerFrame;
        QueueProcessClock(base);
        QueueProcessClock(base + kTicksPerFrame);
        ASSERT_GE(vqsort_update(quiet, d, 2, out.data(), VQSORT_MAX_TRACKS), 0);
        ASSERT_EQ(vqsort_update(logging, d, 2, out.data(), VQSORT_MAX_TRACKS), 2);
        ASSERT_GE(vqsort_update(quiet, d, 1, out.data(), VQSORT_MAX_TRACKS), 0);
    }
    ClearProcessClock();
    int reports = 0;
    for (const logcapture::LogLine& l : LinesOf("SORTracker")) {
        if (l.text.find("Tracker average cost time is") == std::string::npos) continue;
        ++reports;
        EXPECT_NE(l.text.find("Tracker average cost time is 1.000000 ms."), std::string::npos)
            << l.text;
    }
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(CountLog("Tracker average cost time is"), 2);  // none from the quiet handle
    vqsort_destroy(quiet);
    vqsort_destroy(logging);
    ClearLog();
}

}  // namespace
