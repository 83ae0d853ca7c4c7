// Fast twin of KalmanFilter (src/KalmanFilter.cpp); the pairs: docs/fast-paths.md.
// Motion-aware pairing: one constant-velocity filter per pool slot, in storage that the tracker
// owns, so that a frame allocates nothing.
//
// The model is the exported KalmanFilter's (state centre x, centre y, aspect, height and their
// velocities; its transition, measurement, noise weights and order of float operations), and
// every number comes out bit for bit as that filter's Init / Predict / Update would leave it
// on a fresh zero state. The covariance depends on nothing but the sequence of steps, and with
// the identity start and equal noise weights all four quantities share one 2 x 2 block, so a
// slot keeps that block instead of the 8 x 8 matrix (every other element stays 0).
#ifndef VQSORTRACKING_TRACKMOTION_H
#define VQSORTRACKING_TRACKMOTION_H

#include "Lanes.h"
#include "SORTracker.h"

class TrackMotion {
public:
    // Noise that follows each box's height (off: the fixed weights). Set before the first
    // Start.
    void SetScaledNoise(bool on) { m_scaled = on; }

    // Starts slot `slot`'s filter on the box of its first detection.
    void Start(int slot, const BBox& box);
    // One frame ahead. `track_box` is the track's own box: its predicted box for this frame
    // keeps that box's attribute and id fields and takes the filter's coordinates.
    void Predict(int slot, const BBox& track_box);
    // Predict for a frame no stage scores: the filter one frame ahead, its box (left, top,
    // right, bottom) into `ltrb`, and Predicted(slot) left as it was (the next frame's
    // Predict makes it again before anyone reads it).
    void PredictEdges(int slot, float* ltrb);
    // Corrects slot `slot`'s filter with its paired detection.
    void Update(int slot, const BBox& box);
    // Multiplies slot `slot`'s four velocities (centre x, centre y, aspect, height) by
    // `factor`, before a step: a coasting track slows down. The covariance is left as it is.
    void DampVelocity(int slot, float factor) {
        float* v = m_filters[slot].mean + 4;
        for (int i = 0; i < 4; ++i) v[i] = v[i] * factor;
    }
    // Slot `slot`'s centre velocity, pixels a frame.
    float VelocityX(int slot) const { return m_filters[slot].mean[4]; }
    float VelocityY(int slot) const { return m_filters[slot].mean[5]; }

    // The box the matching stages score slot `slot` by (valid after this frame's Predict).
    const BBox& Predicted(int slot) const { return m_predicted[slot]; }
    // The filter's current box as left, top, right, bottom (in the header: the records ask it
    // of every listed track, and the call would cost as much as the edges).
    void Filtered(int slot, float* ltrb) const {
        lanes::F4 minus, plus;
        EdgeLanes(lanes::Load4(m_filters[slot].mean), &minus, &plus);
        lanes::Store4(ltrb, __builtin_shufflevector(minus, plus, 0, 2, 5, 7));
    }
    // Slot `slot`'s mean: cx, cy, aspect, height, then their velocities.
    const float* Mean(int slot) const { return m_filters[slot].mean; }

private:
    struct Filter {
        float mean[8];  // cx, cy, aspect, height, then their velocities
        // The covariance block shared by the four quantities: [[pos, pos_vel], [vel_pos,
        // vel]] (stored row by row in cov[0 .. 4); the two off-diagonal elements need not be
        // equal). With scaled noise the aspect's block differs from that of the other three
        // (which stay equal to each other): the two are kept interleaved, each element of the
        // shared block followed by the aspect's (TrackMotion.cpp).
        float cov[8];
    };
    // Edges (below) in lanes, from the mean's positions x = [cx, cy, aspect, height]: the
    // centres [cx, cx, cy, cy] minus and plus the half sizes [w2, w2, h2, h2], with
    // w2 = (aspect * height) * 0.5 and h2 = height * 0.5. (Edges' right edge is w2 + cx:
    // the operands' order changes no value but a NaN's payload.)
    static void EdgeLanes(lanes::F4 x, lanes::F4* minus, lanes::F4* plus) {
        // [.., .., aspect * height, ..], then [aspect * height, height] halved.
        const lanes::F4 by_height = x * __builtin_shufflevector(x, x, 3, 3, 3, 3);
        const lanes::F4 halves =
            __builtin_shufflevector(by_height, x, 2, 7, 2, 7) * lanes::Splat(0.5f);
        const lanes::F4 centres = __builtin_shufflevector(x, x, 0, 0, 1, 1);
        const lanes::F4 sizes = __builtin_shufflevector(halves, halves, 0, 0, 1, 1);
        *minus = centres - sizes;
        *plus = centres + sizes;
    }
    // Centre, aspect and height back to left, top, right, bottom, as Track::xyah2ltrb.
    static void Edges(const float* x, float* ltrb) {
        const float w2 = (x[2] * x[3]) * 0.5f;
        ltrb[0] = x[0] - w2;
        ltrb[1] = x[1] - x[3] * 0.5f;
        ltrb[2] = w2 + x[0];
        ltrb[3] = x[1] + x[3] * 0.5f;
    }
    void StartScaled(Filter& f, const BBox& box);
    void PredictScaled(Filter& f);
    void UpdateScaled(Filter& f, const BBox& box);
    // m_predicted[slot]: `track_box` with the filter's edges.
    void PredictedBox(int slot, const BBox& track_box);
    bool m_scaled = false;
    Filter m_filters[TRACK_NUM_MAX];
    BBox m_predicted[TRACK_NUM_MAX];
};

#endif  // VQSORTRACKING_TRACKMOTION_H
