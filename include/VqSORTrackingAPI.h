// Entry functions and box records of libVqSORTtracking.
#ifndef VQSORTRACKING_API_H
#define VQSORTRACKING_API_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VQSORT_API __declspec(dllexport)
#else
#define VQSORT_API __attribute__((visibility("default")))
#endif
// Members of exported classes that are not part of the API stay out of the symbol table.
#if defined(_WIN32)
#define VQSORT_LOCAL
#else
#define VQSORT_LOCAL __attribute__((visibility("hidden")))
#endif

// Most boxes a frame may carry, and most tracks the tracker keeps.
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

// Creates a tracker and stores its handle in *handle. 0 on success; -1 (and a null handle)
// when `handle` is null or the tracker could not be created.
VQSORT_API int VqSORTInit(void** handle);
// Forgets every track; the next frame's detections start tracks from id 0. 0, or -1 for a null
// or failed handle.
VQSORT_API int VqSORTReset(void* handle);
// Runs one frame: pairs `detections` with the tracks and writes the boxes of the tracks started
// or updated in this frame to `output` (which may be the same list). 0, or -1 on failure
// (`output->count` is then 0 where `output` exists, except after an internal error of the
// tracker, which leaves `output` unwritten and the tracker de-initialised).
VQSORT_API int VqSORTProcess(void* handle, BBoxes* detections, BBoxes* output);
// Releases the tracker. A null handle is a no-op returning 0. The handle is dead afterwards:
// any later call with it (a second VqSORTDeinit included) uses freed memory, and nothing can
// detect that. Set your copy to null after the call; VqSORTDeinit(nullptr) is safe.
VQSORT_API int VqSORTDeinit(void* handle);

#endif  // VQSORTRACKING_API_H
