// CLEAR MOT, identity and HOTA scores, frame by frame over one sequence.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "assignment.h"
#include "hota.h"

namespace vqtrack {

namespace {

// Ids (and frames) spread over fewer than this many values per row, plus kDirectIdSlack, are
// ranked (sorted) through a table indexed by value, others by sorting: ids usually run from 1
// to the number of objects, frames from 1 to the sequence's length.
constexpr size_t kDirectIdSpread = 4;
constexpr size_t kDirectIdSlack = 1024;

double Ratio(double num, double den) {
    return num / std::max(1.0, den);
}

// Dense indices 0..n-1 for the ids of `rows`, in ascending id order: row k's in (*index)[k].
// Returns n.
int IndexIds(const std::vector<const MotRow*>& rows, std::vector<int>* index) {
    index->resize(rows.size());
    if (rows.empty()) return 0;
    long lo = rows[0]->id, hi = lo;
    for (const MotRow* r : rows) {
        lo = std::min(lo, r->id);
        hi = std::max(hi, r->id);
    }
    const unsigned long spread = static_cast<unsigned long>(hi) - static_cast<unsigned long>(lo);
    if (spread < kDirectIdSpread * rows.size() + kDirectIdSlack) {
        std::vector<int> rank(spread + 1, 0);
        for (const MotRow* r : rows) rank[static_cast<unsigned long>(r->id - lo)] = 1;
        int n = 0;
        for (int& x : rank) x = x != 0 ? n++ : kNone;
        for (size_t k = 0; k < rows.size(); ++k)
            (*index)[k] = rank[static_cast<unsigned long>(rows[k]->id - lo)];
        return n;
    }
    std::vector<long> ids(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) ids[k] = rows[k]->id;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (size_t k = 0; k < rows.size(); ++k)
        (*index)[k] =
            static_cast<int>(std::lower_bound(ids.begin(), ids.end(), rows[k]->id) - ids.begin());
    return static_cast<int>(ids.size());
}

// Sorts rows (frames 1 to last_frame) by frame, then id; false on an id that repeats within a
// frame. Frames are counted into place when there are not many more of them than rows (one
// pass, whatever order the file has: ground truth often comes object by object), and each
// frame's rows are then put in id order, which they usually already are.
bool SortByFrame(std::vector<const MotRow*>* rows, long last_frame, const char* side,
                 std::string* error) {
    const size_t n = rows->size();
    auto by_id = [](const MotRow* a, const MotRow* b) { return a->id < b->id; };
    if (static_cast<unsigned long>(last_frame) < kDirectIdSpread * n + kDirectIdSlack) {
        std::vector<size_t> end(static_cast<size_t>(last_frame) + 1, 0);
        for (const MotRow* r : *rows) end[static_cast<size_t>(r->frame)] += 1;
        for (size_t f = 1; f < end.size(); ++f) end[f] += end[f - 1];
        std::vector<const MotRow*> sorted(n);
        for (size_t k = n; k-- > 0;)
            sorted[--end[static_cast<size_t>((*rows)[k]->frame)]] = (*rows)[k];
        rows->swap(sorted);
        // end[f] is now the start of frame f.
        for (size_t f = 1; f < end.size(); ++f) {
            const auto first = rows->begin() + static_cast<long>(end[f]);
            const auto last =
                f + 1 < end.size() ? rows->begin() + static_cast<long>(end[f + 1]) : rows->end();
            if (!std::is_sorted(first, last, by_id)) std::sort(first, last, by_id);
        }
    } else {
        std::stable_sort(rows->begin(), rows->end(), [](const MotRow* a, const MotRow* b) {
            return a->frame != b->frame ? a->frame < b->frame : a->id < b->id;
        });
    }
    for (size_t k = 1; k < n; ++k) {
        const MotRow& a = *(*rows)[k - 1];
        const MotRow& b = *(*rows)[k];
        if (a.frame == b.frame && a.id == b.id) {
            *error = std::string(side) + ": id " + std::to_string(b.id) + " twice in frame " +
                     std::to_string(b.frame);
            return false;
        }
    }
    return true;
}

// A box as its IoU needs it: its edges and area, worked out once per row.
struct Box {
    double left, top, right, bottom, area;
};

// The area comes from the same edges as the overlap: far from the origin left + width rounds
// (at 1e16 a width of 1 is lost), and an area from width x height would then exceed every
// overlap the edges allow, and IoU 1.
Box BoxOf(const MotRow& r) {
    const double right = r.left + r.width, bottom = r.top + r.height;
    return Box{r.left, r.top, right, bottom, (right - r.left) * (bottom - r.top)};
}

std::vector<Box> BoxesOf(const std::vector<const MotRow*>& rows) {
    std::vector<Box> boxes(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) boxes[k] = BoxOf(*rows[k]);
    return boxes;
}

// BoxIoU on the edges and areas of BoxesOf: the same operations on the same numbers, so the
// same result to the bit. From 0 to 1: the overlap's sides are no longer than either box's, so
// in exact arithmetic the union is at least the overlap; the bound holds it so after rounding.
double IoU(const Box& a, const Box& b) {
    const double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
    if (iw <= 0) return 0.0;
    const double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    if (ih <= 0) return 0.0;
    const double inter = iw * ih;
    const double uni = a.area + b.area - inter;
    return uni > 0 ? std::min(1.0, inter / uni) : 0.0;
}

// A cost of 1 - IoU for the assignment: a whole number from 0 to kMaxPairCost.
int64_t IoUCost(double iou) {
    return static_cast<int64_t>(std::llround((1.0 - iou) * kIoUCostScale));
}

// One pairable cell of an assignment solved group by group.
struct CostCell {
    int row, col;
    int64_t cost;  // 0 to kMaxPairCost
};

// The arrays of PairByGroups, kept from call to call.
struct GroupScratch {
    std::vector<int> parent, root_of, order, local, group_rows, group_cols, solved;
    std::vector<int64_t> cost;
};

int FindRoot(std::vector<int>* parent, int x) {
    std::vector<int>& p = *parent;
    while (p[x] != x) x = p[x] = p[p[x]];
    return x;
}

// SolveAssignment over `cells` of a rows x cols matrix (every other cell unpairable), one
// linked group of rows and columns at a time: each group's matrix holds its own rows and
// columns alone, in ascending order, which is how SolveAssignment splits a whole matrix, so the
// pairs are the same as from one solve of it, without the rows x cols cells of that matrix.
// When own >= 0 every row of a group has besides a column of its own at that cost, after the
// group's columns (in row order): a row taken by it is left unpaired. `pairs` gets each row's
// column (-1: unpaired). False when a group exceeds kMaxAssignmentGroup, before its matrix is
// made.
bool PairByGroups(int rows, int cols, const std::vector<CostCell>& cells, int64_t own,
                  std::vector<int>* pairs, GroupScratch* s) {
    pairs->assign(static_cast<size_t>(rows), kNone);
    if (cells.empty()) return true;
    // Rows are nodes 0..rows-1, columns rows..rows+cols-1.
    s->parent.resize(static_cast<size_t>(rows) + cols);
    for (size_t x = 0; x < s->parent.size(); ++x) s->parent[x] = static_cast<int>(x);
    for (const CostCell& c : cells) {
        const int a = FindRoot(&s->parent, c.row), b = FindRoot(&s->parent, rows + c.col);
        if (a != b) s->parent[std::max(a, b)] = std::min(a, b);
    }
    s->root_of.resize(cells.size());
    s->order.resize(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) {
        s->root_of[k] = FindRoot(&s->parent, cells[k].row);
        s->order[k] = static_cast<int>(k);
    }
    std::sort(s->order.begin(), s->order.end(), [&](int a, int b) {
        if (s->root_of[a] != s->root_of[b]) return s->root_of[a] < s->root_of[b];
        return cells[a].row != cells[b].row ? cells[a].row < cells[b].row
                                            : cells[a].col < cells[b].col;
    });
    s->local.resize(static_cast<size_t>(rows) + cols);
    for (size_t begin = 0; begin < cells.size();) {
        size_t end = begin;
        while (end < cells.size() && s->root_of[s->order[end]] == s->root_of[s->order[begin]])
            ++end;
        s->group_rows.clear();
        s->group_cols.clear();
        for (size_t k = begin; k < end; ++k) {
            const CostCell& c = cells[s->order[k]];
            if (s->group_rows.empty() || s->group_rows.back() != c.row)
                s->group_rows.push_back(c.row);
            s->group_cols.push_back(c.col);
        }
        std::sort(s->group_cols.begin(), s->group_cols.end());
        s->group_cols.erase(std::unique(s->group_cols.begin(), s->group_cols.end()),
                            s->group_cols.end());
        if (end - begin == 1) {
            // A lone pairable cell: the group's only pair, at no more than a row's own column
            // would cost (on a tie SolveAssignment takes the lower column, the cell's).
            const CostCell& c = cells[s->order[begin]];
            if (own < 0 || c.cost <= own) (*pairs)[c.row] = c.col;
            begin = end;
            continue;
        }
        const size_t nr = s->group_rows.size();
        const size_t nc = s->group_cols.size() + (own >= 0 ? nr : 0);
        if (std::max(nr, nc) > static_cast<size_t>(kMaxAssignmentGroup)) return false;
        for (size_t i = 0; i < nr; ++i) s->local[s->group_rows[i]] = static_cast<int>(i);
        for (size_t j = 0; j < s->group_cols.size(); ++j)
            s->local[rows + s->group_cols[j]] = static_cast<int>(j);
        s->cost.assign(nr * nc, kNoPair);
        for (size_t k = begin; k < end; ++k) {
            const CostCell& c = cells[s->order[k]];
            s->cost[static_cast<size_t>(s->local[c.row]) * nc + s->local[rows + c.col]] = c.cost;
        }
        if (own >= 0)
            for (size_t i = 0; i < nr; ++i) s->cost[i * nc + s->group_cols.size() + i] = own;
        if (!SolveAssignment(static_cast<int>(nr), static_cast<int>(nc), s->cost, &s->solved))
            return false;
        for (size_t i = 0; i < nr; ++i) {
            const int j = s->solved[i];
            if (j >= 0 && static_cast<size_t>(j) < s->group_cols.size())
                (*pairs)[s->group_rows[i]] = s->group_cols[j];
        }
        begin = end;
    }
    return true;
}

// The class of a MOT16/17/20 ground-truth row (its 8th column) as a whole number, its fraction
// dropped, compared without a conversion that a huge value would overflow.
bool HasClass(const MotRow& r, long cls) {
    return std::trunc(r.x) == static_cast<double>(cls);
}

bool IsDistractor(const MotRow& r) {
    for (long cls : kDistractorClasses)
        if (HasClass(r, cls)) return true;
    return false;
}

// Whether a ground-truth row is scored under `rule`.
bool ScoredTruth(const MotRow& r, GtRule rule) {
    if (r.conf == 0) return false;
    return rule == GtRule::kMot15 || HasClass(r, kPedestrianClass);
}

// The kMot17 rule's first steps: frame by frame, the result rows (frames 1 to last_frame) are
// paired with every ground-truth row by the assignment of the largest total IoU (pairs of IoU
// kMetricsIoU or more; a cost of 1 - IoU against leaving a box unpaired at cost 1, so that a
// pair is only made where it adds), and those paired with a distractor get drop[k] = 1 (k: the
// row's place in `result`). Of assignments with the same total (in units of kIoUCostScale), the
// first result row in file order takes the first ground-truth row it can (SolveAssignment's
// rule). False when a frame has too many boxes to pair (*error says which).
bool DropDistractorHits(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                        long last_frame, std::vector<char>* drop, long* dropped,
                        std::string* error) {
    std::vector<const MotRow*> gts, res;
    for (const MotRow& r : truth)
        if (r.frame >= 1 && r.frame <= last_frame) gts.push_back(&r);
    for (const MotRow& r : result)
        if (r.frame >= 1 && r.frame <= last_frame) res.push_back(&r);
    // Frame by frame, each frame's rows in file order.
    auto by_frame = [](const MotRow* a, const MotRow* b) { return a->frame < b->frame; };
    std::stable_sort(gts.begin(), gts.end(), by_frame);
    std::stable_sort(res.begin(), res.end(), by_frame);
    drop->assign(result.size(), 0);
    std::vector<Box> gt_box;
    std::vector<CostCell> cells;
    std::vector<int> pairs;
    GroupScratch scratch;
    size_t g = 0;
    for (size_t rb = 0; rb < res.size();) {
        const long f = res[rb]->frame;
        size_t re = rb;
        while (re < res.size() && res[re]->frame == f) ++re;
        while (g < gts.size() && gts[g]->frame < f) ++g;
        size_t ge = g;
        while (ge < gts.size() && gts[ge]->frame == f) ++ge;
        // Only a pair with a distractor drops a box: a frame without one, or whose boxes reach
        // none at IoU kMetricsIoU, keeps every result box whatever the assignment.
        bool any = false;
        gt_box.clear();
        for (size_t i = g; i < ge; ++i) {
            gt_box.push_back(BoxOf(*gts[i]));
            any |= IsDistractor(*gts[i]);
        }
        if (!any) {
            rb = re;
            g = ge;
            continue;
        }
        cells.clear();
        any = false;
        for (size_t j = rb; j < re; ++j) {
            const Box b = BoxOf(*res[j]);
            for (size_t i = g; i < ge; ++i) {
                const double v = IoU(b, gt_box[i - g]);
                if (v < kMetricsIoU) continue;
                cells.push_back(
                    CostCell{static_cast<int>(j - rb), static_cast<int>(i - g), IoUCost(v)});
                any |= IsDistractor(*gts[i]);
            }
        }
        if (any && !PairByGroups(static_cast<int>(re - rb), static_cast<int>(ge - g), cells,
                                 kMaxPairCost, &pairs, &scratch)) {
            *error = "frame " + std::to_string(f) + " has too many boxes to pair";
            return false;
        }
        for (size_t j = rb; any && j < re; ++j) {
            const int i = pairs[j - rb];
            if (i == kNone || !IsDistractor(*gts[g + static_cast<size_t>(i)])) continue;
            (*drop)[static_cast<size_t>(res[j] - result.data())] = 1;
            *dropped += 1;
        }
        rb = re;
        g = ge;
    }
    return true;
}

// (object, track) pairs numbered as they come: open addressing in a table of a power of two
// that is kept at most half full.
class PairIndex {
public:
    // The number of `key`, or `next` when it is new (*added says which).
    int FindOrAdd(uint64_t key, int next, bool* added) {
        if (2 * (used_ + 1) > keys_.size()) Grow();
        for (size_t h = Slot(key);; h = (h + 1) & mask_) {
            if (keys_[h] == key) {
                *added = false;
                return values_[h];
            }
            if (keys_[h] == kEmpty) {
                keys_[h] = key;
                values_[h] = next;
                used_ += 1;
                *added = true;
                return next;
            }
        }
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    static constexpr size_t kFirstSize = 1024;

    size_t Slot(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void Grow() {
        std::vector<uint64_t> keys(std::max(kFirstSize, 2 * keys_.size()), kEmpty);
        std::vector<int> values(keys.size());
        keys.swap(keys_);
        values.swap(values_);
        mask_ = keys_.size() - 1;
        shift_ = 64;
        for (size_t n = keys_.size(); n > 1; n >>= 1) shift_ -= 1;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == kEmpty) continue;
            size_t h = Slot(keys[k]);
            while (keys_[h] != kEmpty) h = (h + 1) & mask_;
            keys_[h] = keys[k];
            values_[h] = values[k];
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<int> values_;
    size_t used_ = 0, mask_ = 0;
    int shift_ = 64;
};

// n overlaps from `first` on, for range-for.
struct Range {
    Overlap* first;
    size_t n;
    Overlap* begin() const { return first; }
    Overlap* end() const { return first + n; }
};

// The CLEAR pairing's arrays for frames in which a box has two qualifying pairs.
struct RestScratch {
    std::vector<int> row_of, col_of, rows, cols, solved;
    std::vector<CostCell> cells;
    std::vector<double> iou;
    GroupScratch groups;
};

// Pairs the boxes that no kept pair holds by SolveAssignment's rules (the most pairs, then the
// least total 1 - IoU, then its tie rule), over the frame's qualifying overlaps: g_pair and
// pair_iou get each paired ground-truth box's result box and IoU. Only the boxes with a
// qualifying overlap take part, each linked group on its own. False when a group is too large.
bool PairRest(const Overlap* frame, size_t overlaps, size_t ng, size_t nt,
              const std::vector<int>& t_taken, std::vector<int>* g_pair,
              std::vector<double>* pair_iou, RestScratch* s) {
    s->row_of.assign(ng, kNone);
    s->col_of.assign(nt, kNone);
    s->rows.clear();
    s->cols.clear();
    s->cells.clear();
    s->iou.clear();
    // Overlaps come in row-major order, so rows are numbered in ascending order; columns are
    // numbered as met and then renumbered in ascending order.
    for (const Overlap* o = frame; o != frame + overlaps; ++o) {
        if (o->iou < kMetricsIoU || (*g_pair)[o->row] != kNone || t_taken[o->col]) continue;
        if (s->row_of[o->row] == kNone) {
            s->row_of[o->row] = static_cast<int>(s->rows.size());
            s->rows.push_back(o->row);
        }
        if (s->col_of[o->col] == kNone) {
            s->col_of[o->col] = 0;
            s->cols.push_back(o->col);
        }
        s->cells.push_back(CostCell{s->row_of[o->row], o->col, IoUCost(o->iou)});
        s->iou.push_back(o->iou);
    }
    std::sort(s->cols.begin(), s->cols.end());
    for (size_t j = 0; j < s->cols.size(); ++j) s->col_of[s->cols[j]] = static_cast<int>(j);
    for (CostCell& c : s->cells) c.col = s->col_of[c.col];
    if (!PairByGroups(static_cast<int>(s->rows.size()), static_cast<int>(s->cols.size()), s->cells,
                      -1, &s->solved, &s->groups))
        return false;
    for (size_t k = 0; k < s->cells.size(); ++k) {
        const CostCell& c = s->cells[k];
        if (s->solved[c.row] != c.col) continue;
        (*g_pair)[s->rows[c.row]] = s->cols[c.col];
        (*pair_iou)[s->rows[c.row]] = s->iou[k];
    }
    return true;
}

// The identity assignment: objects to tracks one to one, maximising the boxes they share
// (IoU >= kMetricsIoU in the same frame). Only pairs that share a box can add to the total, so
// the assignment is solved over those pairs alone.
bool IdentityTruePositives(int objects, int tracks, const std::vector<PairStats>& pairs, long* idtp,
                           std::string* error) {
    std::vector<SparseCell> cells;
    for (const PairStats& p : pairs)
        if (p.shared > 0) cells.push_back(SparseCell{p.object, p.track, p.shared});
    int64_t total = 0;
    std::vector<int> matched;
    SparseGroupSize refused{};
    if (!SolveSparseMaxGain(objects, tracks, cells, kMaxSparseWork, &total, &matched, &refused)) {
        *error = "the identity assignment is too large: " + std::to_string(refused.rows) +
                 " objects and " + std::to_string(refused.cols) + " tracks are linked by " +
                 std::to_string(refused.cells) +
                 " pairs that share boxes, and the smaller side times the pairs may be at most "
                 "2^36";
        return false;
    }
    *idtp = static_cast<long>(total);
    return true;
}

}  // namespace

MetricScores ScoresOf(const MetricCounts& c) {
    MetricScores s;
    s.mota = 100.0 * (1.0 - Ratio(static_cast<double>(c.fn + c.fp + c.idsw), c.gt));
    s.motp = 100.0 * Ratio(c.iou_sum, c.tp);
    s.idf1 = 100.0 * Ratio(2.0 * c.idtp, 2.0 * c.idtp + c.idfp + c.idfn);
    s.idp = 100.0 * Ratio(c.idtp, c.idtp + c.idfp);
    s.idr = 100.0 * Ratio(c.idtp, c.idtp + c.idfn);
    s.hota = s.deta = s.assa = s.loca = 0.0;
    for (int k = 0; k < kHotaAlphas; ++k) {
        const double tp = static_cast<double>(c.hota_tp[k]);
        // FN + FP = (GT - TP) + (boxes - TP).
        const double det = Ratio(tp, static_cast<double>(c.gt + c.boxes) - tp);
        const double ass = Ratio(c.hota_ass[k], tp);
        s.deta += det;
        s.assa += ass;
        s.hota += std::sqrt(det * ass);
        s.loca += Ratio(c.hota_loc[k], tp);
    }
    s.hota *= 100.0 / kHotaAlphas;
    s.deta *= 100.0 / kHotaAlphas;
    s.assa *= 100.0 / kHotaAlphas;
    s.loca *= 100.0 / kHotaAlphas;
    return s;
}

void AddCounts(const MetricCounts& a, MetricCounts* s) {
    s->gt += a.gt;
    s->boxes += a.boxes;
    s->tp += a.tp;
    s->fp += a.fp;
    s->fn += a.fn;
    s->idsw += a.idsw;
    s->frag += a.frag;
    s->gt_ids += a.gt_ids;
    s->mt += a.mt;
    s->pt += a.pt;
    s->ml += a.ml;
    s->idtp += a.idtp;
    s->idfp += a.idfp;
    s->idfn += a.idfn;
    s->iou_sum += a.iou_sum;
    s->gt_outside += a.gt_outside;
    s->boxes_outside += a.boxes_outside;
    s->boxes_dropped += a.boxes_dropped;
    for (int k = 0; k < kHotaAlphas; ++k) {
        s->hota_tp[k] += a.hota_tp[k];
        s->hota_ass[k] += a.hota_ass[k];
        s->hota_loc[k] += a.hota_loc[k];
    }
}

const char* GtRuleName(GtRule rule) {
    return rule == GtRule::kMot17 ? "mot17" : "mot15";
}

bool ParseGtRule(const std::string& name, GtRule* rule) {
    for (GtRule r : {GtRule::kMot15, GtRule::kMot17}) {
        if (name == GtRuleName(r)) {
            *rule = r;
            return true;
        }
    }
    return false;
}

bool ScoreSequence(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                   long last_frame, MetricCounts* counts, std::string* error, GtRule rule) {
    MetricCounts c{};
    last_frame = std::max(0L, last_frame);
    std::vector<char> drop;  // per result row: left out by the kMot17 rule
    if (rule == GtRule::kMot17 &&
        !DropDistractorHits(truth, result, last_frame, &drop, &c.boxes_dropped, error))
        return false;
    std::vector<const MotRow*> gt_rows, res_rows;
    gt_rows.reserve(truth.size());
    res_rows.reserve(result.size());
    for (const MotRow& r : truth) {
        if (!ScoredTruth(r, rule)) continue;
        if (r.frame >= 1 && r.frame <= last_frame) {
            gt_rows.push_back(&r);
        } else {
            c.gt_outside += 1;
        }
    }
    for (size_t k = 0; k < result.size(); ++k) {
        const MotRow& r = result[k];
        if (r.frame >= 1 && r.frame <= last_frame) {
            if (drop.empty() || !drop[k]) res_rows.push_back(&r);
        } else {
            c.boxes_outside += 1;
        }
    }
    if (!SortByFrame(&gt_rows, last_frame, "ground truth", error) ||
        !SortByFrame(&res_rows, last_frame, "result", error))
        return false;
    std::vector<int> gt_id, res_id;
    const int objects = IndexIds(gt_rows, &gt_id);
    const int tracks = IndexIds(res_rows, &res_id);
    const std::vector<Box> gt_box = BoxesOf(gt_rows), res_box = BoxesOf(res_rows);

    std::vector<int> last_track(static_cast<size_t>(objects), kNone);  // for id switches
    std::vector<int> prev_track(static_cast<size_t>(objects), kNone);  // the previous frame's
    // (object, track) pairs of this frame and of the frame before.
    std::vector<std::pair<int, int>> paired_now, paired_before;
    std::vector<long> frames_of(static_cast<size_t>(objects), 0), paired_of(frames_of);
    std::vector<long> starts_of(frames_of);
    std::vector<long> track_frames(static_cast<size_t>(tracks), 0);
    std::vector<PairStats> pair_stats;
    PairIndex pair_of;
    // Every overlap (IoU > 0) of every frame, for HOTA's matching once the alignment is known.
    std::vector<Overlap> overlaps;
    std::vector<FrameOverlaps> overlap_frames;
    // A box overlaps about one box of the other side (MOT15: 55 118 overlaps among 75 052
    // boxes): room for that many from the start, not one copy after another while it grows.
    overlaps.reserve(gt_rows.size() + res_rows.size());

    // One frame's work: its overlaps (row-major, at the end of `overlaps`; row i's from
    // row_first[i] on), S's row and column sums, the CLEAR pairing.
    std::vector<size_t> row_first;
    std::vector<int> g_pair, t_taken, row_degree, col_degree;
    std::vector<double> row_sum, col_sum, pair_iou;
    RestScratch rest;
    size_t next_gt = 0, next_res = 0;
    long last_seen = 0;  // the frame handled before this one
    // Frames without rows change nothing but the previous frame's pairs, so only frames with
    // rows are visited.
    while (next_gt < gt_rows.size() || next_res < res_rows.size()) {
        long f = next_gt < gt_rows.size() ? gt_rows[next_gt]->frame : last_frame + 1;
        if (next_res < res_rows.size()) f = std::min(f, res_rows[next_res]->frame);
        if (f != last_seen + 1) {
            for (const auto& e : paired_before) prev_track[e.first] = kNone;
            paired_before.clear();
        }
        last_seen = f;
        const size_t gb = next_gt, rb = next_res;
        while (next_gt < gt_rows.size() && gt_rows[next_gt]->frame == f) ++next_gt;
        while (next_res < res_rows.size() && res_rows[next_res]->frame == f) ++next_res;
        const int* g_idx = gt_id.data() + gb;
        const int* t_idx = res_id.data() + rb;
        const size_t ng = next_gt - gb, nt = next_res - rb;
        c.gt += static_cast<long>(ng);
        c.boxes += static_cast<long>(nt);
        for (size_t i = 0; i < ng; ++i) frames_of[g_idx[i]] += 1;
        for (size_t j = 0; j < nt; ++j) track_frames[t_idx[j]] += 1;
        row_sum.assign(ng, 0.0);
        col_sum.assign(nt, 0.0);
        const size_t fb = overlaps.size();
        row_first.resize(ng + 1);
        for (size_t i = 0; i < ng; ++i) {
            row_first[i] = overlaps.size() - fb;
            const Box& a = gt_box[gb + i];
            for (size_t j = 0; j < nt; ++j) {
                const double v = IoU(a, res_box[rb + j]);
                if (v <= 0) continue;
                overlaps.push_back(Overlap{-1, static_cast<int>(i), static_cast<int>(j), v});
                row_sum[i] += v;
                col_sum[j] += v;
            }
        }
        const size_t nf = overlaps.size() - fb;
        row_first[ng] = nf;
        Overlap* const frame = overlaps.data() + fb;
        // Every overlap counts for the identity scores (IoU >= 0.5) and for HOTA's alignment.
        for (Overlap& o : Range{frame, nf}) {
            bool added = false;
            const int g = g_idx[o.row], t = t_idx[o.col];
            o.pair = pair_of.FindOrAdd(
                static_cast<uint64_t>(g) * static_cast<uint64_t>(tracks) + static_cast<uint64_t>(t),
                static_cast<int>(pair_stats.size()), &added);
            if (added) pair_stats.push_back(PairStats{g, t, 0, 0.0});
            PairStats& p = pair_stats[o.pair];
            if (o.iou >= kMetricsIoU) p.shared += 1;
            p.align += o.iou / (row_sum[o.row] + col_sum[o.col] - o.iou);
        }
        if (nf > 0)
            overlap_frames.push_back(
                FrameOverlaps{static_cast<int>(ng), static_cast<int>(nt), fb, fb + nf});
        // A pair of the previous frame stays while it still qualifies.
        g_pair.assign(ng, kNone);
        t_taken.assign(nt, 0);
        pair_iou.resize(ng);
        for (size_t i = 0; i < ng; ++i) {
            const int prev = prev_track[g_idx[i]];
            if (prev == kNone) continue;
            for (size_t k = row_first[i]; k < row_first[i + 1]; ++k) {
                const Overlap& o = frame[k];
                if (t_idx[o.col] == prev && o.iou >= kMetricsIoU) {
                    g_pair[i] = o.col;
                    t_taken[o.col] = 1;
                    pair_iou[i] = o.iou;
                }
            }
        }
        // The others by least total 1 - IoU, over the most pairs. When no box left has two
        // qualifying pairs, each qualifying pair is a group of its own and is the answer.
        row_degree.assign(ng, 0);
        col_degree.assign(nt, 0);
        bool conflict = false;
        for (const Overlap& o : Range{frame, nf}) {
            if (o.iou < kMetricsIoU || g_pair[o.row] != kNone || t_taken[o.col]) continue;
            conflict |= ++row_degree[o.row] > 1;
            conflict |= ++col_degree[o.col] > 1;
        }
        if (!conflict) {
            for (const Overlap& o : Range{frame, nf}) {
                if (o.iou < kMetricsIoU || g_pair[o.row] != kNone || t_taken[o.col]) continue;
                g_pair[o.row] = o.col;
                pair_iou[o.row] = o.iou;
            }
        } else if (!PairRest(frame, nf, ng, nt, t_taken, &g_pair, &pair_iou, &rest)) {
            *error = "frame " + std::to_string(f) + " has too many boxes to pair";
            return false;
        }
        paired_now.clear();
        long pairs = 0;
        for (size_t i = 0; i < ng; ++i) {
            if (g_pair[i] == kNone) continue;
            const int g = g_idx[i];
            const int t = t_idx[g_pair[i]];
            pairs += 1;
            c.iou_sum += pair_iou[i];
            if (last_track[g] != kNone && last_track[g] != t) c.idsw += 1;
            last_track[g] = t;
            paired_of[g] += 1;
            if (prev_track[g] == kNone) starts_of[g] += 1;
            paired_now.emplace_back(g, t);
        }
        for (const auto& e : paired_before) prev_track[e.first] = kNone;
        for (const auto& e : paired_now) prev_track[e.first] = e.second;
        paired_before.swap(paired_now);
        c.tp += pairs;
        c.fn += static_cast<long>(ng) - pairs;
        c.fp += static_cast<long>(nt) - pairs;
    }

    for (int g = 0; g < objects; ++g) {
        const long n = frames_of[g], m = paired_of[g];
        if (starts_of[g] > 1) c.frag += starts_of[g] - 1;
        c.gt_ids += 1;
        if (kMostlyTrackedDen * m >= kMostlyTrackedNum * n) {
            c.mt += 1;
        } else if (kMostlyLostDen * m < kMostlyLostNum * n) {
            c.ml += 1;
        } else {
            c.pt += 1;
        }
    }
    if (!IdentityTruePositives(objects, tracks, pair_stats, &c.idtp, error)) return false;
    HotaMatcher hota(pair_stats, frames_of, track_frames, overlap_frames);
    for (const FrameOverlaps& f : overlap_frames) {
        if (!hota.Frame(overlaps, f)) {
            *error = "a frame has too many overlapping boxes for HOTA's matching: a group of " +
                     std::to_string(hota.RefusedRows()) + " ground-truth and " +
                     std::to_string(hota.RefusedCols()) +
                     " result boxes linked by overlaps, and a group may hold at most " +
                     std::to_string(kMaxDenseCells) + " (ground truth x result) pairs";
            return false;
        }
    }
    hota.Finish(&c);
    c.idfn = c.gt - c.idtp;
    c.idfp = c.boxes - c.idtp;
    *counts = c;
    return true;
}

bool CheckGroundTruthRows(const std::string& path, const std::vector<MotRow>& rows,
                          std::string* error) {
    std::map<std::pair<long, long>, long> seen;  // (frame, id) -> line
    for (const MotRow& r : rows) {
        if (r.conf == 0) continue;
        const auto ins = seen.emplace(std::make_pair(r.frame, r.id), r.line);
        if (!ins.second) {
            *error = path + ":" + std::to_string(r.line) + ": id " + std::to_string(r.id) +
                     " appears twice in frame " + std::to_string(r.frame) + " (also line " +
                     std::to_string(ins.first->second) + ")";
            return false;
        }
    }
    return true;
}

ReadStatus ReadGroundTruth(const std::string& path, std::vector<MotRow>* rows, std::string* error) {
    const ReadStatus st = ReadMotFile(path, rows, error);
    if (st != ReadStatus::kOk) return st;
    return CheckGroundTruthRows(path, *rows, error) ? ReadStatus::kOk : ReadStatus::kMalformed;
}

}  // namespace vqtrack
