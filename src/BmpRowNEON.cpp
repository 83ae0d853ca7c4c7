// The BMP row converter for NEON (arm64): 16 pixels per step.
#include "BmpRow.h"

#ifdef VQSORT_BMP_NEON

#include <arm_neon.h>

// Converts the row's leading multiple of 16 pixels by holding each colour in its own vector, then
// letting one store weave the three into 48 row bytes.
static const size_t kNeonLanes = 16;

size_t fill_row_neon(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                     int channel, int type, size_t y) {
    // Rounding down keeps loads and stores inside the row: width 50 gives 48, and a width under 16
    // gives 0, so no loop runs.
    const size_t blocks = width / kNeonLanes * kNeonLanes;
    if (channel == kChannelsGrey) {
        const unsigned char* src = buf + y * width;
        for (size_t x = 0; x < blocks; x += kNeonLanes) {
            uint8x16x3_t out;
            out.val[0] = vld1q_u8(src + x);
            out.val[1] = out.val[0];
            out.val[2] = out.val[0];
            vst3q_u8(row + 3 * x, out);
        }
    } else if (type == kTypeInterleaved) {
        const unsigned char* src = buf + 3 * y * width;
        for (size_t x = 0; x < blocks; x += kNeonLanes) {
            // The load splits 48 bytes by position modulo 3, leaving the reds in val[0];
            // exchanging val[0] and val[2] gives BGR.
            uint8x16x3_t rgb = vld3q_u8(src + 3 * x);
            uint8x16x3_t out;
            out.val[0] = rgb.val[2];
            out.val[1] = rgb.val[1];
            out.val[2] = rgb.val[0];
            vst3q_u8(row + 3 * x, out);
        }
    } else {
        const size_t plane = width * height;
        const unsigned char* r = buf + y * width;
        const unsigned char* g = r + plane;
        const unsigned char* b = g + plane;
        for (size_t x = 0; x < blocks; x += kNeonLanes) {
            uint8x16x3_t out;
            // Planes advance 16 bytes per step but the row 48: x = 16 writes from row + 48.
            out.val[0] = vld1q_u8(b + x);
            out.val[1] = vld1q_u8(g + x);
            out.val[2] = vld1q_u8(r + x);
            vst3q_u8(row + 3 * x, out);
        }
    }
    return blocks;
}

#endif  // VQSORT_BMP_NEON
