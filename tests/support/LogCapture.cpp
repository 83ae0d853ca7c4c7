// Interposes __android_log_print and gettimeofday: a definition in the executable takes
// precedence over the library's imports from liblog and libc.
#include "support/LogCapture.h"

#include "support/AllocHooks.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;
std::deque<std::pair<long, long>> g_clock;
}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    AllocationFailurePause pause;  // recording a line must not use up an injected failure
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(LogLine{prio, tag ? tag : "", fmt ? fmt : "", buf});
    return 1;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_clock.empty()) {
            tv->tv_sec = g_clock.front().first;
            tv->tv_usec = g_clock.front().second;
            g_clock.pop_front();
            return 0;
        }
    }
    struct timespec ts;
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    (void)tz;
    return 0;
}

std::vector<LogLine>& CapturedLog() { return g_lines; }

void ClearLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

int CountLog(const std::string& needle, const std::string& tag) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogLine& l : g_lines)
        if (l.text.find(needle) != std::string::npos && (tag.empty() || l.tag == tag)) ++n;
    return n;
}

std::vector<std::string> LogTexts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    for (const LogLine& l : g_lines) out.push_back(l.text);
    return out;
}

void QueueWallClock(long sec, long usec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock.emplace_back(sec, usec);
}

void ClearWallClock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock.clear();
}
