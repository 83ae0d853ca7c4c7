/* A complete C host of the C interface: four objects walk across a 640 x 480 picture, two pairs
   of them crossing half-way, and the detector misses one of them for two frames. Each frame's
   tracks go to standard output, one line per track; the handle is quiet (the default), so the
   library itself writes nothing. Build it against the installed package:

       cc -std=c99 track_c.c $(pkg-config --cflags --libs VqSORTtracking) -o track_c

   or with CMake: find_package(VqSORTtracking CONFIG REQUIRED) and link
   VqSORTtracking::VqSORTtracking. */
#include <stdio.h>

#include <VqSORTtracking/vqsort.h>

#define FRAMES 40
#define OBJECTS 4
#define BOX_W 40.0f
#define BOX_H 80.0f

/* Object k's box in frame f: a straight walk, pairs 0/1 and 2/3 cross at frame 20. */
static vqsort_detection object_box(int k, int f) {
    static const float x0[OBJECTS] = {20.0f, 420.0f, 20.0f, 420.0f};
    static const float vx[OBJECTS] = {10.0f, -10.0f, 10.0f, -10.0f};
    static const float y0[OBJECTS] = {100.0f, 120.0f, 300.0f, 300.0f};
    static const float vy[OBJECTS] = {0.0f, 0.0f, 1.0f, -1.0f};
    vqsort_detection d;
    d.left = x0[k] + vx[k] * (float)f;
    d.top = y0[k] + vy[k] * (float)f;
    d.right = d.left + BOX_W;
    d.bottom = d.top + BOX_H;
    d.confidence = 0.9f;
    d.class_id = 0;
    return d;
}

int main(void) {
    vqsort_options options;
    vqsort_tracker* tracker;
    vqsort_detection dets[OBJECTS];
    vqsort_track tracks[OBJECTS];
    int f, k, i, n, r;

    vqsort_options_init(&options); /* quiet, default tracking rules, uids from 1 */
    tracker = vqsort_create(&options);
    if (tracker == NULL) {
        fprintf(stderr, "track_c: vqsort_create: %s\n",
                vqsort_strerror(vqsort_options_check(&options)));
        return 1;
    }
    for (f = 0; f < FRAMES; ++f) {
        n = 0;
        for (k = 0; k < OBJECTS; ++k) {
            if (k == 3 && (f == 12 || f == 13)) continue; /* missed for two frames */
            dets[n++] = object_box(k, f);
        }
        /* Room for one record per detection always suffices. */
        r = vqsort_update(tracker, dets, n, tracks, OBJECTS);
        if (r < 0) {
            fprintf(stderr, "track_c: frame %d: %s\n", f, vqsort_strerror(r));
            vqsort_destroy(tracker);
            return 1;
        }
        for (i = 0; i < r; ++i) {
            const vqsort_track* t = &tracks[i];
            printf("frame %d uid %llu %s det %d [%.0f %.0f %.0f %.0f]\n", f,
                   (unsigned long long)t->uid,
                   t->state == VQSORT_CONFIRMED ? "confirmed" : "tentative", t->detection, t->left,
                   t->top, t->right, t->bottom);
        }
    }
    vqsort_destroy(tracker);
    return 0;
}
