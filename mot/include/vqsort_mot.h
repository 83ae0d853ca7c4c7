/* The MOTChallenge toolkit of vqsort-track as a C library (libVqSORTmot): reading detection,
   ground-truth and result files from a path or from bytes, seqinfo.ini, writing results,
   interpolation and smoothing, tracking a whole sequence in one call, and scoring (CLEAR MOT,
   identity and HOTA) per sequence and over several. vqsort-track is a command line over the
   same code: every reading, message and byte written here is the tool's.

   Separate from libVqSORTtracking, which carries no text parsing or scoring; this library
   links it.

   Conventions:
   - Status: every call that can fail returns VQSORT_MOT_OK (0) or a negative VQSORT_MOT_E_*.
   - Messages: `error` (may be NULL) of `error_size` bytes receives the failure's message, cut
     to error_size - 1 bytes and always NUL-terminated; "" on success. The messages are the
     tool's: "NAME:LINE: what is wrong" for a malformed line, "PATH: cannot read: reason" for a
     file that cannot be read.
   - Storage: rows and byte buffers are opaque handles that the library allocates and the
     caller frees with their _free call. Running out of memory, however large or hostile the
     input, is VQSORT_MOT_E_NOMEM with a message naming the step; never an abort.
   - Threads: no global state. Calls on different handles may run on any threads at once; a
     handle that no call changes (every const one) may be read from several threads at once.
     The library takes no locks and starts no threads.

   Compiles as C99 and as C++. */
#ifndef VQSORT_MOT_H
#define VQSORT_MOT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VQSORT_MOT_API __attribute__((visibility("default")))
#else
#define VQSORT_MOT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define VQSORT_MOT_OK 0
#define VQSORT_MOT_E_UNREADABLE (-1) /* a file that cannot be read (the tool's exit status 1) */
#define VQSORT_MOT_E_MALFORMED (-2)  /* a malformed line or value (the tool's exit status 2) */
#define VQSORT_MOT_E_ARGUMENT (-3)   /* a null pointer, an option or argument out of range */
#define VQSORT_MOT_E_NOMEM (-4)      /* storage could not be allocated */
#define VQSORT_MOT_E_TRACKER (-5)    /* the tracker could not be created or failed */
#define VQSORT_MOT_E_SCORE                                          \
    (-6) /* scores that cannot be computed (an id twice in a frame, \
            a frame with too many boxes to pair) */

/* What a file holds; the reading is the same, ground truth adds one check. */
#define VQSORT_MOT_DETECTIONS 0   /* det.txt */
#define VQSORT_MOT_GROUND_TRUTH 1 /* gt.txt: also every counted row's (frame, id) unique */
#define VQSORT_MOT_RESULTS 2      /* a tracker's result file */

/* Columns of the rows as doubles (vqsort_mot_rows_values, vqsort_mot_rows_from_values,
   vqsort_mot_format_values), row after row. VQSORT_MOT_COLUMN_LINE is the 1-based line in the
   file (0 for rows made in memory); it is read only. */
#define VQSORT_MOT_COLUMN_FRAME 0
#define VQSORT_MOT_COLUMN_ID 1
#define VQSORT_MOT_COLUMN_LEFT 2
#define VQSORT_MOT_COLUMN_TOP 3
#define VQSORT_MOT_COLUMN_WIDTH 4
#define VQSORT_MOT_COLUMN_HEIGHT 5
#define VQSORT_MOT_COLUMN_CONF 6
#define VQSORT_MOT_COLUMN_LINE 7
#define VQSORT_MOT_COLUMN_X 8     /* the 8th field (-1 where the line has none): MOT17's class */
#define VQSORT_MOT_COLUMN_Y 9     /* the 9th field (-1 where none): MOT17's visibility */
#define VQSORT_MOT_COLUMNS_MIN 7  /* frame .. conf */
#define VQSORT_MOT_COLUMNS_MAX 10 /* and the line, x and y */

