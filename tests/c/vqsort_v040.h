/* The C interface's header as hosts built against version 0.4 of the library have it, kept
   word for word apart from this note: its vqsort_options is the 40-byte record that ends after
   min_confidence. tests/c/older_host.cpp is such a host. */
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

/* Result codes: 0 or a positive count is success, every error is negative. */
#define VQSORT_OK 0
#define VQSORT_E_NULL (-1)       /* a null tracker, or a null array with a non-zero count */
#define VQSORT_E_COUNT (-2)      /* a negative detection count */
#define VQSORT_E_CAPACITY (-3)   /* the output array is smaller than the kept detections */
#define VQSORT_E_CONFIDENCE (-4) /* a NaN confidence */
#define VQSORT_E_OPTIONS (-5)    /* an option out of its range, or a bad struct_size */
#define VQSORT_E_FAILED (-6)     /* the tracker failed inside; only reset or destroy work now */
#define VQSORT_E_NOMEM (-7)      /* storage could not be allocated */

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
                             NaN is an error) */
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
