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

namespace {

constexpr int kDim = 4;  // cx, cy, aspect, height
constexpr int kState = 2 * kDim;
constexpr int kHeight = 3;  // the row whose zero prediction keeps the previous mean
// KalmanFilter's noise weights: Q's and R's diagonals.
constexpr float kProcessNoise = 0.01f;
constexpr float kMeasureNoise = 0.1f;
// Positions in the covariance block.
constexpr int kPos = 0, kPosVel = 1, kVelPos = 2, kVel = 3;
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

// Centre, aspect and height back to left, top, right, bottom, as Track::xyah2ltrb.
void Edges(const float* x, float* ltrb) {
    const float w2 = (x[2] * x[3]) * 0.5f;
    ltrb[0] = x[0] - w2;
    ltrb[1] = x[1] - x[3] * 0.5f;
    ltrb[2] = w2 + x[0];
    ltrb[3] = x[1] + x[3] * 0.5f;
}

// The fixed-noise filter one frame ahead: its mean (kept where the prediction has no height)
// and its covariance block.
inline void AdvanceFixed(float* mean, float* cov) {
    float x[kState];
    Transition(mean, x);
    if (x[kHeight] != 0.0f)
        for (int i = 0; i < kState; ++i) mean[i] = x[i];

    // P' = (F . P) . F^T + Q
    const float a = cov[kPos], b = cov[kPosVel], c = cov[kVelPos], d = cov[kVel];
    const float fp_pos = One(a) + c;
    const float fp_pos_vel = One(b) + d;
    const float fp_vel_pos = One(c);
    const float fp_vel = One(d);
    cov[kPos] = (One(fp_pos) + fp_pos_vel) + kProcessNoise;
    cov[kPosVel] = One(fp_pos_vel) + 0.0f;
    cov[kVelPos] = (One(fp_vel_pos) + fp_vel) + 0.0f;
    cov[kVel] = One(fp_vel) + kProcessNoise;
}

// The height the noise is scaled by: h within [kNoiseHeightMin, kNoiseHeightMax] (NaN: the
// minimum).
inline float NoiseHeight(float h) {
    return h > kNoiseHeightMax ? kNoiseHeightMax : (h > kNoiseHeightMin ? h : kNoiseHeightMin);
}

inline float Square(float v) {
    return v * v;
}

// One quantity's block [[pos, pos_vel], [vel_pos, vel]] one frame ahead, with process variances
// q_pos and q_vel: (F . P) . F^T + Q of the 2 x 2 constant-velocity model.
inline void PredictBlock(float* c, float q_pos, float q_vel) {
    const float a = c[kPos], b = c[kPosVel], v = c[kVelPos], d = c[kVel];
    c[kPos] = ((a + v) + (b + d)) + q_pos;
    c[kPosVel] = b + d;
    c[kVelPos] = v + d;
    c[kVel] = d + q_vel;
}

// One quantity's block corrected with measurement variance r; the gains for its position and
// velocity out.
inline void UpdateBlock(float* c, float r, float* k_pos, float* k_vel) {
    const float a = c[kPos], b = c[kPosVel], v = c[kVelPos], d = c[kVel];
    const float s = a + r;
    *k_pos = a / s;
    *k_vel = v / s;
    c[kPos] = a - *k_pos * a;
    c[kPosVel] = b - *k_pos * b;
    c[kVelPos] = v - *k_vel * a;
    c[kVel] = d - *k_vel * b;
}

}  // namespace

void TrackMotion::StartScaled(Filter& f, const BBox& box) {
    Measure(box, f.mean);
    for (int i = kDim; i < kState; ++i) f.mean[i] = 0.0f;
    const float h = NoiseHeight(f.mean[kHeight]);
    f.cov[kPos] = Square(kStartPos * kStdPos * h);
    f.cov[kPosVel] = 0.0f;
    f.cov[kVelPos] = 0.0f;
    f.cov[kVel] = Square(kStartVel * kStdVel * h);
    f.cov_aspect[kPos] = Square(kStartPos * kAspectStdPos);
    f.cov_aspect[kPosVel] = 0.0f;
    f.cov_aspect[kVelPos] = 0.0f;
    f.cov_aspect[kVel] = Square(kStartVel * kAspectStdVel);
}

