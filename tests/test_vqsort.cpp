// The C interface: the same tracker as the entry functions frame for frame, ids unique over a
// video, the 100-detection cap, error codes that leave the tracker as it was, options and quiet
// handles.
#include <gtest/gtest.h>

#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/Scene.h"
#include "support/TrackerUtil.h"
#include "vqsort.h"

using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLog;
using logcapture::LogLine;
using logcapture::LogTexts;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

vqsort_detection Det(float left, float top, float right, float bottom, float confidence = 1.0f,
                     int32_t class_id = 0) {
    return vqsort_detection{left, top, right, bottom, confidence, class_id};
}

// The k-th of up to 400 boxes that pairwise do not overlap (20 per row, pitch 20, side 10).
vqsort_detection GridDet(int k, float confidence = 1.0f, int32_t class_id = 0) {
    const float x = static_cast<float>(k % 20) * 20.0f;
    const float y = static_cast<float>(k / 20) * 20.0f;
    return Det(x, y, x + 10.0f, y + 10.0f, confidence, class_id);
}

vqsort_options Options(uint64_t first_uid = 1, int32_t quiet = 1) {
    vqsort_options o;
    vqsort_options_init(&o);
    o.first_uid = first_uid;
    o.quiet = quiet;
    return o;
}

// A handle released at the end of the scope.
class CTracker {
public:
    explicit CTracker(const vqsort_options* o = nullptr) : t_(vqsort_create(o)) {
        EXPECT_NE(t_, nullptr);
    }
    explicit CTracker(const vqsort_options& o) : CTracker(&o) {}
    ~CTracker() { vqsort_destroy(t_); }
    CTracker(const CTracker&) = delete;
    CTracker& operator=(const CTracker&) = delete;
    vqsort_tracker* get() const { return t_; }
    // One frame with room for every track; the records written, or empty on an error.
    std::vector<vqsort_track> Frame(const std::vector<vqsort_detection>& d) {
        std::vector<vqsort_track> out(std::max<size_t>(d.size(), 1));
        const int n = vqsort_update(t_, d.data(), static_cast<int>(d.size()), out.data(),
                                    static_cast<int>(out.size()));
        EXPECT_GE(n, 0) << vqsort_strerror(n);
        out.resize(static_cast<size_t>(std::max(n, 0)));
        return out;
    }

private:
    vqsort_tracker* t_;
};

bool SameBits(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

// ---------------------------------------------------------------------------------------------
// The same tracker as VqSORTProcess.

// The cap as the reference applies it: the 100 most confident, the earlier index first among
// equal confidences, in their original order. A plain sort, unlike the library's bounded heap.
std::vector<int> ReferenceCap(const std::vector<vqsort_detection>& d, float min_confidence) {
    std::vector<int> idx;
    for (int i = 0; i < static_cast<int>(d.size()); ++i)
        if (d[static_cast<size_t>(i)].confidence >= min_confidence) idx.push_back(i);
    if (idx.size() <= static_cast<size_t>(VQSORT_MAX_DETECTIONS)) return idx;
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
        return d[static_cast<size_t>(a)].confidence > d[static_cast<size_t>(b)].confidence;
    });
    idx.resize(VQSORT_MAX_DETECTIONS);
    std::sort(idx.begin(), idx.end());
    return idx;
}

struct DifferentialCase {
    const char* name;
    uint64_t seed;
    long frames;
    uint64_t first_uid;
    float min_confidence;
};

void PrintTo(const DifferentialCase& c, std::ostream* os) {
    *os << c.name;
}

class Differential : public testing::TestWithParam<DifferentialCase> {};

// Long random scenes (ring wraps, resets, empty frames, crowds, degenerate boxes) through a C
// handle and through VqSORTProcess on the capped list: every frame lists the same tracks, slots,
// boxes, states and hits, with the caller's index, confidence and class of each detection. The
// uids follow the rule: a new one exactly when a track starts, counted up from first_uid, never
// one twice until a reset. Some frames get extra clutter past 100 detections, and some share
// one buffer between the detections and the output.
TEST_P(Differential, MatchesTheEntryFunctionsFrameByFrame) {
    const DifferentialCase& c = GetParam();
    vqsort_options o = Options(c.first_uid);
    o.min_confidence = c.min_confidence;
    CTracker ct(o);
    trackerutil::Handle ref;
    scene::Scene scene(c.seed);
    scene::SceneRng rng(c.seed ^ 0x5DEECE66Dull);
    scene::SceneStep step;

    uint64_t slot_uid[VQSORT_MAX_TRACKS] = {};
    uint64_t next_uid = c.first_uid;
    std::set<uint64_t> issued;
    long capped_frames = 0, wraps_seen = 0, shared_frames = 0;  // slot reuses: wraps_seen
    std::vector<vqsort_detection> dets;
    std::vector<unsigned char> shared;
    scene::ScopedSilentStdout silent;  // VqSORTProcess prints a line per frame
    for (long f = 0; f < c.frames; ++f) {
        SCOPED_TRACE(testing::Message() << c.name << " frame " << f);
        if (f % 256 == 0) ClearLog();
        scene.Next(&step);
        if (step.reset) {
            ASSERT_EQ(vqsort_reset(ct.get()), VQSORT_OK);
            ASSERT_EQ(VqSORTReset(ref.get()), 0);
            ASSERT_EQ(vqsort_next_uid(ct.get()), c.first_uid);
            next_uid = c.first_uid;
            issued.clear();
            continue;
        }
        const int scene_count = std::min(std::max(step.detections.count, 0), VQSORT_BOXES_MAX);
        dets.clear();
        for (int i = 0; i < scene_count; ++i) {
            const BBox& b = step.detections.boxes[i];
            // Few distinct values, so that the cap meets ties.
            dets.push_back(Det(b.left, b.top, b.right, b.bottom,
                               static_cast<float>(rng.Below(6)) * 0.25f, b.attribute));
        }
        if (rng.OneIn(15)) {
            const int clutter = 1 + rng.Below(60);
            for (int i = 0; i < clutter; ++i) {
                const float x = rng.Range(0.0f, 1900.0f), y = rng.Range(0.0f, 1000.0f);
                const size_t at = static_cast<size_t>(rng.Below(static_cast<int>(dets.size()) + 1));
                dets.insert(dets.begin() + static_cast<long>(at),
                            Det(x, y, x + rng.Range(5.0f, 80.0f), y + rng.Range(5.0f, 80.0f),
                                static_cast<float>(rng.Below(6)) * 0.25f, -1 - i));
            }
        }
        const std::vector<int> kept = ReferenceCap(dets, c.min_confidence);
        if (dets.size() > static_cast<size_t>(VQSORT_MAX_DETECTIONS)) ++capped_frames;

        BBoxes in = trackerutil::List({});
        for (size_t k = 0; k < kept.size(); ++k) {
            const vqsort_detection& d = dets[static_cast<size_t>(kept[k])];
            in.boxes[in.count++] = BBox{d.left, d.right, d.top, d.bottom, static_cast<int>(k), 0};
        }
        BBoxes ref_out = trackerutil::List({});
        const bool reuse = step.reuse_list;
        ASSERT_EQ(VqSORTProcess(ref.get(), &in, reuse ? &in : &ref_out), 0);
        if (reuse) ref_out = in;

        // The detections, and the output written over them when the scene says so.
        const size_t det_bytes = dets.size() * sizeof(vqsort_detection);
        const size_t out_bytes = std::max<size_t>(kept.size(), 1) * sizeof(vqsort_track);
        shared.assign(std::max(det_bytes, out_bytes) + alignof(vqsort_track), 0);
        void* base = shared.data();
        size_t space = shared.size();
        base = std::align(alignof(vqsort_track), out_bytes, base, space);
        vqsort_detection* d_arg = reinterpret_cast<vqsort_detection*>(base);
        if (!dets.empty()) std::memcpy(d_arg, dets.data(), det_bytes);
        std::vector<vqsort_track> own(kept.size() + 1);
        vqsort_track* out = reuse ? reinterpret_cast<vqsort_track*>(base) : own.data();
        shared_frames += reuse;
        const int n = vqsort_update(ct.get(), d_arg, static_cast<int>(dets.size()), out,
                                    static_cast<int>(kept.size()));
        ASSERT_EQ(n, ref_out.count) << vqsort_strerror(n);

        for (int k = 0; k < n; ++k) {
            const vqsort_track& r = out[k];
            const BBox& b = ref_out.boxes[k];
            ASSERT_EQ(r.slot, b.id) << "record " << k;
            const int det = kept[static_cast<size_t>(b.attribute)];
            ASSERT_EQ(r.detection, det) << "record " << k;
            const vqsort_detection& src = dets[static_cast<size_t>(det)];
            const float box[4] = {b.left, b.top, b.right, b.bottom};
            ASSERT_TRUE(SameBits(&r.left, box, sizeof(box))) << "record " << k;
            ASSERT_TRUE(SameBits(r.filtered, box, sizeof(box))) << "record " << k;
            ASSERT_TRUE(SameBits(&r.confidence, &src.confidence, sizeof(float)));
            ASSERT_EQ(r.class_id, src.class_id);
            const Track* t = ref.slot(b.id);
            ASSERT_EQ(r.state, t->state);
            ASSERT_EQ(r.hits, t->hits);
            ASSERT_EQ(r.time_since_update, 0);
            if (r.hits == 1) {
                if (slot_uid[r.slot] != 0) ++wraps_seen;  // the slot held another track
                ASSERT_EQ(r.uid, next_uid) << "a new track takes the next uid";
                ASSERT_TRUE(issued.insert(r.uid).second) << "uid " << r.uid << " twice";
                slot_uid[r.slot] = next_uid++;
            } else {
                ASSERT_EQ(r.uid, slot_uid[r.slot]) << "a track keeps its uid";
            }
        }
        ASSERT_EQ(vqsort_next_uid(ct.get()), next_uid);
    }
    ClearLog();
    // The scene did reach what this test is about.
    EXPECT_GT(capped_frames, 0);
    EXPECT_GT(wraps_seen, 0);
    EXPECT_GT(shared_frames, 0);
}

