package org.vqsort;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.util.List;
import org.junit.Test;

/**
 * Every rejected argument throws the documented exception and changes nothing: the tracker
 * keeps its last frame's results and goes on exactly like a twin that never saw the call.
 * A closed tracker refuses everything but close().
 */
public class ArgumentsTest {
    interface Call {
        void run(VqSortTracker t);
    }

    private static final class Case {
        final String name;
        final Class<? extends Throwable> expected;
        final Call call;

        Case(String name, Class<? extends Throwable> expected, Call call) {
            this.name = name;
            this.expected = expected;
            this.call = call;
        }
    }

    private static Case rejects(String name, Class<? extends Throwable> expected, Call call) {
        return new Case(name, expected, call);
    }

    private static final float[] BOX3 = {10, 10, 50, 90, 100, 10, 140, 90, 200, 10, 240, 90};
    private static final float[] CONF3 = {0.9f, 0.8f, 0.7f};
    private static final int[] CLASS3 = {0, 1, 2};
    private static final int BIG = VqSortTracker.MAX_DETECTIONS_PER_UPDATE + 1;

    private static final Case[] BAD_CALLS = {
        rejects("negative count", IllegalArgumentException.class,
                t -> t.update(BOX3, CONF3, CLASS3, -1)),
        rejects("count past the most per update", IllegalArgumentException.class,
                t -> t.update(new float[4 * BIG], null, null, BIG)),
        rejects("null boxes with a count", IllegalArgumentException.class,
                t -> t.update(null, CONF3, CLASS3, 1)),
        rejects("boxes one float short", IllegalArgumentException.class,
                t -> t.update(new float[11], CONF3, CLASS3, 3)),
        rejects("confidence short", IllegalArgumentException.class,
                t -> t.update(BOX3, new float[2], CLASS3, 3)),
        rejects("class ids short", IllegalArgumentException.class,
                t -> t.update(BOX3, CONF3, new int[2], 3)),
        rejects("NaN confidence", IllegalArgumentException.class,
                t -> t.update(BOX3, new float[] {0.5f, Float.NaN, 0.5f}, CLASS3, 3)),
        rejects("NaN confidence past the cap's kept detections", IllegalArgumentException.class,
                t -> {
                    float[] ltrb = new float[4 * 150];
                    float[] conf = new float[150];
                    for (int i = 0; i < 150; ++i) {
                        ltrb[4 * i] = ltrb[4 * i + 1] = 20 * i;
                        ltrb[4 * i + 2] = ltrb[4 * i + 3] = 20 * i + 10;
                        conf[i] = 0.9f;
                    }
                    conf[149] = Float.NaN;
                    t.update(ltrb, conf, null, 150);
                }),
        rejects("bulk copy into null", IllegalArgumentException.class, t -> t.copyBoxes(null)),
        rejects("bulk copy too small", IllegalArgumentException.class,
                t -> t.copyBoxes(new float[4 * t.count() - 1])),
        rejects("filtered copy too small", IllegalArgumentException.class,
                t -> t.copyFilteredBoxes(new float[4 * t.count() - 1])),
        rejects("negative index", IndexOutOfBoundsException.class, t -> t.uid(-1)),
        rejects("index past the frame's tracks", IndexOutOfBoundsException.class,
                t -> t.left(t.count())),
        rejects("index past the frame's tracks", IndexOutOfBoundsException.class,
                t -> t.slot(t.count())),
    };

    private static void assertSameResults(String what, VqSortTracker expected,
                                          VqSortTracker actual) {
        Transcript a = new Transcript(), b = new Transcript();
        a.addFrame(expected, expected.count());
        b.addFrame(actual, actual.count());
        assertEquals(what + ": count", expected.count(), actual.count());
        assertEquals(what + ": results", a.digest, b.digest);
        assertEquals(what + ": next uid", expected.nextUid(), actual.nextUid());
    }

