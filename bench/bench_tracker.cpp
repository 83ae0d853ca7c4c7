// The tracker per frame: VqSORTProcess in steady state and in crowds, beside its floor (the
// calls every frame must make, plus one plain scalar Distance-IoU fill of the frame's
// detections x tracks), and throughput over the MOTChallenge sequences when they are present.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "VqSORTracking.h"
#include "support/PlainTracker.h"

namespace bench {
namespace {

constexpr int kLoads[] = {1, 10, 30, 60, 100};
constexpr int kCrowdLoads[] = {30, 60, 100};
constexpr int kSceneFrames = 256;  // played forward then backward, so the motion never jumps
constexpr int kWarmupFrames = 64;  // tracks are Confirmed after 3; the rest settles the caches
constexpr float kFrameW = 1920.0f;
constexpr float kFrameH = 1080.0f;
constexpr int kMaxDetections = 100;  // per frame, the tracker's limit

// ---------------------------------------------------------------------------------------------
// Scenes

struct Mover {
    float x, y, w, h, vx, vy;
};

// n objects over kSceneFrames frames. Steady: people-sized boxes spread over a full HD frame,
// walking at up to 4 px per frame, every edge jittered by up to 2 px, every object detected in
// every frame. Crowd: the same boxes packed into a square a little larger than one box, so
// every box overlaps most others.
std::vector<BBoxes> MakeScene(int n, bool crowd, uint32_t seed) {
    std::mt19937 gen(seed);
    auto unit = [&gen] { return static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f); };
    const float area_w = crowd ? 160.0f + 2.0f * static_cast<float>(n) : kFrameW;
    const float area_h = crowd ? 160.0f + 2.0f * static_cast<float>(n) : kFrameH;
    std::vector<Mover> m(static_cast<size_t>(n));
    for (Mover& o : m) {
        o.w = 30.0f + 50.0f * unit();
        o.h = o.w * (2.0f + 0.8f * unit());
        o.x = unit() * (area_w - o.w);
        o.y = unit() * (area_h - o.h);
        o.vx = (unit() * 2.0f - 1.0f) * (crowd ? 1.5f : 4.0f);
        o.vy = (unit() * 2.0f - 1.0f) * (crowd ? 1.0f : 2.0f);
    }
    std::vector<BBoxes> frames(kSceneFrames);
    for (int f = 0; f < kSceneFrames; ++f) {
        BBoxes& b = frames[static_cast<size_t>(f)];
        b.count = n;
        for (int i = 0; i < n; ++i) {
            Mover& o = m[static_cast<size_t>(i)];
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < 0 || o.x + o.w > area_w) o.vx = -o.vx;
            if (o.y < 0 || o.y + o.h > area_h) o.vy = -o.vy;
            const float j = 2.0f;
            b.boxes[i] = BBox{o.x + (unit() * 2 - 1) * j,
                              o.x + o.w + (unit() * 2 - 1) * j,
                              o.y + (unit() * 2 - 1) * j,
                              o.y + o.h + (unit() * 2 - 1) * j,
                              i,
                              0};
        }
    }
    return frames;
}

// Index into the scene for the k-th frame played: 0, 1, ..., last, last, ..., 1, 0, 0, 1, ...
size_t PingPong(uint64_t k) {
    const uint64_t period = 2 * kSceneFrames;
    const uint64_t p = k % period;
    return static_cast<size_t>(p < kSceneFrames ? p : period - 1 - p);
}

// ---------------------------------------------------------------------------------------------
// The floor

#if defined(__clang__)
#define VQ_SCALAR_FN
#define VQ_SCALAR_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#elif defined(__GNUC__)
#define VQ_SCALAR_FN __attribute__((optimize("no-tree-vectorize")))
#define VQ_SCALAR_LOOP
#else
#define VQ_SCALAR_FN
#define VQ_SCALAR_LOOP
#endif

float g_fill[100][100];

