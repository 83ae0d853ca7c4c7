// Frames the detector did not see (vqsort_predict, vqsort_track_rows_detected), lifetimes in
// seconds, noise that follows the box, and the recovery stage: each through the C interface on
// a small scene that shows the rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocHooks.h"
#include "support/Scene.h"
#include "vqsort.h"

using allochooks::AllocationCount;

namespace {

vqsort_detection Det(float left, float top, float right, float bottom, float confidence = 1.0f,
                     int32_t class_id = 0) {
    return vqsort_detection{left, top, right, bottom, confidence, class_id};
}

// A handle released at the end of the scope, with its frames as vectors.
class Tracker {
public:
    explicit Tracker(const vqsort_options& o) : h_(vqsort_create(&o)) { EXPECT_NE(h_, nullptr); }
    Tracker() : Tracker(Defaults()) {}
    ~Tracker() { vqsort_destroy(h_); }
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    vqsort_tracker* get() const { return h_; }

    static vqsort_options Defaults() {
        vqsort_options o;
        vqsort_options_init(&o);
        return o;
    }
    std::vector<vqsort_track> Update(const std::vector<vqsort_detection>& d) {
        std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
        const int n = vqsort_update(h_, d.data(), static_cast<int>(d.size()), out.data(),
                                    static_cast<int>(out.size()));
        EXPECT_GE(n, 0) << vqsort_strerror(n);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return out;
    }
    std::vector<vqsort_track> Predict() {
        std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
        const int n = vqsort_predict(h_, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(n, 0) << vqsort_strerror(n);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return out;
    }

private:
    vqsort_tracker* h_;
};

vqsort_options MotionOptions() {
    vqsort_options o = Tracker::Defaults();
    o.motion = 1;
    return o;
}

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// ---------------------------------------------------------------------------------------------
// vqsort_predict

// Confirmation counts frames with detections: a track seen on every second frame, with the
// frames between predicted, is Confirmed at its third box, with its first uid. The same frames
// fed as empty updates are misses, and a Tentative track dies at its first.
TEST(CPredict, TrackIsConfirmedAcrossSkippedFrames) {
    for (int predicted = 0; predicted <= 1; ++predicted) {
        SCOPED_TRACE(predicted ? "predicted frames" : "empty updates");
        Tracker t;
        const vqsort_detection box = Det(40.0f, 30.0f, 80.0f, 130.0f);
        uint64_t uid = 0;
        std::vector<uint64_t> uids;
        std::vector<int32_t> states;
        for (int f = 0; f < 3; ++f) {
            const std::vector<vqsort_track> r = t.Update({box});
            ASSERT_EQ(r.size(), 1u);
            if (f == 0) uid = r[0].uid;
            uids.push_back(r[0].uid);
            states.push_back(r[0].state);
            if (predicted) {
                const std::vector<vqsort_track> p = t.Predict();
                ASSERT_EQ(p.size(), 1u);
                EXPECT_EQ(p[0].uid, r[0].uid);
                EXPECT_EQ(p[0].state, r[0].state | VQSORT_PREDICTED);
            } else {
                EXPECT_TRUE(t.Update({}).empty());
            }
        }
        if (predicted) {
            EXPECT_EQ(uids, (std::vector<uint64_t>{uid, uid, uid}));
            EXPECT_EQ(states,
                      (std::vector<int32_t>{VQSORT_TENTATIVE, VQSORT_TENTATIVE, VQSORT_CONFIRMED}));
        } else {
            EXPECT_EQ(uids, (std::vector<uint64_t>{uid, uid + 1, uid + 2}));
            EXPECT_EQ(states,
                      (std::vector<int32_t>{VQSORT_TENTATIVE, VQSORT_TENTATIVE, VQSORT_TENTATIVE}));
        }
    }
}

// With motion a walker coasts through predicted frames: each predicted record moves on by the
// filter's velocity (also in filtered[]), its time since update counts 1, 2, and the next
// detector frame pairs it. Every field of a predicted record is as documented.
TEST(CPredict, TrackCoastsThroughPredictedFramesAndPairsAgain) {
    Tracker t(MotionOptions());
    const float speed = 6.0f;
    auto at = [&](int f) {
        const float x = 20.0f + speed * static_cast<float>(f);
        return Det(x, 50.0f, x + 40.0f, 150.0f, 0.75f, 7);
    };
    uint64_t uid = 0;
    int f = 0;
    for (; f < 8; ++f) uid = t.Update({at(f)})[0].uid;
    float last_left = at(f - 1).left;
    for (int round = 0; round < 3; ++round) {
        for (int skip = 1; skip <= 2; ++skip, ++f) {
            const std::vector<vqsort_track> p = t.Predict();
            ASSERT_EQ(p.size(), 1u);
            const vqsort_track& r = p[0];
            EXPECT_EQ(r.uid, uid);
            EXPECT_EQ(r.detection, -1);
            EXPECT_EQ(r.state, VQSORT_CONFIRMED | VQSORT_PREDICTED);
            EXPECT_EQ(r.time_since_update, skip);
            EXPECT_EQ(r.confidence, 0.75f);
            EXPECT_EQ(r.class_id, 7);
            EXPECT_EQ(Bits(r.filtered[0]), Bits(r.left));
            EXPECT_EQ(Bits(r.filtered[3]), Bits(r.bottom));
            // Moved on, near where the walker is.
            EXPECT_GT(r.left, last_left);
            EXPECT_NEAR(r.left, at(f).left, 2.0f);
            last_left = r.left;
        }
        const std::vector<vqsort_track> d = t.Update({at(f)});
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].uid, uid);
        EXPECT_EQ(d[0].time_since_update, 0);
        EXPECT_EQ(d[0].detection, 0);
        last_left = at(f).left;
        ++f;
    }
    // Without motion the last box stays where it was.
    Tracker still;
    still.Update({at(0)});
    const std::vector<vqsort_track> p = still.Predict();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(Bits(p[0].left), Bits(at(0).left));
    EXPECT_EQ(Bits(p[0].filtered[0]), Bits(at(0).left));
}

