// Four float lanes through the compiler's vector extension: SSE2 on x86-64, NEON on arm64,
// plain scalar code elsewhere. Every operation is the lane-wise IEEE operation of the scalar
// code it stands for, so lane results equal the scalar ones bit for bit.
#ifndef VQSORTRACKING_LANES_H
#define VQSORTRACKING_LANES_H

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace lanes {

constexpr int kLanes = 4;

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 Load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void Store4(float* p, F4 v) {
    std::memcpy(p, &v, sizeof(v));
}
inline F4 Splat(float x) {
    return F4{x, x, x, x};
}
inline F4 Select(I4 mask, F4 yes, F4 no) {
    return reinterpret_cast<F4>((mask & reinterpret_cast<I4>(yes)) |
                                (~mask & reinterpret_cast<I4>(no)));
}
// x < y ? x : y and x > y ? x : y, lane by lane. SSE's MINPS and MAXPS are exactly these (the
// second operand comes back for NaN and for equal values, zeros of either sign included); NEON's
// own minimum and maximum are not, so there the comparison selects.
inline F4 Min4(F4 x, F4 y) {
#if defined(__SSE2__)
    return reinterpret_cast<F4>(
        _mm_min_ps(reinterpret_cast<__m128>(x), reinterpret_cast<__m128>(y)));
#else
    return Select(x < y, x, y);
#endif
}
inline F4 Max4(F4 x, F4 y) {
#if defined(__SSE2__)
    return reinterpret_cast<F4>(
        _mm_max_ps(reinterpret_cast<__m128>(x), reinterpret_cast<__m128>(y)));
#else
    return Select(x > y, x, y);
#endif
}

// Lane j of the mask (all ones or all zeros) as bit j.
inline unsigned LaneBits(I4 m) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#elif defined(__aarch64__) && defined(__ARM_NEON)
    const uint32x4_t weights = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(reinterpret_cast<uint32x4_t>(m), weights));
#else
    return static_cast<unsigned>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8));
#endif
}

// -1 in a[0 .. n) and on to the end of the last group of four: for arrays whose entries from
// n on are -1 already and whose length is a multiple of four, short runs without a call.
inline void FillMinusOne4(int32_t* a, int n) {
    const I4 minus_one = {-1, -1, -1, -1};
    for (int i = 0; i < n; i += kLanes) std::memcpy(a + i, &minus_one, sizeof(minus_one));
}

// How many lanes a mask from LaneBits holds.
inline int LaneCount(unsigned bits) {
    static constexpr unsigned char kCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return kCount[bits & 0xFu];
}

}  // namespace lanes

#endif  // VQSORTRACKING_LANES_H
