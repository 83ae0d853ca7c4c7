// Benchmark driver: parks standard output on /dev/null (the library prints a line per frame),
// quiets the library's log, runs the registered benchmarks and prints a summary of the ratios
// and targets from their medians.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench {
namespace {

// The report's stream: a plain buffer over a duplicate of the original standard output, used
// by the benchmark library's console reporter and by Say alike, so that the two never race
// for the file offset.
class FdBuf : public std::streambuf {
public:
    // The put area spans the whole array, so the stream calls overflow only once all 4096 bytes
    // are taken.
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof(buf_)); }
    ~FdBuf() override { Drain(); }

protected:
    int sync() override {
        Drain();
        return 0;
    }
    // Draining always empties the buffer, so there is room for c afterwards. An eof argument asks
    // for a flush alone, and not_eof then turns it into a value that doesn't signal failure.
    int_type overflow(int_type c) override {
        Drain();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

private:
    // write may accept only part of the data, so the loop advances by what it took. The pointers
    // are reset even if write stops early, because overflow stores a character straight after this
    // call.
    void Drain() {
        const char* p = pbase();
        size_t n = static_cast<size_t>(pptr() - pbase());
        while (n > 0) {
            const ssize_t w = write(fd_, p, n);
            if (w <= 0) break;
            p += w;
            n -= static_cast<size_t>(w);
        }
        setp(buf_, buf_ + sizeof(buf_));
    }
    int fd_;
    char buf_[4096];
};

// Points at std::cout until main swaps in its own stream, so Say has somewhere to write from the
// start.
std::ostream* g_report = &std::cout;
std::map<std::string, std::vector<double>> g_times;  // name -> real us per iteration, per run
// Benchmark name, then counter name, to one value per repetition.
std::map<std::string, std::map<std::string, std::vector<double>>> g_counters;
// The "median" aggregates, when repetitions ran: used before the single runs, which the
// console does not pass on under --benchmark_display_aggregates_only.
std::map<std::string, double> g_median_times;
std::map<std::string, std::map<std::string, double>> g_median_counters;
std::string g_scratch;

// Takes a copy because sorting reorders it. An even count averages the middle pair: {4, 1, 3, 2}
// sorts to 1, 2, 3, 4 and gives 0.5 * (2 + 3) = 2.5. An empty list gives -1, the mark for a
// benchmark that did not run.
double Median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Benchmarks may report in different units; a common one lets the summary form ratios. For
// example, 2 ms becomes 2000.
double ToMicros(double t, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return t / 1000.0;
        case benchmark::kMicrosecond:
            return t;
        case benchmark::kMillisecond:
            return t * 1000.0;
        case benchmark::kSecond:
            return t * 1e6;
    }
    return t;
}

// The console report, plus a record of every repetition for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : benchmark::ConsoleReporter(OO_Tabular) {}
    // Single runs and aggregates are filed under the same function name, without the suffixes of
    // the printed name, so the lookups need only that name. Failed runs are left out of the
    // medians but still reach the console report.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median") continue;
                g_median_times[name] = ToMicros(r.GetAdjustedRealTime(), r.time_unit);
                for (const auto& c : r.counters) g_median_counters[name][c.first] = c.second.value;
                continue;
            }
            g_times[name].push_back(ToMicros(r.GetAdjustedRealTime(), r.time_unit));
            for (const auto& c : r.counters) g_counters[name][c.first].push_back(c.second.value);
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
};

void LogToNothing(const struct __android_logger_data*, const char*) {}

}  // namespace

double MedianMicros(const std::string& name) {
    auto m = g_median_times.find(name);
    if (m != g_median_times.end()) return m->second;
    auto it = g_times.find(name);
    return it == g_times.end() ? -1.0 : Median(it->second);
}

double MedianCounter(const std::string& name, const std::string& counter) {
    // A counter absent from the aggregates is still looked up among the single runs before -1 is
    // returned.
    auto m = g_median_counters.find(name);
    if (m != g_median_counters.end()) {
        auto c = m->second.find(counter);
        if (c != m->second.end()) return c->second;
    }
    auto it = g_counters.find(name);
    if (it == g_counters.end()) return -1.0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? -1.0 : Median(c->second);
}

