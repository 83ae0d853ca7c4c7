// The parts on their own: the assignment solver on its worst cases, the 4 x 4 and larger
// inverses, the Kalman filter steps, and the BMP writer beside a plain fwrite of the same bytes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/PlainTracker.h"
#include "VqSORTracking.h"

namespace bench {
namespace {

// Times small routines in isolation and then judges them against fixed targets.
// RegisterPartBenchmarks hands each body to the benchmark library under a text name, the library
// runs the bodies later, and SummariseParts looks the results up again by those same names, so it
// has to come after the run and any renaming must be done on both sides. The tables of families
// and layouts are passed as pointers to their elements, so they need static storage to outlive
// registration. The solver benchmarks share one matrix, which each of them refills before its
// timed loop, and the file benchmarks share the scratch directory, which they empty between
// iterations.
constexpr int kDim = 100;

// ---------------------------------------------------------------------------------------------
// Solver

// Matrix families for the 100 x 100 solve. The plain reference solver of the test tree counts,
// for these: random dense 313 searches (213 label changes); "row_minus_col" 9,706 searches
// with 9,703 label changes (of at most 10,000), the most label changes found; "hilbert"
// 5,455 searches and 28.6 million cell visits, the most work found; "product" 6,566 searches.
struct Family {
    const char* name;
    // Fills one cell. The generator is passed by reference because a family may draw from it or
    // ignore it, so the order in which cells are filled is part of what defines the matrix.
    float (*cell)(int i, int j, std::mt19937& gen);
};

// The top 24 bits of a draw fit a float exactly, so the scaled part lies in [0, 1). The added
// 0.001 keeps every score above zero.
float RandomPositive(int, int, std::mt19937& gen) {
    return 0.001f + static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f);
}
// With i - j between -99 and 99 the scores run from 0.104 to 0.896, so all of them stay positive.
float RowMinusCol(int i, int j, std::mt19937&) {
    return 0.5f + 0.004f * static_cast<float>(i - j);
}
// The + 1 avoids a division by zero at cell (0, 0), which becomes 1; the far corner (99, 99) is
// 1/199.
float Hilbert(int i, int j, std::mt19937&) {
    return 1.0f / static_cast<float>(i + j + 1);
}
// Counting from 1 keeps the first row and column above zero: scores run from 0.0001 at (0, 0) to 1
// at (99, 99).
float Product(int i, int j, std::mt19937&) {
    return static_cast<float>(i + 1) * static_cast<float>(j + 1) / 10000.0f;
}
// Scores of a steady 100-object frame: each detection overlaps its own track and a neighbour
// or two; everything else is negative.
float Banded(int i, int j, std::mt19937& gen) {
    // Distance from the diagonal. Row 5 scores 0.8 to 0.9 at column 5, 0 to 0.1 at columns 4 and
    // 6, and -0.3 everywhere else. Only cells in the band draw from the generator.
    const int d = i > j ? i - j : j - i;
    if (d == 0) return 0.8f + 0.1f * static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f);
    if (d == 1) return 0.1f * static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f);
    return -0.3f;
}

const Family kFamilies[] = {{"dense_random", RandomPositive},
                            {"row_minus_col", RowMinusCol},
                            {"hilbert", Hilbert},
                            {"product", Product},
                            {"tracking_band", Banded}};

// Holds the input of whichever solver benchmark is running. At file level its 40,000 bytes stay
// off the stack, but two solver benchmarks must not run at the same time.
float g_w[kDim][kDim];

// The plain solver of the test tree (every clear over all entries, every search over every
// column) on the same matrix.
void SolvePlain(benchmark::State& state, const Family* f) {
    // Same seed and same row-by-row fill as in Solve, so both solvers get identical matrices.
    // Change one without the other and the ratio in the summary no longer compares like with like.
    std::mt19937 gen(99);
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) g_w[i][j] = f->cell(i, j, gen);
    int match[kDim];
    for (auto _ : state) {
        // The result is kept alive here, and the clobber below makes the writes to match count as
        // observed, so the compiler cannot drop the solve.
        benchmark::DoNotOptimize(plaintracker::Solve(g_w, kDim, kDim, match));
        benchmark::ClobberMemory();
    }
}

