package org.vqsort;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.List;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * VqSortTracker against the C interface: each reference file (written by
 * vqsort_jni_reference, see reference_frames.cpp for the layout) holds a seeded scene and
 * every record the C tracker returned for it. Replayed through the Java class with the same
 * options, every uid, slot, detection index, state, box and filtered box must come back bit
 * for bit, frame after frame; options the library rejects must be rejected with its message.
 */
@RunWith(Parameterized.class)
public class ReferenceFramesTest {
    private static final int NO_CONFIDENCE = 1, NO_CLASS = 2;
    private static final int STEP_FRAME = 0, STEP_RESET = 1, STEP_PREDICTED = 2;

    @Parameters(name = "{0}")
    public static Collection<Object[]> files() {
        String dir = System.getProperty("vqsort.reference.dir");
        if (dir == null) throw new IllegalStateException("-Dvqsort.reference.dir is not set");
        File[] found = new File(dir).listFiles((d, name) -> name.endsWith(".bin"));
        if (found == null || found.length == 0)
            throw new IllegalStateException("no reference files in " + dir);
        Arrays.sort(found);
        List<Object[]> out = new ArrayList<Object[]>();
        for (File f : found) out.add(new Object[] {f.getName(), f});
        return out;
    }

    private final File file;

    public ReferenceFramesTest(String name, File file) {
        this.file = file;
    }

    private static VqSortTracker.Options readOptions(ByteBuffer b) {
        VqSortTracker.Options o = new VqSortTracker.Options();
        o.firstUid = b.getLong();
        o.quiet = b.getInt() != 0;
        o.motion = b.getInt() != 0;
        o.maxAge = b.getInt();
        o.confirmHits = b.getInt();
        o.classAware = b.getInt() != 0;
        o.minConfidence = b.getFloat();
        o.cascade = b.getInt() != 0;
        o.minScore = b.getFloat();
        o.lowConfidence = b.getFloat();
        o.startConfidence = b.getFloat();
        o.frameRate = b.getFloat();
        o.maxAgeSeconds = b.getFloat();
        o.scaledNoise = b.getInt() != 0;
        o.recoverFrames = b.getInt();
        o.recoverSeconds = b.getFloat();
        o.recoverMinScore = b.getFloat();
        o.recoverSizeRatio = b.getFloat();
        o.coastDamping = b.getFloat();
        o.directionWeight = b.getFloat();
        return o;
    }

    // Every option field of a and b the same, floats bit for bit.
    private static void assertSameOptions(String what, VqSortTracker.Options a,
                                          VqSortTracker.Options b) {
        assertEquals(what + " firstUid", a.firstUid, b.firstUid);
        assertEquals(what + " quiet", a.quiet, b.quiet);
        assertEquals(what + " motion", a.motion, b.motion);
        assertEquals(what + " maxAge", a.maxAge, b.maxAge);
        assertEquals(what + " confirmHits", a.confirmHits, b.confirmHits);
        assertEquals(what + " classAware", a.classAware, b.classAware);
        assertBits(what + " minConfidence", a.minConfidence, b.minConfidence);
        assertEquals(what + " cascade", a.cascade, b.cascade);
        assertBits(what + " minScore", a.minScore, b.minScore);
        assertBits(what + " lowConfidence", a.lowConfidence, b.lowConfidence);
        assertBits(what + " startConfidence", a.startConfidence, b.startConfidence);
        assertBits(what + " frameRate", a.frameRate, b.frameRate);
        assertBits(what + " maxAgeSeconds", a.maxAgeSeconds, b.maxAgeSeconds);
        assertEquals(what + " scaledNoise", a.scaledNoise, b.scaledNoise);
        assertEquals(what + " recoverFrames", a.recoverFrames, b.recoverFrames);
        assertBits(what + " recoverSeconds", a.recoverSeconds, b.recoverSeconds);
        assertBits(what + " recoverMinScore", a.recoverMinScore, b.recoverMinScore);
        assertBits(what + " recoverSizeRatio", a.recoverSizeRatio, b.recoverSizeRatio);
        assertBits(what + " coastDamping", a.coastDamping, b.coastDamping);
        assertBits(what + " directionWeight", a.directionWeight, b.directionWeight);
    }

    private static float[] floats(ByteBuffer b, int n) {
        float[] v = new float[n];
        for (int i = 0; i < n; ++i) v[i] = b.getFloat();
        return v;
    }

    private static int[] ints(ByteBuffer b, int n) {
        int[] v = new int[n];
        for (int i = 0; i < n; ++i) v[i] = b.getInt();
        return v;
    }

    private static void assertBits(String what, float expected, float actual) {
        if (Float.floatToRawIntBits(expected) != Float.floatToRawIntBits(actual))
            fail(what + ": expected " + expected + " (0x"
                 + Integer.toHexString(Float.floatToRawIntBits(expected)) + "), got " + actual
                 + " (0x" + Integer.toHexString(Float.floatToRawIntBits(actual)) + ")");
    }

