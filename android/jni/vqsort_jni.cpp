// JNI glue of org.vqsort.VqSortTracker over the C interface (vqsort.h).
//
// Every Java tracker owns one JniTracker: the C tracker plus fixed staging storage for a
// frame's input and output, all allocated when the tracker is created. A frame copies the
// Java arrays in with Get<Type>ArrayRegion, runs vqsort_update and copies the results out
// with Set<Type>ArrayRegion into the Java object's own preallocated arrays, so neither side
// allocates per frame and nothing stays pinned. Exceptions are thrown only on error paths.
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "vqsort.h"

namespace {

// Must match VqSortTracker.MAX_DETECTIONS_PER_UPDATE (the Java side checks first; this side
// never trusts it).
constexpr int kMaxInput = 1024;
constexpr int kMaxTracks = VQSORT_MAX_TRACKS;
// Per-track int record, in the order VqSortTracker reads it.
constexpr int kIntFields = 6;
// Number of int flags nativeCreate receives: quiet, motion, maxAge, confirmHits, classAware,
// cascade, scaledNoise, recoverFrames; and of its floats: minConfidence, minScore,
// lowConfidence, startConfidence, frameRate, maxAgeSeconds, recoverSeconds, recoverMinScore,
// recoverSizeRatio, coastDamping, directionWeight.
constexpr int kOptionFlags = 8;
constexpr int kOptionFloats = 11;
// What nativePreset writes: motion, maxAge, confirmHits, classAware, cascade, scaledNoise,
// recoverFrames; the floats as nativeCreate's.
constexpr int kPresetInts = 7;

struct JniTracker {
    vqsort_tracker* tracker = nullptr;
    float ltrb[4 * kMaxInput];
    float confidence[kMaxInput];
    jint class_id[kMaxInput];
    vqsort_detection detections[kMaxInput];
    vqsort_track tracks[kMaxTracks];
    // Results packed the way the Java arrays hold them.
    jlong uids[kMaxTracks];
    jint ints[kMaxTracks * kIntFields];
    jfloat boxes[kMaxTracks * 4];
    jfloat filtered[kMaxTracks * 4];
    jfloat confidences[kMaxTracks];
};

// Trackers created and not yet destroyed, for the release tests.
std::atomic<int> g_live{0};

void Throw(JNIEnv* env, const char* class_name, const char* message) {
    if (env->ExceptionCheck()) return;  // the first exception stands
    jclass c = env->FindClass(class_name);
    if (c != nullptr) env->ThrowNew(c, message);
}

// The exception that a C interface error code stands for.
void ThrowForCode(JNIEnv* env, int code) {
    const char* message = vqsort_strerror(code);
    switch (code) {
        case VQSORT_E_NOMEM:
            Throw(env, "java/lang/OutOfMemoryError", message);
            break;
        case VQSORT_E_FAILED:
            Throw(env, "java/lang/IllegalStateException", message);
            break;
        default:
            Throw(env, "java/lang/IllegalArgumentException", message);
            break;
    }
}

JniTracker* FromHandle(jlong ptr) {
    return reinterpret_cast<JniTracker*>(static_cast<intptr_t>(ptr));
}

// The first n records of j->tracks into the Java object's result arrays, in the layout
// VqSortTracker reads them.
void CopyOut(JNIEnv* env, JniTracker* j, int n, jlongArray uid_out, jintArray int_out,
             jfloatArray box_out, jfloatArray filtered_out, jfloatArray confidence_out) {
    for (int i = 0; i < n; ++i) {
        const vqsort_track& t = j->tracks[i];
        j->uids[i] = static_cast<jlong>(t.uid);
        jint* r = &j->ints[i * kIntFields];
        r[0] = t.slot;
        r[1] = t.detection;
        r[2] = t.state;
        r[3] = t.hits;
        r[4] = t.time_since_update;
        r[5] = t.class_id;
        jfloat* b = &j->boxes[4 * i];
        b[0] = t.left;
        b[1] = t.top;
        b[2] = t.right;
        b[3] = t.bottom;
        for (int k = 0; k < 4; ++k) j->filtered[4 * i + k] = t.filtered[k];
        j->confidences[i] = t.confidence;
    }
    if (n > 0) {
        env->SetLongArrayRegion(uid_out, 0, n, j->uids);
        env->SetIntArrayRegion(int_out, 0, n * kIntFields, j->ints);
        env->SetFloatArrayRegion(box_out, 0, 4 * n, j->boxes);
        env->SetFloatArrayRegion(filtered_out, 0, 4 * n, j->filtered);
        env->SetFloatArrayRegion(confidence_out, 0, n, j->confidences);
    }
}

jlong Create(JNIEnv* env, jobject, jlong first_uid, jintArray flags, jfloatArray floats) {
    vqsort_options o;
    vqsort_options_init(&o);
    if (flags == nullptr || env->GetArrayLength(flags) != kOptionFlags || floats == nullptr ||
        env->GetArrayLength(floats) != kOptionFloats) {
        Throw(env, "java/lang/IllegalArgumentException", "malformed options");
        return 0;
    }
    jint f[kOptionFlags];
    env->GetIntArrayRegion(flags, 0, kOptionFlags, f);
    jfloat x[kOptionFloats];
    env->GetFloatArrayRegion(floats, 0, kOptionFloats, x);
    o.first_uid = static_cast<uint64_t>(first_uid);
    o.quiet = f[0];
    o.motion = f[1];
    o.max_age = f[2];
    o.confirm_hits = f[3];
    o.class_aware = f[4];
    o.cascade = f[5];
    o.scaled_noise = f[6];
    o.recover_frames = f[7];
    o.min_confidence = x[0];
    o.min_score = x[1];
    o.low_confidence = x[2];
    o.start_confidence = x[3];
    o.frame_rate = x[4];
    o.max_age_seconds = x[5];
    o.recover_seconds = x[6];
    o.recover_min_score = x[7];
    o.recover_size_ratio = x[8];
    o.coast_damping = x[9];
    o.direction_weight = x[10];
    const int check = vqsort_options_check(&o);
    if (check != VQSORT_OK) {
        ThrowForCode(env, check);
        return 0;
    }
    JniTracker* j = new (std::nothrow) JniTracker;
    if (j == nullptr) {
        ThrowForCode(env, VQSORT_E_NOMEM);
        return 0;
    }
    j->tracker = vqsort_create(&o);
    if (j->tracker == nullptr) {
        delete j;
        // The options passed the check, so only storage can have run out.
        ThrowForCode(env, VQSORT_E_NOMEM);
        return 0;
    }
    g_live.fetch_add(1, std::memory_order_relaxed);
    return static_cast<jlong>(reinterpret_cast<intptr_t>(j));
}

jint Update(JNIEnv* env, jobject, jlong ptr, jfloatArray ltrb, jfloatArray confidence,
            jintArray class_id, jint count, jlongArray uid_out, jintArray int_out,
            jfloatArray box_out, jfloatArray filtered_out, jfloatArray confidence_out) {
    JniTracker* j = FromHandle(ptr);
    // The Java side has checked all of this; a failed check here means a caller that went
    // around it, and gets an exception rather than a wild read.
    if (j == nullptr) {
        Throw(env, "java/lang/IllegalStateException", "the tracker is closed");
        return 0;
    }
    if (count < 0 || count > kMaxInput || (count > 0 && ltrb == nullptr) ||
        (ltrb != nullptr && env->GetArrayLength(ltrb) < 4 * count) ||
        (confidence != nullptr && env->GetArrayLength(confidence) < count) ||
        (class_id != nullptr && env->GetArrayLength(class_id) < count)) {
        Throw(env, "java/lang/IllegalArgumentException", "bad detection arrays");
        return 0;
    }
    if (count > 0) {
        env->GetFloatArrayRegion(ltrb, 0, 4 * count, j->ltrb);
        if (confidence != nullptr) env->GetFloatArrayRegion(confidence, 0, count, j->confidence);
        if (class_id != nullptr) env->GetIntArrayRegion(class_id, 0, count, j->class_id);
    }
    for (int i = 0; i < count; ++i) {
        vqsort_detection& d = j->detections[i];
        d.left = j->ltrb[4 * i];
        d.top = j->ltrb[4 * i + 1];
        d.right = j->ltrb[4 * i + 2];
        d.bottom = j->ltrb[4 * i + 3];
        // No confidence means equally and fully confident; no class means class 0.
        d.confidence = confidence != nullptr ? j->confidence[i] : 1.0f;
        d.class_id = class_id != nullptr ? j->class_id[i] : 0;
    }
    const int n = vqsort_update(j->tracker, j->detections, count, j->tracks, kMaxTracks);
    if (n < 0) {
        ThrowForCode(env, n);
        return 0;
    }
    CopyOut(env, j, n, uid_out, int_out, box_out, filtered_out, confidence_out);
    return n;
}

jint Predict(JNIEnv* env, jobject, jlong ptr, jlongArray uid_out, jintArray int_out,
             jfloatArray box_out, jfloatArray filtered_out, jfloatArray confidence_out) {
    JniTracker* j = FromHandle(ptr);
    if (j == nullptr) {
        Throw(env, "java/lang/IllegalStateException", "the tracker is closed");
        return 0;
    }
    const int n = vqsort_predict(j->tracker, j->tracks, kMaxTracks);
    if (n < 0) {
        ThrowForCode(env, n);
        return 0;
    }
    CopyOut(env, j, n, uid_out, int_out, box_out, filtered_out, confidence_out);
    return n;
}

void Reset(JNIEnv* env, jobject, jlong ptr) {
    JniTracker* j = FromHandle(ptr);
    if (j == nullptr) {
        Throw(env, "java/lang/IllegalStateException", "the tracker is closed");
        return;
    }
    const int rc = vqsort_reset(j->tracker);
    if (rc < 0) ThrowForCode(env, rc);
}

jlong NextUid(JNIEnv* env, jobject, jlong ptr) {
    JniTracker* j = FromHandle(ptr);
    if (j == nullptr) {
        Throw(env, "java/lang/IllegalStateException", "the tracker is closed");
        return 0;
    }
    return static_cast<jlong>(vqsort_next_uid(j->tracker));
}

jboolean Preset(JNIEnv* env, jclass, jstring name, jintArray ints, jfloatArray floats) {
    if (name == nullptr || ints == nullptr || floats == nullptr ||
        env->GetArrayLength(ints) != kPresetInts || env->GetArrayLength(floats) != kOptionFloats) {
        Throw(env, "java/lang/IllegalArgumentException", "malformed preset request");
        return JNI_FALSE;
    }
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) return JNI_FALSE;  // OutOfMemoryError pending
    vqsort_options o;
    const int rc = vqsort_options_preset(&o, chars);
    env->ReleaseStringUTFChars(name, chars);
    if (rc != VQSORT_OK) return JNI_FALSE;
    const jint i[kPresetInts] = {o.motion,  o.max_age,      o.confirm_hits,  o.class_aware,
                                 o.cascade, o.scaled_noise, o.recover_frames};
    const jfloat x[kOptionFloats] = {o.min_confidence,   o.min_score,         o.low_confidence,
                                     o.start_confidence, o.frame_rate,        o.max_age_seconds,
                                     o.recover_seconds,  o.recover_min_score, o.recover_size_ratio,
                                     o.coast_damping,    o.direction_weight};
    env->SetIntArrayRegion(ints, 0, kPresetInts, i);
    env->SetFloatArrayRegion(floats, 0, kOptionFloats, x);
    return JNI_TRUE;
}