    @Test
    public void rejectedCallsThrowAndChangeNothing() {
        List<TestScene.Frame> frames = TestScene.generate(7, 40);
        for (Case c : BAD_CALLS) {
            try (VqSortTracker t = new VqSortTracker(); VqSortTracker twin = new VqSortTracker()) {
                for (int f = 0; f < 20; ++f) {
                    TestScene.Frame fr = frames.get(f);
                    t.update(fr.ltrb, fr.confidence, fr.classId, fr.count);
                    twin.update(fr.ltrb, fr.confidence, fr.classId, fr.count);
                }
                assertTrue(c.name + ": the scene has tracks", t.count() > 3);
                try {
                    c.call.run(t);
                    fail(c.name + ": no exception");
                } catch (Throwable e) {
                    assertEquals(c.name + ": " + e, c.expected, e.getClass());
                    assertNotNull(c.name + ": a message", e.getMessage());
                    assertFalse(c.name + ": a message", e.getMessage().isEmpty());
                }
                assertSameResults(c.name + ", right after", twin, t);
                for (int f = 20; f < 40; ++f) {
                    TestScene.Frame fr = frames.get(f);
                    t.update(fr.ltrb, fr.confidence, fr.classId, fr.count);
                    twin.update(fr.ltrb, fr.confidence, fr.classId, fr.count);
                    assertSameResults(c.name + ", frame " + f, twin, t);
                }
            }
        }
    }

    @Test
    public void boundaryArgumentsAreAccepted() {
        try (VqSortTracker t = new VqSortTracker()) {
            assertEquals(0, t.update(null, null, null, 0));
            assertEquals(0, t.update(new float[0], new float[0], new int[0], 0));
            // Arrays longer than the count: only the first count entries are read.
            float[] ltrb = {10, 10, 50, 90, Float.NaN, 0, 0, 0};
            assertEquals(1, t.update(ltrb, new float[] {0.5f, Float.NaN}, new int[] {4, 5}, 1));
            assertEquals(4, t.classId(0));
            assertEquals(0.5f, t.confidence(0), 0f);
            assertEquals(1, t.copyBoxes(new float[4]));
            // The most per update: 1024 separate boxes, the 100 most confident tracked.
            int n = VqSortTracker.MAX_DETECTIONS_PER_UPDATE;
            float[] many = new float[4 * n];
            float[] conf = new float[n];
            for (int i = 0; i < n; ++i) {
                many[4 * i] = many[4 * i + 1] = 20 * i;
                many[4 * i + 2] = many[4 * i + 3] = 20 * i + 10;
                conf[i] = i % 10 == 3 ? 0.9f : 0.1f;
            }
            t.reset();
            assertEquals(VqSortTracker.MAX_TRACKS, t.update(many, conf, null, n));
            for (int i = 0; i < VqSortTracker.MAX_TRACKS; ++i)
                assertEquals(10 * i + 3, t.detectionIndex(i));
        }
    }

    @Test
    public void nullArraysMeanFullConfidenceAndClassZero() {
        try (VqSortTracker t = new VqSortTracker()) {
            assertEquals(3, t.update(BOX3, null, null, 3));
            for (int i = 0; i < 3; ++i) {
                assertEquals(1.0f, t.confidence(i), 0f);
                assertEquals(0, t.classId(i));
            }
        }
        VqSortTracker.Options o = new VqSortTracker.Options();
        o.minConfidence = 1.0f;  // keeps confidence 1, drops what is below
        try (VqSortTracker t = new VqSortTracker(o)) {
            assertEquals(3, t.update(BOX3, null, CLASS3, 3));
            assertEquals(0, t.update(BOX3, CONF3, CLASS3, 3));
        }
    }

    interface Edit {
        void apply(VqSortTracker.Options o);
    }

