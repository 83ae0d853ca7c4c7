// What every public header of libVqSORTtracking shares: the export macros, the one bound on
// boxes and tracks, and the box records that cross the API.
#ifndef VQSORTRACKING_BASE_H
#define VQSORTRACKING_BASE_H

#include <cstddef>
#include <cstdint>

// The library is built with hidden visibility; these mark what its symbol table shows.
#define VQSORT_API __attribute__((visibility("default")))
// Members of exported classes that are not part of the API stay out of the symbol table.
#define VQSORT_LOCAL __attribute__((visibility("hidden")))

// Most boxes a frame may carry, and most tracks the tracker keeps. Every other bound on boxes,
// tracks and score matrix dimensions (TRACK_NUM_MAX, KM_DIM_MAX) is this one.
#define VQSORT_BOXES_MAX 100

// One axis-aligned box in image coordinates. `attribute` is the host's own value: the tracker
// copies it from a detection into its track and from the track into the output. `id` is the
// track id on output and ignored on input.
struct BBox {
    float left;
    float right;
    float top;
    float bottom;
    int32_t attribute;
    int32_t id;
};

// A list of up to 100 boxes; entries from `count` on are never read on input and are left as
// they are on output.
struct BBoxes {
    int32_t count;
    BBox boxes[VQSORT_BOXES_MAX];
};

static_assert(sizeof(BBox) == 24, "BBox is a 24-byte record");
static_assert(alignof(BBox) == 4, "BBox has 4-byte alignment");
static_assert(sizeof(BBoxes) == 2404, "BBoxes is a 2404-byte record");
static_assert(offsetof(BBox, left) == 0 && offsetof(BBox, right) == 4 && offsetof(BBox, top) == 8 &&
                  offsetof(BBox, bottom) == 12 && offsetof(BBox, attribute) == 16 &&
                  offsetof(BBox, id) == 20,
              "BBox field order");
static_assert(offsetof(BBoxes, boxes) == 4, "BBoxes: count, then the boxes");

#endif  // VQSORTRACKING_BASE_H
