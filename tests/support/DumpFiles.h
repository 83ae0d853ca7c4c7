// Test support for the dump writers: file reading and writing, and the local-time stamp as the
// writers should spell it. (Their temporary directories: support/TempDir.h.)
#ifndef VQSORT_TESTS_DUMPFILES_H
#define VQSORT_TESTS_DUMPFILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dumpfiles {

// Length of "MMDD_HHMMSS_mmm" and of its calendar part "MMDD_HHMMSS_".
constexpr size_t kStampLen = 15;
constexpr size_t kCalendarLen = 12;
// Seconds a call may take between the test's two readings of the clock.
constexpr time_t kClockSlack = 3;

inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// "MMDD_HHMMSS_" of t in local time.
inline std::string CalendarPart(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char buf[32];
    const size_t n = strftime(buf, sizeof(buf), "%m%d_%H%M%S_", &local);
    return std::string(buf, n);
}

// True when `stamp` is "MMDD_HHMMSS_mmm" whose calendar part is the local time of one of the
// seconds from..to.
inline bool StampWithin(const std::string& stamp, time_t from, time_t to) {
    if (stamp.size() != kStampLen) return false;
    for (size_t i = kCalendarLen; i < kStampLen; ++i)
        if (stamp[i] < '0' || stamp[i] > '9') return false;
    for (time_t t = from; t <= to; ++t)
        if (stamp.compare(0, kCalendarLen, CalendarPart(t)) == 0) return true;
    return false;
}

// The names a time-stamped writer may build from now on with the given milliseconds digits,
// one per second of the slack: tests plant files (or links) under all of them beforehand.
inline std::vector<std::string> PredictedNames(const std::string& prefix, const std::string& millis,
                                               const std::string& ending) {
    std::vector<std::string> out;
    const time_t now = time(nullptr);
    for (time_t t = now; t <= now + kClockSlack; ++t)
        out.push_back(prefix + CalendarPart(t) + millis + ending);
    return out;
}

}  // namespace dumpfiles

#endif  // VQSORT_TESTS_DUMPFILES_H
