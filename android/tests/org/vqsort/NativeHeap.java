package org.vqsort;

/**
 * The process's malloc heap in use, and the C++ runtime's per-thread state, from the test
 * helper library vqsort_jni_testheap.
 */
final class NativeHeap {
    static {
        System.loadLibrary("vqsort_jni_testheap");
    }

    private NativeHeap() {}

    /** Bytes handed out by malloc and not freed, all threads together; -1 if unknown. */
    static native long inUse();

    /** Throws and catches one C++ exception on the calling thread; true when caught. */
    static native boolean primeExceptions();
}
