// Seeded random scenes for the long-running tests: objects that move, cross, crowd together,
// vanish and appear, with the odd reset, rejected frame and degenerate box. The same seed gives
// the same frames on every platform (own generator, no std distributions).
#ifndef VQSORT_TESTS_SCENE_H
#define VQSORT_TESTS_SCENE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "VqSORTrackingAPI.h"
#include "support/SplitMix64.h"

namespace scene {

// Frames of a soak run: the VQSORT_SOAK_FRAMES environment variable, else `fallback`.
inline long SoakFrames(long fallback) {
    const char* v = std::getenv("VQSORT_SOAK_FRAMES");
    if (v == nullptr || *v == '\0') return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

// Points standard output at /dev/null while alive: VqSORTProcess prints one line per frame.
class ScopedSilentStdout {
public:
    ScopedSilentStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            close(null_fd);
        }
    }
    ~ScopedSilentStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    ScopedSilentStdout(const ScopedSilentStdout&) = delete;
    ScopedSilentStdout& operator=(const ScopedSilentStdout&) = delete;

private:
    int saved_;
};

// The seeded generator with the draws a scene needs.
class SceneRng : public splitmix64::SplitMix64 {
public:
    explicit SceneRng(uint64_t seed) : SplitMix64(seed) {}
    // Uniform in [0, n).
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    // Uniform in [lo, hi).
    float Range(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(Next() >> 40) * (1.0f / 16777216.0f);
    }
    // True with probability 1 / n.
    bool OneIn(int n) { return Below(n) == 0; }
};

// One step of a scene: either a reset of the tracker or a frame to process.
struct SceneStep {
    bool reset;
    bool reuse_list;  // pass the detection list as the output list too
    BBoxes detections;
};

class Scene {
public:
    // Objects a scene keeps at most; more than a frame may carry, so crowds overflow the list.
    static constexpr int kMaxObjects = 140;
    static constexpr float kWidth = 1920.0f;
    static constexpr float kHeight = 1080.0f;
    // Frames between changes of the scene's character.
    static constexpr int kPhaseFrames = 400;

    explicit Scene(uint64_t seed) : rng_(seed), objects_(0), next_attr_(0), frame_(0) {
        NewPhase();
    }

    void Next(SceneStep* s) {
        s->reset = false;
        s->reuse_list = rng_.OneIn(20);
        if (frame_ % kPhaseFrames == 0 && frame_ > 0) NewPhase();
        ++frame_;
        if (rng_.OneIn(1500)) {
            // A scene cut: the host resets and the picture starts afresh.
            s->reset = true;
            objects_ = 0;
            s->detections.count = 0;
            return;
        }
        Step();
        BBoxes& d = s->detections;
        d.count = 0;
        for (int i = 0; i < objects_ && d.count < VQSORT_BOXES_MAX; ++i) {
            if (rng_.Below(100) < miss_percent_) continue;
            d.boxes[d.count++] = Detect(objects_list_[i]);
        }
        Mangle(&d);
        // Garbage past the count: the tracker must never read it.
        for (int i = d.count; i < VQSORT_BOXES_MAX; ++i) {
            d.boxes[i].left = std::numeric_limits<float>::quiet_NaN();
            d.boxes[i].right = -1.0f;
            d.boxes[i].top = 1e30f;
            d.boxes[i].bottom = -1e30f;
            d.boxes[i].attribute = -7;
            d.boxes[i].id = 12345;
        }
        if (rng_.OneIn(900))
            d.count = rng_.OneIn(2) ? VQSORT_BOXES_MAX + 1 + rng_.Below(50) : -1 - rng_.Below(5);
    }

private:
    struct Object {
        float x, y, w, h, vx, vy;
        int attr;
        int life;  // frames left; the object leaves when it reaches 0
    };

