// Test helper for the Java tests: the bytes that malloc has handed out and not taken back,
// over all arenas (the JVM's own allocations included), so that a test can see native memory
// that a loop keeps. The resident size alone misses small leaks: they land in pages that the
// allocator already holds. And the C++ runtime's per-thread state made ready on a thread.
#include <jni.h>
#include <malloc.h>

#include <new>

namespace {

jlong InUse(JNIEnv*, jclass) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    return static_cast<jlong>(m.uordblks + m.hblkhd);
#else
    return -1;  // not measurable here; the test skips itself
#endif
}

// A failing `new (std::nothrow)` throws and catches std::bad_alloc inside the C++ runtime,
// and the first exception on a thread allocates that thread's exception state (thread-local
// storage of a runtime loaded at run time). Where memory has run out, that allocation fails and
// the runtime aborts the process. One exception thrown here while memory is plentiful sets the
// state up, so that a test which exhausts memory meets the library's own failure handling.
jboolean PrimeExceptions(JNIEnv*, jclass) {
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        return JNI_TRUE;
    }
    return JNI_FALSE;
}

const JNINativeMethod kMethods[] = {
    {const_cast<char*>("inUse"), const_cast<char*>("()J"), reinterpret_cast<void*>(InUse)},
    {const_cast<char*>("primeExceptions"), const_cast<char*>("()Z"),
     reinterpret_cast<void*>(PrimeExceptions)},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    jclass c = env->FindClass("org/vqsort/NativeHeap");
    if (c == nullptr) return JNI_ERR;
    if (env->RegisterNatives(c, kMethods, 2) != JNI_OK) return JNI_ERR;
    return JNI_VERSION_1_6;
}
