// Fast twin of KalmanFilter (src/KalmanFilter.cpp); the pairs: docs/fast-paths.md.
// The tracker's per-slot constant-velocity filters, in fixed storage.
//
// Every value is formed as KalmanFilter forms it through Matrix: a product element is a sum
// that starts at +0 and adds each rounded product in index order, and S^-1 comes from the
// cofactor expansion (each step exact in double, rounded once to float). Where a factor is a
// structural zero of F, H or the block covariance its product is +-0 and drops out of the sum,
// so only the non-zero terms are formed here, in their order; "0.0f + t" keeps the one effect a
// dropped zero can have (a -0 becomes +0). A zero factor times an infinity or NaN is NaN, not
// 0, so a mean or innovation that is not finite takes the full products instead.
#include "TrackMotion.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "Lanes.h"

namespace {

constexpr int kDim = 4;  // cx, cy, aspect, height
constexpr int kState = 2 * kDim;
constexpr int kHeight = 3;  // the row whose zero prediction keeps the previous mean
// KalmanFilter's noise weights: Q's and R's diagonals.
constexpr float kProcessNoise = 0.01f;
constexpr float kMeasureNoise = 0.1f;
// Positions in the covariance block.
constexpr int kPos = 0, kPosVel = 1, kVelPos = 2, kVel = 3;
constexpr int kCov = 8;     // TrackMotion::Filter's covariance floats
constexpr int kAspect = 2;  // the quantity whose noise stays fixed with scaled noise

// Scaled noise: standard deviations as fractions of the box height, for positions (centre and
// height) and their velocities, the usual choice of box filters; the start's are these times
// kStartPos and kStartVel. The aspect has fixed ones, as a ratio has no scale. Heights are
// taken within [kNoiseHeightMin, kNoiseHeightMax] pixels, so that a degenerate box (zero, NaN or
// huge) still gives finite noise above 0.
constexpr float kStdPos = 1.0f / 20.0f;
constexpr float kStdVel = 1.0f / 160.0f;
constexpr float kStartPos = 2.0f;
constexpr float kStartVel = 10.0f;
constexpr float kAspectStdPos = 1e-2f;
constexpr float kAspectStdVel = 1e-5f;
constexpr float kAspectStdMeasure = 1e-1f;
constexpr float kNoiseHeightMin = 1.0f;
constexpr float kNoiseHeightMax = 1e6f;

// A product element with one non-zero term.
inline float One(float t) {
    return 0.0f + t;
}

bool AllFinite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// F = [[I, I], [0, I]] and H = [I, 0], element by element.
inline float F(int i, int k) {
    return (k == i || (i < kDim && k == i + kDim)) ? 1.0f : 0.0f;
}
inline float H(int i, int k) {
    return k == i ? 1.0f : 0.0f;
}

// F . x
void Transition(const float* x, float* out) {
    if (AllFinite(x, kState)) {
        for (int i = 0; i < kDim; ++i) out[i] = One(x[i]) + x[i + kDim];
        for (int i = kDim; i < kState; ++i) out[i] = One(x[i]);
        return;
    }
    for (int i = 0; i < kState; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < kState; ++k) sum = sum + F(i, k) * x[k];
        out[i] = sum;
    }
}

// H . x
void Projection(const float* x, float* out) {
    if (AllFinite(x, kState)) {
        for (int i = 0; i < kDim; ++i) out[i] = One(x[i]);
        return;
    }
    for (int i = 0; i < kDim; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < kState; ++k) sum = sum + H(i, k) * x[k];
        out[i] = sum;
    }
}

