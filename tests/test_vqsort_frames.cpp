// vqsort_track_frames: a whole sequence in one call is the per-frame vqsort_update calls record
// for record, allocates nothing, and refuses a bad sequence before the first frame is tracked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocHooks.h"
#include "support/Scene.h"
#include "vqsort.h"

using allochooks::AllocationCount;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A sequence as vqsort_track_frames takes it: every frame's detections one after the other.
struct Sequence {
    std::vector<vqsort_detection> dets;
    std::vector<int32_t> counts;
    std::vector<size_t> starts;  // of each frame in dets
};

// Frames of a random scene (crowds, churn, flicker, jumps), with clutter past the 100-detection
// cap on some frames and confidences of few distinct values, so that the cap and min_confidence
// meet ties. The scene's resets and refused frames become empty frames.
Sequence SceneSequence(uint64_t seed, int frames) {
    Sequence s;
    scene::Scene sc(seed);
    scene::SceneRng rng(seed ^ 0x9E3779B97F4A7C15ull);
    scene::SceneStep step;
    for (int f = 0; f < frames; ++f) {
        sc.Next(&step);
        s.starts.push_back(s.dets.size());
        const int n = step.reset ? 0 : std::min(std::max(step.detections.count, 0), 100);
        for (int i = 0; i < n; ++i) {
            const BBox& b = step.detections.boxes[i];
            s.dets.push_back(vqsort_detection{b.left, b.top, b.right, b.bottom,
                                              static_cast<float>(rng.Below(6)) * 0.25f,
                                              static_cast<int32_t>(i % 3)});
        }
        if (rng.OneIn(12)) {
            const int clutter = 1 + rng.Below(70);
            for (int i = 0; i < clutter; ++i) {
                const float x = rng.Range(0.0f, 1900.0f), y = rng.Range(0.0f, 1000.0f);
                s.dets.push_back(vqsort_detection{x, y, x + rng.Range(5.0f, 80.0f),
                                                  y + rng.Range(5.0f, 80.0f),
                                                  static_cast<float>(rng.Below(6)) * 0.25f, -1});
            }
        }
        s.counts.push_back(static_cast<int32_t>(s.dets.size() - s.starts.back()));
    }
    return s;
}

// Room for every record the frames [first, first + n) can list.
int64_t Room(const Sequence& s, size_t first, size_t n) {
    int64_t room = 0;
    for (size_t f = first; f < first + n; ++f) room += std::min(s.counts[f], 100);
    return room;
}

struct FramesCase {
    const char* name;
    uint64_t seed;
    uint64_t first_uid;
    float min_confidence;
    int32_t motion, class_aware, max_age, confirm_hits;
};

void PrintTo(const FramesCase& c, std::ostream* os) {
    *os << c.name;
}

class TrackFrames : public testing::TestWithParam<FramesCase> {};

