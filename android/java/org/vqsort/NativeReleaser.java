package org.vqsort;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;

/**
 * Releases the native tracker of a {@link VqSortTracker} that became unreachable without
 * {@code close()}: each tracker's handle is a phantom reference to it, and one daemon thread
 * releases the handles that the garbage collector enqueues.
 *
 * <p>This is what {@code java.lang.ref.Cleaner} does, written out because Android has that
 * class only from API level 33 and the library supports older devices.
 */
final class NativeReleaser {
    private NativeReleaser() {}

    private static final ReferenceQueue<Object> QUEUE = new ReferenceQueue<Object>();
    // Registered handles are linked into a list under LOCK, which keeps them (not their
    // trackers) reachable until they are released.
    private static final Object LOCK = new Object();
    private static Handle first;
    private static Thread thread;

    /** A native tracker pointer, released at most once. */
    static final class Handle extends PhantomReference<Object> {
        // Volatile so that a check for a closed tracker costs a plain load; release() is the
        // one writer after construction.
        private volatile long ptr;
        private Handle prev, next;

        Handle(Object owner, long ptr) {
            super(owner, QUEUE);
            this.ptr = ptr;
        }

        /** The native pointer, 0 once released. */
        long pointer() {
            return ptr;
        }

        boolean isReleased() {
            return pointer() == 0;
        }

        /** Releases the native tracker if that has not happened yet. */
        void release() {
            long p;
            synchronized (this) {
                p = ptr;
                ptr = 0;
            }
            if (p == 0) return;
            unlink(this);
            VqSortTracker.nativeDestroy(p);
        }
    }

    /** A handle for ptr, released when owner becomes phantom reachable unless sooner. */
    static Handle register(Object owner, long ptr) {
        Handle h = new Handle(owner, ptr);
        synchronized (LOCK) {
            h.next = first;
            if (first != null) first.prev = h;
            first = h;
            if (thread == null) {
                thread = new Thread(NativeReleaser::drain, "vqsort-releaser");
                thread.setDaemon(true);
                thread.start();
            }
        }
        return h;
    }

    private static void unlink(Handle h) {
        synchronized (LOCK) {
            if (h.prev != null) h.prev.next = h.next;
            else if (first == h) first = h.next;
            if (h.next != null) h.next.prev = h.prev;
            h.prev = h.next = null;
        }
    }

    private static void drain() {
        for (;;) {
            try {
                ((Handle) QUEUE.remove()).release();
            } catch (InterruptedException e) {
                // Nothing interrupts this thread on purpose; keep serving the queue.
            }
        }
    }
}
