// Per-track Kalman smoothing of result boxes with the library's KalmanFilter.
#include "smooth.h"

#include <cmath>
#include <unordered_map>

#include "KalmanFilter.h"
#include "Matrix.h"
#include "vqsort.h"

namespace vqtrack {

namespace {

// One pass over the rows rewrites boxes in place, a map carrying each id's filter state between
// rows. A usable box starts or advances that state, whose mean is converted back to corner and
// size. Rows that cannot be filtered keep their box and end the live state.
constexpr int kStateRows = 8;  // centre x, centre y, aspect, height and their velocities

struct FilterState {
    Matrix mean;
    Matrix cov;
    long last_frame;
    bool live;
    FilterState()
        : mean(kStateRows, 1, 0.0f),
          cov(kStateRows, kStateRows, 0.0f),
          last_frame(0),
          live(false) {}
};

void Zero(Matrix* m) {
    for (int r = 0; r < m->rows; ++r)
        for (int c = 0; c < m->cols; ++c) m->p_mat[r][c] = 0.0f;
}

// 12.34567 becomes 12345.67, then 12346, then 12.346.
double Round(double v) {
    return std::round(v * kSmoothRounding) / kSmoothRounding;
}

}  // namespace

void SmoothTracks(std::vector<MotRow>* rows, bool filter_log) {
    // The thread's setting is restored on every way out; a thread that cannot be made quiet
    // logs as before.
    struct QuietThread {
        int before;
        explicit QuietThread(bool quiet) : before(vqsort_set_thread_quiet(quiet ? 1 : 0)) {}
        ~QuietThread() {
            if (before >= 0) vqsort_set_thread_quiet(before);
        }
    } quiet(!filter_log);
    KalmanFilter kf;
    kf.MallocBuffer();
    std::unordered_map<long, FilterState> states;
    for (MotRow& row : *rows) {
        FilterState& s = states[row.id];
        if (row.height <= 0.0) {
            s.live = false;
            continue;
        }
        const BBox box = ToBBox(row);
        if (!s.live) {
            Zero(&s.mean);
            Zero(&s.cov);
            kf.Init(box, &s.mean, &s.cov);
        } else {
            for (long f = s.last_frame; f < row.frame; ++f) kf.Predict(&s.mean, &s.cov);
            kf.Update(box, &s.mean, &s.cov);
        }
        s.last_frame = row.frame;
        s.live = true;
        const double x = s.mean.p_mat[0][0];
        const double y = s.mean.p_mat[1][0];
        const double h = s.mean.p_mat[3][0];
        const double w = static_cast<double>(s.mean.p_mat[2][0]) * h;
        if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h)) ||
            w < 0.0 || h <= 0.0) {
            s.live = false;  // a diverged state keeps the raw box and starts over
            continue;
        }
        row.left = Round(x - w * 0.5);
        row.top = Round(y - h * 0.5);
        row.width = Round(w);
        row.height = Round(h);
        row.box_text.clear();  // computed numbers: written by FormatNumber
    }
    kf.Deinit();
}

}  // namespace vqtrack
