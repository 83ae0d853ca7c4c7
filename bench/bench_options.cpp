// The tracking options' cost: the MOTChallenge sequences through C-interface handles with the
// default options, with motion-aware pairing, with the documented recipe and with the library's
// presets, timed in the same run. The targets: motion at most twice the default's tracking
// time, the mot preset at most 1.5 times.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "vqsort.h"

namespace bench {
namespace {

// Most motion may cost against the default options, as a ratio of tracking times.
constexpr double kMotionTarget = 2.0;
// Most the mot preset may cost against the default options, likewise.
constexpr double kMotPresetTarget = 1.5;

struct Frame {
    std::vector<vqsort_detection> dets;
};

struct Sequence {
    std::string name;
    std::vector<Frame> frames;
};

// Every detection of det.txt handed over (the handle applies min_confidence and the
// 100-detection cap).
bool Load(const std::string& dir, Sequence* seq) {
    std::vector<std::vector<MotDetection>> read;
    if (!ReadMotDetections(dir, &read)) return false;
    seq->frames.assign(read.size(), Frame{});
    for (size_t f = 0; f < read.size(); ++f)
        for (const MotDetection& d : read[f])
            seq->frames[f].dets.push_back(
                vqsort_detection{d.x, d.y, d.x + d.w, d.y + d.h, d.conf, 0});
    return true;
}

std::vector<Sequence>& Sequences() {
    static std::vector<Sequence> seqs;
    return seqs;
}

struct OptionSet {
    const char* name;
    const char* says;
    int32_t motion, max_age, confirm_hits;
    float min_confidence;
    const char* preset;  // the library's preset instead of the fields above, or null
    // Set over the preset's record: noise that follows the height, the recovery stage.
    int32_t scaled_noise = 0;
    int32_t recover_frames = 0;
    float recover_min_score = 0.0f;
};

// "recipe" is the command line of docs/tracking-options.md without its host-side parts.
const OptionSet kSets[] = {
    {"default", "the default options", 0, 30, 3, -INFINITY, nullptr},
    {"motion", "motion = 1, the rest default", 1, 30, 3, -INFINITY, nullptr},
    {"recipe", "motion, confirm_hits 2, min_confidence 0.85", 1, 30, 2, 0.85f, nullptr},
    {"mot", "vqsort_options_preset \"mot\"", 0, 0, 0, 0.0f, "mot"},
    {"general", "vqsort_options_preset \"general\"", 0, 0, 0, 0.0f, "general"},
    {"mot_scaled", "\"mot\" with scaled_noise", 0, 0, 0, 0.0f, "mot", 1},
    {"mot_recover", "\"mot\" with recover_frames 15, recover_min_score -0.2", 0, 0, 0, 0.0f, "mot",
     0, 15, -0.2f},
};
constexpr int kMotSet = 3;

vqsort_tracker* Create(const OptionSet& s) {
    vqsort_options o;
    if (s.preset != nullptr) {
        if (vqsort_options_preset(&o, s.preset) != VQSORT_OK) return nullptr;
        o.scaled_noise = s.scaled_noise;
        o.recover_frames = s.recover_frames;
        o.recover_min_score = s.recover_min_score;
        return vqsort_create(&o);
    }
    vqsort_options_init(&o);
    o.motion = s.motion;
    o.max_age = s.max_age;
    o.confirm_hits = s.confirm_hits;
    o.min_confidence = s.min_confidence;
    return vqsort_create(&o);
}

// Processor time of the calling thread, in seconds: the machine's other load does not count.
double ThreadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Every sequence once through `t` (reset between sequences); the tracking time alone.
double RunAll(vqsort_tracker* t) {
    static vqsort_track out[4 * VQSORT_MAX_DETECTIONS];
    const double start = ThreadSeconds();
    for (const Sequence& s : Sequences()) {
        vqsort_reset(t);
        for (const Frame& f : s.frames) {
            const int n = vqsort_update(t, f.dets.data(), static_cast<int>(f.dets.size()), out,
                                        static_cast<int>(sizeof(out) / sizeof(out[0])));
            benchmark::DoNotOptimize(n);
        }
    }
    return ThreadSeconds() - start;
}

long TotalFrames() {
    long n = 0;
    for (const Sequence& s : Sequences()) n += static_cast<long>(s.frames.size());
    return n;
}

void AllSequences(benchmark::State& state, const OptionSet* set) {
    vqsort_tracker* t = Create(*set);
    if (t == nullptr) {
        state.SkipWithError("vqsort_create refused the options");
        return;
    }
    for (auto _ : state) state.SetIterationTime(RunAll(t));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(TotalFrames()),
                                               benchmark::Counter::kIsIterationInvariantRate);
    vqsort_destroy(t);
}

// Default and other handles taking turns in one loop, so that load from other processes falls
// on both alike: the ratio of their summed processor times.
void AgainstDefault(benchmark::State& state, const OptionSet* other) {
    vqsort_tracker* plain = Create(kSets[0]);
    vqsort_tracker* motion = Create(*other);
    double plain_s = 0.0;
    double motion_s = 0.0;
    for (auto _ : state) {
        plain_s += RunAll(plain);
        motion_s += RunAll(motion);
    }
    state.counters["ratio"] = plain_s > 0.0 ? motion_s / plain_s : 0.0;
    vqsort_destroy(plain);
    vqsort_destroy(motion);
}

}  // namespace

void RegisterOptionBenchmarks() {
    const std::string root = MotRoot();
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return;  // no data: nothing to measure
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        Sequence s;
        s.name = n;
        if (Load(root + "/" + n, &s)) Sequences().push_back(std::move(s));
    }
    if (Sequences().empty()) return;
    for (const OptionSet& s : kSets)
        benchmark::RegisterBenchmark((std::string("options/") + s.name).c_str(), AllSequences, &s)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("options/motion_vs_default", AgainstDefault, &kSets[1])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("options/mot_vs_default", AgainstDefault, &kSets[kMotSet])
        ->Unit(benchmark::kMillisecond);
}

void SummariseOptions() {
    if (Sequences().empty() || !AnyRan("options/")) return;
    Say("\n== Tracking options over the MOTChallenge sequences (%zu sequences, %ld frames, "
        "C interface; processor time of the tracking thread alone, medians) ==\n",
        Sequences().size(), TotalFrames());
    Say("%-10s %10s %10s %8s  %s\n", "options", "ms", "fps", "x default", "");
    const double base = MedianMicros("options/default");
    for (const OptionSet& s : kSets) {
        const double us = MedianMicros(std::string("options/") + s.name);
        if (us < 0) continue;
        Say("%-10s %10.3f %10.0f %8.2f  %s\n", s.name, us / 1000.0,
            static_cast<double>(TotalFrames()) / (us / 1e6), base > 0 ? us / base : 0.0, s.says);
    }
    const double paired = MedianCounter("options/motion_vs_default", "ratio");
    if (paired > 0)
        Say("motion / default, timed in turns: %.2f (target <= %.1f: %s)\n", paired, kMotionTarget,
            paired <= kMotionTarget ? "met" : "MISSED");
    const double mot = MedianCounter("options/mot_vs_default", "ratio");
    if (mot > 0)
        Say("mot preset / default, timed in turns: %.2f (target <= %.1f: %s)\n", mot,
            kMotPresetTarget, mot <= kMotPresetTarget ? "met" : "MISSED");
}

}  // namespace bench
