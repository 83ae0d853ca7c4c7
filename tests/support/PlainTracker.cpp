// The tracker written out step by step, as the slow reference for the library's fast paths.
#include "support/PlainTracker.h"

#include <android/log.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>

namespace plaintracker {

namespace {

// Kept per thread, so solves on different threads don't mix their counts. Solve zeroes it on
// entry, Dfs adds to it while searching, and LastSolveStats hands out a copy.
thread_local SolveStats t_stats;

// Text beyond 1023 characters is cut off by vsnprintf, which still ends the buffer with a null.
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Looks for an augmenting path from row u along tight edges, those where lx + ly equals the
// weight. A free column ends the path; a taken one is won only if its current row can move
// elsewhere. visx and visy record the rows and columns reached, and slack gathers the smallest gap
// that kept the search from going further. Solve needs all three to adjust the labels after a
// failure.
bool Dfs(int u, float (*w)[100], int cols, float* lx, float* ly, int* visx, int* visy, float& slack,
         int* matchy, int* matchx) {
    visx[u] = 1;
    float best = 0.0f;
    for (int j = 0; j < cols; ++j) {
        t_stats.cell_visits += 1;
        best = std::max(best, w[u][j]);
        if (visy[j]) continue;
        if (!(w[u][j] > 0.0f && w[u][j] < kInf)) continue;
        const float gap = (lx[u] + ly[j]) - w[u][j];
        // Float rounding can leave a tight edge slightly below zero, so a negative gap counts as
        // tight too.
        if (gap <= 0.0f) {
            visy[j] = 1;
            if (matchy[j] == -1 ||
                Dfs(matchy[j], w, cols, lx, ly, visx, visy, slack, matchy, matchx)) {
                // Written only once the displaced row has found its new column, so a failed search
                // leaves both match arrays unchanged.
                matchx[u] = j;
                matchy[j] = u;
                return true;
            }
        } else {
            slack = std::min(slack, gap);
        }
    }
    // A row with no positive cell reports success though it stays unmatched, which ends Solve's
    // attempts for it at once. A matched row reached through the recursion has an edge, so for it
    // this is false.
    return best == 0.0f;
}

}  // namespace

// Maximum-weight matching by the Hungarian method with row labels lx and column labels ly. Only
// cells above 0 and below kInf are edges, and a row may stay at -1. On empty dimensions or a null
// match it returns 0 and writes nothing to match. Otherwise match must have room for 100 ints,
// because all of them are set whatever rows is.
float Solve(float (*w)[100], int rows, int cols, int* match) {
    t_stats = SolveStats{0, 0, 0};
    if (rows < 1 || cols < 1 || match == nullptr) return 0.0f;
    for (int i = 0; i < 100; ++i) match[i] = -1;
    float lx[100];
    float ly[100];
    int matchy[100];
    int visx[100];
    int visy[100];
    for (int i = 0; i < 100; ++i) {
        matchy[i] = -1;
        lx[i] = 0.0f;
        ly[i] = 0.0f;
    }
    // Starting each row label at the row's largest edge, with column labels at zero, makes lx + ly
    // at least the weight on every edge. The search relies on that.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (w[i][j] > 0.0f && w[i][j] < kInf && w[i][j] > lx[i]) lx[i] = w[i][j];
    // Example with weights {0.75, 0.5} and {0.5, 0}: row 0 takes column 0. Row 1 wants it too, and
    // row 0's other edge has a gap of 0.25, so the first attempt fails with slack 0.25. The labels
    // become lx = {0.5, 0.25} and ly[0] = 0.25, and the second attempt moves row 0 to column 1 and
    // gives column 0 to row 1, for a total of 1.0.
    for (int u = 0; u < rows; ++u) {
        for (int attempt = 1; attempt <= cols; ++attempt) {
            for (int i = 0; i < 100; ++i) {
                visx[i] = 0;
                visy[i] = 0;
            }
            float slack = kInf;
            t_stats.searches += 1;
            if (Dfs(u, w, cols, lx, ly, visx, visy, slack, matchy, match)) break;
            // No edge was left with a gap to close, so changing labels can't help and the row
            // stays unmatched.
            if (slack == kInf) break;
            const float d = slack;
            t_stats.label_changes += 1;
            // Lowering the reached rows and raising the reached columns by the same d keeps the
            // edges between them tight, while the edge that set the slack becomes tight for the
            // next attempt.
            for (int i = 0; i < rows; ++i)
                if (visx[i]) lx[i] = lx[i] - d;
            for (int j = 0; j < cols; ++j)
                if (visy[j]) ly[j] = d + ly[j];
        }
    }
    // Added in row order, since float sums depend on the order and totals may be compared bit for
    // bit.
    float total = 0.0f;
    for (int i = 0; i < rows; ++i)
        if (match[i] != -1) total += w[i][match[i]];
    return total;
}

SolveStats LastSolveStats() {
    return t_stats;
}

// Turns "v0.5.0_Reset<123>: x" into "v0.5.0_Reset<#>: x", the form that Line writes. Only the
// first '<' is tried; unless digits and a '>' follow it, the text comes back unchanged.
std::string MaskLineNumber(const std::string& text) {
    const size_t open = text.find('<');
    if (open == std::string::npos) return text;
    size_t close = open + 1;
    while (close < text.size() && text[close] >= '0' && text[close] <= '9') ++close;
    if (close == open + 1 || close >= text.size() || text[close] != '>') return text;
    return text.substr(0, open + 1) + "#" + text.substr(close);
}

Tracker::Tracker() : Tracker(Options()) {}

// The filter and the per-slot matrices are allocated only with motion on, so code that touches
// mean, cov or filter must check opt.motion first. The three match arrays start at -1, the state
// that Process restores at the end of each frame.
Tracker::Tracker(const Options& options) : opt(options) {
    if (opt.motion) {
        filter = new KalmanFilter();
        filter->MallocBuffer();
        for (int k = 0; k < kMax; ++k) {
            mean[k] = new Matrix(8, 1, 0.0f);
            cov[k] = new Matrix(8, 8, 0.0f);
        }
    }
    std::memset(cost_matrix, 0, sizeof(cost_matrix));
    for (int i = 0; i < kMax; ++i) {
        match_result[i] = -1;
        det_state[i] = -1;
        trk_state[i] = -1;
        tracks[i] = Tracklet{BBox{0, 0, 0, 0, 0, 0}, 0, kTentative, 0, 0, 1, 1, false};
    }
    det_candidates.count = 0;
    trk_candidates.count = 0;
}

Tracker::~Tracker() {
    if (filter != nullptr) {
        filter->Deinit();
        delete filter;
    }
    for (int k = 0; k < kMax; ++k) {
        delete mean[k];
        delete cov[k];
    }
}

// Turns the state (centre x, centre y, width over height, height) into left, top, right, bottom.
// Centre (50, 40), aspect 0.5 and height 20 give a half width of 5 and the box 45, 30, 55, 50.
void Tracker::FilteredBox(int k, float* ltrb) const {
    float** x = mean[k]->p_mat;
    const float w2 = (x[2][0] * x[3][0]) * 0.5f;
    ltrb[0] = x[0][0] - w2;
    ltrb[1] = x[1][0] - x[3][0] * 0.5f;
    ltrb[2] = w2 + x[0][0];
    ltrb[3] = x[1][0] + x[3][0] * 0.5f;
}

void Tracker::Line(int prio, const char* tag, const char* func, const std::string& msg) {
    log.push_back(ExpectedLine{prio, tag, std::string("v0.5.0_") + func + "<#>: " + msg});
}

// Only the two counters go back to zero. Old slots are out of reach because the loops stop at
// count, and InitTrack refills them from slot 0. The frame count and summed cost behind the
// average-time line carry on across a reset.
void Tracker::Reset() {
    id_count = 0;
    count = 0;
    Line(ANDROID_LOG_INFO, "SORTracker", "Reset",
         "ResetID succeed: id_count = 0 | m_tracks->count = 0.\n");
    Line(ANDROID_LOG_INFO, "VqSORTrackingAPI", "VqSORTReset", "VqSORTReset ends.\n");
}

// Starts a track in slot id_count, which is also its id. After 100 starts the slots are reused in
// order, and a start then overwrites whatever track the slot holds, live or not.
void Tracker::InitTrack(const BBox& box) {
    // The wrap happens at the next start, not right after the hundredth. So id_count is 1 to 100
    // once a track has started, and the id_count != 0 tests in Process and Predict keep meaning
    // that there are tracks.
    if (id_count > 99) {
        id_count = static_cast<int>(static_cast<unsigned>(id_count) % 100u);
        wraps += 1;
        Line(
            4, "SORTracker", "InitTrack",
            Format("Update id queue: tracks->count: %d exceeds TRACK_NUM_MAX. new id_count = %d.\n",
                   count, id_count));
    }
    Tracklet& t = tracks[id_count];
    t.box = box;
    t.id = id_count;
    t.state = kTentative;
    t.time_since_update = 0;
    t.age = 1;
    t.hits = 1;
    t.used = true;
    // Process confirms only on a match, which is the second hit at the earliest, so a threshold of
    // one has to be met here.
    if (opt.confirm_hits <= 1) t.state = kConfirmed;
    if (opt.motion) StartFilter(id_count, box);
    Line(ANDROID_LOG_INFO, "Track", "Init", "Init: Init success.\n");
    count = count >= kMax ? kMax : count + 1;
    id_count += 1;
    Line(ANDROID_LOG_INFO, "SORTracker", "InitTrack", "InitTracker succeed.\n");
}

// Serves new tracks and those that Recover paired again. In both cases the slot may hold an older
// state, which must not leak into the new one.
void Tracker::StartFilter(int k, const BBox& box) {
    if (opt.scaled_noise) {
        ScaledStart(k, box);
        return;
    }
    // A fresh state: zero velocities, and Init's identity covariance.
    for (int i = 0; i < 8; ++i) {
        mean[k]->p_mat[i][0] = 0.0f;
        for (int j = 0; j < 8; ++j) cov[k]->p_mat[i][j] = 0.0f;
    }
    filter->Init(box, mean[k], cov[k]);
}

namespace {

// Scaled noise: standard deviations of h/20 (positions) and h/160 (velocities) for the centre
// and the height, with h the box height within [1, 1e6]; the start's are twice and ten times
// those; the aspect's are fixed: 1e-2 and 1e-5, and 1e-1 for its measurement.
constexpr float kStdPos = 1.0f / 20.0f;
constexpr float kStdVel = 1.0f / 160.0f;
constexpr int kAspectRow = 2;

// The order of the tests matters: a NaN height fails both comparisons and ends up at 1, as do zero
// and negative heights.
float NoiseHeight(float h) {
    if (h > 1e6f) return 1e6f;
    if (h > 1.0f) return h;
    return 1.0f;
}

}  // namespace

// Each of the four measured values gets its own 2x2 covariance with its velocity, stored as
// position variance, two cross terms, velocity variance. For a height of 100 the position
// deviation is 10 and the velocity deviation 6.25, so the block starts as 100, 0, 0, 39.0625.
void Tracker::ScaledStart(int k, const BBox& box) {
    float** x = mean[k]->p_mat;
    x[0][0] = (box.left + box.right) * 0.5f;
    x[1][0] = (box.top + box.bottom) * 0.5f;
    x[2][0] = (box.right - box.left) / (box.bottom - box.top);
    x[3][0] = box.bottom - box.top;
    for (int i = 4; i < 8; ++i) x[i][0] = 0.0f;
    const float h = NoiseHeight(x[3][0]);
    for (int q = 0; q < 4; ++q) {
        float* c = scaled_cov[k][q];
        const float sp = q == kAspectRow ? 2.0f * 1e-2f : (2.0f * kStdPos) * h;
        const float sv = q == kAspectRow ? 10.0f * 1e-5f : (10.0f * kStdVel) * h;
        c[0] = sp * sp;
        c[1] = 0.0f;
        c[2] = 0.0f;
        c[3] = sv * sv;
    }
}

void Tracker::ScaledPredict(int k) {
    float** x = mean[k]->p_mat;
    // Read before the mean moves, so the noise follows the height from before this step.
    const float h = NoiseHeight(x[3][0]);
    // As with fixed noise, a box predicted to zero height keeps its mean.
    if (x[3][0] + x[7][0] != 0.0f)
        for (int q = 0; q < 4; ++q) x[q][0] = x[q][0] + x[q + 4][0];
    // The covariance grows even when the mean was held. Continuing the example at height 100, the
    // block 100, 0, 0, 39.0625 becomes 164.0625, 39.0625, 39.0625, 39.453125. The old values are
    // copied first because each new one needs several of them.
    for (int q = 0; q < 4; ++q) {
        float* c = scaled_cov[k][q];
        const float sp = q == kAspectRow ? 1e-2f : kStdPos * h;
        const float sv = q == kAspectRow ? 1e-5f : kStdVel * h;
        // (F . P) . F^T + Q with F = [[1, 1], [0, 1]].
        const float a = c[0], b = c[1], v = c[2], d = c[3];
        c[0] = ((a + v) + (b + d)) + sp * sp;
        c[1] = b + d;
        c[2] = v + d;
        c[3] = d + sv * sv;
    }
}

// Kalman correction, one 2x2 block at a time. With the predicted block above and a measurement
// variance of 25, s is 189.0625 and the gains are about 0.868 and 0.207, so a residual of 10 moves
// the position by about 8.7 and the velocity by about 2.1.
void Tracker::ScaledUpdate(int k, const BBox& box) {
    float** x = mean[k]->p_mat;
    const float z[4] = {(box.left + box.right) * 0.5f, (box.top + box.bottom) * 0.5f,
                        (box.right - box.left) / (box.bottom - box.top), box.bottom - box.top};
    // The measurement noise scales with the predicted height, not with that of the new box.
    const float h = NoiseHeight(x[3][0]);
    for (int q = 0; q < 4; ++q) {
        float* c = scaled_cov[k][q];
        const float sr = q == kAspectRow ? 1e-1f : kStdPos * h;
        const float a = c[0], b = c[1], v = c[2], d = c[3];
        const float s = a + sr * sr;
        const float k_pos = a / s;
        const float k_vel = v / s;
        c[0] = a - k_pos * a;
        c[1] = b - k_pos * b;
        c[2] = v - k_vel * a;
        c[3] = d - k_vel * b;
        const float r = z[q] - x[q][0];
        x[q][0] = x[q][0] + k_pos * r;
        x[q + 4][0] = x[q + 4][0] + k_vel * r;
    }
}

// Last chance for regular detections and Confirmed tracks that the other stages left unpaired. It
// compares with the track's last matched box instead of the predicted one, so it can catch a track
// whose prediction went astray. Pairs go into det_state and trk_state like those of Match, and the
// recovered_ mark makes Process restart the filter.
void Tracker::Recover(const BBoxes& detections) {
    int det_map[kMax];
    int trk_map[kMax];
    int nd = 0;
    for (int j = 0; j < detections.count; ++j)
        if (det_state[j] == -1 && kind_[j] == kRegular) det_map[nd++] = j;
    int nt = 0;
    for (int k = 0; k < count; ++k) {
        const Tracklet& t = tracks[k];
        if (t.state == kConfirmed && trk_state[k] == -1 &&
            t.time_since_update <= opt.recover_frames)
            trk_map[nt++] = k;
    }
    if (nd == 0 || nt == 0) return;
    static thread_local float w[kMax][kMax];
    // The static array keeps the previous call's weights, and the cells skipped below are never
    // written, so all must be cleared first.
    for (int i = 0; i < kMax; ++i)
        for (int j = 0; j < kMax; ++j) w[i][j] = 0.0f;
    for (int i = 0; i < nd; ++i) {
        const BBox& d = detections.boxes[det_map[i]];
        for (int j = 0; j < nt; ++j) {
            const BBox& last = tracks[trk_map[j]].box;
            // The ratio is tested with products, which avoids dividing by a zero height, and the
            // negated condition also skips NaN heights.
            const float hd = d.bottom - d.top;
            const float ht = last.bottom - last.top;
            // Heights within the ratio, then a Distance-IoU above the floor, less the floor.
            if (!(hd > 0.0f && ht > 0.0f && hd <= opt.recover_size_ratio * ht &&
                  ht <= opt.recover_size_ratio * hd))
                continue;
            const float a[4] = {d.left, d.top, d.right, d.bottom};
            const float b[4] = {last.left, last.top, last.right, last.bottom};
            const float score = DistanceIoU(a, b);
            if (!(score > opt.recover_min_score)) continue;
            // Solve takes only positive cells, so subtracting the floor lets scores at or below
            // zero pair when the floor is negative: -0.25 over a floor of -0.5 becomes 0.25.
            w[i][j] = score - opt.recover_min_score;
            if (opt.class_aware && d.id != last.id) w[i][j] = 0.0f;
        }
    }
    int match[kMax];
    Solve(w, nd, nt, match);
    for (int p = 0; p < nd; ++p) {
        if (match[p] == -1) continue;
        const int k = trk_map[match[p]];
        det_state[det_map[p]] = k;
        trk_state[k] = det_map[p];
        recovered_[k] = true;
        recover_pairs += 1;
    }
}

// Advances the tracks by one frame without detections. Unlike Process, it lets unmatched Tentative
// tracks live, leaves miss_count alone and also outputs tracks not updated in this frame. Age must
// come first, since it fills predicted for every track still alive.
void Tracker::Predict(BBoxes* output) {
    if (id_count != 0) {
        Age();
        for (int k = 0; k < count; ++k) {
            Tracklet& t = tracks[k];
            if (t.state == kConfirmed && t.time_since_update > opt.max_age) t.state = kDeleted;
        }
    }
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const Tracklet& t = tracks[k];
        if (t.state == kDeleted) continue;
        BBox& o = output->boxes[n++];
        o = opt.motion ? predicted[k] : t.box;
        o.attribute = t.box.attribute;
        // Replaces the id copied with the box, which came from the detection and is what
        // class_aware compares, by the track's own.
        o.id = t.id;
    }
    output->count = n;
}