/* Limits of the files, as the tool has them. */
#define VQSORT_MOT_MAX_FRAME 10000000       /* frames beyond are refused */
#define VQSORT_MOT_MAX_IMAGE_SIDE 65535     /* seqinfo.ini's imWidth and imHeight */
#define VQSORT_MOT_MAX_INTERPOLATE 1000     /* longest gap interpolation fills */
#define VQSORT_MOT_INTERPOLATED_CONF (-1.0) /* the conf of an interpolated row */

typedef struct vqsort_mot_rows vqsort_mot_rows;     /* rows, each with its numbers' own text */
typedef struct vqsort_mot_buffer vqsort_mot_buffer; /* bytes made by the library */

/* ---- Byte buffers ---- */

/* The bytes (not NUL-terminated; NULL only for NULL b) and their number. */
VQSORT_MOT_API const char* vqsort_mot_buffer_data(const vqsort_mot_buffer* b);
VQSORT_MOT_API size_t vqsort_mot_buffer_size(const vqsort_mot_buffer* b);
/* NULL is a no-op. */
VQSORT_MOT_API void vqsort_mot_buffer_free(vqsort_mot_buffer* b);

/* ---- Reading rows ---- */

/* Reads a MOTChallenge file, one box per line "frame,id,left,top,width,height,conf[,x,y,z]",
   with the tool's grammar: blank lines skipped, LF or CR LF line ends, a UTF-8 byte-order mark
   skipped; numbers in decimal only (no hexadecimal, inf or nan); frame and id whole (read
   exactly as 64-bit integers), frame from 1 to VQSORT_MOT_MAX_FRAME; left to conf and x, y, z
   finite; width and height not negative. `kind` is VQSORT_MOT_DETECTIONS, _GROUND_TRUTH or
   _RESULTS. On success *rows is a new handle (rows in file order); on failure *rows is NULL:
   VQSORT_MOT_E_UNREADABLE ("PATH: cannot read: reason"), VQSORT_MOT_E_MALFORMED
   ("PATH:LINE: reason"), VQSORT_MOT_E_NOMEM, VQSORT_MOT_E_ARGUMENT. */
VQSORT_MOT_API int vqsort_mot_read_file(const char* path, int32_t kind, vqsort_mot_rows** rows,
                                        char* error, size_t error_size);
/* The same on `size` bytes in memory (`bytes` may be NULL when size is 0); `name` stands for
   the path in messages (NULL: "<bytes>"). */
VQSORT_MOT_API int vqsort_mot_read_bytes(const char* name, const char* bytes, size_t size,
                                         int32_t kind, vqsort_mot_rows** rows, char* error,
                                         size_t error_size);
/* Rows made from `count` rows of `columns` doubles (VQSORT_MOT_COLUMNS_MIN to _MAX; a line
   column, if given, is ignored; x and y, if given, must be finite, else they are -1): frame and
   id whole, frame from 1 to VQSORT_MOT_MAX_FRAME, id within
   int64, the rest finite, width and height not negative; otherwise VQSORT_MOT_E_MALFORMED with
   "row K: reason" (K from 0). They carry no text: formatted, their numbers are written as
   vqsort_mot_format_values says. */
VQSORT_MOT_API int vqsort_mot_rows_from_values(const double* values, int64_t count, int32_t columns,
                                               vqsort_mot_rows** rows, char* error,
                                               size_t error_size);
/* Rows held; 0 for NULL. */
VQSORT_MOT_API int64_t vqsort_mot_rows_count(const vqsort_mot_rows* rows);
/* Writes rows first .. first + count - 1 to `out`, `columns` (VQSORT_MOT_COLUMNS_MIN to _MAX)
   doubles each. Frames and
   ids above 2^53 come out rounded; vqsort_mot_rows_ids gives them exactly. */
VQSORT_MOT_API int vqsort_mot_rows_values(const vqsort_mot_rows* rows, int64_t first, int64_t count,
                                          int32_t columns, double* out);
