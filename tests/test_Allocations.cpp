// Once a tracker is initialised, frames allocate nothing on the heap: every buffer exists from
// VqSORTInit on. Allocations are counted by the test binary's replaced operator new.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "vqsort.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"

using allochooks::AllocationCount;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLog;
using logcapture::LogLine;
using logcapture::ReserveLog;

namespace {

// The log capture of the test binary stores every line in std::strings: those allocations are
// the test's, not the library's. A string allocates exactly when it outgrows the small-string
// buffer, and the capture vector does not grow once reserved, so the capture's share of a
// frame is known from the lines it kept.
size_t CaptureAllocations() {
    const size_t sso = std::string().capacity();
    size_t n = 0;
    for (const LogLine& l : CapturedLog())
        n += (l.tag.size() > sso) + (l.fmt.size() > sso) + (l.text.size() > sso);
    return n;
}

constexpr size_t kLinesPerFrameMax = 512;  // > 2 per new track (100) + the frame's own lines

// Standard output goes to /dev/null while frames are measured (one printf per frame) and is
// restored afterwards.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        FILE* null = fopen("/dev/null", "w");
        if (null != nullptr) {
            dup2(fileno(null), 1);
            fclose(null);
        }
    }
    ~QuietStdout() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }

private:
    int saved_ = -1;
};

// Objects walking through a square of side `area` at up to 3 px a frame, boxes about `size`
// across, with the generator that draws them and everything random about the frames.
class Walkers {
public:
    struct Obj {
        float x, y, vx, vy, w, h;
    };
    Walkers(unsigned seed, float area, float size) : gen_(seed), area_(area), size_(size) {}
    float Unit() { return static_cast<float>(gen_() >> 8) * (1.0f / 16777216.0f); }
    Obj Fresh() {
        return Obj{Unit() * area_, Unit() * area_,          Unit() * 6 - 3,
                   Unit() * 6 - 3, size_ * (0.5f + Unit()), size_ * (1.0f + Unit())};
    }
    // `n` new objects in place of the ones there were.
    std::vector<Obj>& Start(int n) {
        objs_.clear();
        for (int i = 0; i < n; ++i) objs_.push_back(Fresh());
        return objs_;
    }
    // One frame on for `o`: it moves, then is replaced by a new object with chance `births`.
    void Step(Obj* o, float births) {
        o->x += o->vx;
        o->y += o->vy;
        if (Unit() < births) *o = Fresh();
    }

private:
    std::mt19937 gen_;
    float area_;
    float size_;
    std::vector<Obj> objs_;
};

struct Load {
    const char* name;
    int objects;
    float area;    // objects move in a square of this side
    float size;    // typical box side
    float births;  // chance per frame and object that it is replaced by a new one
    float misses;  // chance that an object is not detected in a frame
    int frames;
    int reset_every;  // 0: never
};

const Load kLoads[] = {
    {"empty_frames", 0, 100, 10, 0.0f, 0.0f, 150, 0},
    {"one", 1, 300, 40, 0.01f, 0.1f, 300, 0},
    {"thirty", 30, 1500, 50, 0.01f, 0.1f, 300, 0},
    {"hundred", 100, 3000, 40, 0.005f, 0.05f, 300, 0},
    {"crowd", 100, 250, 60, 0.02f, 0.1f, 200, 0},
    {"churn_and_resets", 60, 1200, 40, 0.3f, 0.3f, 400, 37},
};

void PrintTo(const Load& l, std::ostream* os) {
    *os << l.name;
}

class Allocations : public ::testing::TestWithParam<Load> {};