void Solve(benchmark::State& state, const Family* f) {
    std::mt19937 gen(99);
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) g_w[i][j] = f->cell(i, j, gen);
    int match[kDim];
    int assigned = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KuhnMunkresMatch(g_w, kDim, kDim, match));
        benchmark::ClobberMemory();
    }
    // Counted after the timed loop, from the last iteration's matches; -1 marks a row without a
    // column.
    for (int i = 0; i < kDim; ++i) assigned += match[i] != -1;
    state.counters["assigned"] = assigned;
}

// ---------------------------------------------------------------------------------------------
// Matrix ops and Kalman filter

void Inverse4(benchmark::State& state) {
    Matrix m(4, 4, 0.0f);
    // Symmetric, and each diagonal entry outweighs the rest of its row (2.11 against at most 0.3),
    // so the inverse exists.
    const float v[4][4] = {{2.11f, 0.1f, 0.0f, 0.2f},
                           {0.1f, 2.11f, 0.05f, 0.0f},
                           {0.0f, 0.05f, 2.11f, 0.1f},
                           {0.2f, 0.0f, 0.1f, 2.11f}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m.p_mat[i][j] = v[i][j];
    for (auto _ : state) {
        // The result is built and destroyed inside the loop, so the time includes the cost of the
        // Matrix object as well as the arithmetic.
        Matrix inv = calc_inverse(m);
        benchmark::DoNotOptimize(inv.p_mat);
    }
}

// A well-conditioned n x n matrix (diagonally dominant, random off the diagonal).
void InverseN(benchmark::State& state, int n) {
    Matrix m(n, n, 0.0f);
    std::mt19937 gen(17);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m.p_mat[i][j] = i == j ? 4.0f : static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f);
    for (auto _ : state) {
        Matrix inv = calc_inverse(m);
        benchmark::DoNotOptimize(inv.p_mat);
    }
}

// Builds the name for both registration and lookup, so the two cannot drift apart: 12 gives
// "calc_inverse/12x12".
std::string InverseName(int n) {
    return "calc_inverse/" + std::to_string(n) + "x" + std::to_string(n);
}

void KalmanPredict(benchmark::State& state) {
    KalmanFilter kf;
    kf.MallocBuffer();
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    kf.Init(BBox{10, 30, 20, 60, 0, 0}, &mean, &cov);
    for (auto _ : state) {
        kf.Predict(&mean, &cov);
        // Keep the covariance from growing without bound over millions of steps.
        if (cov.p_mat[0][0] > 1e6f) kf.Init(BBox{10, 30, 20, 60, 0, 0}, &mean, &cov);
    }
    kf.Deinit();
}

void KalmanUpdate(benchmark::State& state) {
    KalmanFilter kf;
    kf.MallocBuffer();
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    kf.Init(BBox{10, 30, 20, 60, 0, 0}, &mean, &cov);
    // One prediction before the loop gives Update a predicted state to start from. The loop itself
    // never predicts, so only Update is timed.
    kf.Predict(&mean, &cov);
    float x = 10.0f;
    for (auto _ : state) {
        // The box slides by one each time while its first two values stay 20 apart, so each
        // measurement differs from the last.
        x += 1.0f;
        kf.Update(BBox{x, x + 20.0f, 20, 60, 0, 0}, &mean, &cov);
    }
    kf.Deinit();
}

// ---------------------------------------------------------------------------------------------
// BMP writer