/* The same rows' frames and ids, exactly (either array may be NULL). */
VQSORT_MOT_API int vqsort_mot_rows_ids(const vqsort_mot_rows* rows, int64_t first, int64_t count,
                                       int64_t* frames, int64_t* ids);
/* NULL is a no-op. */
VQSORT_MOT_API void vqsort_mot_rows_free(vqsort_mot_rows* rows);

/* ---- Writing rows ---- */

/* The result file's text of the rows, in their order: "frame,id,left,top,width,height,conf,
   -1,-1,-1\n" each, the box and conf repeated as the file wrote them where the row has that
   text (rows read from a file, and result rows that kept a detection's box), else printf's
   "%.15g" with -0 written as 0. */
VQSORT_MOT_API int vqsort_mot_rows_format(const vqsort_mot_rows* rows, vqsort_mot_buffer** out,
                                          char* error, size_t error_size);
/* The text of rows given as `count` rows of `columns` (7 or more; the first 7 are used)
   doubles. With `texts` and `source` (both or neither NULL), row i whose source[i] is a row of
   `texts` (0 .. count of texts - 1; negative: none) repeats that row's box text when its left,
   top, width and height equal that row's exactly, and its conf text when its conf does: a
   result made of a file's detections is written byte for byte as vqsort-track writes it. The
   values are checked as vqsort_mot_rows_from_values checks them. */
VQSORT_MOT_API int vqsort_mot_format_values(const double* values, int64_t count, int32_t columns,
                                            const int64_t* source, const vqsort_mot_rows* texts,
                                            vqsort_mot_buffer** out, char* error,
                                            size_t error_size);

/* ---- Interpolation and smoothing (in place) ---- */

/* For every track (id) and every two of its rows at frames a and b with 1 <= b - a - 1 <=
   max_gap, adds a row for each frame between: each of left, top, width and height linear
   between the two, rounded to a thousandth (halves away from 0), conf
   VQSORT_MOT_INTERPOLATED_CONF. max_gap 0 to VQSORT_MOT_MAX_INTERPOLATE (0 adds nothing).
   The rows come back sorted by frame, then id. */
VQSORT_MOT_API int vqsort_mot_rows_interpolate(vqsort_mot_rows* rows, int32_t max_gap, char* error,
                                               size_t error_size);
/* Replaces every row's box by its track's estimate through the tracker's box Kalman filter
   (as vqsort-track --smooth), rounded to a thousandth. Rows must be sorted by frame. */
VQSORT_MOT_API int vqsort_mot_rows_smooth(vqsort_mot_rows* rows, char* error, size_t error_size);

/* ---- seqinfo.ini ---- */

#define VQSORT_MOT_NAME_CAPACITY 256

typedef struct {
    char name[VQSORT_MOT_NAME_CAPACITY]; /* name=, NUL-terminated; "" when absent */
    int32_t name_truncated;              /* 1: name= was longer and is cut (at a byte) */
    int64_t length;                      /* seqLength: frames; 0 when absent */
    int32_t width, height;               /* imWidth, imHeight; 0 when absent */
    double frame_rate; /* frameRate; 0 when absent or not a positive finite number */
} vqsort_mot_seqinfo;

/* Reads seqinfo.ini as the tool does: keys it does not know are ignored; seqLength (1 to
   VQSORT_MOT_MAX_FRAME), imWidth and imHeight (1 to VQSORT_MOT_MAX_IMAGE_SIDE) with a bad
   value are VQSORT_MOT_E_MALFORMED "PATH:LINE: ...", and so is ("PATH: ...") a file that sets
   none of them. */
VQSORT_MOT_API int vqsort_mot_seqinfo_read_file(const char* path, vqsort_mot_seqinfo* info,
                                                char* error, size_t error_size);
VQSORT_MOT_API int vqsort_mot_seqinfo_read_bytes(const char* name, const char* bytes, size_t size,
                                                 vqsort_mot_seqinfo* info, char* error,
                                                 size_t error_size);

