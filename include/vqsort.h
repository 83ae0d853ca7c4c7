/* C interface of libVqSORTtracking: plain C types and C linkage, for C hosts and for bindings
   (ctypes, cffi, JNI, JNA, Rust, Go). It drives the same tracker as the VqSORT* entry functions
   and adds what a host needs beyond them: ids unique over a whole video, the detection each
   track came from, the tracks' states, quiet handles and tracking options.

   Threads: any number of handles, one thread at a time per handle (calls on one handle must
   not overlap). Handles share nothing.

   Compiles as C99 and as C++. */
#ifndef VQSORT_H
#define VQSORT_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VQSORT_C_API __attribute__((visibility("default")))
#else
#define VQSORT_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Most detections a frame hands to the tracker, and most tracks it keeps (ring slots). */
#define VQSORT_MAX_DETECTIONS 100
#define VQSORT_MAX_TRACKS 100

/* Track states, as in vqsort_track.state. */
#define VQSORT_CONFIRMED 0
#define VQSORT_TENTATIVE 1
/* OR'ed into the state of the records of a predicted frame (vqsort_predict): state &
   ~VQSORT_PREDICTED is VQSORT_CONFIRMED or VQSORT_TENTATIVE. */
#define VQSORT_PREDICTED 4

/* Valid ranges of the options. */
#define VQSORT_MAX_AGE_MIN 1
#define VQSORT_MAX_AGE_MAX 1000
#define VQSORT_CONFIRM_HITS_MIN 1
#define VQSORT_CONFIRM_HITS_MAX 100
/* min_score lies in [VQSORT_MIN_SCORE_MIN, VQSORT_MIN_SCORE_LIMIT): Distance-IoU is at most 1, so
   a floor of 1 would refuse every pair. */
#define VQSORT_MIN_SCORE_MIN 0.0f
#define VQSORT_MIN_SCORE_LIMIT 1.0f
/* frame_rate, max_age_seconds and recover_seconds lie in [0, their MAX]; 0 is "not given". */
#define VQSORT_FRAME_RATE_MAX 1000.0f
#define VQSORT_SECONDS_MAX 3600.0f
/* recover_frames lies in [0, VQSORT_MAX_AGE_MAX] (0: no recovery stage); recover_min_score in
   [VQSORT_RECOVER_SCORE_MIN, VQSORT_MIN_SCORE_LIMIT): Distance-IoU is above -1; and
   recover_size_ratio is at least 1 (INFINITY: no size gate). */
#define VQSORT_RECOVER_SCORE_MIN (-1.0f)
#define VQSORT_RECOVER_SIZE_RATIO_MIN 1.0f
/* coast_damping lies in (0, VQSORT_COAST_DAMPING_MAX] and direction_weight in
   [0, VQSORT_DIRECTION_WEIGHT_MAX]; either one away from its default (1, 0) needs motion 1. */
#define VQSORT_COAST_DAMPING_MAX 1.0f
#define VQSORT_DIRECTION_WEIGHT_MAX 1.0f
/* The size of the first record that had the tracking options up to min_confidence: what the
   exported vqsort_options_init and vqsort_options_preset write for a host built before the
   sized calls (see below). */
#define VQSORT_OPTIONS_SIZE_V040 40u

/* Result codes: 0 or a positive count is success, every error is negative. */
#define VQSORT_OK 0
#define VQSORT_E_NULL (-1)       /* a null tracker, or a null array with a non-zero count */
#define VQSORT_E_COUNT (-2)      /* a negative detection count */
#define VQSORT_E_CAPACITY (-3)   /* the output array is smaller than the kept detections */
#define VQSORT_E_CONFIDENCE (-4) /* a NaN confidence */
#define VQSORT_E_OPTIONS (-5)    /* an option out of its range, or a bad struct_size */
#define VQSORT_E_FAILED (-6)     /* the tracker failed inside; only reset or destroy work now */
#define VQSORT_E_NOMEM (-7)      /* storage could not be allocated */
#define VQSORT_E_FRAME (-8)      /* vqsort_track_rows: a frame out of range, fractional or order */
#define VQSORT_E_CLASS (-9)      /* vqsort_*_rows: a class that is no whole int32 */

/* vqsort_track_rows: the columns of a row in (frame, left, top, right, bottom[, confidence[,
   class]]) and of a row out (frame, left, top, right, bottom, uid, confidence, class, row), and
   the largest frame. */