// One handle takes the frames one vqsort_update at a time, a twin takes them through
// vqsort_track_frames in pieces of random length (empty pieces too: the tracker goes on from
// where the last call left it). Every record is the same bytes, its frame is the one the
// per-frame call listed it in, the uids run on alike, and no call allocates.
TEST_P(TrackFrames, IsThePerFrameCallsRecordForRecord) {
    const FramesCase& c = GetParam();
    constexpr int kFrames = 2500;
    const Sequence s = SceneSequence(c.seed, kFrames);
    vqsort_options o;
    vqsort_options_init(&o);
    o.first_uid = c.first_uid;
    o.min_confidence = c.min_confidence;
    o.motion = c.motion;
    o.class_aware = c.class_aware;
    o.max_age = c.max_age;
    o.confirm_hits = c.confirm_hits;
    vqsort_tracker* each = vqsort_create(&o);
    vqsort_tracker* whole = vqsort_create(&o);
    ASSERT_NE(each, nullptr);
    ASSERT_NE(whole, nullptr);

    std::vector<vqsort_track> expected;
    std::vector<int64_t> expected_frame;
    std::vector<vqsort_track> frame_out(200);
    for (int f = 0; f < kFrames; ++f) {
        const int n = vqsort_update(each, s.dets.data() + s.starts[f], s.counts[f],
                                    frame_out.data(), static_cast<int>(frame_out.size()));
        ASSERT_GE(n, 0) << vqsort_strerror(n);
        expected.insert(expected.end(), frame_out.begin(), frame_out.begin() + n);
        expected_frame.insert(expected_frame.end(), static_cast<size_t>(n), f);
    }

    std::vector<vqsort_track> got;
    std::vector<int64_t> got_frame;
    scene::SceneRng rng(c.seed + 3);
    size_t capped = 0;
    for (size_t first = 0; first < static_cast<size_t>(kFrames);) {
        const size_t n = std::min<size_t>(static_cast<size_t>(rng.Below(400)), kFrames - first);
        const int64_t room = Room(s, first, n);
        std::vector<vqsort_track> out(static_cast<size_t>(room) + 1);
        std::vector<int64_t> out_frame(out.size(), -7);
        const size_t before = AllocationCount();
        const int64_t m =
            vqsort_track_frames(whole, s.dets.data() + s.starts[first], s.counts.data() + first,
                                static_cast<int64_t>(n), out.data(), room, out_frame.data());
        ASSERT_EQ(AllocationCount(), before) << "frames from " << first;
        ASSERT_GE(m, 0) << vqsort_strerror(static_cast<int>(m));
        got.insert(got.end(), out.begin(), out.begin() + m);
        for (int64_t k = 0; k < m; ++k)
            got_frame.push_back(out_frame[static_cast<size_t>(k)] + static_cast<int64_t>(first));
        ASSERT_EQ(out_frame[static_cast<size_t>(m)], -7) << "nothing written past the records";
        for (size_t f = first; f < first + n; ++f) capped += s.counts[f] > 100;
        first += n;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got_frame[k], expected_frame[k]) << "record " << k;
        ASSERT_EQ(std::memcmp(&got[k], &expected[k], sizeof(vqsort_track)), 0)
            << "record " << k << " (frame " << expected_frame[k] << ")";
    }
    EXPECT_EQ(vqsort_next_uid(whole), vqsort_next_uid(each));
    // The scene reached what this test is about: the cap chose, and tracks came and went.
    EXPECT_GT(capped, 0u);
    EXPECT_GT(vqsort_next_uid(whole) - c.first_uid, 1000u);
    vqsort_destroy(each);
    vqsort_destroy(whole);
}

const FramesCase kFramesCases[] = {
    {"defaults", 11, 1, -kInf, 0, 0, 30, 3},
    {"min_confidence_uids_from_2e40", 12, 1ull << 40, 0.5f, 0, 0, 30, 3},
    {"motion_class_aware_short_life", 13, 1, -kInf, 1, 1, 4, 1},
};

