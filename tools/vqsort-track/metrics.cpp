// CLEAR MOT and identity scores, frame by frame over one sequence.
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

// The identity assignment: objects to tracks one to one, maximising the boxes they share
// (IoU >= kMetricsIoU in the same frame). Pairs that share nothing add nothing, so the
// objects and tracks split into groups linked by shared boxes, each solved on its own.
bool IdentityTruePositives(int objects, int tracks, const std::unordered_map<int64_t, long>& shared,
                           long* idtp, std::string* error) {
    // Groups by union-find over objects 0..objects-1 and tracks objects..objects+tracks-1.
    std::vector<int> parent(static_cast<size_t>(objects) + tracks);
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int>(i);
    auto find = [&](int x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& e : shared) {
        const int a = find(static_cast<int>(e.first / tracks));
        const int b = find(objects + static_cast<int>(e.first % tracks));
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::map<int, std::pair<std::vector<int>, std::vector<int>>> groups;
    for (const auto& e : shared) {
        const int g = static_cast<int>(e.first / tracks), t = static_cast<int>(e.first % tracks);
        groups[find(g)].first.push_back(g);
        groups[find(g)].second.push_back(t);
    }
    long most = 0;
    for (const auto& e : shared) most = std::max(most, e.second);
    *idtp = 0;
    for (auto& entry : groups) {
        std::vector<int>& gs = entry.second.first;
        std::vector<int>& ts = entry.second.second;
        std::sort(gs.begin(), gs.end());
        gs.erase(std::unique(gs.begin(), gs.end()), gs.end());
        std::sort(ts.begin(), ts.end());
        ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
        // Sharing nothing costs `most`: the least total cost is the most shared boxes. Only the
        // total matters, so no tie rule is needed, and the dense solver works in the
        // rectangle (a few objects against many tracks) instead of a padded square.
        std::vector<int64_t> cost(gs.size() * ts.size(), most);
        for (size_t i = 0; i < gs.size(); ++i)
            for (size_t j = 0; j < ts.size(); ++j) {
                auto it = shared.find(static_cast<int64_t>(gs[i]) * tracks + ts[j]);
                if (it != shared.end()) cost[i * ts.size() + j] = most - it->second;
            }
        std::vector<int> pairs;
        if (!SolveDenseAssignment(static_cast<int>(gs.size()), static_cast<int>(ts.size()), cost,
                                  &pairs)) {
            *error = "the identity assignment has too many objects and tracks linked together";
            return false;
        }
        for (size_t i = 0; i < gs.size(); ++i) {
            if (pairs[i] < 0) continue;
            auto it = shared.find(static_cast<int64_t>(gs[i]) * tracks + ts[pairs[i]]);
            if (it != shared.end()) *idtp += it->second;
        }
    }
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
    std::unordered_map<int64_t, long> shared;  // object * tracks + track -> boxes with IoU >= 0.5

    std::vector<int> g_idx, t_idx, g_pair, t_taken, rest_rows, rest_cols, solved;
    std::vector<double> iou;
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
        for (size_t i = 0; i < ng; ++i) {
            frames_of[g_idx[i]] += 1;
            for (size_t j = 0; j < nt; ++j) {
                const double v = BoxIoU(*gs[i], *ts[j]);
                iou[i * nt + j] = v;
                if (v >= kMetricsIoU)
                    shared[static_cast<int64_t>(g_idx[i]) * tracks + t_idx[j]] += 1;
            }
        }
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
    if (objects > 0 && tracks > 0 &&
        !IdentityTruePositives(objects, tracks, shared, &c.idtp, error))
        return false;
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

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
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
    out.resize(out.size() - 2);
    return out + "}";
}

}  // namespace

std::string FormatMetricsTable(const std::vector<NamedCounts>& lines) {
    size_t name_width = 8;
    for (const NamedCounts& l : lines) name_width = std::max(name_width, l.name.size());
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%6s %6s %6s %6s %6s %6s %7s %7s %7s %5s %5s %5s %6s\n", "MOTA",
                  "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP", "FN", "GT", "MT", "PT", "ML", "Frag");
    std::string out = std::string(name_width, ' ') + " " + buf;
    for (const NamedCounts& l : lines) {
        const MetricCounts& c = l.counts;
        const MetricScores s = ScoresOf(c);
        std::snprintf(buf, sizeof(buf),
                      "%6.1f %6.1f %6.1f %6.1f %6.1f %6ld %7ld %7ld %7ld %5ld %5ld %5ld %6ld\n",
                      s.mota, s.motp, s.idf1, s.idp, s.idr, c.idsw, c.fp, c.fn, c.gt, c.mt, c.pt,
                      c.ml, c.frag);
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