// Lifetimes count frames of video, predicted ones included: a Confirmed track lives max_age
// frames unseen, whichever kind they are, and is gone at the next; a Tentative track outlives
// any number of predicted frames (and is still confirmed later). The records list exactly the
// live tracks.
TEST(CPredict, LifetimesCountFramesOfVideo) {
    const vqsort_detection box = Det(100.0f, 100.0f, 140.0f, 200.0f);
    struct Case {
        const char* unseen;  // 'p' a predicted frame, 'e' an empty update
        bool alive;          // at the detector frame after them
    };
    const Case cases[] = {
        {"ppppp", true},   {"pppppp", false}, {"eeepp", true},
        {"eepppe", false}, {"peeeep", false}, {"eeeee", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unseen);
        vqsort_options o = Tracker::Defaults();
        o.max_age = 5;
        Tracker t(o);
        uint64_t uid = 0;
        for (int f = 0; f < 3; ++f) uid = t.Update({box})[0].uid;
        int unseen = 0;
        for (const char* k = c.unseen; *k != '\0'; ++k) {
            ++unseen;
            if (*k == 'e') {
                EXPECT_TRUE(t.Update({}).empty());
                continue;
            }
            const std::vector<vqsort_track> p = t.Predict();
            ASSERT_EQ(p.size(), unseen <= o.max_age ? 1u : 0u);
            if (!p.empty()) {
                EXPECT_EQ(p[0].time_since_update, unseen);
            }
        }
        const std::vector<vqsort_track> r = t.Update({box});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid == uid, c.alive);
    }
    // Tentative through 200 predicted frames, then confirmed by the next two detector frames.
    Tracker t;
    const uint64_t uid = t.Update({box})[0].uid;
    for (int f = 0; f < 200; ++f) ASSERT_EQ(t.Predict().size(), 1u);
    EXPECT_EQ(t.Update({box})[0].state, VQSORT_TENTATIVE);
    const std::vector<vqsort_track> r = t.Update({box});
    EXPECT_EQ(r[0].uid, uid);
    EXPECT_EQ(r[0].state, VQSORT_CONFIRMED);
}