// Both time maps are searched, since a benchmark may have left only single runs or only a median.
// A name shorter than the prefix compares unequal.
bool AnyRan(const std::string& prefix) {
    auto starts = [&](const std::string& name) {
        return name.compare(0, prefix.size(), prefix) == 0;
    };
    for (const auto& t : g_times)
        if (starts(t.first)) return true;
    for (const auto& t : g_median_times)
        if (starts(t.first)) return true;
    return false;
}

// Text beyond 1023 characters is cut off.
void Say(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    *g_report << line << std::flush;
}

void QuietLog() {
    __android_log_set_logger(LogToNothing);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
}

void RealLog() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

std::string MotRoot() {
    const char* env = std::getenv("VQSORT_MOT_DIR");
    if (env != nullptr && *env) return env;
    return std::string(VQSORT_SOURCE_DIR) + "/../shared/data/mot15";
}

bool ReadMotDetections(const std::string& dir, std::vector<std::vector<MotDetection>>* frames) {
    std::ifstream in(dir + "/det.txt");
    if (!in) return false;
    frames->clear();
    std::string line;
    while (std::getline(in, line)) {
        // With commas blanked, stream extraction can split the fields: "3,-1,10,20,30,40,0.9"
        // yields frame 3 and its box, stored at index 2. Fields after the confidence are ignored.
        for (char& c : line)
            if (c == ',') c = ' ';
        std::istringstream ls(line);
        double f, id, x, y, w, h, conf;
        if (!(ls >> f >> id >> x >> y >> w >> h >> conf)) continue;
        const int frame = static_cast<int>(f);
        if (frame < 1) continue;
        // Growing to the frame number leaves skipped frames as empty entries, which keeps index
        // and frame number in step.
        if (frames->size() < static_cast<size_t>(frame)) frames->resize(static_cast<size_t>(frame));
        (*frames)[static_cast<size_t>(frame - 1)].push_back(
            MotDetection{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                         static_cast<float>(h), static_cast<float>(conf)});
    }
    return !frames->empty();
}

const std::string& ScratchDir() {
    // Resolved on the first call and kept, so later changes to the environment have no effect. The
    // trailing slash lets a caller append a file name directly.
    if (g_scratch.empty()) {
        const char* env = std::getenv("VQSORT_BENCH_DIR");
        g_scratch = env != nullptr && *env ? env : "/tmp/vqsort-bench";
        mkdir(g_scratch.c_str(), 0755);
        if (g_scratch.back() != '/') g_scratch += '/';
    }
    return g_scratch;
}

}  // namespace bench

int main(int argc, char** argv) {
    // The report keeps the real standard output; fd 1 (the library's printf) and fd 2 (the
    // host logger, when it is on) go to /dev/null.
    fflush(stdout);
    // The duplicate must be taken before dup2 redirects descriptor 1, or the original output would
    // be lost.
    const int report_fd = dup(1);
    // Static storage keeps the buffer and stream alive past main's return, as g_report still
    // points at them. The stream is built second and so destroyed first.
    static bench::FdBuf report_buf(report_fd >= 0 ? report_fd : 1);
    static std::ostream report(&report_buf);
    bench::g_report = &report;
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    bench::QuietLog();

    benchmark::Initialize(&argc, argv);
    bench::RegisterTrackerBenchmarks();
    bench::RegisterPartBenchmarks();
    bench::RegisterOptionBenchmarks();
    bench::Recorder recorder;
    recorder.SetOutputStream(bench::g_report);
    // Error messages also go to the report, since descriptor 2 is parked.
    recorder.SetErrorStream(bench::g_report);
    bench::Say(
        "Standard output goes to /dev/null while benchmarks run (VqSORTProcess prints a "
        "line per frame); the library's log goes to a no-op logger below minimum priority "
        "SILENT except in the *_logger variants, which use the real host logger (standard "
        "error, also /dev/null).\n");
    benchmark::RunSpecifiedBenchmarks(&recorder);
    bench::g_report->flush();
    // The summaries read the maps that the recorder fills during the run, so they must come after
    // it.
    bench::SummariseTracker();
    bench::SummariseParts();
    bench::SummariseOptions();
    benchmark::Shutdown();
    return 0;
}