TEST_P(Allocations, NoneAfterInit) {
    const Load& load = GetParam();
    Walkers w(static_cast<unsigned>(load.objects * 7919 + load.frames), load.area, load.size);
    std::vector<Walkers::Obj>& objs = w.Start(load.objects);

    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    BBoxes dets;
    BBoxes out;
    size_t lib_allocs = 0;
    size_t total_before = 0;
    ReserveLog(kLinesPerFrameMax);
    {
        QuietStdout quiet;
        // Warm-up: first uses of stdio and of the log path happen here, not in the count.
        dets.count = 0;
        VqSORTProcess(handle, &dets, &out);
        total_before = AllocationCount();
        for (int f = 0; f < load.frames; ++f) {
            int n = 0;
            for (Walkers::Obj& o : objs) {
                w.Step(&o, load.births);
                if (w.Unit() < load.misses || n == VQSORT_BOXES_MAX) continue;
                dets.boxes[n++] = BBox{o.x, o.x + o.w, o.y, o.y + o.h, n, 0};
            }
            dets.count = n;
            ClearLog();
            const size_t before = AllocationCount();
            if (load.reset_every != 0 && f % load.reset_every == load.reset_every - 1)
                VqSORTReset(handle);
            VqSORTProcess(handle, &dets, &out);
            const size_t spent = AllocationCount() - before;
            const size_t capture = CaptureAllocations();
            // Fewer than the capture's own would mean the model of the capture is wrong and
            // could hide the library's: count that as a failure too.
            if (spent != capture) lib_allocs += spent > capture ? spent - capture : 1000000;
            // More lines than reserved would have grown the capture vector and spoiled the
            // count.
            if (CapturedLog().size() > kLinesPerFrameMax) lib_allocs += 1000000;
        }
    }
    EXPECT_EQ(lib_allocs, 0u) << load.name << ": heap allocations by the library over "
                              << load.frames << " frames";
    // The count is real: the frames did log and the capture's allocations were seen.
    EXPECT_GT(AllocationCount(), total_before);
    VqSORTDeinit(handle);
    ClearLog();
}

// The C interface likewise: no frame allocates after vqsort_create, quiet or not, also when a
// frame brings more than 100 detections and the cap has to choose, and with every tracking
// option on (the motion filters, a 1000-level cascade, class-aware pairing).
TEST_P(Allocations, NoneAfterCreateThroughTheCInterface) {
    const Load& load = GetParam();
    constexpr int kClutter = 40;  // extra detections on every third frame
    Walkers w(static_cast<unsigned>(load.objects * 104729 + load.frames), load.area, load.size);
    for (int run = 0; run < 8; ++run) {
        const int quiet = run % 2;
        const bool tracking_options = run >= 2 && run < 4;
        // One level, a pairing floor, the low-confidence stage and the start floor.
        const bool confidence_rules = run >= 4 && run < 6;
        // Scaled noise, a lifetime in seconds, the recovery stage, coast damping, the direction
        // term, and predicted frames.
        const bool later_options = run >= 6;
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        SCOPED_TRACE(tracking_options   ? "tracking options"
                     : confidence_rules ? "confidence rules"
                     : later_options    ? "scaled noise, seconds, recovery, damping, direction, "
                                          "predicted frames"
                                        : "default tracking");
        std::vector<Walkers::Obj>& objs = w.Start(load.objects);
        std::vector<vqsort_detection> dets(static_cast<size_t>(load.objects + kClutter));
        std::vector<vqsort_track> out(VQSORT_MAX_DETECTIONS);
        vqsort_options o;
        vqsort_options_init(&o);
        o.quiet = quiet;
        if (tracking_options) {
            o.motion = 1;
            o.class_aware = 1;
            o.max_age = VQSORT_MAX_AGE_MAX;
            o.confirm_hits = VQSORT_CONFIRM_HITS_MIN;
        }
        if (confidence_rules) {
            o.cascade = 0;
            o.min_score = 0.1f;
            o.min_confidence = 0.5f;
            o.low_confidence = 0.2f;
            o.start_confidence = 0.7f;
        }
        if (later_options) {
            o.motion = 1;
            o.scaled_noise = 1;
            o.cascade = 0;
            o.min_score = 0.2f;
            o.frame_rate = 25.0f;
            o.max_age_seconds = 2.0f;
            o.recover_frames = 40;
            o.recover_min_score = -0.5f;
            o.coast_damping = 0.8f;
            o.direction_weight = 0.3f;
        }
        vqsort_tracker* t = vqsort_create(&o);
        ASSERT_NE(t, nullptr);
        ReserveLog(kLinesPerFrameMax);
        ASSERT_EQ(vqsort_update(t, nullptr, 0, out.data(), 0), 0);  // warm-up
        size_t lib_allocs = 0;
        int capped = 0;
        for (int f = 0; f < load.frames; ++f) {
            int n = 0;
            for (size_t i = 0; i < objs.size(); ++i) {
                Walkers::Obj& ob = objs[i];
                w.Step(&ob, load.births);
                if (w.Unit() < load.misses) continue;
                // With class-aware pairing an object keeps its class.
                const int32_t class_id = tracking_options ? static_cast<int32_t>(i % 3) : n;
                dets[static_cast<size_t>(n++)] =
                    vqsort_detection{ob.x, ob.y, ob.x + ob.w, ob.y + ob.h, w.Unit(), class_id};
            }
            if (f % 3 == 2)
                for (int c = 0; c < kClutter; ++c)
                    dets[static_cast<size_t>(n++)] = vqsort_detection{w.Unit() * load.area,
                                                                      w.Unit() * load.area,
                                                                      load.area + 1,
                                                                      load.area + 1,
                                                                      w.Unit(),
                                                                      -1};
            capped += n > VQSORT_MAX_DETECTIONS;
            ClearLog();
            const size_t before = AllocationCount();
            if (load.reset_every != 0 && f % load.reset_every == load.reset_every - 1)
                vqsort_reset(t);
            const int r = later_options && f % 4 == 1
                              ? vqsort_predict(t, out.data(), VQSORT_MAX_TRACKS)
                              : vqsort_update(t, dets.data(), n, out.data(), VQSORT_MAX_DETECTIONS);
            const size_t spent = AllocationCount() - before;
            const size_t capture = CaptureAllocations();
            if (spent != capture) lib_allocs += spent > capture ? spent - capture : 1000000;
            if (CapturedLog().size() > kLinesPerFrameMax) lib_allocs += 1000000;
            ASSERT_GE(r, 0) << vqsort_strerror(r);
            if (quiet) {
                ASSERT_TRUE(CapturedLog().empty());
            }
        }
        EXPECT_EQ(lib_allocs, 0u) << load.name << ": heap allocations over " << load.frames
                                  << " frames";
        if (load.objects + kClutter > VQSORT_MAX_DETECTIONS) {
            EXPECT_GT(capped, 0);
        }
        vqsort_destroy(t);
        ClearLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, Allocations, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<Load>& info) {
                             return std::string(info.param.name);
                         });