// The frame's detections (rows) against the tracks' boxes (columns), one cell at a time with the
// plain tracker's Distance-IoU (inlined here), no vectorisation: the cost any geometry tracker
// pays for the scores.
VQ_SCALAR_FN void PlainFill(const BBoxes& rows, const BBoxes& cols) {
    VQ_SCALAR_LOOP
    for (int i = 0; i < rows.count; ++i) {
        const BBox& r = rows.boxes[i];
        const float a[4] = {r.left, r.top, r.right, r.bottom};
        VQ_SCALAR_LOOP
        for (int j = 0; j < cols.count; ++j) {
            const BBox& c = cols.boxes[j];
            const float b[4] = {c.left, c.top, c.right, c.bottom};
            g_fill[i][j] = plaintracker::DistanceIoU(a, b);
        }
    }
    // The scores must reach memory, as the tracker's do.
    benchmark::DoNotOptimize(&g_fill[0][0]);
    benchmark::ClobberMemory();
}

const char* const kCostFormat = "[QLV_RACE]===[ %-40.40s ]=== cost: %10.3lf ms\n";

// What every frame must call whatever the implementation: two processor-clock reads, two
// wall-clock reads and the timing line on standard output.
inline void FixedCalls(void (*work)(const BBoxes&, const BBoxes&), const BBoxes* rows,
                       const BBoxes* cols) {
    struct timeval before;
    struct timeval after;
    gettimeofday(&before, nullptr);
    const clock_t start = clock();
    if (work != nullptr) work(*rows, *cols);
    const clock_t end = clock();
    gettimeofday(&after, nullptr);
    benchmark::DoNotOptimize(end - start);
    const double cost = static_cast<double>(after.tv_usec - before.tv_usec) / 1000.0 +
                        static_cast<double>((after.tv_sec - before.tv_sec) * 1000);
    printf(kCostFormat, "__VqSORTProcess", cost);
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void Frame(benchmark::State& state, int n, bool crowd, bool real_logger) {
    const std::vector<BBoxes> scene = MakeScene(n, crowd, 1234u + static_cast<uint32_t>(n));
    if (real_logger) RealLog();
    void* handle = nullptr;
    VqSORTInit(&handle);
    BBoxes out;
    uint64_t k = 0;
    for (; k < kWarmupFrames; ++k)
        VqSORTProcess(handle, const_cast<BBoxes*>(&scene[PingPong(k)]), &out);
    int64_t outputs = 0;
    for (auto _ : state) {
        VqSORTProcess(handle, const_cast<BBoxes*>(&scene[PingPong(k++)]), &out);
        outputs += out.count;
    }
    state.counters["tracks_out"] =
        benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kAvgIterations);
    VqSORTDeinit(handle);
    fflush(stdout);
    if (real_logger) QuietLog();
}

void Floor(benchmark::State& state, int n, bool crowd) {
    const std::vector<BBoxes> scene = MakeScene(n, crowd, 1234u + static_cast<uint32_t>(n));
    uint64_t k = 1;
    for (auto _ : state) {
        const BBoxes* rows = &scene[PingPong(k)];
        const BBoxes* cols = &scene[PingPong(k - 1)];
        FixedCalls(PlainFill, rows, cols);
        ++k;
    }
    fflush(stdout);
}

void Fill(benchmark::State& state, int n, bool crowd) {
    const std::vector<BBoxes> scene = MakeScene(n, crowd, 1234u + static_cast<uint32_t>(n));
    uint64_t k = 1;
    for (auto _ : state) {
        PlainFill(scene[PingPong(k)], scene[PingPong(k - 1)]);
        ++k;
    }
}

// Frames and floors timed alternately in batches inside one loop, so that load from other
// processes falls on both alike; the ratio of the two sums is the paired frame/floor ratio.
constexpr int kPairBatch = 8;

