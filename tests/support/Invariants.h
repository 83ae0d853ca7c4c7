// Invariants of the tracker that hold after every frame, whatever the input. Shared by the soak,
// the thread tests and the frame-stream fuzzer, so each check returns a description of the
// first broken invariant ("" when all hold) instead of asserting.
#ifndef VQSORT_TESTS_INVARIANTS_H
#define VQSORT_TESTS_INVARIANTS_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "KuhnMunkres.h"
#include "SORTracker.h"
#include "Track.h"
#include "VqSORTrackingAPI.h"

namespace invariants {

inline std::string Fail(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Bit-for-bit equality of the four edges and the attribute (NaN equals itself here).
inline bool SameBoxBits(const BBox& a, const BBox& b) {
    return std::memcmp(&a, &b, offsetof(BBox, attribute) + sizeof(a.attribute)) == 0;
}

// The tracker between two calls of Process: match arrays cleared, pool and ring consistent,
// every live track in a state its life cycle allows.
inline std::string CheckTracker(const SORTracker* t) {
    if (t == nullptr) return "tracker is null";
    if (!t->IsReady()) return "tracker is not ready (de-initialised itself)";
    for (int i = 0; i < TRACK_NUM_MAX; ++i) {
        if (t->m_match_result[i] != -1)
            return Fail("m_match_result[%d] = %d between frames", i, t->m_match_result[i]);
        if (t->m_detections_match_state[i] != -1)
            return Fail("m_detections_match_state[%d] = %d between frames", i,
                        t->m_detections_match_state[i]);
        if (t->m_tracklets_match_state[i] != -1)
            return Fail("m_tracklets_match_state[%d] = %d between frames", i,
                        t->m_tracklets_match_state[i]);
    }
    const int count = t->m_tracks->count;
    if (count < 0 || count > TRACK_NUM_MAX) return Fail("pool count %d", count);
    if (t->id_count < 0 || t->id_count > TRACK_NUM_MAX) return Fail("id_count %d", t->id_count);
    // Before the ring has wrapped every start took a fresh slot; after it, the pool stays full
    // and id_count names the slot after the last start.
    if (count < TRACK_NUM_MAX ? t->id_count != count : t->id_count < 1)
        return Fail("pool count %d with id_count %d", count, t->id_count);
    for (int k = 0; k < TRACK_NUM_MAX; ++k) {
        const Track* tr = t->m_tracks->tracklets[k];
        if (tr == nullptr || tr->box == nullptr) return Fail("slot %d has no track or box", k);
        if (k >= count) continue;
        if (tr->id != k) return Fail("slot %d holds track id %d", k, tr->id);
        switch (tr->state) {
            case Tentative:
                // A Tentative track is retired at its first unmatched frame.
                if (tr->time_since_update != 0 || tr->hits < 1 || tr->hits >= TRACK_CONFIRM_HITS)
                    return Fail("slot %d Tentative with time_since_update %d, hits %d", k,
                                tr->time_since_update, tr->hits);
                break;
            case Confirmed:
                if (tr->time_since_update < 0 || tr->time_since_update > TRACK_MAX_AGE ||
                    tr->hits < TRACK_CONFIRM_HITS)
                    return Fail("slot %d Confirmed with time_since_update %d, hits %d", k,
                                tr->time_since_update, tr->hits);
                break;
            case Deleted:
                break;
            default:
                return Fail("slot %d in state %d", k, tr->state);
        }
    }
    return "";
}

// What the host held just before a VqSORTProcess call: copies of both lists (they may be one
// and the same list) and the pool's fill.
struct FrameSnapshot {
    BBoxes detections;
    BBoxes output;
    bool same_list;
    int pool_count;
};

inline void TakeSnapshot(FrameSnapshot* s, const SORTracker* t, const BBoxes* detections,
                         const BBoxes* output) {
    std::memcpy(&s->detections, detections, sizeof(BBoxes));
    std::memcpy(&s->output, output, sizeof(BBoxes));
    s->same_list = detections == output;
    s->pool_count = t->m_tracks != nullptr ? t->m_tracks->count : 0;
}

// One VqSORTProcess call on a ready tracker with non-null lists, judged from its result and
// what it left behind. `detections` and `output` are the lists as passed.
inline std::string CheckFrame(const FrameSnapshot& s, const SORTracker* t, const BBoxes* detections,
                              const BBoxes* output, int result) {
    const BBoxes& in = s.detections;
    const bool valid = in.count >= 0 && in.count <= VQSORT_BOXES_MAX;
    if (!s.same_list && std::memcmp(detections, &in, sizeof(BBoxes)) != 0)
        return "the detection list was changed";
    if (!valid) {
        if (result != -1) return Fail("count %d: result %d, expected -1", in.count, result);
        if (output->count != 0) return Fail("count %d: output count %d", in.count, output->count);
        if (std::memcmp(output->boxes, s.output.boxes, sizeof(output->boxes)) != 0)
            return "a rejected frame wrote output boxes";
        return CheckTracker(t);
    }
    if (result != 0) return Fail("result %d for a valid frame of %d boxes", result, in.count);
    const int n = output->count;
    if (n < 0 || n > in.count) return Fail("output count %d for %d detections", n, in.count);
    // Entries past the new count keep what the host had stored there.
    for (int i = n; i < VQSORT_BOXES_MAX; ++i)
        if (std::memcmp(&output->boxes[i], &s.output.boxes[i], sizeof(BBox)) != 0)
            return Fail("output entry %d past count %d was written", i, n);
    // Each output box is a distinct detection of this frame, bit for bit, with its attribute.
    bool used[VQSORT_BOXES_MAX] = {};
    for (int o = 0; o < n; ++o) {
        const BBox& b = output->boxes[o];
        if (b.id < 0 || b.id >= TRACK_NUM_MAX) return Fail("output %d has id %d", o, b.id);
        // Output walks the slots in order and a slot's id is its index: strictly ascending.
        if (o > 0 && output->boxes[o - 1].id >= b.id)
            return Fail("output ids %d then %d", output->boxes[o - 1].id, b.id);
        int match = -1;
        for (int i = 0; i < in.count && match < 0; ++i)
            if (!used[i] && SameBoxBits(b, in.boxes[i])) match = i;
        if (match < 0)
            return Fail("output %d (id %d) is no unused detection of the frame", o, b.id);
        used[match] = true;
        const Track* tr = t->m_tracks->tracklets[b.id];
        if (b.id >= t->m_tracks->count || tr->state == Deleted || tr->time_since_update != 0 ||
            !SameBoxBits(*tr->box, b))
            return Fail("output %d (id %d) does not show its slot's fresh track", o, b.id);
    }
    int fresh = 0;
    for (int k = 0; k < t->m_tracks->count; ++k) {
        const Track* tr = t->m_tracks->tracklets[k];
        if (tr->state != Deleted && tr->time_since_update == 0) ++fresh;
    }
    if (fresh != n) return Fail("%d tracks started or updated, %d output", fresh, n);
    // Until the ring wraps no start overwrites a track, so every detection shows up: paired with
    // a track of its own or starting one.
    if (t->m_tracks->count < TRACK_NUM_MAX && n != in.count)
        return Fail("%d detections but %d outputs with a pool of %d", in.count, n,
                    t->m_tracks->count);
    return CheckTracker(t);
}

inline bool IsEdge(float w) {
    return w > 0.0f && w < KM_INF;
}

// KuhnMunkresMatch's contract on one call: a one-to-one partial matching over edges only,
// entries from `rows` on -1, and the total the float sum of the chosen cells in row order.
// `before` holds match as it was before the call (untouched when the call is rejected).
inline std::string CheckAssignment(float (*w)[100], int rows, int cols, const int* match,
                                   const int* before, float total) {
    if (rows < 1 || cols < 1 || rows > KM_DIM_MAX || cols > KM_DIM_MAX) {
        const float zero = 0.0f;
        if (std::memcmp(&total, &zero, sizeof(float)) != 0)
            return Fail("rejected %d x %d returned %g", rows, cols, static_cast<double>(total));
        if (std::memcmp(match, before, sizeof(int) * KM_DIM_MAX) != 0)
            return Fail("rejected %d x %d changed match", rows, cols);
        return "";
    }
    bool taken[KM_DIM_MAX] = {};
    float sum = 0.0f;
    for (int i = 0; i < KM_DIM_MAX; ++i) {
        const int j = match[i];
        if (j == -1) continue;
        if (i >= rows) return Fail("match[%d] = %d beyond rows %d", i, j, rows);
        if (j < 0 || j >= cols) return Fail("match[%d] = %d outside %d columns", i, j, cols);
        if (taken[j]) return Fail("column %d matched twice", j);
        taken[j] = true;
        if (!IsEdge(w[i][j]))
            return Fail("match[%d] = %d over a non-edge %g", i, j, static_cast<double>(w[i][j]));
        sum += w[i][j];
    }
    if (std::memcmp(&sum, &total, sizeof(float)) != 0)
        return Fail("total %.9g, chosen cells sum to %.9g", static_cast<double>(total),
                    static_cast<double>(sum));
    return "";
}

}  // namespace invariants

#endif  // VQSORT_TESTS_INVARIANTS_H
