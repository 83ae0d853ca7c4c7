// Pairing detections with tracks: the cascade of levels and the global stage. Each level or
// stage collects its candidates, fills their score matrix (ScoreFill.h picks the fill), solves
// it and writes the pairs back. The fast paths and their plain twins: docs/fast-paths.md.
#include <cstdint>

#include "KuhnMunkres.h"
#include "KuhnMunkresInternal.h"
#include "Lanes.h"
#include "SORTracker.h"
#include "SORTrackerPrivate.h"
#include "ScoreFill.h"
#include "TrackMotion.h"
#include "TrackerOptions.h"

float SORTracker::IoU(std::vector<float>& a, std::vector<float>& b) {
    return DistanceIoU(a.data(), b.data());
}

void SORTracker::CalcCostMatrix(BBoxes* first, BBoxes* second, float (&matrix)[100][100]) {
    KMEdges edges;
    FillAllScores(first, second, matrix, &edges);
}

// Zeros in row[from .. to), four cells at a time from the group of four that holds `from` to
// the end of the one that holds `to - 1`: the cells before `from` in that first group are
// overwritten by the fill that follows or were zero, and so are the ones after `to`.
static inline void ZeroCells(float* row, int from, int to) {
    const lanes::F4 zero = lanes::Splat(0.0f);
    for (int j = from - from % lanes::kLanes; j < to; j += lanes::kLanes)
        lanes::Store4(row + j, zero);
}

void SORTracker::ClearCostMatrix() {
    SORTrackerPrivate& p = *m_private;
    for (int i = 0; i < p.cost_rows; ++i) ZeroCells(m_cost_matrix[i], 0, p.cost_cols);
    p.cost_rows = 0;
    p.cost_cols = 0;
}

void SORTracker::ClearOutside(int rows, int cols) {
    SORTrackerPrivate& p = *m_private;
    if (cols < p.cost_cols) {
        const int n = rows < p.cost_rows ? rows : p.cost_rows;
        for (int i = 0; i < n; ++i) ZeroCells(m_cost_matrix[i], cols, p.cost_cols);
    }
    for (int i = rows; i < p.cost_rows; ++i) ZeroCells(m_cost_matrix[i], 0, p.cost_cols);
    p.cost_rows = rows;
    p.cost_cols = cols;
}

// The columns whose direction term can be other than 0: Confirmed tracks whose filter's speed
// is above the term's threshold. Every other column's term is 0 against every detection, and a
// score plus 0 is that score, so such a column's edges stay as the fill left them.
struct DirectionColumns {
    struct Column {
        float vx, vy, speed2, from_x, from_y;
    };
    unsigned char moving[TRACK_NUM_MAX];  // 1 for a moving column
    Column column[TRACK_NUM_MAX];         // read for the moving columns only
};

