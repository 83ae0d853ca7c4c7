// Uses the installed headers and library the way a host does: one object crossing three
// frames becomes one track with id 0 whose box comes back bit for bit, through the entry
// functions and through the C interface (uid 1, slot 0). Exit status 0 on success.
#include <cstdio>
#include <cstring>

#include <VqSORTtracking/VqSORTracking.h>
#include <VqSORTtracking/vqsort.h>

namespace {

const int kFrames = 3;
const float kStep = 2.0f;  // pixels the object moves per frame
const int kAttribute = 7;

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    void* tracker = nullptr;
    if (VqSORTInit(&tracker) != 0 || tracker == nullptr) return Fail("VqSORTInit");
    BBoxes dets;
    BBoxes out;
    for (int f = 0; f < kFrames; ++f) {
        std::memset(&dets, 0, sizeof(dets));
        std::memset(&out, 0, sizeof(out));
        dets.count = 1;
        dets.boxes[0] = BBox{10.0f + kStep * f, 50.0f + kStep * f, 20.0f, 80.0f, kAttribute, -1};
        if (VqSORTProcess(tracker, &dets, &out) != 0) return Fail("VqSORTProcess");
        if (out.count != 1) return Fail("expected one track per frame");
        const BBox& b = out.boxes[0];
        if (b.id != 0 || b.attribute != kAttribute) return Fail("track id or attribute");
        if (std::memcmp(&b, &dets.boxes[0], 4 * sizeof(float)) != 0) return Fail("box changed");
    }
    VqSORTDeinit(tracker);

    // The C interface from C++: the same frames, one track.
    vqsort_tracker* c = vqsort_create(nullptr);
    if (c == nullptr) return Fail("vqsort_create");
    for (int f = 0; f < kFrames; ++f) {
        const vqsort_detection d = {10.0f + kStep * f, 20.0f, 50.0f + kStep * f, 80.0f, 0.5f, 2};
        vqsort_track r;
        if (vqsort_update(c, &d, 1, &r, 1) != 1) return Fail("vqsort_update");
        if (r.uid != 1 || r.slot != 0 || r.detection != 0 || r.hits != f + 1 || r.class_id != 2)
            return Fail("C interface track");
        if (std::memcmp(&r.left, &d.left, 4 * sizeof(float)) != 0) return Fail("C box changed");
    }
    vqsort_destroy(c);

    // A class of the API as well: the 2 x 2 transpose.
    Matrix m(2, 2, 0.0f);
    m.p_mat[0][1] = 3.0f;
    Matrix t = m.T();
    if (t.rows != 2 || t.cols != 2 || t.p_mat[1][0] != 3.0f) return Fail("Matrix::T");

    std::printf("consumer: ok\n");
    return 0;
}
