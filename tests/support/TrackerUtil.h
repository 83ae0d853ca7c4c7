// Test support for the tracker suites: boxes, box lists, tracker handles and checks of the
// library's log-line form "v0.5.0_<function><line>: <message>".
#ifndef VQSORT_TESTS_TRACKERUTIL_H
#define VQSORT_TESTS_TRACKERUTIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "support/LogCapture.h"

namespace scenes {

constexpr int kAndroidDebug = 3;
constexpr int kAndroidInfo = 4;
constexpr int kAndroidError = 6;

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

// The library's line form: the format starts with "%s_%s<%d>: ", the text is the version, the
// function-name field, a positive source line and then `message`.
inline bool MatchesLine(const LogLine& l, int prio, const std::string& tag, const std::string& func,
                        const std::string& message) {
    const std::string head = "v0.5.0_" + func + "<";
    if (l.prio != prio || l.tag != tag || l.fmt.rfind("%s_%s<%d>: ", 0) != 0 ||
        l.text.rfind(head, 0) != 0)
        return false;
    size_t p = head.size();
    const size_t digits = p;
    while (p < l.text.size() && std::isdigit(static_cast<unsigned char>(l.text[p]))) ++p;
    if (p == digits || l.text[digits] == '0') return false;
    return l.text.compare(p, std::string::npos, ">: " + message) == 0;
}
inline testing::AssertionResult IsLine(const LogLine& l, int prio, const std::string& tag,
                                       const std::string& func, const std::string& message) {
    if (MatchesLine(l, prio, tag, func, message)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got prio " << l.prio << " tag \"" << l.tag << "\" text \"" << l.text
           << "\"; want prio " << prio << " tag \"" << tag << "\" \"v0.5.0_" << func
           << "<N>: " << message << "\"";
}

// Number of captured lines that are exactly this line.
inline int CountLines(int prio, const std::string& tag, const std::string& func,
                      const std::string& message) {
    int n = 0;
    for (const LogLine& l : CapturedLog())
        if (MatchesLine(l, prio, tag, func, message)) ++n;
    return n;
}

// The captured lines of one tag, in order.
inline std::vector<LogLine> LinesOf(const std::string& tag) {
    std::vector<LogLine> out;
    for (const LogLine& l : CapturedLog())
        if (l.tag == tag) out.push_back(l);
    return out;
}

// Index of the first captured line whose text contains `needle`, or -1.
inline int FindLine(const std::string& needle, size_t from = 0) {
    const std::vector<LogLine>& log = CapturedLog();
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
}

}  // namespace scenes

#endif  // VQSORT_TESTS_TRACKERUTIL_H
