// The library's fast paths (bucketed cascade, edge-list solver, vectorised score fill, partial
// matrix clears) against the plain tracker in tests/support: every output, log line, printed
// line and observable member must agree bit for bit, frame after frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "vqsort.h"
#include "support/LogCapture.h"
#include "support/PlainTracker.h"

using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::ClearProcessClock;
using logcapture::ClearWallClock;
using logcapture::LogLine;
using logcapture::QueueProcessClock;
using logcapture::QueueWallClock;

namespace {

// Deterministic draws from mt19937's fixed sequence (library distributions differ between
// standard libraries).
struct Rng {
    std::mt19937 gen;
    explicit Rng(uint32_t seed) : gen(seed) {}
    uint32_t U32() { return static_cast<uint32_t>(gen()); }
    // [0, 1)
    float Unit() { return static_cast<float>(U32() >> 8) * (1.0f / 16777216.0f); }
    float Range(float lo, float hi) { return lo + (hi - lo) * Unit(); }
    int Int(int lo, int hi) {
        return lo + static_cast<int>(U32() % static_cast<uint32_t>(hi - lo + 1));
    }
    bool Chance(float p) { return Unit() < p; }
};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Bit for bit; NaN against NaN counts as equal whatever its payload, which the C++ rules
// leave to the compiler's choice of operand order for commutative operations.
bool SameFloat(float a, float b) {
    return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

// ---------------------------------------------------------------------------------------------
// Scenes

struct SceneKind {
    const char* name;
    int objects;  // objects alive at the start
    float area;   // side of the square the objects move in
    float size_lo, size_hi;
    float speed;    // pixels per frame
    float jitter;   // detection noise on each edge
    float miss;     // chance a live object is not detected in a frame
    float clutter;  // chance per frame of each of a few false positives
    float churn;    // chance per frame that an object leaves and a new one enters
    float oddity;   // chance a detection is replaced by a degenerate or special box
    float reset;    // chance per frame of a VqSORTReset
    int frames;
    // Edges rounded to multiples of this many pixels (0: not rounded): boxes that touch
    // exactly, without overlapping, and exact duplicates.
    float snap = 0.0f;
};

struct Object {
    float x, y, w, h, vx, vy;
};

class Scene {
public:
    Scene(const SceneKind& k, uint32_t seed) : kind_(k), rng_(seed) {
        for (int i = 0; i < k.objects; ++i) objects_.push_back(NewObject());
    }

    bool WantsReset() { return rng_.Chance(kind_.reset); }

    void NextFrame(BBoxes* dets) {
        for (Object& o : objects_) {
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < 0 || o.x > kind_.area) o.vx = -o.vx;
            if (o.y < 0 || o.y > kind_.area) o.vy = -o.vy;
            if (rng_.Chance(kind_.churn)) o = NewObject();
        }
        int n = 0;
        for (const Object& o : objects_) {
            if (n == VQSORT_BOXES_MAX) break;
            if (rng_.Chance(kind_.miss)) continue;
            BBox& b = dets->boxes[n];
            const float j = kind_.jitter;
            b.left = o.x + rng_.Range(-j, j);
            b.right = o.x + o.w + rng_.Range(-j, j);
            b.top = o.y + rng_.Range(-j, j);
            b.bottom = o.y + o.h + rng_.Range(-j, j);
            b.attribute = static_cast<int32_t>(rng_.U32());
            b.id = static_cast<int32_t>(rng_.U32());
            if (kind_.snap > 0.0f) {
                b.left = std::round(b.left / kind_.snap) * kind_.snap;
                b.right = std::round(b.right / kind_.snap) * kind_.snap;
                b.top = std::round(b.top / kind_.snap) * kind_.snap;
                b.bottom = std::round(b.bottom / kind_.snap) * kind_.snap;
            }
            if (rng_.Chance(kind_.oddity)) Oddity(&b, n > 0 ? &dets->boxes[n - 1] : nullptr);
            ++n;
        }
        for (int c = 0; c < 4 && n < VQSORT_BOXES_MAX; ++c) {
            if (!rng_.Chance(kind_.clutter)) continue;
            Object o = NewObject();
            dets->boxes[n] =
                BBox{o.x, o.x + o.w, o.y, o.y + o.h, static_cast<int32_t>(rng_.U32()), -1};
            ++n;
        }
        dets->count = n;
        // Entries past count are never read: fill them with garbage that would show if they were.
        for (int i = n; i < VQSORT_BOXES_MAX; ++i) {
            const float g = std::numeric_limits<float>::quiet_NaN();
            dets->boxes[i] = BBox{g, g, g, g, 0x5a5a5a5a, 0x5a5a5a5a};
        }
    }

    // Wall-clock readings around a frame, sometimes across a second boundary.
    void WallClock(long* bs, long* bu, long* as, long* au) {
        *bs = 1000 + rng_.Int(0, 100000);
        *bu = rng_.Int(0, 999999);
        const long span = rng_.Chance(0.1f) ? rng_.Int(0, 3000000) : rng_.Int(0, 2000);
        const long total = *bu + span;
        *as = *bs + total / 1000000;
        *au = total % 1000000;
    }
    void ProcessClock(clock_t* start, clock_t* end) {
        *start = static_cast<clock_t>(rng_.Int(0, 1 << 30));
        *end = *start + static_cast<clock_t>(rng_.Int(0, 5000));
    }

private:
    Object NewObject() {
        Object o;
        o.w = rng_.Range(kind_.size_lo, kind_.size_hi);
        o.h = rng_.Range(kind_.size_lo, kind_.size_hi) * rng_.Range(1.0f, 2.5f);
        o.x = rng_.Range(0, kind_.area);
        o.y = rng_.Range(0, kind_.area);
        o.vx = rng_.Range(-kind_.speed, kind_.speed);
        o.vy = rng_.Range(-kind_.speed, kind_.speed);
        return o;
    }

    // Boxes the formulas must survive: empty, single points, inverted, duplicates, huge values,
    // infinities and NaN.
    void Oddity(BBox* b, const BBox* prev) {
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        switch (rng_.Int(0, 8)) {
            case 0:
                b->right = b->left;
                break;  // zero width
            case 1:
                b->right = b->left;
                b->bottom = b->top;
                break;  // a point
            case 2:
                std::swap(b->left, b->right);
                break;  // inverted
            case 3:
                if (prev) *b = *prev;
                break;  // duplicate
            case 4:
                b->right = b->left + 1e-30f;
                b->bottom = b->top + 1e-30f;
                break;
            case 5:
                b->left = -3e38f;
                b->right = 3e38f;
                break;  // overflowing
            case 6:
                b->right = inf;
                break;
            case 7:
                b->top = nan;
                break;
            default:
                b->left = b->right = 5.0f;
                b->top = b->bottom = 5.0f;
                break;
        }
    }

    SceneKind kind_;
    Rng rng_;
    std::vector<Object> objects_;
};

// ---------------------------------------------------------------------------------------------
// Comparison of the library's members with the plain tracker's

::testing::AssertionResult SameBoxEdges(const BBox& a, const BBox& b) {
    if (Bits(a.left) == Bits(b.left) && Bits(a.right) == Bits(b.right) &&
        Bits(a.top) == Bits(b.top) && Bits(a.bottom) == Bits(b.bottom) &&
        a.attribute == b.attribute)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "(" << a.left << "," << a.right << "," << a.top << "," << a.bottom << ","
           << a.attribute << ") vs (" << b.left << "," << b.right << "," << b.top << "," << b.bottom
           << "," << b.attribute << ")";
}

::testing::AssertionResult SameState(const SORTracker& t, const plaintracker::Tracker& p) {
    using ::testing::AssertionFailure;
    if (std::memcmp(t.m_cost_matrix, p.cost_matrix, sizeof(p.cost_matrix)) != 0) {
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j)
                if (!SameFloat(t.m_cost_matrix[i][j], p.cost_matrix[i][j]))
                    return AssertionFailure()
                           << "m_cost_matrix[" << i << "][" << j << "] = " << t.m_cost_matrix[i][j]
                           << ", plain " << p.cost_matrix[i][j];
    }
    for (int i = 0; i < 100; ++i) {
        if (t.m_match_result[i] != p.match_result[i])
            return AssertionFailure() << "m_match_result[" << i << "]";
        if (t.m_detections_match_state[i] != p.det_state[i])
            return AssertionFailure() << "m_detections_match_state[" << i << "]";
        if (t.m_tracklets_match_state[i] != p.trk_state[i])
            return AssertionFailure() << "m_tracklets_match_state[" << i << "]";
    }
    if (t.id_count != p.id_count)
        return AssertionFailure() << "id_count " << t.id_count << " vs " << p.id_count;
    if (t.m_tracks->count != p.count)
        return AssertionFailure() << "count " << t.m_tracks->count << " vs " << p.count;
    if (t.m_frame_count != p.frame_count) return AssertionFailure() << "m_frame_count";
    if (std::memcmp(&t.m_total_cost_ms, &p.total_cost_ms, sizeof(double)) != 0)
        return AssertionFailure() << "m_total_cost_ms " << t.m_total_cost_ms << " vs "
                                  << p.total_cost_ms;
    for (int k = 0; k < 100; ++k) {
        const plaintracker::Tracklet& e = p.tracks[k];
        if (!e.used) continue;
        const Track& a = *t.m_tracks->tracklets[k];
        if (std::memcmp(a.box, &e.box, sizeof(BBox)) != 0)
            return AssertionFailure() << "slot " << k << " box";
        if (a.id != e.id || a.state != e.state || a.time_since_update != e.time_since_update ||
            a.miss_count != e.miss_count || a.age != e.age || a.hits != e.hits)
            return AssertionFailure()
                   << "slot " << k << ": id " << a.id << "/" << e.id << " state " << a.state << "/"
                   << e.state << " tsu " << a.time_since_update << "/" << e.time_since_update
                   << " miss " << a.miss_count << "/" << e.miss_count << " age " << a.age << "/"
                   << e.age << " hits " << a.hits << "/" << e.hits;
    }
    const BBoxes* lists[2][2] = {{t.m_det_candidates, &p.det_candidates},
                                 {t.m_trk_candidates, &p.trk_candidates}};
    for (int l = 0; l < 2; ++l) {
        if (lists[l][0]->count != lists[l][1]->count)
            return AssertionFailure() << (l ? "m_trk_candidates" : "m_det_candidates") << " count "
                                      << lists[l][0]->count << " vs " << lists[l][1]->count;
        for (int i = 0; i < lists[l][1]->count; ++i) {
            ::testing::AssertionResult r =
                SameBoxEdges(lists[l][0]->boxes[i], lists[l][1]->boxes[i]);
            if (!r) return r << " in candidate list " << l << " entry " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

// The library's lines since the last ClearLog against the plain tracker's from `from` on.
::testing::AssertionResult SameLog(const plaintracker::Tracker& p, size_t from) {
    const std::vector<LogLine>& got = CapturedLog();
    const size_t want = p.log.size() - from;
    for (size_t i = 0; i < got.size() && i < want; ++i) {
        const plaintracker::ExpectedLine& e = p.log[from + i];
        const std::string text = plaintracker::MaskLineNumber(got[i].text);
        if (got[i].prio != e.prio || got[i].tag != e.tag || text != e.text)
            return ::testing::AssertionFailure()
                   << "line " << i << ": got (" << got[i].prio << ", " << got[i].tag << ") " << text
                   << "want (" << e.prio << ", " << e.tag << ") " << e.text;
    }
    if (got.size() != want)
        return ::testing::AssertionFailure() << got.size() << " lines, want " << want;
    return ::testing::AssertionSuccess();
}

const SceneKind kScenes[] = {
    // name           objs  area   size      speed jitter miss  clut  churn  odd    reset frames
    {"single", 1, 400, 30, 60, 3, 1, 0.1f, 0.0f, 0.01f, 0.0f, 0.0f, 400},
    {"sparse30", 30, 1900, 30, 90, 6, 2, 0.1f, 0.2f, 0.01f, 0.0f, 0.0f, 500},
    {"full100", 100, 3000, 20, 60, 4, 2, 0.03f, 0.0f, 0.005f, 0.0f, 0.0f, 400},
    {"crowd60", 60, 300, 40, 90, 8, 6, 0.15f, 0.3f, 0.02f, 0.0f, 0.0f, 400},
    {"crowd100", 100, 200, 40, 80, 10, 8, 0.1f, 0.5f, 0.02f, 0.0f, 0.0f, 300},
    {"long_gaps", 40, 1200, 30, 70, 5, 2, 0.6f, 0.1f, 0.01f, 0.0f, 0.0f, 600},
    {"churn", 50, 1500, 20, 80, 30, 3, 0.2f, 0.5f, 0.2f, 0.0f, 0.0f, 400},
    {"oddities", 40, 500, 10, 60, 5, 3, 0.2f, 0.3f, 0.05f, 0.1f, 0.0f, 400},
    {"resets", 25, 600, 20, 60, 5, 3, 0.2f, 0.3f, 0.05f, 0.02f, 0.03f, 500},
    // Levels whose matrix nobody reads score only overlapping pairs: many pairs here touch
    // along an edge or a corner (zero overlap), some coincide, some carry NaN or infinities.
    {"snapped", 80, 400, 16, 48, 4, 4, 0.3f, 0.3f, 0.05f, 0.05f, 0.0f, 400, 8.0f},
    // Deeper levels with one track against several overlapping detections, or one detection
    // left against several tracks: few objects, often missed, in a small square full of
    // false positives.
    {"thin_levels", 3, 160, 40, 70, 2, 3, 0.5f, 0.9f, 0.0f, 0.0f, 0.0f, 800},
};

void PrintTo(const SceneKind& k, std::ostream* os) {
    *os << k.name;
}

class FastPathScene : public ::testing::TestWithParam<SceneKind> {};

TEST_P(FastPathScene, EveryFrameMatchesThePlainTracker) {
    const SceneKind& kind = GetParam();
    Scene scene(kind, 0x9e3779b9u ^ static_cast<uint32_t>(kind.objects * 131 + kind.frames));
    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    ASSERT_NE(handle, nullptr);
    const SORTracker& lib = *static_cast<SORTracker*>(handle);
    plaintracker::Tracker ref;
    ClearLog();
    ClearWallClock();
    ClearProcessClock();

    BBoxes dets;
    BBoxes out_lib;
    BBoxes out_ref;
    testing::internal::CaptureStdout();
    bool ok = true;
    // Reports the first difference only: one fault would otherwise flood every later frame.
    auto check = [&ok](const ::testing::AssertionResult& r) {
        if (!ok) return;
        ok = static_cast<bool>(r);
        EXPECT_TRUE(r);
    };
    for (int f = 0; f < kind.frames && ok; ++f) {
        SCOPED_TRACE(::testing::Message() << kind.name << " frame " << f);
        if (f > 0 && scene.WantsReset()) {
            ClearLog();
            const size_t from = ref.log.size();
            VqSORTReset(handle);
            ref.Reset();
            check(SameLog(ref, from));
        }
        scene.NextFrame(&dets);
        const BBoxes dets_before = dets;
        long bs, bu, as, au;
        clock_t t0, t1;
        scene.WallClock(&bs, &bu, &as, &au);
        scene.ProcessClock(&t0, &t1);
        QueueWallClock(bs, bu);
        QueueWallClock(as, au);
        QueueProcessClock(t0);
        QueueProcessClock(t1);
        std::memset(&out_lib, 0xa5, sizeof(out_lib));
        std::memset(&out_ref, 0xa5, sizeof(out_ref));
        ClearLog();
        const size_t from = ref.log.size();
        ASSERT_EQ(VqSORTProcess(handle, &dets, &out_lib), 0);
        ref.Process(dets, &out_ref, bs, bu, as, au, t0, t1);
        ClearWallClock();
        ClearProcessClock();
        // The whole list, entries past count included: those must stay untouched.
        if (std::memcmp(&out_lib, &out_ref, sizeof(BBoxes)) != 0)
            check(::testing::AssertionFailure()
                  << "output differs: count " << out_lib.count << " vs " << out_ref.count);
        if (std::memcmp(&dets, &dets_before, sizeof(BBoxes)) != 0)
            check(::testing::AssertionFailure() << "detections changed");
        check(SameLog(ref, from));
        check(SameState(lib, ref));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (ok) {
        EXPECT_EQ(printed, ref.out);
    }
    long deep = 0;
    for (int l = 1; l < plaintracker::kLevels; ++l) deep += ref.pairs_at[l];
    // A scene that never reached the deeper levels or the global stage would prove little.
    EXPECT_GT(ref.pairs_at[0], 0);
    EXPECT_GT(deep, 0);
    EXPECT_GT(ref.pairs_at[plaintracker::kLevels], 0);
    VqSORTDeinit(handle);
    ClearLog();
}

INSTANTIATE_TEST_SUITE_P(Scenes, FastPathScene, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneKind>& info) {
                             return std::string(info.param.name);
                         });

// Two handles fed the same scene, one of them interrupted by nothing, must also agree with
// each other: the fast paths keep no state outside the tracker object.
TEST(FastPaths, InterleavedHandlesDoNotShareState) {
    const SceneKind kind = {"pair", 40, 600, 20, 70, 6, 3, 0.2f, 0.3f, 0.05f, 0.02f, 0.0f, 300};
    Scene a(kind, 7);
    Scene b(kind, 11);
    void* ha = nullptr;
    void* hb = nullptr;
    ASSERT_EQ(VqSORTInit(&ha), 0);
    ASSERT_EQ(VqSORTInit(&hb), 0);
    plaintracker::Tracker ra;
    plaintracker::Tracker rb;
    BBoxes da, db, oa, ob, pa, pb;
    testing::internal::CaptureStdout();
    for (int f = 0; f < kind.frames; ++f) {
        a.NextFrame(&da);
        b.NextFrame(&db);
        std::memset(&oa, 0, sizeof(oa));
        std::memset(&ob, 0, sizeof(ob));
        std::memset(&pa, 0, sizeof(pa));
        std::memset(&pb, 0, sizeof(pb));
        VqSORTProcess(ha, &da, &oa);
        VqSORTProcess(hb, &db, &ob);
        ra.Process(da, &pa, 0, 0, 0, 0, 0, 0);
        rb.Process(db, &pb, 0, 0, 0, 0, 0, 0);
        ASSERT_EQ(std::memcmp(&oa, &pa, sizeof(BBoxes)), 0) << "frame " << f;
        ASSERT_EQ(std::memcmp(&ob, &pb, sizeof(BBoxes)), 0) << "frame " << f;
    }
    testing::internal::GetCapturedStdout();
    VqSORTDeinit(ha);
    VqSORTDeinit(hb);
    ClearLog();
}

// The stages called one by one, as the tracker's own tests call them: after the cascade alone
// the matrix, the candidate lists and the match arrays are those the plain cascade leaves.
TEST(FastPaths, EachStageLeavesThePlainState) {
    const SceneKind kinds[] = {
        {"stages", 30, 500, 20, 70, 6, 3, 0.3f, 0.3f, 0.05f, 0.02f, 0.0f, 0},
        {"stages_crowd", 60, 250, 30, 80, 6, 6, 0.2f, 0.3f, 0.02f, 0.0f, 0.0f, 0},
        {"stages_gaps", 40, 900, 20, 60, 4, 2, 0.7f, 0.1f, 0.02f, 0.0f, 0.0f, 0}};
    for (const SceneKind& kind : kinds) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(::testing::Message() << kind.name << " seed " << seed);
            Scene scene(kind, seed);
            Rng pick(seed);
            const int frames = pick.Int(1, 160);
            void* handle = nullptr;
            ASSERT_EQ(VqSORTInit(&handle), 0);
            SORTracker& lib = *static_cast<SORTracker*>(handle);
            plaintracker::Tracker ref;
            BBoxes dets, out_lib, out_ref;
            testing::internal::CaptureStdout();
            for (int f = 0; f < frames; ++f) {
                scene.NextFrame(&dets);
                QueueProcessClock(0);
                QueueProcessClock(0);
                VqSORTProcess(handle, &dets, &out_lib);
                ref.Process(dets, &out_ref, 0, 0, 0, 0, 0, 0);
            }
            testing::internal::GetCapturedStdout();
            scene.NextFrame(&dets);
            ASSERT_TRUE(SameState(lib, ref)) << "before the stages";
            for (int k = 0; k < lib.m_tracks->count; ++k)
                if (lib.m_tracks->tracklets[k]->state != Deleted)
                    lib.m_tracks->tracklets[k]->Predict();
            ref.Age();
            lib.CascadeMatching(&dets);
            ref.Cascade(dets);
            ASSERT_TRUE(SameState(lib, ref)) << "after the cascade";
            lib.KMMatching(&dets);
            ref.Global(dets);
            ASSERT_TRUE(SameState(lib, ref)) << "after the global stage";
            VqSORTDeinit(handle);
            ClearLog();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One level for every Confirmed track (cascade 0), through C handles

// Without the cascade the one level is also its last, and the global stage rewrites the score
// matrix after it: the level's fill scores only the pairs that can pair, with the pairing floor
// taken in the fill. Every frame's whole state (the score matrix, the candidate lists, the match
// arrays, the tracks) must be the plain tracker's, which fills every cell at every level and
// takes the floor out afterwards.
struct OneLevelCase {
    const char* name;
    int motion;
    int confirm_hits;
    int class_aware;
    float min_score;
    float min_confidence;
    float low_confidence;
};

const OneLevelCase kOneLevelCases[] = {
    // name                motion hits class floor  min conf   low conf
    {"plain_one_level", 0, 3, 0, 0.0f, -HUGE_VALF, HUGE_VALF},
    {"motion_floor", 1, 2, 0, 0.2f, -HUGE_VALF, HUGE_VALF},
    {"high_floor", 1, 2, 0, 0.6f, -HUGE_VALF, HUGE_VALF},
    {"classes_floor", 0, 2, 1, 0.1f, -HUGE_VALF, HUGE_VALF},
    {"confidence_band_floor", 1, 2, 0, 0.3f, 0.5f, 0.2f},
};

// The scenes of kScenes that the one level meets at its sizes: full frames of 100, crowds,
// boxes that touch without overlapping, odd boxes, single tracks and detections, resets.
// Frames of each scene: past the first few hundred the scenes repeat what they have shown.
constexpr int kOneLevelFrames = 250;

const char* const kOneLevelScenes[] = {"sparse30", "full100", "crowd100",    "churn",
                                       "oddities", "snapped", "thin_levels", "resets"};

TEST(OneLevel, EveryFrameLeavesThePlainState) {
    for (const OneLevelCase& c : kOneLevelCases) {
        for (const char* scene_name : kOneLevelScenes) {
            const SceneKind* kind = nullptr;
            for (const SceneKind& k : kScenes)
                if (std::strcmp(k.name, scene_name) == 0) kind = &k;
            ASSERT_NE(kind, nullptr) << scene_name;
            SCOPED_TRACE(::testing::Message() << c.name << ", " << scene_name);
            vqsort_options o;
            vqsort_options_init(&o);
            o.motion = c.motion;
            o.confirm_hits = c.confirm_hits;
            o.class_aware = c.class_aware;
            o.cascade = 0;
            o.min_score = c.min_score;
            o.min_confidence = c.min_confidence;
            o.low_confidence = c.low_confidence;
            vqsort_tracker* h = vqsort_create(&o);
            ASSERT_NE(h, nullptr);
            // The handle's tracker is the first member of the handle.
            const SORTracker& lib = *static_cast<const SORTracker*>(static_cast<void*>(h));
            plaintracker::Options po;
            po.motion = c.motion != 0;
            po.confirm_hits = c.confirm_hits;
            po.class_aware = c.class_aware != 0;
            po.cascade = false;
            po.min_score = c.min_score;
            po.min_confidence = c.min_confidence;
            po.low_confidence = c.low_confidence;
            plaintracker::Tracker ref(po);
            // What the handle keeps of a frame before the cap: at or above the lower floor.
            const float keep =
                c.low_confidence < c.min_confidence ? c.low_confidence : c.min_confidence;
            Scene scene(*kind, 0x85ebca6bu ^ static_cast<uint32_t>(kind->frames * 31 + c.motion));
            Rng draw(static_cast<uint32_t>(kind->objects * 977 + c.confirm_hits));
            BBoxes dets, in, out_ref;
            std::vector<vqsort_detection> records;
            vqsort_track out_lib[VQSORT_MAX_DETECTIONS];
            float confidence[VQSORT_MAX_DETECTIONS];
            long paired = 0;
            long edge_cells = 0;
            bool ok = true;
            const int frames = std::min(kind->frames, kOneLevelFrames);
            for (int f = 0; f < frames && ok; ++f) {
                if (f > 0 && scene.WantsReset()) {
                    ASSERT_EQ(vqsort_reset(h), VQSORT_OK);
                    ref.Reset();
                }
                scene.NextFrame(&dets);
                // Confidences in steps of 1/64 (values right on the floors among them), two
                // classes; the kept detections numbered as the handle numbers them.
                records.clear();
                in.count = 0;
                for (int i = 0; i < dets.count; ++i) {
                    const BBox& b = dets.boxes[i];
                    const float conf = static_cast<float>(draw.Int(0, 63)) / 64.0f;
                    const int32_t cls = draw.Int(0, 1);
                    records.push_back(
                        vqsort_detection{b.left, b.top, b.right, b.bottom, conf, cls});
                    if (!(conf >= keep)) continue;
                    BBox& k = in.boxes[in.count];
                    k = b;
                    k.attribute = in.count;
                    k.id = c.class_aware ? cls : -1;
                    confidence[in.count++] = conf;
                }
                const int n = vqsort_update(h, records.data(), static_cast<int>(records.size()),
                                            out_lib, VQSORT_MAX_DETECTIONS);
                ref.Process(in, &out_ref, 0, 0, 0, 0, 0, 0, confidence);
                ref.log.clear();
                ref.out.clear();
                ClearLog();
                ASSERT_EQ(n, out_ref.count) << "frame " << f;
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(out_lib[k].slot, out_ref.boxes[k].id) << "frame " << f;
                    paired += out_lib[k].hits > 1;
                }
                const ::testing::AssertionResult same = SameState(lib, ref);
                EXPECT_TRUE(same) << "frame " << f;
                ok = static_cast<bool>(same);
                for (int i = 0; i < 100; ++i)
                    for (int j = 0; j < 100; ++j) edge_cells += ref.cost_matrix[i][j] > 0.0f;
            }
            // The scene paired tracks frame after frame, and left scores in the matrix.
            EXPECT_GT(paired, frames / 4);
            EXPECT_GT(edge_cells, 0);
            vqsort_destroy(h);
        }
    }
    ClearLog();
}

// ---------------------------------------------------------------------------------------------
// The solver against the plain solver

struct SolverCase {
    const char* name;
    int trials;
    void (*fill)(Rng&, float (*w)[100], int rows, int cols);
};

void FillUniform(Rng& r, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = r.Range(-1.0f, 1.0f);
}
void FillPositive(Rng& r, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = r.Range(0.001f, 1.0f);
}
void FillSparse(Rng& r, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = r.Chance(0.05f) ? r.Range(0.0f, 1.0f) : r.Range(-1.0f, 0.0f);
}
// Few distinct values: ties everywhere, tight edges by the dozen.
void FillTies(Rng& r, float (*w)[100], int rows, int cols) {
    static const float kValues[] = {-0.5f, 0.0f, 0.25f, 0.5f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = kValues[r.Int(0, 6)];
}
// Values that are not ordinary scores: NaN, both infinities, KM_INF and its neighbours,
// zeros of both signs, denormals, huge ones.
void FillSpecial(Rng& r, float (*w)[100], int rows, int cols) {
    const float kInf = KM_INF;
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            kInf,
                            std::nextafter(kInf, 0.0f),
                            std::nextafter(kInf, 1e10f),
                            2.0e9f,
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            1e-38f,
                            3e38f,
                            -3e38f,
                            0.5f};
    const int n = static_cast<int>(sizeof(values) / sizeof(values[0]));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = r.Chance(0.3f) ? values[r.Int(0, n - 1)] : r.Range(-0.2f, 1.0f);
}
// Scores of boxes that overlap their neighbours: a band around the diagonal.
void FillBand(Rng& r, float (*w)[100], int rows, int cols) {
    const int width = r.Int(1, 6);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = std::abs(i - j) <= width ? r.Range(0.05f, 1.0f) : r.Range(-1.0f, 0.0f);
}
// Every row prefers the same few columns, with small differences: long alternating paths
// and many label changes.
void FillContended(Rng& r, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = 0.9f - 0.001f * static_cast<float>((i * 7 + j * 13) % 17) +
                      0.0001f * r.Range(0.0f, 1.0f);
}
// Rank-one products: rows in order of strength, the plain algorithm's worst label churn.
void FillProduct(Rng&, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = static_cast<float>(i + 1) * static_cast<float>(j + 1) / 10000.0f;
}
void FillAntiDiagonal(Rng&, float (*w)[100], int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            w[i][j] = 1.0f - 0.009f * static_cast<float>(std::abs(i + j - (cols - 1)));
}
// The benchmark's worst cases: nearly every search ends in a label change (row minus column),
// or the searches run long (Hilbert).
void FillRowMinusCol(Rng& r, float (*w)[100], int rows, int cols) {
    const float slope = r.Chance(0.5f) ? 0.004f : r.Range(0.0005f, 0.01f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = 0.5f + slope * static_cast<float>(i - j);
}
void FillHilbert(Rng& r, float (*w)[100], int rows, int cols) {
    const float shift = r.Chance(0.5f) ? 1.0f : r.Range(0.5f, 3.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = 1.0f / (static_cast<float>(i + j) + shift);
}
void FillEqual(Rng& r, float (*w)[100], int rows, int cols) {
    const float v = r.Chance(0.5f) ? 0.5f : r.Range(0.01f, 1.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) w[i][j] = v;
}

const SolverCase kSolverCases[] = {
    {"uniform", 400, FillUniform},
    {"positive", 200, FillPositive},
    {"sparse", 400, FillSparse},
    {"ties", 400, FillTies},
    {"special", 400, FillSpecial},
    {"band", 300, FillBand},
    {"contended", 60, FillContended},
    {"product", 100, FillProduct},
    {"antidiagonal", 100, FillAntiDiagonal},
    {"equal", 100, FillEqual},
    {"row_minus_col", 60, FillRowMinusCol},
    {"hilbert", 40, FillHilbert},
};

void PrintTo(const SolverCase& c, std::ostream* os) {
    *os << c.name;
}

class SolverAgainstPlain : public ::testing::TestWithParam<SolverCase> {};

TEST_P(SolverAgainstPlain, SameMatchAndTotal) {
    const SolverCase& c = GetParam();
    Rng rng(static_cast<uint32_t>(std::strlen(c.name) * 2654435761u + c.trials));
    static float w[100][100];
    static float w_copy[100][100];
    for (int t = 0; t < c.trials; ++t) {
        // Mostly small sizes as in tracking, some full 100 x 100; the rest of the matrix holds
        // garbage that must never be read.
        const bool full = rng.Chance(0.1f);
        const int rows = full ? 100 : rng.Int(1, rng.Chance(0.5f) ? 12 : 100);
        const int cols = full ? 100 : rng.Int(1, rng.Chance(0.5f) ? 12 : 100);
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) w[i][j] = rng.Range(-5.0f, 5.0f);
        c.fill(rng, w, rows, cols);
        std::memcpy(w_copy, w, sizeof(w));
        int got[100];
        int want[100];
        for (int i = 0; i < 100; ++i) got[i] = want[i] = 1000 + i;
        const float total = KuhnMunkresMatch(w, rows, cols, got);
        const float expect = plaintracker::Solve(w_copy, rows, cols, want);
        ASSERT_EQ(std::memcmp(w, w_copy, sizeof(w)), 0) << "the solver wrote its matrix";
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(got[i], want[i])
                << c.name << " trial " << t << " (" << rows << " x " << cols << ") row " << i;
        ASSERT_EQ(Bits(total), Bits(expect)) << c.name << " trial " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, SolverAgainstPlain, ::testing::ValuesIn(kSolverCases),
                         [](const ::testing::TestParamInfo<SolverCase>& info) {
                             return std::string(info.param.name);
                         });

// The rejected calls leave the caller's array alone, as the plain solver does.
TEST(SolverFastPath, RejectedCallsWriteNothing) {
    static float w[100][100];
    w[0][0] = 0.5f;
    const int dims[][2] = {{0, 1}, {1, 0}, {0, 0}, {-1, 5}, {5, -1}};
    for (const auto& d : dims) {
        int match[100];
        for (int i = 0; i < 100; ++i) match[i] = 7;
        EXPECT_EQ(KuhnMunkresMatch(w, d[0], d[1], match), 0.0f);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(match[i], 7);
    }
    EXPECT_EQ(KuhnMunkresMatch(w, 1, 1, nullptr), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The score fill against the plain Distance-IoU

TEST(ScoreFill, CalcCostMatrixMatchesPlainDistanceIoUBitForBit) {
    Rng rng(2024);
    SORTracker tracker;  // CalcCostMatrix reads no tracker state: no Init needed
    static float m[100][100];
    BBoxes first;
    BBoxes second;
    const float specials[] = {0.0f,
                              -0.0f,
                              1e-30f,
                              3e38f,
                              -3e38f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    const float wild_values[] = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 2.0f,
                                 1e-30f,
                                 -1e-30f,
                                 3e38f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    const int kWild = static_cast<int>(sizeof(wild_values) / sizeof(wild_values[0]));
    for (int trial = 0; trial < 300; ++trial) {
        first.count = rng.Int(0, 100);
        second.count = rng.Int(0, 100);
        const bool wild = rng.Chance(0.3f);
        BBoxes* lists[2] = {&first, &second};
        for (BBoxes* l : lists) {
            for (int i = 0; i < 100; ++i) {
                BBox& b = l->boxes[i];
                b.left = rng.Range(0, 200);
                b.top = rng.Range(0, 200);
                b.right = b.left + rng.Range(0, 60);
                b.bottom = b.top + rng.Range(0, 60);
                if (rng.Chance(0.05f)) b.right = b.left;
                if (rng.Chance(0.05f)) b.bottom = b.top;
                if (rng.Chance(0.05f)) std::swap(b.left, b.right);
                if (rng.Chance(0.03f)) b.left = specials[rng.Int(0, 7)];
                if (rng.Chance(0.03f)) b.bottom = specials[rng.Int(0, 7)];
                if (rng.Chance(0.03f) && i > 0) b = l->boxes[i - 1];
                // Some lists are built from the corner values alone: zeros of both signs
                // decide which operand a min or max returns.
                if (wild) {
                    float* edges[4] = {&b.left, &b.top, &b.right, &b.bottom};
                    for (float* e : edges)
                        if (rng.Chance(0.6f)) *e = wild_values[rng.Int(0, kWild - 1)];
                }
            }
        }
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) m[i][j] = -7.0f;
        tracker.CalcCostMatrix(&first, &second, m);
        for (int i = 0; i < 100; ++i) {
            for (int j = 0; j < 100; ++j) {
                float want = -7.0f;
                if (i < first.count && j < second.count) {
                    const BBox& a = first.boxes[i];
                    const BBox& b = second.boxes[j];
                    const float va[4] = {a.left, a.top, a.right, a.bottom};
                    const float vb[4] = {b.left, b.top, b.right, b.bottom};
                    want = plaintracker::DistanceIoU(va, vb);
                }
                ASSERT_TRUE(SameFloat(m[i][j], want)) << "trial " << trial << " cell " << i << ","
                                                      << j << ": " << m[i][j] << " vs " << want;
            }
        }
    }
}

// Every box whose edges come from {+0, -0, 1, -1, 2} against every other: which operand a min
// or a max returns shows in the sign of a zero score.
TEST(ScoreFill, SignedZeroCornersAllPairs) {
    const float alphabet[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f};
    std::vector<BBox> boxes;
    for (float l : alphabet)
        for (float t : alphabet)
            for (float r : alphabet)
                for (float b : alphabet) boxes.push_back(BBox{l, r, t, b, 0, 0});
    SORTracker tracker;
    static float m[100][100];
    BBoxes first;
    BBoxes second;
    const int n = static_cast<int>(boxes.size());
    for (int r0 = 0; r0 < n; r0 += 100) {
        first.count = std::min(100, n - r0);
        for (int i = 0; i < first.count; ++i) first.boxes[i] = boxes[r0 + i];
        for (int c0 = 0; c0 < n; c0 += 100) {
            second.count = std::min(100, n - c0);
            for (int j = 0; j < second.count; ++j) second.boxes[j] = boxes[c0 + j];
            tracker.CalcCostMatrix(&first, &second, m);
            for (int i = 0; i < first.count; ++i) {
                for (int j = 0; j < second.count; ++j) {
                    const BBox& a = first.boxes[i];
                    const BBox& b = second.boxes[j];
                    const float va[4] = {a.left, a.top, a.right, a.bottom};
                    const float vb[4] = {b.left, b.top, b.right, b.bottom};
                    const float want = plaintracker::DistanceIoU(va, vb);
                    ASSERT_TRUE(SameFloat(m[i][j], want)) << "boxes " << r0 + i << " and " << c0 + j
                                                          << ": " << m[i][j] << " vs " << want;
                }
            }
        }
    }
}

}  // namespace