// K . r for the gain whose only non-zero elements are (i, i) = k_pos and (i + 4, i) = k_vel.
void Correction(float k_pos, float k_vel, const float* r, float* out) {
    if (AllFinite(r, kDim)) {
        for (int i = 0; i < kDim; ++i) {
            out[i] = One(k_pos * r[i]);
            out[i + kDim] = One(k_vel * r[i]);
        }
        return;
    }
    for (int i = 0; i < kState; ++i) {
        const int q = i % kDim;
        const float k = i < kDim ? k_pos : k_vel;
        float sum = 0.0f;
        for (int j = 0; j < kDim; ++j) sum = sum + (j == q ? k : 0.0f) * r[j];
        out[i] = sum;
    }
}

// Edges to centre x, centre y, aspect, height, as KalmanFilter::ltrb2xyah.
void Measure(const BBox& b, float* z) {
    z[0] = (b.left + b.right) * 0.5f;
    z[1] = (b.top + b.bottom) * 0.5f;
    z[2] = (b.right - b.left) / (b.bottom - b.top);
    z[3] = b.bottom - b.top;
}

// The height the noise is scaled by: h within [kNoiseHeightMin, kNoiseHeightMax] (NaN: the
// minimum).
inline float NoiseHeight(float h) {
    return h > kNoiseHeightMax ? kNoiseHeightMax : (h > kNoiseHeightMin ? h : kNoiseHeightMin);
}

inline float Square(float v) {
    return v * v;
}

using lanes::F4;

// Four lanes of a mean, gain or covariance block, as one vector: lane i stands for element i of
// the scalar code, and every lane operation is that element's IEEE operation. -0 is the lane a
// sum leaves alone (x + -0 is x for every x, -0 and NaN included), +0 the one "0.0f + t" adds.
inline F4 Zero4() {
    return lanes::Splat(0.0f);
}
inline F4 MinusZero4() {
    return lanes::Splat(-0.0f);
}

// Whether every lane of the vectors is finite: x - x is +0 for a finite x and NaN for an
// infinity or a NaN, and a NaN lane stays NaN through the sum.
inline bool Finite4(F4 u) {
    return lanes::LaneBits((u - u) == Zero4()) == 0xFu;
}
inline bool Finite8(F4 u, F4 v) {
    return lanes::LaneBits(((u - u) + (v - v)) == Zero4()) == 0xFu;
}

// Measure's four values as lanes.
inline F4 Measure4(const BBox& b) {
    const F4 e = lanes::Load4(&b.left);                      // left, right, top, bottom
    const F4 u = __builtin_shufflevector(e, e, 0, 2, 0, 2);  // left, top
    const F4 v = __builtin_shufflevector(e, e, 1, 3, 1, 3);  // right, bottom
    const F4 centre = (u + v) * lanes::Splat(0.5f);
    const F4 size = v - u;  // width, height
    const F4 aspect = size / __builtin_shufflevector(size, size, 1, 1, 1, 1);
    return __builtin_shufflevector(centre, __builtin_shufflevector(aspect, size, 0, 0, 5, 5), 0, 1,
                                   4, 6);
}

// NoiseHeight(h) in every lane, as a maximum and a minimum: x = h > min ? h : min (min for
// NaN), then x < max ? x : max, which is max exactly where x > max.
inline F4 NoiseHeight4(float h) {
    const float x = h > kNoiseHeightMin ? h : kNoiseHeightMin;
    return lanes::Splat(x < kNoiseHeightMax ? x : kNoiseHeightMax);
}

// Standard deviations [h * std, aspect's, ...] as h * [std, 0, ...] + [0, aspect's, ...]: the
// product of a noise height (finite, positive) with 0 is +0, and +0 + c is c.
inline F4 Deviations(F4 h, F4 of_height, F4 of_aspect) {
    return h * of_height + of_aspect;
}

// With scaled noise the two covariance blocks, the shared [a, b, v, d] and the aspect's
// [a', b', v', d'], are kept interleaved: cov[0 .. 4) = [a, a', b, b'] and cov[4 .. 8) =
// [v, v', d, d'], so that each step is a few four-lane operations on both at once.
constexpr int kScaledPos = 0, kScaledVel = 6;  // a and d (b at 2, v at 4)
constexpr int kScaledAspect = 1;               // the aspect's element follows the shared block's