// An update with no detections is still a miss: the detector ran and saw nothing. A Tentative
// track dies at it, and the Confirmed one counts toward its end; predicted frames are not.
TEST(CPredict, ZeroDetectionUpdateIsStillAMiss) {
    Tracker t;
    const vqsort_detection a = Det(0.0f, 0.0f, 40.0f, 100.0f);
    const vqsort_detection b = Det(300.0f, 0.0f, 340.0f, 100.0f);
    for (int f = 0; f < 3; ++f) t.Update({a});
    const uint64_t tentative = t.Update({a, b})[1].uid;
    EXPECT_EQ(t.Predict().size(), 2u);
    EXPECT_TRUE(t.Update({}).empty());
    const std::vector<vqsort_track> p = t.Predict();
    ASSERT_EQ(p.size(), 1u);  // the Tentative one is gone
    EXPECT_EQ(p[0].state, VQSORT_CONFIRMED | VQSORT_PREDICTED);
    EXPECT_EQ(p[0].time_since_update, 3);
    const std::vector<vqsort_track> r = t.Update({a, b});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].uid, tentative);
    EXPECT_EQ(r[1].hits, 1);
}

// Refusals change nothing: too little room (one below the live tracks), a null tracker or
// output. Room for VQSORT_MAX_TRACKS always suffices, and no call allocates.
TEST(CPredict, RefusalsChangeNothingAndNothingIsAllocated) {
    Tracker t(MotionOptions());
    std::vector<vqsort_detection> crowd;
    for (int i = 0; i < VQSORT_MAX_TRACKS; ++i) {
        const float x = 50.0f * static_cast<float>(i);
        crowd.push_back(Det(x, 0.0f, x + 40.0f, 90.0f));
    }
    t.Update(crowd);
    std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
    EXPECT_EQ(vqsort_predict(t.get(), out.data(), VQSORT_MAX_TRACKS - 1), VQSORT_E_CAPACITY);
    EXPECT_EQ(vqsort_predict(nullptr, out.data(), VQSORT_MAX_TRACKS), VQSORT_E_NULL);
    EXPECT_EQ(vqsort_predict(t.get(), nullptr, VQSORT_MAX_TRACKS), VQSORT_E_NULL);
    const long before = AllocationCount();
    const int n = vqsort_predict(t.get(), out.data(), VQSORT_MAX_TRACKS);
    EXPECT_EQ(AllocationCount(), before);
    ASSERT_EQ(n, VQSORT_MAX_TRACKS);
    for (const vqsort_track& r : out) EXPECT_EQ(r.time_since_update, 1);  // the refusals aged none
    // No track yet: nothing to list, and any room does.
    Tracker empty;
    EXPECT_EQ(vqsort_predict(empty.get(), out.data(), 0), 0);
}

// ---------------------------------------------------------------------------------------------
// vqsort_track_rows_detected

// A scene as rows (frame, box, confidence, class) with a detector mask over its frames.
struct MaskedScene {
    std::vector<double> rows;
    std::vector<uint8_t> detected;
    int64_t frames = 0;
};

MaskedScene MakeMaskedScene(uint64_t seed, int64_t frames, int every) {
    MaskedScene s;
    s.frames = frames;
    scene::Scene gen(seed);
    scene::SceneStep step;
    for (int64_t f = 1; f <= frames; ++f) {
        gen.Next(&step);
        const bool detected = (f - 1) % every == 0 || f % 7 == 0;
        s.detected.push_back(detected ? 1 : 0);
        if (!detected || step.reset) continue;
        for (int i = 0; i < step.detections.count && i < 60; ++i) {
            const BBox& b = step.detections.boxes[i];
            s.rows.insert(s.rows.end(), {static_cast<double>(f), b.left, b.top, b.right, b.bottom,
                                         0.5 + 0.01 * (i % 50), static_cast<double>(i % 3)});
        }
    }
    return s;
}