void Pair(benchmark::State& state, int n, bool crowd) {
    const std::vector<BBoxes> scene = MakeScene(n, crowd, 1234u + static_cast<uint32_t>(n));
    void* handle = nullptr;
    VqSORTInit(&handle);
    BBoxes out;
    uint64_t k = 0;
    for (; k < kWarmupFrames; ++k)
        VqSORTProcess(handle, const_cast<BBoxes*>(&scene[PingPong(k)]), &out);
    double frame_ns = 0;
    double floor_ns = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const uint64_t first = k;
        const Clock::time_point t0 = Clock::now();
        for (int b = 0; b < kPairBatch; ++b)
            VqSORTProcess(handle, const_cast<BBoxes*>(&scene[PingPong(k++)]), &out);
        const Clock::time_point t1 = Clock::now();
        for (int b = 0; b < kPairBatch; ++b)
            FixedCalls(PlainFill, &scene[PingPong(first + b)], &scene[PingPong(first + b - 1)]);
        const Clock::time_point t2 = Clock::now();
        frame_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double frames = static_cast<double>(state.iterations()) * kPairBatch;
    state.counters["frame_us"] = frame_ns / frames / 1000.0;
    state.counters["floor_us"] = floor_ns / frames / 1000.0;
    state.counters["ratio"] = floor_ns > 0 ? frame_ns / floor_ns : 0.0;
    VqSORTDeinit(handle);
    fflush(stdout);
}

