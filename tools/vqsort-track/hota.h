// HOTA's per-frame matching, the second of the scoring's two passes over a sequence: the pairs
// that ever overlap with their alignment sums, each frame's overlaps, and the matcher that turns
// them into HOTA's counts at every threshold. Internal to the scoring (metrics.cpp).
#ifndef VQSORT_TRACK_HOTA_H
#define VQSORT_TRACK_HOTA_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "assignment.h"
#include "metrics.h"

namespace vqtrack {

constexpr int kNone = -1;  // no box, track or group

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

    // The sizes of the group that Frame refused.
    int RefusedRows() const { return refused_rows_; }
    int RefusedCols() const { return refused_cols_; }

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
        // The solver refuses a matrix beyond kMaxDenseCells: refused here before its 12 bytes
        // a cell (cell_ and cost_) are taken, which for such a group run to gigabytes.
        if (static_cast<size_t>(nr) * nc > kMaxDenseCells) {
            refused_rows_ = nr;
            refused_cols_ = static_cast<int>(nc);
            return false;
        }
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
    int refused_rows_ = 0, refused_cols_ = 0;
};

}  // namespace vqtrack

#endif  // VQSORT_TRACK_HOTA_H
