// The tracking options through the C interface: each option's effect on a small scene, and
// every option set against the plain reference tracker on long random scenes, frame by frame
// and bit for bit (boxes, states, hits and the motion filter's boxes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KalmanFilter.h"
#include "support/LogCapture.h"
#include "support/PlainTracker.h"
#include "support/Scene.h"
#include "vqsort.h"

using logcapture::ClearLog;

namespace {

vqsort_detection Det(float left, float top, float right, float bottom, int32_t class_id = 0) {
    return vqsort_detection{left, top, right, bottom, 1.0f, class_id};
}

constexpr float kInf = std::numeric_limits<float>::infinity();

struct TrackingOptions {
    int motion = 0;
    int max_age = 30;
    int confirm_hits = 3;
    int class_aware = 0;
    int cascade = 1;
    float min_score = 0.0f;
    float min_confidence = -kInf;
    float low_confidence = kInf;
    float start_confidence = -kInf;
    int scaled_noise = 0;
    int recover_frames = 0;
    float recover_min_score = 0.0f;
    float recover_size_ratio = 1.5f;
    float coast_damping = 1.0f;
    float direction_weight = 0.0f;
};

vqsort_options COptions(const TrackingOptions& t) {
    vqsort_options o;
    vqsort_options_init(&o);
    o.motion = t.motion;
    o.max_age = t.max_age;
    o.confirm_hits = t.confirm_hits;
    o.class_aware = t.class_aware;
    o.cascade = t.cascade;
    o.min_score = t.min_score;
    o.min_confidence = t.min_confidence;
    o.low_confidence = t.low_confidence;
    o.start_confidence = t.start_confidence;
    o.scaled_noise = t.scaled_noise;
    o.recover_frames = t.recover_frames;
    o.recover_min_score = t.recover_min_score;
    o.recover_size_ratio = t.recover_size_ratio;
    o.coast_damping = t.coast_damping;
    o.direction_weight = t.direction_weight;
    return o;
}

TrackingOptions FromC(const vqsort_options& o) {
    TrackingOptions t;
    t.motion = o.motion;
    t.max_age = o.max_age;
    t.confirm_hits = o.confirm_hits;
    t.class_aware = o.class_aware;
    t.cascade = o.cascade;
    t.min_score = o.min_score;
    t.min_confidence = o.min_confidence;
    t.low_confidence = o.low_confidence;
    t.start_confidence = o.start_confidence;
    t.scaled_noise = o.scaled_noise;
    t.recover_frames = o.recover_frames;
    t.recover_min_score = o.recover_min_score;
    t.recover_size_ratio = o.recover_size_ratio;
    t.coast_damping = o.coast_damping;
    t.direction_weight = o.direction_weight;
    return t;
}

// The options of a preset, by name.
TrackingOptions Preset(const char* name) {
    vqsort_options o;
    EXPECT_EQ(vqsort_options_preset(&o, name), VQSORT_OK) << name;
    return FromC(o);
}

// A handle released at the end of the scope.
class Handle {
public:
    explicit Handle(const TrackingOptions& t) : Handle(COptions(t)) {}
    explicit Handle(const vqsort_options& o) {
        h_ = vqsort_create(&o);
        EXPECT_NE(h_, nullptr);
    }
    ~Handle() { vqsort_destroy(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    vqsort_tracker* get() const { return h_; }

    std::vector<vqsort_track> Frame(const std::vector<vqsort_detection>& d) {
        std::vector<vqsort_track> out(d.size() + 1);
        const int n = vqsort_update(h_, d.data(), static_cast<int>(d.size()), out.data(),
                                    static_cast<int>(out.size()));
        EXPECT_GE(n, 0) << vqsort_strerror(n);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return out;
    }
    // A frame the detector did not see.
    std::vector<vqsort_track> Predict() {
        std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
        const int n = vqsort_predict(h_, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(n, 0) << vqsort_strerror(n);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return out;
    }
    // The record of detection `det` in a frame's output, or null.
    static const vqsort_track* Of(const std::vector<vqsort_track>& r, int det) {
        for (const vqsort_track& t : r)
            if (t.detection == det) return &t;
        return nullptr;
    }

private:
    vqsort_tracker* h_ = nullptr;
};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

bool SameFloat(float a, float b) {
    return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

// ---------------------------------------------------------------------------------------------
// motion

// Two objects of the same size walk towards each other on one line, cross and walk on. At the
// crossing each one's new box lies closer to the other's last box than to its own, so pairing
// by overlap hands the ids over; against the constant-velocity predictions each keeps its own.
// Returns, for each object, whether its uid at the end is the one it started with.
std::vector<bool> CrossingKeepsIds(int motion) {
    TrackingOptions t;
    t.motion = motion;
    Handle h(t);
    const float speed = 9.0f;
    uint64_t first[2] = {0, 0};
    uint64_t last[2] = {0, 0};
    for (int f = 0; f < 30; ++f) {
        const float a = 20.0f + speed * static_cast<float>(f);   // left edge of the walker A
        const float b = 300.0f - speed * static_cast<float>(f);  // of B
        const std::vector<vqsort_track> r =
            h.Frame({Det(a, 100.0f, a + 30.0f, 160.0f), Det(b, 100.0f, b + 30.0f, 160.0f)});
        for (int k = 0; k < 2; ++k) {
            const vqsort_track* rec = Handle::Of(r, k);
            EXPECT_NE(rec, nullptr) << "frame " << f << " object " << k;
            if (rec == nullptr) continue;
            if (f == 0) first[k] = rec->uid;
            last[k] = rec->uid;
        }
    }
    return {last[0] == first[0], last[1] == first[1]};
}

TEST(MotionOption, CrossingPairSwapsIdsByOverlapButNotWithMotion) {
    EXPECT_EQ(CrossingKeepsIds(0), (std::vector<bool>{false, false}));
    EXPECT_EQ(CrossingKeepsIds(1), (std::vector<bool>{true, true}));
}

// filtered[] is the filter's box: the exported KalmanFilter's Init, then Predict and Update per
// frame, on a fresh state, converted back to edges; the output box stays the detection's.
// Without motion it is the box itself.
TEST(MotionOption, FilteredBoxIsTheExportedFiltersEstimate) {
    const std::vector<vqsort_detection> path = {
        Det(10.0f, 20.0f, 30.0f, 60.0f),   Det(14.5f, 21.0f, 34.25f, 61.5f),
        Det(19.0f, 22.5f, 39.0f, 63.0f),   Det(23.75f, 23.0f, 44.0f, 64.5f),
        Det(28.0f, 24.5f, 48.5f, 66.0f),   Det(33.125f, 25.0f, 53.0f, 67.0f),
        Det(37.5f, 26.25f, 57.75f, 68.5f),
    };
    for (int motion = 0; motion <= 1; ++motion) {
        SCOPED_TRACE(motion ? "motion" : "no motion");
        TrackingOptions t;
        t.motion = motion;
        Handle h(t);
        KalmanFilter kf;
        ASSERT_EQ(kf.MallocBuffer(), 0);
        Matrix mean(8, 1, 0.0f);
        Matrix cov(8, 8, 0.0f);
        for (size_t f = 0; f < path.size(); ++f) {
            const vqsort_detection& d = path[f];
            const BBox box{d.left, d.right, d.top, d.bottom, 0, 0};
            if (f == 0) {
                kf.Init(box, &mean, &cov);
            } else {
                kf.Predict(&mean, &cov);
                kf.Update(box, &mean, &cov);
            }
            const std::vector<vqsort_track> r = h.Frame({d});
            ASSERT_EQ(r.size(), 1u) << "frame " << f;
            EXPECT_EQ(Bits(r[0].left), Bits(d.left));
            EXPECT_EQ(Bits(r[0].top), Bits(d.top));
            EXPECT_EQ(Bits(r[0].right), Bits(d.right));
            EXPECT_EQ(Bits(r[0].bottom), Bits(d.bottom));
            float want[4] = {d.left, d.top, d.right, d.bottom};
            if (motion) {
                float** x = mean.p_mat;
                const float w2 = (x[2][0] * x[3][0]) * 0.5f;
                want[0] = x[0][0] - w2;
                want[1] = x[1][0] - x[3][0] * 0.5f;
                want[2] = w2 + x[0][0];
                want[3] = x[1][0] + x[3][0] * 0.5f;
            }
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(Bits(r[0].filtered[q]), Bits(want[q])) << "frame " << f << " edge " << q;
        }
        kf.Deinit();
    }
}

// ---------------------------------------------------------------------------------------------
// max_age

// A Confirmed track unseen for `gap` frames, then seen again in its place: still the same
// track while gap <= max_age, a new one after that.
TEST(MaxAgeOption, TrackSurvivesMaxAgeFramesAndDiesAtTheNext) {
    const vqsort_detection box = Det(50.0f, 50.0f, 90.0f, 130.0f);
    for (int max_age : {1, 2, 7, 30, 250}) {
        for (int extra = 0; extra <= 1; ++extra) {
            const int gap = max_age + extra;
            SCOPED_TRACE("max_age " + std::to_string(max_age) + ", gap " + std::to_string(gap));
            TrackingOptions t;
            t.max_age = max_age;
            Handle h(t);
            uint64_t uid = 0;
            for (int f = 0; f < 3; ++f) uid = h.Frame({box})[0].uid;
            for (int f = 0; f < gap; ++f) EXPECT_TRUE(h.Frame({}).empty());
            const std::vector<vqsort_track> r = h.Frame({box});
            ASSERT_EQ(r.size(), 1u);
            if (extra == 0) {
                EXPECT_EQ(r[0].uid, uid);
                EXPECT_EQ(r[0].hits, 4);
                EXPECT_EQ(r[0].state, VQSORT_CONFIRMED);
            } else {
                EXPECT_NE(r[0].uid, uid);
                EXPECT_EQ(r[0].hits, 1);
                EXPECT_EQ(r[0].state, VQSORT_TENTATIVE);
            }
        }
    }
}

// The cascade has max_age levels: with max_age 50, a track unseen for 35 frames chooses before
// one unseen for 40 (levels 34 and 39), though the detection overlaps the older one more; when
// both are unseen for 35 frames they meet at one level, where the better overlap wins.
TEST(MaxAgeOption, CascadeServesEveryLevelUpToMaxAge) {
    const vqsort_detection a = Det(0.0f, 0.0f, 40.0f, 80.0f);
    const vqsort_detection b = Det(24.0f, 0.0f, 64.0f, 80.0f);
    const vqsort_detection near_b = Det(22.0f, 0.0f, 62.0f, 80.0f);
    for (int b_older = 0; b_older <= 1; ++b_older) {
        SCOPED_TRACE(b_older ? "b unseen longer" : "both unseen as long");
        TrackingOptions t;
        t.max_age = 50;
        Handle h(t);
        uint64_t uid_a = 0, uid_b = 0;
        for (int f = 0; f < 3; ++f) {
            const std::vector<vqsort_track> r = h.Frame({a, b});
            uid_a = Handle::Of(r, 0)->uid;
            uid_b = Handle::Of(r, 1)->uid;
        }
        for (int f = 0; f < 5; ++f) {
            const std::vector<vqsort_track> r = b_older ? h.Frame({a}) : h.Frame({a, b});
            ASSERT_EQ(Handle::Of(r, 0)->uid, uid_a);
        }
        for (int f = 0; f < 34; ++f) h.Frame({});
        const std::vector<vqsort_track> r = h.Frame({near_b});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid, b_older ? uid_a : uid_b);
        EXPECT_EQ(r[0].state, VQSORT_CONFIRMED);
    }
}

// However deep its level, a Confirmed track is served in the cascade, before the global stage:
// the detection goes to the old track that it overlaps a little, not to the new Tentative one
// that it overlaps more (the global stage alone would pick the better overlap).
TEST(MaxAgeOption, DeepLevelsComeBeforeTheGlobalStage) {
    const vqsort_detection old_box = Det(0.0f, 0.0f, 40.0f, 80.0f);
    const vqsort_detection new_box = Det(44.0f, 0.0f, 84.0f, 80.0f);
    const vqsort_detection between = Det(30.0f, 0.0f, 70.0f, 80.0f);
    for (int unseen : {10, 63, 64, 65, 70, 130, 199}) {
        SCOPED_TRACE("unseen for " + std::to_string(unseen) + " frames");
        TrackingOptions t;
        t.max_age = 200;
        Handle h(t);
        uint64_t uid_old = 0;
        for (int f = 0; f < 3; ++f) uid_old = h.Frame({old_box})[0].uid;
        for (int f = 0; f + 1 < unseen; ++f) h.Frame({});
        // The new track starts in the last frame the old one is unseen.
        const uint64_t uid_new = h.Frame({new_box})[0].uid;
        ASSERT_NE(uid_new, uid_old);
        const std::vector<vqsort_track> r = h.Frame({between});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid, uid_old);
        EXPECT_EQ(r[0].state, VQSORT_CONFIRMED);
    }
}

// ---------------------------------------------------------------------------------------------
// confirm_hits

// One object seen in every frame: Tentative until its confirm_hits-th box, then Confirmed. A
// track that is Tentative dies at its first miss, so a miss in its second frame ends it unless
// confirm_hits is 1 (Confirmed at its start).
TEST(ConfirmHitsOption, StatesFollowTheHitsThatConfirm) {
    const vqsort_detection box = Det(5.0f, 5.0f, 25.0f, 45.0f);
    for (int confirm_hits : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE("confirm_hits " + std::to_string(confirm_hits));
        TrackingOptions t;
        t.confirm_hits = confirm_hits;
        {
            Handle h(t);
            uint64_t uid = 0;
            for (int f = 1; f <= 10; ++f) {
                const std::vector<vqsort_track> r = h.Frame({box});
                ASSERT_EQ(r.size(), 1u);
                if (f == 1) uid = r[0].uid;
                EXPECT_EQ(r[0].uid, uid);
                EXPECT_EQ(r[0].hits, f);
                EXPECT_EQ(r[0].state, f >= confirm_hits ? VQSORT_CONFIRMED : VQSORT_TENTATIVE)
                    << "frame " << f;
            }
        }
        {
            Handle h(t);
            const uint64_t uid = h.Frame({box})[0].uid;
            h.Frame({});
            const std::vector<vqsort_track> r = h.Frame({box});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].uid == uid, confirm_hits == 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// class_aware

// Two objects of two classes in one place, listed in alternating order. Blind to classes, the
// tracks pair by list order and a track's class flips; class-aware, each track keeps its class
// and both live on.
TEST(ClassAwareOption, TwoClassesNeverPair) {
    for (int class_aware = 0; class_aware <= 1; ++class_aware) {
        SCOPED_TRACE(class_aware ? "class-aware" : "blind to classes");
        TrackingOptions t;
        t.class_aware = class_aware;
        Handle h(t);
        std::map<uint64_t, std::set<int32_t>> classes_of;
        for (int f = 0; f < 12; ++f) {
            const float x = 100.0f + 2.0f * static_cast<float>(f);
            const vqsort_detection c0 = Det(x, 40.0f, x + 30.0f, 100.0f, 0);
            const vqsort_detection c1 = Det(x, 40.0f, x + 30.0f, 100.0f, 1);
            const std::vector<vqsort_track> r =
                h.Frame(f % 2 ? std::vector<vqsort_detection>{c1, c0}
                              : std::vector<vqsort_detection>{c0, c1});
            ASSERT_EQ(r.size(), 2u);
            for (const vqsort_track& rec : r) classes_of[rec.uid].insert(rec.class_id);
        }
        EXPECT_EQ(classes_of.size(), 2u);
        bool mixed = false;
        for (const auto& kv : classes_of) mixed = mixed || kv.second.size() > 1;
        EXPECT_EQ(mixed, class_aware == 0);
    }
}

// A detection of another class right on a Confirmed track starts a track of its own, and the
// old track, unpaired, stays alive for its own class.
TEST(ClassAwareOption, OtherClassStartsItsOwnTrack) {
    TrackingOptions t;
    t.class_aware = 1;
    Handle h(t);
    const vqsort_detection car = Det(0.0f, 0.0f, 50.0f, 30.0f, 3);
    const vqsort_detection person = Det(0.0f, 0.0f, 50.0f, 30.0f, 1);
    uint64_t car_uid = 0;
    for (int f = 0; f < 3; ++f) car_uid = h.Frame({car})[0].uid;
    const std::vector<vqsort_track> r = h.Frame({person});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].uid, car_uid);
    EXPECT_EQ(r[0].hits, 1);
    EXPECT_EQ(r[0].class_id, 1);
    const std::vector<vqsort_track> back = h.Frame({car});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].uid, car_uid);
    EXPECT_EQ(back[0].class_id, 3);
}

// ---------------------------------------------------------------------------------------------
// cascade

vqsort_detection ConfDet(float left, float right, float confidence, float top = 0.0f,
                         float bottom = 80.0f) {
    return vqsort_detection{left, top, right, bottom, confidence, 0};
}

// Two neighbours, A and B, both Confirmed; A is missed for one frame. In the next frame the
// cascade serves B (seen one frame ago) first and alone, and the first detection it overlaps
// is A's: B takes it, and A, a level later, takes B's. One level for both keeps each its own.
TEST(CascadeOption, NeighbourMissedForOneFrameSwapsWithTheCascadeOnly) {
    const vqsort_detection a = ConfDet(0.0f, 40.0f, 1.0f);
    const vqsort_detection b = ConfDet(30.0f, 70.0f, 1.0f);
    const vqsort_detection a_back = ConfDet(2.0f, 42.0f, 1.0f);
    const vqsort_detection b_next = ConfDet(32.0f, 72.0f, 1.0f);
    for (int cascade = 0; cascade <= 1; ++cascade) {
        SCOPED_TRACE(cascade ? "cascade" : "one level");
        TrackingOptions t;
        t.cascade = cascade;
        Handle h(t);
        uint64_t uid_a = 0, uid_b = 0;
        for (int f = 0; f < 3; ++f) {
            const std::vector<vqsort_track> r = h.Frame({a, b});
            uid_a = Handle::Of(r, 0)->uid;
            uid_b = Handle::Of(r, 1)->uid;
        }
        ASSERT_EQ(h.Frame({b})[0].uid, uid_b);  // A unseen
        const std::vector<vqsort_track> r = h.Frame({a_back, b_next});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(Handle::Of(r, 0)->uid, cascade ? uid_b : uid_a);
        EXPECT_EQ(Handle::Of(r, 1)->uid, cascade ? uid_a : uid_b);
    }
}

// ---------------------------------------------------------------------------------------------
// min_score

// A Confirmed track [0, 40] x [0, 200] and, in the next frame, one detection: it continues the
// track only when their Distance-IoU is above the floor; otherwise it starts a new track.
TEST(MinScoreOption, FloorRefusesAGrazingPair) {
    struct Case {
        float left;       // of the detection, 40 wide and as tall as the track
        float min_score;  // the floor
        bool continues;
    };
    // Distance-IoU against the track: about 0.040 at 35, 0.598 at 10.
    const Case cases[] = {
        {35.0f, 0.0f, true}, {35.0f, 0.03f, true}, {35.0f, 0.05f, false}, {35.0f, 0.1f, false},
        {10.0f, 0.1f, true}, {10.0f, 0.59f, true}, {10.0f, 0.6f, false},  {45.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("left " + std::to_string(c.left) + ", floor " + std::to_string(c.min_score));
        for (int cascade = 0; cascade <= 1; ++cascade) {
            TrackingOptions t;
            t.min_score = c.min_score;
            t.cascade = cascade;
            Handle h(t);
            uint64_t uid = 0;
            for (int f = 0; f < 3; ++f)
                uid = h.Frame({ConfDet(0.0f, 40.0f, 1.0f, 0.0f, 200.0f)})[0].uid;
            const std::vector<vqsort_track> r =
                h.Frame({ConfDet(c.left, c.left + 40.0f, 1.0f, 0.0f, 200.0f)});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].uid == uid, c.continues);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// low_confidence

// Between the two floors a detection continues a Confirmed track, but never a Tentative one,
// and never starts a track; below both it is dropped.
TEST(LowConfidenceOption, ContinuesAConfirmedTrackAndNeverStartsOne) {
    TrackingOptions t;
    t.min_confidence = 0.6f;
    t.low_confidence = 0.2f;
    Handle h(t);
    const vqsort_detection there = ConfDet(0.0f, 40.0f, 0.9f);
    const vqsort_detection there_low = ConfDet(1.0f, 41.0f, 0.3f);
    const vqsort_detection elsewhere_low = ConfDet(300.0f, 340.0f, 0.3f);
    // Alone, low-confidence boxes start nothing, frame after frame.
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(h.Frame({elsewhere_low}).empty());
    // A Tentative track is not continued by one: it dies unpaired.
    const uint64_t tentative = h.Frame({there})[0].uid;
    EXPECT_TRUE(h.Frame({there_low}).empty());
    const uint64_t uid = h.Frame({there})[0].uid;
    EXPECT_NE(uid, tentative);
    h.Frame({there});
    ASSERT_EQ(h.Frame({there})[0].state, VQSORT_CONFIRMED);
    // Confirmed: the low box continues it, and the other one starts nothing.
    for (int f = 0; f < 3; ++f) {
        const std::vector<vqsort_track> r = h.Frame({elsewhere_low, there_low});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid, uid);
        EXPECT_EQ(r[0].detection, 1);
        EXPECT_FLOAT_EQ(r[0].confidence, 0.3f);
    }
    // A regular detection that overlaps it goes first, in the regular stages.
    const std::vector<vqsort_track> r = h.Frame({there_low, ConfDet(2.0f, 42.0f, 0.7f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, uid);
    EXPECT_EQ(r[0].detection, 1);
    // Below both floors: gone.
    EXPECT_TRUE(h.Frame({ConfDet(0.0f, 40.0f, 0.1f)}).empty());
    EXPECT_EQ(vqsort_next_uid(h.get()), uid + 1);
}

// ---------------------------------------------------------------------------------------------
// start_confidence

// Hysteresis: a track starts only from a confident detection, and then lives on detections
// above min_confidence alone.
TEST(StartConfidenceOption, StartsHighAndContinuesLow) {
    TrackingOptions t;
    t.min_confidence = 0.3f;
    t.start_confidence = 0.7f;
    Handle h(t);
    for (int f = 0; f < 3; ++f) EXPECT_TRUE(h.Frame({ConfDet(0.0f, 40.0f, 0.5f)}).empty());
    const std::vector<vqsort_track> start = h.Frame({ConfDet(0.0f, 40.0f, 0.7f)});
    ASSERT_EQ(start.size(), 1u);
    for (int f = 0; f < 5; ++f) {
        const std::vector<vqsort_track> r = h.Frame({ConfDet(0.0f, 40.0f, 0.4f)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid, start[0].uid);
        EXPECT_EQ(r[0].hits, f + 2);
    }
    // Unpaired low ones do not start a track beside it.
    const std::vector<vqsort_track> r =
        h.Frame({ConfDet(0.0f, 40.0f, 0.4f), ConfDet(200.0f, 240.0f, 0.69f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, start[0].uid);
}

// ---------------------------------------------------------------------------------------------
// Every option set against the plain tracker.

struct PlainCase {
    const char* name;
    TrackingOptions options;
    uint64_t seed;
    long frames;
    // Frames the detector does not see (vqsort_predict), out of 100, at random.
    int predicted_percent = 0;
    // Confidences are drawn in 64 steps from this up to 1: a preset with a high floor needs
    // most of them near its floors to start, confirm and recover tracks at all.
    float confidence_low = 0.0f;
};

void PrintTo(const PlainCase& c, std::ostream* os) {
    *os << c.name;
}

const float kNoLow = kInf;
const float kAny = -kInf;

const PlainCase kPlainCases[] = {
    {"motion", {1, 30, 3, 0}, 11, 1500},
    {"one_level", {0, 30, 3, 0, 0}, 21, 2000},
    {"one_level_motion_long_life", {1, 120, 2, 0, 0}, 22, 1500},
    {"floor", {0, 30, 3, 0, 1, 0.1f}, 23, 2000},
    {"high_floor_one_level_motion", {1, 30, 2, 0, 0, 0.45f}, 24, 1500},
    {"low_band", {0, 30, 3, 0, 1, 0.0f, 0.55f, 0.2f}, 25, 2000},
    {"low_band_one_level_floor", {1, 30, 2, 1, 0, 0.05f, 0.6f, 0.3f}, 26, 1500},
    {"start_above_floor", {0, 30, 3, 0, 1, 0.0f, 0.3f, kNoLow, 0.7f}, 27, 2000},
    {"start_without_floor", {0, 10, 1, 0, 0, 0.0f, kAny, kNoLow, 0.5f}, 28, 2000},
    {"every_new_option", {1, 45, 2, 1, 0, 0.15f, 0.5f, -kInf, 0.8f}, 29, 1500},
    {"motion_short_life_quick_confirm", {1, 3, 1, 0}, 12, 1500},
    {"motion_long_cascade", {1, 200, 4, 0}, 13, 1500},
    {"max_age_one", {0, 1, 3, 0}, 14, 3000},
    {"max_age_max", {0, VQSORT_MAX_AGE_MAX, 2, 0}, 15, 2000},
    {"confirm_hits_twelve", {0, 30, 12, 0}, 16, 3000},
    {"class_aware", {0, 30, 3, 1}, 17, 3000},
    {"everything", {1, 60, 2, 1}, 18, 2000},
    // Frames the detector did not see, at random among the others.
    {"predicted_frames", {0, 30, 3, 0}, 31, 2000, 30},
    {"predicted_frames_motion", {1, 30, 3, 0}, 32, 2000, 40},
    {"predicted_frames_short_life", {1, 2, 2, 0, 0, 0.1f}, 33, 2000, 50},
    {"predicted_frames_quick_confirm", {0, 5, 1, 1}, 34, 2000, 25},
    // Noise that follows the box height.
    {"scaled_noise", {1, 30, 3, 0, 1, 0.0f, kAny, kNoLow, kAny, 1}, 35, 1500},
    {"scaled_noise_one_level_floor", {1, 60, 2, 0, 0, 0.2f, kAny, kNoLow, kAny, 1}, 36, 1500},
    {"scaled_noise_predicted", {1, 30, 2, 1, 0, 0.1f, kAny, kNoLow, kAny, 1}, 37, 1500, 35},
    // The recovery stage by last boxes.
    {"recover", {0, 30, 3, 0, 1, 0.0f, kAny, kNoLow, kAny, 0, 10, -0.4f}, 38, 2000},
    {"recover_motion_negative_floor",
     {1, 30, 2, 0, 0, 0.2f, kAny, kNoLow, kAny, 0, 30, -0.3f, 2.0f},
     39,
     2000},
    {"recover_scaled_low_band_predicted",
     {1, 40, 2, 1, 0, 0.1f, 0.5f, 0.2f, kAny, 1, 20, -0.5f, kInf},
     41,
     1500,
     30},
    // Coasting that slows down, and the direction term, alone and with the other options.
    {"coast_damping", {1, 30, 3, 0, 1, 0.0f, kAny, kNoLow, kAny, 0, 0, 0.0f, 1.5f, 0.8f}, 42, 1500},
    {"coast_damping_scaled_predicted",
     {1, 60, 2, 0, 0, 0.2f, kAny, kNoLow, kAny, 1, 0, 0.0f, 1.5f, 0.5f},
     43,
     1500,
     35},
    {"direction",
     {1, 30, 3, 0, 1, 0.0f, kAny, kNoLow, kAny, 0, 0, 0.0f, 1.5f, 1.0f, 0.5f},
     44,
     1500},
    {"direction_full_weight_one_level_floor",
     {1, 30, 2, 0, 0, 0.3f, kAny, kNoLow, kAny, 1, 0, 0.0f, 1.5f, 1.0f, 1.0f},
     45,
     1500},
    {"direction_class_aware_low_band_predicted",
     {1, 40, 2, 1, 0, 0.1f, 0.5f, 0.2f, kAny, 0, 0, 0.0f, 1.5f, 1.0f, 0.3f},
     46,
     1500,
     30},
    // A light term in one global stage, as the mot preset has it: most pairs are lone edges
    // (alone in their row and their column), which no term this light can change; the others
    // must take it.
    {"direction_light_global",
     {1, 30, 3, 0, 0, 0.0f, kAny, kNoLow, kAny, 1, 0, 0.0f, 1.5f, 0.985f, 0.08f},
     48,
     2000},
    {"direction_light_global_floor",
     {1, 30, 2, 0, 0, 0.2f, kAny, kNoLow, kAny, 0, 0, 0.0f, 1.5f, 1.0f, 0.08f},
     49,
     2000},
    {"damping_direction_recover_scaled",
     {1, 60, 2, 0, 0, 0.2f, kAny, kNoLow, 0.3f, 1, 15, -0.2f, 1.2f, 0.9f, 0.2f},
     47,
     2000,
     20},
};

class OptionsAgainstPlain : public testing::TestWithParam<PlainCase> {};

// Seeded scenes (crowds, churn that wraps the id ring, jumps, degenerate and non-finite boxes,
// resets) through a C handle and through the plain tracker with the same options: every frame
// lists the same slots with the same boxes, detection indices, states and hits, and with motion
// the same filter boxes, bit for bit. An object keeps its class (for class-aware pairing).
void ExpectEveryFrameMatches(const PlainCase& c) {
    plaintracker::Options po;
    po.motion = c.options.motion != 0;
    po.max_age = c.options.max_age;
    po.confirm_hits = c.options.confirm_hits;
    po.class_aware = c.options.class_aware != 0;
    po.cascade = c.options.cascade != 0;
    po.min_score = c.options.min_score;
    po.min_confidence = c.options.min_confidence;
    po.low_confidence = c.options.low_confidence;
    po.start_confidence = c.options.start_confidence;
    po.scaled_noise = c.options.scaled_noise != 0;
    po.recover_frames = c.options.recover_frames;
    po.recover_min_score = c.options.recover_min_score;
    po.recover_size_ratio = c.options.recover_size_ratio;
    po.coast_damping = c.options.coast_damping;
    po.direction_weight = c.options.direction_weight;
    std::unique_ptr<plaintracker::Tracker> ref(new plaintracker::Tracker(po));
    Handle h(c.options);
    scene::Scene scene(c.seed);
    scene::SceneStep step;
    std::vector<vqsort_detection> dets;
    float confidence[VQSORT_MAX_DETECTIONS];
    // Confidences from their own seeded stream, over [0, 1) in steps of 1/64 (ties and values
    // right on the floors among them).
    splitmix64::SplitMix64 conf_rng(c.seed * 7919u + 1u);
    long compared = 0, confirmed = 0, updated = 0, predicted = 0, coasting_tentative = 0;
    splitmix64::SplitMix64 frame_rng(c.seed * 104729u + 3u);
    for (long f = 0; f < c.frames; ++f) {
        scene.Next(&step);
        if (step.reset) {
            ASSERT_EQ(vqsort_reset(h.get()), VQSORT_OK);
            ref->Reset();
            continue;
        }
        if (c.predicted_percent > 0 &&
            static_cast<int>(frame_rng.Next() % 100u) < c.predicted_percent) {
            const std::vector<vqsort_track> got = h.Predict();
            BBoxes want;
            ref->Predict(&want);
            ref->log.clear();
            ClearLog();
            ASSERT_EQ(static_cast<int>(got.size()), want.count) << "predicted frame " << f;
            for (int k = 0; k < want.count; ++k) {
                const BBox& w = want.boxes[k];
                const vqsort_track& g = got[static_cast<size_t>(k)];
                const plaintracker::Tracklet& pt = ref->tracks[w.id];
                SCOPED_TRACE("predicted frame " + std::to_string(f) + ", record " +
                             std::to_string(k));
                ASSERT_EQ(g.slot, w.id);
                ASSERT_EQ(g.detection, -1);
                ASSERT_EQ(g.state, pt.state | VQSORT_PREDICTED);
                ASSERT_EQ(g.hits, pt.hits);
                ASSERT_EQ(g.time_since_update, pt.time_since_update);
                ASSERT_GE(g.time_since_update, 1);
                ASSERT_TRUE(SameFloat(g.left, w.left) && SameFloat(g.top, w.top) &&
                            SameFloat(g.right, w.right) && SameFloat(g.bottom, w.bottom));
                if (po.motion) {
                    float ltrb[4];
                    ref->FilteredBox(w.id, ltrb);
                    for (int q = 0; q < 4; ++q) ASSERT_TRUE(SameFloat(g.filtered[q], ltrb[q])) << q;
                }
                coasting_tentative += pt.state == plaintracker::kTentative;
            }
            predicted += want.count;
            continue;
        }
        BBoxes& in = step.detections;
        if (in.count < 0) continue;
        // Equal confidences: the cap keeps the first 100, in order.
        if (in.count > VQSORT_MAX_DETECTIONS) in.count = VQSORT_MAX_DETECTIONS;
        dets.clear();
        for (int i = 0; i < in.count; ++i) {
            BBox& b = in.boxes[i];
            const int32_t cls = b.attribute % 3;
            confidence[i] = c.confidence_low + (1.0f - c.confidence_low) *
                                                   static_cast<float>(conf_rng.Next() % 64u) /
                                                   64.0f;
            dets.push_back(vqsort_detection{b.left, b.top, b.right, b.bottom, confidence[i], cls});
            b.attribute = i;
            b.id = po.class_aware ? cls : -1;
        }
        const std::vector<vqsort_track> got = h.Frame(dets);
        BBoxes want;
        ref->Process(in, &want, 0, 0, 0, 0, 0, 0, confidence);
        ref->log.clear();
        ref->out.clear();
        ClearLog();  // the reference's own filter logs its steps
        ASSERT_EQ(static_cast<int>(got.size()), want.count) << "frame " << f;
        for (int k = 0; k < want.count; ++k) {
            const BBox& w = want.boxes[k];
            const vqsort_track& g = got[static_cast<size_t>(k)];
            const plaintracker::Tracklet& pt = ref->tracks[w.id];
            SCOPED_TRACE("frame " + std::to_string(f) + ", record " + std::to_string(k));
            ASSERT_EQ(g.slot, w.id);
            ASSERT_EQ(g.detection, w.attribute);
            ASSERT_EQ(g.state, pt.state);
            ASSERT_EQ(g.hits, pt.hits);
            ASSERT_TRUE(SameFloat(g.left, w.left) && SameFloat(g.top, w.top) &&
                        SameFloat(g.right, w.right) && SameFloat(g.bottom, w.bottom));
            if (po.motion) {
                float ltrb[4];
                ref->FilteredBox(w.id, ltrb);
                for (int q = 0; q < 4; ++q) ASSERT_TRUE(SameFloat(g.filtered[q], ltrb[q])) << q;
            }
            confirmed += g.state == VQSORT_CONFIRMED;
            updated += g.hits > 1;
        }
        compared += want.count;
    }
    // The scenes exercised the tracker: many boxes, Confirmed tracks and updates among them.
    EXPECT_GT(compared, c.frames);
    EXPECT_GT(confirmed, 0);
    EXPECT_GT(updated, 0);
    // A low-confidence band continued tracks.
    if (po.low_confidence < po.min_confidence) {
        EXPECT_GT(ref->low_pairs, 0);
    }
    // Predicted frames listed tracks, Tentative ones among them; the recovery stage paired.
    if (c.predicted_percent > 0) {
        EXPECT_GT(predicted, 0);
        if (po.confirm_hits > 1) {
            EXPECT_GT(coasting_tentative, 0);
        }
    }
    if (po.recover_frames > 0) {
        EXPECT_GT(ref->recover_pairs, 0);
    }
    // Coasting tracks slowed down; the direction term moved scores.
    if (po.coast_damping != 1.0f) {
        EXPECT_GT(ref->damped_steps, 0);
    }
    if (po.direction_weight > 0.0f) {
        EXPECT_GT(ref->direction_cells, 0);
    }
}

TEST_P(OptionsAgainstPlain, EveryFrameMatches) {
    ExpectEveryFrameMatches(GetParam());
}

// The presets are option sets like any other: each against the plain tracker.
TEST(PresetsAgainstPlain, EveryFrameMatches) {
    for (int i = 0; vqsort_preset_name(i) != nullptr; ++i) {
        SCOPED_TRACE(vqsort_preset_name(i));
        ExpectEveryFrameMatches(PlainCase{vqsort_preset_name(i), Preset(vqsort_preset_name(i)),
                                          40u + i, 1500, 0, 0.9f});
    }
}

INSTANTIATE_TEST_SUITE_P(OptionSets, OptionsAgainstPlain, ::testing::ValuesIn(kPlainCases),
                         [](const ::testing::TestParamInfo<PlainCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