void Fixed(benchmark::State& state) {
    for (auto _ : state) FixedCalls(nullptr, nullptr, nullptr);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// MOTChallenge sequences

struct Sequence {
    std::string name;
    std::vector<BBoxes> frames;
    long detections = 0;
};

// A frame of det.txt with more than the tracker's 100 detections keeps its 100 most
// confident, in file order.
bool LoadSequence(const std::string& dir, Sequence* seq) {
    std::vector<std::vector<MotDetection>> read;
    if (!ReadMotDetections(dir, &read)) return false;
    seq->frames.assign(read.size(), BBoxes{});
    for (size_t f = 0; f < read.size(); ++f) {
        std::vector<int> kept(read[f].size());
        for (size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<int>(i);
        if (kept.size() > kMaxDetections) {
            const std::vector<MotDetection>& v = read[f];
            std::stable_sort(kept.begin(), kept.end(),
                             [&v](int a, int b) { return v[a].conf > v[b].conf; });
            kept.resize(kMaxDetections);
            std::sort(kept.begin(), kept.end());
        }
        BBoxes& b = seq->frames[f];
        b.count = static_cast<int32_t>(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            const MotDetection& d = read[f][static_cast<size_t>(kept[i])];
            b.boxes[i] = BBox{d.x, d.x + d.w, d.y, d.y + d.h, static_cast<int32_t>(i), 0};
        }
        seq->detections += b.count;
    }
    return true;
}

std::vector<Sequence>& Sequences() {
    static std::vector<Sequence> seqs;
    return seqs;
}

void FindSequences() {
    const std::string root = MotRoot();
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return;  // no data: the throughput benchmarks are skipped quietly
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        Sequence s;
        s.name = n;
        if (LoadSequence(root + "/" + n, &s)) Sequences().push_back(std::move(s));
    }
}

void Throughput(benchmark::State& state, const Sequence* seq) {
    void* handle = nullptr;
    VqSORTInit(&handle);
    BBoxes out;
    for (auto _ : state) {
        VqSORTReset(handle);
        for (const BBoxes& f : seq->frames) VqSORTProcess(handle, const_cast<BBoxes*>(&f), &out);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(seq->frames.size()),
                                               benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frames"] = static_cast<double>(seq->frames.size());
    state.counters["dets_per_frame"] =
        static_cast<double>(seq->detections) / static_cast<double>(seq->frames.size());
    VqSORTDeinit(handle);
    fflush(stdout);
}

// One frame through the plain tracker with the calls every frame makes (two processor-clock
// and two wall-clock reads, the timing line on standard output); the log lines it builds are
// dropped.
void PlainFrame(plaintracker::Tracker* t, const BBoxes& f, BBoxes* out) {
    struct timeval before;
    struct timeval after;
    gettimeofday(&before, nullptr);
    const clock_t start = clock();
    const clock_t end = clock();
    gettimeofday(&after, nullptr);
    t->Process(f, out, before.tv_sec, before.tv_usec, after.tv_sec, after.tv_usec, start, end);
    fputs(t->out.c_str(), stdout);
    t->out.clear();
    t->log.clear();
}

// The plain tracker of the test tree over the same frames, paying the same fixed calls per frame
// (two processor-clock and two wall-clock reads, the timing line on standard output) and
// handing their readings to it; it also builds the log lines it expects, which it drops after
// every frame.
void PlainThroughput(benchmark::State& state, const Sequence* seq) {
    std::unique_ptr<plaintracker::Tracker> t(new plaintracker::Tracker());
    BBoxes out;
    for (auto _ : state) {
        t->Reset();
        for (const BBoxes& f : seq->frames) PlainFrame(t.get(), f, &out);
    }
    state.counters["frames"] = static_cast<double>(seq->frames.size());
    fflush(stdout);
}

// Every MOTChallenge sequence in chunks of kMotPairChunk frames, each chunk tracked by the
// library and then timed again as its fixed calls alone and through the plain tracker, so that
// load from other processes falls on all three alike (the MOT15 targets' verdict).
constexpr int kMotPairChunk = 64;

void MotPair(benchmark::State& state) {
    void* handle = nullptr;
    VqSORTInit(&handle);
    std::unique_ptr<plaintracker::Tracker> plain(new plaintracker::Tracker());
    BBoxes out;
    double lib_ns = 0;
    double fixed_ns = 0;
    double plain_ns = 0;
    double frames = 0;
    using Clock = std::chrono::steady_clock;
    auto ns = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::nano>(b - a).count();
    };
    for (auto _ : state) {
        for (const Sequence& seq : Sequences()) {
            VqSORTReset(handle);
            plain->Reset();
            const size_t n = seq.frames.size();
            for (size_t from = 0; from < n; from += kMotPairChunk) {
                const size_t to = from + kMotPairChunk < n ? from + kMotPairChunk : n;
                const Clock::time_point t0 = Clock::now();
                for (size_t f = from; f < to; ++f)
                    VqSORTProcess(handle, const_cast<BBoxes*>(&seq.frames[f]), &out);
                const Clock::time_point t1 = Clock::now();
                for (size_t f = from; f < to; ++f) FixedCalls(nullptr, nullptr, nullptr);
                const Clock::time_point t2 = Clock::now();
                for (size_t f = from; f < to; ++f) PlainFrame(plain.get(), seq.frames[f], &out);
                const Clock::time_point t3 = Clock::now();
                lib_ns += ns(t0, t1);
                fixed_ns += ns(t1, t2);
                plain_ns += ns(t2, t3);
                frames += static_cast<double>(to - from);
            }
        }
    }
    state.counters["frame_us"] = frames > 0 ? lib_ns / frames / 1000.0 : 0.0;
    state.counters["fixed_us"] = frames > 0 ? fixed_ns / frames / 1000.0 : 0.0;
    state.counters["plain_us"] = frames > 0 ? plain_ns / frames / 1000.0 : 0.0;
    state.counters["per_fixed"] = fixed_ns > 0 ? lib_ns / fixed_ns : 0.0;
    state.counters["per_plain"] = plain_ns > 0 ? lib_ns / plain_ns : 0.0;
    VqSORTDeinit(handle);
    fflush(stdout);
}

std::string Name(const char* what, const char* scene, int n) {
    return std::string(what) + "/" + scene + "/" + std::to_string(n);
}

}  // namespace

