// The score fills: the paths and the rule that picks one are listed in ScoreFill.h; why each
// equals the plain Distance-IoU bit for bit: docs/fast-paths.md.
#include "ScoreFill.h"

#include <cstdint>

#include "KuhnMunkres.h"
#include "Lanes.h"

namespace {

using lanes::F4;
using lanes::I4;
using lanes::kLanes;
using lanes::LaneBits;
using lanes::LaneCount;
using lanes::Load4;
using lanes::Max4;
using lanes::Min4;
using lanes::Select;
using lanes::Splat;
using lanes::Store4;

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

// The columns in their own order, padded with NaN boxes (which overlap nothing) to the end of
// their last group of four; returns the groups.
int LoadColumnsPadded(const BBoxes* list, int n, Columns* c) {
    LoadColumns(list, n, c);
    const float nan = __builtin_nanf("");
    for (int p = n; p % kLanes != 0; ++p) {
        c->left[p] = nan;
        c->top[p] = nan;
        c->right[p] = nan;
        c->bottom[p] = nan;
        c->area[p] = nan;
        c->cx[p] = nan;
        c->cy[p] = nan;
    }
    return (n + kLanes - 1) / kLanes;
}

inline bool IsEdge(float w) {
    return w > 0.0f && w < KM_INF;
}

// One row's box, its per-box terms formed once and splatted across the lanes.
struct RowBox {
    float v[4];  // left, top, right, bottom
    F4 l, t, r, b, area, cx, cy;
    explicit RowBox(const BBox& box) {
        ToBoxVector(box, v);
        const float area_a = (v[2] - v[0]) * (v[3] - v[1]);
        l = Splat(v[0]);
        t = Splat(v[1]);
        r = Splat(v[2]);
        b = Splat(v[3]);
        area = Splat(area_a);
        cx = Splat((v[0] + v[2]) * 0.5f);
        cy = Splat((v[1] + v[3]) * 0.5f);
    }
};

// DistanceIoU(a, column j) for the four columns from j, lane by lane.
inline F4 Score4(const RowBox& a, const Columns& c, int j) {
    const F4 zero = Splat(0.0f);
    const F4 bl = Load4(c.left + j);
    const F4 bt = Load4(c.top + j);
    const F4 br = Load4(c.right + j);
    const F4 bb = Load4(c.bottom + j);
    F4 iw = Min4(a.r, br) - Max4(a.l, bl);
    F4 ih = Min4(a.b, bb) - Max4(a.t, bt);
    // iw < 0 ? 0 : iw, which is 0 > iw ? 0 : iw (NaN stays NaN).
    iw = Max4(zero, iw);
    ih = Max4(zero, ih);
    const F4 inter = iw * ih;
    const F4 uni = (a.area + Load4(c.area + j)) - inter;
    const F4 iou = Select(uni > zero, inter / uni, zero);
    const F4 dx = a.cx - Load4(c.cx + j);
    const F4 dy = a.cy - Load4(c.cy + j);
    const F4 rho2 = dx * dx + dy * dy;
    const F4 ew = Max4(a.r, br) - Min4(a.l, bl);
    const F4 eh = Max4(a.b, bb) - Min4(a.t, bt);
    const F4 c2 = ew * ew + eh * eh;
    // One and the same point: iou alone, as iou - 0 (iou is finite there, and never -0).
    const I4 same_point = (c2 == zero) & (rho2 == zero);
    return iou - reinterpret_cast<F4>(~same_point & reinterpret_cast<I4>(rho2 / c2));
}

// Adds the edges among the four scores from column j to the row's set, count and label: the
// scores above `floor` (0 or more, so above 0 too) and below KM_INF.
inline void AddEdges4(F4 score, int j, F4 floor, uint64_t* bits, int* count, F4* label) {
    const I4 edge = (score > floor) & (score < Splat(KM_INF));
    const unsigned lanes = LaneBits(edge);
    bits[j / KM_WORD_BITS] |= static_cast<uint64_t>(lanes) << (j % KM_WORD_BITS);
    *count += LaneCount(lanes);
    *label = Max4(*label, Select(edge, score, Splat(0.0f)));
}

// The largest lane, or `x` when larger. Every value here is 0 or an edge (above 0, never NaN),
// so the order of comparison does not matter.
inline float Largest(F4 v, float x) {
    const F4 halves = Max4(v, F4{v[2], v[3], v[0], v[1]});
    const F4 all = Max4(halves, F4{halves[1], halves[0], halves[3], halves[2]});
    return all[0] > x ? all[0] : x;
}

// out[j] = DistanceIoU(a, column j) for every j below n, with the row's edges; `c` padded to
// the end of its last group (LoadColumnsPadded).
void FillRow(const RowBox& a, const Columns& c, int n, float* out, uint64_t* bits, int* count,
             float* label) {
    for (int w = 0; w < KM_WORDS; ++w) bits[w] = 0;
    int n_edges = 0;
    F4 lanes_label = Splat(0.0f);
    int j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const F4 score = Score4(a, c, j);
        Store4(out + j, score);
        AddEdges4(score, j, Splat(0.0f), bits, &n_edges, &lanes_label);
    }
    if (j < n) {
        // The last group is scored whole (its padding is NaN, never an edge), and only its
        // cells below n are written.
        const F4 score = Score4(a, c, j);
        float lane[kLanes];
        Store4(lane, score);
        for (int k = 0; j + k < n; ++k) out[j + k] = lane[k];
        AddEdges4(score, j, Splat(0.0f), bits, &n_edges, &lanes_label);
    }
    *count = n_edges;
    *label = Largest(lanes_label, 0.0f);
}

