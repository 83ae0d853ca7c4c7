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

vqsort_options OptionsOf(const FramesCase& c) {
    vqsort_options o;
    vqsort_options_init(&o);
    o.first_uid = c.first_uid;
    o.min_confidence = c.min_confidence;
    o.motion = c.motion;
    o.class_aware = c.class_aware;
    o.max_age = c.max_age;
    o.confirm_hits = c.confirm_hits;
    return o;
}

// One handle takes the frames one vqsort_update at a time, a twin takes them through
// vqsort_track_frames in pieces of random length (empty pieces too: the tracker goes on from
// where the last call left it). Every record is the same bytes, its frame is the one the
// per-frame call listed it in, the uids run on alike, and no call allocates.
TEST_P(TrackFrames, IsThePerFrameCallsRecordForRecord) {
    const FramesCase& c = GetParam();
    constexpr int kFrames = 2500;
    const Sequence s = SceneSequence(c.seed, kFrames);
    const vqsort_options o = OptionsOf(c);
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

// The sequence as rows of doubles for vqsort_track_rows: frame (from 1), box, confidence, class.
std::vector<double> AsRows(const Sequence& s) {
    std::vector<double> rows;
    for (size_t f = 0; f < s.counts.size(); ++f)
        for (int32_t i = 0; i < s.counts[f]; ++i) {
            const vqsort_detection& d = s.dets[s.starts[f] + static_cast<size_t>(i)];
            rows.insert(rows.end(), {static_cast<double>(f + 1), d.left, d.top, d.right, d.bottom,
                                     d.confidence, static_cast<double>(d.class_id)});
        }
    return rows;
}

// The same scenes as rows of doubles in one vqsort_track_rows call, with 40 frames without
// detections past the last: every output row is the vqsort_track_frames record of that frame
// (box, uid, confidence, class as doubles, the row it came from), the trailing frames aged the
// tracks alike (the uids and the next frame agree), and the call allocates nothing.
TEST_P(TrackFrames, RowsOfDoublesAreTheRecordsRowForRow) {
    const FramesCase& c = GetParam();
    constexpr int kFrames = 1500;
    constexpr int kTrailing = 40;
    Sequence s = SceneSequence(c.seed, kFrames);
    const std::vector<double> rows = AsRows(s);
    const int64_t n_rows = static_cast<int64_t>(rows.size() / 7);
    const vqsort_options o = OptionsOf(c);
    vqsort_tracker* frames = vqsort_create(&o);
    vqsort_tracker* table = vqsort_create(&o);

    std::vector<int32_t> counts = s.counts;
    counts.resize(kFrames + kTrailing, 0);
    const int64_t room = Room(s, 0, kFrames);
    std::vector<vqsort_track> rec(static_cast<size_t>(room) + 1);
    std::vector<int64_t> rec_frame(rec.size());
    const int64_t m = vqsort_track_frames(frames, s.dets.data(), counts.data(), kFrames + kTrailing,
                                          rec.data(), room, rec_frame.data());
    ASSERT_GT(m, 0);
    std::vector<double> out(static_cast<size_t>(n_rows + 1) * VQSORT_OUT_ROW_COLUMNS, -7.0);
    int64_t bad = -1;
    const size_t before = AllocationCount();
    const int64_t n = vqsort_track_rows(table, rows.data(), n_rows, 7, kFrames + kTrailing,
                                        out.data(), n_rows, &bad);
    ASSERT_EQ(AllocationCount(), before);
    ASSERT_EQ(n, m) << vqsort_strerror(static_cast<int>(n));
    EXPECT_EQ(bad, -1) << "bad_row is written only for a refused row";
    for (int64_t k = 0; k < m; ++k) {
        const double* r = &out[static_cast<size_t>(k) * VQSORT_OUT_ROW_COLUMNS];
        const vqsort_track& t = rec[static_cast<size_t>(k)];
        const int64_t f = rec_frame[static_cast<size_t>(k)];
        const double want[VQSORT_OUT_ROW_COLUMNS] = {
            static_cast<double>(f + 1),
            t.left,
            t.top,
            t.right,
            t.bottom,
            static_cast<double>(t.uid),
            t.confidence,
            static_cast<double>(t.class_id),
            static_cast<double>(s.starts[f] + t.detection)};
        for (int j = 0; j < VQSORT_OUT_ROW_COLUMNS; ++j)
            ASSERT_EQ(std::memcmp(&r[j], &want[j], sizeof(double)), 0)
                << "row " << k << " column " << j << ": " << r[j] << " against " << want[j];
    }
    EXPECT_EQ(out[static_cast<size_t>(m) * VQSORT_OUT_ROW_COLUMNS], -7.0);
    EXPECT_EQ(vqsort_next_uid(table), vqsort_next_uid(frames));
    // One more frame: the same tracks took it.
    const double next[7] = {
        1, s.dets[0].left, s.dets[0].top, s.dets[0].right, s.dets[0].bottom, 1.0, 0};
    double a[VQSORT_OUT_ROW_COLUMNS];
    vqsort_track b[1];
    ASSERT_EQ(vqsort_track_rows(table, next, 1, 7, 0, a, 1, nullptr),
              vqsort_update(frames, &s.dets[0], 1, b, 1));
    vqsort_destroy(frames);
    vqsort_destroy(table);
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

struct RowRefusal {
    const char* name;
    int64_t code;
    int64_t bad_row;  // -1: none written
    int width;
    int64_t n_frames;
    int64_t capacity;
    int spoil_row, spoil_column;
    double spoil;
};

const double kNaND = std::numeric_limits<double>::quiet_NaN();

// Three frames in rows of seven: the refusals of vqsort_track_rows, each decided before the first
// frame is tracked, the faulty row named.
const RowRefusal kRowRefusals[] = {
    {"frame_zero", VQSORT_E_FRAME, 0, 7, 0, 8, 0, 0, 0.0},
    {"fractional_frame", VQSORT_E_FRAME, 2, 7, 0, 8, 2, 0, 2.5},
    {"nan_frame", VQSORT_E_FRAME, 3, 7, 0, 8, 3, 0, kNaND},
    {"frame_before_the_row_above", VQSORT_E_FRAME, 3, 7, 0, 8, 3, 0, 1.0},
    {"frame_beyond_the_largest", VQSORT_E_FRAME, 3, 7, 0, 8, 3, 0, VQSORT_MAX_FRAME + 1.0},
    {"nan_confidence_in_the_last_row", VQSORT_E_CONFIDENCE, 3, 7, 0, 8, 3, 5, kNaND},
    {"fractional_class", VQSORT_E_CLASS, 1, 7, 0, 8, 1, 6, 1.5},
    {"class_beyond_int32", VQSORT_E_CLASS, 2, 7, 0, 8, 2, 6, 3e9},
    {"four_columns", VQSORT_E_COUNT, -1, 4, 0, 8, 0, 0, 1.0},
    {"eight_columns", VQSORT_E_COUNT, -1, 8, 0, 8, 0, 0, 1.0},
    {"negative_frame_count", VQSORT_E_COUNT, -1, 7, -1, 8, 0, 0, 1.0},
    {"frame_count_beyond_the_largest", VQSORT_E_COUNT, -1, 7, VQSORT_MAX_FRAME + 1, 8, 0, 0, 1.0},
    {"room_for_one_record_less", VQSORT_E_CAPACITY, -1, 7, 0, 3, 0, 0, 1.0},
};

TEST(TrackRowsRefusals, NameTheRowAndChangeNothing) {
    // Frames 1, 1, 3, 3: frame 2 has no rows.
    const std::vector<double> good = {1, 0, 0, 10, 10, 0.9, 0, 1, 50, 50, 60, 60, 0.8, 0,
                                      3, 1, 1, 11, 11, 0.9, 0, 3, 50, 50, 60, 60, 0.7, 0};
    for (const RowRefusal& c : kRowRefusals) {
        SCOPED_TRACE(c.name);
        std::vector<double> rows = good;
        rows[static_cast<size_t>(c.spoil_row * 7 + c.spoil_column)] = c.spoil;
        vqsort_tracker* t = vqsort_create(nullptr);
        vqsort_tracker* twin = vqsort_create(nullptr);
        std::vector<double> out(8 * VQSORT_OUT_ROW_COLUMNS, -7.0);
        ASSERT_EQ(vqsort_track_rows(t, good.data(), 2, 7, 0, out.data(), 8, nullptr), 2);
        ASSERT_EQ(vqsort_track_rows(twin, good.data(), 2, 7, 0, out.data(), 8, nullptr), 2);
        std::fill(out.begin(), out.end(), -7.0);
        int64_t bad = -1;
        // The rows are read as rows of `width`; past the four rows of seven there is nothing.
        const int64_t n_rows = static_cast<int64_t>(rows.size()) / std::max(c.width, 1);
        EXPECT_EQ(vqsort_track_rows(t, rows.data(), n_rows, c.width, c.n_frames, out.data(),
                                    c.capacity, &bad),
                  c.code);
        EXPECT_EQ(bad, c.bad_row);
        EXPECT_EQ(out, std::vector<double>(8 * VQSORT_OUT_ROW_COLUMNS, -7.0));
        EXPECT_EQ(vqsort_next_uid(t), vqsort_next_uid(twin));
        std::vector<double> a(8 * VQSORT_OUT_ROW_COLUMNS), b(a.size());
        const int64_t ma = vqsort_track_rows(t, good.data(), 4, 7, 0, a.data(), 8, nullptr);
        ASSERT_EQ(ma, vqsort_track_rows(twin, good.data(), 4, 7, 0, b.data(), 8, nullptr));
        EXPECT_EQ(a, b);
        vqsort_destroy(t);
        vqsort_destroy(twin);
    }
    double out[VQSORT_OUT_ROW_COLUMNS];
    EXPECT_EQ(vqsort_track_rows(nullptr, nullptr, 0, 7, 0, out, 0, nullptr), VQSORT_E_NULL);
    vqsort_tracker* t = vqsort_create(nullptr);
    EXPECT_EQ(vqsort_track_rows(t, nullptr, 1, 7, 0, out, 1, nullptr), VQSORT_E_NULL);
    EXPECT_EQ(vqsort_track_rows(t, nullptr, 0, 7, 0, nullptr, 0, nullptr), VQSORT_E_NULL);
    EXPECT_EQ(vqsort_track_rows(t, nullptr, 0, 7, 5, out, 0, nullptr), 0) << "5 empty frames";
    vqsort_destroy(t);
}

// Five and six columns: confidence 1 and class 0 where the rows have none; a row's class and
// confidence come back as given.
TEST(TrackRowsRefusals, NarrowRowsTakeTheDefaults) {
    const double five[] = {1, 0, 0, 10, 10, 2, 5, 5, 20, 20};
    const double six[] = {1, 0, 0, 10, 10, 0.25, 2, 5, 5, 20, 20, 0.5};
    const double seven[] = {1, 0, 0, 10, 10, 0.25, -3};
    vqsort_tracker* t = vqsort_create(nullptr);
    double out[2 * VQSORT_OUT_ROW_COLUMNS];
    ASSERT_EQ(vqsort_track_rows(t, five, 2, 5, 0, out, 2, nullptr), 2);
    EXPECT_EQ(out[6], 1.0);
    EXPECT_EQ(out[7], 0.0);
    EXPECT_EQ(out[VQSORT_OUT_ROW_COLUMNS + 0], 2.0);
    EXPECT_EQ(out[VQSORT_OUT_ROW_COLUMNS + 8], 1.0) << "the row it came from";
    ASSERT_EQ(vqsort_reset(t), VQSORT_OK);
    ASSERT_EQ(vqsort_track_rows(t, six, 2, 6, 0, out, 2, nullptr), 2);
    EXPECT_EQ(out[6], 0.25);
    EXPECT_EQ(out[VQSORT_OUT_ROW_COLUMNS + 6], 0.5);
    ASSERT_EQ(vqsort_reset(t), VQSORT_OK);
    ASSERT_EQ(vqsort_track_rows(t, seven, 1, 7, 0, out, 1, nullptr), 1);
    EXPECT_EQ(out[7], -3.0);
    EXPECT_EQ(out[5], 1.0) << "the first uid";
    vqsort_destroy(t);
}

}  // namespace
