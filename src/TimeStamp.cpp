// The local-time stamp shared by save_bmp_file and writeFile.
#include "TimeStamp.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

static const long kMicrosPerMilli = 1000;
// "%m%d_%H%M%S_" always gives 12 characters; the room is the terminator and some slack.
static const int kCalendarRoom = 32;
// Room for any int in decimal with two leading zeros and the terminator.
static const int kMillisRoom = 16;

std::string dump_time_stamp() {
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    gettimeofday(&tv, nullptr);
    const int millis = static_cast<int>(tv.tv_usec / kMicrosPerMilli);

    char digits[kMillisRoom];
    if (millis <= 9)
        std::snprintf(digits, sizeof(digits), "00%d", millis);
    else if (millis <= 99)
        std::snprintf(digits, sizeof(digits), "0%d", millis);
    else
        std::snprintf(digits, sizeof(digits), "%d", millis);

    // localtime_r keeps concurrent dumps from sharing libc's static result; tzset first so a
    // changed TZ is seen on every call, as with localtime.
    const time_t now = time(nullptr);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    tzset();
    localtime_r(&now, &local);
    char calendar[kCalendarRoom];
    const size_t n = std::strftime(calendar, sizeof(calendar), "%m%d_%H%M%S_", &local);
    calendar[n] = '\0';

    std::string stamp(calendar);
    stamp += digits;
    return stamp;
}