// Groups of four positions in a row, and the positions they span.
constexpr int kGroupsMax = TRACK_NUM_MAX / kLanes;
static_assert(TRACK_NUM_MAX % kLanes == 0, "the last group fits the rows");
static_assert(kGroupsMax <= 32, "a row's groups fit one mask");
// The group extents, padded to whole vectors.
constexpr int kExtentSlots = (kGroupsMax + kLanes - 1) / kLanes * kLanes;

// The columns of a level whose matrix nobody reads but the solver, by position: first every
// column without a NaN edge, roughly in the order of its left edge, then the others, then NaN
// boxes up to a whole group (they overlap nothing, so no row ever takes one). Groups of four
// positions have their extent, so that a row can pass over groups that cannot overlap it. The
// order only makes the groups compact; any order gives the same scores and edges.
constexpr int kSortBuckets = 32;

struct SortedColumns {
    Columns c;               // by position
    int col[TRACK_NUM_MAX];  // the candidate column at each position
    int groups;              // groups of positions, the last one padded
    int clean_groups;        // groups 0 .. clean_groups - 1: no NaN edge
    // Smallest left and largest right edge of each clean group, then +inf and -inf up to a
    // whole vector of four.
    float min_left[kExtentSlots];
    float max_right[kExtentSlots];
};

inline bool AnyNaN(const BBox& b) {
    return b.left != b.left || b.right != b.right || b.top != b.top || b.bottom != b.bottom;
}

// Positions n .. up to the end of their group: boxes that overlap nothing.
void PadGroup(int n, SortedColumns* s) {
    const float nan = __builtin_nanf("");
    for (int p = n; p % kLanes != 0; ++p) {
        s->c.left[p] = nan;
        s->c.top[p] = nan;
        s->c.right[p] = nan;
        s->c.bottom[p] = nan;
        s->c.area[p] = nan;
        s->c.cx[p] = nan;
        s->c.cy[p] = nan;
        s->col[p] = -1;
    }
    s->groups = (n + kLanes - 1) / kLanes;
}

// The extents from group `from` to the end of its vector of four: padding that meets nothing.
void PadExtents(int from, SortedColumns* s) {
    for (int g = from; g % kLanes != 0; ++g) {
        s->min_left[g] = __builtin_inff();
        s->max_right[g] = -__builtin_inff();
    }
}