int SORTracker::MatchCandidates(const int* det_map, const int* trk_map, bool matrix_is_read) {
    SORTrackerPrivate& p = *m_private;
    const int rows = m_det_candidates->count;
    const int cols = m_trk_candidates->count;
    if (rows == 0 || cols == 0) {
        ClearCostMatrix();
        return 0;
    }
    // The direction term changes scores after the fill, on the moving columns' edges alone: a
    // single row or column with one of them takes an edge fill then instead of the shortcut
    // that finds its pair from the plain scores. Without one the term changes nothing.
    const bool direction = p.direction_weight > 0.0f;
    FillPath path = PickFill(rows, cols, matrix_is_read);
    if (direction && path == FillPath::kThin) {
        DirectionColumns moving;
        uint64_t all[KM_WORDS];
        for (int wd = 0; wd < KM_WORDS; ++wd) {
            const int left = cols - wd * KM_WORD_BITS;
            all[wd] = left >= KM_WORD_BITS ? ~uint64_t{0}
                      : left > 0           ? (uint64_t{1} << left) - 1
                                           : 0;
        }
        if (FindDirectionColumns(trk_map, all, &moving) > 0)
            path = cols < kSortColumnsMin ? FillPath::kLanes : FillPath::kSortedLanes;
    }
    if (path == FillPath::kThin) {
        lanes::FillMinusOne4(m_match_result, p.match_result_written);
        p.match_result_written = rows;
        MatchThin(m_det_candidates, m_trk_candidates, p.class_aware, p.min_score, m_match_result);
    } else {
        // A matrix nobody reads but the solver goes to level_scores, and m_cost_matrix keeps
        // what it had; the solver reads only its edge cells, whatever the others hold.
        float(*w)[TRACK_NUM_MAX] = m_cost_matrix;
        KMEdges edges;
        if (path == FillPath::kAll) {
            // Every row used is written whole by the fill; the rest is cleared here.
            ClearOutside(rows, cols);
            FillAllScores(m_det_candidates, m_trk_candidates, w, &edges);
        } else {
            // The floor is taken in the fill: only scores above it become edges.
            w = p.level_scores;
            FillEdgeScores(path, m_det_candidates, m_trk_candidates, p.min_score, w, &edges);
        }
        if (p.class_aware) MaskOtherClasses(m_det_candidates, m_trk_candidates, w, &edges);
        if (path == FillPath::kAll && p.min_score > 0.0f)
            DropBelowFloor(rows, p.min_score, w, &edges);
        if (direction) AddDirectionTerms(trk_map, path != FillPath::kAll, w, &edges);
        KuhnMunkresMatchEdges(w, rows, cols, edges, m_match_result, p.match_result_written);
    }
    // Write back: detection d and slot k point at each other.
    int pairs = 0;
    for (int row = 0; row < rows; ++row) {
        const int col = m_match_result[row];
        if (col == -1) continue;
        ++pairs;
        RecordPair(&p, m_detections_match_state, m_tracklets_match_state, det_map[row],
                   trk_map[col]);
    }
    return pairs;
}

int SORTracker::FindDirectionColumns(const int* trk_map, const uint64_t* which,
                                     DirectionColumns* moving) const {
    const TrackMotion* motion = m_private->motion;
    int n = 0;
    // Every entry asked for is written, whether its column moves or not.
    for (int wd = 0; wd < KM_WORDS; ++wd) {
        for (uint64_t bits = which[wd]; bits != 0; bits &= bits - 1) {
            const int j = wd * KM_WORD_BITS + __builtin_ctzll(bits);
            const int k = trk_map[j];
            const Track* t = m_tracks->tracklets[k];
            DirectionColumns::Column& c = moving->column[j];
            c.vx = motion->VelocityX(k);
            c.vy = motion->VelocityY(k);
            c.speed2 = c.vx * c.vx + c.vy * c.vy;
            c.from_x = (t->box->left + t->box->right) * 0.5f;
            c.from_y = (t->box->top + t->box->bottom) * 0.5f;
            const bool counts = t->state == Confirmed && DirectionSpeedCounts(c.speed2);
            moving->moving[j] = counts ? 1 : 0;
            n += counts ? 1 : 0;
        }
    }
    return n;
}