/* ---- Tracking a sequence ---- */

/* emit: every box the tracker returns, Tentative tracks too; or Confirmed tracks only, with the
   boxes of their Tentative frames. */
#define VQSORT_MOT_EMIT_ALL 0
#define VQSORT_MOT_EMIT_CONFIRMED 1
#define VQSORT_MOT_DETECT_EVERY_MAX 1000

/* The tool's options: the tracker's (vqsort_options, by the same names and defaults) and the
   offline ones around it. Fill with vqsort_mot_options_init or vqsort_mot_options_preset, then
   change fields. Every call takes only the struct_size bytes the caller's header knows:
   fields past them take their defaults. */
typedef struct {
    uint32_t struct_size; /* set by the init and preset calls */
    int32_t quiet;        /* 1 (default): the tracker writes no log line */
    /* The tracker's options (vqsort.h), each checked as the tracker takes it: the doubles as
       floats (0.99999999 is 1 as a float, beyond min_score's range). */
    int32_t motion;          /* default 0 */
    int32_t max_age;         /* default 30 */
    int32_t confirm_hits;    /* default 3 */
    int32_t cascade;         /* default 1 */
    double min_score;        /* default 0 */
    double low_confidence;   /* default INFINITY: off; else below min_confidence */
    double start_confidence; /* default -INFINITY */
    /* Offline options (vqsort-track's of the same names). */
    double min_confidence; /* --min-conf: detections below it are dropped first, compared in
                              double with the file's values (default -INFINITY) */
    int32_t emit;          /* --emit: VQSORT_MOT_EMIT_ALL (default) or _CONFIRMED */
    int32_t smooth;        /* --smooth: 1 writes the boxes through the Kalman filter */
    int32_t interpolate;   /* --interpolate: gaps of up to this many frames filled (0) */
    int32_t detect_every;  /* --detect-every K: detections of frames 1, 1 + K, 1 + 2K, ... only;
                              the frames between are predicted (default 1: every frame) */
    /* The tracker's time and recovery options (vqsort.h, the same names and defaults), each
       checked as a float; a record whose struct_size ends before them gets their defaults. */
    double frame_rate;         /* frames per second (default 0: not known); the lifetimes in
                                  seconds need it. vqsort-track takes seqinfo.ini's frameRate
                                  when --frame-rate is not given: a caller passes it here */
    double max_age_seconds;    /* a Confirmed track's lifetime unseen (default 0: max_age) */
    int32_t scaled_noise;      /* with motion: noise in proportion to the box height (0) */
    int32_t recover_frames;    /* the recovery stage's span in frames (default 0: off) */
    double recover_seconds;    /* the same in seconds, with a frame rate (default 0) */
    double recover_min_score;  /* Distance-IoU floor of the recovery stage (default 0) */
    double recover_size_ratio; /* height ratio gate of the recovery stage (default 1.5) */
    /* The tracker's coasting and direction options (vqsort.h, the same names and defaults),
       each checked as a float; a record whose struct_size ends before them gets their
       defaults. Either one away from its default needs motion. */
    double coast_damping;    /* a coasting track's velocity factor per frame (default 1: off) */
    double direction_weight; /* weight of the velocity-direction term (default 0: off) */
} vqsort_mot_options;

/* Defaults, for a record of `size` bytes (what the caller's header knows: use the macro). */
VQSORT_MOT_API void vqsort_mot_options_init_sized(vqsort_mot_options* o, size_t size);
#define vqsort_mot_options_init(o) vqsort_mot_options_init_sized((o), sizeof(*(o)))
/* Defaults, then the preset `name` as every door has it: the tracker's preset of that name
   (vqsort_options_preset) and the offline options that go with it ("mot": emit confirmed,
   smooth, interpolate 60; "general": emit confirmed, smooth, interpolate 10; "default":
   nothing). Floats of the tracker's preset come as the shortest decimal that reads back as
   them (0.85f as 0.85). VQSORT_MOT_E_ARGUMENT for an unknown name (the message lists the
   names; *o is then unchanged). */