    @Test
    public void replaysBitForBit() throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(file.toPath()));
        b.order(ByteOrder.nativeOrder());
        byte[] magic = new byte[4];
        b.get(magic);
        assertEquals("VQJR", new String(magic, StandardCharsets.US_ASCII));
        assertEquals(4, b.getInt());
        VqSortTracker.Options o = readOptions(b);
        // Options() gives exactly the C interface's defaults.
        assertSameOptions("default", readOptions(b), new VqSortTracker.Options());
        // Options.preset gives exactly the C interface's presets, under the same names.
        int presets = b.getInt();
        List<String> names = new ArrayList<String>();
        for (int i = 0; i < presets; ++i) {
            byte[] name = new byte[b.getInt()];
            b.get(name);
            String n = new String(name, StandardCharsets.US_ASCII);
            names.add(n);
            assertSameOptions("preset " + n, readOptions(b), VqSortTracker.Options.preset(n));
        }
        assertEquals(names, Arrays.asList(VqSortTracker.Options.presetNames()));
        int createResult = b.getInt();
        byte[] message = new byte[b.getInt()];
        b.get(message);
        int steps = b.getInt();

        if (createResult != 0) {
            try {
                new VqSortTracker(o).close();
                fail("options rejected by the library were accepted");
            } catch (IllegalArgumentException e) {
                assertEquals(new String(message, StandardCharsets.UTF_8), e.getMessage());
            }
            return;
        }

        long tracks = 0, uidsPastTheRing = 0, confirmed = 0, predictedTracks = 0;
        int resets = 0, capped = 0, nullArrays = 0;
        float[] copied = new float[4 * VqSortTracker.MAX_TRACKS];
        float[] filtered = new float[4 * VqSortTracker.MAX_TRACKS];
        try (VqSortTracker t = new VqSortTracker(o)) {
            assertEquals(o.firstUid, t.nextUid());
            for (int step = 0; step < steps; ++step) {
                String at = file.getName() + " step " + step;
                int kind = b.getInt();
                if (kind == STEP_RESET) {
                    t.reset();
                    ++resets;
                    assertEquals(at, 0, t.count());
                } else {
                    boolean predicted = kind == STEP_PREDICTED;
                    assertTrue(at + ": step kind " + kind, predicted || kind == STEP_FRAME);
                    int m;
                    if (predicted) {
                        m = b.getInt();
                        assertEquals(at + ": predicted tracks", m, t.predict());
                        predictedTracks += m;
                    } else {
                        int flags = b.getInt();
                        int n = b.getInt();
                        float[] ltrb = floats(b, 4 * n);
                        float[] confidence = (flags & NO_CONFIDENCE) != 0 ? null : floats(b, n);
                        int[] classId = (flags & NO_CLASS) != 0 ? null : ints(b, n);
                        if (flags != 0) ++nullArrays;
                        if (n > 100) ++capped;
                        m = b.getInt();
                        assertEquals(at + ": tracks", m, t.update(ltrb, confidence, classId, n));
                    }
                    assertEquals(m, t.count());
                    assertEquals(m, t.copyBoxes(copied));
                    assertEquals(m, t.copyFilteredBoxes(filtered));
                    for (int i = 0; i < m; ++i) {
                        String tr = at + " track " + i;
                        assertEquals(tr + " uid", b.getLong(), t.uid(i));
                        if (t.uid(i) - o.firstUid >= VqSortTracker.MAX_TRACKS) ++uidsPastTheRing;
                        assertEquals(tr + " slot", b.getInt(), t.slot(i));
                        assertEquals(tr + " detection", b.getInt(), t.detectionIndex(i));
                        int state = b.getInt();
                        assertEquals(tr + " state", state & ~VqSortTracker.PREDICTED, t.state(i));
                        assertEquals(tr + " predicted", predicted, t.predicted(i));
                        assertEquals(tr + " predicted flag", predicted,
                                     (state & VqSortTracker.PREDICTED) != 0);
                        if (t.state(i) == VqSortTracker.CONFIRMED) ++confirmed;
                        assertEquals(tr + " hits", b.getInt(), t.hits(i));
                        assertEquals(tr + " timeSinceUpdate", b.getInt(), t.timeSinceUpdate(i));
                        assertEquals(tr + " classId", b.getInt(), t.classId(i));
                        assertBits(tr + " confidence", b.getFloat(), t.confidence(i));
                        assertBits(tr + " left", b.getFloat(), t.left(i));
                        assertBits(tr + " top", b.getFloat(), t.top(i));
                        assertBits(tr + " right", b.getFloat(), t.right(i));
                        assertBits(tr + " bottom", b.getFloat(), t.bottom(i));
                        assertBits(tr + " bulk left", t.left(i), copied[4 * i]);
                        assertBits(tr + " bulk top", t.top(i), copied[4 * i + 1]);
                        assertBits(tr + " bulk right", t.right(i), copied[4 * i + 2]);
                        assertBits(tr + " bulk bottom", t.bottom(i), copied[4 * i + 3]);
                        for (int k = 0; k < 4; ++k)
                            assertBits(tr + " filtered[" + k + "]", b.getFloat(),
                                       filtered[4 * i + k]);
                    }
                    tracks += m;
                }
                assertEquals(at + ": next uid", b.getLong(), t.nextUid());
            }
        }
        assertEquals("the whole file was read", 0, b.remaining());
        // The scene is meant to reach these; a reference without them proves less.
        assertTrue("tracks compared: " + tracks, tracks > 10000);
        assertTrue("confirmed tracks: " + confirmed, confirmed > tracks / 10);
        assertTrue("resets: " + resets, resets > 0);
        assertTrue("tracks after the ring wrapped: " + uidsPastTheRing, uidsPastTheRing > 0);
        assertTrue("frames past the cap: " + capped, capped > 0);
        assertTrue("frames without confidence or class arrays: " + nullArrays, nullArrays > 0);
        if (file.getName().startsWith("predicted"))
            assertTrue("predicted tracks: " + predictedTracks, predictedTracks > 10000);
    }
}
