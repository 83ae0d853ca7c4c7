package org.vqsort;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.Test;

/**
 * Trackers share nothing: many trackers driven from several threads at once give exactly the
 * results of the same scenes run one after another on one thread. Each tracker is used by one
 * thread at a time, and half of them change threads between frames (through the executor's
 * queue, which orders the hand-over).
 */
public class ThreadsTest {
    private static final int TRACKERS = 24;
    private static final int THREADS = 6;
    private static final int FRAMES = 1200;
    private static final int CHUNK = 100;  // frames per task when a tracker changes threads

    private static Transcript runAlone(List<TestScene.Frame> frames) {
        Transcript out = new Transcript();
        try (VqSortTracker t = new VqSortTracker()) {
            for (TestScene.Frame f : frames)
                out.addFrame(t, t.update(f.ltrb, f.confidence, f.classId, f.count));
        }
        return out;
    }

    @Test
    public void concurrentTrackersMatchSequentialRuns() throws Exception {
        List<List<TestScene.Frame>> scenes = new ArrayList<List<TestScene.Frame>>();
        List<Transcript> expected = new ArrayList<Transcript>();
        for (int s = 0; s < TRACKERS; ++s) {
            scenes.add(TestScene.generate(1000 + s, FRAMES));
            expected.add(runAlone(scenes.get(s)));
        }

        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        try {
            final CountDownLatch start = new CountDownLatch(1);
            List<Future<Transcript>> whole = new ArrayList<Future<Transcript>>();
            List<VqSortTracker> migrating = new ArrayList<VqSortTracker>();
            List<Transcript> migrated = new ArrayList<Transcript>();
            for (int s = 0; s < TRACKERS; s += 2) {
                final List<TestScene.Frame> frames = scenes.get(s);
                whole.add(pool.submit(() -> {
                    start.await();
                    return runAlone(frames);
                }));
                migrating.add(new VqSortTracker());
                migrated.add(new Transcript());
            }
            start.countDown();
            // The odd scenes run in chunks, each chunk a task of its own on whichever thread
            // is free; a tracker's next chunk starts only after its previous one finished.
            for (int c = 0; c < FRAMES; c += CHUNK) {
                List<Future<?>> round = new ArrayList<Future<?>>();
                for (int k = 0; k < migrating.size(); ++k) {
                    final VqSortTracker t = migrating.get(k);
                    final Transcript tr = migrated.get(k);
                    final List<TestScene.Frame> frames =
                        scenes.get(2 * k + 1).subList(c, c + CHUNK);
                    round.add(pool.submit(() -> {
                        for (TestScene.Frame f : frames)
                            tr.addFrame(t, t.update(f.ltrb, f.confidence, f.classId, f.count));
                    }));
                }
                for (Future<?> f : round) f.get();
            }
            for (int k = 0; k < whole.size(); ++k) {
                Transcript got = whole.get(k).get();
                Transcript want = expected.get(2 * k);
                assertTrue("scene " + 2 * k + " has tracks", want.tracks > FRAMES);
                assertEquals("scene " + 2 * k, want.digest, got.digest);
                assertEquals(want.tracks, got.tracks);
            }
            for (int k = 0; k < migrating.size(); ++k) {
                migrating.get(k).close();
                Transcript want = expected.get(2 * k + 1);
                assertEquals("scene " + (2 * k + 1), want.digest, migrated.get(k).digest);
                assertEquals(want.tracks, migrated.get(k).tracks);
            }
        } finally {
            pool.shutdown();
            assertTrue(pool.awaitTermination(60, TimeUnit.SECONDS));
        }
    }

    // A frame at the input cap: 1024 boxes, of which the tracker keeps 100, so that an update
    // spends long enough in native code for another call to arrive meanwhile.
    private static TestScene.Frame crowd() {
        int n = VqSortTracker.MAX_DETECTIONS_PER_UPDATE;
        float[] ltrb = new float[4 * n];
        float[] confidence = new float[n];
        for (int i = 0; i < n; ++i) {
            float x = 40 * (i % 32), y = 40 * (i / 32);
            ltrb[4 * i] = x;
            ltrb[4 * i + 1] = y;
            ltrb[4 * i + 2] = x + 30;
            ltrb[4 * i + 3] = y + 30;
            confidence[i] = (i * 37 % 101) / 101f;
        }
        return new TestScene.Frame(ltrb, confidence, null, n);
    }

    private static boolean overlapRefused(IllegalStateException e) {
        return e.getMessage().startsWith("another call on this tracker is in progress");
    }

    // Time the overlap tests give the threads to meet; they stop as soon as they have.
    private static final long MEET_MILLIS = 20_000;