#define VQSORT_ROW_COLUMNS_MIN 5
#define VQSORT_ROW_COLUMNS_MAX 7
#define VQSORT_OUT_ROW_COLUMNS 9
#define VQSORT_MAX_FRAME 10000000
/* vqsort_update_rows: the columns of a row in (left, top, right, bottom[, confidence[, class]])
   and of a row out (left, top, right, bottom, uid, confidence, class, detection). */
#define VQSORT_UPDATE_COLUMNS_MIN 4
#define VQSORT_UPDATE_COLUMNS_MAX 6
#define VQSORT_UPDATE_OUT_COLUMNS 8

typedef struct vqsort_tracker vqsort_tracker; /* opaque */

typedef struct {
    uint32_t struct_size; /* sizeof(vqsort_options): fields past it take their defaults */
    uint64_t first_uid;   /* first sequence-unique id handed out (default 1) */
    int32_t quiet;        /* 1 (default): the handle writes no log line and nothing on stdout */
    /* Tracking options; every default is the fixed tracker of the VqSORT* functions. */
    int32_t motion;       /* 1: score detections against each track's constant-velocity
                             prediction for this frame (default 0: its last box) */
    int32_t max_age;      /* frames a Confirmed track survives unpaired, and the number of
                             cascade levels (default 30; VQSORT_MAX_AGE_MIN..MAX) */
    int32_t confirm_hits; /* boxes (the start plus updates) that confirm a track (default 3;
                             VQSORT_CONFIRM_HITS_MIN..MAX) */
    int32_t class_aware;  /* 1: a detection pairs only with tracks of its class_id (default 0) */
    float min_confidence; /* detections below it are dropped first (default -INFINITY: none;
                             NaN is an error), unless low_confidence keeps them */
    /* A struct_size that ends before these (a host built against an older header) gives
       them their defaults, the tracker above. */
    int32_t cascade;        /* 1 (default): Confirmed tracks are served by the cascade of max_age
                               levels, the most recently seen first; 0: all of them in one
                               solve, then the global stage as with 1 */
    float min_score;        /* a detection and a track pair only when their Distance-IoU is
                               above it, in every stage (default 0: any overlap;
                               VQSORT_MIN_SCORE_MIN <= min_score < VQSORT_MIN_SCORE_LIMIT) */
    float low_confidence;   /* detections with low_confidence <= confidence < min_confidence
                               are kept for a last stage: they only continue Confirmed tracks
                               left unpaired by the others, and never start a track (default
                               INFINITY: off; otherwise below min_confidence, not NaN) */
    float start_confidence; /* an unpaired detection starts a track only at or above it
                               (default -INFINITY: any; NaN is an error) */
    /* Time in seconds. With both frame_rate and max_age_seconds above 0, a Confirmed track
       survives round(max_age_seconds * frame_rate) frames unpaired (clamped to
       VQSORT_MAX_AGE_MIN..MAX), in place of max_age, which is then also the number of cascade
       levels; with either at 0 max_age counts frames as before. */
    float frame_rate;      /* frames per second of the video (default 0: not known) */
    float max_age_seconds; /* a Confirmed track's lifetime unseen (default 0: max_age counts) */
    /* 1: the motion filter's noise follows each box's height h: standard deviations h/20 for
       the centre and height, h/160 for their velocities (and the start's twice and ten times
       those); the aspect keeps fixed small ones. Needs motion 1 (refused without it). Default
       0: fixed noise. */
    int32_t scaled_noise;
    /* Recovery: a last stage in which the frame's detections still unpaired meet the Confirmed
       tracks still unpaired, each by its last observed box (not its prediction), for tracks
       unseen for at most recover_frames frames (default 0: no such stage; up to
       VQSORT_MAX_AGE_MAX), or recover_seconds with a frame_rate (default 0: recover_frames
       counts). A pair needs a Distance-IoU above recover_min_score (default 0; from
       VQSORT_RECOVER_SCORE_MIN, below VQSORT_MIN_SCORE_LIMIT) and box heights within a ratio of
       recover_size_ratio (default 1.5; at least 1, INFINITY for no such gate). */
    int32_t recover_frames;
    float recover_seconds;
    float recover_min_score;
    float recover_size_ratio;
    /* The 88-byte record before the two fields below ended in 4 bytes of padding here, which
       an older host may leave as anything: never read. */
    uint32_t reserved_84;
    /* With motion: while a Confirmed track coasts (it was missed at a detector frame since its
       last box), each prediction first multiplies the filter's four velocities (centre x,
       centre y, aspect, height) by coast_damping, so that a lost track slows down instead of
       running off (default 1: off; above 0, at most VQSORT_COAST_DAMPING_MAX). */
    float coast_damping;
    /* With motion: a detection's score against a Confirmed track, when its Distance-IoU alone
       is above min_score, gains direction_weight x cos(angle between the filter's centre
       velocity and the way from the track's last box centre to the detection's centre); no
       term for a track slower than half a pixel a frame. The sum must be above min_score too
       (default 0: off; up to VQSORT_DIRECTION_WEIGHT_MAX). */
    float direction_weight;
} vqsort_options;

