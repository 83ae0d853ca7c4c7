// Test support for the tracker suites: boxes, box lists and tracker handles.
#ifndef VQSORT_TESTS_TRACKERUTIL_H
#define VQSORT_TESTS_TRACKERUTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "VqSORTracking.h"

namespace trackerutil {

// Edges given in box-vector order (left, top, right, bottom); BBox stores left, right, top,
// bottom.
inline BBox Ltrb(float left, float top, float right, float bottom, int attribute = 0, int id = 0) {
    BBox b;
    b.left = left;
    b.right = right;
    b.top = top;
    b.bottom = bottom;
    b.attribute = attribute;
    b.id = id;
    return b;
}

// The k-th of 100 boxes that pairwise do not overlap: 10 x 10 boxes on a 10 x 10 grid with a
// pitch of 20, so every pair scores below 0.
constexpr float kGridPitch = 20.0f;
constexpr float kGridSide = 10.0f;
inline BBox GridBox(int k, int attribute = 0) {
    const float x = static_cast<float>(k % 10) * kGridPitch;
    const float y = static_cast<float>(k / 10) * kGridPitch;
    return Ltrb(x, y, x + kGridSide, y + kGridSide, attribute, -1);
}

// The same box moved by (dx, dy): still overlapping it well for small moves.
inline BBox Moved(const BBox& b, float dx, float dy, int attribute) {
    return Ltrb(b.left + dx, b.top + dy, b.right + dx, b.bottom + dy, attribute, b.id);
}

// A list whose unused entries hold a recognisable pattern.
constexpr unsigned char kUnusedByte = 0xA5;
inline BBoxes List(std::initializer_list<BBox> boxes) {
    BBoxes l;
    std::memset(&l, kUnusedByte, sizeof(l));
    l.count = 0;
    for (const BBox& b : boxes) l.boxes[l.count++] = b;
    return l;
}
inline BBoxes Grid(int first, int n, int attribute_base = 0) {
    BBoxes l = List({});
    for (int k = first; k < first + n; ++k) l.boxes[l.count++] = GridBox(k, attribute_base + k);
    return l;
}
inline bool EntryUntouched(const BBoxes& l, int index) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&l.boxes[index]);
    for (size_t i = 0; i < sizeof(BBox); ++i)
        if (p[i] != kUnusedByte) return false;
    return true;
}

// The four edges compared as bit patterns (so -0.0 and NaN payloads count).
inline bool SameEdgeBits(const BBox& a, const BBox& b) {
    return std::memcmp(&a, &b, 4 * sizeof(float)) == 0;
}

inline SORTracker* Tracker(void* handle) {
    return static_cast<SORTracker*>(handle);
}
inline Track* Slot(void* handle, int k) {
    return Tracker(handle)->m_tracks->tracklets[k];
}

// A tracker made through the entry functions and released at the end of the scope.
class Handle {
public:
    Handle() { EXPECT_EQ(VqSORTInit(&h_), 0); }
    ~Handle() { VqSORTDeinit(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void* get() const { return h_; }
    SORTracker* tracker() const { return Tracker(h_); }
    Track* slot(int k) const { return Slot(h_, k); }
    // One frame; the detections are passed as a copy so that the caller's list stays intact.
    int Frame(BBoxes dets, BBoxes* out) { return VqSORTProcess(h_, &dets, out); }
    BBoxes Frame(const BBoxes& dets) {
        BBoxes out = List({});
        EXPECT_EQ(Frame(dets, &out), 0);
        return out;
    }

private:
    void* h_ = nullptr;
};

// Keeps the per-frame timing line off the test's standard output for a scope.
class QuietStdout {
public:
    QuietStdout() { testing::internal::CaptureStdout(); }
    ~QuietStdout() { testing::internal::GetCapturedStdout(); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

}  // namespace trackerutil

#endif  // VQSORT_TESTS_TRACKERUTIL_H