namespace {

// The direction term written out: the cosine of the angle between the track's velocity and
// the way from its last centre to the detection's, times the weight; nothing for a speed of
// half a pixel a frame or less, for no way at all, or for a cosine that is no finite number.
float DirectionTermPlain(float weight, float vx, float vy, const BBox& last, const BBox& det) {
    const float last_x = (last.left + last.right) * 0.5f;
    const float last_y = (last.top + last.bottom) * 0.5f;
    const float det_x = (det.left + det.right) * 0.5f;
    const float det_y = (det.top + det.bottom) * 0.5f;
    const float ux = det_x - last_x;
    const float uy = det_y - last_y;
    const float speed_squared = vx * vx + vy * vy;
    const float way_squared = ux * ux + uy * uy;
    // 0.25 is the square of half a pixel. The comparison of a value with itself fails only for
    // NaN, so a NaN speed gives no term.
    if (speed_squared <= 0.25f || !(speed_squared == speed_squared)) return 0.0f;
    if (way_squared <= 0.0f || !(way_squared == way_squared)) return 0.0f;
    // Velocity (3, 4) and way (6, 8) give a dot product of 50 over sqrt(25 * 100) = 50, so the
    // cosine is 1 and the full weight is added. The opposite way subtracts it.
    const float dot = vx * ux + vy * uy;
    float c = dot / std::sqrt(speed_squared * way_squared);
    if (std::isnan(c) || std::isinf(c)) return 0.0f;
    // Rounding can push the cosine just past 1, and the clamp keeps the term within plus or minus
    // the weight.
    c = std::min(c, 1.0f);
    c = std::max(c, -1.0f);
    return weight * c;
}

}  // namespace