// The mean one frame ahead, or left as it is when it would have no height, with the full
// products of F . x: for means that are not finite (or that overflow), which the lanes leave
// to this.
__attribute__((noinline, cold)) void PredictMeanPlain(float* mean) {
    float x[kState];
    Transition(mean, x);
    if (x[kHeight] != 0.0f)
        for (int i = 0; i < kState; ++i) mean[i] = x[i];
}

// The fixed-noise filter one frame ahead: its mean (kept where the prediction has no height)
// and its covariance block.
inline void AdvanceFixed(float* mean, float* cov) {
    // x' = F . x: 0 + x[i] + x[i + 4] for a position, 0 + x[i] for a velocity. A finite sum
    // means finite terms, whose zero products the lanes may drop.
    const F4 pos = lanes::Load4(mean);
    const F4 vel = lanes::Load4(mean + kDim);
    const F4 next = (Zero4() + pos) + vel;
    if (Finite4(next)) {
        if (next[kHeight] != 0.0f) {
            lanes::Store4(mean, next);
            lanes::Store4(mean + kDim, Zero4() + vel);
        }
    } else {
        PredictMeanPlain(mean);
    }

    // P' = (F . P) . F^T + Q, on the block [a, b, c, d]:
    //   F . P = [(0 + a) + c, (0 + b) + d, 0 + c, 0 + d] = [p, q, u, w],
    //   P'    = [((0 + p) + q) + 0.01, (0 + q) + 0, ((0 + u) + w) + 0, (0 + w) + 0.01].
    const F4 c = lanes::Load4(cov);
    const F4 fp = (Zero4() + c) + __builtin_shufflevector(c, MinusZero4(), 2, 3, 4, 4);
    const F4 noise = {kProcessNoise, 0.0f, 0.0f, kProcessNoise};
    lanes::Store4(cov,
                  ((Zero4() + fp) + __builtin_shufflevector(fp, MinusZero4(), 1, 4, 3, 4)) + noise);
}

// The mean corrected by measurement z with gains k_pos and k_vel, with the full products of
// H . x and K . r, for a mean or an innovation that is not finite (a mean without height
// projects to its own values).
__attribute__((noinline, cold)) void UpdateMeanPlain(float* mean, F4 z4, float k_pos, float k_vel) {
    float y[kDim];
    Projection(mean, y);
    if (y[kHeight] == 0.0f)
        for (int i = 0; i < kDim; ++i) y[i] = mean[i];
    float z[kDim];
    lanes::Store4(z, z4);
    float r[kDim];
    for (int i = 0; i < kDim; ++i) r[i] = z[i] - y[i];
    float corr[kState];
    Correction(k_pos, k_vel, r, corr);
    for (int i = 0; i < kState; ++i) mean[i] = corr[i] + mean[i];
}

}  // namespace

void TrackMotion::StartScaled(Filter& f, const BBox& box) {
    Measure(box, f.mean);
    for (int i = kDim; i < kState; ++i) f.mean[i] = 0.0f;
    const float h = NoiseHeight(f.mean[kHeight]);
    for (int i = 0; i < kCov; ++i) f.cov[i] = 0.0f;
    f.cov[kScaledPos] = Square(kStartPos * kStdPos * h);
    f.cov[kScaledVel] = Square(kStartVel * kStdVel * h);
    f.cov[kScaledPos + kScaledAspect] = Square(kStartPos * kAspectStdPos);
    f.cov[kScaledVel + kScaledAspect] = Square(kStartVel * kAspectStdVel);
}

