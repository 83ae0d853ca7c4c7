// The BMP row converter for SSSE3 (x86-64, chosen at run time): 16 pixels per step.
#include "BmpRow.h"

#ifdef VQSORT_BMP_SSSE3

#include <tmmintrin.h>

// One block: 16 pixels, 48 row bytes written as three 16-byte vectors. Its source is three
// vectors of the interleaved row, one vector of each plane, or one grey vector.
static const size_t kBlockPixels = 16;
static const int kVectorBytes = 16;
static const int kRowVectors = 3;

// Shuffle masks: lane i names the source byte for byte i of the result. A lane of -1 has its
// top bit set and gives 0, so the parts that different source vectors give to one row vector
// are joined with OR. The number at the end of a name is the row vector built (bytes 16k to
// 16k + 15 of the block).

// Grey: row byte j is grey byte j / 3.
alignas(16) static const signed char kGrey[kRowVectors][kVectorBytes] = {
    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
    {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
    {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15}};

// Interleaved: row byte j is byte 3 * (j / 3) + 2 - j % 3 of the block's 48 source bytes, held
// in vectors A (0-15), B (16-31) and C (32-47). Pixels 5 and 10 straddle two vectors.
alignas(16) static const
    signed char kRgbA0[kVectorBytes] = {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1};
alignas(16) static const signed char kRgbB0[kVectorBytes] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                             -1, -1, -1, -1, -1, -1, -1, 1};
alignas(16) static const signed char kRgbA1[kVectorBytes] = {-1, 15, -1, -1, -1, -1, -1, -1,
                                                             -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) static const
    signed char kRgbB1[kVectorBytes] = {0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15};
alignas(16) static const signed char kRgbC1[kVectorBytes] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                             -1, -1, -1, -1, -1, -1, 0,  -1};
alignas(16) static const signed char kRgbB2[kVectorBytes] = {14, -1, -1, -1, -1, -1, -1, -1,
                                                             -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) static const
    signed char kRgbC2[kVectorBytes] = {-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13};

// Planar: the blue and green vectors are first interleaved byte by byte into blue-green pairs,
// Lo for pixels 0-7 and Hi for pixels 8-15; row byte 3p + 2 is byte p of the red vector R.
alignas(16) static const
    signed char kPlaneLo0[kVectorBytes] = {0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10};
alignas(16) static const signed char kPlaneR0[kVectorBytes] = {-1, -1, 0,  -1, -1, 1,  -1, -1,
                                                               2,  -1, -1, 3,  -1, -1, 4,  -1};
alignas(16) static const signed char kPlaneLo1[kVectorBytes] = {11, -1, 12, 13, -1, 14, 15, -1,
                                                                -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) static const signed char kPlaneHi1[kVectorBytes] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                                0,  1,  -1, 2,  3,  -1, 4,  5};
alignas(16) static const signed char kPlaneR1[kVectorBytes] = {-1, 5,  -1, -1, 6,  -1, -1, 7,
                                                               -1, -1, 8,  -1, -1, 9,  -1, -1};
alignas(16) static const signed char kPlaneHi2[kVectorBytes] = {-1, 6,  7,  -1, 8,  9,  -1, 10,
                                                                11, -1, 12, 13, -1, 14, 15, -1};
alignas(16) static const signed char kPlaneR2[kVectorBytes] = {10, -1, -1, 11, -1, -1, 12, -1,
                                                               -1, 13, -1, -1, 14, -1, -1, 15};

#define VQSORT_SSSE3 __attribute__((target("ssse3")))

VQSORT_SSSE3 static inline __m128i load16(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

VQSORT_SSSE3 static inline void store16(unsigned char* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

VQSORT_SSSE3 static inline __m128i shuffle(__m128i v, const signed char* mask) {
    return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
}

// Rows are converted bottom-up, so each row is a short forward run behind the previous one
// and the processor's own stream detection starts over at every row; asking early for the
// bytes at the same place of the row converted next keeps the loads from waiting on memory.
// A prefetch never faults, but its address is formed only inside the image.
static inline void prefetch(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// No load or store reaches past its block.
VQSORT_SSSE3 size_t fill_row_ssse3(unsigned char* row, const unsigned char* buf, size_t width,
                                   size_t height, int channel, int type, size_t y) {
    const size_t blocks = width / kBlockPixels * kBlockPixels;
    // Distance back to the same place in the row converted after this one (none after row 0).
    const size_t next = y > 0 ? width : 0;
    if (channel == kChannelsGrey) {
        const unsigned char* src = buf + y * width;
        for (size_t x = 0; x < blocks; x += kBlockPixels) {
            prefetch(src + x - next);
            const __m128i g = load16(src + x);
            unsigned char* out = row + 3 * x;
            for (int k = 0; k < kRowVectors; ++k)
                store16(out + kVectorBytes * k, shuffle(g, kGrey[k]));
        }
    } else if (type == kTypeInterleaved) {
        const unsigned char* src = buf + 3 * y * width;
        for (size_t x = 0; x < blocks; x += kBlockPixels) {
            const unsigned char* p = src + 3 * x;
            prefetch(p - 3 * next);
            prefetch(p - 3 * next + 2 * kVectorBytes);
            const __m128i a = load16(p);
            const __m128i b = load16(p + kVectorBytes);
            const __m128i c = load16(p + 2 * kVectorBytes);
            unsigned char* out = row + 3 * x;
            store16(out, _mm_or_si128(shuffle(a, kRgbA0), shuffle(b, kRgbB0)));
            store16(out + kVectorBytes,
                    _mm_or_si128(_mm_or_si128(shuffle(a, kRgbA1), shuffle(b, kRgbB1)),
                                 shuffle(c, kRgbC1)));
            store16(out + 2 * kVectorBytes, _mm_or_si128(shuffle(b, kRgbB2), shuffle(c, kRgbC2)));
        }
    } else {
        const size_t plane = width * height;
        const unsigned char* r = buf + y * width;
        const unsigned char* g = r + plane;
        const unsigned char* b = g + plane;
        for (size_t x = 0; x < blocks; x += kBlockPixels) {
            prefetch(r + x - next);
            prefetch(g + x - next);
            prefetch(b + x - next);
            const __m128i vb = load16(b + x);
            const __m128i vg = load16(g + x);
            const __m128i vr = load16(r + x);
            const __m128i lo = _mm_unpacklo_epi8(vb, vg);
            const __m128i hi = _mm_unpackhi_epi8(vb, vg);
            unsigned char* out = row + 3 * x;
            store16(out, _mm_or_si128(shuffle(lo, kPlaneLo0), shuffle(vr, kPlaneR0)));
            store16(out + kVectorBytes,
                    _mm_or_si128(_mm_or_si128(shuffle(lo, kPlaneLo1), shuffle(hi, kPlaneHi1)),
                                 shuffle(vr, kPlaneR1)));
            store16(out + 2 * kVectorBytes,
                    _mm_or_si128(shuffle(hi, kPlaneHi2), shuffle(vr, kPlaneR2)));
        }
    }
    return blocks;
}

#endif  // VQSORT_BMP_SSSE3
