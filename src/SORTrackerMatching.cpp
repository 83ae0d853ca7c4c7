// Pairing detections with tracks: Distance-IoU scores, the 30-level cascade and the global
// stage.
//
// Work the results do not need is skipped, and nothing else changes:
// - the score fill runs four columns at a time (the same float operations in the same order in
//   every lane, so every score is the one the scalar formula gives);
// - Confirmed tracks are sorted into their cascade levels once per frame, and a level without
//   a candidate track costs nothing; the detection list is collected again only after a level
//   paired something;
// - clearing the matrix before a fill touches only the cells the last fill wrote and this one
//   does not overwrite;
// - the cascade ends with the matrix and the candidate lists as its last level would leave
//   them.
#include <cstdint>
#include <cstring>

#include "KuhnMunkres.h"
#include "SORTracker.h"
#include "TrackMotion.h"
#include "TrackerOptions.h"

// min and max as written: x < y ? x : y and x > y ? x : y (for NaN and for zeros of opposite
// sign the operand that comes back is part of the result).
static inline float Min(float x, float y) {
    return x < y ? x : y;
}
static inline float Max(float x, float y) {
    return x > y ? x : y;
}

// Distance-IoU of box vectors (left, top, right, bottom), in the order of operations that the
// results depend on.
static inline float DistanceIoU(const float* a, const float* b) {
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    float iw = Min(a[2], b[2]) - Max(a[0], b[0]);
    float ih = Min(a[3], b[3]) - Max(a[1], b[1]);
    if (iw < 0.0f) iw = 0.0f;
    if (ih < 0.0f) ih = 0.0f;
    const float inter = iw * ih;
    const float uni = (area_a + area_b) - inter;
    const float iou = uni > 0.0f ? inter / uni : 0.0f;
    const float dx = (a[0] + a[2]) * 0.5f - (b[0] + b[2]) * 0.5f;
    const float dy = (a[1] + a[3]) * 0.5f - (b[1] + b[3]) * 0.5f;
    const float rho2 = dx * dx + dy * dy;
    const float ew = Max(a[2], b[2]) - Min(a[0], b[0]);
    const float eh = Max(a[3], b[3]) - Min(a[1], b[1]);
    const float c2 = ew * ew + eh * eh;
    // Two boxes that are one and the same point: 0/0 would be NaN; they score 0.
    if (c2 == 0.0f && rho2 == 0.0f) return iou;
    return iou - rho2 / c2;
}

static inline void ToBoxVector(const BBox& b, float* v) {
    v[0] = b.left;
    v[1] = b.top;
    v[2] = b.right;
    v[3] = b.bottom;
}

float SORTracker::IoU(std::vector<float>& a, std::vector<float>& b) {
    return DistanceIoU(a.data(), b.data());
}

namespace {

constexpr int kLanes = 4;

// The columns of one fill, one array per quantity, so that a row runs across them in lanes.
// The per-box terms (area, centre) are the very expressions of DistanceIoU, formed once.
struct Columns {
    float left[TRACK_NUM_MAX];
    float top[TRACK_NUM_MAX];
    float right[TRACK_NUM_MAX];
    float bottom[TRACK_NUM_MAX];
    float area[TRACK_NUM_MAX];
    float cx[TRACK_NUM_MAX];
    float cy[TRACK_NUM_MAX];
};

void LoadColumns(const BBoxes* list, int n, Columns* c) {
    for (int j = 0; j < n; ++j) {
        const BBox& b = list->boxes[j];
        c->left[j] = b.left;
        c->top[j] = b.top;
        c->right[j] = b.right;
        c->bottom[j] = b.bottom;
        c->area[j] = (b.right - b.left) * (b.bottom - b.top);
        c->cx[j] = (b.left + b.right) * 0.5f;
        c->cy[j] = (b.top + b.bottom) * 0.5f;
    }
}

// Four lanes through the compiler's vector extension: SSE2 on x86-64, NEON on arm64, plain
// scalar code elsewhere. Every operation is the lane-wise IEEE operation of the scalar code.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 Load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void Store4(float* p, F4 v) {
    std::memcpy(p, &v, sizeof(v));
}
inline F4 Splat(float x) {
    return F4{x, x, x, x};
}
inline F4 Select(I4 mask, F4 yes, F4 no) {
    return reinterpret_cast<F4>((mask & reinterpret_cast<I4>(yes)) |
                                (~mask & reinterpret_cast<I4>(no)));
}
inline F4 Min4(F4 x, F4 y) {
    return Select(x < y, x, y);
}
inline F4 Max4(F4 x, F4 y) {
    return Select(x > y, x, y);
}

