/* A C host of the installed libVqSORTmot: a sequence from bytes to result bytes, read back and
   scored against itself, as a host that keeps its own files would. Compiled as C99. */
#include <VqSORTtracking/vqsort_mot.h>
#include <stdio.h>
#include <string.h>

/* Each step runs on what the one before produced: detections are tracked into a buffer of result
   text, the buffer is parsed into rows, and the rows are scored. A failed call prints the message
   left in error and ends with status 1. */
int main(void) {
    static const char det[] =
        "1,-1,10,20,30,40,0.99\n2,-1,11,20,30,40,0.99\n"
        "3,-1,12,20,30,40,0.99\n4,-1,13,20,30,40,0.99\n";
    vqsort_mot_options o;
    vqsort_mot_buffer* out = NULL;
    vqsort_mot_rows* rows = NULL;
    vqsort_mot_counts counts;
    vqsort_mot_scores scores;
    char error[256];
    if (vqsort_mot_options_preset(&o, "mot", error, sizeof(error)) != VQSORT_MOT_OK) {
        printf("consumer_mot: preset: %s\n", error);
        return 1;
    }
    /* Lies below the 0.99 of all four detections, so the threshold drops none of them and four
       result rows are expected. */
    o.min_confidence = 0.5;
    if (vqsort_mot_track_bytes("det.txt", det, strlen(det), 0, &o, &out, NULL, error,
                               sizeof(error)) != VQSORT_MOT_OK) {
        printf("consumer_mot: track: %s\n", error);
        return 1;
    }
    /* The row count is asked for only after a successful read, because || stops at the first
       failure. */
    if (vqsort_mot_read_bytes("result.txt", vqsort_mot_buffer_data(out),
                              vqsort_mot_buffer_size(out), VQSORT_MOT_RESULTS, &rows, error,
                              sizeof(error)) != VQSORT_MOT_OK ||
        vqsort_mot_rows_count(rows) != 4) {
        printf("consumer_mot: read: %s\n", error);
        return 1;
    }
    if (vqsort_mot_score(rows, rows, 0, VQSORT_MOT_RULE_MOT15, &counts, error, sizeof(error)) !=
        VQSORT_MOT_OK) {
        printf("consumer_mot: score: %s\n", error);
        return 1;
    }
    vqsort_mot_scores_of(&counts, &scores);
    vqsort_mot_rows_free(rows);
    vqsort_mot_buffer_free(out);
    /* Rows scored against themselves have no missed box, false box or identity switch, so both
       scores must be exactly 100. */
    if (scores.mota != 100.0 || scores.idf1 != 100.0) {
        printf("consumer_mot: scores %g %g\n", scores.mota, scores.idf1);
        return 1;
    }
    printf("consumer_mot: ok (%s)\n", vqsort_mot_version());
    return 0;
}