    @Test
    public void badOptionsAreRejected() {
        Object[][] table = {
            {"maxAge below its range", (Edit) o -> o.maxAge = VqSortTracker.MAX_AGE_MIN - 1},
            {"maxAge above its range", (Edit) o -> o.maxAge = VqSortTracker.MAX_AGE_MAX + 1},
            {"confirmHits below its range",
             (Edit) o -> o.confirmHits = VqSortTracker.CONFIRM_HITS_MIN - 1},
            {"confirmHits above its range",
             (Edit) o -> o.confirmHits = VqSortTracker.CONFIRM_HITS_MAX + 1},
            {"NaN minConfidence", (Edit) o -> o.minConfidence = Float.NaN},
            {"minScore of 1", (Edit) o -> o.minScore = 1f},
            {"negative minScore", (Edit) o -> o.minScore = -0.01f},
            {"lowConfidence without a minConfidence above it", (Edit) o -> o.lowConfidence = 0.2f},
            {"NaN startConfidence", (Edit) o -> o.startConfidence = Float.NaN},
        };
        int before = VqSortTracker.nativeLiveCount();
        for (Object[] row : table) {
            String name = (String) row[0];
            VqSortTracker.Options o = new VqSortTracker.Options();
            ((Edit) row[1]).apply(o);
            try {
                new VqSortTracker(o).close();
                fail(name + ": accepted");
            } catch (IllegalArgumentException e) {
                assertFalse(name, e.getMessage().isEmpty());
            }
            assertEquals(name + ": nothing left allocated", before,
                         VqSortTracker.nativeLiveCount());
        }
        try {
            new VqSortTracker(null);
            fail("null options accepted");
        } catch (NullPointerException e) {
            // documented
        }
    }

    @Test
    public void presetsComeFromTheLibraryAndFieldsOverrideThem() {
        assertArrayEquals(new String[] {"default", "mot", "general"},
                          VqSortTracker.Options.presetNames());
        VqSortTracker.Options d = VqSortTracker.Options.preset("default");
        VqSortTracker.Options plain = new VqSortTracker.Options();
        assertEquals(plain.cascade, d.cascade);
        assertEquals(plain.maxAge, d.maxAge);
        assertEquals(Float.floatToRawIntBits(plain.lowConfidence),
                     Float.floatToRawIntBits(d.lowConfidence));
        for (String bad : new String[] {"", "MOT", "fast"}) {
            try {
                VqSortTracker.Options.preset(bad);
                fail("preset '" + bad + "' accepted");
            } catch (IllegalArgumentException e) {
                assertTrue(e.getMessage(), e.getMessage().contains("'default', 'mot', 'general'"));
            }
        }
        VqSortTracker.Options mot = VqSortTracker.Options.preset("mot");
        mot.minScore = 0.3f;
        mot.firstUid = 40;
        try (VqSortTracker t = new VqSortTracker(mot)) {
            assertEquals(40, t.nextUid());
            assertEquals(3, t.update(BOX3, new float[] {1f, 1f, 1f}, CLASS3, 3));
        }
    }