    void NewPhase() {
        switch (rng_.Below(5)) {
            case 0:  // sparse street
                target_ = 2 + rng_.Below(10);
                spread_ = 1.0f;
                mean_life_ = 400;
                miss_percent_ = 5;
                break;
            case 1:  // busy scene
                target_ = 20 + rng_.Below(40);
                spread_ = 1.0f;
                mean_life_ = 150;
                miss_percent_ = 10;
                break;
            case 2:  // crowd packed into a corner: heavy overlap, more objects than a frame holds
                target_ = 80 + rng_.Below(kMaxObjects - 80);
                spread_ = 0.25f;
                mean_life_ = 200;
                miss_percent_ = 8;
                break;
            case 3:  // churn: short-lived objects, the ring of ids wraps quickly
                target_ = 30 + rng_.Below(60);
                spread_ = 0.6f;
                mean_life_ = 4;
                miss_percent_ = 20;
                break;
            default:  // flicker: objects that the detector keeps losing
                target_ = 10 + rng_.Below(40);
                spread_ = 0.8f;
                mean_life_ = 100;
                miss_percent_ = 45;
                break;
        }
    }

    void Spawn(Object* o) {
        o->w = rng_.Range(8.0f, 120.0f);
        o->h = o->w * rng_.Range(0.8f, 3.0f);
        o->x = rng_.Range(0.0f, kWidth * spread_);
        o->y = rng_.Range(0.0f, kHeight * spread_);
        o->vx = rng_.Range(-6.0f, 6.0f);
        o->vy = rng_.Range(-3.0f, 3.0f);
        o->attr = next_attr_++;
        o->life = 1 + rng_.Below(2 * mean_life_);
    }

    void Step() {
        for (int i = 0; i < objects_;) {
            Object& o = objects_list_[i];
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < -o.w || o.x > kWidth || o.y < -o.h || o.y > kHeight) o.life = 0;
            if (--o.life <= 0) {
                objects_list_[i] = objects_list_[--objects_];
                continue;
            }
            if (rng_.OneIn(300)) {  // a jump: the object reappears far away
                o.x = rng_.Range(0.0f, kWidth);
                o.y = rng_.Range(0.0f, kHeight);
            }
            ++i;
        }
        int births = objects_ < target_ ? 1 + rng_.Below(target_ - objects_) : 0;
        if (births > 0 && !rng_.OneIn(3)) births = (births + 3) / 4;
        while (births-- > 0 && objects_ < kMaxObjects) Spawn(&objects_list_[objects_++]);
    }

    BBox Detect(const Object& o) {
        BBox b;
        const float jx = rng_.Range(-0.7f, 0.7f);
        const float jy = rng_.Range(-0.7f, 0.7f);
        b.left = o.x + jx;
        b.right = o.x + o.w + jx;
        b.top = o.y + jy;
        b.bottom = o.y + o.h + jy;
        b.attribute = o.attr;
        b.id = static_cast<int32_t>(rng_.Next());  // ignored on input
        return b;
    }

    // Detector quirks: shuffled order, duplicates, degenerate and absurd boxes.
    void Mangle(BBoxes* d) {
        if (d->count > 1 && rng_.OneIn(4)) {
            for (int i = d->count - 1; i > 0; --i) {
                const int j = rng_.Below(i + 1);
                const BBox t = d->boxes[i];
                d->boxes[i] = d->boxes[j];
                d->boxes[j] = t;
            }
        }
        for (int i = 0; i < d->count; ++i) {
            if (!rng_.OneIn(200)) continue;
            BBox& b = d->boxes[i];
            switch (rng_.Below(7)) {
                case 0:  // identical to its neighbour, with another attribute
                    if (i > 0) {
                        b = d->boxes[i - 1];
                        b.attribute = next_attr_++;
                    }
                    break;
                case 1:  // zero width
                    b.right = b.left;
                    break;
                case 2:  // a single point
                    b.right = b.left;
                    b.bottom = b.top;
                    break;
                case 3:  // inverted
                    std::swap(b.left, b.right);
                    break;
                case 4:  // huge
                    b.left *= 1e30f;
                    b.right *= 1e32f;
                    break;
                case 5:  // negative coordinates
                    b.left = -b.right;
                    b.top = -b.bottom;
                    break;
                default:  // not a number, or infinite
                    if (rng_.OneIn(2))
                        b.top = std::numeric_limits<float>::quiet_NaN();
                    else
                        b.right = std::numeric_limits<float>::infinity();
                    break;
            }
        }
    }

    SceneRng rng_;
    Object objects_list_[kMaxObjects];
    int objects_;
    int next_attr_;
    long frame_;
    int target_ = 0;
    float spread_ = 1.0f;
    int mean_life_ = 100;
    int miss_percent_ = 10;
};

}  // namespace scene

#endif  // VQSORT_TESTS_SCENE_H