// The rows call equals per-frame calls, a vqsort_update per detected frame and a vqsort_predict
// per other frame, row for row (predicted records with row -1); with a null mask it is
// vqsort_track_rows exactly; the room asked for suffices and one row less is refused.
TEST(CTrackRowsDetected, EqualsPerFrameCalls) {
    for (int every : {1, 2, 3}) {
        SCOPED_TRACE("every " + std::to_string(every));
        const MaskedScene s = MakeMaskedScene(70u + static_cast<uint64_t>(every), 400, every);
        const int64_t n_rows = static_cast<int64_t>(s.rows.size() / 7);
        vqsort_options o = MotionOptions();
        o.confirm_hits = 2;
        Tracker a(o), b(o);
        // Per frame.
        std::vector<double> want;
        int64_t at = 0;
        for (int64_t f = 1; f <= s.frames; ++f) {
            std::vector<vqsort_track> r;
            int64_t first = at;
            if (s.detected[static_cast<size_t>(f - 1)]) {
                std::vector<vqsort_detection> d;
                for (; at < n_rows && s.rows[static_cast<size_t>(at * 7)] == f; ++at) {
                    const double* x = &s.rows[static_cast<size_t>(at * 7)];
                    d.push_back(Det(static_cast<float>(x[1]), static_cast<float>(x[2]),
                                    static_cast<float>(x[3]), static_cast<float>(x[4]),
                                    static_cast<float>(x[5]), static_cast<int32_t>(x[6])));
                }
                r = a.Update(d);
            } else {
                r = a.Predict();
            }
            for (const vqsort_track& k : r) {
                const bool predicted = (k.state & VQSORT_PREDICTED) != 0;
                want.insert(
                    want.end(),
                    {static_cast<double>(f), k.left, k.top, k.right, k.bottom,
                     static_cast<double>(k.uid), k.confidence, static_cast<double>(k.class_id),
                     predicted ? -1.0 : static_cast<double>(first + k.detection)});
            }
        }
        // In one call.
        int64_t bad = -5;
        const int64_t room = vqsort_track_rows_detected(b.get(), s.rows.data(), n_rows, 7, s.frames,
                                                        s.detected.data(), nullptr, 0, &bad);
        ASSERT_GE(room, static_cast<int64_t>(want.size() / 9));
        std::vector<double> got(static_cast<size_t>(room) * 9);
        EXPECT_EQ(vqsort_track_rows_detected(b.get(), s.rows.data(), n_rows, 7, s.frames,
                                             s.detected.data(), got.data(), room - 1, &bad),
                  VQSORT_E_CAPACITY);
        const long before = AllocationCount();
        const int64_t n = vqsort_track_rows_detected(b.get(), s.rows.data(), n_rows, 7, s.frames,
                                                     s.detected.data(), got.data(), room, &bad);
        EXPECT_EQ(AllocationCount(), before);
        ASSERT_EQ(n, static_cast<int64_t>(want.size() / 9));
        got.resize(want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
        EXPECT_EQ(bad, -5);
    }
    // A null mask: vqsort_track_rows, byte for byte.
    const MaskedScene s = MakeMaskedScene(80u, 300, 1);
    const int64_t n_rows = static_cast<int64_t>(s.rows.size() / 7);
    Tracker a, b;
    std::vector<double> x(s.rows.size() / 7 * 9), y(x.size());
    const int64_t nx =
        vqsort_track_rows(a.get(), s.rows.data(), n_rows, 7, s.frames, x.data(), n_rows, nullptr);
    const int64_t ny = vqsort_track_rows_detected(b.get(), s.rows.data(), n_rows, 7, s.frames,
                                                  nullptr, y.data(), n_rows, nullptr);
    ASSERT_EQ(nx, ny);
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0);
}