VQSORT_MOT_API int vqsort_mot_options_preset_sized(vqsort_mot_options* o, size_t size,
                                                   const char* name, char* error,
                                                   size_t error_size);
#define vqsort_mot_options_preset(o, name, error, error_size) \
    vqsort_mot_options_preset_sized((o), sizeof(*(o)), (name), (error), (error_size))
/* VQSORT_MOT_OK, or VQSORT_MOT_E_ARGUMENT with the first field out of range named
   ("min_score must be from 0 to below 1 as a float, not 0.99999999"). */
VQSORT_MOT_API int vqsort_mot_options_check(const vqsort_mot_options* o, char* error,
                                            size_t error_size);
/* The options that differ from the defaults, as vqsort-track's options: "--motion --max-age 60
   --emit confirmed"; "" for the defaults. */
VQSORT_MOT_API int vqsort_mot_options_text(const vqsort_mot_options* o, vqsort_mot_buffer** out,
                                           char* error, size_t error_size);

/* What a tracked sequence did. */
typedef struct {
    int64_t frames;            /* frames run, empty ones included */
    int64_t detections;        /* rows given */
    int64_t below_conf;        /* dropped by min_confidence */
    int64_t capped_frames;     /* frames with more than 100 detections left */
    int64_t capped_detections; /* dropped by that cap */
    int64_t skipped_frames;    /* frames whose detections detect_every left out */
    int64_t tracks;            /* distinct ids in the result */
    int64_t confirmed_tracks;  /* of the ids issued, those ever Confirmed */
    int64_t boxes;             /* result rows */
    double tracking_seconds;   /* time inside the tracker alone */
} vqsort_mot_stats;

/* Tracks frames 1 to max(frames, the last detection's frame) (frames: seqLength, 0 for none)
   through a fresh tracker, as vqsort-track --det does: *result gets the result rows, by frame
   then id, ids 1, 2, ... in order of appearance, each box the detection's own (with its text)
   unless smoothed or interpolated. `options` NULL: the defaults. `stats` may be NULL. */
VQSORT_MOT_API int vqsort_mot_track(const vqsort_mot_rows* detections, int64_t frames,
                                    const vqsort_mot_options* options, vqsort_mot_rows** result,
                                    vqsort_mot_stats* stats, char* error, size_t error_size);
/* The same from a det.txt's bytes to the result file's bytes, byte for byte vqsort-track's;
   `name` stands for the file in messages. */
VQSORT_MOT_API int vqsort_mot_track_bytes(const char* name, const char* bytes, size_t size,
                                          int64_t frames, const vqsort_mot_options* options,
                                          vqsort_mot_buffer** result, vqsort_mot_stats* stats,
                                          char* error, size_t error_size);

/* ---- Scoring ---- */

/* Ground-truth rules: which boxes count and how. */
#define VQSORT_MOT_RULE_MOT15 0   /* rows whose conf (7th column) is 0 are not counted */
#define VQSORT_MOT_RULE_MOT17 1   /* the rule of MOT16, MOT17 and MOT20 (docs/metrics.md) */
#define VQSORT_MOT_HOTA_ALPHAS 19 /* HOTA's thresholds 0.05, 0.10, ..., 0.95 */

/* Sums over the frames of a sequence, and over sequences: every score is computed from them,
   so the scores of several sequences are those of their added counts. */
