// A host written against the first install layout: it includes the headers by their bare names,
// which the package keeps on the include path beside the namespaced form.
#include <cstdio>

#include "VqSORTrackingAPI.h"
#include "vqsort.h"

int main() {
    vqsort_tracker* t = vqsort_create(nullptr);
    if (t == nullptr) return 1;
    vqsort_detection d = {10.0f, 10.0f, 50.0f, 90.0f, 0.9f, 0};
    vqsort_track out[1];
    const int n = vqsort_update(t, &d, 1, out, 1);
    vqsort_destroy(t);
    if (n != 1 || out[0].uid != 1) return 1;
    static_assert(sizeof(BBox) == 24, "the entry functions' box record");
    std::printf("consumer_bare: ok\n");
    return 0;
}