// A row on a predicted frame, or past n_frames with a mask, is refused and named, and the
// tracker is left as it was.
TEST(CTrackRowsDetected, RowOnAPredictedFrameIsRefused) {
    const std::vector<double> rows = {1, 0, 0, 10, 10, 1, 0,  // frame 1
                                      2, 0, 0, 10, 10, 1, 0,  // frame 2
                                      4, 0, 0, 10, 10, 1, 0};
    struct Case {
        std::vector<uint8_t> detected;
        int64_t n_frames;
        int64_t want;
        int64_t bad_row;
    };
    const Case cases[] = {
        {{1, 1, 0, 1}, 4, 4, -1},
        {{1, 0, 1, 1}, 4, VQSORT_E_FRAME, 1},
        {{1, 1, 1, 0}, 4, VQSORT_E_FRAME, 2},
        {{1, 1, 1}, 3, VQSORT_E_FRAME, 2},  // frame 4 past the mask
        {{0, 1, 1, 1}, 4, VQSORT_E_FRAME, 0},
    };
    for (const Case& c : cases) {
        Tracker t;
        std::vector<double> out(100 * 9);
        int64_t bad = -1;
        EXPECT_EQ(vqsort_track_rows_detected(t.get(), rows.data(), 3, 7, c.n_frames,
                                             c.detected.data(), out.data(), 100, &bad),
                  c.want);
        EXPECT_EQ(bad, c.bad_row);
        EXPECT_EQ(vqsort_next_uid(t.get()), c.want < 0 ? 1u : 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// Lifetimes in seconds

// One walker, seen, then hidden for `hidden` seconds, then seen again, at a frame rate: does it
// keep its uid?
bool KeepsUidAfter(float fps, float hidden, float max_age_seconds, int max_age) {
    vqsort_options o = Tracker::Defaults();
    o.frame_rate = fps;
    o.max_age_seconds = max_age_seconds;
    o.max_age = max_age;
    Tracker t(o);
    const vqsort_detection box = Det(10.0f, 10.0f, 50.0f, 110.0f);
    const int seen = static_cast<int>(std::lround(fps));  // one second
    uint64_t uid = 0;
    for (int f = 0; f < seen; ++f) uid = t.Update({box})[0].uid;
    const int gap = static_cast<int>(std::lround(hidden * fps));
    for (int f = 0; f < gap; ++f) t.Update({});
    return t.Update({box})[0].uid == uid;
}

// With a frame rate a lifetime in seconds gives one result at 10 and at 30 frames a second;
// in frames (max_age alone, or no frame rate) the same 30 frames are 3 s at one and 1 s at the
// other.
TEST(CSeconds, SameSceneAtTwoFrameRatesGivesTheSameResultInSeconds) {
    struct Case {
        float hidden;  // seconds
        bool keeps;    // with a 2-second lifetime
    };
    for (const Case c : {Case{0.5f, true}, Case{1.5f, true}, Case{2.0f, true}, Case{2.1f, false},
                         Case{3.0f, false}}) {
        SCOPED_TRACE("hidden " + std::to_string(c.hidden) + " s");
        EXPECT_EQ(KeepsUidAfter(10.0f, c.hidden, 2.0f, 30), c.keeps);
        EXPECT_EQ(KeepsUidAfter(30.0f, c.hidden, 2.0f, 30), c.keeps);
    }
    // Frames: hidden 2 s is 20 frames at 10 fps (within 30) and 60 at 30 fps.
    EXPECT_TRUE(KeepsUidAfter(10.0f, 2.0f, 0.0f, 30));
    EXPECT_FALSE(KeepsUidAfter(30.0f, 2.0f, 0.0f, 30));
    // Seconds without a frame rate: max_age counts.
    EXPECT_TRUE(KeepsUidAfter(10.0f, 2.0f, 0.0f, 30));
    // Rounding and the clamp to max_age's range: 0.04 s at 10 fps is one frame, 200 s at 30 fps
    // is the 1000 frames of VQSORT_MAX_AGE_MAX.
    EXPECT_TRUE(KeepsUidAfter(10.0f, 0.1f, 0.04f, 30));
    EXPECT_FALSE(KeepsUidAfter(10.0f, 0.2f, 0.04f, 30));
    EXPECT_TRUE(KeepsUidAfter(30.0f, 1000.0f / 30.0f, 200.0f, 30));
    EXPECT_FALSE(KeepsUidAfter(30.0f, 1001.0f / 30.0f, 200.0f, 30));
}

// ---------------------------------------------------------------------------------------------
// Scaled noise

// A walker 300 px tall crosses at 3 px a frame, seen by a detector whose boxes jitter by up to
// 5 % of the height (x, y and height, from a seeded stream), is occluded for 20 frames and
// comes back on its path. With noise in pixels the filter takes much of the jitter into its
// velocity, and the prediction has often run off the walker by the end of the gap; with noise
// that follows the height the velocity stays the walker's.
class Jitter {
public:
    explicit Jitter(uint64_t seed) : s_(seed) {}
    // Uniform in [-1, 1].
    float Next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>((s_ >> 40) & 0xFFFFFF) / static_cast<float>(0xFFFFFF) * 2.0f -
               1.0f;
    }

private:
    uint64_t s_;
};

bool OccludedWalkerKeepsUid(int scaled_noise, uint64_t seed) {
    vqsort_options o = MotionOptions();
    o.scaled_noise = scaled_noise;
    o.cascade = 0;
    o.min_score = 0.3f;
    Tracker t(o);
    const float height = 300.0f, speed = 3.0f, jitter = 0.05f * height;
    Jitter rng(seed);
    auto at = [&](int f) {
        const float x = 100.0f + speed * static_cast<float>(f) + jitter * rng.Next();
        const float y = 100.0f + jitter * rng.Next();
        const float h = height * (1.0f + 0.05f * rng.Next());
        return Det(x, y, x + 0.4f * height, y + h);
    };
    uint64_t uid = 0;
    int f = 0;
    for (; f < 30; ++f) uid = t.Update({at(f)})[0].uid;
    for (int k = 0; k < 20; ++k, ++f) t.Update({});
    const std::vector<vqsort_track> r = t.Update({at(f)});
    return r.size() == 1 && r[0].uid == uid;
}

TEST(CScaledNoise, OccludedWalkerKeepsItsIdWithScaledNoiseAndLosesItWithFixedNoise) {
    int scaled = 0, fixed = 0;
    const int walks = 20;
    for (uint64_t seed = 1; seed <= walks; ++seed) {
        scaled += OccludedWalkerKeepsUid(1, seed) ? 1 : 0;
        fixed += OccludedWalkerKeepsUid(0, seed) ? 1 : 0;
    }
    EXPECT_EQ(scaled, walks);
    EXPECT_LE(fixed, walks / 2);
}

// ---------------------------------------------------------------------------------------------
// Recovery

// A walker stops behind an obstacle for 15 frames and steps out where it stood. The prediction
// walked on, off the person; the recovery stage finds it again by its last observed box, within
// recover_frames of its last box and of a similar height only.
TEST(CRecover, TrackIsRecoveredAfterAGap) {
    struct Case {
        int recover_frames;
        float back_height;  // of the box when it steps out (100 before)
        bool same_uid;
        float recover_seconds = 0.0f;  // at 10 frames a second
    };
    const Case cases[] = {
        {0, 100.0f, false},         // no recovery stage
        {20, 100.0f, true},         // recovered
        {10, 100.0f, false},        // unseen longer than the stage looks back
        {20, 180.0f, false},        // too tall to be the same
        {20, 130.0f, true},         // within the size ratio of 1.5
        {0, 100.0f, true, 2.0f},    // 20 frames
        {20, 100.0f, false, 1.0f},  // 10 frames, in place of recover_frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("recover_frames " + std::to_string(c.recover_frames) + ", height " +
                     std::to_string(c.back_height));
        vqsort_options o = MotionOptions();
        o.cascade = 0;
        o.min_score = 0.2f;
        o.recover_frames = c.recover_frames;
        o.frame_rate = 10.0f;
        o.recover_seconds = c.recover_seconds;
        Tracker t(o);
        uint64_t uid = 0;
        float x = 0.0f;
        for (int f = 0; f < 20; ++f) {
            x = 10.0f + 5.0f * static_cast<float>(f);
            uid = t.Update({Det(x, 50.0f, x + 40.0f, 150.0f)})[0].uid;
        }
        for (int f = 0; f < 15; ++f) t.Update({});
        const std::vector<vqsort_track> r =
            t.Update({Det(x, 50.0f, x + 40.0f, 50.0f + c.back_height)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid == uid, c.same_uid);
        if (c.same_uid) {
            // The filter starts again from the detection: the next frame predicts it in place.
            const std::vector<vqsort_track> p = t.Predict();
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0].left, x);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Coast damping

// A walker at 6 px a frame, Confirmed, then unseen. A predicted frame is no miss: right after a
// box the filter steps at its full speed whatever the damping. After a missed detector frame
// each prediction first multiplies the velocity by coast_damping: the steps shrink by that
// factor frame by frame (1: they stay equal), so the coasting box comes to rest.
TEST(CCoast, StepsShrinkByTheFactorAfterAMissOnly) {
    for (const float c : {1.0f, 0.8f, 0.5f}) {
        SCOPED_TRACE("coast_damping " + std::to_string(c));
        vqsort_options o = MotionOptions();
        o.coast_damping = c;
        Tracker t(o);
        auto at = [](int f) {
            const float x = 20.0f + 6.0f * static_cast<float>(f);
            return Det(x, 50.0f, x + 40.0f, 150.0f);
        };
        int f = 0;
        for (; f < 12; ++f) t.Update({at(f)});
        // Predicted frames right after a box: full speed, as without damping.
        std::vector<float> left;
        for (int k = 0; k < 2; ++k) left.push_back(t.Predict()[0].left);
        t.Update({at(f + 2)});  // seen again
        left.clear();
        left.push_back(at(f + 2).left);
        const float speed = t.Predict()[0].left - left[0];
        EXPECT_NEAR(speed, 6.0f, 1.0f);
        // A missed detector frame, then predicted frames: each step c times the one before.
        Tracker u(o);
        for (int g = 0; g < 12; ++g) u.Update({at(g)});
        EXPECT_TRUE(u.Update({}).empty());
        float last = u.Predict()[0].left;
        float step = last - at(11).left;  // two steps: the miss's, at full speed, and one more
        step = step - speed;
        EXPECT_NEAR(step, speed * c, 0.2f);
        for (int k = 0; k < 6; ++k) {
            const float next = u.Predict()[0].left;
            EXPECT_NEAR(next - last, step * c, 0.02f * speed) << k;
            step = next - last;
            last = next;
        }
    }
}

// A walker at 5 px a frame steps behind an obstacle, stops there for 12 frames and steps out
// where it stopped. Without damping the prediction has walked on 60 px, off the person, and
// the walker comes back under a new uid; with damping the prediction slows down and stays on
// it. With motion off the option is refused.
TEST(CCoast, StoppedWalkerKeepsItsIdWithDamping) {
    struct Case {
        float coast_damping;
        bool same_uid;
    };
    for (const Case c :
         {Case{1.0f, false}, Case{0.9f, false}, Case{0.7f, true}, Case{0.5f, true}}) {
        SCOPED_TRACE("coast_damping " + std::to_string(c.coast_damping));
        vqsort_options o = MotionOptions();
        o.cascade = 0;
        o.min_score = 0.2f;
        o.confirm_hits = 2;
        o.coast_damping = c.coast_damping;
        Tracker t(o);
        uint64_t uid = 0;
        float x = 0.0f;
        for (int f = 0; f < 20; ++f) {
            x = 10.0f + 5.0f * static_cast<float>(f);
            uid = t.Update({Det(x, 50.0f, x + 40.0f, 150.0f)})[0].uid;
        }
        for (int f = 0; f < 12; ++f) t.Update({});
        const std::vector<vqsort_track> r = t.Update({Det(x + 5.0f, 50.0f, x + 45.0f, 150.0f)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid == uid, c.same_uid);
    }
    vqsort_options o = Tracker::Defaults();
    o.coast_damping = 0.7f;
    EXPECT_EQ(vqsort_options_check(&o), VQSORT_E_OPTIONS);
    EXPECT_EQ(vqsort_create(&o), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Direction term

// Two walkers approach each other at 2 px a frame, A from the left and B from the right, and
// meet: in the next frame one detection lies just behind A's last box (on B's way) and one just
// behind B's (on A's way). By overlap alone each track takes the one nearer its prediction, the
// one behind it, and the walkers seem to bounce off each other; the direction term makes them
// pass, each on its own way.
TEST(CDirection, TermReordersPairsByTheWayEachTrackGoes) {
    for (const float weight : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE("direction_weight " + std::to_string(weight));
        vqsort_options o = MotionOptions();
        o.cascade = 0;
        o.min_score = 0.2f;
        o.confirm_hits = 2;
        o.direction_weight = weight;
        Tracker t(o);
        uint64_t uid_a = 0, uid_b = 0;
        float xa = 0.0f, xb = 0.0f;
        for (int k = 14; k >= 0; --k) {
            xa = 100.0f - 2.0f * static_cast<float>(k);
            xb = 106.0f + 2.0f * static_cast<float>(k);
            const std::vector<vqsort_track> r =
                t.Update({Det(xa, 50.0f, xa + 40.0f, 150.0f), Det(xb, 50.0f, xb + 40.0f, 150.0f)});
            ASSERT_EQ(r.size(), 2u);
            for (const vqsort_track& x : r) (x.detection == 0 ? uid_a : uid_b) = x.uid;
        }
        const std::vector<vqsort_track> r = t.Update(
            {Det(xa - 2.0f, 50.0f, xa + 38.0f, 150.0f), Det(xb + 2.0f, 50.0f, xb + 42.0f, 150.0f)});
        ASSERT_EQ(r.size(), 2u);
        uint64_t got_a = 0;
        for (const vqsort_track& x : r)
            if (x.detection == 1) got_a = x.uid;
        const bool pass = weight >= 0.5f;
        EXPECT_EQ(got_a, pass ? uid_a : uid_b);
    }
}

// One walker at 2 px a frame to the right, Confirmed, meets one detection in the next frame;
// its last box is at x0. Does it continue the walker: the term refuses a pair whose sum falls
// to the floor, and never pairs boxes that do not overlap, however well they lie on the way.
TEST(CDirection, TermRefusesButNeverMakesAPair) {
    struct Case {
        const char* what;
        float weight;
        float offset;  // of the detection's left edge from x0
        bool same_uid;
    };
    const Case cases[] = {
        {"one behind, without the term", 0.0f, -8.0f, true},
        {"one behind, on a light term", 0.3f, -8.0f, true},
        {"one behind, on a heavy term: refused", 1.0f, -8.0f, false},
        {"one ahead, on a heavy term", 1.0f, 6.0f, true},
        {"one far ahead never pairs", 1.0f, 60.0f, false},
        {"one far ahead, without the term", 0.0f, 60.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqsort_options o = MotionOptions();
        o.cascade = 0;
        o.min_score = 0.2f;
        o.confirm_hits = 2;
        o.direction_weight = c.weight;
        Tracker t(o);
        uint64_t uid = 0;
        float x0 = 0.0f;
        for (int f = 0; f < 15; ++f) {
            x0 = 100.0f + 2.0f * static_cast<float>(f);
            uid = t.Update({Det(x0, 50.0f, x0 + 40.0f, 150.0f)})[0].uid;
        }
        const std::vector<vqsort_track> r =
            t.Update({Det(x0 + c.offset, 50.0f, x0 + c.offset + 40.0f, 150.0f)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].uid == uid, c.same_uid);
    }
    // A track standing still (below the speed threshold) gets no term: a heavy weight refuses
    // nothing. With motion off the option is refused.
    vqsort_options o = MotionOptions();
    o.cascade = 0;
    o.min_score = 0.2f;
    o.direction_weight = 1.0f;
    Tracker t(o);
    uint64_t uid = 0;
    for (int f = 0; f < 15; ++f) uid = t.Update({Det(100.0f, 50.0f, 140.0f, 150.0f)})[0].uid;
    const std::vector<vqsort_track> r = t.Update({Det(92.0f, 50.0f, 132.0f, 150.0f)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, uid);
    o.motion = 0;
    EXPECT_EQ(vqsort_options_check(&o), VQSORT_E_OPTIONS);
}

}  // namespace