// One cascade level, the one level of all Confirmed tracks, the global stage or the
// low-confidence stage.
void Tracker::Match(const BBoxes& detections, Stage stage, int level) {
    // All stages share one procedure: gather the candidates the stage admits, score each detection
    // against each track, solve, and record the pairs in det_state and trk_state. Later stages see
    // those records and leave paired detections alone.
    const bool cascade = stage == kLevel || stage == kOneLevel;
    int det_map[kMax];
    int trk_map[kMax];
    for (int i = 0; i < kMax; ++i) {
        det_map[i] = -1;
        trk_map[i] = -1;
    }
    // Cleared before the early return below, so a stage without candidates still leaves a zero
    // matrix behind.
    for (int i = 0; i < kMax; ++i)
        for (int j = 0; j < kMax; ++j) cost_matrix[i][j] = 0.0f;
    int nd = 0;
    for (int j = 0; j < detections.count; ++j) {
        if (det_state[j] != -1) continue;
        if (kind_[j] != (stage == kLow ? kLowConfidence : kRegular)) continue;
        det_candidates.boxes[nd] = detections.boxes[j];
        det_map[nd] = j;
        ++nd;
    }
    det_candidates.count = nd;
    int nt = 0;
    for (int k = 0; k < count; ++k) {
        const Tracklet& t = tracks[k];
        bool take = false;
        switch (stage) {
            // Age has already raised time_since_update, so level 0 takes the tracks one frame old.
            // The value stays fixed until all stages are done, so a track comes up at one level
            // only and trk_state needs no check.
            case kLevel:
                take = t.state == kConfirmed && t.time_since_update == level + 1;
                break;
            case kOneLevel:
                take = t.state == kConfirmed && t.time_since_update >= 1 &&
                       t.time_since_update <= opt.max_age;
                break;
            // The first stage open to Tentative tracks, and it also gives Confirmed tracks past
            // max_age a final try.
            case kGlobal:
                take = t.state != kDeleted && trk_state[k] == -1;
                break;
            case kLow:
                take = t.state == kConfirmed && trk_state[k] == -1;
                break;
        }
        if (!take) continue;
        trk_candidates.boxes[nt] = opt.motion ? predicted[k] : t.box;
        trk_map[nt] = k;
        ++nt;
    }
    trk_candidates.count = nt;
    if (nd == 0 || nt == 0) return;
    for (int i = 0; i < nd; ++i) {
        const BBox& r = det_candidates.boxes[i];
        const float a[4] = {r.left, r.top, r.right, r.bottom};
        for (int j = 0; j < nt; ++j) {
            const BBox& c = trk_candidates.boxes[j];
            const float b[4] = {c.left, c.top, c.right, c.bottom};
            cost_matrix[i][j] = DistanceIoU(a, b);
            if (opt.class_aware && r.id != c.id) cost_matrix[i][j] = 0.0f;
            // A positive score at or below the floor does not pair.
            if (cost_matrix[i][j] > 0.0f && cost_matrix[i][j] <= opt.min_score)
                cost_matrix[i][j] = 0.0f;
            // The direction term, only on a Confirmed track's cell that pairs on its own; the
            // sum must clear the floor too.
            const int k = trk_map[j];
            // The velocity comes from mean[k], which exists only with motion on, so a positive
            // weight requires motion. With score 0.3, floor 0.15 and term -0.2 the sum is about
            // 0.1, so a cell that paired on its own is cleared.
            if (opt.direction_weight > 0.0f && tracks[k].state == kConfirmed &&
                cost_matrix[i][j] > opt.min_score) {
                const float term = DirectionTermPlain(opt.direction_weight, mean[k]->p_mat[4][0],
                                                      mean[k]->p_mat[5][0], tracks[k].box, r);
                direction_cells += term != 0.0f ? 1 : 0;
                const float sum = cost_matrix[i][j] + term;
                cost_matrix[i][j] = sum > opt.min_score ? sum : 0.0f;
            }
        }
    }
    Solve(cost_matrix, nd, nt, match_result);
    solves += 1;
    for (int p = 0; p < nd; ++p) {
        const int q = match_result[p];
        if (q == -1) continue;
        // Pairs from levels past the last counter are lumped into it, and index kLevels belongs to
        // the global stage.
        if (stage == kLow)
            low_pairs += 1;
        else
            pairs_at[cascade ? std::min(level, kLevels - 1) : kLevels] += 1;
        // The maps lead from the compact lists back to the real indices. If detections 1 and 3 are
        // in play, det_map is {1, 3}; row 1 matched to a column that stands for slot 7 sets
        // det_state[3] = 7 and trk_state[7] = 3.
        det_state[det_map[p]] = trk_map[q];
        trk_state[trk_map[q]] = det_map[p];
    }
}

