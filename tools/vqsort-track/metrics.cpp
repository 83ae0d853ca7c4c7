// CLEAR MOT, identity and HOTA scores, frame by frame over one sequence.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "assignment.h"

namespace vqtrack {

namespace {

// Pairs of a track looked at before the map of all pairs.
constexpr size_t kRecentPairs = 8;

double Ratio(double num, double den) {
    return num / std::max(1.0, den);
}

// Dense indices 0..n-1 for the ids of `rows`, in ascending id order.
std::map<long, int> IndexIds(const std::vector<const MotRow*>& rows) {
    std::map<long, int> index;
    for (const MotRow* r : rows) index.emplace(r->id, 0);
    int next = 0;
    for (auto& e : index) e.second = next++;
    return index;
}

// Sorts rows by frame, then id; false on an id that repeats within a frame.
bool SortByFrame(std::vector<const MotRow*>* rows, const char* side, std::string* error) {
    std::stable_sort(rows->begin(), rows->end(), [](const MotRow* a, const MotRow* b) {
        return a->frame != b->frame ? a->frame < b->frame : a->id < b->id;
    });
    for (size_t k = 1; k < rows->size(); ++k) {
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

// The rows of `rows` (sorted) in frame f, from *next on.
void TakeFrame(const std::vector<const MotRow*>& rows, long f, size_t* next,
               std::vector<const MotRow*>* out) {
    out->clear();
    while (*next < rows.size() && rows[*next]->frame == f) out->push_back(rows[(*next)++]);
}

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

// HOTA's matching, frame by frame: the assignment that maximises alignment x IoU, then the
// counts at every threshold. The alignment A(i, j) = P / (frames of i + frames of j - P) is
// only known once every frame has been seen, hence this second pass over the overlaps kept.
// Pairs with IoU 0 add nothing to the total, so boxes split into groups linked by overlaps,
// each solved on its own: a lone pair is matched, a box that overlaps several in a group of one
// row or one column takes the largest gain (the first of equal ones), and larger groups go to
// the dense solver, inside which any two boxes may pair (at no gain).
class HotaMatcher {
public:
    HotaMatcher(const std::vector<PairStats>& pairs, const std::vector<long>& object_frames,
                const std::vector<long>& track_frames)
        : pairs_(pairs), object_frames_(object_frames), track_frames_(track_frames) {
        alignment_.resize(pairs.size());
        for (size_t k = 0; k < pairs.size(); ++k) {
            const double p = pairs[k].align;
            alignment_[k] = p / (object_frames[pairs[k].object] + track_frames[pairs[k].track] - p);
        }
        slot_of_.assign(pairs.size(), -1);
    }

    bool Frame(const std::vector<Overlap>& overlaps, const FrameOverlaps& f) {
        const Overlap* first = overlaps.data() + f.begin;
        const int count = static_cast<int>(f.end - f.begin);
        row_degree_.assign(static_cast<size_t>(f.rows), 0);
        col_degree_.assign(static_cast<size_t>(f.cols), 0);
        for (int k = 0; k < count; ++k) {
            row_degree_[first[k].row] += 1;
            col_degree_[first[k].col] += 1;
        }
        bool linked = false;
        for (int k = 0; k < count; ++k) {
            if (row_degree_[first[k].row] == 1 && col_degree_[first[k].col] == 1) {
                Match(first[k]);
            } else {
                linked = true;
            }
        }
        return !linked || MatchLinked(first, count, f);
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
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }

    bool MatchLinked(const Overlap* first, int count, const FrameOverlaps& f) {
        const int nodes = f.rows + f.cols;
        parent_.resize(static_cast<size_t>(nodes));
        for (int x = 0; x < nodes; ++x) parent_[x] = x;
        cell_.assign(static_cast<size_t>(f.rows) * f.cols, -1);
        group_of_.assign(static_cast<size_t>(nodes), -1);
        for (int k = 0; k < count; ++k) {
            const Overlap& o = first[k];
            if (row_degree_[o.row] == 1 && col_degree_[o.col] == 1) continue;
            cell_[static_cast<size_t>(o.row) * f.cols + o.col] = k;
            group_of_[o.row] = group_of_[f.rows + o.col] = 0;
            const int a = Find(o.row), b = Find(f.rows + o.col);
            if (a != b) parent_[std::max(a, b)] = std::min(a, b);
        }
        // Members of each group in ascending order (a root is its group's smallest node).
        int groups = 0;
        for (int x = 0; x < nodes; ++x) {
            if (group_of_[x] < 0) continue;
            const int root = Find(x);
            if (root == x) {
                if (members_.size() <= static_cast<size_t>(groups)) members_.emplace_back();
                members_[groups].first.clear();
                members_[groups].second.clear();
                group_of_[x] = groups++;
            }
            group_of_[x] = group_of_[root];
            auto& m = members_[group_of_[x]];
            if (x < f.rows) {
                m.first.push_back(x);
            } else {
                m.second.push_back(x - f.rows);
            }
        }
        for (int g = 0; g < groups; ++g) {
            const std::vector<int>& rows = members_[g].first;
            const std::vector<int>& cols = members_[g].second;
            const size_t nr = rows.size(), nc = cols.size();
            if (nr == 1 || nc == 1) {
                int best = -1;
                double best_gain = -1;
                for (size_t i = 0; i < nr; ++i)
                    for (size_t j = 0; j < nc; ++j) {
                        const int k = cell_[static_cast<size_t>(rows[i]) * f.cols + cols[j]];
                        if (k < 0) continue;
                        const double gain = Gain(first[k]);
                        if (gain > best_gain) {
                            best_gain = gain;
                            best = k;
                        }
                    }
                Match(first[best]);
                continue;
            }
            if (nr == 2 && nc == 2) {
                // Two against two: the larger of the two pairings (gains are never negative,
                // so a pairing of two is never beaten by a single pair); the straight one when
                // they are equal.
                const int* cell = &cell_[0];
                const int k00 = cell[static_cast<size_t>(rows[0]) * f.cols + cols[0]];
                const int k01 = cell[static_cast<size_t>(rows[0]) * f.cols + cols[1]];
                const int k10 = cell[static_cast<size_t>(rows[1]) * f.cols + cols[0]];
                const int k11 = cell[static_cast<size_t>(rows[1]) * f.cols + cols[1]];
                auto gain = [&](int k) { return k < 0 ? 0.0 : Gain(first[k]); };
                const bool straight = gain(k00) + gain(k11) >= gain(k01) + gain(k10);
                for (int k : {straight ? k00 : k01, straight ? k11 : k10})
                    if (k >= 0) Match(first[k]);
                continue;
            }
            cost_.assign(nr * nc, kMaxPairCost);
            for (size_t i = 0; i < nr; ++i)
                for (size_t j = 0; j < nc; ++j) {
                    const int k = cell_[static_cast<size_t>(rows[i]) * f.cols + cols[j]];
                    if (k >= 0)
                        cost_[i * nc + j] =
                            kMaxPairCost -
                            static_cast<int64_t>(std::llround(Gain(first[k]) * kIoUCostScale));
                }
            if (!SolveDenseAssignment(static_cast<int>(nr), static_cast<int>(nc), cost_, &solved_))
                return false;
            for (size_t i = 0; i < nr; ++i) {
                if (solved_[i] < 0) continue;
                const int k = cell_[static_cast<size_t>(rows[i]) * f.cols + cols[solved_[i]]];
                if (k >= 0) Match(first[k]);
            }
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
    std::vector<int> row_degree_, col_degree_, parent_, cell_, group_of_, solved_;
    std::vector<std::pair<std::vector<int>, std::vector<int>>> members_;
    std::vector<int64_t> cost_;
};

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
    if (!SortByFrame(&gt_rows, "ground truth", error) || !SortByFrame(&res_rows, "result", error))
        return false;
    const std::map<long, int> gt_index = IndexIds(gt_rows), res_index = IndexIds(res_rows);
    const int objects = static_cast<int>(gt_index.size());
    const int tracks = static_cast<int>(res_index.size());

    constexpr int kNone = -1;
    std::vector<int> last_track(static_cast<size_t>(objects), kNone);  // for id switches
    std::vector<int> prev_track(static_cast<size_t>(objects), kNone);  // the previous frame's
    // (object, track) pairs of this frame and of the frame before.
    std::vector<std::pair<int, int>> paired_now, paired_before;
    std::vector<long> frames_of(static_cast<size_t>(objects), 0), paired_of(frames_of);
    std::vector<long> starts_of(frames_of);
    std::vector<long> track_frames(static_cast<size_t>(tracks), 0);
    std::vector<PairStats> pair_stats;
    // Each pair's index in pair_stats. A track's box overlaps the same few objects frame after
    // frame, so each track's pairs are listed (object, index) and the latest few are looked
    // at before the map.
    std::unordered_map<int64_t, int> pair_of;  // object * tracks + track
    std::vector<std::vector<std::pair<int, int>>> pairs_of(static_cast<size_t>(tracks));
    std::vector<Overlap> overlaps;
    std::vector<FrameOverlaps> overlap_frames;

    std::vector<int> g_idx, t_idx, g_pair, t_taken, rest_rows, rest_cols, solved;
    std::vector<double> iou, row_sum, col_sum;
    std::vector<int64_t> cost;
    std::vector<const MotRow*> gs, ts;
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
        TakeFrame(gt_rows, f, &next_gt, &gs);
        TakeFrame(res_rows, f, &next_res, &ts);
        const size_t ng = gs.size(), nt = ts.size();
        c.gt += static_cast<long>(ng);
        c.boxes += static_cast<long>(nt);
        g_idx.resize(ng);
        t_idx.resize(nt);
        for (size_t i = 0; i < ng; ++i) g_idx[i] = gt_index.at(gs[i]->id);
        for (size_t j = 0; j < nt; ++j) t_idx[j] = res_index.at(ts[j]->id);
        iou.assign(ng * nt, 0.0);
        row_sum.assign(ng, 0.0);
        col_sum.assign(nt, 0.0);
        for (size_t i = 0; i < ng; ++i) {
            frames_of[g_idx[i]] += 1;
            for (size_t j = 0; j < nt; ++j) {
                const double v = BoxIoU(*gs[i], *ts[j]);
                iou[i * nt + j] = v;
                row_sum[i] += v;
                col_sum[j] += v;
            }
        }
        for (size_t j = 0; j < nt; ++j) track_frames[t_idx[j]] += 1;
        // Every overlap counts for the identity scores (IoU >= 0.5) and for HOTA's alignment.
        const size_t first_overlap = overlaps.size();
        for (size_t i = 0; i < ng; ++i)
            for (size_t j = 0; j < nt; ++j) {
                const double v = iou[i * nt + j];
                if (v <= 0) continue;
                std::vector<std::pair<int, int>>& known = pairs_of[t_idx[j]];
                int pair = -1;
                const size_t recent = std::min(known.size(), kRecentPairs);
                for (size_t k = known.size() - recent; k < known.size() && pair < 0; ++k)
                    if (known[k].first == g_idx[i]) pair = known[k].second;
                if (pair < 0) {
                    const auto ins =
                        pair_of.emplace(static_cast<int64_t>(g_idx[i]) * tracks + t_idx[j],
                                        static_cast<int>(pair_stats.size()));
                    pair = ins.first->second;
                    if (ins.second) pair_stats.push_back(PairStats{g_idx[i], t_idx[j], 0, 0.0});
                    known.emplace_back(g_idx[i], pair);
                }
                PairStats& p = pair_stats[pair];
                if (v >= kMetricsIoU) p.shared += 1;
                p.align += v / (row_sum[i] + col_sum[j] - v);
                overlaps.push_back(Overlap{pair, static_cast<int>(i), static_cast<int>(j), v});
            }
        if (overlaps.size() > first_overlap)
            overlap_frames.push_back(FrameOverlaps{static_cast<int>(ng), static_cast<int>(nt),
                                                   first_overlap, overlaps.size()});
        // A pair of the previous frame stays while it still qualifies.
        g_pair.assign(ng, kNone);
        t_taken.assign(nt, 0);
        for (size_t i = 0; i < ng; ++i) {
            const int prev = prev_track[g_idx[i]];
            if (prev == kNone) continue;
            for (size_t j = 0; j < nt; ++j) {
                if (t_idx[j] == prev && iou[i * nt + j] >= kMetricsIoU) {
                    g_pair[i] = static_cast<int>(j);
                    t_taken[j] = 1;
                }
            }
        }
        // The others by least total 1 - IoU, over the most pairs.
        rest_rows.clear();
        rest_cols.clear();
        for (size_t i = 0; i < ng; ++i)
            if (g_pair[i] == kNone) rest_rows.push_back(static_cast<int>(i));
        for (size_t j = 0; j < nt; ++j)
            if (!t_taken[j]) rest_cols.push_back(static_cast<int>(j));
        if (!rest_rows.empty() && !rest_cols.empty()) {
            cost.assign(rest_rows.size() * rest_cols.size(), kNoPair);
            for (size_t a = 0; a < rest_rows.size(); ++a)
                for (size_t b = 0; b < rest_cols.size(); ++b) {
                    const double v = iou[static_cast<size_t>(rest_rows[a]) * nt + rest_cols[b]];
                    if (v >= kMetricsIoU)
                        cost[a * rest_cols.size() + b] =
                            static_cast<int64_t>(std::llround((1.0 - v) * kIoUCostScale));
                }
            if (!SolveAssignment(static_cast<int>(rest_rows.size()),
                                 static_cast<int>(rest_cols.size()), cost, &solved)) {
                *error = "frame " + std::to_string(f) + " has too many boxes to pair";
                return false;
            }
            for (size_t a = 0; a < rest_rows.size(); ++a)
                if (solved[a] >= 0) g_pair[rest_rows[a]] = rest_cols[solved[a]];
        }
        paired_now.clear();
        long pairs = 0;
        for (size_t i = 0; i < ng; ++i) {
            if (g_pair[i] == kNone) continue;
            const int g = g_idx[i];
            const int t = t_idx[g_pair[i]];
            pairs += 1;
            c.iou_sum += iou[i * nt + g_pair[i]];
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
    HotaMatcher hota(pair_stats, frames_of, track_frames);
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
