package org.vqsort;

/**
 * A running digest of everything a tracker hands back, frame by frame (FNV-1a over 64-bit
 * words, floats by their bits), so that two runs can be compared without storing them.
 * Adding a frame allocates nothing.
 */
final class Transcript {
    long digest = 0xcbf29ce484222325L;
    long frames;
    long tracks;

    private void add(long v) {
        digest = (digest ^ v) * 0x100000001b3L;
    }

    /** Adds the n tracks that tracker's last update (or predict) returned. */
    void addFrame(VqSortTracker t, int n) {
        add(n);
        for (int i = 0; i < n; ++i) {
            add(t.uid(i));
            add(t.slot(i));
            add(t.detectionIndex(i));
            add(t.state(i));
            add(t.predicted(i) ? 1 : 0);
            add(t.hits(i));
            add(t.timeSinceUpdate(i));
            add(t.classId(i));
            add(Float.floatToRawIntBits(t.confidence(i)));
            add(Float.floatToRawIntBits(t.left(i)));
            add(Float.floatToRawIntBits(t.top(i)));
            add(Float.floatToRawIntBits(t.right(i)));
            add(Float.floatToRawIntBits(t.bottom(i)));
        }
        ++frames;
        tracks += n;
    }
}
