/* A C host of the installed library, compiled as C: through the C interface alone it tracks
   one object over three frames and a second one that joins in the second frame, and checks
   uids, slots, detection indices, states, boxes and an error code. Exit status 0 on success. */
#include <stdio.h>
#include <string.h>

#include <VqSORTtracking/vqsort.h>

#define FRAMES 3
#define STEP 2.0f     /* pixels the first object moves per frame */
#define FIRST_UID 100 /* not the default, so that the option shows */

static int fail(const char* what) {
    fprintf(stderr, "consumer_c: %s\n", what);
    return 1;
}

static vqsort_detection box(float left, float top, float width, int32_t class_id) {
    vqsort_detection d;
    d.left = left;
    d.top = top;
    d.right = left + width;
    d.bottom = top + 60.0f;
    d.confidence = 0.9f;
    d.class_id = class_id;
    return d;
}

/* The record of a track: its uid, slot, detection, state, hits, box and class. */
static int check(const vqsort_track* r, uint64_t uid, int slot, int det, int state, int hits,
                 const vqsort_detection* d) {
    return r->uid == uid && r->slot == slot && r->detection == det && r->state == state &&
           r->hits == hits && r->time_since_update == 0 && r->class_id == d[det].class_id &&
           memcmp(&r->left, &d[det].left, 4 * sizeof(float)) == 0;
}

int main(void) {
    vqsort_options o;
    vqsort_tracker* t;
    vqsort_detection d[2];
    vqsort_track out[2];
    int f;

    vqsort_options_init(&o);
    o.first_uid = FIRST_UID;
    if (vqsort_options_check(&o) != VQSORT_OK) return fail("vqsort_options_check");
    t = vqsort_create(&o);
    if (t == NULL) return fail("vqsort_create");

    /* Frame 0: the first object alone. */
    d[0] = box(10.0f, 20.0f, 40.0f, 3);
    if (vqsort_update(t, d, 1, out, 2) != 1) return fail("frame 0: one track");
    if (!check(&out[0], FIRST_UID, 0, 0, VQSORT_TENTATIVE, 1, d)) return fail("frame 0");

    /* Then a second object, listed first, and the first one moving on. */
    for (f = 1; f < FRAMES; ++f) {
        d[0] = box(500.0f, 20.0f, 40.0f, 4);
        d[1] = box(10.0f + STEP * (float)f, 20.0f, 40.0f, 3);
        if (vqsort_update(t, d, 2, out, 2) != 2) return fail("two tracks");
        /* Slot order: the first object's track (slot 0), then the one that joined. */
        if (!check(&out[0], FIRST_UID, 0, 1, f == 2 ? VQSORT_CONFIRMED : VQSORT_TENTATIVE, f + 1,
                   d))
            return fail("the first object's track");
        if (!check(&out[1], FIRST_UID + 1, 1, 0, VQSORT_TENTATIVE, f, d))
            return fail("the second object's track");
    }

    /* Room for one track only: refused, and nothing changes. */
    if (vqsort_update(t, d, 2, out, 1) != VQSORT_E_CAPACITY) return fail("capacity error");
    if (strlen(vqsort_strerror(VQSORT_E_CAPACITY)) == 0) return fail("vqsort_strerror");
    if (vqsort_next_uid(t) != FIRST_UID + 2) return fail("vqsort_next_uid");
    if (vqsort_reset(t) != VQSORT_OK || vqsort_next_uid(t) != FIRST_UID) return fail("reset");
    vqsort_destroy(t);
    printf("consumer_c: ok (library %s)\n", vqsort_version());
    return 0;
}
