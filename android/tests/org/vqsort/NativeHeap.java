package org.vqsort;

/** The process's malloc heap in use, from the test helper library vqsort_jni_testheap. */
final class NativeHeap {
    static {
        System.loadLibrary("vqsort_jni_testheap");
    }

    private NativeHeap() {}

    /** Bytes handed out by malloc and not freed, all threads together; -1 if unknown. */
    static native long inUse();
}
