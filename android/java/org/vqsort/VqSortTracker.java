package org.vqsort;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * A multi-object tracker for video frames: each {@link #update} call hands it one frame's
 * detection boxes, and it returns the tracks that were started or updated in that frame.
 *
 * <p>This class drives the library's C interface ({@code vqsort.h}) through the JNI library
 * {@code libvqsort_jni.so}, which the static initialiser loads with
 * {@code System.loadLibrary("vqsort_jni")}; that library needs {@code libVqSORTtracking.so}
 * next to it.
 *
 * <h2>The frame loop</h2>
 *
 * <pre>{@code
 * try (VqSortTracker tracker = new VqSortTracker()) {
 *     while (detector.next(ltrb, confidence, classId)) {
 *         int n = tracker.update(ltrb, confidence, classId, detector.count());
 *         for (int i = 0; i < n; ++i)
 *             draw(tracker.uid(i), tracker.left(i), tracker.top(i), tracker.right(i),
 *                  tracker.bottom(i));
 *     }
 * }
 * }</pre>
 *
 * <p>The read-back methods ({@link #uid}, {@link #left}, ...) describe the tracks of the last
 * successful {@link #update} (or {@link #predict}), index {@code 0 <= i < } {@link #count()}, in
 * slot order. They read arrays that the tracker allocated when it was created: neither
 * {@code update}, {@code predict} nor any read-back call allocates, on the Java heap or
 * natively.
 *
 * <h2>Frames the detector did not see</h2>
 *
 * <p>When the detector runs on every K-th frame only, call {@link #predict} for the frames
 * between: the live tracks move on by their motion model, and none of them counts a miss (a
 * tentative track is confirmed at the next frames with detections). An {@code update} with no
 * boxes means the detector ran and saw nothing.
 *
 * <h2>Ids</h2>
 *
 * <p>{@link #uid} is unique over the tracker's life until {@link #reset}: a track gets a new uid
 * in the frame it starts, counted up from {@link Options#firstUid}, and keeps it while it lives.
 * Use it to label tracks. {@link #slot} is the ring slot 0..99 that the track occupies; the ring
 * hands slots to new tracks in turn, so a slot names a different track after a while (even in
 * the same frame as a track it replaced).
 *
 * <h2>Threads</h2>
 *
 * <p>A tracker is not thread-safe: calls on one tracker must not overlap, so use it from one
 * thread at a time (handing it to another thread with the usual happens-before, e.g. through a
 * queue or a lock, is fine). Different trackers share nothing and may run on different threads
 * at the same time. A call into native code ({@link #update}, {@link #reset}, {@link #nextUid},
 * {@link #close}) that overlaps another one on the same tracker is refused with
 * {@link IllegalStateException} and changes nothing: the tracker is never used by two threads
 * at once, nor released while it works. {@link #close} is the exception: it may come from any
 * thread at any time (see below).
 *
 * <h2>Lifetime</h2>
 *
 * <p>The native tracker and its buffers are allocated by the constructor and released by
 * {@link #close} (idempotent; try-with-resources, or Kotlin's {@code use { }}). After
 * {@code close} every other method throws {@link IllegalStateException}. A tracker that becomes
 * unreachable without {@code close} is released by a background daemon thread after the
 * garbage collector has found it; that is a safety net, not a schedule, so close trackers
 * yourself.
 *
 * <p>{@code close} from another thread while a call is in native code (a camera app closing its
 * tracker from the UI thread while the analyzer thread is inside {@code update}) neither throws
 * nor waits: the tracker counts as closed from that moment ({@link #isClosed} is true, and every
 * later call throws {@link IllegalStateException}), and the call in flight finishes normally (or,
 * had it not reached the native tracker yet, throws that exception) and releases the native
 * tracker as it returns. The results of that last call can no longer be read back, as after
 * any {@code close}.
 *
 * <h2>Errors</h2>
 *
 * <p>Bad arguments throw {@link IllegalArgumentException}; the tracker and its last frame's
 * results are then as they were before the call, and the tracker stays usable. A read-back
 * index outside {@code 0 .. count() - 1} throws {@link IndexOutOfBoundsException}. A native
 * tracker that cannot be allocated throws {@link OutOfMemoryError}.
 */
public final class VqSortTracker implements AutoCloseable {
    static {
        System.loadLibrary("vqsort_jni");
    }

    /** Track state of {@link #state}: confirmed by enough consecutive boxes. */
    public static final int CONFIRMED = 0;
    /** Track state of {@link #state}: started recently, not confirmed yet. */
    public static final int TENTATIVE = 1;
    /**
     * The flag of the C interface's records of a predicted frame ({@code VQSORT_PREDICTED}):
     * {@link #state} leaves it out, {@link #predicted} reads it.
     */
    public static final int PREDICTED = 4;

    /** The most tracks the tracker keeps, and the most it returns from one frame. */
    public static final int MAX_TRACKS = 100;
    /**
     * The most detections one {@link #update} accepts (the native side holds room for this
     * many). The tracker itself works on at most 100 per frame: of a larger frame it keeps the
     * 100 most confident, in their original order.
     */
    public static final int MAX_DETECTIONS_PER_UPDATE = 1024;

    /** The valid range of {@link Options#maxAge}. */
    public static final int MAX_AGE_MIN = 1, MAX_AGE_MAX = 1000;
    /** The valid range of {@link Options#confirmHits}. */
    public static final int CONFIRM_HITS_MIN = 1, CONFIRM_HITS_MAX = 100;

    /**
     * Tracker options; every default gives the library's fixed tracker. Fields outside their
     * range make the constructor throw {@link IllegalArgumentException} with the library's
     * message. The tracker copies the options: changing them later has no effect on it.
     */
    public static final class Options {
        /**
         * The uid of the first track (and of the first after {@link #reset}); default 1. The
         * value is taken as an unsigned 64-bit number.
         */
        public long firstUid = 1;
        /** True (default): the tracker writes no log line and nothing on standard output. */
        public boolean quiet = true;
        /**
         * True: score detections against each track's constant-velocity prediction for this
         * frame instead of its last box (default false).
         */
        public boolean motion = false;
        /**
         * Frames a confirmed track survives unpaired (default 30; {@link #MAX_AGE_MIN} to
         * {@link #MAX_AGE_MAX}).
         */
        public int maxAge = 30;
        /**
         * Boxes (the start plus updates) that confirm a track (default 3;
         * {@link #CONFIRM_HITS_MIN} to {@link #CONFIRM_HITS_MAX}).
         */
        public int confirmHits = 3;
        /** True: a detection pairs only with tracks of its class id (default false). */
        public boolean classAware = false;
        /**
         * Detections with a lower confidence are dropped before anything else (default
         * negative infinity: none; NaN is rejected).
         */
        public float minConfidence = Float.NEGATIVE_INFINITY;
        /**
         * True (default): confirmed tracks are served level by level, the most recently seen
         * first; false: all of them in one solve, then the global stage.
         */
        public boolean cascade = true;
        /**
         * A detection and a track pair only when their Distance-IoU is above it, in every
         * stage (default 0; 0 to below 1).
         */
        public float minScore = 0f;
        /**
         * Off at positive infinity (default). Otherwise below {@link #minConfidence}: the
         * detections from it up to minConfidence are kept for a last stage in which they only
         * continue confirmed tracks left unpaired; they never start a track.
         */
        public float lowConfidence = Float.POSITIVE_INFINITY;
        /**
         * An unpaired detection starts a track only at or above it (default negative
         * infinity: any; NaN is rejected).
         */
        public float startConfidence = Float.NEGATIVE_INFINITY;
        /**
         * Frames per second of the video (default 0: not known). With it and
         * {@link #maxAgeSeconds} above 0, a confirmed track's lifetime unseen is given in
         * seconds instead of by {@link #maxAge}.
         */
        public float frameRate = 0f;
        /**
         * Seconds a confirmed track survives unpaired, with a {@link #frameRate} (default 0:
         * {@link #maxAge} counts frames).
         */
        public float maxAgeSeconds = 0f;
        /**
         * True: the motion filter's noise follows each box's height instead of being fixed in
         * pixels (default false; needs {@link #motion}).
         */
        public boolean scaledNoise = false;
        /**
         * Recovery: a last stage pairs the frame's leftover detections with confirmed tracks
         * unseen for at most this many frames, by their last observed box rather than their
         * prediction (default 0: no such stage; up to {@link #MAX_AGE_MAX}).
         */
        public int recoverFrames = 0;
        /**
         * The recovery window in seconds, with a {@link #frameRate} (default 0:
         * {@link #recoverFrames} counts).
         */
        public float recoverSeconds = 0f;
        /**
         * A recovered pair needs a Distance-IoU above it (default 0; from -1 to below 1).
         */
        public float recoverMinScore = 0f;
        /**
         * A recovered pair's box heights lie within this ratio (default 1.5; at least 1,
         * positive infinity for no such gate).
         */
        public float recoverSizeRatio = 1.5f;
        /**
         * With {@link #motion}: a confirmed track missed since its last box has its filter's
         * velocities multiplied by this at each prediction, so that it slows down while it
         * coasts (default 1: off; above 0, at most 1).
         */
        public float coastDamping = 1f;
        /**
         * With {@link #motion}: a pair with a confirmed track whose Distance-IoU is above
         * {@link #minScore} gains this times the cosine of the angle between the track's
         * velocity and the way from its last box to the detection (default 0: off; 0 to 1).
         */
        public float directionWeight = 0f;

        /** The defaults. */
        public Options() {}

        /**
         * The library's preset {@code name} (one of {@link #presetNames}): the defaults with
         * the preset's tracking options; fields set afterwards override it.
         *
         * @throws IllegalArgumentException for a name the library does not know
         * @throws NullPointerException when name is null
         */
        public static Options preset(String name) {
            if (name == null) throw new NullPointerException("name");
            int[] ints = new int[PRESET_INTS];
            float[] floats = new float[PRESET_FLOATS];
            if (!nativePreset(name, ints, floats)) {
                StringBuilder known = new StringBuilder();
                for (String n : presetNames())
                    known.append(known.length() == 0 ? "'" : ", '").append(n).append("'");
                throw new IllegalArgumentException("unknown preset '" + name + "'; the presets are "
                                                   + known);
            }
            Options o = new Options();
            o.motion = ints[0] != 0;
            o.maxAge = ints[1];
            o.confirmHits = ints[2];
            o.classAware = ints[3] != 0;
            o.cascade = ints[4] != 0;
            o.scaledNoise = ints[5] != 0;
            o.recoverFrames = ints[6];
            o.minConfidence = floats[0];
            o.minScore = floats[1];
            o.lowConfidence = floats[2];
            o.startConfidence = floats[3];
            o.frameRate = floats[4];
            o.maxAgeSeconds = floats[5];
            o.recoverSeconds = floats[6];
            o.recoverMinScore = floats[7];
            o.recoverSizeRatio = floats[8];
            o.coastDamping = floats[9];
            o.directionWeight = floats[10];
            return o;
        }

        /** The names {@link #preset} takes, in the library's order. */
        public static String[] presetNames() {
            java.util.ArrayList<String> names = new java.util.ArrayList<String>();
            for (String n = nativePresetName(0); n != null; n = nativePresetName(names.size()))
                names.add(n);
            return names.toArray(new String[0]);
        }
    }

    // What nativePreset writes: motion, maxAge, confirmHits, classAware, cascade, scaledNoise,
    // recoverFrames; then minConfidence, minScore, lowConfidence, startConfidence, frameRate,
    // maxAgeSeconds, recoverSeconds, recoverMinScore, recoverSizeRatio, coastDamping,
    // directionWeight.
    private static final int PRESET_INTS = 7, PRESET_FLOATS = 11;

    // Per-track layout of the int results: one record of INT_FIELDS per track.
    private static final int INT_SLOT = 0, INT_DETECTION = 1, INT_STATE = 2, INT_HITS = 3,
                             INT_TIME_SINCE_UPDATE = 4, INT_CLASS_ID = 5, INT_FIELDS = 6;

    // The handle is kept apart from the tracker object so that the releaser may hold it
    // without keeping the tracker reachable.
    private final NativeReleaser.Handle handle;
    // IDLE, BUSY while a call is in native code, or CLOSING while close() releases the tracker
    // or while a call that a close() met is still in native code (the call then carries out
    // the release as it leaves). An overlapping call is refused instead
    // of running the native tracker on two threads, and close() never releases it under a
    // running call. Two compare-and-sets per call.
    private static final int IDLE = 0, BUSY = 1, CLOSING = 2;
    private final AtomicInteger state = new AtomicInteger(IDLE);

    // The last frame's tracks, written by the native update (so that read-back is plain Java,
    // without a native call per field).
    private final long[] uids = new long[MAX_TRACKS];
    private final int[] ints = new int[MAX_TRACKS * INT_FIELDS];
    private final float[] boxes = new float[MAX_TRACKS * 4];
    private final float[] filteredBoxes = new float[MAX_TRACKS * 4];
    private final float[] confidences = new float[MAX_TRACKS];
    private int count;

    /** A tracker with the default options. */
    public VqSortTracker() {
        this(new Options());
    }

    /**
     * A tracker with these options.
     *
     * @throws IllegalArgumentException when an option is out of its range
     * @throws NullPointerException when options is null
     * @throws OutOfMemoryError when the native tracker cannot be allocated
     */
    public VqSortTracker(Options options) {
        if (options == null) throw new NullPointerException("options");
        int[] flags = {
            options.quiet ? 1 : 0,       options.motion ? 1 : 0,     options.maxAge,
            options.confirmHits,         options.classAware ? 1 : 0, options.cascade ? 1 : 0,
            options.scaledNoise ? 1 : 0, options.recoverFrames};
        float[] floats = {
            options.minConfidence,   options.minScore,        options.lowConfidence,
            options.startConfidence, options.frameRate,       options.maxAgeSeconds,
            options.recoverSeconds,  options.recoverMinScore, options.recoverSizeRatio,
            options.coastDamping,    options.directionWeight};
        long ptr = nativeCreate(options.firstUid, flags, floats);
        handle = NativeReleaser.register(this, ptr);
    }

    /**
     * Tracks one frame.
     *
     * @param ltrb the boxes, four floats each: left, top, right, bottom (image coordinates,
     *     left &lt;= right and top &lt;= bottom); at least {@code 4 * count} long
     * @param confidence one per box, at least {@code count} long, never NaN; or null: every box
     *     has confidence 1
     * @param classId one per box, at least {@code count} long; or null: every box has class 0
     * @param count the number of boxes, 0 to {@link #MAX_DETECTIONS_PER_UPDATE}
     * @return the number of tracks started or updated in this frame, at most
     *     {@code min(count, 100)}; read them back with {@link #uid} and the other accessors
     * @throws IllegalArgumentException for a negative or too large count, a null ltrb with a
     *     non-zero count, an array shorter than count asks for, or a NaN confidence
     * @throws IllegalStateException after {@link #close}, when another call on this tracker is
     *     in progress, or when the library reports a failure inside the tracker ({@link #reset}
     *     recovers it)
     */
    public int update(float[] ltrb, float[] confidence, int[] classId, int count) {
        enter();
        try {
            return updateAlone(ltrb, confidence, classId, count);
        } finally {
            leave();
        }
    }

    private int updateAlone(float[] ltrb, float[] confidence, int[] classId, int count) {
        long ptr = live();
        if (count < 0 || count > MAX_DETECTIONS_PER_UPDATE)
            throw new IllegalArgumentException("count " + count + " is outside 0.."
                                               + MAX_DETECTIONS_PER_UPDATE);
        if (count > 0 && ltrb == null)
            throw new IllegalArgumentException("ltrb is null with count " + count);
        if (ltrb != null && ltrb.length < 4 * count)
            throw new IllegalArgumentException("ltrb holds " + ltrb.length + " floats, " + count
                                               + " boxes need " + 4 * count);
        if (confidence != null && confidence.length < count)
            throw new IllegalArgumentException("confidence holds " + confidence.length
                                               + " values, count is " + count);
        if (classId != null && classId.length < count)
            throw new IllegalArgumentException("classId holds " + classId.length
                                               + " values, count is " + count);
        // The native side throws for what only the library knows (a NaN confidence) and
        // leaves the results alone then.
        int n = nativeUpdate(ptr, ltrb, confidence, classId, count, uids, ints, boxes,
                             filteredBoxes, confidences);
        this.count = n;
        return n;
    }

    /**
     * Tracks a frame the detector did not see (it runs on some frames only): every live track
     * moves one frame on by its motion model (without {@link Options#motion} its last box
     * stays). Such a frame is no evidence that an object left: no track counts a miss, a
     * tentative track lives on to be confirmed at the next frame with detections, and time
     * passes (a confirmed track unseen for longer than its lifetime is retired, as on any
     * frame). An {@link #update} with no boxes still means the detector ran and saw nothing.
     *
     * <p>Like {@code update}, it allocates nothing. The live tracks are read back with the same
     * accessors: the predicted box ({@link #left}, ..., also {@link #copyFilteredBoxes}),
     * {@link #predicted} true, {@link #detectionIndex} -1, {@link #timeSinceUpdate} the frames
     * since the track's last box, {@link #confidence} and {@link #classId} of its last box.
     *
     * @return the number of live tracks, at most {@link #MAX_TRACKS}
     * @throws IllegalStateException after {@link #close}, when another call on this tracker is
     *     in progress, or when the library reports a failure inside the tracker
     */
    public int predict() {
        enter();
        try {
            int n = nativePredict(live(), uids, ints, boxes, filteredBoxes, confidences);
            this.count = n;
            return n;
        } finally {
            leave();
        }
    }

    /**
     * Forgets every track (for a scene cut); uids restart at {@link Options#firstUid} and the
     * last frame's results are gone ({@link #count()} is 0).
     *
     * @throws IllegalStateException after {@link #close}, or when another call on this tracker
     *     is in progress
     */
    public void reset() {
        enter();
        try {
            nativeReset(live());
            count = 0;
        } finally {
            leave();
        }
    }

    /**
     * The uid that the next new track will get.
     *
     * @throws IllegalStateException after {@link #close}, or when another call on this tracker
     *     is in progress
     */
    public long nextUid() {
        enter();
        try {
            return nativeNextUid(live());
        } finally {
            leave();
        }
    }

    /**
     * Releases the native tracker. Idempotent, callable from any thread, and never throws;
     * every other method throws {@link IllegalStateException} afterwards. A call in progress
     * on another thread finishes first and releases the native tracker as it returns; close
     * does not wait for it.
     */
    @Override
    public void close() {
        for (;;) {
            // CLOSING while it releases, so that a call coming meanwhile finds the tracker
            // closed rather than busy.
            if (state.compareAndSet(IDLE, CLOSING)) {
                try {
                    handle.release();
                    count = 0;
                } finally {
                    state.set(IDLE);
                }
                return;
            }
            // A call is in native code: hand the release to it. Already CLOSING: nothing to
            // add. Otherwise the call ended in between; try again.
            if (state.compareAndSet(BUSY, CLOSING) || state.get() == CLOSING) return;
        }
    }

    /**
     * True once {@link #close} has been called (or the tracker was released otherwise), also
     * while a call that was in progress then is finishing.
     */
    public boolean isClosed() {
        return handle.isReleased() || state.get() == CLOSING;
    }

    /** True while a close() waits for the call in progress to release the native tracker. */
    boolean releasePending() {
        return state.get() == CLOSING;
    }

    /** The number of tracks of the last frame (what {@link #update} returned). */
    public int count() {
        live();
        return count;
    }

    /** The uid of track i of the last frame. */
    public long uid(int i) {
        return uids[index(i)];
    }

    /** The ring slot 0..99 of track i (the id the C++ entry functions report). */
    public int slot(int i) {
        return ints[index(i) * INT_FIELDS + INT_SLOT];
    }

    /**
     * The index into the last frame's detection arrays of the box that track i took; -1 after
     * {@link #predict}.
     */
    public int detectionIndex(int i) {
        return ints[index(i) * INT_FIELDS + INT_DETECTION];
    }

    /** {@link #TENTATIVE} or {@link #CONFIRMED}. */
    public int state(int i) {
        return ints[index(i) * INT_FIELDS + INT_STATE] & ~PREDICTED;
    }

    /** True when track i comes from {@link #predict}: a predicted box, not a detection. */
    public boolean predicted(int i) {
        return (ints[index(i) * INT_FIELDS + INT_STATE] & PREDICTED) != 0;
    }

    /** Boxes track i has had so far: 1 in the frame it starts. */
    public int hits(int i) {
        return ints[index(i) * INT_FIELDS + INT_HITS];
    }

    /**
     * Frames since track i was last updated: 0 for every track {@link #update} lists, 1 or more
     * after {@link #predict}.
     */
    public int timeSinceUpdate(int i) {
        return ints[index(i) * INT_FIELDS + INT_TIME_SINCE_UPDATE];
    }

    /** The class id of the detection that track i took. */
    public int classId(int i) {
        return ints[index(i) * INT_FIELDS + INT_CLASS_ID];
    }

    /** The confidence of the detection that track i took. */
    public float confidence(int i) {
        return confidences[index(i)];
    }

    /**
     * Left edge of track i: bit for bit the detection's (after {@link #predict}: the predicted
     * box).
     */
    public float left(int i) {
        return boxes[index(i) * 4];
    }

    /**
     * Top edge of track i: bit for bit the detection's (after {@link #predict}: the predicted
     * box).
     */
    public float top(int i) {
        return boxes[index(i) * 4 + 1];
    }

    /**
     * Right edge of track i: bit for bit the detection's (after {@link #predict}: the predicted
     * box).
     */
    public float right(int i) {
        return boxes[index(i) * 4 + 2];
    }

    /**
     * Bottom edge of track i: bit for bit the detection's (after {@link #predict}: the predicted
     * box).
     */
    public float bottom(int i) {
        return boxes[index(i) * 4 + 3];
    }

    /**
     * Copies the boxes of the last frame's tracks into {@code ltrb}, four floats each (left,
     * top, right, bottom), track 0 first.
     *
     * @return the number of boxes copied, {@link #count()}
     * @throws IllegalArgumentException when ltrb is null or shorter than {@code 4 * count()}
     */
    public int copyBoxes(float[] ltrb) {
        return copy(boxes, ltrb);
    }

    /**
     * Like {@link #copyBoxes}, with each track's filtered box: with {@link Options#motion} the
     * box of its motion filter after this frame's update, otherwise the same as the box.
     */
    public int copyFilteredBoxes(float[] ltrb) {
        return copy(filteredBoxes, ltrb);
    }

    /** The library version, "MAJOR.MINOR.PATCH". */
    public static String version() {
        return nativeVersion();
    }

    private int copy(float[] from, float[] to) {
        live();
        if (to == null) throw new IllegalArgumentException("the destination array is null");
        if (to.length < 4 * count)
            throw new IllegalArgumentException("the destination holds " + to.length + " floats, "
                                               + count + " boxes need " + 4 * count);
        System.arraycopy(from, 0, to, 0, 4 * count);
        return count;
    }

    private void enter() {
        for (;;) {
            if (state.compareAndSet(IDLE, BUSY)) return;
            // A close() that finished in between leaves IDLE (and a released handle): try again.
            int now = state.get();
            if (now == CLOSING) throw new IllegalStateException("the tracker is closed");
            if (now == BUSY)
                throw new IllegalStateException(
                    "another call on this tracker is in progress; calls on one tracker must not "
                    + "overlap");
        }
    }

    // The end of a call that enter() let in: back to IDLE, or the release a close() left to it.
    private void leave() {
        if (state.compareAndSet(BUSY, IDLE)) return;
        try {
            handle.release();
            count = 0;
        } finally {
            state.set(IDLE);
        }
    }

    // A close() that is waiting for a call in progress counts as done: the tracker is closed
    // for everything from then on, that call's own native step included if it has not begun.
    private long live() {
        long ptr = handle.pointer();
        if (ptr == 0 || state.get() == CLOSING)
            throw new IllegalStateException("the tracker is closed");
        return ptr;
    }

    // close() sets count to 0, so a closed tracker fails the range check and throws
    // IllegalStateException from there: the valid path does no extra check.
    private int index(int i) {
        if (i < 0 || i >= count) {
            live();
            throw new IndexOutOfBoundsException("track " + i + " of " + count);
        }
        return i;
    }

    // Instance methods on purpose: the JNI reference to this object keeps the tracker
    // reachable while native code runs, so the releaser can never free a tracker mid-call.
    private native long nativeCreate(long firstUid, int[] flags, float[] floats);
    private static native boolean nativePreset(String name, int[] ints, float[] floats);
    private static native String nativePresetName(int index);
    private native int nativeUpdate(long ptr, float[] ltrb, float[] confidence, int[] classId,
                                    int count, long[] uidOut, int[] intOut, float[] boxOut,
                                    float[] filteredOut, float[] confidenceOut);
    private native int nativePredict(long ptr, long[] uidOut, int[] intOut, float[] boxOut,
                                     float[] filteredOut, float[] confidenceOut);
    private native void nativeReset(long ptr);
    private native long nativeNextUid(long ptr);
    private static native String nativeVersion();

    /** Releases a native tracker; called by the handle (close or the releaser thread). */
    static native void nativeDestroy(long ptr);
    /** Native trackers alive in this process (created and not yet released). */
    static native int nativeLiveCount();
}
