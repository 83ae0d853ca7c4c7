// CLEAR MOT, identity and HOTA scores, frame by frame over one sequence.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "assignment.h"

namespace vqtrack {

namespace {

constexpr int kNone = -1;  // no box, track or group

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

std::vector<Box> BoxesOf(const std::vector<const MotRow*>& rows) {
    std::vector<Box> boxes(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const MotRow& r = *rows[k];
        boxes[k] = Box{r.left, r.top, r.left + r.width, r.top + r.height, r.width * r.height};
    }
    return boxes;
}

// BoxIoU on the edges and areas of BoxesOf: the same operations on the same numbers, so the
// same result to the bit.
double IoU(const Box& a, const Box& b) {
    const double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
    if (iw <= 0) return 0.0;
    const double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    if (ih <= 0) return 0.0;
    const double inter = iw * ih;
    const double uni = a.area + b.area - inter;
    return uni > 0 ? inter / uni : 0.0;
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

// An (object, track) pair that overlaps (IoU > 0) in at least one frame.
struct PairStats {
    int object, track;
    long shared;   // frames in which the two have IoU >= kMetricsIoU (identity scores)
    double align;  // HOTA's alignment sum: IoU / (row sum + column sum - IoU), over frames
};

// One overlap of one frame, for HOTA's matching: its pair, the ground-truth box's and the
// result box's place in the frame (ascending ids), and their IoU.
struct Overlap {
    int pair;
    int row, col;
    double iou;
};

// A frame's overlaps, overlaps[begin, end), among its `rows` ground-truth and `cols` result
// boxes.
struct FrameOverlaps {
    int rows, cols;
    size_t begin, end;
};

// llround for 0 <= x < 2^52 without the library call: there x minus its whole part is exact.
int64_t RoundHalfUp(double x) {
    const int64_t whole = static_cast<int64_t>(x);
    return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// HOTA's matching, frame by frame: the assignment that maximises alignment x IoU, then the
// counts at every threshold. The alignment A(i, j) = P / (frames of i + frames of j - P) is
// only known once every frame has been seen, hence this second pass over the overlaps kept.
// Pairs with IoU 0 add nothing to the total, so boxes split into groups linked by overlaps,
// each solved on its own: a lone pair is matched, a box that overlaps several in a group of one
// row or one column takes the largest gain (the first of equal ones), two against two take the
// larger of their two pairings, and larger groups go to the dense solver, inside which any two
// boxes may pair (at no gain). Groups are solved in the order of their first ground-truth box.
//
// A small larger group is first solved by trying every set of its pairs that shares no box,
// on the dense solver's whole-number gains: when one set has the largest total alone (and no
// pair's gain rounds to 0), the dense solver's answer holds exactly those pairs, so it need not
// run; on a tie it runs, so that the choice stays its own.
class HotaMatcher {
public:
    HotaMatcher(const std::vector<PairStats>& pairs, const std::vector<long>& object_frames,
                const std::vector<long>& track_frames, const std::vector<FrameOverlaps>& frames)
        : pairs_(pairs), object_frames_(object_frames), track_frames_(track_frames) {
        alignment_.resize(pairs.size());
        for (size_t k = 0; k < pairs.size(); ++k) {
            const double p = pairs[k].align;
            alignment_[k] = p / (object_frames[pairs[k].object] + track_frames[pairs[k].track] - p);
        }
        slot_of_.assign(pairs.size(), -1);
        // Every array of a frame's work at the largest frame's size, once.
        size_t rows = 0, cols = 0, most = 0;
        for (const FrameOverlaps& f : frames) {
            rows = std::max(rows, static_cast<size_t>(f.rows));
            cols = std::max(cols, static_cast<size_t>(f.cols));
            most = std::max(most, f.end - f.begin);
        }
        row_degree_.resize(rows);
        col_degree_.resize(cols);
        group_of_.resize(rows);
        parent_.resize(rows + cols);
        col_stamp_.assign(cols, 0);
        col_local_.resize(cols);
        linked_.resize(most);
        member_group_.resize(most);
        by_group_.resize(most);
        group_start_.resize(most + 1);
        gain_.resize(most);
        bit_.resize(most);
    }

    bool Frame(const std::vector<Overlap>& overlaps, const FrameOverlaps& f) {
        const Overlap* first = overlaps.data() + f.begin;
        const int count = static_cast<int>(f.end - f.begin);
        int* row_degree = row_degree_.data();
        int* col_degree = col_degree_.data();
        std::fill_n(row_degree, f.rows, 0);
        std::fill_n(col_degree, f.cols, 0);
        for (int k = 0; k < count; ++k) {
            row_degree[first[k].row] += 1;
            col_degree[first[k].col] += 1;
        }
        int linked = 0;
        for (int k = 0; k < count; ++k) {
            if (row_degree[first[k].row] == 1 && col_degree[first[k].col] == 1) {
                Match(first[k]);
            } else {
                linked_[linked++] = k;
            }
        }
        return linked == 0 || MatchLinked(first, linked, f.rows);
    }

    // The counts of every threshold, once every frame has been matched.
    void Finish(MetricCounts* c) {
        for (int t = kHotaAlphaSteps - 1; t >= 1; --t) {  // clearing t thresholds: alpha < t
            matched_[t - 1] += matched_[t];
            iou_sum_[t - 1] += iou_sum_[t];
        }
        for (int a = 0; a < kHotaAlphas; ++a) {
            c->hota_tp[a] = matched_[a + 1];
            c->hota_loc[a] = iou_sum_[a + 1];
        }
        for (size_t slot = 0; slot < slot_pair_.size(); ++slot) {
            const int32_t* cleared = &cleared_[slot * kHotaAlphaSteps];
            const PairStats& p = pairs_[slot_pair_[slot]];
            const double frames =
                static_cast<double>(object_frames_[p.object] + track_frames_[p.track]);
            long m = 0;  // frames in which the pair is a true positive at alpha index a
            for (int a = kHotaAlphas - 1; a >= 0; --a) {
                m += cleared[a + 1];
                if (m > 0) c->hota_ass[a] += m * (m / (frames - m));
            }
        }
    }

private:
    // Groups tried set by set: at most this many rows, columns (one bit each in a mask) and
    // sets (the product over rows of 1 + their pairs bounds the sets tried, so a group's
    // search stays within a few times the dense solver's work on it; most sets are cut short
    // once they cannot reach the best total).
    static constexpr int kExactRows = 8;
    static constexpr int kExactCols = 32;
    static constexpr int64_t kExactSets = 1024;

    void Match(const Overlap& o) {
        // Thresholds cleared: alpha = t / kHotaAlphaSteps <= IoU + kHotaAlphaSlack.
        const int top =
            std::min(kHotaAlphas, static_cast<int>((o.iou + kHotaAlphaSlack) * kHotaAlphaSteps));
        matched_[top] += 1;
        iou_sum_[top] += o.iou;
        int& slot = slot_of_[o.pair];
        if (slot < 0) {
            slot = static_cast<int>(slot_pair_.size());
            slot_pair_.push_back(o.pair);
            cleared_.resize(cleared_.size() + kHotaAlphaSteps, 0);
        }
        cleared_[static_cast<size_t>(slot) * kHotaAlphaSteps + top] += 1;
    }

    int Find(int x) {
        int* parent = parent_.data();
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }

    // The overlaps linked_[0, count) (indices into `first`, in row-major order) by group.
    bool MatchLinked(const Overlap* first, int count, int rows) {
        // Union-find over the boxes involved: rows are nodes 0..rows-1, columns rows... A root
        // is its group's smallest node, a row; the first overlap of a group (in row-major
        // order) lies on that row, so numbering groups as they first appear orders them by it.
        int* parent = parent_.data();
        int* group_of = group_of_.data();
        for (int m = 0; m < count; ++m) {
            const Overlap& o = first[linked_[m]];
            parent[o.row] = o.row;
            parent[rows + o.col] = rows + o.col;
            group_of[o.row] = kNone;
        }
        for (int m = 0; m < count; ++m) {
            const Overlap& o = first[linked_[m]];
            const int a = Find(o.row), b = Find(rows + o.col);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
        int groups = 0;
        int* start = group_start_.data();
        for (int m = 0; m < count; ++m) {
            int& g = group_of[Find(first[linked_[m]].row)];
            if (g == kNone) {
                g = groups++;
                start[g] = 0;
            }
            member_group_[m] = g;
            start[g] += 1;
        }
        // Each group's overlaps together, in row-major order (a stable counting sort): start[g]
        // becomes the end of group g, then, placing from the back, its start.
        for (int g = 1; g < groups; ++g) start[g] += start[g - 1];
        for (int m = count; m-- > 0;) by_group_[--start[member_group_[m]]] = linked_[m];
        start[groups] = count;
        for (int g = 0; g < groups; ++g)
            if (!MatchGroup(first, &by_group_[start[g]], start[g + 1] - start[g])) return false;
        return true;
    }

    bool MatchGroup(const Overlap* first, const int* member, int count) {
        // Rows come in runs (row-major order); columns are told apart by a stamp per group.
        stamp_ += 1;
        int nr = 0, nc = 0, last_row = kNone, low_col = first[member[0]].col;
        for (int m = 0; m < count; ++m) {
            const Overlap& o = first[member[m]];
            if (o.row != last_row) {
                last_row = o.row;
                nr += 1;
            }
            if (col_stamp_[o.col] != stamp_) {
                col_stamp_[o.col] = stamp_;
                col_local_[o.col] = nc++;
            }
            low_col = std::min(low_col, o.col);
        }
        if (nr == 1 || nc == 1) {
            // Row-major order is the order of the one row's columns or the one column's rows.
            int best = member[0];
            for (int m = 1; m < count; ++m)
                if (Gain(first[member[m]]) > Gain(first[best])) best = member[m];
            Match(first[best]);
            return true;
        }
        if (nr == 2 && nc == 2) {
            // Two against two: the larger of the two pairings (gains are never negative, so a
            // pairing of two is never beaten by a single pair); the straight one when they are
            // equal.
            const int low_row = first[member[0]].row;
            int cell[2][2] = {{-1, -1}, {-1, -1}};
            for (int m = 0; m < count; ++m) {
                const Overlap& o = first[member[m]];
                cell[o.row == low_row ? 0 : 1][o.col == low_col ? 0 : 1] = member[m];
            }
            auto gain = [&](int k) { return k < 0 ? 0.0 : Gain(first[k]); };
            const bool straight =
                gain(cell[0][0]) + gain(cell[1][1]) >= gain(cell[0][1]) + gain(cell[1][0]);
            for (int k : {straight ? cell[0][0] : cell[0][1], straight ? cell[1][1] : cell[1][0]})
                if (k >= 0) Match(first[k]);
            return true;
        }
        if (MatchExactly(first, member, count, nr, nc)) return true;
        return MatchDense(first, member, count, nr);
    }

    // Tries every set of the group's pairs that shares no box; true (with the pairs matched)
    // when one set has the largest total alone. False, with nothing matched, when the group is
    // too large for that, a gain rounds to 0, or two sets tie.
    bool MatchExactly(const Overlap* first, const int* member, int count, int nr, int nc) {
        if (nr > kExactRows || nc > kExactCols) return false;
        int64_t sets = 1, row_best = 0;
        row_begin_[0] = 0;
        for (int m = 0, r = 0, run = 0; m < count; ++m) {
            run += 1;
            gain_[m] = RoundHalfUp(Gain(first[member[m]]) * kIoUCostScale);
            if (gain_[m] == 0) return false;
            bit_[m] = uint32_t{1} << col_local_[first[member[m]].col];
            row_best = std::max(row_best, gain_[m]);
            if (m + 1 == count || first[member[m + 1]].row != first[member[m]].row) {
                sets *= run + 1;
                if (sets > kExactSets) return false;
                row_begin_[++r] = m + 1;
                rest_best_[r - 1] = row_best;
                run = 0;
                row_best = 0;
            }
        }
        // rest_best_[r]: the most that rows r onwards can add.
        rest_best_[nr] = 0;
        for (int r = nr - 1; r >= 0; --r) rest_best_[r] += rest_best_[r + 1];
        exact_rows_ = nr;
        best_total_ = -1;
        best_ties_ = 0;
        Visit(0, 0, 0);
        if (best_ties_ > 0) return false;
        for (int r = 0; r < nr; ++r)
            if (best_choice_[r] >= 0) Match(first[member[best_choice_[r]]]);
        return true;
    }

    // Row r onwards: unpaired, or paired through each of its pairs whose column is free. Sets
    // that cannot reach the best total so far are not followed (those that can equal it are,
    // so that a tie is seen).
    void Visit(int r, uint32_t used, int64_t total) {
        if (total + rest_best_[r] < best_total_) return;
        if (r == exact_rows_) {
            if (total > best_total_) {
                best_total_ = total;
                best_ties_ = 0;
                std::copy_n(choice_, exact_rows_, best_choice_);
            } else if (total == best_total_) {
                best_ties_ += 1;
            }
            return;
        }
        for (int m = row_begin_[r]; m < row_begin_[r + 1]; ++m) {
            if (used & bit_[m]) continue;
            choice_[r] = m;
            Visit(r + 1, used | bit_[m], total + gain_[m]);
        }
        choice_[r] = kNone;
        Visit(r + 1, used, total);
    }

    bool MatchDense(const Overlap* first, const int* member, int count, int nr) {
        cols_.clear();
        for (int m = 0; m < count; ++m) cols_.push_back(first[member[m]].col);
        std::sort(cols_.begin(), cols_.end());
        cols_.erase(std::unique(cols_.begin(), cols_.end()), cols_.end());
        const size_t nc = cols_.size();
        for (size_t j = 0; j < nc; ++j) col_local_[cols_[j]] = static_cast<int>(j);
        cell_.assign(static_cast<size_t>(nr) * nc, -1);
        cost_.assign(static_cast<size_t>(nr) * nc, kMaxPairCost);
        for (int m = 0, r = -1, last_row = kNone; m < count; ++m) {
            const Overlap& o = first[member[m]];
            if (o.row != last_row) {
                last_row = o.row;
                r += 1;
            }
            const size_t at = static_cast<size_t>(r) * nc + col_local_[o.col];
            cell_[at] = member[m];
            cost_[at] = kMaxPairCost - RoundHalfUp(Gain(o) * kIoUCostScale);
        }
        if (!SolveDenseAssignment(nr, static_cast<int>(nc), cost_, &solved_, &scratch_))
            return false;
        for (int i = 0; i < nr; ++i) {
            if (solved_[i] < 0) continue;
            const int k = cell_[static_cast<size_t>(i) * nc + solved_[i]];
            if (k >= 0) Match(first[k]);
        }
        return true;
    }

    double Gain(const Overlap& o) const { return alignment_[o.pair] * o.iou; }

    const std::vector<PairStats>& pairs_;
    const std::vector<long>& object_frames_;
    const std::vector<long>& track_frames_;
    std::vector<double> alignment_;  // per pair
    // Pairs ever matched get a slot: kHotaAlphaSteps counts of the frames in which the pair was
    // matched with an IoU that clears exactly that many thresholds.
    std::vector<int> slot_of_;  // per pair, -1 before its first match
    std::vector<int> slot_pair_;
    std::vector<int32_t> cleared_;
    // Matches and their IoU sum by the number of thresholds they clear.
    long matched_[kHotaAlphaSteps] = {};
    double iou_sum_[kHotaAlphaSteps] = {};
    // One frame's work, sized for the largest frame.
    std::vector<int> row_degree_, col_degree_, group_of_, parent_, col_stamp_, col_local_;
    std::vector<int> linked_, member_group_, by_group_, group_start_;
    int stamp_ = 0;
    // The set-by-set search of one group.
    std::vector<int64_t> gain_;  // per member
    std::vector<uint32_t> bit_;  // per member: its column's bit
    int row_begin_[kExactRows + 1] = {};
    int64_t rest_best_[kExactRows + 1] = {};
    int choice_[kExactRows] = {}, best_choice_[kExactRows] = {};
    int exact_rows_ = 0;
    int64_t best_total_ = 0;
    int best_ties_ = 0;
    // The dense solve of one group.
    std::vector<int> cols_, cell_, solved_;
    std::vector<int64_t> cost_;
    DenseAssignmentScratch scratch_;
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
    std::vector<int> rows, cols, place, solved;
    std::vector<int64_t> cost;
    std::vector<double> iou;
};

// Pairs the boxes that no kept pair holds by SolveAssignment's rules (the most pairs, then the
// least total 1 - IoU, then its tie rule), over the frame's qualifying overlaps: g_pair and
// pair_iou get each paired ground-truth box's result box and IoU. False when the solver refuses.
bool PairRest(const Overlap* frame, size_t overlaps, size_t ng, size_t nt,
              const std::vector<int>& t_taken, std::vector<int>* g_pair,
              std::vector<double>* pair_iou, RestScratch* s) {
    s->rows.clear();
    s->cols.clear();
    s->place.assign(ng + nt, kNone);
    for (size_t i = 0; i < ng; ++i) {
        if ((*g_pair)[i] != kNone) continue;
        s->place[i] = static_cast<int>(s->rows.size());
        s->rows.push_back(static_cast<int>(i));
    }
    for (size_t j = 0; j < nt; ++j) {
        if (t_taken[j]) continue;
        s->place[ng + j] = static_cast<int>(s->cols.size());
        s->cols.push_back(static_cast<int>(j));
    }
    const size_t nr = s->rows.size(), nc = s->cols.size();
    s->cost.assign(nr * nc, kNoPair);
    s->iou.assign(nr * nc, 0.0);
    for (const Overlap* o = frame; o != frame + overlaps; ++o) {
        const int a = s->place[o->row], b = s->place[ng + o->col];
        if (o->iou < kMetricsIoU || a == kNone || b == kNone) continue;
        const size_t at = static_cast<size_t>(a) * nc + b;
        s->cost[at] = static_cast<int64_t>(std::llround((1.0 - o->iou) * kIoUCostScale));
        s->iou[at] = o->iou;
    }
    if (!SolveAssignment(static_cast<int>(nr), static_cast<int>(nc), s->cost, &s->solved))
        return false;
    for (size_t a = 0; a < nr; ++a) {
        if (s->solved[a] < 0) continue;
        (*g_pair)[s->rows[a]] = s->cols[s->solved[a]];
        (*pair_iou)[s->rows[a]] = s->iou[a * nc + s->solved[a]];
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
    for (int k = 0; k < kHotaAlphas; ++k) {
        s->hota_tp[k] += a.hota_tp[k];
        s->hota_ass[k] += a.hota_ass[k];
        s->hota_loc[k] += a.hota_loc[k];
    }
}

bool ScoreSequence(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                   long last_frame, MetricCounts* counts, std::string* error) {
    MetricCounts c{};
    last_frame = std::max(0L, last_frame);
    std::vector<const MotRow*> gt_rows, res_rows;
    gt_rows.reserve(truth.size());
    res_rows.reserve(result.size());
    for (const MotRow& r : truth) {
        if (r.conf == 0) continue;
        if (r.frame >= 1 && r.frame <= last_frame) {
            gt_rows.push_back(&r);
        } else {
            c.gt_outside += 1;
        }
    }
    for (const MotRow& r : result) {
        if (r.frame >= 1 && r.frame <= last_frame) {
            res_rows.push_back(&r);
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
            *error = "a frame has too many overlapping boxes for HOTA's matching";
            return false;
        }
    }
    hota.Finish(&c);
    c.idfn = c.gt - c.idtp;
    c.idfp = c.boxes - c.idtp;
    *counts = c;
    return true;
}

ReadStatus ReadGroundTruth(const std::string& path, std::vector<MotRow>* rows, std::string* error) {
    const ReadStatus st = ReadMotFile(path, rows, error);
    if (st != ReadStatus::kOk) return st;
    std::map<std::pair<long, long>, long> seen;  // (frame, id) -> line
    for (const MotRow& r : *rows) {
        if (r.conf == 0) continue;
        const auto ins = seen.emplace(std::make_pair(r.frame, r.id), r.line);
        if (!ins.second) {
            *error = path + ":" + std::to_string(r.line) + ": id " + std::to_string(r.id) +
                     " appears twice in frame " + std::to_string(r.frame) + " (also line " +
                     std::to_string(ins.first->second) + ")";
            return ReadStatus::kMalformed;
        }
    }
    return ReadStatus::kOk;
}

namespace {

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// Bytes of the UTF-8 sequence that `s` holds at `i` (1 to 4), or 0 when none starts there: a
// stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF or cut short.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

// A JSON string. UTF-8 text is kept as it is; any other byte (Latin-1 text in a seqinfo.ini,
// say) is written as the character of the same number, \u00XX, so that every JSON parser
// reads the file and the byte can still be told.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string JsonObject(const MetricCounts& c) {
    const MetricScores s = ScoresOf(c);
    const std::pair<const char*, double> scores[] = {
        {"MOTA", s.mota}, {"MOTP", s.motp}, {"IDF1", s.idf1}, {"IDP", s.idp}, {"IDR", s.idr}};
    const std::pair<const char*, long> ints[] = {
        {"IDs", c.idsw},  {"FP", c.fp},         {"FN", c.fn},       {"GT", c.gt},
        {"TP", c.tp},     {"MT", c.mt},         {"PT", c.pt},       {"ML", c.ml},
        {"Frag", c.frag}, {"GT_IDs", c.gt_ids}, {"Boxes", c.boxes}, {"IDTP", c.idtp},
        {"IDFP", c.idfp}, {"IDFN", c.idfn}};
    std::string out = "{";
    for (const auto& e : scores) out += JsonString(e.first) + ": " + Fixed(e.second, 3) + ", ";
    for (const auto& e : ints) out += JsonString(e.first) + ": " + std::to_string(e.second) + ", ";
    const std::pair<const char*, double> hota[] = {
        {"HOTA", s.hota}, {"DetA", s.deta}, {"AssA", s.assa}, {"LocA", s.loca}};
    for (const auto& e : hota) out += JsonString(e.first) + ": " + Fixed(e.second, 3) + ", ";
    out.resize(out.size() - 2);
    return out + "}";
}

}  // namespace

std::string FormatMetricsTable(const std::vector<NamedCounts>& lines) {
    size_t name_width = 8;
    for (const NamedCounts& l : lines) name_width = std::max(name_width, l.name.size());
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "%6s %6s %6s %6s %6s %6s %7s %7s %7s %5s %5s %5s %6s %6s %6s %6s %6s\n", "MOTA",
                  "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP", "FN", "GT", "MT", "PT", "ML", "Frag",
                  "HOTA", "DetA", "AssA", "LocA");
    std::string out = std::string(name_width, ' ') + " " + buf;
    for (const NamedCounts& l : lines) {
        const MetricCounts& c = l.counts;
        const MetricScores s = ScoresOf(c);
        std::snprintf(buf, sizeof(buf),
                      "%6.1f %6.1f %6.1f %6.1f %6.1f %6ld %7ld %7ld %7ld %5ld %5ld %5ld %6ld %6.1f "
                      "%6.1f %6.1f %6.1f\n",
                      s.mota, s.motp, s.idf1, s.idp, s.idr, c.idsw, c.fp, c.fn, c.gt, c.mt, c.pt,
                      c.ml, c.frag, s.hota, s.deta, s.assa, s.loca);
        out += l.name + std::string(name_width - l.name.size(), ' ') + " " + buf;
    }
    return out;
}

std::string FormatMetricsJson(const std::vector<NamedCounts>& sequences,
                              const MetricCounts& overall) {
    std::string out = "{\n  \"sequences\": {";
    for (size_t i = 0; i < sequences.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += JsonString(sequences[i].name) + ": " + JsonObject(sequences[i].counts);
    }
    out += sequences.empty() ? "},\n" : "\n  },\n";
    out += "  \"overall\": " + JsonObject(overall) + "\n}\n";
    return out;
}

}  // namespace vqtrack
