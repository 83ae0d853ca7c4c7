// Test support: every line the library hands to __android_log_print, captured in order, with
// predicates on the library's line form; and the two clocks the library reads (gettimeofday,
// clock), which tests may script.
#ifndef VQSORT_TESTS_LOGCAPTURE_H
#define VQSORT_TESTS_LOGCAPTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace logcapture {

struct LogLine {
    int prio;
    std::string tag;
    std::string fmt;   // the format as passed, before formatting
    std::string text;  // the formatted line
};

// A copy of the lines captured since the last ClearLog(). Capture is always on in the test
// binary; every accessor takes the capture's lock, so threads may log meanwhile.
// (Const, so that a call on the copy that was meant for the capture does not compile.)
const std::vector<LogLine> CapturedLog();
void ClearLog();
// Room for n lines, so that capturing them allocates nothing (for allocation counts).
void ReserveLog(std::size_t n);
// Lines whose formatted text contains `needle` (and, when given, whose tag is `tag`).
int CountLog(const std::string& needle, const std::string& tag = "");
// Formatted texts, one per captured line.
std::vector<std::string> LogTexts();

// The library's line form: the format starts with "%s_%s<%d>: ", the text is the version, the
// function-name field, a positive source line and then `message`.
bool MatchesLine(const LogLine& l, int prio, const std::string& tag, const std::string& func,
                 const std::string& message);
testing::AssertionResult IsLine(const LogLine& l, int prio, const std::string& tag,
                                const std::string& func, const std::string& message);
// Number of captured lines that are exactly this line.
int CountLines(int prio, const std::string& tag, const std::string& func,
               const std::string& message);
// The captured lines of one tag, in order.
std::vector<LogLine> LinesOf(const std::string& tag);
// Index of the first captured line from `from` on whose text contains `needle`, or -1.
int FindLine(const std::string& needle, std::size_t from = 0);
// Captured lines as "<prio> <tag> <text>" with the source-line number replaced by N, so that
// expectations hold however the source moves.
std::vector<std::string> MaskedLines();

// The wall clock as the library sees it: when armed, gettimeofday returns the queued readings
// one after another, then falls back to the real clock.
void QueueWallClock(long sec, long usec);
void ClearWallClock();
// The processor clock likewise: clock() returns the queued readings, then the real clock.
void QueueProcessClock(clock_t ticks);
void ClearProcessClock();
// Clock reads on the calling thread since it started: calls of clock(), clock_gettime() and
// gettimeofday(), each counted once (clock()'s own use of the processor clock is not a second
// read).
std::size_t ClockReadsHere();

}  // namespace logcapture

#endif  // VQSORT_TESTS_LOGCAPTURE_H
