// How N quiet C-interface handles on N threads scale, against a loop that works in registers
// alone, in the same run. Each thread tracks its own scene with its own handle (frames of
// MOTChallenge size: about ten objects walking); the register loop does the same number of
// iterations of a dependent multiply-add chain, which touches no memory and no shared state, so
// its scaling is what the machine gives at that moment. The ratio of the two scalings is what
// the library loses to shared state: clock reads (a process-wide lock in the kernel), stores to
// a global, cache lines moving between cores.
//
//     vqsort_threads [--threads 8,14] [--rounds 7] [--frames 20000]
//
// Rounds alternate the two loops at every thread count, so load from other processes falls on
// both alike. The verdict compares each configuration's best round (other processes only ever
// add time); each round's own ratio and their median are reported beside it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "vqsort.h"

namespace {

constexpr int kSceneFrames = 256;    // played forward then backward, so the motion never jumps
constexpr int kObjects = 10;         // a MOTChallenge frame's detections, about
constexpr int kRegisterSteps = 250;  // steps per iteration: about a frame's time
constexpr double kTarget = 0.9;      // library scaling / register scaling at every count

struct Scene {
    std::vector<std::vector<vqsort_detection>> frames;
};

// Walking people-sized boxes over a full HD frame, a little jitter on every edge.
Scene MakeScene(uint32_t seed) {
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto unit = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    };
    struct Mover {
        float x, y, w, h, vx, vy;
    };
    std::vector<Mover> m(kObjects);
    for (Mover& o : m) {
        o.w = 30 + 50 * unit();
        o.h = o.w * (2 + 0.8f * unit());
        o.x = unit() * (1920 - o.w);
        o.y = unit() * (1080 - o.h);
        o.vx = (unit() * 2 - 1) * 4;
        o.vy = (unit() * 2 - 1) * 2;
    }
    Scene sc;
    sc.frames.resize(kSceneFrames);
    for (int f = 0; f < kSceneFrames; ++f) {
        for (Mover& o : m) {
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < 0 || o.x + o.w > 1920) o.vx = -o.vx;
            if (o.y < 0 || o.y + o.h > 1080) o.vy = -o.vy;
            const float j = 2 * unit() - 1;
            sc.frames[static_cast<size_t>(f)].push_back(
                vqsort_detection{o.x + j, o.y - j, o.x + o.w - j, o.y + o.h + j, 0.9f, 0});
        }
    }
    return sc;
}

double ThreadCpuSeconds();

size_t PingPong(long k) {
    const long period = 2 * kSceneFrames;
    const long r = k % period;
    return static_cast<size_t>(r < kSceneFrames ? r : period - 1 - r);
}

// One thread's share: `frames` updates of its own handle.
void TrackFrames(const Scene* sc, long frames, std::atomic<int>* go, long* sink, double* cpu) {
    vqsort_tracker* t = vqsort_create(nullptr);  // quiet, as a server's handles are
    vqsort_track out[VQSORT_MAX_TRACKS];
    long listed = 0;
    for (long k = 0; k < 64; ++k) {  // warm-up: tracks Confirmed, caches settled
        const auto& f = sc->frames[PingPong(k)];
        listed += vqsort_update(t, f.data(), static_cast<int>(f.size()), out, VQSORT_MAX_TRACKS);
    }
    while (go->load(std::memory_order_acquire) == 0) {
    }
    const double c0 = ThreadCpuSeconds();
    for (long k = 0; k < frames; ++k) {
        const auto& f = sc->frames[PingPong(k)];
        listed += vqsort_update(t, f.data(), static_cast<int>(f.size()), out, VQSORT_MAX_TRACKS);
    }
    *cpu = ThreadCpuSeconds() - c0;
    vqsort_destroy(t);
    *sink = listed;
}

// The same number of iterations of work that lives in registers: four independent
// multiply-add chains with a rotate each, so that, like the tracker's code, it keeps several
// execution units busy and feels a second hardware thread on its core as the tracker does.
void RegisterLoop(long iterations, std::atomic<int>* go, long* sink, double* cpu) {
    uint64_t a = static_cast<uint64_t>(iterations) | 1;
    uint64_t b = a * 3;
    uint64_t c = a * 5;
    uint64_t d = a * 7;
    while (go->load(std::memory_order_acquire) == 0) {
    }
    const double c0 = ThreadCpuSeconds();
    for (long k = 0; k < iterations; ++k) {
        for (int i = 0; i < kRegisterSteps; ++i) {
            a = a * 6364136223846793005ull + 1442695040888963407ull;
            b = (b ^ (b >> 29)) * 0xBF58476D1CE4E5B9ull;
            c = c * 2862933555777941757ull + 3037000493ull;
            d = (d ^ (d << 7)) + (d >> 11);
            __asm__ volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
        }
    }
    *cpu = ThreadCpuSeconds() - c0;
    *sink = static_cast<long>(a ^ b ^ c ^ d);
}