void RegisterTrackerBenchmarks() {
    benchmark::RegisterBenchmark("fixed_calls", Fixed)->Unit(benchmark::kMicrosecond);
    for (int n : kLoads) {
        benchmark::RegisterBenchmark(Name("frame", "steady", n).c_str(), Frame, n, false, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name("floor", "steady", n).c_str(), Floor, n, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name("fill", "steady", n).c_str(), Fill, n, false)
            ->Unit(benchmark::kMicrosecond);
    }
    for (int n : kLoads)
        benchmark::RegisterBenchmark(Name("pair", "steady", n).c_str(), Pair, n, false)
            ->Unit(benchmark::kMicrosecond);
    for (int n : kCrowdLoads)
        benchmark::RegisterBenchmark(Name("pair", "crowd", n).c_str(), Pair, n, true)
            ->Unit(benchmark::kMicrosecond);
    for (int n : kLoads)
        benchmark::RegisterBenchmark(Name("frame_logger", "steady", n).c_str(), Frame, n, false,
                                     true)
            ->Unit(benchmark::kMicrosecond);
    for (int n : kCrowdLoads) {
        benchmark::RegisterBenchmark(Name("frame", "crowd", n).c_str(), Frame, n, true, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name("floor", "crowd", n).c_str(), Floor, n, true)
            ->Unit(benchmark::kMicrosecond);
    }
    FindSequences();
    for (const Sequence& s : Sequences())
        benchmark::RegisterBenchmark(("mot/" + s.name).c_str(), Throughput, &s)
            ->Unit(benchmark::kMillisecond);
    for (const Sequence& s : Sequences())
        benchmark::RegisterBenchmark(("mot_plain/" + s.name).c_str(), PlainThroughput, &s)
            ->Unit(benchmark::kMillisecond);
    if (!Sequences().empty())
        benchmark::RegisterBenchmark("mot_pair/all", MotPair)->Unit(benchmark::kMillisecond);
}