const DifferentialCase kDifferentialCases[] = {
    {"seed1", 1, 6000, 1, -kInf},
    {"seed7_uids_from_2e40", 7, 6000, 1ull << 40, -kInf},
    {"seed42_min_confidence", 42, 6000, 5, 0.5f},
};

INSTANTIATE_TEST_SUITE_P(Scenes, Differential, testing::ValuesIn(kDifferentialCases),
                         [](const testing::TestParamInfo<DifferentialCase>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Uids.

// 100 tracks fill the ring; the next frame pairs 99 of them and brings one new detection, which
// the ring hands slot 0, whose track was paired in that very frame. The new track gets a new uid
// in slot 0; the old one is gone. A reset starts the uids again from first_uid.
TEST(CUids, ANewTrackInALiveSlotGetsANewUidAndResetRestarts) {
    const uint64_t first = 1000;
    const vqsort_options o = Options(first);
    CTracker t(o);
    std::vector<vqsort_detection> frame1;
    for (int k = 0; k < 100; ++k) frame1.push_back(GridDet(k));
    const std::vector<vqsort_track> r1 = t.Frame(frame1);
    ASSERT_EQ(r1.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(r1[k].slot, k);
        EXPECT_EQ(r1[k].uid, first + static_cast<uint64_t>(k));
        EXPECT_EQ(r1[k].hits, 1);
        EXPECT_EQ(r1[k].state, VQSORT_TENTATIVE);
    }
    EXPECT_EQ(vqsort_next_uid(t.get()), first + 100);

    std::vector<vqsort_detection> frame2(frame1.begin(), frame1.begin() + 99);
    frame2.push_back(GridDet(300));  // far from every track: starts one
    const std::vector<vqsort_track> r2 = t.Frame(frame2);
    ASSERT_EQ(r2.size(), 99u);  // slot 0's old track was updated, then replaced
    EXPECT_EQ(r2[0].slot, 0);
    EXPECT_EQ(r2[0].detection, 99);
    EXPECT_EQ(r2[0].hits, 1);
    EXPECT_EQ(r2[0].uid, first + 100);
    for (int k = 1; k < 99; ++k) {
        EXPECT_EQ(r2[k].slot, k);
        EXPECT_EQ(r2[k].detection, k);
        EXPECT_EQ(r2[k].hits, 2);
        EXPECT_EQ(r2[k].uid, first + static_cast<uint64_t>(k));
    }
    EXPECT_EQ(vqsort_next_uid(t.get()), first + 101);

    ASSERT_EQ(vqsort_reset(t.get()), VQSORT_OK);
    EXPECT_EQ(vqsort_next_uid(t.get()), first);
    const std::vector<vqsort_track> r3 = t.Frame({GridDet(5), GridDet(6)});
    ASSERT_EQ(r3.size(), 2u);
    EXPECT_EQ(r3[0].uid, first);
    EXPECT_EQ(r3[1].uid, first + 1);
    EXPECT_EQ(r3[0].slot, 0);
}

// A track keeps its uid through confirmation and frames without a box; handles count apart.
TEST(CUids, ATrackKeepsItsUidAndHandlesCountApart) {
    CTracker a, b;
    EXPECT_EQ(vqsort_next_uid(a.get()), 1u);
    std::vector<vqsort_track> r;
    for (int f = 0; f < 3; ++f) r = a.Frame({GridDet(0), GridDet(1)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].uid, 1u);
    EXPECT_EQ(r[1].uid, 2u);
    EXPECT_EQ(r[0].state, VQSORT_CONFIRMED);
    EXPECT_EQ(r[0].hits, 3);
    EXPECT_TRUE(a.Frame({}).empty());  // unseen for a frame, still alive (Confirmed)
    r = a.Frame({GridDet(1)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, 2u);
    EXPECT_EQ(r[0].slot, 1);
    EXPECT_EQ(vqsort_next_uid(a.get()), 3u);
    r = b.Frame({GridDet(7)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, 1u);
    EXPECT_EQ(vqsort_next_uid(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// The cap and the index mapping.

struct CapCase {
    const char* name;
    int n;
    std::function<float(int)> confidence;
    float min_confidence;
    std::vector<int> dropped;  // indices not kept; every other one is kept
};

// On a fresh tracker every kept detection starts a track, in the kept order: the records list
// exactly the kept indices, ascending, each with its own box, confidence and class.
TEST(CCap, KeepsTheMostConfidentInTheirOriginalOrder) {
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const CapCase cases[] = {
        {"few", 5, [](int i) { return static_cast<float>(i % 2); }, -kInf, {}},
        {"none", 0, [](int) { return 0.0f; }, -kInf, {}},
        {"exactly_100", 100, [](int i) { return static_cast<float>(i); }, -kInf, {}},
        {"101_all_equal_drops_the_last", 101, [](int) { return 0.5f; }, -kInf, {100}},
        {"101_last_most_confident", 101, [](int i) { return i == 100 ? 0.9f : 0.5f; }, -kInf, {99}},
        {"two_least_confident",
         102,
         [](int i) { return i == 0 || i == 50 ? 0.1f : 0.5f; },
         -kInf,
         {0, 50}},
        {"increasing", 110, [](int i) { return static_cast<float>(i); }, -kInf, range(0, 10)},
        {"decreasing", 110, [](int i) { return static_cast<float>(-i); }, -kInf, range(100, 110)},
        {"infinities",
         103,
         [](int i) { return i == 7    ? -kInf
                            : i == 20 ? kInf
                                      : 0.0f; },
         -kInf,
         {7, 101, 102}},
        {"signed_zeros_tie", 101, [](int i) { return i % 2 ? -0.0f : 0.0f; }, -kInf, {100}},
        {"min_confidence_alone",
         6,
         [](int i) { return static_cast<float>(i) * 0.25f; },
         0.5f,
         {0, 1}},
        {"min_confidence_then_cap", 130, [](int i) { return i < 20 ? 0.25f : 0.5f; }, 0.5f,
         join(range(0, 20), range(120, 130))},
        {"min_confidence_keeps_equal", 3, [](int) { return 0.5f; }, 0.5f, {}},
        {"min_confidence_infinite_drops_all_finite",
         4,
         [](int i) { return i == 2 ? kInf : 1e30f; },
         kInf,
         {0, 1, 3}},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        vqsort_options o = Options();
        o.min_confidence = c.min_confidence;
        CTracker t(o);
        std::vector<vqsort_detection> d;
        for (int i = 0; i < c.n; ++i) d.push_back(GridDet(i, c.confidence(i), 1000 + i));
        std::vector<int> want;
        for (int i = 0; i < c.n; ++i)
            if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end())
                want.push_back(i);
        std::vector<vqsort_track> out(want.size() + 1);
        // Room for exactly the kept detections is enough.
        const int n =
            vqsort_update(t.get(), d.data(), c.n, out.data(), static_cast<int>(want.size()));
        ASSERT_EQ(n, static_cast<int>(want.size())) << vqsort_strerror(n);
        for (int k = 0; k < n; ++k) {
            const vqsort_detection& src = d[static_cast<size_t>(want[static_cast<size_t>(k)])];
            EXPECT_EQ(out[k].detection, want[static_cast<size_t>(k)]) << "record " << k;
            EXPECT_EQ(out[k].slot, k);
            EXPECT_TRUE(SameBits(&out[k].left, &src.left, 4 * sizeof(float)));
            EXPECT_TRUE(SameBits(&out[k].confidence, &src.confidence, sizeof(float)));
            EXPECT_EQ(out[k].class_id, src.class_id);
        }
    }
}

// The kept detections are tracked in their original order, so a pairing over the cap is the
// one the tracker finds for the capped list: two detections compete for one track, and the
// earlier of the two kept ones wins even where a more confident one comes later.
TEST(CCap, PairsInTheOriginalOrderOfTheKeptDetections) {
    CTracker t;
    for (int f = 0; f < 3; ++f) ASSERT_EQ(t.Frame({Det(0, 0, 100, 100)}).size(), 1u);
    std::vector<vqsort_detection> d;
    d.push_back(Det(2, 0, 102, 100, 0.2f));  // index 0: overlaps the track, least confident kept
    for (int i = 1; i < 100; ++i) d.push_back(GridDet(100 + i, i == 1 ? 0.1f : 0.9f));
    d.push_back(Det(1, 0, 101, 100, 0.95f));  // index 100: overlaps it better, most confident
    // Index 1 (0.1) is the one dropped; detections 0 and 100 both stay.
    const std::vector<vqsort_track> r = t.Frame(d);
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(r[0].slot, 0);
    EXPECT_EQ(r[0].detection, 0) << "the earlier kept detection pairs with the track";
    EXPECT_EQ(r[0].hits, 4);
    for (const vqsort_track& x : r) EXPECT_NE(x.detection, 1);
}

// ---------------------------------------------------------------------------------------------
// Errors.

constexpr unsigned char kUntouched = 0x5A;

struct ErrorCase {
    const char* name;
    bool null_tracker;
    bool null_detections;
    bool null_out;
    int n;  // detections passed (the array holds max(n, 0) + 50)
    int capacity;
    float min_confidence;
    std::function<void(std::vector<vqsort_detection>*)> edit;
    int want;
};

// Every error: its code, its message, the output array untouched, and the tracker as it was:
// the next frame gives what a twin handle that never saw the call gives.
TEST(CErrors, EveryCodeLeavesTheTrackerAsItWas) {
    auto nan_at = [](int i) {
        return [i](std::vector<vqsort_detection>* d) {
            (*d)[static_cast<size_t>(i)].confidence = kNaN;
        };
    };
    auto below = [](int count) {
        return [count](std::vector<vqsort_detection>* d) {
            for (int i = 0; i < count; ++i) (*d)[static_cast<size_t>(i)].confidence = 0.0f;
        };
    };
    const ErrorCase cases[] = {
        {"null_tracker", true, false, false, 3, 3, -kInf, nullptr, VQSORT_E_NULL},
        {"null_detections", false, true, false, 3, 3, -kInf, nullptr, VQSORT_E_NULL},
        {"null_out", false, false, true, 3, 3, -kInf, nullptr, VQSORT_E_NULL},
        {"null_out_no_detections", false, false, true, 0, 0, -kInf, nullptr, VQSORT_E_NULL},
        {"negative_count", false, false, false, -1, 3, -kInf, nullptr, VQSORT_E_COUNT},
        {"most_negative_count", false, false, false, INT_MIN, 3, -kInf, nullptr, VQSORT_E_COUNT},
        {"negative_count_null_detections", false, true, false, -2, 3, -kInf, nullptr,
         VQSORT_E_COUNT},
        {"capacity_one_short", false, false, false, 3, 2, -kInf, nullptr, VQSORT_E_CAPACITY},
        {"capacity_zero", false, false, false, 3, 0, -kInf, nullptr, VQSORT_E_CAPACITY},
        {"capacity_negative", false, false, false, 0, -1, -kInf, nullptr, VQSORT_E_CAPACITY},
        {"capacity_below_the_cap", false, false, false, 140, 99, -kInf, nullptr, VQSORT_E_CAPACITY},
        {"capacity_below_after_min_confidence", false, false, false, 6, 3, 0.5f, below(2),
         VQSORT_E_CAPACITY},
        {"nan_first", false, false, false, 3, 3, -kInf, nan_at(0), VQSORT_E_CONFIDENCE},
        {"nan_last_of_many", false, false, false, 140, 140, -kInf, nan_at(139),
         VQSORT_E_CONFIDENCE},
        {"nan_below_min_confidence", false, false, false, 6, 6, 0.5f,
         [](std::vector<vqsort_detection>* d) { (*d)[1].confidence = kNaN; }, VQSORT_E_CONFIDENCE},
    };
    std::set<std::string> messages;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        vqsort_options o = Options();
        o.min_confidence = c.min_confidence;
        CTracker a(o), twin(o);
        // Some history: tracks of every state, the ring part-way round.
        const std::vector<vqsort_detection> warm = {GridDet(0), GridDet(1), GridDet(2)};
        for (int f = 0; f < 4; ++f) {
            a.Frame(warm);
            twin.Frame(warm);
        }
        a.Frame({GridDet(0), GridDet(9)});
        twin.Frame({GridDet(0), GridDet(9)});

        std::vector<vqsort_detection> d;
        for (int i = 0; i < std::max(c.n, 0) + 50; ++i) d.push_back(GridDet(i, 1.0f, i));
        if (c.edit) c.edit(&d);
        std::vector<vqsort_track> out(200);
        std::memset(out.data(), kUntouched, out.size() * sizeof(vqsort_track));
        const int r = vqsort_update(c.null_tracker ? nullptr : a.get(),
                                    c.null_detections ? nullptr : d.data(), c.n,
                                    c.null_out ? nullptr : out.data(), c.capacity);
        EXPECT_EQ(r, c.want) << vqsort_strerror(r);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
        EXPECT_TRUE(std::all_of(p, p + out.size() * sizeof(vqsort_track), [](unsigned char b) {
            return b == kUntouched;
        })) << "an error wrote to the output";
        messages.insert(vqsort_strerror(r));

        EXPECT_EQ(vqsort_next_uid(a.get()), vqsort_next_uid(twin.get()));
        const std::vector<vqsort_detection> next = {GridDet(0), GridDet(1), GridDet(30)};
        const std::vector<vqsort_track> ra = a.Frame(next), rt = twin.Frame(next);
        ASSERT_EQ(ra.size(), rt.size());
        EXPECT_TRUE(SameBits(ra.data(), rt.data(), ra.size() * sizeof(vqsort_track)));
    }
    EXPECT_EQ(messages.size(), 4u) << "one message per code used here";
}

// A null array with no detections is an empty frame, not an error: tracks age and unpaired
// Tentative ones go.
TEST(CErrors, NullDetectionsWithCountZeroIsAnEmptyFrame) {
    CTracker t;
    t.Frame({GridDet(0)});
    vqsort_track out[1];
    EXPECT_EQ(vqsort_update(t.get(), nullptr, 0, out, 0), 0);
    EXPECT_EQ(t.Frame({GridDet(0)})[0].hits, 1) << "the Tentative track was retired";
}

TEST(CErrors, EveryCodeHasItsOwnMessage) {
    const int codes[] = {VQSORT_E_NULL,       VQSORT_E_COUNT,   VQSORT_E_CAPACITY,
                         VQSORT_E_CONFIDENCE, VQSORT_E_OPTIONS, VQSORT_E_FAILED,
                         VQSORT_E_NOMEM,      VQSORT_E_FRAME,   VQSORT_E_CLASS};
    std::set<std::string> seen;
    for (int code : codes) {
        const char* m = vqsort_strerror(code);
        ASSERT_NE(m, nullptr);
        EXPECT_GT(std::strlen(m), 5u) << code;
        EXPECT_TRUE(seen.insert(m).second) << "shared message for " << code << ": " << m;
    }
    const std::string success = vqsort_strerror(VQSORT_OK);
    EXPECT_EQ(seen.count(success), 0u);
    EXPECT_EQ(vqsort_strerror(37), success) << "a track count is success";
    const std::string unknown = vqsort_strerror(VQSORT_E_CLASS - 1);  // past the last code
    EXPECT_EQ(seen.count(unknown), 0u);
    EXPECT_NE(unknown, success);
    EXPECT_EQ(vqsort_strerror(INT_MIN), unknown);
}

TEST(CErrors, NullHandlesAreRefusedOrIgnored) {
    EXPECT_EQ(vqsort_reset(nullptr), VQSORT_E_NULL);
    vqsort_destroy(nullptr);
    EXPECT_EQ(vqsort_next_uid(nullptr), 0u);
}

// Storage that runs out while a handle is created: NULL, and nothing left behind (the sanitizer
// lane checks for leaks); the first success is a working handle.
TEST(CErrors, CreateFailsCleanlyWhenStorageRunsOut) {
    for (size_t nth = 1;; ++nth) {
        ASSERT_LT(nth, 10000u) << "create never succeeded";
        FailNthAllocation(nth);
        const size_t failed_before = FailedAllocationCount();
        vqsort_tracker* t = vqsort_create(nullptr);
        const bool hit = FailedAllocationCount() != failed_before;
        FailNthAllocation(0);
        if (!hit) {
            ASSERT_NE(t, nullptr);
            vqsort_detection d = GridDet(0);
            vqsort_track out;
            EXPECT_EQ(vqsort_update(t, &d, 1, &out, 1), 1);
            EXPECT_EQ(out.uid, 1u);
            vqsort_destroy(t);
            break;
        }
        EXPECT_EQ(t, nullptr) << "allocation " << nth;
    }
}

// ---------------------------------------------------------------------------------------------
// Options.

TEST(COptions, DefaultsAreTheFixedTracker) {
    vqsort_options o;
    std::memset(&o, 0xFF, sizeof(o));
    vqsort_options_init(&o);
    EXPECT_EQ(o.struct_size, sizeof(vqsort_options));
    EXPECT_EQ(o.first_uid, 1u);
    EXPECT_EQ(o.quiet, 1);
    EXPECT_EQ(o.motion, 0);
    EXPECT_EQ(o.max_age, TRACK_MAX_AGE);
    EXPECT_EQ(o.confirm_hits, TRACK_CONFIRM_HITS);
    EXPECT_EQ(o.class_aware, 0);
    EXPECT_TRUE(std::isinf(o.min_confidence) && o.min_confidence < 0);
    EXPECT_EQ(o.cascade, 1);
    EXPECT_EQ(o.min_score, 0.0f);
    EXPECT_TRUE(std::isinf(o.low_confidence) && o.low_confidence > 0);
    EXPECT_TRUE(std::isinf(o.start_confidence) && o.start_confidence < 0);
    EXPECT_EQ(o.frame_rate, 0.0f);
    EXPECT_EQ(o.max_age_seconds, 0.0f);
    EXPECT_EQ(o.scaled_noise, 0);
    EXPECT_EQ(o.recover_frames, 0);
    EXPECT_EQ(o.recover_seconds, 0.0f);
    EXPECT_EQ(o.recover_min_score, 0.0f);
    EXPECT_EQ(o.recover_size_ratio, 1.5f);
    EXPECT_EQ(o.coast_damping, 1.0f);
    EXPECT_EQ(o.direction_weight, 0.0f);
    EXPECT_EQ(vqsort_options_check(&o), VQSORT_OK);
    EXPECT_EQ(vqsort_options_check(nullptr), VQSORT_OK);
    vqsort_options_init(nullptr);  // a no-op
}

// The sized fills write exactly the caller's record: min(size, sizeof) bytes, struct_size that
// many, and not a byte after. The exported symbols without a size write the 40-byte record of
// hosts built before them. Each fill is checked against guard bytes behind a record of every
// size, and its bytes against the complete record's.
TEST(COptions, SizedFillsNeverWritePastTheCallersRecord) {
    constexpr unsigned char kGuard = 0x5A;
    struct Room {
        unsigned char bytes[sizeof(vqsort_options) + 64];
    };
    vqsort_options full_init;
    vqsort_options_init(&full_init);
    vqsort_options full_mot;
    ASSERT_EQ(vqsort_options_preset(&full_mot, "mot"), VQSORT_OK);
    const uint32_t sizes[] = {0,
                              3,
                              4,
                              20,
                              24,
                              VQSORT_OPTIONS_SIZE_V040,
                              41,
                              56,
                              60,
                              84,
                              87,
                              88,
                              92,
                              95,
                              sizeof(vqsort_options),
                              sizeof(vqsort_options) + 64};
    for (int use_preset = 0; use_preset <= 1; ++use_preset) {
        for (uint32_t size : sizes) {
            SCOPED_TRACE((use_preset ? "preset, size " : "init, size ") + std::to_string(size));
            Room room;
            std::memset(room.bytes, kGuard, sizeof(room.bytes));
            vqsort_options* o = reinterpret_cast<vqsort_options*>(room.bytes);
            if (use_preset)
                ASSERT_EQ(vqsort_options_preset_sized(o, "mot", size), VQSORT_OK);
            else
                vqsort_options_init_sized(o, size);
            const uint32_t kept =
                size < 4 ? 0 : std::min<uint32_t>(size, uint32_t{sizeof(vqsort_options)});
            for (size_t i = kept; i < sizeof(room.bytes); ++i)
                ASSERT_EQ(room.bytes[i], kGuard) << "byte " << i;
            if (kept == 0) continue;
            EXPECT_EQ(o->struct_size, kept);
            const vqsort_options& want = use_preset ? full_mot : full_init;
            EXPECT_EQ(std::memcmp(room.bytes + 4, reinterpret_cast<const unsigned char*>(&want) + 4,
                                  kept - 4),
                      0);
            if (kept >= 20) {
                EXPECT_EQ(vqsort_options_check(o), VQSORT_OK);
            }
        }
    }
    // The symbols themselves (the parentheses keep the header's macros out).
    for (int use_preset = 0; use_preset <= 1; ++use_preset) {
        Room room;
        std::memset(room.bytes, kGuard, sizeof(room.bytes));
        vqsort_options* o = reinterpret_cast<vqsort_options*>(room.bytes);
        if (use_preset)
            ASSERT_EQ((vqsort_options_preset)(o, "general"), VQSORT_OK);
        else
            (vqsort_options_init)(o);
        EXPECT_EQ(o->struct_size, VQSORT_OPTIONS_SIZE_V040);
        for (size_t i = VQSORT_OPTIONS_SIZE_V040; i < sizeof(room.bytes); ++i)
            ASSERT_EQ(room.bytes[i], kGuard) << "byte " << i;
        EXPECT_EQ(o->motion, use_preset);
        EXPECT_EQ(vqsort_options_check(o), VQSORT_OK);
    }
    vqsort_options_init_sized(nullptr, sizeof(vqsort_options));  // a no-op
    EXPECT_EQ(vqsort_options_preset_sized(nullptr, "mot", 88), VQSORT_E_NULL);
}

// Every field is checked; vqsort_create refuses exactly what vqsort_options_check refuses.
TEST(COptions, CheckAndCreateAgree) {
    struct Case {
        const char* name;
        std::function<void(vqsort_options*)> edit;
        int want;
    };
    const Case cases[] = {
        {"defaults", [](vqsort_options*) {}, VQSORT_OK},
        {"first_uid_zero", [](vqsort_options* o) { o->first_uid = 0; }, VQSORT_OK},
        {"first_uid_max", [](vqsort_options* o) { o->first_uid = UINT64_MAX; }, VQSORT_OK},
        {"not_quiet", [](vqsort_options* o) { o->quiet = 0; }, VQSORT_OK},
        {"quiet_2", [](vqsort_options* o) { o->quiet = 2; }, VQSORT_E_OPTIONS},
        {"quiet_negative", [](vqsort_options* o) { o->quiet = -1; }, VQSORT_E_OPTIONS},
        {"motion_2", [](vqsort_options* o) { o->motion = 2; }, VQSORT_E_OPTIONS},
        {"class_aware_7", [](vqsort_options* o) { o->class_aware = 7; }, VQSORT_E_OPTIONS},
        {"motion_1", [](vqsort_options* o) { o->motion = 1; }, VQSORT_OK},
        {"class_aware_1", [](vqsort_options* o) { o->class_aware = 1; }, VQSORT_OK},
        {"max_age_min", [](vqsort_options* o) { o->max_age = VQSORT_MAX_AGE_MIN; }, VQSORT_OK},
        {"max_age_max", [](vqsort_options* o) { o->max_age = VQSORT_MAX_AGE_MAX; }, VQSORT_OK},
        {"confirm_hits_min", [](vqsort_options* o) { o->confirm_hits = VQSORT_CONFIRM_HITS_MIN; },
         VQSORT_OK},
        {"confirm_hits_max", [](vqsort_options* o) { o->confirm_hits = VQSORT_CONFIRM_HITS_MAX; },
         VQSORT_OK},
        {"all_tracking_options",
         [](vqsort_options* o) {
             o->motion = 1;
             o->class_aware = 1;
             o->max_age = 7;
             o->confirm_hits = 1;
         },
         VQSORT_OK},
        {"max_age_0", [](vqsort_options* o) { o->max_age = VQSORT_MAX_AGE_MIN - 1; },
         VQSORT_E_OPTIONS},
        {"max_age_above", [](vqsort_options* o) { o->max_age = VQSORT_MAX_AGE_MAX + 1; },
         VQSORT_E_OPTIONS},
        {"confirm_hits_0", [](vqsort_options* o) { o->confirm_hits = VQSORT_CONFIRM_HITS_MIN - 1; },
         VQSORT_E_OPTIONS},
        {"confirm_hits_above",
         [](vqsort_options* o) { o->confirm_hits = VQSORT_CONFIRM_HITS_MAX + 1; },
         VQSORT_E_OPTIONS},
        {"min_confidence_nan", [](vqsort_options* o) { o->min_confidence = kNaN; },
         VQSORT_E_OPTIONS},
        {"min_confidence_inf", [](vqsort_options* o) { o->min_confidence = kInf; }, VQSORT_OK},
        {"min_confidence_finite", [](vqsort_options* o) { o->min_confidence = 0.3f; }, VQSORT_OK},
        {"one_level", [](vqsort_options* o) { o->cascade = 0; }, VQSORT_OK},
        {"cascade_2", [](vqsort_options* o) { o->cascade = 2; }, VQSORT_E_OPTIONS},
        {"min_score_just_below_1", [](vqsort_options* o) { o->min_score = 0.999f; }, VQSORT_OK},
        {"min_score_1", [](vqsort_options* o) { o->min_score = VQSORT_MIN_SCORE_LIMIT; },
         VQSORT_E_OPTIONS},
        {"min_score_negative", [](vqsort_options* o) { o->min_score = -0.001f; }, VQSORT_E_OPTIONS},
        {"min_score_nan", [](vqsort_options* o) { o->min_score = kNaN; }, VQSORT_E_OPTIONS},
        {"low_band",
         [](vqsort_options* o) {
             o->min_confidence = 0.5f;
             o->low_confidence = 0.1f;
         },
         VQSORT_OK},
        {"low_band_from_minus_infinity",
         [](vqsort_options* o) {
             o->min_confidence = 0.5f;
             o->low_confidence = -kInf;
         },
         VQSORT_OK},
        {"low_without_a_floor_above", [](vqsort_options* o) { o->low_confidence = 0.1f; },
         VQSORT_E_OPTIONS},
        {"low_equal_to_the_floor",
         [](vqsort_options* o) {
             o->min_confidence = 0.5f;
             o->low_confidence = 0.5f;
         },
         VQSORT_E_OPTIONS},
        {"low_nan",
         [](vqsort_options* o) {
             o->min_confidence = 0.5f;
             o->low_confidence = kNaN;
         },
         VQSORT_E_OPTIONS},
        {"start_above_everything", [](vqsort_options* o) { o->start_confidence = kInf; },
         VQSORT_OK},
        {"start_nan", [](vqsort_options* o) { o->start_confidence = kNaN; }, VQSORT_E_OPTIONS},
        {"frame_rate_max", [](vqsort_options* o) { o->frame_rate = VQSORT_FRAME_RATE_MAX; },
         VQSORT_OK},
        {"frame_rate_above", [](vqsort_options* o) { o->frame_rate = 1000.5f; }, VQSORT_E_OPTIONS},
        {"frame_rate_negative", [](vqsort_options* o) { o->frame_rate = -1.0f; }, VQSORT_E_OPTIONS},
        {"frame_rate_nan", [](vqsort_options* o) { o->frame_rate = kNaN; }, VQSORT_E_OPTIONS},
        {"seconds_without_frame_rate", [](vqsort_options* o) { o->max_age_seconds = 2.0f; },
         VQSORT_OK},
        {"seconds_max",
         [](vqsort_options* o) {
             o->frame_rate = 30.0f;
             o->max_age_seconds = VQSORT_SECONDS_MAX;
         },
         VQSORT_OK},
        {"seconds_inf", [](vqsort_options* o) { o->max_age_seconds = kInf; }, VQSORT_E_OPTIONS},
        {"seconds_negative", [](vqsort_options* o) { o->max_age_seconds = -0.5f; },
         VQSORT_E_OPTIONS},
        {"scaled_noise_with_motion",
         [](vqsort_options* o) {
             o->motion = 1;
             o->scaled_noise = 1;
         },
         VQSORT_OK},
        {"scaled_noise_without_motion", [](vqsort_options* o) { o->scaled_noise = 1; },
         VQSORT_E_OPTIONS},
        {"scaled_noise_2",
         [](vqsort_options* o) {
             o->motion = 1;
             o->scaled_noise = 2;
         },
         VQSORT_E_OPTIONS},
        {"recover_max", [](vqsort_options* o) { o->recover_frames = VQSORT_MAX_AGE_MAX; },
         VQSORT_OK},
        {"recover_above", [](vqsort_options* o) { o->recover_frames = VQSORT_MAX_AGE_MAX + 1; },
         VQSORT_E_OPTIONS},
        {"recover_negative", [](vqsort_options* o) { o->recover_frames = -1; }, VQSORT_E_OPTIONS},
        {"recover_seconds_nan", [](vqsort_options* o) { o->recover_seconds = kNaN; },
         VQSORT_E_OPTIONS},
        {"recover_score_lowest",
         [](vqsort_options* o) { o->recover_min_score = VQSORT_RECOVER_SCORE_MIN; }, VQSORT_OK},
        {"recover_score_below", [](vqsort_options* o) { o->recover_min_score = -1.01f; },
         VQSORT_E_OPTIONS},
        {"recover_score_1", [](vqsort_options* o) { o->recover_min_score = 1.0f; },
         VQSORT_E_OPTIONS},
        {"recover_ratio_1", [](vqsort_options* o) { o->recover_size_ratio = 1.0f; }, VQSORT_OK},
        {"recover_ratio_inf", [](vqsort_options* o) { o->recover_size_ratio = kInf; }, VQSORT_OK},
        {"recover_ratio_below_1", [](vqsort_options* o) { o->recover_size_ratio = 0.99f; },
         VQSORT_E_OPTIONS},
        {"recover_ratio_nan", [](vqsort_options* o) { o->recover_size_ratio = kNaN; },
         VQSORT_E_OPTIONS},
        {"coast_damping_with_motion",
         [](vqsort_options* o) {
             o->motion = 1;
             o->coast_damping = 0.5f;
         },
         VQSORT_OK},
        {"coast_damping_smallest_above_0",
         [](vqsort_options* o) {
             o->motion = 1;
             o->coast_damping = std::numeric_limits<float>::denorm_min();
         },
         VQSORT_OK},
        {"coast_damping_without_motion", [](vqsort_options* o) { o->coast_damping = 0.5f; },
         VQSORT_E_OPTIONS},
        {"coast_damping_1_without_motion", [](vqsort_options* o) { o->coast_damping = 1.0f; },
         VQSORT_OK},
        {"coast_damping_0",
         [](vqsort_options* o) {
             o->motion = 1;
             o->coast_damping = 0.0f;
         },
         VQSORT_E_OPTIONS},
        {"coast_damping_above_1",
         [](vqsort_options* o) {
             o->motion = 1;
             o->coast_damping = 1.01f;
         },
         VQSORT_E_OPTIONS},
        {"coast_damping_nan",
         [](vqsort_options* o) {
             o->motion = 1;
             o->coast_damping = kNaN;
         },
         VQSORT_E_OPTIONS},
        {"direction_weight_max",
         [](vqsort_options* o) {
             o->motion = 1;
             o->direction_weight = VQSORT_DIRECTION_WEIGHT_MAX;
         },
         VQSORT_OK},
        {"direction_weight_without_motion", [](vqsort_options* o) { o->direction_weight = 0.1f; },
         VQSORT_E_OPTIONS},
        {"direction_weight_negative",
         [](vqsort_options* o) {
             o->motion = 1;
             o->direction_weight = -0.1f;
         },
         VQSORT_E_OPTIONS},
        {"direction_weight_above_max",
         [](vqsort_options* o) {
             o->motion = 1;
             o->direction_weight = 1.01f;
         },
         VQSORT_E_OPTIONS},
        {"direction_weight_nan",
         [](vqsort_options* o) {
             o->motion = 1;
             o->direction_weight = kNaN;
         },
         VQSORT_E_OPTIONS},
        // The 88-byte record of the release before coast_damping and direction_weight, its
        // padding included: garbage there and after it is never read.
        {"size_88_garbage_in_its_padding_and_after",
         [](vqsort_options* o) {
             std::memset(&o->reserved_84, 0xEE, sizeof(*o) - offsetof(vqsort_options, reserved_84));
             o->struct_size = 88;
         },
         VQSORT_OK},
        {"reserved_garbage_in_a_full_record",
         [](vqsort_options* o) { std::memset(&o->reserved_84, 0xEE, sizeof(o->reserved_84)); },
         VQSORT_OK},
        // The 56-byte record of the release before the time and recovery fields.
        {"size_to_start_confidence_garbage_after",
         [](vqsort_options* o) {
             std::memset(&o->frame_rate, 0xEE, sizeof(*o) - offsetof(vqsort_options, frame_rate));
             o->struct_size = offsetof(vqsort_options, start_confidence) + sizeof(float);
         },
         VQSORT_OK},
        // A host built before the newer fields: its record ends at min_confidence, and garbage
        // after it is never read.
        {"size_to_min_confidence_garbage_after",
         [](vqsort_options* o) {
             std::memset(&o->cascade, 0xEE, sizeof(*o) - offsetof(vqsort_options, cascade));
             o->struct_size = offsetof(vqsort_options, min_confidence) + sizeof(float);
         },
         VQSORT_OK},
        {"size_0", [](vqsort_options* o) { o->struct_size = 0; }, VQSORT_E_OPTIONS},
        {"size_one_short_of_quiet",
         [](vqsort_options* o) { o->struct_size = offsetof(vqsort_options, quiet) + 3; },
         VQSORT_E_OPTIONS},
        {"size_one_past", [](vqsort_options* o) { o->struct_size = sizeof(*o) + 1; },
         VQSORT_E_OPTIONS},
        {"size_huge", [](vqsort_options* o) { o->struct_size = 0xFFFFFFFFu; }, VQSORT_E_OPTIONS},
        // Fields past struct_size are never read: garbage there takes the defaults.
        {"size_to_quiet_garbage_after",
         [](vqsort_options* o) {
             std::memset(&o->motion, 0xEE, sizeof(*o) - offsetof(vqsort_options, motion));
             o->struct_size = offsetof(vqsort_options, quiet) + sizeof(int32_t);
         },
         VQSORT_OK},
        {"size_mid_field_garbage_after",
         [](vqsort_options* o) {
             o->max_age = 0;
             o->struct_size = offsetof(vqsort_options, max_age) + 2;
         },
         VQSORT_OK},
        {"size_covers_a_bad_field",
         [](vqsort_options* o) {
             o->max_age = 0;
             o->struct_size = offsetof(vqsort_options, max_age) + sizeof(int32_t);
         },
         VQSORT_E_OPTIONS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqsort_options o;
        vqsort_options_init(&o);
        c.edit(&o);
        EXPECT_EQ(vqsort_options_check(&o), c.want);
        vqsort_tracker* t = vqsort_create(&o);
        EXPECT_EQ(t != nullptr, c.want == VQSORT_OK);
        vqsort_destroy(t);
    }
}

TEST(COptions, FirstUidAndMinConfidenceTakeEffect) {
    vqsort_options o = Options(77);
    o.min_confidence = 0.5f;
    CTracker t(o);
    EXPECT_EQ(vqsort_next_uid(t.get()), 77u);
    const std::vector<vqsort_track> r =
        t.Frame({GridDet(0, 0.4f), GridDet(1, 0.5f), GridDet(2, 0.6f)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].detection, 1);
    EXPECT_EQ(r[0].uid, 77u);
    EXPECT_EQ(r[1].detection, 2);
}

// The presets: their names in order, "default" is vqsort_options_init's record byte for byte,
// every preset passes the check, first_uid and quiet keep their defaults, an unknown name leaves
// the record alone.
TEST(COptions, PresetsAreNamedOptionSets) {
    const char* const names[] = {"default", "mot", "general"};
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(vqsort_preset_name(i), names[i]);
    EXPECT_EQ(vqsort_preset_name(3), nullptr);
    EXPECT_EQ(vqsort_preset_name(-1), nullptr);
    vqsort_options init;
    std::memset(&init, 0, sizeof(init));
    vqsort_options_init(&init);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        vqsort_options o;
        std::memset(&o, 0, sizeof(o));
        o.first_uid = 99;
        ASSERT_EQ(vqsort_options_preset(&o, name), VQSORT_OK);
        EXPECT_EQ(o.struct_size, sizeof(vqsort_options));
        EXPECT_EQ(o.first_uid, 1u);
        EXPECT_EQ(o.quiet, 1);
        EXPECT_EQ(vqsort_options_check(&o), VQSORT_OK);
        EXPECT_EQ(std::memcmp(&o, &init, sizeof(o)) == 0, std::strcmp(name, "default") == 0);
    }
    for (const char* bad : {"", "MOT", "mot ", "fast"}) {
        vqsort_options o = init;
        o.max_age = 7;
        EXPECT_EQ(vqsort_options_preset(&o, bad), VQSORT_E_OPTIONS) << bad;
        EXPECT_EQ(o.max_age, 7);
    }
    vqsort_options o;
    EXPECT_EQ(vqsort_options_preset(nullptr, "mot"), VQSORT_E_NULL);
    EXPECT_EQ(vqsort_options_preset(&o, nullptr), VQSORT_E_NULL);
}

// One version text: vqsort_version() is the one in every log line's prefix.
TEST(CVersion, IsTheProjectVersionAndTheLogPrefix) {
    EXPECT_STREQ(vqsort_version(), "0.5.0");
    ClearLog();
    const vqsort_options o = Options(1, 0);
    vqsort_destroy(vqsort_create(&o));
    ASSERT_FALSE(CapturedLog().empty());
    const std::string prefix = std::string("v") + vqsort_version() + "_";
    for (const LogLine& l : CapturedLog()) EXPECT_EQ(l.text.rfind(prefix, 0), 0u) << l.text;
    ClearLog();
}

// ---------------------------------------------------------------------------------------------
// Quiet handles.

// A whole life of a handle: create, frames that start, confirm and retire tracks and wrap the
// ring, an error, a reset, destroy.
void HandleLife(const vqsort_options& o) {
    vqsort_tracker* t = vqsort_create(&o);
    ASSERT_NE(t, nullptr);
    std::vector<vqsort_detection> d;
    std::vector<vqsort_track> out(100);
    for (int f = 0; f < 120; ++f) {
        d.clear();
        for (int k = 0; k < 100; ++k) d.push_back(GridDet((k + f) % 100 == 0 ? 300 : k));
        ASSERT_GE(vqsort_update(t, d.data(), 100, out.data(), 100), 0);
    }
    EXPECT_EQ(vqsort_update(t, d.data(), -1, out.data(), 100), VQSORT_E_COUNT);
    EXPECT_EQ(vqsort_reset(t), VQSORT_OK);
    ASSERT_GE(vqsort_update(t, d.data(), 3, out.data(), 100), 0);
    vqsort_destroy(t);
}

TEST(CQuiet, AQuietHandleWritesNothingAndOthersKeepTheirLines) {
    ClearLog();
    testing::internal::CaptureStdout();  // the file descriptor itself
    HandleLife(Options(1, 1));
    std::fflush(stdout);
    const std::string quiet_stdout = testing::internal::GetCapturedStdout();
    const std::vector<std::string> quiet_log = LogTexts();
    EXPECT_EQ(quiet_stdout, "");
    EXPECT_TRUE(quiet_log.empty())
        << quiet_log.size() << " lines, the first: " << (quiet_log.empty() ? "" : quiet_log[0]);

    // quiet = 0: the tracker's own lines, and still nothing on standard output (the interface
    // has no timing line).
    ClearLog();
    testing::internal::CaptureStdout();
    HandleLife(Options(1, 0));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(logcapture::CountLines(ANDROID_LOG_INFO, "SORTracker", "Init", "SORTracker Init.\n"),
              1);
    EXPECT_EQ(
        logcapture::CountLines(ANDROID_LOG_INFO, "SORTracker", "Deinit", "SORTracker Deinit.\n"),
        1);
    EXPECT_EQ(CountLog("Tracker average cost time is", "SORTracker"), 1);
    EXPECT_GE(CountLog("InitTracker succeed.", "SORTracker"), 100);
    EXPECT_GE(CountLog("Update id queue", "SORTracker"), 1);
    EXPECT_EQ(CountLog("ResetID succeed", "SORTracker"), 2);  // reset and destroy
    EXPECT_EQ(CountLog("MallocBuffer success.", "Track"), 100);
    EXPECT_EQ(static_cast<int>(logcapture::LinesOf("VqSORTrackingAPI").size()), 0);
    ClearLog();
}

// A quiet handle between calls of the entry functions on the same thread, and on another thread
// at the same time: the entry functions keep every line and their timing print.
TEST(CQuiet, OnlyTheQuietHandlesCallsAreSilenced) {
    ClearLog();
    testing::internal::CaptureStdout();
    void* h = nullptr;
    ASSERT_EQ(VqSORTInit(&h), 0);
    vqsort_tracker* q = vqsort_create(nullptr);
    ASSERT_NE(q, nullptr);
    std::thread other([] { HandleLife(Options(1, 1)); });
    const int kFrames = 50;
    for (int f = 0; f < kFrames; ++f) {
        BBoxes dets = trackerutil::Grid(f % 10, 3);
        BBoxes out;
        ASSERT_EQ(VqSORTProcess(h, &dets, &out), 0);
        vqsort_detection d[2] = {GridDet(f), GridDet(f + 1)};
        vqsort_track r[2];
        ASSERT_GE(vqsort_update(q, d, 2, r, 2), 0);
    }
    other.join();
    vqsort_destroy(q);
    ASSERT_EQ(VqSORTDeinit(h), 0);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    size_t timing_lines = 0;
    for (size_t p = 0; (p = printed.find("[QLV_RACE]===[ __VqSORTProcess", p)) != std::string::npos;
         ++p)
        ++timing_lines;
    EXPECT_EQ(timing_lines, static_cast<size_t>(kFrames));
    EXPECT_EQ(CountLog("VqSORTProcess ends.", "VqSORTrackingAPI"), kFrames);
    EXPECT_EQ(CountLog("SORTracker Init.", "SORTracker"), 1) << "the entry functions' tracker";
    EXPECT_EQ(CountLog("MallocBuffer success.", "Track"), 100);
    EXPECT_EQ(CountLog("SORTracker Deinit.", "SORTracker"), 1);
    // 3 tracks in frame 0, then one new track each time the grid moves on (frames 1..9) and
    // three after each wrap back to the start (frames 10, 20, ...).
    EXPECT_GT(CountLog("InitTracker succeed.", "SORTracker"), 3);
    ClearLog();
}

// A thread made quiet through the interface: no line from the entry functions' calls on it
// (their cost print stays), C handles keep to their own quiet option, another thread keeps its
// lines, and each call gives back the setting it found.
TEST(CQuiet, AQuietThreadLogsNothingAndOtherThreadsDo) {
    ClearLog();
    EXPECT_EQ(vqsort_set_thread_quiet(1), 0);
    EXPECT_EQ(vqsort_set_thread_quiet(1), 1);
    void* h = nullptr;
    ASSERT_EQ(VqSORTInit(&h), 0);
    for (int f = 0; f < 5; ++f) {
        BBoxes dets = trackerutil::Grid(f, 3);
        BBoxes out;
        testing::internal::CaptureStdout();
        ASSERT_EQ(VqSORTProcess(h, &dets, &out), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("[QLV_RACE]"), std::string::npos);
    }
    EXPECT_TRUE(LogTexts().empty()) << LogTexts().size() << " lines";
    // A C handle follows its own quiet option: a loud one's calls log, and the thread is quiet
    // again after each of them.
    HandleLife(Options(1, 1));
    EXPECT_TRUE(LogTexts().empty()) << LogTexts().size() << " lines";
    HandleLife(Options(1, 0));
    EXPECT_EQ(CountLog("SORTracker Init.", "SORTracker"), 1) << "the loud handle's";
    ClearLog();
    EXPECT_EQ(vqsort_set_thread_quiet(1), 1);
    std::thread other([] {
        void* g = nullptr;
        ASSERT_EQ(VqSORTInit(&g), 0);
        ASSERT_EQ(VqSORTDeinit(g), 0);
    });
    other.join();
    EXPECT_EQ(CountLog("SORTracker Init.", "SORTracker"), 1) << "the other thread's";
    EXPECT_EQ(vqsort_set_thread_quiet(0), 1);
    EXPECT_EQ(vqsort_set_thread_quiet(0), 0);
    ASSERT_EQ(VqSORTDeinit(h), 0);
    EXPECT_EQ(CountLog("SORTracker Deinit.", "SORTracker"), 2);
    ClearLog();
}

}  // namespace
