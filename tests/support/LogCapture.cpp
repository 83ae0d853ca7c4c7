// Interposes __android_log_print, gettimeofday, clock and clock_gettime: a definition in the
// executable takes precedence over the library's imports from liblog and libc.
#include "support/LogCapture.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <regex>
#include <utility>

#include "support/AllocHooks.h"

namespace {
std::mutex g_mutex;  // guards all three below
std::vector<logcapture::LogLine> g_lines;
std::deque<std::pair<long, long>> g_clock;
std::deque<clock_t> g_ticks;
// Goes up by one per call to an interposed clock function, whether a queued value or the real
// clock answers. Being per thread it needs no lock, and reads on other threads do not show up in
// it.
thread_local std::size_t t_clock_reads = 0;

// The C library's clock_gettime (through the vDSO where there is one), or the system call.
int RealClockGettime(clockid_t id, struct timespec* ts) {
    using Fn = int (*)(clockid_t, struct timespec*);
    // RTLD_NEXT looks past this executable's own clock_gettime; a plain lookup would find that one
    // and recurse without end. The static keeps the lookup to the first call.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (real != nullptr) return real(id, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    ++t_clock_reads;
    return RealClockGettime(id, ts);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // vsnprintf cuts a line off at 4095 characters and still terminates it.
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Declared before the lock, so it outlives it and covers the strings and any growth of
    // g_lines.
    allochooks::AllocationFailurePause pause;  // recording a line must not use up a failure
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(logcapture::LogLine{prio, tag ? tag : "", fmt ? fmt : "", buf});
    return 1;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept {
    ++t_clock_reads;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Queued times are handed out oldest first, one per call from whichever thread asks; once
        // the queue is empty the real time is used.
        if (!g_clock.empty()) {
            tv->tv_sec = g_clock.front().first;
            tv->tv_usec = g_clock.front().second;
            g_clock.pop_front();
            return 0;
        }
    }
    struct timespec ts;
    // The direct system call bypasses the counting clock_gettime above, so one gettimeofday adds
    // one read, not two.
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    (void)tz;
    return 0;
}

// The tracker's processor-time average reads clock(); falls back to the process CPU clock in
// the C library's own units.
extern "C" clock_t clock(void) noexcept {
    ++t_clock_reads;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_ticks.empty()) {
            const clock_t t = g_ticks.front();
            g_ticks.pop_front();
            return t;
        }
    }
    struct timespec ts;
    if (RealClockGettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return static_cast<clock_t>(-1);
    // With CLOCKS_PER_SEC at 1000000 the divisor is 1000: 2 s and 5000000 ns give 2005000 ticks.
    return static_cast<clock_t>(ts.tv_sec * CLOCKS_PER_SEC +
                                ts.tv_nsec / (1000000000 / CLOCKS_PER_SEC));
}

namespace logcapture {

// Returns a copy, so the caller can walk it while other threads go on logging.
const std::vector<LogLine> CapturedLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

// Up to n lines in total can then be stored without g_lines reallocating; ClearLog keeps that
// capacity. The text of each line may still allocate.
void ReserveLog(std::size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.reserve(n);
}

// Counts lines, not occurrences: a line holding the needle twice adds one. An empty tag accepts
// every tag.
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

bool MatchesLine(const LogLine& l, int prio, const std::string& tag, const std::string& func,
                 const std::string& message) {
    // For func "Init" and message "ok", the text "v0.5.0_Init<42>: ok" has a head of 12
    // characters, digits at 12 and 13, and ">: ok" as its exact remainder. The format is checked
    // too, so text that merely looks like this does not match.
    const std::string head = "v0.5.0_" + func + "<";
    if (l.prio != prio || l.tag != tag || l.fmt.rfind("%s_%s<%d>: ", 0) != 0 ||
        l.text.rfind(head, 0) != 0)
        return false;
    size_t p = head.size();
    const size_t digits = p;
    while (p < l.text.size() && std::isdigit(static_cast<unsigned char>(l.text[p]))) ++p;
    // The number needs at least one digit and no leading zero, so "<>", "<0>" and "<007>" are
    // refused.
    if (p == digits || l.text[digits] == '0') return false;
    return l.text.compare(p, std::string::npos, ">: " + message) == 0;
}

testing::AssertionResult IsLine(const LogLine& l, int prio, const std::string& tag,
                                const std::string& func, const std::string& message) {
    if (MatchesLine(l, prio, tag, func, message)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got prio " << l.prio << " tag \"" << l.tag << "\" text \"" << l.text
           << "\"; want prio " << prio << " tag \"" << tag << "\" \"v0.5.0_" << func
           << "<N>: " << message << "\"";
}

int CountLines(int prio, const std::string& tag, const std::string& func,
               const std::string& message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogLine& l : g_lines)
        if (MatchesLine(l, prio, tag, func, message)) ++n;
    return n;
}

std::vector<LogLine> LinesOf(const std::string& tag) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine> out;
    for (const LogLine& l : g_lines)
        if (l.tag == tag) out.push_back(l);
    return out;
}

// Passing the last result plus one finds the next match, which lets a test check the order of
// lines. A start past the end gives -1.
int FindLine(const std::string& needle, std::size_t from) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = from; i < g_lines.size(); ++i)
        if (g_lines[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
}

std::vector<std::string> MaskedLines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Masks every bracketed number in the text, including one inside the message, so logs compare
    // equal when only source lines have moved.
    static const std::regex kLineNumber("<[0-9]+>");
    std::vector<std::string> out;
    for (const LogLine& l : g_lines)
        out.push_back(std::to_string(l.prio) + " " + l.tag + " " +
                      std::regex_replace(l.text, kLineNumber, "<N>"));
    return out;
}

// An entry stays queued until some gettimeofday call takes it, so leftovers reach later code
// unless ClearWallClock drops them.
void QueueWallClock(long sec, long usec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock.emplace_back(sec, usec);
}

void ClearWallClock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock.clear();
}

void QueueProcessClock(clock_t ticks) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ticks.push_back(ticks);
}

void ClearProcessClock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ticks.clear();
}

// The count is never reset; compare two readings taken on the same thread.
std::size_t ClockReadsHere() {
    return t_clock_reads;
}

}  // namespace logcapture