// What one run of `n` threads, each doing `per_thread` items, gave: items per second of wall
// time from the start signal to the last thread's end, and the processor time each item took
// on its own thread (averaged over the threads). Wall time shows what a shared machine's other
// load leaves over; a thread's processor time shows only its own work, contention included
// (system calls that take a process-wide lock, cache lines that move between cores), so it is
// the steadier measure of the two.
struct Run {
    double wall_rate;
    double cpu_per_item;
};

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <typename Work>
Run RunThreads(int n, long per_thread, Work work) {
    std::atomic<int> go{0};
    constexpr size_t kStride = 16;  // a cache line and more between two threads' results
    std::vector<long> sinks(static_cast<size_t>(n) * kStride);
    std::vector<double> cpu(static_cast<size_t>(n) * kStride);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            work(i, per_thread, &go, &sinks[static_cast<size_t>(i) * kStride],
                 &cpu[static_cast<size_t>(i) * kStride]);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every thread warmed up
    const auto t0 = std::chrono::steady_clock::now();
    go.store(1, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu_sum = 0;
    for (int i = 0; i < n; ++i) cpu_sum += cpu[static_cast<size_t>(i) * kStride];
    return Run{static_cast<double>(n) * static_cast<double>(per_thread) / s,
               cpu_sum / (static_cast<double>(n) * static_cast<double>(per_thread))};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<int> ParseCounts(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        v.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {8, 14};
    int rounds = 7;
    long frames = 60000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--threads") == 0) counts = ParseCounts(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atol(argv[i + 1]);
    }
    const int max_threads = *std::max_element(counts.begin(), counts.end());
    std::vector<Scene> scenes;
    for (int i = 0; i < max_threads; ++i) scenes.push_back(MakeScene(static_cast<uint32_t>(i + 1)));
    auto track = [&](int i, long n, std::atomic<int>* go, long* sink, double* cpu) {
        TrackFrames(&scenes[static_cast<size_t>(i)], n, go, sink, cpu);
    };
    auto regs = [](int, long n, std::atomic<int>* go, long* sink, double* cpu) {
        RegisterLoop(n, go, sink, cpu);
    };

    std::printf(
        "threads scaling: %ld frames per thread (quiet C handles, %d objects), %d rounds, "
        "%u hardware threads\n",
        frames, kObjects, rounds, std::thread::hardware_concurrency());
    std::printf(
        "scaling = N x (processor time per item on 1 thread) / (on N threads); wall = the "
        "same from items per second of wall time\n");
    std::printf("%7s %5s %12s %10s %10s %10s %10s %8s %8s\n", "threads", "round", "lib us/frame",
                "lib scale", "regs scale", "lib wall", "regs wall", "ratio", "wall");
    bool ok = true;
    for (int n : counts) {
        std::vector<double> ratios;
        std::vector<double> wall_ratios;
        // Each configuration's best round: other processes only ever add time.
        double best[4] = {1e30, 1e30, 1e30, 1e30};
        for (int r = 0; r < rounds; ++r) {
            // Single and N-thread runs of both loops back to back, so that each scaling and
            // their ratio come from the same few hundred milliseconds.
            const Run lib1 = RunThreads(1, frames, track);
            const Run regs1 = RunThreads(1, frames, regs);
            const Run libn = RunThreads(n, frames, track);
            const Run regsn = RunThreads(n, frames, regs);
            const double lib_scale = n * lib1.cpu_per_item / libn.cpu_per_item;
            const double regs_scale = n * regs1.cpu_per_item / regsn.cpu_per_item;
            const double lib_wall = libn.wall_rate / lib1.wall_rate;
            const double regs_wall = regsn.wall_rate / regs1.wall_rate;
            ratios.push_back(lib_scale / regs_scale);
            best[0] = std::min(best[0], lib1.cpu_per_item);
            best[1] = std::min(best[1], regs1.cpu_per_item);
            best[2] = std::min(best[2], libn.cpu_per_item);
            best[3] = std::min(best[3], regsn.cpu_per_item);
            wall_ratios.push_back(lib_wall / regs_wall);
            std::printf("%7d %5d %12.3f %10.2f %10.2f %10.2f %10.2f %8.3f %8.3f\n", n, r,
                        lib1.cpu_per_item * 1e6, lib_scale, regs_scale, lib_wall, regs_wall,
                        ratios.back(), wall_ratios.back());
        }
        const double lib_best = n * best[0] / best[2];
        const double regs_best = n * best[1] / best[3];
        const double m = lib_best / regs_best;
        const bool pass = m >= kTarget;
        ok = ok && pass;
        std::printf(
            "target: %d threads, library scaling / register scaling >= %.2f: %.3f %s "
            "(best rounds: library %.2f, registers %.2f; median of the rounds' ratios "
            "%.3f, of their wall-time ratios %.3f)\n",
            n, kTarget, m, pass ? "PASS" : "FAIL", lib_best, regs_best, Median(ratios),
            Median(wall_ratios));
    }
    return ok ? 0 : 1;
}
