// A driver for counting, under callgrind (bench/count-options.sh), what the newer calls and
// options cost per call through the C interface:
//
//   vqsort_count_options [OPTIONS] predict N ROUNDS    N objects spread out (no two overlap),
//   vqsort_count_options [OPTIONS] empty N ROUNDS      seen in every round, then one counted
//                                                      call: vqsort_predict, or vqsort_update
//                                                      with no detection (the same state both
//                                                      ways: every round re-pairs all N)
//   vqsort_count_options [OPTIONS] update N P FRAMES   N objects spread out, each detected in a
//                                                      frame with probability P, every
//                                                      vqsort_update counted
//
// OPTIONS: --preset NAME, --motion, --scaled-noise, --recover N, --recover-score X,
// --coast-damping X, --direction X.
// The counted calls go through CountedPredict, CountedEmpty and CountedUpdate (never inlined),
// which the script names to callgrind. Prints the number of counted calls.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vqsort.h"

namespace {

constexpr int kMaxDetections = VQSORT_MAX_DETECTIONS;
constexpr uint32_t kSeed = 4321u;
// Spread-out objects: a grid of cells this far apart, boxes well inside each cell.
constexpr float kCell = 100.0f;
constexpr int kGridColumns = 10;

using Frame = std::vector<vqsort_detection>;

// N walkers, one per grid cell, drifting by under a pixel a frame and jittered by up to 2 px.
std::vector<Frame> Spread(int n, float p, int frames) {
    std::mt19937 gen(kSeed + static_cast<uint32_t>(n));
    auto unit = [&gen] { return static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f); };
    std::vector<Frame> out(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < n; ++i) {
            const float x = kCell * static_cast<float>(i % kGridColumns) + 10.0f +
                            0.5f * static_cast<float>(f % 40);
            const float y = kCell * static_cast<float>(i / kGridColumns) + 5.0f;
            const float j = 2.0f * (unit() * 2.0f - 1.0f);
            if (unit() < p)
                out[static_cast<size_t>(f)].push_back(
                    vqsort_detection{x + j, y, x + 30.0f + j, y + 80.0f, 1.0f, 0});
        }
    }
    return out;
}

}  // namespace

// Kept out of line so that callgrind can count them alone.
extern "C" __attribute__((noinline)) int CountedPredict(vqsort_tracker* t, vqsort_track* out) {
    return vqsort_predict(t, out, VQSORT_MAX_TRACKS);
}
extern "C" __attribute__((noinline)) int CountedEmpty(vqsort_tracker* t, vqsort_track* out) {
    return vqsort_update(t, nullptr, 0, out, VQSORT_MAX_TRACKS);
}
extern "C" __attribute__((noinline)) int CountedUpdate(vqsort_tracker* t, const Frame& f,
                                                       vqsort_track* out) {
    return vqsort_update(t, f.data(), static_cast<int>(f.size()), out, kMaxDetections);
}

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vqsort_count_options [OPTIONS] predict|empty N ROUNDS\n"
                 "       vqsort_count_options [OPTIONS] update N P FRAMES\n"
                 "OPTIONS: --preset NAME --motion --scaled-noise --recover N --recover-score X\n"
                 "         --coast-damping X --direction X\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vqsort_options options;
    vqsort_options_init(&options);
    int a = 1;
    for (; a < argc && argv[a][0] == '-'; ++a) {
        const std::string flag = argv[a];
        const bool has_value = a + 1 < argc;
        if (flag == "--motion") {
            options.motion = 1;
        } else if (flag == "--scaled-noise") {
            options.scaled_noise = 1;
        } else if (flag == "--preset" && has_value) {
            if (vqsort_options_preset(&options, argv[++a]) != VQSORT_OK) return Usage();
        } else if (flag == "--recover" && has_value) {
            options.recover_frames = std::atoi(argv[++a]);
        } else if (flag == "--recover-score" && has_value) {
            options.recover_min_score = static_cast<float>(std::atof(argv[++a]));
        } else if (flag == "--coast-damping" && has_value) {
            options.coast_damping = static_cast<float>(std::atof(argv[++a]));
        } else if (flag == "--direction" && has_value) {
            options.direction_weight = static_cast<float>(std::atof(argv[++a]));
        } else {
            return Usage();
        }
    }
    if (argc - a < 3) return Usage();
    const std::string mode = argv[a];
    const int n = std::atoi(argv[a + 1]);
    if (n < 1 || n > kMaxDetections) return Usage();
    vqsort_tracker* t = vqsort_create(&options);
    if (t == nullptr) return Usage();
    vqsort_track out[kMaxDetections];
    long calls = 0;
    if ((mode == "predict" || mode == "empty") && argc - a == 3) {
        const int rounds = std::atoi(argv[a + 2]);
        const std::vector<Frame> frames = Spread(n, 1.0f, rounds);
        for (const Frame& f : frames) {
            if (vqsort_update(t, f.data(), static_cast<int>(f.size()), out, kMaxDetections) < 0)
                return 1;
            const int r = mode == "predict" ? CountedPredict(t, out) : CountedEmpty(t, out);
            if (r < 0) return 1;
            ++calls;
        }
    } else if (mode == "update" && argc - a == 4) {
        const float p = static_cast<float>(std::atof(argv[a + 2]));
        const int frames = std::atoi(argv[a + 3]);
        for (const Frame& f : Spread(n, p, frames)) {
            if (CountedUpdate(t, f, out) < 0) return 1;
            ++calls;
        }
    } else {
        return Usage();
    }
    vqsort_destroy(t);
    std::printf("%ld\n", calls);
    return 0;
}
