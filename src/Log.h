// The library's one log-line form: "<version>_<function><line>: <message>".
#ifndef VQSORTRACKING_LOG_H
#define VQSORTRACKING_LOG_H

#include <android/log.h>

#define VQSORT_VERSION_TEXT "v0.5.0"

// `func` is the function-name field, given explicitly so that it is the same on every
// compiler (operators and constructors spell __func__ differently).
#define VQ_LOG(prio, tag, func, fmt, ...)                                                  \
    __android_log_print(prio, tag, "%s_%s<%d>: " fmt, VQSORT_VERSION_TEXT, func, __LINE__, \
                        ##__VA_ARGS__)
#define VQ_LOGD(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_DEBUG, tag, func, fmt, ##__VA_ARGS__)
#define VQ_LOGI(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_INFO, tag, func, fmt, ##__VA_ARGS__)
#define VQ_LOGE(tag, func, fmt, ...) VQ_LOG(ANDROID_LOG_ERROR, tag, func, fmt, ##__VA_ARGS__)

#endif  // VQSORTRACKING_LOG_H
