// Frame streams through the entry functions: counts in and out of range, boxes of any bit
// pattern, identical boxes, resets, null lists and the input list reused as output. After every
// call the tracker's invariants are checked, and every frame is replayed on the plain reference
// tracker of the test tree, whose output and pool must agree bit for bit.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "SORTracker.h"
#include "VqSORTrackingAPI.h"
#include "support/Invariants.h"
#include "support/PlainTracker.h"

namespace {

const char* const kTarget = "fuzz_frames";
// Calls per input: enough for tracks to be confirmed, missed and retired.
constexpr int kMaxCalls = 200;

// Count byte: mostly in range, with the edges and a few far outside.
int32_t ReadCount(FuzzInput& in, int previous) {
    const uint8_t c = in.U8();
    switch (c) {
        case 250:
            return previous;
        case 251:
            return VQSORT_BOXES_MAX + 1;
        case 252:
            return -1;
        case 253:
            return INT32_MIN;
        case 254:
            return INT32_MAX;
        case 255:
            return VQSORT_BOXES_MAX;
        default:
            return c % (VQSORT_BOXES_MAX + 1);
    }
}

// Box i of a frame; `prev` is the previous frame's list, so that objects persist and move.
BBox ReadBox(FuzzInput& in, const BBoxes& prev, const BBox* before, int i) {
    BBox b;
    const uint8_t mode = in.U8();
    switch (mode % 8) {
        case 0:
        case 1: {  // the same object as in the last frame, moved by a few quarter pixels
            b = (i < prev.count && prev.count <= VQSORT_BOXES_MAX) ? prev.boxes[i]
                                                                   : BBox{0, 16, 0, 16, 0, 0};
            const float dx = static_cast<int8_t>(mode & 0xF0) / 64.0f;
            b.left += dx;
            b.right += dx;
            b.top += static_cast<int8_t>(in.U8()) / 32.0f;
            b.bottom += static_cast<int8_t>(in.U8()) / 32.0f;
            return b;
        }
        case 2:  // identical to the box before it
            if (before != nullptr) {
                b = *before;
                if (mode & 0x80) b.attribute = static_cast<int32_t>(in.U32());
                return b;
            }
            b = BBox{1, 2, 3, 4, 0, 0};
            return b;
        case 3:  // any bit pattern at all
            b.left = in.RawFloat();
            b.right = in.RawFloat();
            b.top = in.RawFloat();
            b.bottom = in.RawFloat();
            break;
        case 4:  // awkward values: zeros, huge, infinite, not a number
            b.left = in.SpecialFloat();
            b.right = in.SpecialFloat();
            b.top = in.SpecialFloat();
            b.bottom = in.SpecialFloat();
            break;
        case 5: {  // degenerate: a point, a line or an inverted box on a small grid
            const float x = in.U8();
            const float y = in.U8();
            const float s = in.U8() % 32;
            b = BBox{x, x, y, y, 0, 0};
            if (mode & 0x10) b.right = x + s;
            if (mode & 0x20) b.bottom = y + s;
            if (mode & 0x40) b.left = x + s + 1.0f;  // inverted
            break;
        }
        default: {  // an ordinary box on a small grid, so that boxes overlap often
            const float x = in.U8();
            const float y = in.U8();
            b.left = x;
            b.top = y;
            b.right = x + 1.0f + in.U8() % 64;
            b.bottom = y + 1.0f + in.U8() % 64;
            break;
        }
    }
    b.attribute = static_cast<int32_t>(in.U16()) - 32768;
    b.id = static_cast<int32_t>(in.U8()) * 1000 - 7;
    return b;
}

bool SameTrack(const plaintracker::Tracklet& p, const Track* t) {
    return p.id == t->id && p.state == t->state && p.time_since_update == t->time_since_update &&
           p.miss_count == t->miss_count && p.age == t->age && p.hits == t->hits &&
           std::memcmp(&p.box, t->box, sizeof(BBox)) == 0;
}

std::string ComparePools(const plaintracker::Tracker& ref, const SORTracker* t) {
    if (ref.count != t->m_tracks->count || ref.id_count != t->id_count)
        return invariants::Fail("pool %d / id_count %d, reference %d / %d", t->m_tracks->count,
                                t->id_count, ref.count, ref.id_count);
    for (int k = 0; k < ref.count; ++k)
        if (!SameTrack(ref.tracks[k], t->m_tracks->tracklets[k]))
            return invariants::Fail("slot %d differs from the reference", k);
    return "";
}

void Check(const std::string& failure, int call) {
    if (!failure.empty()) FuzzFail(kTarget, "call " + std::to_string(call) + ": " + failure);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStdout();
    if (VqSORTInit(nullptr) != -1) FuzzFail(kTarget, "VqSORTInit(nullptr) not refused");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    void* handle = nullptr;
    if (VqSORTInit(&handle) != 0 || handle == nullptr) FuzzFail(kTarget, "VqSORTInit failed");
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    static BBoxes detections;
    static BBoxes output;
    static BBoxes prev;
    static BBoxes ref_output;
    static invariants::FrameSnapshot snap;
    static plaintracker::Tracker* ref = nullptr;
    delete ref;
    ref = new plaintracker::Tracker();
    // Entries past every count hold a pattern that no frame produces by itself.
    std::memset(&detections, 0xA5, sizeof(detections));
    std::memset(&output, 0x5A, sizeof(output));
    prev.count = 0;

    for (int call = 0; call < kMaxCalls && !in.Empty(); ++call) {
        const uint8_t op = in.U8();
        if (op < 16) {
            if (VqSORTReset(handle) != 0) FuzzFail(kTarget, "VqSORTReset failed");
            ref->Reset();
            Check(invariants::CheckTracker(tracker), call);
            continue;
        }
        if (op < 20) {
            // Null lists are refused, and the tracker carries on untouched.
            output.count = 77;
            if (VqSORTProcess(handle, nullptr, &output) != -1 || output.count != 0)
                FuzzFail(kTarget, "null detection list not refused");
            if (VqSORTProcess(handle, &detections, nullptr) != -1)
                FuzzFail(kTarget, "null output list not refused");
            Check(invariants::CheckTracker(tracker), call);
            Check(ComparePools(*ref, tracker), call);
            continue;
        }
        const bool reuse = (op & 0x80) != 0;
        const int32_t count = ReadCount(in, detections.count);
        const int filled = count < 0 ? 0 : (count > VQSORT_BOXES_MAX ? VQSORT_BOXES_MAX : count);
        for (int i = 0; i < filled; ++i)
            detections.boxes[i] = ReadBox(in, prev, i > 0 ? &detections.boxes[i - 1] : nullptr, i);
        detections.count = count;
        const bool valid = count >= 0 && count <= VQSORT_BOXES_MAX;

        BBoxes* out = reuse ? &detections : &output;
        invariants::TakeSnapshot(&snap, tracker, &detections, out);
        const int rc = VqSORTProcess(handle, &detections, out);
        Check(invariants::CheckFrame(snap, tracker, &detections, out, rc), call);
        if (valid) {
            std::memcpy(&ref_output, &snap.output, sizeof(BBoxes));
            ref->Process(snap.detections, &ref_output, 0, 0, 0, 0, 0, 0);
            if (std::memcmp(&ref_output, out, sizeof(BBoxes)) != 0)
                Check(invariants::Fail("output differs from the reference (%d vs %d boxes)",
                                       out->count, ref_output.count),
                      call);
            std::memcpy(&prev, &snap.detections, sizeof(BBoxes));
        }
        Check(ComparePools(*ref, tracker), call);
        // The plain tracker keeps every line it would log; an input's worth is small, but
        // there is no need to hold it.
        ref->log.clear();
        ref->out.clear();
    }
    if (VqSORTDeinit(handle) != 0) FuzzFail(kTarget, "VqSORTDeinit failed");
    if (VqSORTDeinit(nullptr) != 0) FuzzFail(kTarget, "VqSORTDeinit(nullptr) failed");
    return 0;
}