void SortColumns(const BBoxes* list, int n, SortedColumns* s) {
    // Clean columns by bucket of their left edge (a counting sort, stable), then the others.
    int clean = 0;
    int bucket[TRACK_NUM_MAX];
    float lo = 0.0f;
    float hi = 0.0f;
    for (int j = 0; j < n; ++j) {
        bucket[j] = -1;
        const BBox& b = list->boxes[j];
        if (AnyNaN(b)) continue;
        if (clean == 0 || b.left < lo) lo = b.left;
        if (clean == 0 || b.left > hi) hi = b.left;
        bucket[j] = 0;
        ++clean;
    }
    const float span = hi - lo;
    // Infinite edges or spans go to the first bucket; the order is only a hint.
    const bool spread = span > 0.0f && span < 3.0e38f;
    int first[kSortBuckets + 1] = {};
    for (int j = 0; j < n; ++j) {
        if (bucket[j] < 0) continue;
        int k = 0;
        if (spread) {
            const float t = (list->boxes[j].left - lo) / span * static_cast<float>(kSortBuckets);
            k = t >= 0.0f ? (t < static_cast<float>(kSortBuckets - 1) ? static_cast<int>(t)
                                                                      : kSortBuckets - 1)
                          : 0;
        }
        bucket[j] = k;
        first[k + 1] += 1;
    }
    for (int k = 0; k < kSortBuckets; ++k) first[k + 1] += first[k];
    int p_dirty = clean;
    for (int j = 0; j < n; ++j) {
        if (bucket[j] < 0)
            s->col[p_dirty++] = j;
        else
            s->col[first[bucket[j]]++] = j;
    }
    for (int q = 0; q < n; ++q) {
        const BBox& b = list->boxes[s->col[q]];
        s->c.left[q] = b.left;
        s->c.top[q] = b.top;
        s->c.right[q] = b.right;
        s->c.bottom[q] = b.bottom;
        s->c.area[q] = (b.right - b.left) * (b.bottom - b.top);
        s->c.cx[q] = (b.left + b.right) * 0.5f;
        s->c.cy[q] = (b.top + b.bottom) * 0.5f;
    }
    PadGroup(n, s);
    s->clean_groups = clean / kLanes;
    PadExtents(s->clean_groups, s);
    for (int g = 0; g < s->clean_groups; ++g) {
        float l = s->c.left[g * kLanes];
        float r = s->c.right[g * kLanes];
        for (int k = 1; k < kLanes; ++k) {
            if (s->c.left[g * kLanes + k] < l) l = s->c.left[g * kLanes + k];
            if (s->c.right[g * kLanes + k] > r) r = s->c.right[g * kLanes + k];
        }
        s->min_left[g] = l;
        s->max_right[g] = r;
    }
}

// The groups a row is tested against, as a mask: for a row without a NaN edge, a clean group
// whose right edges all lie at or left of the row's left edge, or whose left edges all lie at
// or right of its right edge, cannot overlap it: Min(right) <= Max(left) there, lane by lane,
// so their difference is not above 0. Every other group is tested lane by lane. The extents
// are compared four groups at a time, without a branch per group.
uint32_t GroupsToTest(const SortedColumns& s, const RowBox& a, bool clean_row) {
    const uint32_t all = s.groups == 32 ? ~0u : (1u << s.groups) - 1u;
    if (!clean_row || s.clean_groups == 0) return all;
    uint32_t passed = 0;  // clean groups whose extent meets the row's
    for (int g = 0; g < s.clean_groups; g += kLanes) {
        const I4 meets = (Load4(s.min_left + g) < a.r) & (Load4(s.max_right + g) > a.l);
        passed |= LaneBits(meets) << g;
    }
    // The padding of the extents meets nothing; groups from clean_groups on are all tested.
    const uint32_t clean = (1u << s.clean_groups) - 1u;
    return (passed & clean) | (all & ~clean);
}

