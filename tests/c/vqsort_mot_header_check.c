/* libVqSORTmot's header on its own, compiled as C99 with -pedantic-errors (and as C++): every
   declaration is usable from C, and the macros that pass the caller's record size compile. */
#include "vqsort_mot.h"
#include "vqsort_mot.h" /* the include guard holds */

#define VQSORT_MOT_CHECK(name, cond) typedef char vqsort_mot_check_##name[(cond) ? 1 : -1]

VQSORT_MOT_CHECK(struct_size_first, offsetof(vqsort_mot_options, struct_size) == 0);
VQSORT_MOT_CHECK(columns, VQSORT_MOT_COLUMNS_MIN <= VQSORT_MOT_COLUMNS_MAX);
VQSORT_MOT_CHECK(name_room, sizeof(((vqsort_mot_seqinfo*)0)->name) == VQSORT_MOT_NAME_CAPACITY);

int vqsort_mot_header_check(void);
int vqsort_mot_header_check(void) {
    vqsort_mot_options o;
    vqsort_mot_rows* rows = NULL;
    vqsort_mot_buffer* out = NULL;
    vqsort_mot_counts counts;
    vqsort_mot_scores scores;
    char error[128];
    static const char text[] = "1,-1,10,20,30,40,0.9\n";
    int st;
    vqsort_mot_options_init(&o);
    st = vqsort_mot_options_preset(&o, "mot", error, sizeof(error));
    if (st == VQSORT_MOT_OK)
        st = vqsort_mot_read_bytes("d", text, sizeof(text) - 1, VQSORT_MOT_DETECTIONS, &rows, error,
                                   sizeof(error));
    if (st == VQSORT_MOT_OK) st = vqsort_mot_rows_format(rows, &out, error, sizeof(error));
    if (st == VQSORT_MOT_OK)
        st = vqsort_mot_score(rows, rows, 0, VQSORT_MOT_RULE_MOT15, &counts, error, sizeof(error));
    if (st == VQSORT_MOT_OK) vqsort_mot_scores_of(&counts, &scores);
    vqsort_mot_buffer_free(out);
    vqsort_mot_rows_free(rows);
    return st;
}
