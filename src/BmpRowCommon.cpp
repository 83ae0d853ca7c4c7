// The plain BMP row converter: any row, one pixel at a time.
#include "BmpRow.h"

// Picks one of three loops by layout and writes blue first, so colour sources have red and blue
// swapped while grey repeats its byte; an x0 equal to width writes nothing.
void fill_row_plain(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                    int channel, int type, size_t y, size_t x0) {
    if (channel == kChannelsGrey) {
        const unsigned char* src = buf + y * width;
        for (size_t x = x0; x < width; ++x) {
            row[3 * x] = src[x];
            row[3 * x + 1] = src[x];
            row[3 * x + 2] = src[x];
        }
    } else if (type == kTypeInterleaved) {
        const unsigned char* src = buf + 3 * y * width;
        for (size_t x = x0; x < width; ++x) {
            row[3 * x] = src[3 * x + 2];
            row[3 * x + 1] = src[3 * x + 1];
            row[3 * x + 2] = src[3 * x];
        }
    } else {
        // The planes follow one another as red, green, blue: with width 4, height 2 and y 1, r, g
        // and b start at bytes 4, 12 and 20.
        const size_t plane = width * height;
        const unsigned char* r = buf + y * width;
        const unsigned char* g = r + plane;
        const unsigned char* b = g + plane;
        for (size_t x = x0; x < width; ++x) {
            row[3 * x] = b[x];
            row[3 * x + 1] = g[x];
            row[3 * x + 2] = r[x];
        }
    }
}