void SORTracker::AddDirectionTerms(const int* trk_map, bool solver_only, float (*w)[TRACK_NUM_MAX],
                                   KMEdges* edges) {
    // Every edge here is a pair already above the floor on its Distance-IoU alone (the fills,
    // the class mask and the floor have run): the term only reorders such pairs or refuses
    // one, and never makes a pair of boxes that do not overlap enough.
    const SORTrackerPrivate& p = *m_private;
    const float weight = p.direction_weight;
    const float floor = p.min_score;
    const int rows = m_det_candidates->count;
    // A lone edge (the only one of its row and of its column) pairs whatever its value, as
    // long as it stays above the floor: the solver serves its row through it, and no other
    // row's search reaches its column. When the solver alone reads w, such an edge that stays
    // above the floor with any term (the term is at least -weight, and a rounded sum is
    // monotone in its terms) is left as it is. The columns with exactly one edge:
    uint64_t lone_columns[KM_WORDS];
    if (solver_only) {
        uint64_t once[KM_WORDS] = {}, twice[KM_WORDS] = {};
        for (int i = 0; i < rows; ++i) {
            for (int wd = 0; wd < KM_WORDS; ++wd) {
                twice[wd] |= once[wd] & edges->bits[i][wd];
                once[wd] |= edges->bits[i][wd];
            }
        }
        for (int wd = 0; wd < KM_WORDS; ++wd) lone_columns[wd] = once[wd] & ~twice[wd];
    }
    // The rows to take the term, in order (every other one keeps its edges, label and count:
    // a row without an edge has nothing to change), and the columns their edges reach: only
    // those columns' tracks are looked at.
    int take[TRACK_NUM_MAX];
    int n_take = 0;
    uint64_t reached[KM_WORDS] = {};
    for (int i = 0; i < rows; ++i) {
        if (edges->count[i] == 0) continue;
        if (solver_only && edges->count[i] == 1) {
            int wd = 0;
            while (edges->bits[i][wd] == 0) ++wd;
            const uint64_t bit = edges->bits[i][wd];
            const int j = wd * KM_WORD_BITS + __builtin_ctzll(bit);
            if ((lone_columns[wd] & bit) != 0 && w[i][j] - weight > floor) continue;
        }
        take[n_take++] = i;
        for (int wd = 0; wd < KM_WORDS; ++wd) reached[wd] |= edges->bits[i][wd];
    }
    DirectionColumns moving;
    if (FindDirectionColumns(trk_map, reached, &moving) == 0) return;
    for (int q = 0; q < n_take; ++q) {
        const int i = take[q];
        const BBox& d = m_det_candidates->boxes[i];
        const float to_x = (d.left + d.right) * 0.5f;
        const float to_y = (d.top + d.bottom) * 0.5f;
        // The label is the largest edge left, worked out again; an edge refused leaves the
        // row's set and count.
        float label = 0.0f;
        int count = edges->count[i];
        float* row = w[i];
        for (int wd = 0; wd < KM_WORDS; ++wd) {
            for (uint64_t bits = edges->bits[i][wd]; bits != 0; bits &= bits - 1) {
                const int j = wd * KM_WORD_BITS + __builtin_ctzll(bits);
                float v = row[j];
                if (moving.moving[j] != 0) {
                    const DirectionColumns::Column& c = moving.column[j];
                    v = v + DirectionTermMoving(weight, c.vx, c.vy, c.speed2, c.from_x, c.from_y,
                                                to_x, to_y);
                    // The floor applies to the sum too (and so does "only positive scores
                    // pair", the floor being 0 or more).
                    if (!(v > floor)) {
                        row[j] = 0.0f;
                        edges->bits[i][wd] &= ~(uint64_t{1} << (j % KM_WORD_BITS));
                        count -= 1;
                        continue;
                    }
                    row[j] = v;
                }
                if (v > label) label = v;
            }
        }
        edges->label[i] = label;
        edges->count[i] = count;
    }
}

// The box a track is scored by: its prediction for this frame with motion, else its last box.
static inline const BBox& ScoreBox(const SORTracker* t, const TrackMotion* motion, int k) {
    return motion != nullptr ? motion->Predicted(k) : *t->m_tracks->tracklets[k]->box;
}

// Writes `value` at list[n] and returns the list's new length: n + 1 when `keep`, else n (the
// entry is overwritten by the next one). Lists of candidates are built this way, without a
// branch on each entry.
static inline int AppendIf(int* list, int n, int value, bool keep) {
    list[n] = value;
    return n + (keep ? 1 : 0);
}

// The frame's detections that no level has paired yet, in list order, into `out`, and their
// indices into `map`; returns how many. Entries of `out` past its count stay as they were.
static int CollectDetections(const BBoxes* detections, const int* det_state, BBoxes* out,
                             int* map) {
    int n = 0;
    for (int j = 0; j < detections->count; ++j) n = AppendIf(map, n, j, det_state[j] == -1);
    for (int p = 0; p < n; ++p) out->boxes[p] = detections->boxes[map[p]];
    out->count = n;
    return n;
}

// The cascade level at which a track competes (of `levels`), or -1 when it competes at none.
static inline int CascadeLevel(const Track* t, int levels) {
    if (t->state != Confirmed || t->time_since_update < 1 || t->time_since_update > levels)
        return -1;
    return t->time_since_update - 1;
}

// Levels below this one that have a candidate are kept as bits of one word, so that the empty
// ones cost nothing; deeper ones (a longer cascade) are looked at one by one.
constexpr int kLevelBits = 64;

