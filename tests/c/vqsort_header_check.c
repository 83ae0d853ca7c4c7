/* The C interface's header on its own, compiled as C99 with -pedantic-errors (and as C++):
   every declaration is usable, and the records have the layout the library was built with. */
#include "vqsort.h"
#include "vqsort.h" /* the include guard holds */

#include <stddef.h>

/* C99 has no static assertion: an array of negative size fails the compile instead. */
#define VQSORT_CHECK(name, cond) typedef char vqsort_check_##name[(cond) ? 1 : -1]

VQSORT_CHECK(options_size, sizeof(vqsort_options) == 96);
VQSORT_CHECK(detection_size, sizeof(vqsort_detection) == 24);
/* With the 0.4 header's fields, filtered ends at 52 + 16 = 68, and the 8-byte alignment of uid
   rounds the record up to 72. */
VQSORT_CHECK(track_size, sizeof(vqsort_track) == 72);
VQSORT_CHECK(quiet_end, offsetof(vqsort_options, quiet) + sizeof(int32_t) == 20);
/* In the 0.4 header min_confidence is the last field and ends at 36 + 4 = 40, so holding this
   offset keeps the start of the larger record in step with what older hosts fill. */
VQSORT_CHECK(min_confidence_at, offsetof(vqsort_options, min_confidence) == 36);
VQSORT_CHECK(uid_at, offsetof(vqsort_track, uid) == 16);
VQSORT_CHECK(filtered_at, offsetof(vqsort_track, filtered) == 52);
VQSORT_CHECK(states_differ, VQSORT_CONFIRMED != VQSORT_TENTATIVE);
/* No bit in common with either state, so the flag can be combined with a state and masked off
   again. */
VQSORT_CHECK(predicted_flag_apart, (VQSORT_PREDICTED & (VQSORT_CONFIRMED | VQSORT_TENTATIVE)) == 0);
VQSORT_CHECK(start_confidence_end, offsetof(vqsort_options, frame_rate) == 56);
VQSORT_CHECK(recover_size_ratio_at, offsetof(vqsort_options, recover_size_ratio) == 80);
VQSORT_CHECK(direction_weight_at, offsetof(vqsort_options, coast_damping) == 88 &&
                                      offsetof(vqsort_options, direction_weight) == 92);

int vqsort_header_check(void);
int vqsort_header_check(void) {
    vqsort_options o;
    vqsort_detection d = {0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0};
    vqsort_track out[VQSORT_MAX_DETECTIONS];
    vqsort_tracker* t;
    int n;
    vqsort_options_init(&o);
    if (vqsort_options_check(&o) != VQSORT_OK) return VQSORT_E_OPTIONS;
    t = vqsort_create(&o);
    n = vqsort_update(t, &d, 1, out, VQSORT_MAX_DETECTIONS);
    {
        /* The two frames hold 1 + 0 detections, so the single record d covers the whole sequence;
           the second frame is empty. */
        const int32_t counts[2] = {1, 0};
        int64_t frame[VQSORT_MAX_DETECTIONS];
        if (vqsort_track_frames(t, &d, counts, 2, out, VQSORT_MAX_DETECTIONS, frame) < 0)
            return VQSORT_E_FAILED;
    }
    if (vqsort_predict(t, out, VQSORT_MAX_TRACKS) < 0) return VQSORT_E_FAILED;
    {
        const double rows[7] = {1.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0};
        const uint8_t detected[2] = {1, 0};
        /* The array is sized in doubles while the capacity argument counts rows, hence the extra
           factor of columns here: room for VQSORT_MAX_TRACKS rows in each of the two frames. */
        double rows_out[2 * VQSORT_MAX_TRACKS * VQSORT_OUT_ROW_COLUMNS];
        int64_t bad = -1;
        if (vqsort_track_rows_detected(t, rows, 1, 7, 2, detected, rows_out, 2 * VQSORT_MAX_TRACKS,
                                       &bad) < 0)
            return VQSORT_E_FAILED;
    }
    vqsort_options_init_sized(&o, (uint32_t)sizeof o);
    if (vqsort_options_preset(&o, "mot") != VQSORT_OK) return VQSORT_E_OPTIONS;
    (void)vqsort_next_uid(t);
    (void)vqsort_reset(t);
    (void)vqsort_strerror(n);
    (void)vqsort_version();
    vqsort_destroy(t);
    /* n is still the result of the first vqsort_update, so success shows as a track count, not as
       0. */
    return n;
}