typedef struct {
    float left, top, right, bottom;
    float confidence; /* decides which detections the 100-detection cap keeps; copied out */
    int32_t class_id; /* carried through to the output (and paired on with class_aware) */
} vqsort_detection;

typedef struct {
    float left, top, right, bottom; /* bit for bit the detection that started or updated it */
    uint64_t uid;                   /* unique over the handle's life until reset, from first_uid */
    int32_t slot;                   /* the ring slot 0..99, the id VqSORTProcess reports */
    int32_t detection;              /* index into the caller's detection array of this frame
                                       (-1 in a predicted frame's records) */
    int32_t state;                  /* VQSORT_TENTATIVE or VQSORT_CONFIRMED (| VQSORT_PREDICTED
                                       in a predicted frame's records) */
    int32_t hits;                   /* boxes so far: 1 in the frame the track starts */
    int32_t time_since_update;      /* 0 for every track a frame with detections lists; in a
                                       predicted frame's records the frames since its last box */
    float confidence;               /* of that detection */
    int32_t class_id;               /* of that detection */
    /* With motion: the track's filtered box (left, top, right, bottom) after this frame's
       update; without: a copy of the box above. */
    float filtered[4];
} vqsort_track;

/* Fills *o, a record of `size` bytes (sizeof(vqsort_options) of the caller's header), with the
   defaults: its first min(size, sizeof(vqsort_options)) bytes get those of the default record,
   and struct_size that minimum. Nothing past it is written; a size below 4 writes nothing. */
VQSORT_C_API void vqsort_options_init_sized(vqsort_options* o, uint32_t size);
/* vqsort_options_init_sized, then the tracking options of the preset `name` that lie inside the
   record: "default" (the defaults), "mot" (pedestrian detections with informative confidences,
   like MOTChallenge's) or "general" (detectors whose confidences carry little: no confidence
   floor). first_uid and quiet keep their defaults; fields set after the call override the
   preset's. VQSORT_OK, VQSORT_E_NULL for a null o or name, VQSORT_E_OPTIONS for an unknown name
   (then *o is unchanged). */
VQSORT_C_API int vqsort_options_preset_sized(vqsort_options* o, const char* name, uint32_t size);
/* Every host calls these two: they pass the size of the record this header declares, so that
   a host built against an older header (a smaller record) is never written past. */
#define vqsort_options_init(o) vqsort_options_init_sized((o), (uint32_t)sizeof(vqsort_options))
#define vqsort_options_preset(o, name) \
    vqsort_options_preset_sized((o), (name), (uint32_t)sizeof(vqsort_options))
/* The library's symbols of those names, for hosts built before the sized calls: they write the
   VQSORT_OPTIONS_SIZE_V040-byte record those hosts have (struct_size included). A binding that
   calls functions by name (ctypes, JNA) calls the sized ones with its own record's size. */
VQSORT_C_API void(vqsort_options_init)(vqsort_options* o);
VQSORT_C_API int(vqsort_options_preset)(vqsort_options* o, const char* name);
/* The name of preset `index` (0, 1, ...) in the order above, NULL past the last one. */
VQSORT_C_API const char* vqsort_preset_name(int index);
/* VQSORT_OK, or the error code that vqsort_create would fail with for these options (NULL
   options are the defaults). */
