// Pairing detections with tracks: Distance-IoU scores, the 30-level cascade and the global
// stage.
#include <cstring>

#include "KuhnMunkres.h"
#include "SORTracker.h"

// Distance-IoU of box vectors (left, top, right, bottom), in the order of operations that the
// results depend on.
static inline float DistanceIoU(const float* a, const float* b) {
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    float iw = (a[2] < b[2] ? a[2] : b[2]) - (a[0] > b[0] ? a[0] : b[0]);
    float ih = (a[3] < b[3] ? a[3] : b[3]) - (a[1] > b[1] ? a[1] : b[1]);
    if (iw < 0.0f) iw = 0.0f;
    if (ih < 0.0f) ih = 0.0f;
    const float inter = iw * ih;
    const float uni = (area_a + area_b) - inter;
    const float iou = uni > 0.0f ? inter / uni : 0.0f;
    const float dx = (a[0] + a[2]) * 0.5f - (b[0] + b[2]) * 0.5f;
    const float dy = (a[1] + a[3]) * 0.5f - (b[1] + b[3]) * 0.5f;
    const float rho2 = dx * dx + dy * dy;
    const float ew = (a[2] > b[2] ? a[2] : b[2]) - (a[0] < b[0] ? a[0] : b[0]);
    const float eh = (a[3] > b[3] ? a[3] : b[3]) - (a[1] < b[1] ? a[1] : b[1]);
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

void SORTracker::CalcCostMatrix(BBoxes* first, BBoxes* second, float (&matrix)[100][100]) {
    const int rows = first->count;
    const int cols = second->count;
    if (rows <= 0 || cols <= 0) return;
    float col_vec[TRACK_NUM_MAX][4];
    for (int j = 0; j < cols; ++j) ToBoxVector(second->boxes[j], col_vec[j]);
    for (int i = 0; i < rows; ++i) {
        float row_vec[4];
        ToBoxVector(first->boxes[i], row_vec);
        float* out = matrix[i];
        for (int j = 0; j < cols; ++j) out[j] = DistanceIoU(row_vec, col_vec[j]);
    }
}

void SORTracker::ClearCostMatrix() {
    for (int i = 0; i < m_cost_rows; ++i)
        std::memset(m_cost_matrix[i], 0, sizeof(float) * static_cast<size_t>(m_cost_cols));
    m_cost_rows = 0;
    m_cost_cols = 0;
}

// Fill, solve and write back one level or stage whose candidate lists are already built.
void SORTracker::MatchCandidates(const int* det_map, const int* trk_map) {
    const int rows = m_det_candidates->count;
    const int cols = m_trk_candidates->count;
    if (rows == 0 || cols == 0) return;
    CalcCostMatrix(m_det_candidates, m_trk_candidates, m_cost_matrix);
    m_cost_rows = rows;
    m_cost_cols = cols;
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

// Appends every still unpaired detection to m_det_candidates; returns how many.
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

int SORTracker::CascadeMatching(BBoxes* detections) {
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    for (int level = 0; level < CASCADE_LEVELS; ++level) {
        ClearCostMatrix();
        if (CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map) ==
            0) {
            // No detection left: no later level can pair anything either.
            m_trk_candidates->count = 0;
            return 0;
        }
        int n = 0;
        for (int k = 0; k < m_tracks->count; ++k) {
            const Track* t = m_tracks->tracklets[k];
            if (t->state != Confirmed || t->time_since_update != level + 1) continue;
            m_trk_candidates->boxes[n] = *t->box;
            trk_map[n] = k;
            ++n;
        }
        m_trk_candidates->count = n;
        MatchCandidates(det_map, trk_map);
    }
    return 0;
}

int SORTracker::KMMatching(BBoxes* detections) {
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    ClearCostMatrix();
    CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
    int n = 0;
    for (int k = 0; k < m_tracks->count; ++k) {
        const Track* t = m_tracks->tracklets[k];
        if (t->state == Deleted || m_tracklets_match_state[k] != -1) continue;
        m_trk_candidates->boxes[n] = *t->box;
        trk_map[n] = k;
        ++n;
    }
    m_trk_candidates->count = n;
    MatchCandidates(det_map, trk_map);
    return 0;
}