constexpr int kBmpW = 1920;
constexpr int kBmpH = 1080;
// A 54-byte header, then rows of three bytes per pixel padded to a multiple of four. For
// three-byte pixels the padding equals width % 4: a width of 5 gives 15 bytes plus 1. Here it is
// 0, so the file has 54 + 5,760 x 1,080 = 6,220,854 bytes.
constexpr int kBmpFileBytes = 54 + (3 * kBmpW + kBmpW % 4) * kBmpH;

struct Layout {
    const char* name;
    int channel;
    int type;
};
const Layout kLayouts[] = {{"grey", 1, 0}, {"interleaved", 3, 0}, {"planar", 3, 1}};

// Removes the files a benchmark left in the scratch directory (timing paused).
void ClearScratch(const std::string& prefix) {
    const std::string& dir = ScratchDir();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    // Names are gathered first and removed after the directory is closed, so it does not change
    // while being read. Joining dir and name directly relies on ScratchDir ending in a slash.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) unlink((dir + n).c_str());
}

void SaveBmp(benchmark::State& state, const Layout* l) {
    // Sized for three channels whatever the layout; the grey case hands over the same buffer with
    // a channel count of 1.
    std::vector<unsigned char> image(static_cast<size_t>(3) * kBmpW * kBmpH);
    std::mt19937 gen(5);
    for (unsigned char& c : image) c = static_cast<unsigned char>(gen());
    const std::string prefix = std::string("bmp_") + l->name + "_";
    for (auto _ : state) {
        save_bmp_file(ScratchDir() + prefix, image.data(), kBmpW, kBmpH, l->channel, l->type);
        state.PauseTiming();
        // Without this, every iteration would leave another image of about 6 MB behind. The
        // trailing underscore in the prefix keeps the match to this layout's files.
        ClearScratch(prefix);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBmpFileBytes);
    fflush(stdout);
}

// The same number of bytes, already laid out, in one fwrite to the same directory.
void PlainWrite(benchmark::State& state) {
    std::vector<unsigned char> bytes(kBmpFileBytes);
    std::mt19937 gen(6);
    for (unsigned char& c : bytes) c = static_cast<unsigned char>(gen());
    const std::string path = ScratchDir() + "fwrite_plain.bin";
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            // SkipWithError only records the failure; the break is what leaves the loop.
            state.SkipWithError("cannot create the scratch file");
            break;
        }
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing is timed too, since it flushes whatever the stream still buffers. The unlink
        // below is not, and it makes each iteration create a new file.
        std::fclose(f);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBmpFileBytes);
}

}  // namespace

void RegisterPartBenchmarks() {
    for (const Family& f : kFamilies)
        benchmark::RegisterBenchmark((std::string("km100/") + f.name).c_str(), Solve, &f)
            ->Unit(benchmark::kMicrosecond);
    for (const Family& f : kFamilies)
        benchmark::RegisterBenchmark((std::string("km100_plain/") + f.name).c_str(), SolvePlain, &f)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("calc_inverse/4x4", Inverse4)->Unit(benchmark::kMicrosecond);
    for (int n : {12, 16, MATRIX_OPS_ORDER_MAX})
        benchmark::RegisterBenchmark(InverseName(n).c_str(), InverseN, n)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kalman/predict", KalmanPredict)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("kalman/update", KalmanUpdate)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fwrite/1920x1080", PlainWrite)->Unit(benchmark::kMillisecond);
    for (const Layout& l : kLayouts)
        benchmark::RegisterBenchmark((std::string("bmp/") + l.name).c_str(), SaveBmp, &l)
            ->Unit(benchmark::kMillisecond);
}

