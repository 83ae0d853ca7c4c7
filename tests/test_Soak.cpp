// A long seeded random scene through one handle, every invariant checked after every frame,
// every frame's output and pool equal to the plain reference tracker's, and the resident memory
// of the process flat from the first tenth of the run to the last.
// VQSORT_SOAK_FRAMES sets the length (CI's soak lane runs a million frames).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "SORTracker.h"
#include "VqSORTrackingAPI.h"
#include "support/Invariants.h"
#include "support/LogCapture.h"
#include "support/PlainTracker.h"
#include "support/Scene.h"

using logcapture::ClearLog;

#if defined(__SANITIZE_ADDRESS__)
#define VQSORT_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQSORT_SOAK_ASAN 1
#endif
#endif

namespace {

// Long enough to pass through every phase of the scene, short enough for every test run.
constexpr long kDefaultFrames = 30000;
// Frames between two readings of the resident size.
constexpr long kRssEvery = 500;
// Allowed growth of the resident size between the first and the last tenth: allocator noise,
// far below what one leaked byte per frame adds up to over a full soak.
constexpr long kRssSlackBytes = 1L << 20;

long ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0;
    long resident = -1;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// The library's pool against the plain reference tracker run on the same frames.
std::string ComparePools(const plaintracker::Tracker& ref, const SORTracker* t) {
    if (ref.count != t->m_tracks->count || ref.id_count != t->id_count)
        return invariants::Fail("pool %d / id_count %d, reference %d / %d", t->m_tracks->count,
                                t->id_count, ref.count, ref.id_count);
    for (int k = 0; k < ref.count; ++k) {
        const plaintracker::Tracklet& p = ref.tracks[k];
        const Track* tr = t->m_tracks->tracklets[k];
        if (p.id != tr->id || p.state != tr->state ||
            p.time_since_update != tr->time_since_update || p.miss_count != tr->miss_count ||
            p.age != tr->age || p.hits != tr->hits || std::memcmp(&p.box, tr->box, sizeof(BBox)))
            return invariants::Fail("slot %d differs from the reference", k);
    }
    return "";
}

// What a run went through: a soak that never reached crowds, wraps or resets proves little.
struct SoakCoverage {
    long frames = 0;
    long resets = 0;
    long rejected = 0;
    long full_frames = 0;    // frames with 100 detections
    long ring_wraps = 0;     // starts that reused slot 0 after slot 99
    long confirmed_out = 0;  // outputs of Confirmed tracks (paired across frames)
    long reused_lists = 0;
};

std::string RunSoak(uint64_t seed, long frames, SoakCoverage* cov, long* rss_first,
                    long* rss_last) {
    void* handle = nullptr;
    if (VqSORTInit(&handle) != 0 || handle == nullptr) return "VqSORTInit failed";
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    static scene::SceneStep step;
    static BBoxes output;
    static invariants::FrameSnapshot snap;
    static BBoxes ref_output;
    // Every frame is replayed on the plain reference: nothing may be paired, kept or dropped
    // differently, over the whole run.
    std::unique_ptr<plaintracker::Tracker> ref(new plaintracker::Tracker());
    scene::Scene scene(seed);
    std::string failure;
    const long tenth = frames / 10;
    *rss_first = 0;
    *rss_last = 0;
    {
        scene::ScopedSilentStdout quiet;
        for (long f = 0; f < frames && failure.empty(); ++f) {
            scene.Next(&step);
            // The test binary keeps every log line; a soak must not pile them up.
            ClearLog();
            if (step.reset) {
                ++cov->resets;
                ref->Reset();
                if (VqSORTReset(handle) != 0)
                    failure = "VqSORTReset failed";
                else
                    failure = invariants::CheckTracker(tracker);
            } else {
                BBoxes* out = step.reuse_list ? &step.detections : &output;
                const int id_count_before = tracker->id_count;
                invariants::TakeSnapshot(&snap, tracker, &step.detections, out);
                const int rc = VqSORTProcess(handle, &step.detections, out);
                failure = invariants::CheckFrame(snap, tracker, &step.detections, out, rc);
                if (failure.empty() && rc == 0) {
                    std::memcpy(&ref_output, &snap.output, sizeof(BBoxes));
                    ref->Process(snap.detections, &ref_output, 0, 0, 0, 0, 0, 0);
                    if (std::memcmp(&ref_output, out, sizeof(BBoxes)) != 0)
                        failure = "output differs from the reference";
                }
                if (failure.empty()) failure = ComparePools(*ref, tracker);
                if (rc != 0) ++cov->rejected;
                if (snap.detections.count == VQSORT_BOXES_MAX) ++cov->full_frames;
                if (snap.pool_count == TRACK_NUM_MAX && tracker->id_count < id_count_before)
                    ++cov->ring_wraps;
                if (step.reuse_list) ++cov->reused_lists;
                for (int i = 0; rc == 0 && i < out->count; ++i)
                    if (tracker->m_tracks->tracklets[out->boxes[i].id]->state == Confirmed)
                        ++cov->confirmed_out;
            }
            ref->log.clear();
            ref->out.clear();
            if (!failure.empty()) failure = "frame " + std::to_string(f) + ": " + failure;
            ++cov->frames;
            if (f % kRssEvery == 0 || f == frames - 1) {
                const long rss = ResidentBytes();
                if (f < tenth && rss > *rss_first) *rss_first = rss;
                if (f >= frames - tenth && rss > *rss_last) *rss_last = rss;
            }
        }
    }
    ClearLog();
    VqSORTDeinit(handle);
    return failure;
}

TEST(Soak, RandomScenesKeepEveryInvariantAndFlatMemory) {
    const long frames = scene::SoakFrames(kDefaultFrames);
    SoakCoverage cov;
    long rss_first = 0;
    long rss_last = 0;
    ASSERT_EQ(RunSoak(0x5EEDu, frames, &cov, &rss_first, &rss_last), "");
    EXPECT_EQ(cov.frames, frames);
    std::printf(
        "soak: %ld frames, %ld resets, %ld rejected, %ld full, %ld wraps, %ld reused, "
        "%ld confirmed outputs; resident %ld -> %ld bytes\n",
        cov.frames, cov.resets, cov.rejected, cov.full_frames, cov.ring_wraps, cov.reused_lists,
        cov.confirmed_out, rss_first, rss_last);
    if (frames >= kDefaultFrames) {
        EXPECT_GT(cov.resets, 0);
        EXPECT_GT(cov.rejected, 0);
        EXPECT_GT(cov.full_frames, 0);
        EXPECT_GT(cov.ring_wraps, 0);
        EXPECT_GT(cov.reused_lists, 0);
        EXPECT_GT(cov.confirmed_out, frames);
    }
#ifndef VQSORT_SOAK_ASAN
    // (AddressSanitizer holds freed blocks in quarantine, so the resident size grows there by
    // design; its leak checker covers that build.)
    ASSERT_GT(rss_first, 0);
    EXPECT_LE(rss_last, rss_first + kRssSlackBytes)
        << "resident memory grew from " << rss_first << " to " << rss_last << " bytes";
#endif
}

// The checks above are only as good as their power to notice: each broken variant of a real
// frame's outcome must be reported.
TEST(Soak, InvariantChecksReportEveryKindOfBrokenFrame) {
    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    static BBoxes dets;
    static BBoxes out;
    dets.count = 3;
    for (int i = 0; i < 3; ++i)
        dets.boxes[i] = BBox{10.0f * i, 10.0f * i + 8, 0.0f, 8.0f, 100 + i, 0};
    scene::ScopedSilentStdout quiet;
    invariants::FrameSnapshot snap;
    for (int f = 0; f < 4; ++f) {  // confirmed tracks 0..2, updated in the last frame
        invariants::TakeSnapshot(&snap, tracker, &dets, &out);
        ASSERT_EQ(
            invariants::CheckFrame(snap, tracker, &dets, &out, VqSORTProcess(handle, &dets, &out)),
            "");
    }
    ASSERT_EQ(out.count, 3);
    const BBoxes good = out;
    struct Breakage {
        const char* what;
        void (*apply)(BBoxes* out, SORTracker* t, int* rc);
    };
    const Breakage cases[] = {
        {"result", [](BBoxes*, SORTracker*, int* rc) { *rc = -1; }},
        {"count too high", [](BBoxes* o, SORTracker*, int*) { o->count = 4; }},
        {"count dropped", [](BBoxes* o, SORTracker*, int*) { o->count = 2; }},
        {"id twice", [](BBoxes* o, SORTracker*, int*) { o->boxes[1].id = 0; }},
        {"id out of range", [](BBoxes* o, SORTracker*, int*) { o->boxes[2].id = 100; }},
        {"one bit of an edge",
         [](BBoxes* o, SORTracker*, int*) {
             uint32_t bits;
             std::memcpy(&bits, &o->boxes[1].top, sizeof(bits));
             bits ^= 1u;
             std::memcpy(&o->boxes[1].top, &bits, sizeof(bits));
         }},
        {"attribute", [](BBoxes* o, SORTracker*, int*) { o->boxes[0].attribute += 1; }},
        {"entry past count", [](BBoxes* o, SORTracker*, int*) { o->boxes[3].left = 1.0f; }},
        {"match array", [](BBoxes*, SORTracker* t, int*) { t->m_tracklets_match_state[7] = 0; }},
        {"slot id", [](BBoxes*, SORTracker* t, int*) { t->m_tracks->tracklets[1]->id = 5; }},
        {"ring", [](BBoxes*, SORTracker* t, int*) { t->id_count = 7; }},
        {"stale Tentative",
         [](BBoxes*, SORTracker* t, int*) { t->m_tracks->tracklets[2]->state = Tentative; }},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.what);
        BBoxes broken = good;
        const int id_count = tracker->id_count;
        const int id1 = tracker->m_tracks->tracklets[1]->id;
        const int state2 = tracker->m_tracks->tracklets[2]->state;
        int rc = 0;
        c.apply(&broken, tracker, &rc);
        EXPECT_NE(invariants::CheckFrame(snap, tracker, &dets, &broken, rc), "");
        tracker->m_tracklets_match_state[7] = -1;
        tracker->id_count = id_count;
        tracker->m_tracks->tracklets[1]->id = id1;
        tracker->m_tracks->tracklets[2]->state = state2;
        EXPECT_EQ(invariants::CheckFrame(snap, tracker, &dets, &good, 0), "");
    }
    VqSORTDeinit(handle);
}

}  // namespace
