// Linear interpolation over a track's gaps.
#include "interpolate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vqtrack {

namespace {

// Callers pass 0 < k < steps, so the division is never by zero. From 10 to 11 with k 1 of 3 steps,
// 10.3333 becomes 10.333.
double Between(double a, double b, long k, long steps) {
    const double v = a + (b - a) * (static_cast<double>(k) / static_cast<double>(steps));
    return std::round(v * kInterpolateRounding) / kInterpolateRounding;
}

}  // namespace

void InterpolateTracks(int max_gap, std::vector<MotRow>* rows) {
    if (max_gap <= 0 || rows->empty()) return;
    std::vector<size_t> order(rows->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indices leaves the rows in place and makes each track's boxes neighbours in frame
    // order, so one pass over adjacent pairs finds every gap.
    std::sort(order.begin(), order.end(), [rows](size_t a, size_t b) {
        const MotRow& x = (*rows)[a];
        const MotRow& y = (*rows)[b];
        return x.id != y.id ? x.id < y.id : x.frame < y.frame;
    });
    // New rows are kept apart because growing `rows` inside the loop could invalidate the
    // references a and b.
    std::vector<MotRow> added;
    for (size_t k = 1; k < order.size(); ++k) {
        const MotRow& a = (*rows)[order[k - 1]];
        const MotRow& b = (*rows)[order[k]];
        const long steps = b.frame - a.frame;
        // Frames 4 and 7 give steps 3, a gap of 2: frames 5 and 6 are filled if max_gap is at
        // least 2. Adjacent or repeated frames leave nothing to fill.
        if (a.id != b.id || steps < 2 || steps - 1 > max_gap) continue;
        for (long s = 1; s < steps; ++s) {
            MotRow r{};
            r.frame = a.frame + s;
            r.id = a.id;
            r.left = Between(a.left, b.left, s, steps);
            r.top = Between(a.top, b.top, s, steps);
            r.width = Between(a.width, b.width, s, steps);
            r.height = Between(a.height, b.height, s, steps);
            r.conf = kInterpolatedConf;
            added.push_back(r);
        }
    }
    if (added.empty()) return;
    rows->insert(rows->end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    // The additions were appended track by track, so the combined list needs ordering again.
    std::sort(rows->begin(), rows->end(), [](const MotRow& x, const MotRow& y) {
        return x.frame != y.frame ? x.frame < y.frame : x.id < y.id;
    });
}

}  // namespace vqtrack