// The Kalman filter's steps after MallocBuffer, a singular innovation covariance included
// (calc_inverse's error path): none allocates.
TEST(AllocationsKalmanFilter, NoneAfterMallocBuffer) {
    KalmanFilter kf;
    ASSERT_EQ(kf.MallocBuffer(), 0);
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    std::mt19937 gen(31);
    std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
    ReserveLog(kLinesPerFrameMax);
    size_t lib_allocs = 0;
    int singular = 0;
    for (int track = 0; track < 10; ++track) {
        float x = 100.0f + 10.0f * static_cast<float>(track);
        ASSERT_EQ(kf.Init(BBox{x, x + 20, 50, 90, 0, 0}, &mean, &cov), 0);
        // One track in ten starts from a covariance that cancels the measurement noise.
        if (track == 3)
            for (int i = 0; i < 4; ++i) cov.p_mat[i][i] = -0.1f;
        for (int step = 0; step < 20; ++step) {
            x += 2.0f + jitter(gen);
            ClearLog();
            const size_t before = AllocationCount();
            int rc = 0;
            if (!(track == 3 && step == 0)) rc |= kf.Predict(&mean, &cov);
            rc |= kf.Project(&mean, &cov);
            rc |= kf.Update(BBox{x, x + 20 + jitter(gen), 50, 90 + jitter(gen), 0, 0}, &mean, &cov);
            const size_t spent = AllocationCount() - before;
            const size_t capture = CaptureAllocations();
            ASSERT_EQ(rc, 0);
            singular += CountLog("|mat| = 0", "ops");
            if (spent != capture) lib_allocs += spent > capture ? spent - capture : 1000000;
        }
    }
    EXPECT_EQ(lib_allocs, 0u);
    EXPECT_GT(singular, 0);
    kf.Deinit();
    ClearLog();
}

// What one C-interface handle holds once it has used every slot of its pool: at most
// kHandleAllocationsMax allocations and kHandleResidentMax bytes of resident storage. Its
// allocations come from fresh pages (FreshPages), so the pages that are resident afterwards are
// those the handle wrote to; the detections, the output and the test's own storage lie
// elsewhere. Scenes: tracks that come and go (the id ring wraps several times), and a hundred
// objects at once, spread out or in a crowd where every box overlaps many others.
constexpr size_t kHandleAllocationsMax = 16;
constexpr size_t kHandleResidentMax = 100 * 1024;
// With a hundred objects at once both 100 x 100 score matrices (80,000 bytes) are in use.
constexpr size_t kFullLoadResidentMax = 144 * 1024;
constexpr size_t kFreshCapacity = 16 << 20;  // far more than any handle asks for

struct HandleLoad {
    const char* name;
    int objects;
    float area;
    float size;
    float births;
    int frames;
    bool every_option;
    size_t resident_max;
};