// Only the edges of the row, for a matrix nobody will read but the solver: edge cells (scores
// above `floor`, which is 0 or more, and below KM_INF) are written at their columns' places,
// the others are left as they were. A pair of boxes that do not overlap in both axes (the first
// two differences of DistanceIoU not both above 0) scores iou = 0 and at most 0 in all (or
// NaN), never an edge; so a group of four columns none of which overlaps is neither scored nor
// written.
void FillRowEdges(const RowBox& a, const SortedColumns& s, F4 floor, float* out, uint64_t* bits,
                  int* count, float* label) {
    const F4 zero = Splat(0.0f);
    const Columns& c = s.c;
    for (int w = 0; w < KM_WORDS; ++w) bits[w] = 0;
    int n_edges = 0;
    F4 lanes_label = zero;
    const bool clean_row =
        a.v[0] == a.v[0] && a.v[1] == a.v[1] && a.v[2] == a.v[2] && a.v[3] == a.v[3];
    for (uint32_t groups = GroupsToTest(s, a, clean_row); groups != 0; groups &= groups - 1) {
        const int j = __builtin_ctz(groups) * kLanes;
        const F4 iw = Min4(a.r, Load4(c.right + j)) - Max4(a.l, Load4(c.left + j));
        const F4 ih = Min4(a.b, Load4(c.bottom + j)) - Max4(a.t, Load4(c.top + j));
        if (LaneBits((iw > zero) & (ih > zero)) == 0) continue;
        const F4 score = Score4(a, c, j);
        const I4 edge = (score > floor) & (score < Splat(KM_INF));
        float lane[kLanes];
        Store4(lane, score);
        const unsigned edge_lanes = LaneBits(edge);
        n_edges += LaneCount(edge_lanes);
        for (unsigned m = edge_lanes; m != 0; m &= m - 1) {
            const int col = s.col[j + __builtin_ctz(m)];
            out[col] = lane[__builtin_ctz(m)];
            bits[col / KM_WORD_BITS] |= uint64_t{1} << (col % KM_WORD_BITS);
        }
        lanes_label = Max4(lanes_label, Select(edge, score, zero));
    }
    *count = n_edges;
    *label = Largest(lanes_label, 0.0f);
}

// Whether two box vectors overlap in both axes (the first two differences of DistanceIoU both
// above 0), without a branch. Pairs that do not never score an edge (see FillRowEdges).
inline bool Overlaps(const float* a, const float* b) {
    const float iw = MinAsWritten(a[2], b[2]) - MaxAsWritten(a[0], b[0]);
    const float ih = MinAsWritten(a[3], b[3]) - MaxAsWritten(a[1], b[1]);
    return (iw > 0.0f) & (ih > 0.0f);
}

// DistanceIoU(a, b) when it can be an edge; else 0, which is none.
inline float EdgeScore(const float* a, const float* b) {
    if (!Overlaps(a, b)) return 0.0f;
    const float score = DistanceIoU(a, b);
    return IsEdge(score) ? score : 0.0f;
}

// FillRowEdges over columns kept in their order (kLanes): every group tested for overlap and
// scored as there, without the sort and the extents, and written whole at its own places.
void FillRowEdgesInOrder(const RowBox& a, const Columns& c, int groups, F4 floor, float* out,
                         uint64_t* bits, int* count, float* label) {
    const F4 zero = Splat(0.0f);
    for (int w = 0; w < KM_WORDS; ++w) bits[w] = 0;
    int n_edges = 0;
    F4 lanes_label = zero;
    for (int g = 0; g < groups; ++g) {
        const int j = g * kLanes;
        const F4 iw = Min4(a.r, Load4(c.right + j)) - Max4(a.l, Load4(c.left + j));
        const F4 ih = Min4(a.b, Load4(c.bottom + j)) - Max4(a.t, Load4(c.top + j));
        if (LaneBits((iw > zero) & (ih > zero)) == 0) continue;
        const F4 score = Score4(a, c, j);
        Store4(out + j, score);
        AddEdges4(score, j, floor, bits, &n_edges, &lanes_label);
    }
    *count = n_edges;
    *label = Largest(lanes_label, 0.0f);
}

}  // namespace

void FillAllScores(const BBoxes* rows, const BBoxes* cols, float (*w)[TRACK_NUM_MAX],
                   KMEdges* edges) {
    const int n_rows = rows->count;
    const int n_cols = cols->count;
    if (n_rows <= 0 || n_cols <= 0) return;
    Columns c;
    LoadColumnsPadded(cols, n_cols, &c);
    for (int i = 0; i < n_rows; ++i)
        FillRow(RowBox(rows->boxes[i]), c, n_cols, w[i], edges->bits[i], &edges->count[i],
                &edges->label[i]);
}