// Has to run before any matching, because the stages select by the raised time_since_update and
// score against predicted.
void Tracker::Age() {
    for (int k = 0; k < count; ++k) {
        if (tracks[k].state == kDeleted) continue;
        tracks[k].age += 1;
        tracks[k].time_since_update += 1;
        if (opt.motion) {
            // A Confirmed track missed since its last box slows down before each step.
            if (opt.coast_damping != 1.0f && tracks[k].state == kConfirmed &&
                tracks[k].miss_count > 0) {
                // The damping compounds: with a factor of 0.5, a velocity of 8 becomes 4, then 2.
                // The first step after a match is undamped, as miss_count is still zero then.
                for (int i = 4; i < 8; ++i)
                    mean[k]->p_mat[i][0] = mean[k]->p_mat[i][0] * opt.coast_damping;
                damped_steps += 1;
            }
            if (opt.scaled_noise)
                ScaledPredict(k);
            else
                filter->Predict(mean[k], cov[k]);
            float ltrb[4];
            FilteredBox(k, ltrb);
            // The whole box is copied first so that id and attribute survive; Match needs the id
            // for class_aware.
            predicted[k] = tracks[k].box;
            predicted[k].left = ltrb[0];
            predicted[k].top = ltrb[1];
            predicted[k].right = ltrb[2];
            predicted[k].bottom = ltrb[3];
        }
    }
}