INSTANTIATE_TEST_SUITE_P(Scenes, TrackFrames, testing::ValuesIn(kFramesCases),
                         [](const testing::TestParamInfo<FramesCase>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Refusals.

// Three frames: two boxes, nothing, two boxes (one of them below 0.5).
struct Small {
    std::vector<vqsort_detection> dets = {{0, 0, 10, 10, 0.9f, 0},
                                          {50, 50, 60, 60, 0.8f, 0},
                                          {1, 1, 11, 11, 0.9f, 0},
                                          {50, 50, 60, 60, 0.1f, 0}};
    std::vector<int32_t> counts = {2, 0, 2};
};

struct RefusalCase {
    const char* name;
    int64_t code;
    void (*spoil)(Small* s, int64_t* n_frames, int64_t* capacity, bool* null_d, bool* null_counts,
                  bool* null_out);
};

const RefusalCase kRefusals[] = {
    {"nan_confidence_in_the_last_frame", VQSORT_E_CONFIDENCE,
     [](Small* s, int64_t*, int64_t*, bool*, bool*, bool*) { s->dets[3].confidence = kNaN; }},
    {"negative_count_in_the_last_frame", VQSORT_E_COUNT,
     [](Small* s, int64_t*, int64_t*, bool*, bool*, bool*) { s->counts[2] = -1; }},
    {"negative_frame_count", VQSORT_E_COUNT,
     [](Small*, int64_t* n, int64_t*, bool*, bool*, bool*) { *n = -1; }},
    {"room_for_one_record_less", VQSORT_E_CAPACITY,
     [](Small*, int64_t*, int64_t* capacity, bool*, bool*, bool*) { *capacity = 3; }},
    {"null_detections_with_a_count", VQSORT_E_NULL,
     [](Small*, int64_t*, int64_t*, bool* null_d, bool*, bool*) { *null_d = true; }},
    {"null_counts", VQSORT_E_NULL,
     [](Small*, int64_t*, int64_t*, bool*, bool* null_counts, bool*) { *null_counts = true; }},
    {"null_output", VQSORT_E_NULL,
     [](Small*, int64_t*, int64_t*, bool*, bool*, bool* null_out) { *null_out = true; }},
};

// Every refusal is decided before the first frame is tracked, even when the fault lies in the
// last frame: the tracker then takes the good sequence exactly as a twin that never saw the
// refused one, and the output arrays are untouched.
TEST(TrackFramesRefusals, LeaveTheTrackerAndTheOutputAsTheyWere) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        vqsort_tracker* t = vqsort_create(nullptr);
        vqsort_tracker* twin = vqsort_create(nullptr);
        Small good;
        // Warm both up with a frame, so that "unchanged" covers live tracks too.
        int64_t m = vqsort_track_frames(t, good.dets.data(), good.counts.data(), 1,
                                        std::vector<vqsort_track>(4).data(), 4, nullptr);
        ASSERT_EQ(m, 2);
        ASSERT_EQ(vqsort_track_frames(twin, good.dets.data(), good.counts.data(), 1,
                                      std::vector<vqsort_track>(4).data(), 4, nullptr),
                  2);

        Small bad;
        int64_t n_frames = 3, capacity = 4;
        bool null_d = false, null_counts = false, null_out = false;
        c.spoil(&bad, &n_frames, &capacity, &null_d, &null_counts, &null_out);
        std::vector<vqsort_track> out(8);
        std::memset(out.data(), 0xAB, out.size() * sizeof(vqsort_track));
        std::vector<int64_t> out_frame(8, -7);
        const std::vector<vqsort_track> untouched = out;
        const uint64_t uid = vqsort_next_uid(t);
        m = vqsort_track_frames(t, null_d ? nullptr : bad.dets.data(),
                                null_counts ? nullptr : bad.counts.data(), n_frames,
                                null_out ? nullptr : out.data(), capacity, out_frame.data());
        EXPECT_EQ(m, c.code) << vqsort_strerror(static_cast<int>(m));
        EXPECT_EQ(std::memcmp(out.data(), untouched.data(), out.size() * sizeof(vqsort_track)), 0);
        EXPECT_EQ(out_frame, std::vector<int64_t>(8, -7));
        EXPECT_EQ(vqsort_next_uid(t), uid);

        std::vector<vqsort_track> a(8), b(8);
        std::vector<int64_t> fa(8), fb(8);
        const int64_t ma =
            vqsort_track_frames(t, good.dets.data(), good.counts.data(), 3, a.data(), 8, fa.data());
        const int64_t mb = vqsort_track_frames(twin, good.dets.data(), good.counts.data(), 3,
                                               b.data(), 8, fb.data());
        ASSERT_EQ(ma, mb);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), static_cast<size_t>(ma) * sizeof(vqsort_track)),
                  0);
        EXPECT_EQ(fa, fb);
        vqsort_destroy(t);
        vqsort_destroy(twin);
    }
    Small s;
    vqsort_track out[4];
    EXPECT_EQ(vqsort_track_frames(nullptr, s.dets.data(), s.counts.data(), 3, out, 4, nullptr),
              VQSORT_E_NULL);
}

// The room needed is that of the kept detections: min_confidence lowers it, and exactly that
// much suffices. No frames, or frames without detections, need no detection array.
TEST(TrackFramesRefusals, RoomIsThatOfTheKeptDetections) {
    vqsort_options o;
    vqsort_options_init(&o);
    o.min_confidence = 0.5f;
    vqsort_tracker* t = vqsort_create(&o);
    Small s;
    std::vector<vqsort_track> out(4);
    std::vector<int64_t> frame(4, -1);
    EXPECT_EQ(vqsort_track_frames(t, s.dets.data(), s.counts.data(), 3, out.data(), 2, nullptr),
              VQSORT_E_CAPACITY);
    EXPECT_EQ(
        vqsort_track_frames(t, s.dets.data(), s.counts.data(), 3, out.data(), 3, frame.data()), 3);
    EXPECT_EQ(frame, (std::vector<int64_t>{0, 0, 2, -1}));
    EXPECT_EQ(out[2].detection, 0) << "a record indexes its own frame's detections";
    // The empty frame retired both Tentative tracks: frame 2 starts a new one.
    EXPECT_EQ(out[2].hits, 1);
    EXPECT_EQ(out[2].uid, 3u);
    const int32_t empty[2] = {0, 0};
    EXPECT_EQ(vqsort_track_frames(t, nullptr, empty, 2, out.data(), 0, nullptr), 0);
    EXPECT_EQ(vqsort_track_frames(t, nullptr, nullptr, 0, out.data(), 0, nullptr), 0);
    vqsort_destroy(t);
}

}  // namespace
