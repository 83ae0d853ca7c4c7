package org.vqsort;

import java.util.ArrayList;
import java.util.List;

/**
 * Seeded frames for the tests: objects that walk, stop, leave and come back, seen by a detector
 * that misses some and adds false alarms, with a crowd past the 100-detection cap now and then.
 * The frames are generated up front, so replaying them allocates nothing.
 */
final class TestScene {
    static final class Frame {
        final float[] ltrb;
        final float[] confidence;
        final int[] classId;
        final int count;

        Frame(float[] ltrb, float[] confidence, int[] classId, int count) {
            this.ltrb = ltrb;
            this.confidence = confidence;
            this.classId = classId;
            this.count = count;
        }
    }

    private long state;

    private TestScene(long seed) {
        state = seed;
    }

    // splitmix64
    private long next() {
        long z = (state += 0x9E3779B97F4A7C15L);
        z = (z ^ (z >>> 30)) * 0xBF58476D1CE4E5B9L;
        z = (z ^ (z >>> 27)) * 0x94D049BB133111EBL;
        return z ^ (z >>> 31);
    }

    private float uniform() {
        return (next() >>> 40) / (float) (1 << 24);
    }

    private int below(int n) {
        return (int) Long.remainderUnsigned(next(), n);
    }

    /** frames frames of the scene of this seed. */
    static List<Frame> generate(long seed, int frames) {
        TestScene s = new TestScene(seed);
        List<Frame> out = new ArrayList<Frame>(frames);
        List<float[]> objects = new ArrayList<float[]>();  // x, y, w, h, vx, class
        for (int f = 0; f < frames; ++f) {
            int target = (f / 150) % 5 == 2 ? 130 : 20;
            while (objects.size() < target && s.below(4) != 0) {
                float w = 20 + 50 * s.uniform();
                objects.add(new float[] {1280 * s.uniform(), 720 * s.uniform(), w,
                                         w * (1.5f + s.uniform()), 8 * (s.uniform() - 0.5f),
                                         s.below(3)});
            }
            for (int i = objects.size() - 1; i >= 0; --i) {
                float[] o = objects.get(i);
                o[0] += o[4];
                if (o[0] < -60 || o[0] > 1340 || (objects.size() > target && s.below(8) == 0))
                    objects.remove(i);
            }
            int cap = objects.size() + 3;
            float[] ltrb = new float[4 * cap];
            float[] confidence = new float[cap];
            int[] classId = new int[cap];
            int n = 0;
            for (float[] o : objects) {
                if (s.below(100) < 7) continue;
                float jx = s.uniform() - 0.5f, jy = s.uniform() - 0.5f;
                ltrb[4 * n] = o[0] + jx;
                ltrb[4 * n + 1] = o[1] + jy;
                ltrb[4 * n + 2] = o[0] + jx + o[2];
                ltrb[4 * n + 3] = o[1] + jy + o[3];
                confidence[n] = 0.3f + 0.7f * s.uniform();
                classId[n] = (int) o[5];
                ++n;
            }
            for (int k = s.below(4); k > 0; --k, ++n) {
                float x = 1280 * s.uniform(), y = 720 * s.uniform();
                ltrb[4 * n] = x;
                ltrb[4 * n + 1] = y;
                ltrb[4 * n + 2] = x + 10 + 40 * s.uniform();
                ltrb[4 * n + 3] = y + 10 + 80 * s.uniform();
                confidence[n] = 0.1f + 0.4f * s.uniform();
                classId[n] = s.below(3);
            }
            out.add(new Frame(ltrb, confidence, classId, n));
        }
        return out;
    }
}