jstring PresetName(JNIEnv* env, jclass, jint index) {
    const char* name = vqsort_preset_name(index);
    return name == nullptr ? nullptr : env->NewStringUTF(name);
}

jstring Version(JNIEnv* env, jclass) {
    return env->NewStringUTF(vqsort_version());
}

void Destroy(JNIEnv*, jclass, jlong ptr) {
    JniTracker* j = FromHandle(ptr);
    if (j == nullptr) return;
    vqsort_destroy(j->tracker);
    delete j;
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

jint LiveCount(JNIEnv*, jclass) {
    return g_live.load(std::memory_order_relaxed);
}

// Registered rather than looked up by their Java_ names: the library exports JNI_OnLoad
// alone, and a renamed Java method fails loudly at load time instead of at its first call.
const JNINativeMethod kMethods[] = {
    {const_cast<char*>("nativeCreate"), const_cast<char*>("(J[I[F)J"),
     reinterpret_cast<void*>(Create)},
    {const_cast<char*>("nativePreset"), const_cast<char*>("(Ljava/lang/String;[I[F)Z"),
     reinterpret_cast<void*>(Preset)},
    {const_cast<char*>("nativePresetName"), const_cast<char*>("(I)Ljava/lang/String;"),
     reinterpret_cast<void*>(PresetName)},
    {const_cast<char*>("nativeUpdate"), const_cast<char*>("(J[F[F[II[J[I[F[F[F)I"),
     reinterpret_cast<void*>(Update)},
    {const_cast<char*>("nativePredict"), const_cast<char*>("(J[J[I[F[F[F)I"),
     reinterpret_cast<void*>(Predict)},
    {const_cast<char*>("nativeReset"), const_cast<char*>("(J)V"), reinterpret_cast<void*>(Reset)},
    {const_cast<char*>("nativeNextUid"), const_cast<char*>("(J)J"),
     reinterpret_cast<void*>(NextUid)},
    {const_cast<char*>("nativeVersion"), const_cast<char*>("()Ljava/lang/String;"),
     reinterpret_cast<void*>(Version)},
    {const_cast<char*>("nativeDestroy"), const_cast<char*>("(J)V"),
     reinterpret_cast<void*>(Destroy)},
    {const_cast<char*>("nativeLiveCount"), const_cast<char*>("()I"),
     reinterpret_cast<void*>(LiveCount)},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    jclass c = env->FindClass("org/vqsort/VqSortTracker");
    if (c == nullptr) return JNI_ERR;
    if (env->RegisterNatives(c, kMethods, sizeof(kMethods) / sizeof(kMethods[0])) != JNI_OK)
        return JNI_ERR;
    return JNI_VERSION_1_6;
}