void SummariseParts() {
    if (AnyRan("km100")) {
        Say("\n== Kuhn-Munkres 100 x 100 (medians) ==\n");
        Say("bound: rows x cols = 10,000 searches of at most (cols + 1) x cols = 10,100 cell "
            "visits, 101,000,000 cell visits in all\n");
    }
    double worst = 0;
    const char* worst_name = "";
    for (const Family& f : kFamilies) {
        const double t = MedianMicros(std::string("km100/") + f.name);
        // A negative median means the benchmark did not run, for instance because a filter left it
        // out.
        if (t < 0) continue;
        const double plain = MedianMicros(std::string("km100_plain/") + f.name);
        // Stays empty when the plain solver has no result, so the row prints without a verdict.
        // With 300 us against 1,000 us the ratio is 0.300 and the target is met; 500 us would miss
        // it.
        char ratio[64] = "";
        if (plain > 0)
            snprintf(ratio, sizeof(ratio), "  plain %12.1f us  ratio %.3f  target <= 0.4 %s", plain,
                     t / plain, t <= 0.4 * plain ? "met" : "MISSED");
        Say("%-16s %12.1f us  assigned %3.0f%s\n", f.name, t,
            MedianCounter(std::string("km100/") + f.name, "assigned"), ratio);
        // Starting from 0 means the worst-case line is printed only if some family was measured.
        if (t > worst) {
            worst = t;
            worst_name = f.name;
        }
    }
    if (worst > 0) Say("measured worst case: %s, %.1f us\n", worst_name, worst);

    const double inv = MedianMicros("calc_inverse/4x4");
    const double pred = MedianMicros("kalman/predict");
    const double upd = MedianMicros("kalman/update");
    if (inv > 0 || pred > 0 || upd > 0) {
        Say("\n== Matrix ops and Kalman filter (medians) ==\n");
        Say("calc_inverse 4x4 %.3f us\n", inv);
        if (pred > 0)
            Say("Predict %.3f us  target <= 0.5 us %s\n", pred, pred <= 0.5 ? "met" : "MISSED");
        if (upd > 0)
            Say("Update  %.3f us  target <= 2 us %s\n", upd, upd <= 2.0 ? "met" : "MISSED");
    }
    const double inv12 = MedianMicros(InverseName(12));
    const double inv16 = MedianMicros(InverseName(16));
    const double inv_max = MedianMicros(InverseName(MATRIX_OPS_ORDER_MAX));
    // Medians are in microseconds, so the 10 ms limit is 1e4 here and the 1 s limit below is 1e6.
    if (inv12 > 0)
        Say("calc_inverse 12x12 %.3f ms  target < 10 ms %s\n", inv12 / 1000.0,
            inv12 < 1e4 ? "met" : "MISSED");
    if (inv16 > 0)
        Say("calc_inverse 16x16 %.3f ms  target < 1 s %s\n", inv16 / 1000.0,
            inv16 < 1e6 ? "met" : "MISSED");
    if (inv_max > 0)
        Say("calc_inverse at the order limit %d: %.1f ms\n", MATRIX_OPS_ORDER_MAX,
            inv_max / 1000.0);

    const double plain = MedianMicros("fwrite/1920x1080");
    // The rates are relative to the plain write, so without it the whole section is left out, even
    // if the image benchmarks ran.
    if (plain > 0) {
        const double mb = kBmpFileBytes / 1e6;
        Say("\n== save_bmp_file 1920x1080 against a plain fwrite of %d bytes (medians) ==\n",
            kBmpFileBytes);
        Say("fwrite           %8.3f ms %8.0f MB/s\n", plain / 1000.0, mb / (plain / 1e6));
        for (const Layout& l : kLayouts) {
            const double t = MedianMicros(std::string("bmp/") + l.name);
            if (t < 0) continue;
            // Both sides are credited with the same number of bytes, so the ratio of rates is the
            // inverse ratio of times: 3,000 us for fwrite against 4,000 us gives 0.75, which meets
            // the target.
            const double ratio = plain / t;
            Say("bmp %-12s %8.3f ms %8.0f MB/s  rate/fwrite %.2f  target >= 0.7 %s\n", l.name,
                t / 1000.0, mb / (t / 1e6), ratio, ratio >= 0.7 ? "met" : "MISSED");
        }
    }
}

}  // namespace bench
