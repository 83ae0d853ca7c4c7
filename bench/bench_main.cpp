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
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench {
namespace {

FILE* g_report = stdout;  // the original standard output
std::ofstream g_report_stream;
std::map<std::string, std::vector<double>> g_times;  // name -> real us per iteration, per run
std::map<std::string, std::map<std::string, std::vector<double>>> g_counters;
// The "median" aggregates, when repetitions ran: used before the single runs, which the
// console does not pass on under --benchmark_display_aggregates_only.
std::map<std::string, double> g_median_times;
std::map<std::string, std::map<std::string, double>> g_median_counters;
std::string g_scratch;

double Median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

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

void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_report, fmt, ap);
    va_end(ap);
    fflush(g_report);
}

void QuietLog() {
    __android_log_set_logger(LogToNothing);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
}

void RealLog() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

const std::string& ScratchDir() {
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
    const int report_fd = dup(1);
    FILE* report = report_fd >= 0 ? fdopen(report_fd, "w") : nullptr;
    if (report != nullptr) bench::g_report = report;
    fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    bench::g_report_stream.open("/proc/self/fd/" + std::to_string(report_fd), std::ios::app);
    bench::QuietLog();

    benchmark::Initialize(&argc, argv);
    bench::RegisterTrackerBenchmarks();
    bench::RegisterPartBenchmarks();
    bench::Recorder recorder;
    if (bench::g_report_stream.is_open()) {
        recorder.SetOutputStream(&bench::g_report_stream);
        recorder.SetErrorStream(&bench::g_report_stream);
    }
    bench::Say(
        "Standard output goes to /dev/null while benchmarks run (VqSORTProcess prints a "
        "line per frame); the library's log goes to a no-op logger below minimum priority "
        "SILENT except in the *_logger variants, which use the real host logger (standard "
        "error, also /dev/null).\n");
    benchmark::RunSpecifiedBenchmarks(&recorder);
    bench::g_report_stream.flush();
    bench::SummariseTracker();
    bench::SummariseParts();
    benchmark::Shutdown();
    return 0;
}
