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

/* Valid ranges of the options. */
#define VQSORT_MAX_AGE_MIN 1
#define VQSORT_MAX_AGE_MAX 1000
#define VQSORT_CONFIRM_HITS_MIN 1
#define VQSORT_CONFIRM_HITS_MAX 100
/* min_score lies in [VQSORT_MIN_SCORE_MIN, VQSORT_MIN_SCORE_LIMIT): Distance-IoU is at most 1, so
   a floor of 1 would refuse every pair. */
#define VQSORT_MIN_SCORE_MIN 0.0f
#define VQSORT_MIN_SCORE_LIMIT 1.0f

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
    int32_t detection;              /* index into the caller's detection array of this frame */
    int32_t state;                  /* VQSORT_TENTATIVE or VQSORT_CONFIRMED */
    int32_t hits;                   /* boxes so far: 1 in the frame the track starts */
    int32_t time_since_update;      /* 0 for every listed track */
    float confidence;               /* of that detection */
    int32_t class_id;               /* of that detection */
    /* With motion: the track's filtered box (left, top, right, bottom) after this frame's
       update; without: a copy of the box above. */
    float filtered[4];
} vqsort_track;

/* Fills *o with the defaults (struct_size included). */
VQSORT_C_API void vqsort_options_init(vqsort_options* o);
/* Fills *o with the defaults (struct_size included), then with the tracking options of the
   preset `name`: "default" (the defaults), "mot" (pedestrian detections with informative
   confidences, like MOTChallenge's) or "general" (detectors whose confidences carry little:
   no confidence floor). first_uid and quiet keep their defaults; fields set after the call
   override the preset's. VQSORT_OK, VQSORT_E_NULL for a null o or name, VQSORT_E_OPTIONS for an
   unknown name (then *o is unchanged). */
VQSORT_C_API int vqsort_options_preset(vqsort_options* o, const char* name);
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

#ifdef __cplusplus
}
#endif

#endif /* VQSORT_H */