// The cascade's candidate tracks, every level's at once: level L's slots, in slot order, are
// slot[first[L] .. first[L] + size[L]). first and size are set for the levels that have a
// candidate, for every level from kLevelBits up to the deepest, and for the last level.
struct LevelLists {
    int first[TRACK_MAX_AGE_MAX];
    int size[TRACK_MAX_AGE_MAX];
    int slot[TRACK_NUM_MAX];
    uint64_t filled;  // bit L: level L (below kLevelBits) has a candidate
    int deepest;      // the deepest level with a candidate, -1 for none
};

// Sorts the slots in `slots` into their levels, slot order kept within a level (a counting
// sort). `count` holds 0 for every level on entry and again on return. A track competes at a
// level by its frames unseen up to `max_age`; with fewer `levels` (one, without the cascade)
// every such track competes at level 0.
static void SortIntoLevels(const Tracks* tracks, const int* slots, int n_slots, int max_age,
                           int levels, int* count, LevelLists* out) {
    // The slots that compete, and their levels.
    int slot_of[TRACK_NUM_MAX];
    int level_of[TRACK_NUM_MAX];
    int competing = 0;
    uint64_t filled = 0;
    int deepest = -1;
    for (int p = 0; p < n_slots; ++p) {
        const int k = slots[p];
        int level = CascadeLevel(tracks->tracklets[k], max_age);
        if (level < 0) continue;
        if (levels == 1) level = 0;
        slot_of[competing] = k;
        level_of[competing] = level;
        ++competing;
        count[level] += 1;
        if (level < kLevelBits) filled |= uint64_t{1} << level;
        if (level > deepest) deepest = level;
    }
    // Where each level's list begins, in level order; the counts go back to 0.
    int next[TRACK_MAX_AGE_MAX];
    int begin = 0;
    for (uint64_t bits = filled; bits != 0; bits &= bits - 1) {
        const int level = __builtin_ctzll(bits);
        out->first[level] = begin;
        out->size[level] = count[level];
        next[level] = begin;
        begin += count[level];
        count[level] = 0;
    }
    for (int level = kLevelBits; level <= deepest; ++level) {
        out->first[level] = begin;
        out->size[level] = count[level];
        next[level] = begin;
        begin += count[level];
        count[level] = 0;
    }
    const int last = levels - 1;
    const bool last_set = last < kLevelBits ? (filled >> last & 1) != 0 : last <= deepest;
    if (!last_set) {
        out->first[last] = begin;
        out->size[last] = 0;
    }
    for (int p = 0; p < competing; ++p) out->slot[next[level_of[p]]++] = slot_of[p];
    out->filled = filled;
    out->deepest = deepest;
}

// Every slot in use, for the stages called on their own.
static int AllSlots(const Tracks* tracks, int* slots) {
    const int count = tracks->count;
    for (int k = 0; k < count; ++k) slots[k] = k;
    return count;
}

int SORTracker::CascadeMatching(BBoxes* detections) {
    int slots[TRACK_NUM_MAX];
    CascadeOverSlots(detections, slots, AllSlots(m_tracks, slots));
    return 0;
}

void SORTracker::CascadeOverSlots(BBoxes* detections, const int* slots, int n_slots,
                                  bool last_level_read) {
    const TrackMotion* motion = m_private->motion;
    // As many levels as frames a Confirmed track survives unpaired, or one level for them all.
    const int levels = m_private->cascade ? m_private->max_age : 1;
    LevelLists lists;
    SortIntoLevels(m_tracks, slots, n_slots, m_private->max_age, levels, m_private->level_count,
                   &lists);

    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    int n_detections = 0;
    bool detections_changed = true;  // a level paired something since they were collected
    int last_solved = -1;
    // Solves one level that has a candidate track; false when no detection is left for it
    // (nor for any later level).
    auto solve = [&](int level) {
        if (detections_changed) {
            n_detections =
                CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
            detections_changed = false;
        }
        if (n_detections == 0) return false;
        int n = 0;
        for (int i = lists.first[level]; i < lists.first[level] + lists.size[level]; ++i) {
            const int k = lists.slot[i];
            m_trk_candidates->boxes[n] = ScoreBox(this, motion, k);
            trk_map[n] = k;
            ++n;
        }
        m_trk_candidates->count = n;
        // Only the last level's matrix outlives the cascade, and only when no stage that
        // rewrites it follows; the others are cleared or overwritten before anyone can read
        // them. Without the cascade the one level is the last: its solve over every Confirmed
        // track then fills only its candidate edges, as a hidden level does.
        const bool matrix_is_read = last_level_read && level == levels - 1;
        detections_changed = MatchCandidates(det_map, trk_map, matrix_is_read) != 0;
        last_solved = level;
        return true;
    };
    // The levels in order, the empty ones passed over: those below kLevelBits by their bits.
    bool detections_left = true;
    for (uint64_t bits = lists.filled; bits != 0 && detections_left; bits &= bits - 1)
        detections_left = solve(__builtin_ctzll(bits));
    for (int level = kLevelBits; level <= lists.deepest && detections_left; ++level)
        if (lists.size[level] != 0) detections_left = solve(level);
    if (last_solved == levels - 1) return;

    // The last level was not solved: leave what it leaves, a clear matrix, the unpaired
    // detections and its own (possibly empty) track list.
    ClearCostMatrix();
    if (detections_changed)
        CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
    const int last = levels - 1;
    int n = 0;
    for (int i = lists.first[last]; i < lists.first[last] + lists.size[last]; ++i)
        m_trk_candidates->boxes[n++] = ScoreBox(this, motion, lists.slot[i]);
    m_trk_candidates->count = n;
}

