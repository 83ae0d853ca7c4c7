package org.vqsort;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.Test;

/**
 * When native memory runs out, the constructor throws OutOfMemoryError (not a crash), leaves
 * nothing half-made behind, and trackers work again once memory is back.
 *
 * Runs only in a JVM whose data segment is limited (CTest starts it under `ulimit -d` and sets
 * -Dvqsort.native.limited=true), so that native allocations fail long before the machine's
 * memory does; elsewhere it is skipped.
 */
public class OutOfMemoryTest {
    // With the limit CTest sets, allocation fails after about a thousand trackers.
    private static final int MOST_TRACKERS = 20000;

    @Test
    public void runningOutOfNativeMemoryThrowsAndRecovers() {
        assumeTrue("needs a JVM with a limited data segment",
                   Boolean.getBoolean("vqsort.native.limited"));
        // A failed nothrow allocation throws inside the C++ runtime, and a thread's first
        // exception needs memory of its own: set up here while memory is plentiful.
        assertTrue(NativeHeap.primeExceptions());
        // The runner formats the elapsed time once the test is over, loading locale classes;
        // memory the trackers free need not go back to the system (the data limit still counts
        // it), so those classes are loaded here, before native memory runs out.
        assertNotNull(java.text.NumberFormat.getInstance().format(1.5));
        int before = VqSortTracker.nativeLiveCount();
        List<VqSortTracker> kept = new ArrayList<VqSortTracker>();
        OutOfMemoryError thrown = null;
        long javaHeapFree = 0;
        try {
            while (kept.size() < MOST_TRACKERS) kept.add(new VqSortTracker());
        } catch (OutOfMemoryError e) {
            thrown = e;
            javaHeapFree = Runtime.getRuntime().maxMemory() - Runtime.getRuntime().totalMemory()
                + Runtime.getRuntime().freeMemory();
        }
        int made = kept.size();
        assertNotNull("no OutOfMemoryError after " + made + " trackers", thrown);
        // The native side ran out, not the Java heap.
        assertTrue("Java heap free: " + javaHeapFree, javaHeapFree > 4 * 1024 * 1024);
        assertNotNull(thrown.getMessage());
        assertTrue(made > 0);
        // A failed construction leaves no native tracker behind.
        assertEquals(before + made, VqSortTracker.nativeLiveCount());
        for (VqSortTracker t : kept) {
            assertEquals(1, t.update(new float[] {1, 2, 30, 40}, null, null, 1));
            t.close();
        }
        kept.clear();
        assertEquals(before, VqSortTracker.nativeLiveCount());
        try (VqSortTracker t = new VqSortTracker()) {
            assertEquals(2, t.update(new float[] {1, 2, 30, 40, 50, 2, 80, 40}, null, null, 2));
            assertEquals(1, t.uid(0));
        }
    }
}
