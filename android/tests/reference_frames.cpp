// Writes the reference the Java tests compare against: a seeded scene run through the C
// interface, every frame's input and the C tracker's complete output, in one binary file.
//
//   vqsort_jni_reference OUT SEED FRAMES FIRST_UID MIN_CONFIDENCE MOTION MAX_AGE CONFIRM_HITS
//                        CLASS_AWARE [CASCADE MIN_SCORE LOW_CONFIDENCE START_CONFIDENCE
//                        [FRAME_RATE MAX_AGE_SECONDS SCALED_NOISE RECOVER_FRAMES
//                         RECOVER_SECONDS RECOVER_MIN_SCORE RECOVER_SIZE_RATIO PREDICTED
//                         [COAST_DAMPING DIRECTION_WEIGHT]]]
//
// PREDICTED is the percentage of frames the detector does not see: those frames go to
// vqsort_predict instead of vqsort_update (the scene moves on all the same).
//
// The Java side replays the inputs through VqSortTracker with the same options and must see
// the same records bit for bit. Options the library rejects are recorded with the result code
// and its message instead of frames, and the Java side must reject them the same way.
//
// File layout, native byte order (written and read on the same machine):
//   header   "VQJR", int32 version, options, the library's default options, int32 number of
//            presets, for each: int32 name length, name bytes, its options; int32
//            create_result, int32 message length, message bytes, int32 number of steps
//   step     int32 kind (0 frame, 1 reset, 2 predicted frame), then for a frame: int32 flags
//            (1: no confidence array, 2: no class array), int32 n, float ltrb[4n], float
//            confidence[n] unless flag 1, int32 class_id[n] unless flag 2, int32 m, m track
//            records; for a predicted frame: int32 m, m track records; after every step:
//            int64 next_uid
//   options  int64 first_uid, int32 quiet, motion, max_age, confirm_hits, class_aware,
//            float min_confidence, int32 cascade, float min_score, low_confidence,
//            start_confidence, frame_rate, max_age_seconds, int32 scaled_noise,
//            recover_frames, float recover_seconds, recover_min_score, recover_size_ratio,
//            coast_damping, direction_weight
//   track    int64 uid, int32 slot, detection, state, hits, time_since_update, class_id,
//            float confidence, float box[4] (left, top, right, bottom), float filtered[4]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "vqsort.h"

namespace {

constexpr int kFileVersion = 4;
constexpr int kMaxObjects = 180;     // beyond the 100-detection cap now and then
constexpr int kMaxFrameBoxes = 300;  // detections plus false alarms
constexpr int kFlagNoConfidence = 1;
constexpr int kFlagNoClass = 2;

struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float Uniform() { return static_cast<float>(Next() >> 40) / static_cast<float>(1 << 24); }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

struct Object {
    float x, y, w, h, vx, vy;
    int class_id;
};

class Writer {
public:
    explicit Writer(FILE* f) : f_(f) {}
    template <typename T>
    void Put(const T& v) {
        ok_ = ok_ && std::fwrite(&v, sizeof(T), 1, f_) == 1;
    }
    template <typename T>
    void PutArray(const T* v, int n) {
        if (n > 0) ok_ = ok_ && std::fwrite(v, sizeof(T), n, f_) == static_cast<size_t>(n);
    }
    bool ok() const { return ok_; }

private:
    FILE* f_;
    bool ok_ = true;
};

// A street of objects that come and go, cross, stop and jump, seen by a detector that
// misses, jitters, reorders and adds false alarms; crowds past the cap, empty frames, frames
// without confidences or classes, and resets.
class Scene {
public:
    explicit Scene(uint64_t seed) : rng_{seed} {}