void SORTracker::LowConfidenceStage(BBoxes* detections, int regular, const int* slots,
                                    int n_slots) {
    const TrackMotion* motion = m_private->motion;
    int det_map[TRACK_NUM_MAX];
    int trk_map[TRACK_NUM_MAX];
    // Every low-confidence detection (none of them has been a candidate yet).
    int nd = 0;
    for (int j = regular; j < detections->count; ++j) {
        m_det_candidates->boxes[nd] = detections->boxes[j];
        det_map[nd++] = j;
    }
    m_det_candidates->count = nd;
    // The Confirmed tracks left unpaired, whatever their level.
    int n = 0;
    for (int p = 0; p < n_slots; ++p) {
        const int k = slots[p];
        const bool candidate =
            (m_tracks->tracklets[k]->state == Confirmed) & (m_tracklets_match_state[k] == -1);
        n = AppendIf(trk_map, n, k, candidate);
    }
    for (int q = 0; q < n; ++q) m_trk_candidates->boxes[q] = ScoreBox(this, motion, trk_map[q]);
    m_trk_candidates->count = n;
    MatchCandidates(det_map, trk_map, true);
}

int SORTracker::KMMatching(BBoxes* detections) {
    int slots[TRACK_NUM_MAX];
    KMOverSlots(detections, slots, AllSlots(m_tracks, slots));
    return 0;
}

void SORTracker::KMOverSlots(BBoxes* detections, const int* slots, int n_slots) {
    // Every track not Deleted and not paired by the cascade, whatever its level.
    int trk_map[TRACK_NUM_MAX];
    int n = 0;
    for (int p = 0; p < n_slots; ++p) {
        const int k = slots[p];
        const bool candidate =
            (m_tracks->tracklets[k]->state != Deleted) & (m_tracklets_match_state[k] == -1);
        n = AppendIf(trk_map, n, k, candidate);
    }
    KMOverTracks(detections, trk_map, n);
}

void SORTracker::KMOverUnpairedInPlay(BBoxes* detections) {
    // The slots in play are the live ones, none of them Deleted; less those paired.
    int trk_map[TRACK_NUM_MAX];
    int n = 0;
    for (int w = 0; w < kSlotWords; ++w) {
        const uint64_t unpaired = m_private->slots_in_play[w] & ~m_private->paired_slots[w];
        for (uint64_t bits = unpaired; bits != 0; bits &= bits - 1)
            trk_map[n++] = w * kSlotWordBits + __builtin_ctzll(bits);
    }
    KMOverTracks(detections, trk_map, n);
}

void SORTracker::KMOverTracks(BBoxes* detections, const int* trk_map, int n) {
    const TrackMotion* motion = m_private->motion;
    int det_map[TRACK_NUM_MAX];
    CollectDetections(detections, m_detections_match_state, m_det_candidates, det_map);
    for (int q = 0; q < n; ++q) m_trk_candidates->boxes[q] = ScoreBox(this, motion, trk_map[q]);
    m_trk_candidates->count = n;
    MatchCandidates(det_map, trk_map, true);
}
