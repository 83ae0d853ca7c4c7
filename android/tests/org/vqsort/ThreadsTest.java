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
                    final List<TestScene.Frame> frames = scenes.get(2 * k + 1).subList(c, c + CHUNK);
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
}