    // One step: true for a reset, else the frame's boxes in ltrb/confidence/class_id.
    bool Next(int frame, std::vector<float>* ltrb, std::vector<float>* confidence,
              std::vector<int32_t>* class_id, int* flags) {
        ltrb->clear();
        confidence->clear();
        class_id->clear();
        *flags = 0;
        if (frame > 0 && frame % 347 == 0) return true;
        // Crowd phases push past the 100-detection cap; quiet phases let tracks age out.
        const int phase = (frame / 120) % 4;
        const int target = phase == 1 ? 150 : phase == 3 ? 4 : 25;
        while (static_cast<int>(objects_.size()) < target &&
               static_cast<int>(objects_.size()) < kMaxObjects && rng_.Below(3) != 0)
            Spawn();
        for (size_t i = 0; i < objects_.size();) {
            Object& o = objects_[i];
            o.x += o.vx;
            o.y += o.vy;
            if (rng_.Below(40) == 0) o.vx = -o.vx;
            if (rng_.Below(200) == 0) o.x += 60.0f * (rng_.Uniform() - 0.5f);  // a jump
            const bool gone = o.x < -50 || o.x > 1330 || o.y < -50 || o.y > 770;
            if (gone || (static_cast<int>(objects_.size()) > target && rng_.Below(10) == 0)) {
                objects_[i] = objects_.back();
                objects_.pop_back();
                continue;
            }
            ++i;
        }
        if (frame % 53 == 17) return false;  // an empty frame
        for (const Object& o : objects_) {
            if (rng_.Below(100) < 8) continue;  // missed
            const float j = 1.5f;
            Add(ltrb, o.x + j * (rng_.Uniform() - 0.5f), o.y + j * (rng_.Uniform() - 0.5f), o.w,
                o.h);
            confidence->push_back(0.2f + 0.8f * rng_.Uniform());
            class_id->push_back(o.class_id);
        }
        const int false_alarms = rng_.Below(4);
        for (int k = 0; k < false_alarms; ++k) {
            Add(ltrb, 1280 * rng_.Uniform(), 720 * rng_.Uniform(), 10 + 60 * rng_.Uniform(),
                10 + 120 * rng_.Uniform());
            // Now and then exactly the confidence of another box: the cap's tie rule.
            confidence->push_back(confidence->empty() || rng_.Below(2)
                                      ? 0.05f + 0.5f * rng_.Uniform()
                                      : (*confidence)[rng_.Below(confidence->size())]);
            class_id->push_back(rng_.Below(4));
        }
        Shuffle(ltrb, confidence, class_id);
        while (static_cast<int>(confidence->size()) > kMaxFrameBoxes) {
            confidence->pop_back();
            class_id->pop_back();
            ltrb->resize(4 * confidence->size());
        }
        if (frame % 29 == 3) {
            *flags |= kFlagNoConfidence;
            for (float& c : *confidence) c = 1.0f;  // what VqSortTracker takes for null
        }
        if (frame % 31 == 5) {
            *flags |= kFlagNoClass;
            for (int32_t& c : *class_id) c = 0;
        }
        return false;
    }

private:
    void Spawn() {
        Object o;
        o.w = 20 + 60 * rng_.Uniform();
        o.h = o.w * (1.5f + rng_.Uniform());
        o.x = 1280 * rng_.Uniform();
        o.y = 720 * rng_.Uniform();
        o.vx = 6 * (rng_.Uniform() - 0.5f);
        o.vy = 3 * (rng_.Uniform() - 0.5f);
        if (rng_.Below(5) == 0) o.vx = o.vy = 0;  // standing
        o.class_id = rng_.Below(4);
        objects_.push_back(o);
    }
    static void Add(std::vector<float>* ltrb, float x, float y, float w, float h) {
        ltrb->push_back(x);
        ltrb->push_back(y);
        ltrb->push_back(x + w);
        ltrb->push_back(y + h);
    }
    void Shuffle(std::vector<float>* ltrb, std::vector<float>* conf, std::vector<int32_t>* cls) {
        if (rng_.Below(3) != 0) return;
        for (size_t i = conf->size(); i > 1; --i) {
            const size_t k = rng_.Below(static_cast<int>(i));
            std::swap((*conf)[i - 1], (*conf)[k]);
            std::swap((*cls)[i - 1], (*cls)[k]);
            for (int c = 0; c < 4; ++c) std::swap((*ltrb)[4 * (i - 1) + c], (*ltrb)[4 * k + c]);
        }
    }

