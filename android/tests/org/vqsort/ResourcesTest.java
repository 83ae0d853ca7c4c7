package org.vqsort;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import org.junit.Test;

/**
 * A long run allocates nothing per frame (update or predict), on the Java heap or natively,
 * and a tracker that is never closed is released once it is unreachable.
 */
public class ResourcesTest {
    private static final int SCENE_FRAMES = 2000;

    // Resident pages of this process, from /proc/self/statm, in bytes (assuming 4 KiB pages
    // is enough for a margin test).
    private static long residentBytes() throws IOException {
        String statm = new String(Files.readAllBytes(Paths.get("/proc/self/statm")),
                                  StandardCharsets.US_ASCII);
        return Long.parseLong(statm.trim().split("\\s+")[1]) * 4096;
    }

    // Every third frame is one the detector skipped (predict), the rest go to update: both
    // kinds of frame are held to the same limits.
    private static void run(VqSortTracker t, List<TestScene.Frame> frames, int rounds,
                            Transcript out) {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < frames.size(); ++i) {
                TestScene.Frame f = frames.get(i);
                if (i % 3 == 2) out.addFrame(t, t.predict());
                else out.addFrame(t, t.update(f.ltrb, f.confidence, f.classId, f.count));
            }
            t.reset();
        }
    }

    @Test
    public void framesAllocateNothingOnTheJavaHeap() {
        java.lang.management.ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        assumeTrue("per-thread allocation counts", mx instanceof com.sun.management.ThreadMXBean);
        com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) mx;
        assumeTrue(threads.isThreadAllocatedMemorySupported());
        threads.setThreadAllocatedMemoryEnabled(true);
        long self = Thread.currentThread().getId();

        List<TestScene.Frame> frames = TestScene.generate(42, SCENE_FRAMES);
        Transcript warm = new Transcript(), measured = new Transcript();
        try (VqSortTracker t = new VqSortTracker()) {
            run(t, frames, 3, warm);  // class loading and compilation settle
            long before = threads.getThreadAllocatedBytes(self);
            run(t, frames, 10, measured);
            long allocated = threads.getThreadAllocatedBytes(self) - before;
            assertTrue("tracks read back: " + measured.tracks, measured.tracks > 10 * SCENE_FRAMES);
            // 20,000 frames: a single object per frame would be 320 KB.
            assertTrue("allocated " + allocated + " bytes over " + measured.frames + " frames",
                       allocated < 16 * 1024);
        }
    }

    @Test
    public void framesDoNotGrowNativeMemory() throws IOException {
        assumeTrue("malloc statistics", NativeHeap.inUse() >= 0);
        List<TestScene.Frame> frames = TestScene.generate(43, SCENE_FRAMES);
        Transcript out = new Transcript();
        final int blocks = 10, roundsPerBlock = 10;
        long[] growth = new long[blocks];
        try (VqSortTracker t = new VqSortTracker()) {
            run(t, frames, 10, out);
            long residentBefore = residentBytes();
            long heap = NativeHeap.inUse();
            for (int k = 0; k < blocks; ++k) {
                run(t, frames, roundsPerBlock, out);
                long now = NativeHeap.inUse();
                growth[k] = now - heap;
                heap = now;
            }
            long residentGrown = residentBytes() - residentBefore;
            assertTrue("tracks read back: " + out.tracks, out.tracks > 100 * SCENE_FRAMES);
            // The JVM's own threads allocate and free meanwhile (a compiler thread may give back
            // megabytes at once), so the test looks at the typical block: a leak of one byte per
            // frame would add 20 KB to every block of 20,000 frames.
            long[] sorted = growth.clone();
            Arrays.sort(sorted);
            assertTrue("malloc heap growth per block of 20,000 frames: " + Arrays.toString(growth),
                       sorted[blocks / 2] < 16 * 1024);
            assertTrue("resident size grew by " + residentGrown + " bytes over 200,000 frames",
                       residentGrown < 4 * 1024 * 1024);
        }
    }

    @Test
    public void unclosedTrackersAreReleased() throws InterruptedException {
        int before = VqSortTracker.nativeLiveCount();
        VqSortTracker[] dropped = new VqSortTracker[50];
        for (int i = 0; i < dropped.length; ++i) {
            dropped[i] = new VqSortTracker();
            assertEquals(1, dropped[i].update(new float[] {1, 2, 3, 4}, null, null, 1));
        }
        assertEquals(before + dropped.length, VqSortTracker.nativeLiveCount());
        dropped = null;
        // The releaser thread frees them once the collector has found them; give it time.
        for (int i = 0; i < 200 && VqSortTracker.nativeLiveCount() > before; ++i) {
            System.gc();
            Thread.sleep(50);
        }
        assertEquals(before, VqSortTracker.nativeLiveCount());
        // A closed tracker is not released a second time when it is collected later.
        VqSortTracker closed = new VqSortTracker();
        closed.close();
        closed = null;
        for (int i = 0; i < 10; ++i) {
            System.gc();
            Thread.sleep(20);
        }
        assertEquals(before, VqSortTracker.nativeLiveCount());
    }
}