    @Test
    public void defaultsAndEdgeOptionsAreAccepted() {
        VqSortTracker.Options o = new VqSortTracker.Options();
        assertEquals(1, o.firstUid);
        assertTrue(o.quiet);
        assertFalse(o.motion);
        assertEquals(30, o.maxAge);
        assertEquals(3, o.confirmHits);
        assertFalse(o.classAware);
        assertEquals(Float.NEGATIVE_INFINITY, o.minConfidence, 0f);
        // The ends of every range are valid, with the library as with these constants.
        Object[][] ends = {
            {"maxAge at its minimum", (Edit) e -> e.maxAge = VqSortTracker.MAX_AGE_MIN},
            {"maxAge at its maximum", (Edit) e -> e.maxAge = VqSortTracker.MAX_AGE_MAX},
            {"confirmHits at its minimum",
             (Edit) e -> e.confirmHits = VqSortTracker.CONFIRM_HITS_MIN},
            {"confirmHits at its maximum",
             (Edit) e -> e.confirmHits = VqSortTracker.CONFIRM_HITS_MAX},
        };
        for (Object[] row : ends) {
            VqSortTracker.Options edge = new VqSortTracker.Options();
            ((Edit) row[1]).apply(edge);
            try (VqSortTracker t = new VqSortTracker(edge)) {
                assertEquals((String) row[0], 3, t.update(BOX3, CONF3, CLASS3, 3));
            }
        }
        // firstUid is an unsigned 64-bit number: the sign bit passes through.
        o.firstUid = Long.MIN_VALUE + 5;
        try (VqSortTracker t = new VqSortTracker(o)) {
            assertEquals(Long.MIN_VALUE + 5, t.nextUid());
            assertEquals(3, t.update(BOX3, CONF3, CLASS3, 3));
            assertEquals(Long.MIN_VALUE + 7, t.uid(2));
        }
        o.minConfidence = Float.POSITIVE_INFINITY;
        try (VqSortTracker t = new VqSortTracker(o)) {
            assertEquals(0, t.update(BOX3, CONF3, CLASS3, 3));
        }
        o.minConfidence = 0.75f;
        o.firstUid = 1L << 40;
        try (VqSortTracker t = new VqSortTracker(o)) {
            assertEquals(2, t.update(BOX3, CONF3, CLASS3, 3));
            assertEquals(1L << 40, t.uid(0));
            assertEquals((1L << 40) + 1, t.uid(1));
            assertEquals(1, t.detectionIndex(1));
            t.reset();
            assertEquals(1L << 40, t.nextUid());
        }
    }

    @Test
    public void closedTrackerRefusesEverythingButClose() {
        Case[] calls = {
            rejects("update", IllegalStateException.class, t -> t.update(BOX3, CONF3, CLASS3, 3)),
            rejects("empty update", IllegalStateException.class,
                    t -> t.update(null, null, null, 0)),
            rejects("predict", IllegalStateException.class, VqSortTracker::predict),
            rejects("predicted", IllegalStateException.class, t -> t.predicted(0)),
            rejects("reset", IllegalStateException.class, VqSortTracker::reset),
            rejects("nextUid", IllegalStateException.class, VqSortTracker::nextUid),
            rejects("count", IllegalStateException.class, VqSortTracker::count),
            rejects("uid", IllegalStateException.class, t -> t.uid(0)),
            rejects("slot", IllegalStateException.class, t -> t.slot(0)),
            rejects("detectionIndex", IllegalStateException.class, t -> t.detectionIndex(0)),
            rejects("state", IllegalStateException.class, t -> t.state(0)),
            rejects("hits", IllegalStateException.class, t -> t.hits(0)),
            rejects("timeSinceUpdate", IllegalStateException.class, t -> t.timeSinceUpdate(0)),
            rejects("classId", IllegalStateException.class, t -> t.classId(0)),
            rejects("confidence", IllegalStateException.class, t -> t.confidence(0)),
            rejects("left", IllegalStateException.class, t -> t.left(0)),
            rejects("top", IllegalStateException.class, t -> t.top(0)),
            rejects("right", IllegalStateException.class, t -> t.right(0)),
            rejects("bottom", IllegalStateException.class, t -> t.bottom(0)),
            rejects("copyBoxes", IllegalStateException.class, t -> t.copyBoxes(new float[400])),
            rejects("copyFilteredBoxes", IllegalStateException.class,
                    t -> t.copyFilteredBoxes(new float[400])),
        };
        int before = VqSortTracker.nativeLiveCount();
        for (Case c : calls) {
            VqSortTracker t = new VqSortTracker();
            assertEquals(3, t.update(BOX3, CONF3, CLASS3, 3));
            assertFalse(t.isClosed());
            t.close();
            assertTrue(t.isClosed());
            assertEquals(c.name + ": released", before, VqSortTracker.nativeLiveCount());
            try {
                c.call.run(t);
                fail(c.name + ": no exception after close");
            } catch (Throwable e) {
                assertEquals(c.name + ": " + e, c.expected, e.getClass());
            }
            t.close();  // idempotent
            assertEquals(c.name + ": released once", before, VqSortTracker.nativeLiveCount());
        }
    }
}