void TrackMotion::PredictScaled(Filter& f) {
    // The noise of this step follows the height before it.
    const float h = NoiseHeight(f.mean[kHeight]);
    const float next_height = f.mean[kHeight] + f.mean[kHeight + kDim];
    // A box predicted to zero height keeps its previous mean, as with fixed noise.
    if (next_height != 0.0f)
        for (int i = 0; i < kDim; ++i) f.mean[i] = f.mean[i] + f.mean[i + kDim];
    PredictBlock(f.cov, Square(kStdPos * h), Square(kStdVel * h));
    PredictBlock(f.cov_aspect, Square(kAspectStdPos), Square(kAspectStdVel));
}

void TrackMotion::UpdateScaled(Filter& f, const BBox& box) {
    float z[kDim];
    Measure(box, z);
    const float h = NoiseHeight(f.mean[kHeight]);
    float k_pos, k_vel, ka_pos, ka_vel;
    UpdateBlock(f.cov, Square(kStdPos * h), &k_pos, &k_vel);
    UpdateBlock(f.cov_aspect, Square(kAspectStdMeasure), &ka_pos, &ka_vel);
    for (int i = 0; i < kDim; ++i) {
        const float r = z[i] - f.mean[i];
        const float kp = i == kAspect ? ka_pos : k_pos;
        const float kv = i == kAspect ? ka_vel : k_vel;
        f.mean[i] = f.mean[i] + kp * r;
        f.mean[i + kDim] = f.mean[i + kDim] + kv * r;
    }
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
    p = track_box;
    float ltrb[4];
    Edges(m_filters[slot].mean, ltrb);
    p.left = ltrb[0];
    p.top = ltrb[1];
    p.right = ltrb[2];
    p.bottom = ltrb[3];
}

void TrackMotion::Update(int slot, const BBox& box) {
    Filter& f = m_filters[slot];
    if (m_scaled) {
        UpdateScaled(f, box);
        return;
    }
    float z[kDim];
    Measure(box, z);

    // y = H . x, kept at x itself when it has no height.
    float y[kDim];
    Projection(f.mean, y);
    if (y[kHeight] == 0.0f)
        for (int i = 0; i < kDim; ++i) y[i] = f.mean[i];

    // S = (H . P) . H^T + R is s times the identity; its inverse by cofactors is the 3 x 3
    // minor's determinant over the 4 x 4 one, each a product rounded step by step.
    const float a = f.cov[kPos], b = f.cov[kPosVel], c = f.cov[kVelPos], d = f.cov[kVel];
    const float s = One(One(a)) + kMeasureNoise;
    const float minor = s * (s * s);
    const float det = s * minor;
    const float s_inv = minor / det;

    // K = (P . H^T) . S^-1
    const float k_pos = One(One(a) * s_inv);
    const float k_vel = One(One(c) * s_inv);

    float r[kDim];
    for (int i = 0; i < kDim; ++i) r[i] = z[i] - y[i];
    float corr[kState];
    Correction(k_pos, k_vel, r, corr);
    for (int i = 0; i < kState; ++i) f.mean[i] = corr[i] + f.mean[i];

    // P' = P - (K . H) . P
    const float kh_pos = One(k_pos);
    const float kh_vel = One(k_vel);
    f.cov[kPos] = a - One(kh_pos * a);
    f.cov[kPosVel] = b - One(kh_pos * b);
    f.cov[kVelPos] = c - One(kh_vel * a);
    f.cov[kVel] = d - One(kh_vel * b);
}

void TrackMotion::Filtered(int slot, float* ltrb) const {
    Edges(m_filters[slot].mean, ltrb);
}