const HandleLoad kHandleLoads[] = {
    {"churn", 30, 1500, 50, 0.05f, 800, false, kHandleResidentMax},
    {"hundred", 100, 3000, 40, 0.0f, 60, false, kFullLoadResidentMax},
    {"hundred_every_option", 100, 3000, 40, 0.0f, 60, true, kFullLoadResidentMax},
    {"crowd", 100, 250, 60, 0.02f, 200, false, kFullLoadResidentMax},
};

void PrintTo(const HandleLoad& l, std::ostream* os) {
    *os << l.name;
}

class HandleStorage : public ::testing::TestWithParam<HandleLoad> {};

TEST_P(HandleStorage, AfterEverySlotWasUsed) {
    const HandleLoad& load = GetParam();
    Walkers w(static_cast<unsigned>(load.objects * 31 + load.frames), load.area, load.size);
    std::vector<Walkers::Obj>& objs = w.Start(load.objects);
    std::vector<vqsort_detection> dets(static_cast<size_t>(load.objects));
    std::vector<vqsort_track> out(VQSORT_MAX_DETECTIONS);
    std::vector<char> slot_used(VQSORT_MAX_TRACKS, 0);
    vqsort_options o;
    vqsort_options_init(&o);
    if (load.every_option) {
        o.motion = 1;
        o.class_aware = 1;
        o.max_age = VQSORT_MAX_AGE_MAX;
    }
    size_t allocations = 0;
    size_t bytes = 0;
    size_t resident = 0;
    {
        allochooks::FreshPages pages(kFreshCapacity);
        if (!pages.Active()) GTEST_SKIP() << "allocations are not diverted in this build";
        vqsort_tracker* t = vqsort_create(&o);
        ASSERT_NE(t, nullptr);
        for (int f = 0; f < load.frames; ++f) {
            int n = 0;
            for (Walkers::Obj& ob : objs) {
                w.Step(&ob, load.births);
                dets[static_cast<size_t>(n++)] =
                    vqsort_detection{ob.x, ob.y, ob.x + ob.w, ob.y + ob.h, 0.9f, n % 3};
            }
            const int m = vqsort_update(t, dets.data(), n, out.data(), VQSORT_MAX_DETECTIONS);
            ASSERT_GE(m, 0);
            for (int k = 0; k < m; ++k) slot_used[static_cast<size_t>(out[k].slot)] = 1;
        }
        allocations = pages.Allocations();
        bytes = pages.Bytes();
        resident = pages.ResidentBytes();
        EXPECT_FALSE(pages.Overflowed());
        vqsort_destroy(t);
    }
    EXPECT_EQ(std::count(slot_used.begin(), slot_used.end(), 1), VQSORT_MAX_TRACKS)
        << "the scene must use every slot";
    EXPECT_LE(allocations, kHandleAllocationsMax) << load.name;
    EXPECT_GT(allocations, 0u);
    if (resident == allochooks::FreshPages::kUnknown) {
        std::printf("[ handle   ] %s: %zu allocations, %zu bytes, resident unknown here\n",
                    load.name, allocations, bytes);
        GTEST_SKIP() << "the system does not report the region's resident pages";
    }
    EXPECT_GT(resident, 0u);
    EXPECT_LE(resident, load.resident_max) << load.name << ": " << bytes << " bytes asked";
    // Never more than what the handle asked for, rounded to whole pages at both ends of each
    // allocation.
    EXPECT_LE(resident, bytes + (2 * allocations + 1) * 4096u);
    RecordProperty("allocations", static_cast<int>(allocations));
    RecordProperty("bytes", static_cast<int>(bytes));
    RecordProperty("resident", static_cast<int>(resident));
    std::printf("[ handle   ] %s: %zu allocations, %zu bytes, %zu resident\n", load.name,
                allocations, bytes, resident);
}

INSTANTIATE_TEST_SUITE_P(Loads, HandleStorage, ::testing::ValuesIn(kHandleLoads),
                         [](const ::testing::TestParamInfo<HandleLoad>& info) {
                             return std::string(info.param.name);
                         });

// The counting itself: an allocation the library would make must show up. VqSORTInit
// allocates the tracker, its two scratch lists, its pool and its private record.
TEST(AllocationsCount, SeesTheLibrarysAllocations) {
    ReserveLog(kLinesPerFrameMax);
    ClearLog();
    const size_t before = AllocationCount();
    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    const size_t spent = AllocationCount() - before;
    ASSERT_LE(CapturedLog().size(), kLinesPerFrameMax);
    EXPECT_GE(spent - CaptureAllocations(), 5u);
    VqSORTDeinit(handle);
    ClearLog();
}

}  // namespace
