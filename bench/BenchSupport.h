// Shared pieces of the benchmarks: standard output parked on /dev/null, the library's log
// quieted, and the medians every benchmark leaves for the summary printed at the end.
#ifndef VQSORT_BENCH_BENCHSUPPORT_H
#define VQSORT_BENCH_BENCHSUPPORT_H

#include <string>
#include <vector>

namespace bench {

// Registers every benchmark of one file; called from main before the run.
void RegisterTrackerBenchmarks();
void RegisterPartBenchmarks();
void RegisterOptionBenchmarks();
// Prints the summary (ratios and targets) of the tracker's, then the parts', benchmarks.
void SummariseTracker();
void SummariseParts();
void SummariseOptions();

// Median real time per iteration, in microseconds, of the named benchmark's repetitions;
// negative when it did not run (filtered out).
double MedianMicros(const std::string& name);
// Median of a user counter over the repetitions; negative when absent.
double MedianCounter(const std::string& name, const std::string& counter);
// Whether any benchmark whose name starts with `prefix` ran: a summary table whose benchmarks
// were all filtered out is left out rather than printed empty.
bool AnyRan(const std::string& prefix);

// The stream the report goes to: the process's original standard output. Standard output
// itself is /dev/null while benchmarks run, because VqSORTProcess prints a line per frame.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The library's log lines: dropped early through liblog's minimum priority (the default while
// benchmarking), or the host's real logger, which formats every line and writes it to
// standard error (parked on /dev/null meanwhile).
void QuietLog();
void RealLog();

// Directory for the files the dump benchmarks write: $VQSORT_BENCH_DIR, else
// /tmp/vqsort-bench (created on demand; every file is removed after its iteration).
const std::string& ScratchDir();

// Folder of the MOTChallenge sequences the tracker benchmarks run on: $VQSORT_MOT_DIR, else
// the data folder beside the source tree.
std::string MotRoot();

// One line of a det.txt: frame, id, left, top, width, height, confidence, ...
struct MotDetection {
    float x, y, w, h, conf;
};

// The detections of `dir`/det.txt by frame (entry 0 is frame 1, every frame up to the last one
// listed), each frame's in file order; lines that are not detections of a frame from 1 on are
// passed over. False when the file cannot be read or lists none.
bool ReadMotDetections(const std::string& dir, std::vector<std::vector<MotDetection>>* frames);

}  // namespace bench

#endif  // VQSORT_BENCH_BENCHSUPPORT_H