namespace {

void SummariseFrames() {
    Say("\n== Per-frame cost against its floor (medians, microseconds) ==\n");
    Say("floor = 2 clock() + 2 gettimeofday() + the timing printf (to the same /dev/null stdout) "
        "+ one plain scalar Distance-IoU fill of the frame's detections x tracks\n");
    const double fixed = MedianMicros("fixed_calls");
    if (fixed >= 0) Say("fixed calls alone: %.3f us\n", fixed);
    Say("frame/floor: ratio of the two medians; paired: frame and floor timed alternately in one "
        "loop (load from other processes falls on both alike), the target's verdict\n");
    Say("%-12s %9s %9s %9s %11s %9s %10s %9s %10s  %s\n", "scene", "frame", "floor", "fill",
        "frame/floor", "paired", "frame/fill", "logger", "logger/off", "target (paired)");
    auto row = [&](const char* scene, int n) {
        const double frame = MedianMicros(Name("frame", scene, n));
        const double floor = MedianMicros(Name("floor", scene, n));
        const double fill = MedianMicros(Name("fill", scene, n));
        const double logger = MedianMicros(Name("frame_logger", scene, n));
        const double paired = MedianCounter(Name("pair", scene, n), "ratio");
        if (frame < 0) return;
        char floor_s[32] = "-";
        char per_floor[32] = "-";
        if (floor > 0) {
            snprintf(floor_s, sizeof(floor_s), "%.3f", floor);
            snprintf(per_floor, sizeof(per_floor), "%.2f", frame / floor);
        }
        char fill_s[32] = "-";
        char per_fill[32] = "-";
        char logger_s[32] = "-";
        char logger_r[32] = "-";
        char paired_s[32] = "-";
        if (fill > 0) {
            snprintf(fill_s, sizeof(fill_s), "%.3f", fill);
            snprintf(per_fill, sizeof(per_fill), "%.2f", frame / fill);
        }
        if (logger > 0) {
            snprintf(logger_s, sizeof(logger_s), "%.3f", logger);
            snprintf(logger_r, sizeof(logger_r), "%.2f", logger / frame);
        }
        if (paired > 0) snprintf(paired_s, sizeof(paired_s), "%.2f", paired);
        const double verdict = paired > 0 ? paired : floor > 0 ? frame / floor : -1.0;
        const bool steady = std::string(scene) == "steady";
        // At most 1.2x the floor at 1 and 10 objects, 0.5x at 30 and 60, 0.2x at 100; crowds
        // of 100 at most 0.5x.
        double target = 0;
        if (steady) target = n <= 10 ? 1.2 : n < 100 ? 0.5 : 0.2;
        if (!steady && n == 100) target = 0.5;
        char verdict_s[48] = "(no target)";
        if (target > 0 && verdict < 0) snprintf(verdict_s, sizeof(verdict_s), "(no floor run)");
        if (target > 0 && verdict >= 0)
            snprintf(verdict_s, sizeof(verdict_s), "<= %.1f %s", target,
                     verdict <= target ? "met" : "MISSED");
        Say("%-12s %9.3f %9s %9s %11s %9s %10s %9s %10s  %s\n",
            (std::string(scene) + "/" + std::to_string(n)).c_str(), frame, floor_s, fill_s,
            per_floor, paired_s, per_fill, logger_s, logger_r, verdict_s);
    };
    for (int n : kLoads) row("steady", n);
    for (int n : kCrowdLoads) row("crowd", n);
}

void SummariseSequences() {
    const double fixed = MedianMicros("fixed_calls");
    if (!Sequences().empty() && AnyRan("mot")) {
        Say("\n== Throughput over MOTChallenge sequences (tracking alone) ==\n");
        Say("%-16s %8s %10s %12s\n", "sequence", "frames", "dets/frame", "fps");
        double frames = 0;
        double millis = 0;
        for (const Sequence& s : Sequences()) {
            const double fps = MedianCounter("mot/" + s.name, "fps");
            const double per_seq = MedianMicros("mot/" + s.name);
            if (fps < 0) continue;
            frames += static_cast<double>(s.frames.size());
            millis += per_seq / 1000.0;
            Say("%-16s %8zu %10.1f %12.0f\n", s.name.c_str(), s.frames.size(),
                static_cast<double>(s.detections) / static_cast<double>(s.frames.size()), fps);
        }
        if (millis > 0)
            Say("%-16s %8.0f %10s %12.0f\n", "all", frames, "", frames / millis * 1000.0);
        double plain_millis = 0;
        for (const Sequence& s : Sequences()) {
            const double t = MedianMicros("mot_plain/" + s.name);
            if (t > 0) plain_millis += t / 1000.0;
        }
        if (millis > 0 && frames > 0) {
            const double per_frame = millis * 1000.0 / frames;
            if (fixed > 0)
                Say("mean frame %.3f us; fixed calls %.3f us: %.2fx (separate medians)\n",
                    per_frame, fixed, per_frame / fixed);
            else
                Say("mean frame %.3f us\n", per_frame);
            if (plain_millis > 0)
                Say("plain tracker: mean frame %.3f us; library / plain %.3f (separate medians)\n",
                    plain_millis * 1000.0 / frames, millis / plain_millis);
        }
        // The verdict: the three timed chunk by chunk in one loop.
        const double per_fixed = MedianCounter("mot_pair/all", "per_fixed");
        const double per_plain = MedianCounter("mot_pair/all", "per_plain");
        if (per_fixed > 0) {
            Say("paired: mean frame %.3f us, fixed calls %.3f us, plain tracker %.3f us\n",
                MedianCounter("mot_pair/all", "frame_us"),
                MedianCounter("mot_pair/all", "fixed_us"),
                MedianCounter("mot_pair/all", "plain_us"));
            Say("paired: frame / fixed calls %.2fx  target <= 1.5 %s\n", per_fixed,
                per_fixed <= 1.5 ? "met" : "MISSED");
            Say("paired: library / plain %.3f  target <= 0.15 %s\n", per_plain,
                per_plain <= 0.15 ? "met" : "MISSED");
        }
    }
}

}  // namespace

void SummariseTracker() {
    if (AnyRan("frame/")) SummariseFrames();
    SummariseSequences();
}

}  // namespace bench
