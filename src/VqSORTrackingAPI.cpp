// The four exported entry functions: a tracker behind an opaque handle, timed per frame.
#include "VqSORTrackingAPI.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "Log.h"
#include "SORTracker.h"

// Wraps a heap-allocated SORTracker in C-style calls that return 0 on success and -1 on failure.
// VqSORTInit hands the object out as a void pointer, and the other calls cast it back, so they
// must get a pointer that came from VqSORTInit and has not yet been through VqSORTDeinit.
static const char* const kTag = "VqSORTrackingAPI";
static const char* const kCostLabel = "__VqSORTProcess";

// Stores the tracker in *handle only after its Init succeeds; with a non-null argument, every
// failure leaves *handle null. A tracker already held there is not freed.
int VqSORTInit(void** handle) {
    if (handle == nullptr) {
        VQ_LOGE(kTag, "VqSORTInit", "VqSORTInit error: null handle pointer.\n");
        return -1;
    }
    *handle = nullptr;
    // With nothrow, a failed allocation gives null and so -1, not a bad_alloc thrown at the
    // caller.
    SORTracker* tracker = new (std::nothrow) SORTracker();
    if (tracker == nullptr) {
        VQ_LOGE(kTag, "VqSORTInit", "VqSORTInit error: cannot create the tracker.\n");
        return -1;
    }
    if (tracker->Init() != 0) {
        // Init has already released what it created.
        delete tracker;
        VQ_LOGE(kTag, "VqSORTInit", "VqSORTInit error: tracker Init failed.\n");
        return -1;
    }
    *handle = tracker;
    VQ_LOGI(kTag, "VqSORTInit", "VqSORTInit ends.\n");
    return 0;
}

int VqSORTReset(void* handle) {
    if (handle == nullptr) {
        VQ_LOGE(kTag, "VqSORTReset", "VqSORTReset error: null handle.\n");
        return -1;
    }
    if (static_cast<SORTracker*>(handle)->Reset() != 0) {
        VQ_LOGE(kTag, "VqSORTReset", "VqSORTReset error: tracker Reset failed.\n");
        return -1;
    }
    VQ_LOGI(kTag, "VqSORTReset", "VqSORTReset ends.\n");
    return 0;
}

int VqSORTProcess(void* handle, BBoxes* detections, BBoxes* output) {
    if (handle == nullptr || detections == nullptr || output == nullptr) {
        VQ_LOGE(kTag, "VqSORTProcess",
                "VqSORTProcess error: null argument (handle %p, detections %p, output %p).\n",
                handle, static_cast<void*>(detections), static_cast<void*>(output));
        // The caller then reads an empty list, not the boxes of an earlier frame.
        if (output != nullptr) output->count = 0;
        return -1;
    }
    struct timeval before;
    struct timeval after;
    gettimeofday(&before, nullptr);
    const int result = static_cast<SORTracker*>(handle)->Process(detections, output);
    gettimeofday(&after, nullptr);

    // The microsecond difference is negative across a second boundary; the sum is still the
    // elapsed time.
    const int64_t usec = static_cast<int64_t>(after.tv_usec) - static_cast<int64_t>(before.tv_usec);
    const int64_t sec = static_cast<int64_t>(after.tv_sec) - static_cast<int64_t>(before.tv_sec);
    // From 10.9 s to 11.1 s, usec is -800000 and sec is 1: -800 + 1000 = 200 ms.
    const float cost =
        static_cast<float>(static_cast<float>(usec) / 1000.0 + static_cast<float>(sec * 1000));
    VQ_LOGD(kTag, "VqSORTProcess", "[QLV_RACE]===[ %-40.40s ]=== cost: %10.3lf ms\n", kCostLabel,
            static_cast<double>(cost));
    printf("[QLV_RACE]===[ %-40.40s ]=== cost: %10.3lf ms\n", kCostLabel,
           static_cast<double>(cost));
    // Tested only after the cost is reported, so failed frames are timed too.
    if (result != 0) {
        VQ_LOGE(kTag, "VqSORTProcess", "VqSORTProcess error: tracker Process failed.\n");
        return -1;
    }
    VQ_LOGI(kTag, "VqSORTProcess", "VqSORTProcess ends.\n");
    return 0;
}

int VqSORTDeinit(void* handle) {
    // A handle left null by a failed VqSORTInit may be passed here.
    if (handle == nullptr) return 0;
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    tracker->Deinit();
    delete tracker;
    return 0;
}
