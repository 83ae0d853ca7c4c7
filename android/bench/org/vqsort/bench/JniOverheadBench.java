package org.vqsort.bench;

import org.vqsort.VqSortTracker;

/**
 * What the Java binding adds to a frame: the same frames of 10 detections (10 objects walking,
 * all paired every frame) through vqsort_update in a native loop and through
 * VqSortTracker.update, with and without reading back every field of every track, and with
 * every second frame a predict() (a detector that runs on every second frame). Prints the best
 * of several runs per variant; asserts nothing.
 *
 *   java -Djava.library.path=DIR -cp vqsort.jar:vqsort-bench.jar \
 *       org.vqsort.bench.JniOverheadBench [frames] [runs]
 */
public final class JniOverheadBench {
    static {
        System.loadLibrary("vqsort_jni_bench");
    }

    private static final int PER_FRAME = 10;

    private static native long cFrames(float[] ltrb, float[] confidence, int[] classId,
                                       int perFrame, int frames, int rounds);
    // An empty native instance method: what one native call per field read would cost.
    private native long nop(long ptr, int i);

    private static long sink;

    private static long javaFrames(float[][] ltrb, float[][] confidence, int[][] classId,
                                   int rounds, boolean readBack, boolean predictOdd) {
        try (VqSortTracker t = new VqSortTracker()) {
            long s = 0;
            long start = System.nanoTime();
            for (int r = 0; r < rounds; ++r) {
                for (int f = 0; f < ltrb.length; ++f) {
                    int m = predictOdd && f % 2 == 1
                        ? t.predict()
                        : t.update(ltrb[f], confidence[f], classId[f], PER_FRAME);
                    if (readBack) {
                        for (int i = 0; i < m; ++i) {
                            s += t.uid(i) + t.slot(i) + t.detectionIndex(i) + t.state(i)
                                + t.classId(i);
                            s += (long) (t.left(i) + t.top(i) + t.right(i) + t.bottom(i)
                                         + t.confidence(i));
                        }
                    }
                }
                t.reset();
            }
            long elapsed = System.nanoTime() - start;
            sink += s;
            return elapsed;
        }
    }

    private long nopFrames(int frames, int rounds) {
        long s = 0;
        long start = System.nanoTime();
        for (int r = 0; r < rounds; ++r)
            for (int f = 0; f < frames; ++f)
                for (int i = 0; i < PER_FRAME; ++i)
                    for (int k = 0; k < 10; ++k) s += nop(f, i);  // ten fields per track
        long elapsed = System.nanoTime() - start;
        sink += s;
        return elapsed;
    }

    public static void main(String[] args) {
        int frames = args.length > 0 ? Integer.parseInt(args[0]) : 1000;
        int runs = args.length > 1 ? Integer.parseInt(args[1]) : 15;
        int rounds = 20;

        float[][] ltrb = new float[frames][4 * PER_FRAME];
        float[][] confidence = new float[frames][PER_FRAME];
        int[][] classId = new int[frames][PER_FRAME];
        float[] flatBoxes = new float[4 * PER_FRAME * frames];
        float[] flatConfidence = new float[PER_FRAME * frames];
        int[] flatClass = new int[PER_FRAME * frames];
        for (int f = 0; f < frames; ++f) {
            for (int k = 0; k < PER_FRAME; ++k) {
                float x = 40 + 120 * k + 0.5f * (f % 200), y = 100 + 30 * (k % 3) + 0.25f * f % 50;
                float[] box = {x, y, x + 60, y + 150};
                for (int c = 0; c < 4; ++c) {
                    ltrb[f][4 * k + c] = box[c];
                    flatBoxes[4 * (f * PER_FRAME + k) + c] = box[c];
                }
                confidence[f][k] = flatConfidence[f * PER_FRAME + k] = 0.5f + 0.04f * k;
                classId[f][k] = flatClass[f * PER_FRAME + k] = k % 3;
            }
        }

        JniOverheadBench self = new JniOverheadBench();
        long bestC = Long.MAX_VALUE, bestUpdate = Long.MAX_VALUE, bestRead = Long.MAX_VALUE,
             bestNop = Long.MAX_VALUE, bestPredict = Long.MAX_VALUE;
        for (int run = 0; run < runs; ++run) {
            long c = cFrames(flatBoxes, flatConfidence, flatClass, PER_FRAME, frames, rounds);
            if (c < 0) throw new IllegalStateException("vqsort_update failed");
            bestC = Math.min(bestC, c);
            bestUpdate =
                Math.min(bestUpdate, javaFrames(ltrb, confidence, classId, rounds, false, false));
            bestRead =
                Math.min(bestRead, javaFrames(ltrb, confidence, classId, rounds, true, false));
            bestPredict =
                Math.min(bestPredict, javaFrames(ltrb, confidence, classId, rounds, true, true));
            bestNop = Math.min(bestNop, self.nopFrames(frames, rounds));
        }
        double n = (double) frames * rounds;
        double c = bestC / n / 1000, u = bestUpdate / n / 1000, r = bestRead / n / 1000,
               p = bestNop / n / 1000, q = bestPredict / n / 1000;
        System.out.printf("JNI overhead, %d detections per frame, %d frames, best of %d runs:%n",
                          PER_FRAME, (long) n, runs);
        System.out.printf("  C vqsort_update + reading every field        %8.3f us/frame%n", c);
        System.out.printf("  Java update                                   %8.3f us/frame  "
                              + "(+%.3f us over C)%n",
                          u, u - c);
        System.out.printf("  Java update + read-back of every field        %8.3f us/frame  "
                              + "(+%.3f us over C)%n",
                          r, r - c);
        System.out.printf("  Java update / predict in turn + read-back     %8.3f us/frame%n", q);
        System.out.printf("  100 empty native calls (a JNI call per field) %8.3f us/frame%n", p);
        if (sink == 42) System.out.println();  // keeps the loops' results alive
    }
}