VQSORT_C_API int vqsort_options_check(const vqsort_options* o);
/* A new tracker; NULL options = the defaults. NULL on bad options or when storage runs out. */
VQSORT_C_API vqsort_tracker* vqsort_create(const vqsort_options* o);
/* One frame. `d` holds `n` detections (`d` may be NULL when n is 0). Above 100 detections (left
   after min_confidence) the 100 most confident are kept (the earlier index first among equal
   confidences) and tracked in their original order. Writes one record per track started or
   updated in this frame to `out`, in slot order, and returns their number (at most the kept
   detections, so room for min(n, 100) records always suffices). Tracks started in this frame
   get new uids, in slot order. A negative result is an error code and leaves the tracker, its
   uids and `out` as they were; `out` must not be NULL. Every detection is read before the
   first record is written, so `out` may share storage with `d`. */
VQSORT_C_API int vqsort_update(vqsort_tracker* t, const vqsort_detection* d, int n,
                               vqsort_track* out, int capacity);
/* One frame as vqsort_update, from rows of doubles and into rows of doubles, as bindings with
   arrays of numbers have them (numpy): `rows` holds `n` rows of `width` (4 to 6) doubles, left,
   top, right, bottom[, confidence (default 1)[, class (default 0)]] (`rows` may be NULL when n is
   0), each value converted to float by IEEE rounding (beyond float's range an infinity) and the
   class, which must be a whole number in int32's range, to int32. Writes to `out` one row of
   VQSORT_UPDATE_OUT_COLUMNS doubles per record vqsort_update writes, in its order: left, top,
   right, bottom, uid, confidence, class, detection, each the record's value; returns their
   number. `capacity` counts rows. Errors are vqsort_update's, and VQSORT_E_COUNT for a width
   outside 4..6, VQSORT_E_CLASS for a class that is no whole int32 (every row's class is checked
   first, before the tracker's state and the confidences). A refused frame leaves the tracker, its
   uids and `out` as they were. `out` must not share storage with `rows`. Allocates nothing. */
VQSORT_C_API int vqsort_update_rows(vqsort_tracker* t, const double* rows, int n, int width,
                                    double* out, int capacity);
/* A whole sequence of frames in one call: the same as one vqsort_update per frame, record for
   record, without a foreign call per frame. `counts` holds `n_frames` detection counts and `d`
   the frames' detections one frame after the other (counts[0] of frame 0, then counts[1] of
   frame 1, ...); `d` may be NULL when every count is 0. Writes the records of every frame, frame
   after frame, to `out` (each record's `detection` indexes its own frame's detections, as with
   vqsort_update), and, when `out_frame` is not NULL, the frame (0 .. n_frames - 1) of record k
   to out_frame[k]. Returns the number of records. Room for the sum over the frames of
   min(counts[i], 100) records always suffices.
   Every check is made before the first frame is tracked: a negative count (VQSORT_E_COUNT), a
   NaN confidence in any frame (VQSORT_E_CONFIDENCE), `capacity` below the kept detections of
   all frames together (VQSORT_E_CAPACITY) leave the tracker, its uids and `out` as they were.
   `out` and `out_frame` must not share storage with `d` or `counts`. Allocates nothing. */
VQSORT_C_API int64_t vqsort_track_frames(vqsort_tracker* t, const vqsort_detection* d,
                                         const int32_t* counts, int64_t n_frames, vqsort_track* out,
                                         int64_t capacity, int64_t* out_frame);
/* vqsort_track_frames for rows of doubles, as bindings with arrays of numbers have them (numpy):
   `rows` holds `n_rows` rows of `width` (5 to 7) doubles, frame, left, top, right, bottom[,
   confidence (default 1)[, class (default 0)]], sorted by frame; the rows of a frame are its
   detections in their order. Frames 1 to the last row's frame, or to `n_frames` when larger,
   are tracked, empty ones included, each as one vqsort_update on the rows' values converted to
   float (and the class to int32). Writes VQSORT_OUT_ROW_COLUMNS doubles per record to `out`,
   frame after frame: frame, left, top, right, bottom, uid, confidence, class, and the row of
   `rows` it came from; returns the number of records (at most n_rows: room for n_rows records
   always suffices). Every row is checked before the first frame is tracked, and a refused call
   changes nothing: VQSORT_E_FRAME (a frame that is not a whole number from 1 to
   VQSORT_MAX_FRAME, or below the row above), VQSORT_E_CONFIDENCE, VQSORT_E_CLASS (not a whole
   int32) give the first such row in *bad_row (unless NULL); VQSORT_E_COUNT a negative count,
   a width out of range, n_frames above VQSORT_MAX_FRAME; VQSORT_E_CAPACITY too little room.
   Allocates nothing. */
