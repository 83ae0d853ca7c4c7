// A driver for counting what vqsort_update costs, frame by frame, under callgrind
// (bench/count-instructions.sh): it feeds a scene through the C interface with default options
// and does nothing else worth counting. Counts, unlike times, repeat exactly on a shared machine.
//
//   vqsort_count [OPTIONS] mot SEQUENCE_DIR...   every sequence's det.txt, one fresh handle
//                                                each
//   vqsort_count [OPTIONS] crowd N P FRAMES [SIDE]
//                                                N objects in a square of SIDE pixels (by
//                                                default a little larger than one box), each
//                                                detected in a frame with probability P
//   vqsort_count [OPTIONS] steady N FRAMES       N objects spread over a full HD frame, all
//                                                detected in every frame (the benchmark's
//                                                steady scene)
//
// OPTIONS: --preset NAME (vqsort_options_preset), --motion. Without them, default options.
//
// Prints the number of vqsort_update calls made.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vqsort.h"

namespace {

constexpr int kMaxDetections = VQSORT_MAX_DETECTIONS;
// Crowd scenes: a fixed seed, so that every run counts the same frames.
constexpr uint32_t kCrowdSeed = 1234u;
constexpr int kMotLineMax = 512;

using Frame = std::vector<vqsort_detection>;

// det.txt by frame (entry 0 is frame 1); the first kMaxDetections rows of a frame kept.
bool ReadDetections(const std::string& dir, std::vector<Frame>* frames) {
    const std::string path = dir + "/det.txt";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[kMotLineMax];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        int frame = 0;
        int id = 0;
        float x = 0, y = 0, w = 0, h = 0, conf = 0;
        if (std::sscanf(line, "%d,%d,%f,%f,%f,%f,%f", &frame, &id, &x, &y, &w, &h, &conf) != 7 ||
            frame < 1)
            continue;
        if (frames->size() < static_cast<size_t>(frame)) frames->resize(static_cast<size_t>(frame));
        Frame& fr = (*frames)[static_cast<size_t>(frame - 1)];
        if (fr.size() < static_cast<size_t>(kMaxDetections))
            fr.push_back(vqsort_detection{x, y, x + w, y + h, conf, 0});
    }
    std::fclose(f);
    return !frames->empty();
}

// People-sized boxes that drift and bounce inside a `width` x `height` picture at up to
// (speed_x, speed_y) pixels a frame, edges jittered by up to 2 px; each detected in a frame with
// probability p (below 0: always, and then no draw is made for it, so that the steady scene's
// draws are the benchmark's own).
std::vector<Frame> MakeMovers(int n, float p, int frames, float width, float height, float speed_x,
                              float speed_y) {
    std::mt19937 gen(kCrowdSeed + static_cast<uint32_t>(n));
    auto unit = [&gen] { return static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f); };
    struct Mover {
        float x, y, w, h, vx, vy;
    };
    std::vector<Mover> m(static_cast<size_t>(n));
    for (Mover& o : m) {
        o.w = 30.0f + 50.0f * unit();
        o.h = o.w * (2.0f + 0.8f * unit());
        o.x = unit() * (width - o.w);
        o.y = unit() * (height - o.h);
        o.vx = (unit() * 2.0f - 1.0f) * speed_x;
        o.vy = (unit() * 2.0f - 1.0f) * speed_y;
    }
    std::vector<Frame> out(static_cast<size_t>(frames));
    for (Frame& fr : out) {
        for (Mover& o : m) {
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < 0 || o.x + o.w > width) o.vx = -o.vx;
            if (o.y < 0 || o.y + o.h > height) o.vy = -o.vy;
            const float j = 2.0f;
            const float l = o.x + (unit() * 2 - 1) * j;
            const float r = o.x + o.w + (unit() * 2 - 1) * j;
            const float t = o.y + (unit() * 2 - 1) * j;
            const float b = o.y + o.h + (unit() * 2 - 1) * j;
            if (p < 0.0f || unit() < p) fr.push_back(vqsort_detection{l, t, r, b, 1.0f, 0});
        }
    }
    return out;
}

