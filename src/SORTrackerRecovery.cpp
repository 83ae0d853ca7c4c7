// The recovery stage: a track that lost its object for a while (a miss, an occlusion) meets
// the frame's leftover detections by the box it was last seen with, not by its prediction,
// which drifts while the track is unseen. Gated by time (frames unseen), by size (the ratio of
// heights) and by a Distance-IoU floor.
#include "KuhnMunkres.h"
#include "SORTracker.h"
#include "SORTrackerPrivate.h"
#include "ScoreFill.h"

namespace {

// The cell of a detection and a track's last box: above 0 exactly when the heights are within
// `ratio` of each other and the Distance-IoU is above `floor`, and then that score less the
// floor (the solver pairs positive cells only; a score above the floor stays above 0 when the
// floor is taken off, and at most 2, well below KM_INF).
float RecoveryCell(const BBox& det, const BBox& last, float floor, float ratio) {
    const float hd = det.bottom - det.top;
    const float ht = last.bottom - last.top;
    if (!(hd > 0.0f && ht > 0.0f && hd <= ratio * ht && ht <= ratio * hd)) return 0.0f;
    const float a[4] = {det.left, det.top, det.right, det.bottom};
    const float b[4] = {last.left, last.top, last.right, last.bottom};
    const float score = DistanceIoU(a, b);
    if (!(score > floor)) return 0.0f;
    return score - floor;
}

}  // namespace

int SORTracker::RecoveryStage(BBoxes* detections, int regular, const int* slots, int n_slots) {
    SORTrackerPrivate& p = *m_private;
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    int nd = 0;
    for (int j = 0; j < regular; ++j)
        if (m_detections_match_state[j] == -1) det_map[nd++] = j;
    if (nd == 0) return 0;
    int nt = 0;
    for (int q = 0; q < n_slots; ++q) {
        const int k = slots[q];
        const Track* t = m_tracks->tracklets[k];
        if (t->state == Confirmed && m_tracklets_match_state[k] == -1 &&
            t->time_since_update <= p.recover_frames)
            trk_map[nt++] = k;
    }
    if (nt == 0) return 0;
    // The private matrix: m_cost_matrix keeps what the regular stages left in it. Every cell
    // the solver reads (nd x nt) is written here.
    float(*w)[TRACK_NUM_MAX] = p.level_scores;
    for (int i = 0; i < nd; ++i) {
        const BBox& d = detections->boxes[det_map[i]];
        for (int j = 0; j < nt; ++j) {
            const BBox& last = *m_tracks->tracklets[trk_map[j]]->box;
            float cell = RecoveryCell(d, last, p.recover_min_score, p.recover_size_ratio);
            if (p.class_aware && d.id != last.id) cell = 0.0f;
            w[i][j] = cell;
        }
    }
    int match[TRACK_NUM_MAX];
    KuhnMunkresMatch(w, nd, nt, match);
    int pairs = 0;
    for (int row = 0; row < nd; ++row) {
        const int col = match[row];
        if (col == -1) continue;
        ++pairs;
        const int k = trk_map[col];
        RecordPair(&p, m_detections_match_state, m_tracklets_match_state, det_map[row], k);
        p.recovered_slots[k / kSlotWordBits] |= SlotBit(k);
    }
    return pairs;
}