void FillEdgeScores(FillPath path, const BBoxes* rows, const BBoxes* cols, float floor,
                    float (*w)[TRACK_NUM_MAX], KMEdges* edges) {
    const int n_rows = rows->count;
    const int n_cols = cols->count;
    const F4 floor4 = Splat(floor);
    if (path == FillPath::kLanes) {
        Columns c;
        const int groups = LoadColumnsPadded(cols, n_cols, &c);
        for (int i = 0; i < n_rows; ++i)
            FillRowEdgesInOrder(RowBox(rows->boxes[i]), c, groups, floor4, w[i], edges->bits[i],
                                &edges->count[i], &edges->label[i]);
        return;
    }
    SortedColumns sorted;
    SortColumns(cols, n_cols, &sorted);
    for (int i = 0; i < n_rows; ++i)
        FillRowEdges(RowBox(rows->boxes[i]), sorted, floor4, w[i], edges->bits[i], &edges->count[i],
                     &edges->label[i]);
}

void MatchThin(const BBoxes* rows, const BBoxes* cols, bool by_class, float floor, int* match) {
    // Every label of the columns starts at 0 and a row's at its largest edge, so a row's first
    // search takes the first column, in order, whose gap (label + 0) - w is not above 0, when
    // one is free. One column: the first row with an edge takes it (its gap is 0); every later
    // row's search meets it taken by a row with no other edge and ends with no slack, changing
    // no label. One row: its first search takes the first column of its largest edge.
    const int n_rows = rows->count;
    const int n_cols = cols->count;
    if (n_cols == 1) {
        const BBox& t = cols->boxes[0];
        float b[4];
        ToBoxVector(t, b);
        for (int i = 0; i < n_rows; ++i) {
            const BBox& d = rows->boxes[i];
            if (by_class && d.id != t.id) continue;
            float a[4];
            ToBoxVector(d, a);
            if (EdgeScore(a, b) > floor) {
                match[i] = 0;
                return;
            }
        }
        return;
    }
    const BBox& d = rows->boxes[0];
    float a[4];
    ToBoxVector(d, a);
    float score[TRACK_NUM_MAX];
    float label = 0.0f;
    for (int j = 0; j < n_cols; ++j) {
        const BBox& t = cols->boxes[j];
        score[j] = 0.0f;
        if (by_class && t.id != d.id) continue;
        float b[4];
        ToBoxVector(t, b);
        score[j] = EdgeScore(a, b);
        if (!(score[j] > floor)) score[j] = 0.0f;  // EdgeScore is 0 for what is no edge
        if (score[j] > label) label = score[j];
    }
    if (label == 0.0f) return;
    for (int j = 0; j < n_cols; ++j) {
        if (score[j] > 0.0f && (label + 0.0f) - score[j] <= 0.0f) {
            match[0] = j;
            return;
        }
    }
}

namespace {

// Row i's edges narrowed to the cells `keep` passes (it may rewrite the cell it refuses), its
// label and edge count worked out again from what is left.
template <typename Keep>
void KeepRowEdges(int i, float* row, KMEdges* edges, Keep keep) {
    float label = 0.0f;
    int count = 0;
    for (int wd = 0; wd < KM_WORDS; ++wd) {
        uint64_t kept = 0;
        for (uint64_t bits = edges->bits[i][wd]; bits != 0; bits &= bits - 1) {
            const int j = wd * KM_WORD_BITS + __builtin_ctzll(bits);
            if (!keep(row[j])) continue;
            kept |= uint64_t{1} << (j % KM_WORD_BITS);
            count += 1;
            if (row[j] > label) label = row[j];
        }
        edges->bits[i][wd] = kept;
    }
    edges->label[i] = label;
    edges->count[i] = count;
}

}  // namespace

void MaskOtherClasses(const BBoxes* rows, const BBoxes* cols, float (*w)[TRACK_NUM_MAX],
                      KMEdges* edges) {
    for (int i = 0; i < rows->count; ++i) {
        const int32_t cls = rows->boxes[i].id;
        for (int j = 0; j < cols->count; ++j)
            if (cols->boxes[j].id != cls) w[i][j] = 0.0f;
        // The zeroed cells are no edges any more; the label is the largest edge left.
        KeepRowEdges(i, w[i], edges, [](float& v) { return IsEdge(v); });
    }
}

void DropBelowFloor(int rows, float floor, float (*w)[TRACK_NUM_MAX], KMEdges* edges) {
    for (int i = 0; i < rows; ++i)
        KeepRowEdges(i, w[i], edges, [floor](float& v) {
            if (v > floor) return true;
            v = 0.0f;
            return false;
        });
}
