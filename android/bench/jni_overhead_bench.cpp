// The C side of JniOverheadBench: the same frames through vqsort_update in a native loop, and
// an empty native method for the cost of one JNI call.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "vqsort.h"

namespace {

// Runs rounds x frames updates of perFrame detections each (ltrb, confidence and class_id hold
// the frames one after another; the tracker is reset between rounds) and reads every field of
// every track, as the Java loop does. Returns the elapsed nanoseconds, or -1 on an error.
jlong CFrames(JNIEnv* env, jclass, jfloatArray ltrb, jfloatArray confidence, jintArray class_id,
              jint per_frame, jint frames, jint rounds) {
    const int n = per_frame * frames;
    std::vector<float> box(4 * n), conf(n);
    std::vector<jint> cls(n);
    env->GetFloatArrayRegion(ltrb, 0, 4 * n, box.data());
    env->GetFloatArrayRegion(confidence, 0, n, conf.data());
    env->GetIntArrayRegion(class_id, 0, n, cls.data());
    std::vector<vqsort_detection> d(n);
    for (int i = 0; i < n; ++i)
        d[i] = {box[4 * i], box[4 * i + 1], box[4 * i + 2], box[4 * i + 3], conf[i], cls[i]};
    vqsort_tracker* t = vqsort_create(nullptr);
    if (t == nullptr) return -1;
    vqsort_track out[VQSORT_MAX_TRACKS];
    volatile uint64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int f = 0; f < frames; ++f) {
            const int m = vqsort_update(t, &d[f * per_frame], per_frame, out, VQSORT_MAX_TRACKS);
            if (m < 0) {
                vqsort_destroy(t);
                return -1;
            }
            uint64_t s = 0;
            for (int i = 0; i < m; ++i) {
                const vqsort_track& k = out[i];
                s += k.uid + k.slot + k.detection + k.state + k.class_id;
                s += static_cast<uint64_t>(k.left + k.top + k.right + k.bottom + k.confidence);
            }
            sink = sink + s;
        }
        vqsort_reset(t);
    }
    const auto stop = std::chrono::steady_clock::now();
    vqsort_destroy(t);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
}

jlong Nop(JNIEnv*, jobject, jlong ptr, jint i) {
    return ptr + i;
}

const JNINativeMethod kMethods[] = {
    {const_cast<char*>("cFrames"), const_cast<char*>("([F[F[IIII)J"),
     reinterpret_cast<void*>(CFrames)},
    {const_cast<char*>("nop"), const_cast<char*>("(JI)J"), reinterpret_cast<void*>(Nop)},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    jclass c = env->FindClass("org/vqsort/bench/JniOverheadBench");
    if (c == nullptr) return JNI_ERR;
    if (env->RegisterNatives(c, kMethods, sizeof(kMethods) / sizeof(kMethods[0])) != JNI_OK)
        return JNI_ERR;
    return JNI_VERSION_1_6;
}