void Tracker::Cascade(const BBoxes& detections) {
    if (!opt.cascade) {
        Match(detections, kOneLevel, 0);
        return;
    }
    // Recently seen tracks choose first, and each older level gets only the detections left over.
    for (int level = 0; level < opt.max_age; ++level) Match(detections, kLevel, level);
}

void Tracker::Global(const BBoxes& detections) {
    Match(detections, kGlobal, 0);
}

void Tracker::LowStage(const BBoxes& detections) {
    Match(detections, kLow, 0);
}

// With thresholds low 0.1, min 0.5 and start 0.6, a confidence of 0.7 is regular and may start a
// track, 0.55 is regular but may not, 0.3 goes to the low stage and 0.05 is out. A NaN fails both
// comparisons and is out. Without confidences every detection is regular and may start one.
void Tracker::Classify(const BBoxes& detections, const float* confidence) {
    for (int i = 0; i < detections.count; ++i) {
        kind_[i] = kRegular;
        may_start_[i] = true;
        if (confidence == nullptr) continue;
        const float c = confidence[i];
        if (c >= opt.min_confidence)
            kind_[i] = kRegular;
        else if (c >= opt.low_confidence)
            kind_[i] = kLowConfidence;
        else
            kind_[i] = kOut;
        may_start_[i] = kind_[i] == kRegular && c >= opt.start_confidence;
    }
}

