// A minimal host of the VqSORT* entry functions (the interface for existing C++ hosts; new hosts
// take the C interface, as examples/track_c.c does): a synthetic scene of a few objects that
// cross each other, tracked frame by frame, with each frame's tracks printed.
//
// The entry functions log every call (about 300 info and debug lines for this run, on standard
// error on a Linux host) and print each frame's cost on standard output. The host keeps only
// warnings and errors of the log; the cost lines stay, between its own.
#include <android/log.h>

#include <cstdio>

#include <VqSORTtracking/VqSORTrackingAPI.h>

namespace {
const int kFrames = 40;
const int kObjects = 4;

// Object k moves on a straight line; two pairs cross half-way through the sequence.
BBox ObjectBox(int k, int frame) {
    const float x0[kObjects] = {20.0f, 420.0f, 20.0f, 420.0f};
    const float vx[kObjects] = {10.0f, -10.0f, 10.0f, -10.0f};
    const float y0[kObjects] = {100.0f, 120.0f, 300.0f, 300.0f};
    const float vy[kObjects] = {0.0f, 0.0f, 1.0f, -1.0f};
    BBox b;
    b.left = x0[k] + vx[k] * frame;
    b.top = y0[k] + vy[k] * frame;
    b.right = b.left + 40.0f;
    b.bottom = b.top + 80.0f;
    b.attribute = k;  // the host's own tag: which object produced the detection
    b.id = -1;
    return b;
}
}  // namespace

int main() {
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    void* tracker = nullptr;
    if (VqSORTInit(&tracker) != 0) {
        fprintf(stderr, "VqSORTInit failed\n");
        return 1;
    }
    static BBoxes detections;
    static BBoxes tracks;
    for (int f = 0; f < kFrames; ++f) {
        detections.count = 0;
        for (int k = 0; k < kObjects; ++k) {
            // Object 3 is missed by the detector for two frames.
            if (k == 3 && (f == 12 || f == 13)) continue;
            detections.boxes[detections.count++] = ObjectBox(k, f);
        }
        if (VqSORTProcess(tracker, &detections, &tracks) != 0) {
            fprintf(stderr, "VqSORTProcess failed at frame %d\n", f);
            VqSORTDeinit(tracker);
            return 1;
        }
        printf("frame %2d:", f);
        for (int i = 0; i < tracks.count; ++i) {
            const BBox& b = tracks.boxes[i];
            printf("  id %d obj %d [%.0f,%.0f,%.0f,%.0f]", b.id, b.attribute, b.left, b.top,
                   b.right, b.bottom);
        }
        printf("\n");
    }
    VqSORTDeinit(tracker);
    return 0;
}
