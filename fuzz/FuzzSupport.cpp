// The fuzz targets link the library's sources directly, so they also supply the one platform
// function the library needs beyond libc: __android_log_print, formatted and counted here.
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {
// Priorities up to ANDROID_LOG_SILENT (8).
constexpr int kPriorities = 9;
int g_lines[kPriorities];
}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // Formatting every line checks every format against its arguments under the sanitizers.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    (void)tag;
    if (prio >= 0 && prio < kPriorities) ++g_lines[prio];
    return 1;
}

int LoggedLines(int prio) {
    return prio >= 0 && prio < kPriorities ? g_lines[prio] : 0;
}

void ResetLoggedLines() {
    for (int& n : g_lines) n = 0;
}

void SilenceStdout() {
    std::fflush(stdout);
    const int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
}

float FuzzInput::SpecialFloat() {
    static const float kTable[] = {
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.5f,
        1e-30f,
        -1e-30f,
        FLT_MIN,
        std::numeric_limits<float>::denorm_min(),
        FLT_MAX,
        -FLT_MAX,
        1e20f,
        -1e20f,
        1061109568.0f,                        // the solver's KM_INF
        std::nextafter(1061109568.0f, 0.0f),  // just below it
        std::nextafter(1061109568.0f, 3e9f),  // just above it
        2e9f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        16777217.0f,
        100.0f,
        640.0f,
    };
    return kTable[U8() % (sizeof(kTable) / sizeof(kTable[0]))];
}

void FuzzFail(const char* target, const std::string& what) {
    std::fprintf(stderr, "\n%s: invariant broken: %s\n", target, what.c_str());
    std::fflush(stderr);
    std::abort();
}