void Tracker::Process(const BBoxes& detections, BBoxes* output, long before_sec, long before_usec,
                      long after_sec, long after_usec, clock_t tick_start, clock_t tick_end,
                      const float* confidence) {
    frame_count += 1;
    Classify(detections, confidence);
    if (id_count != 0) {
        Age();
        Cascade(detections);
        Global(detections);
        // A frame without low-confidence detections has no such stage (nor its clear).
        bool any_low = false;
        for (int i = 0; i < detections.count; ++i) any_low = any_low || kind_[i] == kLowConfidence;
        if (any_low) LowStage(detections);
        if (opt.recover_frames > 0) Recover(detections);
        // Pairs are applied only after all stages, because those select by the state, age and last
        // box that this loop changes.
        for (int i = 0; i < detections.count; ++i) {
            const int k = det_state[i];
            if (k == -1) continue;
            Tracklet& t = tracks[k];
            t.box = detections.boxes[i];
            t.time_since_update = 0;
            t.miss_count = 0;
            const int before = t.hits;
            t.hits += 1;
            // With confirm_hits of 3, the start counts as the first hit and the second match finds
            // before at 2, which confirms the track.
            if (before >= opt.confirm_hits - 1 && t.state == kTentative) t.state = kConfirmed;
            if (!opt.motion) continue;
            if (recovered_[k]) {
                StartFilter(k, detections.boxes[i]);
                recovered_[k] = false;
            } else if (opt.scaled_noise) {
                ScaledUpdate(k, detections.boxes[i]);
            } else {
                filter->Update(detections.boxes[i], mean[k], cov[k]);
            }
        }
        // With motion off the loop above never reaches its own reset of the mark, so all marks are
        // cleared here.
        for (int k = 0; k < kMax; ++k) recovered_[k] = false;
        for (int k = 0; k < count; ++k) {
            Tracklet& t = tracks[k];
            if (t.state == kDeleted || trk_state[k] != -1) continue;
            // A Tentative track dies at its first miss. With max_age 30, a Confirmed one survives
            // 30 missed frames and is deleted in the 31st.
            if (t.state == kTentative || t.time_since_update > opt.max_age) t.state = kDeleted;
        }
        // Runs after the retirement above, so tracks just deleted are not counted as missed.
        for (int k = 0; k < count; ++k)
            if (trk_state[k] == -1 && tracks[k].state == kConfirmed) tracks[k].miss_count += 1;
    }
    for (int i = 0; i < detections.count; ++i)
        if (det_state[i] == -1 && may_start_[i]) InitTrack(detections.boxes[i]);
    for (int i = 0; i < kMax; ++i) {
        match_result[i] = -1;
        det_state[i] = -1;
        trk_state[i] = -1;
    }
    // The output is written only after the last read of detections, so both may be the same list.
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const Tracklet& t = tracks[k];
        // Lets through just the tracks matched or started in this frame, in slot order, so the
        // output ids ascend.
        if (t.state == kDeleted || t.time_since_update > 0) continue;
        BBox& o = output->boxes[n++];
        o.left = t.box.left;
        o.right = t.box.right;
        o.top = t.box.top;
        o.bottom = t.box.bottom;
        o.attribute = t.box.attribute;
        o.id = t.id;
    }
    output->count = n;
    total_cost_ms +=
        static_cast<double>(static_cast<int64_t>(tick_end - tick_start)) * 1000.0 / 1000000.0;
    // Both sums restart after a report, so each average covers only the frames since the one
    // before.
    if (frame_count % kReportEvery == 0) {
        Line(ANDROID_LOG_INFO, "SORTracker", "Process",
             Format("Tracker average cost time is %f ms.\n", total_cost_ms / 100.0));
        frame_count = 0;
        total_cost_ms = 0.0;
    }
    // The microsecond difference may be negative: from 1 s 900000 to 2 s 100000 it is -800000, and
    // -800 ms plus 1000 ms gives the right 200 ms.
    const int64_t usec = static_cast<int64_t>(after_usec) - static_cast<int64_t>(before_usec);
    const int64_t sec = static_cast<int64_t>(after_sec) - static_cast<int64_t>(before_sec);
    // As the C expression reads: the float microseconds over the double 1000.0, plus the float
    // milliseconds of the seconds, rounded to float once at the end.
    const float cost =
        static_cast<float>(static_cast<float>(usec) / 1000.0 + static_cast<float>(sec * 1000));
    const std::string timing = Format("[QLV_RACE]===[ %-40.40s ]=== cost: %10.3lf ms\n",
                                      "__VqSORTProcess", static_cast<double>(cost));
    Line(ANDROID_LOG_DEBUG, "VqSORTrackingAPI", "VqSORTProcess", timing);
    // out collects the bare timing text, without the prefix that Line puts before it in the log.
    out += timing;
    Line(ANDROID_LOG_INFO, "VqSORTrackingAPI", "VqSORTProcess", "VqSORTProcess ends.\n");
}

}  // namespace plaintracker