// out[j] = DistanceIoU(a, column j) for j below n.
void FillRow(const float* a, const Columns& c, int n, float* out) {
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float cax = (a[0] + a[2]) * 0.5f;
    const float cay = (a[1] + a[3]) * 0.5f;
    const F4 al = Splat(a[0]);
    const F4 at = Splat(a[1]);
    const F4 ar = Splat(a[2]);
    const F4 ab = Splat(a[3]);
    const F4 aa = Splat(area_a);
    const F4 acx = Splat(cax);
    const F4 acy = Splat(cay);
    const F4 zero = Splat(0.0f);
    int j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const F4 bl = Load4(c.left + j);
        const F4 bt = Load4(c.top + j);
        const F4 br = Load4(c.right + j);
        const F4 bb = Load4(c.bottom + j);
        F4 iw = Min4(ar, br) - Max4(al, bl);
        F4 ih = Min4(ab, bb) - Max4(at, bt);
        iw = Select(iw < zero, zero, iw);
        ih = Select(ih < zero, zero, ih);
        const F4 inter = iw * ih;
        const F4 uni = (aa + Load4(c.area + j)) - inter;
        const F4 iou = Select(uni > zero, inter / uni, zero);
        const F4 dx = acx - Load4(c.cx + j);
        const F4 dy = acy - Load4(c.cy + j);
        const F4 rho2 = dx * dx + dy * dy;
        const F4 ew = Max4(ar, br) - Min4(al, bl);
        const F4 eh = Max4(ab, bb) - Min4(at, bt);
        const F4 c2 = ew * ew + eh * eh;
        const I4 same_point = (c2 == zero) & (rho2 == zero);
        Store4(out + j, Select(same_point, iou, iou - rho2 / c2));
    }
    for (; j < n; ++j) {
        const float b[4] = {c.left[j], c.top[j], c.right[j], c.bottom[j]};
        out[j] = DistanceIoU(a, b);
    }
}

}  // namespace

void SORTracker::CalcCostMatrix(BBoxes* first, BBoxes* second, float (&matrix)[100][100]) {
    const int rows = first->count;
    const int cols = second->count;
    if (rows <= 0 || cols <= 0) return;
    Columns c;
    LoadColumns(second, cols, &c);
    for (int i = 0; i < rows; ++i) {
        float row_vec[4];
        ToBoxVector(first->boxes[i], row_vec);
        FillRow(row_vec, c, cols, matrix[i]);
    }
}

void SORTracker::ClearCostMatrix() {
    for (int i = 0; i < m_cost_rows; ++i)
        std::memset(m_cost_matrix[i], 0, sizeof(float) * static_cast<size_t>(m_cost_cols));
    m_cost_rows = 0;
    m_cost_cols = 0;
}

// Clears what the last fill wrote outside rows x cols; the fill that follows overwrites the
// rest, so the matrix ends as if it had been cleared whole first.
static void ClearOutside(SORTracker* t, int rows, int cols) {
    const int old_rows = t->m_cost_rows;
    const int old_cols = t->m_cost_cols;
    if (cols < old_cols) {
        const int n = rows < old_rows ? rows : old_rows;
        for (int i = 0; i < n; ++i)
            std::memset(&t->m_cost_matrix[i][cols], 0,
                        sizeof(float) * static_cast<size_t>(old_cols - cols));
    }
    for (int i = rows; i < old_rows; ++i)
        std::memset(t->m_cost_matrix[i], 0, sizeof(float) * static_cast<size_t>(old_cols));
    t->m_cost_rows = rows;
    t->m_cost_cols = cols;
}

// Fill, solve and write back one level or stage whose candidate lists are already built.
void SORTracker::MatchCandidates(const int* det_map, const int* trk_map) {
    const int rows = m_det_candidates->count;
    const int cols = m_trk_candidates->count;
    if (rows == 0 || cols == 0) {
        ClearCostMatrix();
        return;
    }
    ClearOutside(this, rows, cols);
    CalcCostMatrix(m_det_candidates, m_trk_candidates, m_cost_matrix);
    if (m_class_aware != 0) MaskOtherClasses(rows, cols);
    KuhnMunkresMatch(m_cost_matrix, rows, cols, m_match_result);
    for (int p = 0; p < rows; ++p) {
        const int q = m_match_result[p];
        if (q == -1) continue;
        const int d = det_map[p];
        const int k = trk_map[q];
        m_detections_match_state[d] = k;
        m_tracklets_match_state[k] = d;
    }
}