typedef struct {
    int64_t gt, boxes;                 /* ground-truth and result boxes scored */
    int64_t tp, fp, fn;                /* pairs, unpaired result and ground-truth boxes */
    int64_t idsw, frag;                /* identity switches, fragmentations */
    int64_t gt_ids, mt, pt, ml;        /* objects; mostly tracked, partly tracked, mostly lost */
    int64_t idtp, idfp, idfn;          /* the identity assignment's counts */
    double iou_sum;                    /* IoU over the pairs */
    int64_t gt_outside, boxes_outside; /* rows beyond the last frame, not scored */
    int64_t hota_tp[VQSORT_MOT_HOTA_ALPHAS];
    double hota_ass[VQSORT_MOT_HOTA_ALPHAS];
    double hota_loc[VQSORT_MOT_HOTA_ALPHAS];
} vqsort_mot_counts;

/* The scores as vqsort-track --metrics-json gives them: percentages, and counts. */
typedef struct {
    double hota, deta, assa, loca;
    double mota, motp;
    double idf1, idp, idr;
    int64_t ids, fp, fn, mt, pt, ml, frag;
    int64_t gt, boxes, tp;
} vqsort_mot_scores;

/* Scores `result` against `truth` over frames 1 to `last_frame` (0: the last frame either
   reaches) under `rule`, into *counts. Ids must be unique within a frame on both sides.
   VQSORT_MOT_E_SCORE with the reason ("ground truth: id 3 twice in frame 7"),
   VQSORT_MOT_E_ARGUMENT for an unknown rule. */
VQSORT_MOT_API int vqsort_mot_score(const vqsort_mot_rows* truth, const vqsort_mot_rows* result,
                                    int64_t last_frame, int32_t rule, vqsort_mot_counts* counts,
                                    char* error, size_t error_size);
/* *sum += *add, field by field. */
VQSORT_MOT_API void vqsort_mot_counts_add(const vqsort_mot_counts* add, vqsort_mot_counts* sum);
/* The scores of counts (an empty denominator counts as 1, so every score is finite). */
VQSORT_MOT_API void vqsort_mot_scores_of(const vqsort_mot_counts* counts,
                                         vqsort_mot_scores* scores);
/* vqsort_mot_score, and in *dropped (unless NULL) the result rows that the rule left out for
   lying on distractors (the mot17 rule; 0 under mot15), which --metrics-json reports as
   "Dropped" under mot17. */
VQSORT_MOT_API int vqsort_mot_score_with_dropped(const vqsort_mot_rows* truth,
                                                 const vqsort_mot_rows* result, int64_t last_frame,
                                                 int32_t rule, vqsort_mot_counts* counts,
                                                 int64_t* dropped, char* error, size_t error_size);
/* vqsort-track's --metrics-json text under the mot15 rule: {"sequences": {NAME: {...}, ...},
   "overall": {...}} for `n` sequences (names[i], counts[i]), overall their sum. */
VQSORT_MOT_API int vqsort_mot_metrics_json(const char* const* names,
                                           const vqsort_mot_counts* counts, int64_t n,
                                           vqsort_mot_buffer** out, char* error, size_t error_size);
/* The same under `rule`, as the tool writes it: under mot17 the text starts with "gt_rule":
   "mot17" and each entry ends with "Dropped", dropped[i] (NULL: 0 for every sequence; the
   overall entry's is their sum). */
VQSORT_MOT_API int vqsort_mot_metrics_json_rule(const char* const* names,
                                                const vqsort_mot_counts* counts,
                                                const int64_t* dropped, int64_t n, int32_t rule,
                                                vqsort_mot_buffer** out, char* error,
                                                size_t error_size);
/* vqsort-track's score table (a header line, one line per sequence), with an "overall" line of
   the summed counts when `overall` is 1. */
VQSORT_MOT_API int vqsort_mot_metrics_table(const char* const* names,
                                            const vqsort_mot_counts* counts, int64_t n,
                                            int32_t overall, vqsort_mot_buffer** out, char* error,
                                            size_t error_size);

/* ---- Misc ---- */

/* A fixed English message for a status code; never NULL. */
VQSORT_MOT_API const char* vqsort_mot_strerror(int code);
/* The library's version, the tracker's ("0.5.0"). */
VQSORT_MOT_API const char* vqsort_mot_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VQSORT_MOT_H */