void TrackMotion::PredictScaled(Filter& f) {
    // The noise of this step follows the height before it.
    const F4 h = NoiseHeight4(f.mean[kHeight]);
    // x[i] + x[i + 4], lane by lane. A box predicted to zero height keeps its previous mean,
    // as with fixed noise.
    const F4 next = lanes::Load4(f.mean) + lanes::Load4(f.mean + kDim);
    if (next[kHeight] != 0.0f) lanes::Store4(f.mean, next);

    // Process variances q = [q_pos, q_pos', q_vel, q_vel']: the standard deviations
    // [h * std_pos, aspect's, h * std_vel, aspect's], squared.
    const F4 sd = Deviations(h, F4{kStdPos, 0.0f, kStdVel, 0.0f},
                             F4{0.0f, kAspectStdPos, 0.0f, kAspectStdVel});
    const F4 q = sd * sd;
    // Each block one frame ahead, (F . P) . F^T + Q of the 2 x 2 constant-velocity model:
    // [((a + v) + (b + d)) + q_pos, b + d, v + d, d + q_vel]. As lanes, x + y = [a + v, a' + v',
    // b + d, b' + d'], its last two lanes added into its first two; y plus its last two lanes and
    // q's velocity lanes.
    const F4 x = lanes::Load4(f.cov);
    const F4 y = lanes::Load4(f.cov + kCov / 2);
    const F4 sums = x + y;
    lanes::Store4(f.cov, (sums + __builtin_shufflevector(sums, MinusZero4(), 2, 3, 4, 4)) +
                             __builtin_shufflevector(q, MinusZero4(), 0, 1, 4, 4));
    lanes::Store4(f.cov + kCov / 2, y + __builtin_shufflevector(y, q, 2, 3, 6, 7));
}

// Inlined into Update, whose only other work is the choice of noise.
__attribute__((always_inline)) inline void TrackMotion::UpdateScaled(Filter& f, const BBox& box) {
    const F4 z = Measure4(box);
    const F4 h = NoiseHeight4(f.mean[kHeight]);
    const F4 x = lanes::Load4(f.cov);             // a, a', b, b'
    const F4 y = lanes::Load4(f.cov + kCov / 2);  // v, v', d, d'
    // Each block corrected with its measurement variance r: s = a + r, gains k_pos = a / s and
    // k_vel = v / s, for both blocks in one division [a, a', v, v'] / [s, s', s, s']; r is the
    // standard deviation [h * std_pos, aspect's] squared.
    const F4 sd = Deviations(h, F4{kStdPos, 0.0f, kStdPos, 0.0f},
                             F4{0.0f, kAspectStdMeasure, 0.0f, kAspectStdMeasure});
    const F4 s = x + sd * sd;
    const F4 gains =
        __builtin_shufflevector(x, y, 0, 1, 4, 5) / __builtin_shufflevector(s, s, 0, 1, 0, 1);
    // P' = [a - k_pos * a, b - k_pos * b, v - k_vel * a, d - k_vel * b], both blocks at once.
    lanes::Store4(f.cov, x - __builtin_shufflevector(gains, gains, 0, 1, 0, 1) * x);
    lanes::Store4(f.cov + kCov / 2, y - __builtin_shufflevector(gains, gains, 2, 3, 2, 3) * x);
    // x[i] + k_pos * r[i] and x[i + 4] + k_vel * r[i], with the aspect's gains in its lane.
    static_assert(kAspect == 2, "the aspect's gains go to lane 2");
    const F4 pos = lanes::Load4(f.mean);
    const F4 r = z - pos;
    const F4 k_pos = __builtin_shufflevector(gains, gains, 0, 0, 1, 0);
    const F4 k_vel = __builtin_shufflevector(gains, gains, 2, 2, 3, 2);
    lanes::Store4(f.mean, pos + k_pos * r);
    lanes::Store4(f.mean + kDim, lanes::Load4(f.mean + kDim) + k_vel * r);
}

void TrackMotion::Start(int slot, const BBox& box) {
    Filter& f = m_filters[slot];
    if (m_scaled) {
        StartScaled(f, box);
        return;
    }
    Measure(box, f.mean);
    for (int i = kDim; i < kState; ++i) f.mean[i] = 0.0f;
    f.cov[kPos] = 1.0f;
    f.cov[kPosVel] = 0.0f;
    f.cov[kVelPos] = 0.0f;
    f.cov[kVel] = 1.0f;
}

