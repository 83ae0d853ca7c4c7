// The library's one log-line form: "<version>_<function><line>: <message>".
#ifndef VQSORTRACKING_LOG_H
#define VQSORTRACKING_LOG_H

#include <android/log.h>

#include <atomic>

#include "VqSORTVersion.h"

#define VQSORT_VERSION_TEXT "v" VQSORT_VERSION_STRING

namespace vqlog {

// True on a thread while it runs a call of a quiet C-interface handle: every log line of the
// library is skipped then. Other handles, other threads and the VqSORT* entry functions are
// not affected. Kept in a thread-specific value rather than a thread_local: a library's
// thread_local may be allocated at a thread's first use of it, and where memory has run out
// that allocation aborts the process.
// Until some thread is first made quiet no thread is, and the flag is not even looked up.
extern std::atomic<bool> g_quiet_ever;
bool IsQuietHere();
inline bool IsQuiet() {
    return g_quiet_ever.load(std::memory_order_acquire) && IsQuietHere();
}
// Sets the calling thread's flag; false when it could not be set (the thread then logs).
bool SetQuiet(bool quiet);

// Makes the calling thread quiet (or not) for a scope and restores what it was before.
class QuietScope {
public:
    // Nothing to set, nor to restore, when the thread is already as asked.
    explicit QuietScope(bool quiet) : saved_(IsQuiet()), quiet_(quiet) {
        if (quiet_ != saved_) SetQuiet(quiet_);
    }
    ~QuietScope() {
        if (quiet_ != saved_) SetQuiet(saved_);
    }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    bool saved_;
    bool quiet_;
};

}  // namespace vqlog

// `func` is the function-name field, given explicitly so that it is the same on every
// compiler (operators and constructors spell __func__ differently). While the thread is quiet
// the arguments are not even evaluated.
#define VQ_LOG(prio, tag, func, fmt, ...)                                                          \
    static_cast<void>(vqlog::IsQuiet()                                                             \
                          ? 0                                                                      \
                          : __android_log_print(prio, tag, "%s_%s<%d>: " fmt, VQSORT_VERSION_TEXT, \
                                                func, __LINE__, ##__VA_ARGS__))
#define VQ_LOGD(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_DEBUG, tag, func, fmt, ##__VA_ARGS__)
#define VQ_LOGI(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_INFO, tag, func, fmt, ##__VA_ARGS__)
#define VQ_LOGE(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_ERROR, tag, func, fmt, ##__VA_ARGS__)

#endif  // VQSORTRACKING_LOG_H