VQSORT_C_API int64_t vqsort_track_rows(vqsort_tracker* t, const double* rows, int64_t n_rows,
                                       int32_t width, int64_t n_frames, double* out,
                                       int64_t capacity, int64_t* bad_row);
/* A frame the detector did not see (it ran on other frames only). Every live track (Tentative
   and Confirmed) moves one frame on by its motion model (without motion its last box stays),
   and one record per live track is written to `out`, in slot order: the predicted box (also
   in filtered[]), uid, slot, detection -1, state | VQSORT_PREDICTED, hits, time_since_update
   (the frames since its last box, 1 or more), and the confidence and class of its last
   detection. Returns their number. Such a frame is no evidence that an object left: no track
   counts a miss and a Tentative track lives on, to be confirmed at the next frame with
   detections (confirmation counts frames with detections); time passes, so a Confirmed track
   unseen for more than max_age frames (frames of video, predicted ones included) is retired
   here as on any frame, and is not listed. VQSORT_E_CAPACITY, with nothing changed, when
   `capacity` is below the live tracks: room for VQSORT_MAX_TRACKS records always suffices.
   VQSORT_E_NULL for a null tracker or `out`, VQSORT_E_FAILED as vqsort_update. Allocates
   nothing. */
VQSORT_C_API int vqsort_predict(vqsort_tracker* t, vqsort_track* out, int capacity);
/* vqsort_track_rows with frames the detector did not see: when `detected` is not NULL it holds
   n_frames flags, and detected[f - 1] == 0 makes frame f a predicted frame (one
   vqsort_predict; a row on it is refused with VQSORT_E_FRAME, as is a row past n_frames);
   NULL: every frame has detections, exactly vqsort_track_rows. A predicted frame's records are
   written as rows like the others, with -1 in the row column. Room: with `out` NULL and
   `capacity` 0 the call checks everything, tracks nothing and returns the rows it may need:
   the kept detections of every detected frame, plus for each predicted frame the live tracks
   it can have (the live tracks at the call plus the kept detections of the frames before it,
   at most VQSORT_MAX_TRACKS). A `capacity` below that is VQSORT_E_CAPACITY; n_rows +
   VQSORT_MAX_TRACKS per predicted frame always suffices. Allocates nothing. */
VQSORT_C_API int64_t vqsort_track_rows_detected(vqsort_tracker* t, const double* rows,
                                                int64_t n_rows, int32_t width, int64_t n_frames,
                                                const uint8_t* detected, double* out,
                                                int64_t capacity, int64_t* bad_row);
/* Forgets every track; uids restart at first_uid. Also recovers a tracker that failed. */
VQSORT_C_API int vqsort_reset(vqsort_tracker* t);
/* Releases the tracker; NULL is a no-op. The handle is dead afterwards: using it again, or
   destroying it twice, is undefined. */
VQSORT_C_API void vqsort_destroy(vqsort_tracker* t);
/* The uid the next new track will get (first_uid after create or reset); 0 for NULL. */
VQSORT_C_API uint64_t vqsort_next_uid(const vqsort_tracker* t);
/* A fixed English message for a result code; never NULL. */
VQSORT_C_API const char* vqsort_strerror(int code);
/* The library version, "MAJOR.MINOR.PATCH". */
VQSORT_C_API const char* vqsort_version(void);
/* The log lines of every library call made on the calling thread: quiet 1 skips them all (as
   the calls of a quiet handle do), quiet 0 lets them through again (every thread starts at 0).
   For hosts of the VqSORT* functions and the exported classes that want no log line without
   liblog's header; other threads are not affected, and a C-interface handle's calls follow its
   own `quiet` option (then the thread is as before). The cost line VqSORTProcess prints on
   standard output is not a log line and stays. Returns the thread's setting before the call
   (0 or 1), or VQSORT_E_NOMEM when it could not be set (the thread then logs as before). */
VQSORT_C_API int vqsort_set_thread_quiet(int quiet);

#ifdef __cplusplus
}
#endif

#endif /* VQSORT_H */