// The benchmark's crowd (bench_tracker.cpp's MakeScene with `crowd`): movers inside a square of
// 160 + 2n pixels at up to 1.5 and 1 px a frame; here each is detected in a frame with
// probability p.
std::vector<Frame> MakeCrowd(int n, float p, int frames, float side) {
    return MakeMovers(n, p, frames, side, side, 1.5f, 1.0f);
}

// The benchmark's steady scene (bench_tracker.cpp's MakeScene without `crowd`, its seed):
// movers over a full HD frame at up to 4 and 2 px a frame, every object detected in every frame;
// its kSteadyFrames frames played forward then backward, so that the motion never jumps.
constexpr int kSteadyFrames = 256;
constexpr float kSteadyW = 1920.0f;
constexpr float kSteadyH = 1080.0f;

std::vector<Frame> MakeSteady(int n, int frames) {
    const std::vector<Frame> scene =
        MakeMovers(n, -1.0f, kSteadyFrames, kSteadyW, kSteadyH, 4.0f, 2.0f);
    std::vector<Frame> out(static_cast<size_t>(frames));
    const int period = 2 * kSteadyFrames;
    for (int k = 0; k < frames; ++k) {
        const int p = k % period;
        out[static_cast<size_t>(k)] =
            scene[static_cast<size_t>(p < kSteadyFrames ? p : period - 1 - p)];
    }
    return out;
}

// One fresh handle with `options` over the frames; the calls made.
long Track(const std::vector<Frame>& frames, const vqsort_options& options) {
    vqsort_tracker* t = vqsort_create(&options);
    if (t == nullptr) return -1;
    vqsort_track out[kMaxDetections];
    long calls = 0;
    for (const Frame& fr : frames) {
        if (vqsort_update(t, fr.data(), static_cast<int>(fr.size()), out, kMaxDetections) < 0) {
            vqsort_destroy(t);
            return -1;
        }
        ++calls;
    }
    vqsort_destroy(t);
    return calls;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vqsort_count [--preset NAME] [--motion] mot SEQUENCE_DIR...\n"
                 "       vqsort_count [--preset NAME] [--motion] crowd N P FRAMES [SIDE]\n"
                 "       vqsort_count [--preset NAME] [--motion] steady N FRAMES\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vqsort_options options;
    vqsort_options_init(&options);
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string flag = argv[first];
        if (flag == "--motion") {
            options.motion = 1;
        } else if (flag == "--preset" && first + 1 < argc) {
            if (vqsort_options_preset(&options, argv[++first]) != VQSORT_OK) return Usage();
        } else {
            return Usage();
        }
    }
    argc -= first - 1;
    argv += first - 1;
    if (argc < 3) return Usage();
    const std::string scene = argv[1];
    long calls = 0;
    if (scene == "mot") {
        for (int a = 2; a < argc; ++a) {
            std::vector<Frame> frames;
            if (!ReadDetections(argv[a], &frames)) {
                std::fprintf(stderr, "vqsort_count: no detections in %s/det.txt\n", argv[a]);
                return 1;
            }
            const long c = Track(frames, options);
            if (c < 0) return 1;
            calls += c;
        }
    } else if (scene == "crowd" && (argc == 5 || argc == 6)) {
        const int n = std::atoi(argv[2]);
        const float p = static_cast<float>(std::atof(argv[3]));
        const int frames = std::atoi(argv[4]);
        const float side = argc == 6 ? static_cast<float>(std::atof(argv[5]))
                                     : 160.0f + 2.0f * static_cast<float>(n);
        if (n < 1 || n > kMaxDetections || frames < 1 || !(p >= 0.0f) || !(side > 80.0f))
            return Usage();
        calls = Track(MakeCrowd(n, p, frames, side), options);
        if (calls < 0) return 1;
    } else if (scene == "steady" && argc == 4) {
        const int n = std::atoi(argv[2]);
        const int frames = std::atoi(argv[3]);
        if (n < 1 || n > kMaxDetections || frames < 1) return Usage();
        calls = Track(MakeSteady(n, frames), options);
        if (calls < 0) return 1;
    } else {
        return Usage();
    }
    std::printf("%ld\n", calls);
    return 0;
}
