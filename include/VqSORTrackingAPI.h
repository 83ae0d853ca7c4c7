// Entry functions and box records of libVqSORTtracking (the records and the bound on boxes
// are declared by VqSORTrackingBase.h, included here).
#ifndef VQSORTRACKING_API_H
#define VQSORTRACKING_API_H

#include "VqSORTrackingBase.h"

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