void TrackMotion::Predict(int slot, const BBox& track_box) {
    Filter& f = m_filters[slot];
    if (m_scaled)
        PredictScaled(f);
    else
        AdvanceFixed(f.mean, f.cov);
    PredictedBox(slot, track_box);
}

void TrackMotion::PredictEdges(int slot, float* ltrb) {
    Filter& f = m_filters[slot];
    if (m_scaled)
        PredictScaled(f);
    else
        AdvanceFixed(f.mean, f.cov);
    Edges(f.mean, ltrb);
}

void TrackMotion::PredictedBox(int slot, const BBox& track_box) {
    BBox& p = m_predicted[slot];
    F4 minus, plus;
    EdgeLanes(lanes::Load4(m_filters[slot].mean), &minus, &plus);
    lanes::Store4(&p.left, __builtin_shufflevector(minus, plus, 0, 5, 2, 7));
    // attribute and id, the record's last 8 bytes, in one copy
    static_assert(offsetof(BBox, id) == offsetof(BBox, attribute) + sizeof(int32_t),
                  "attribute, then id");
    std::memcpy(&p.attribute, &track_box.attribute, 2 * sizeof(int32_t));
}

void TrackMotion::Update(int slot, const BBox& box) {
    Filter& f = m_filters[slot];
    if (m_scaled) {
        UpdateScaled(f, box);
        return;
    }
    const F4 z = Measure4(box);
    const F4 pos = lanes::Load4(f.mean);
    const F4 vel = lanes::Load4(f.mean + kDim);

    // y = H . x = 0 + x[i], r = z - y. A finite innovation means a finite y and so a finite
    // position; with finite velocities too, the lanes may drop the zero products. A mean
    // without height would project to x itself: that y differs from 0 + x only in the sign of a
    // zero, so r only in the sign of a zero: 0 + k * r is +0 for either sign of a finite k's
    // product, and NaN for either with any other k. The plain path keeps the rule for the
    // means that are not finite.
    const F4 y = Zero4() + pos;
    const F4 r = z - y;

    // S = (H . P) . H^T + R is s times the identity; its inverse by cofactors is the 3 x 3
    // minor's determinant over the 4 x 4 one, each a product rounded step by step.
    const F4 cov = lanes::Load4(f.cov);
    const float s = (0.0f + (0.0f + cov[kPos])) + kMeasureNoise;
    const float minor = s * (s * s);
    const float det = s * minor;
    const float s_inv = minor / det;

    // K = (P . H^T) . S^-1: [k_pos, k_pos, k_vel, k_vel] = 0 + (0 + [a, a, c, c]) * s^-1, and
    // K . H the same again plus 0.
    const F4 gain =
        Zero4() + (Zero4() + __builtin_shufflevector(cov, cov, 0, 0, 2, 2)) * lanes::Splat(s_inv);

    if (Finite8(vel, r)) {
        // x' = K . r + x: 0 + k * r[i] + x[i].
        const F4 k_pos = __builtin_shufflevector(gain, gain, 0, 0, 0, 0);
        const F4 k_vel = __builtin_shufflevector(gain, gain, 2, 2, 2, 2);
        lanes::Store4(f.mean, (Zero4() + k_pos * r) + pos);
        lanes::Store4(f.mean + kDim, (Zero4() + k_vel * r) + vel);
    } else {
        UpdateMeanPlain(f.mean, z, gain[0], gain[2]);
    }

    // P' = P - (K . H) . P: [a, b, c, d] - (0 + (0 + [k_pos, k_pos, k_vel, k_vel]) * [a, b, a, b]).
    lanes::Store4(
        f.cov, cov - (Zero4() + (Zero4() + gain) * __builtin_shufflevector(cov, cov, 0, 1, 0, 1)));
}