    /**
     * Calls that overlap on one tracker (update with update, reset and nextUid) never run the
     * native tracker on two threads at once: the later one throws IllegalStateException and
     * changes nothing, and the tracker afterwards tracks exactly as a fresh one.
     */
    @Test
    public void overlappingCallsOnOneTrackerAreRefused() throws Exception {
        final TestScene.Frame crowd = crowd();
        final VqSortTracker t = new VqSortTracker();
        final AtomicInteger refused = new AtomicInteger(), done = new AtomicInteger();
        final List<Throwable> failures =
            java.util.Collections.synchronizedList(new ArrayList<Throwable>());
        final long deadline = System.currentTimeMillis() + MEET_MILLIS;
        List<Thread> threads = new ArrayList<Thread>();
        for (int k = 0; k < 3; ++k) {
            final int role = k;
            threads.add(new Thread(() -> {
                while (refused.get() < 50 && System.currentTimeMillis() < deadline) {
                    try {
                        if (role < 2) t.update(crowd.ltrb, crowd.confidence, null, crowd.count);
                        else if (done.get() % 2 == 0) t.nextUid();
                        else t.reset();
                        done.incrementAndGet();
                    } catch (IllegalStateException e) {
                        if (overlapRefused(e)) refused.incrementAndGet();
                        else failures.add(e);
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                }
            }));
        }
        for (Thread th : threads) th.start();
        for (Thread th : threads) th.join();
        assertEquals("unexpected exceptions: " + failures, 0, failures.size());
        assertTrue("overlapping calls refused: " + refused.get() + " of " + done.get(),
                   refused.get() > 0);
        List<TestScene.Frame> scene = TestScene.generate(77, 300);
        Transcript after = new Transcript();
        t.reset();
        for (TestScene.Frame f : scene)
            after.addFrame(t, t.update(f.ltrb, f.confidence, f.classId, f.count));
        t.close();
        assertEquals(runAlone(scene).digest, after.digest);
    }

    /**
     * close() from another thread during an update never throws and never releases the native
     * tracker under it: the tracker counts as closed at once, the update in flight finishes
     * with its own result (the count a tracker alone gives for that frame) and releases the
     * native tracker as it returns, once; the updating thread then sees a closed tracker.
     */
    @Test
    public void closeDuringAnUpdateIsCarriedOutByThatUpdate() throws Exception {
        final TestScene.Frame crowd = crowd();
        // What a tracker alone returns for the crowd frame, frame after frame.
        final int[] expected = new int[64];
        try (VqSortTracker alone = new VqSortTracker()) {
            for (int k = 0; k < expected.length; ++k)
                expected[k] = alone.update(crowd.ltrb, crowd.confidence, null, crowd.count);
        }
        int deferred = 0, rounds = 0;
        final int live = VqSortTracker.nativeLiveCount();
        long deadline = System.currentTimeMillis() + MEET_MILLIS;
        while ((deferred < 20 || rounds < 50) && System.currentTimeMillis() < deadline) {
            ++rounds;
            final VqSortTracker t = new VqSortTracker();
            final AtomicInteger updates = new AtomicInteger();
            final Throwable[] ended = new Throwable[1];
            final boolean[] wrong = new boolean[1];
            Thread worker = new Thread(() -> {
                for (int k = 0;; ++k) {
                    try {
                        int n = t.update(crowd.ltrb, crowd.confidence, null, crowd.count);
                        if (n != expected[Math.min(k, expected.length - 1)]) wrong[0] = true;
                        updates.incrementAndGet();
                        if (n > 0) t.uid(n - 1);  // read-back of a closed tracker throws
                    } catch (Throwable e) {
                        ended[0] = e;
                        return;
                    }
                }
            });
            worker.start();
            while (updates.get() == 0 && worker.isAlive()) Thread.yield();
            // Vary the moment the close comes, so that some meet an update and some do not.
            for (int spin = rounds % 7 * 50; spin > 0; --spin) Thread.yield();
            t.close();  // never throws
            assertTrue(t.isClosed());
            if (t.releasePending()) ++deferred;
            t.close();  // a second close, maybe still during that update: harmless
            worker.join();
            assertTrue("the worker ended with " + ended[0],
                       ended[0] instanceof IllegalStateException
                           && "the tracker is closed".equals(ended[0].getMessage()));
            assertTrue("an update in flight gave another result", !wrong[0]);
            assertTrue(t.isClosed());
            assertTrue(!t.releasePending());
            assertEquals("native trackers alive after round " + rounds, live,
                         VqSortTracker.nativeLiveCount());
        }
        assertTrue("no close arrived during an update in " + rounds + " rounds", deferred > 0);
    }
}