void SORTracker::MaskOtherClasses(int rows, int cols) {
    for (int i = 0; i < rows; ++i) {
        const int32_t cls = m_det_candidates->boxes[i].id;
        for (int j = 0; j < cols; ++j)
            if (m_trk_candidates->boxes[j].id != cls) m_cost_matrix[i][j] = 0.0f;
    }
}

// The box a track is scored by: its prediction for this frame with motion, else its last box.
static inline const BBox& ScoreBox(const SORTracker* t, int k) {
    return t->m_motion != nullptr ? t->m_motion->Predicted(k) : *t->m_tracks->tracklets[k]->box;
}

// Appends every still unpaired detection to `out`; returns how many.
static int CollectDetections(BBoxes* detections, const int* det_state, BBoxes* out, int* map) {
    int n = 0;
    for (int j = 0; j < detections->count; ++j) {
        if (det_state[j] != -1) continue;
        out->boxes[n] = detections->boxes[j];
        map[n] = j;
        ++n;
    }
    out->count = n;
    return n;
}

// The cascade level of a track (of `levels`), or -1 when it competes at none.
static inline int CascadeLevel(const Track* t, int levels) {
    if (t->state != Confirmed || t->time_since_update < 1 || t->time_since_update > levels)
        return -1;
    return t->time_since_update - 1;
}

int SORTracker::CascadeMatching(BBoxes* detections) {
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    // The candidate tracks of every level at once, by level and within a level by slot:
    // level L's are by_level[start[L] .. start[L + 1]).
    // As many levels as frames a Confirmed track survives unpaired.
    const int levels = m_max_age;
    int start[TRACK_MAX_AGE_MAX + 1];
    for (int level = 0; level <= levels; ++level) start[level] = 0;
    int by_level[TRACK_NUM_MAX];
    const int count = m_tracks->count;
    for (int k = 0; k < count; ++k) {
        const int level = CascadeLevel(m_tracks->tracklets[k], levels);
        if (level >= 0) start[level + 1] += 1;
    }
    for (int level = 0; level < levels; ++level) start[level + 1] += start[level];
    int next[TRACK_MAX_AGE_MAX];
    for (int level = 0; level < levels; ++level) next[level] = start[level];
    for (int k = 0; k < count; ++k) {
        const int level = CascadeLevel(m_tracks->tracklets[k], levels);
        if (level >= 0) by_level[next[level]++] = k;
    }

    bool stale = true;  // the candidate detections must be collected again
    int n_det = 0;
    int last_solved = -1;
    for (int level = 0; level < levels; ++level) {
        const int begin = start[level];
        const int end = start[level + 1];
        if (begin == end) continue;
        if (stale) {
            n_det =
                CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
            stale = false;
        }
        // No detection left: no later level can pair anything either.
        if (n_det == 0) break;
        int n = 0;
        for (int i = begin; i < end; ++i) {
            const int k = by_level[i];
            m_trk_candidates->boxes[n] = ScoreBox(this, k);
            trk_map[n] = k;
            ++n;
        }
        m_trk_candidates->count = n;
        MatchCandidates(det_map, trk_map);
        last_solved = level;
        for (int p = 0; p < n_det; ++p) {
            if (m_match_result[p] != -1) {
                stale = true;
                break;
            }
        }
    }
    if (last_solved == levels - 1) return 0;
    // The last level was not solved: leave what it leaves, a clear matrix, the unpaired
    // detections and its own (possibly empty) track list.
    ClearCostMatrix();
    if (stale) CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
    const int level = levels - 1;
    int n = 0;
    for (int i = start[level]; i < start[level + 1]; ++i)
        m_trk_candidates->boxes[n++] = ScoreBox(this, by_level[i]);
    m_trk_candidates->count = n;
    return 0;
}

int SORTracker::KMMatching(BBoxes* detections) {
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
    int n = 0;
    for (int k = 0; k < m_tracks->count; ++k) {
        const Track* t = m_tracks->tracklets[k];
        if (t->state == Deleted || m_tracklets_match_state[k] != -1) continue;
        m_trk_candidates->boxes[n] = ScoreBox(this, k);
        trk_map[n] = k;
        ++n;
    }
    m_trk_candidates->count = n;
    MatchCandidates(det_map, trk_map);
    return 0;
}