    Rng rng_;
    std::vector<Object> objects_;
};

void PutOptions(Writer* w, const vqsort_options& o) {
    w->Put<uint64_t>(o.first_uid);
    w->Put<int32_t>(o.quiet);
    w->Put<int32_t>(o.motion);
    w->Put<int32_t>(o.max_age);
    w->Put<int32_t>(o.confirm_hits);
    w->Put<int32_t>(o.class_aware);
    w->Put<float>(o.min_confidence);
    w->Put<int32_t>(o.cascade);
    w->Put<float>(o.min_score);
    w->Put<float>(o.low_confidence);
    w->Put<float>(o.start_confidence);
    w->Put<float>(o.frame_rate);
    w->Put<float>(o.max_age_seconds);
    w->Put<int32_t>(o.scaled_noise);
    w->Put<int32_t>(o.recover_frames);
    w->Put<float>(o.recover_seconds);
    w->Put<float>(o.recover_min_score);
    w->Put<float>(o.recover_size_ratio);
    w->Put<float>(o.coast_damping);
    w->Put<float>(o.direction_weight);
}

void PutTrack(Writer* w, const vqsort_track& r) {
    w->Put<uint64_t>(r.uid);
    w->Put<int32_t>(r.slot);
    w->Put<int32_t>(r.detection);
    w->Put<int32_t>(r.state);
    w->Put<int32_t>(r.hits);
    w->Put<int32_t>(r.time_since_update);
    w->Put<int32_t>(r.class_id);
    w->Put<float>(r.confidence);
    const float box[4] = {r.left, r.top, r.right, r.bottom};
    w->PutArray(box, 4);
    w->PutArray(r.filtered, 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10 && argc != 14 && argc != 22 && argc != 24) {
        std::fprintf(stderr,
                     "usage: %s OUT SEED FRAMES FIRST_UID MIN_CONFIDENCE MOTION MAX_AGE "
                     "CONFIRM_HITS CLASS_AWARE [CASCADE MIN_SCORE LOW_CONFIDENCE "
                     "START_CONFIDENCE [FRAME_RATE MAX_AGE_SECONDS SCALED_NOISE RECOVER_FRAMES "
                     "RECOVER_SECONDS RECOVER_MIN_SCORE RECOVER_SIZE_RATIO PREDICTED "
                     "[COAST_DAMPING DIRECTION_WEIGHT]]]\n",
                     argv[0]);
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const int frames = std::atoi(argv[3]);
    vqsort_options o;
    vqsort_options_init(&o);
    o.first_uid = std::strtoull(argv[4], nullptr, 10);
    o.min_confidence = std::strtof(argv[5], nullptr);
    o.motion = std::atoi(argv[6]);
    o.max_age = std::atoi(argv[7]);
    o.confirm_hits = std::atoi(argv[8]);
    o.class_aware = std::atoi(argv[9]);
    if (argc >= 14) {
        o.cascade = std::atoi(argv[10]);
        o.min_score = std::strtof(argv[11], nullptr);
        o.low_confidence = std::strtof(argv[12], nullptr);
        o.start_confidence = std::strtof(argv[13], nullptr);
    }
    int predicted_percent = 0;
    if (argc >= 22) {
        o.frame_rate = std::strtof(argv[14], nullptr);
        o.max_age_seconds = std::strtof(argv[15], nullptr);
        o.scaled_noise = std::atoi(argv[16]);
        o.recover_frames = std::atoi(argv[17]);
        o.recover_seconds = std::strtof(argv[18], nullptr);
        o.recover_min_score = std::strtof(argv[19], nullptr);
        o.recover_size_ratio = std::strtof(argv[20], nullptr);
        predicted_percent = std::atoi(argv[21]);
    }
    if (argc == 24) {
        o.coast_damping = std::strtof(argv[22], nullptr);
        o.direction_weight = std::strtof(argv[23], nullptr);
    }

    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    Writer w(f);
    w.PutArray("VQJR", 4);
    w.Put<int32_t>(kFileVersion);
    PutOptions(&w, o);
    vqsort_options defaults;
    vqsort_options_init(&defaults);
    PutOptions(&w, defaults);
    int presets = 0;
    while (vqsort_preset_name(presets) != nullptr) ++presets;
    w.Put<int32_t>(presets);
    for (int i = 0; i < presets; ++i) {
        const char* name = vqsort_preset_name(i);
        vqsort_options p;
        vqsort_options_preset(&p, name);
        w.Put<int32_t>(static_cast<int32_t>(std::strlen(name)));
        w.PutArray(name, static_cast<int>(std::strlen(name)));
        PutOptions(&w, p);
    }
    const int create_result = vqsort_options_check(&o);
    const char* message = create_result == VQSORT_OK ? "" : vqsort_strerror(create_result);
    w.Put<int32_t>(create_result);
    w.Put<int32_t>(static_cast<int32_t>(std::strlen(message)));
    w.PutArray(message, static_cast<int>(std::strlen(message)));
    vqsort_tracker* t = create_result == VQSORT_OK ? vqsort_create(&o) : nullptr;
    if (create_result == VQSORT_OK && t == nullptr) {
        std::fprintf(stderr, "vqsort_create failed\n");
        return 1;
    }
    const int steps = t != nullptr ? frames : 0;
    w.Put<int32_t>(steps);

    Scene scene(seed);
    std::vector<float> ltrb, confidence;
    std::vector<int32_t> class_id;
    std::vector<vqsort_detection> d;
    std::vector<vqsort_track> out(VQSORT_MAX_TRACKS);
    long tracks = 0, uids_past_slot = 0, predicted = 0;
    // Which frames the detector skips: a stream of its own, so that the scene is the same
    // whatever the percentage.
    Rng skip{seed ^ 0x5EEDull};
    for (int frame = 0; frame < steps; ++frame) {
        int flags = 0;
        if (scene.Next(frame, &ltrb, &confidence, &class_id, &flags)) {
            if (vqsort_reset(t) != VQSORT_OK) {
                std::fprintf(stderr, "vqsort_reset failed\n");
                return 1;
            }
            w.Put<int32_t>(1);
            w.Put<uint64_t>(vqsort_next_uid(t));
            continue;
        }
        if (frame > 0 && skip.Below(100) < predicted_percent) {
            const int m = vqsort_predict(t, out.data(), VQSORT_MAX_TRACKS);
            if (m < 0) {
                std::fprintf(stderr, "frame %d: %s\n", frame, vqsort_strerror(m));
                return 1;
            }
            w.Put<int32_t>(2);
            w.Put<int32_t>(m);
            for (int i = 0; i < m; ++i) PutTrack(&w, out[i]);
            predicted += m;
            w.Put<uint64_t>(vqsort_next_uid(t));
            continue;
        }
        const int n = static_cast<int>(confidence.size());
        d.resize(n);
        for (int i = 0; i < n; ++i)
            d[i] = {ltrb[4 * i],     ltrb[4 * i + 1], ltrb[4 * i + 2],
                    ltrb[4 * i + 3], confidence[i],   class_id[i]};
        const int m = vqsort_update(t, d.data(), n, out.data(), VQSORT_MAX_TRACKS);
        if (m < 0) {
            std::fprintf(stderr, "frame %d: %s\n", frame, vqsort_strerror(m));
            return 1;
        }
        w.Put<int32_t>(0);
        w.Put<int32_t>(flags);
        w.Put<int32_t>(n);
        w.PutArray(ltrb.data(), 4 * n);
        if (!(flags & kFlagNoConfidence)) w.PutArray(confidence.data(), n);
        if (!(flags & kFlagNoClass)) w.PutArray(class_id.data(), n);
        w.Put<int32_t>(m);
        for (int i = 0; i < m; ++i) {
            PutTrack(&w, out[i]);
            if (out[i].uid - o.first_uid >= VQSORT_MAX_TRACKS) ++uids_past_slot;
        }
        tracks += m;
        w.Put<uint64_t>(vqsort_next_uid(t));
    }
    vqsort_destroy(t);
    if (!w.ok() || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    std::printf("%s: %d steps, %ld tracks, %ld past the first ring round, %ld predicted\n", argv[1],
                steps, tracks, uids_past_slot, predicted);
    return 0;
}
