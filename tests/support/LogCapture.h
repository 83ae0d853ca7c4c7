// Test support: every line the library hands to __android_log_print, captured in order.
#ifndef VQSORT_TESTS_LOGCAPTURE_H
#define VQSORT_TESTS_LOGCAPTURE_H

#include <string>
#include <vector>

struct LogLine {
    int prio;
    std::string tag;
    std::string fmt;   // the format as passed, before formatting
    std::string text;  // the formatted line
};

// Captured lines since the last Clear(). Capture is always on in the test binary.
std::vector<LogLine>& CapturedLog();
void ClearLog();
// Lines whose formatted text contains `needle` (and, when given, whose tag is `tag`).
int CountLog(const std::string& needle, const std::string& tag = "");
// Formatted texts, one per captured line.
std::vector<std::string> LogTexts();

// The wall clock as the library sees it: when armed, gettimeofday returns the queued readings
// one after another, then falls back to the real clock.
void QueueWallClock(long sec, long usec);
void ClearWallClock();

#endif  // VQSORT_TESTS_LOGCAPTURE_H
