// save_bmp_file: an in-memory grey or RGB image as an upright, uncompressed 24-bit BMP file.
#include "DumpWriters.h"

#include <cstdint>
#include <cstdio>
#include <new>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VQSORT_BMP_NEON 1
#endif

#include "TimeStamp.h"

static const int kFileHeaderSize = 14;
static const int kInfoHeaderSize = 40;
static const int kPixelOffset = kFileHeaderSize + kInfoHeaderSize;  // 54, no colour table
static const int kBytesPerPixel = 3;
static const int kRowAlign = 4;
static const int kBitsPerPixel = 24;
static const int kColourPlanes = 1;
static const int kChannelsGrey = 1;
static const int kChannelsColour = 3;
static const int kTypeInterleaved = 0;
static const int kTypePlanar = 1;
static const char* const kBmpEnding = ".bmp";

static void put_le16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Signed header fields are stored as their two's complement bit pattern.
static uint32_t as_field(int32_t v) {
    return static_cast<uint32_t>(v);
}

// Source row y into BGR bytes. `x0` pixels have been converted already by a faster path.
static void fill_row_plain(unsigned char* row, const unsigned char* buf, size_t width,
                           size_t height, int channel, int type, size_t y, size_t x0) {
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

#ifdef VQSORT_BMP_NEON
static const size_t kNeonLanes = 16;

// Whole blocks of 16 pixels through de/interleaving loads and stores; returns the pixels done.
static size_t fill_row_neon(unsigned char* row, const unsigned char* buf, size_t width,
                            size_t height, int channel, int type, size_t y) {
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
            out.val[0] = vld1q_u8(b + x);
            out.val[1] = vld1q_u8(g + x);
            out.val[2] = vld1q_u8(r + x);
            vst3q_u8(row + 3 * x, out);
        }
    }
    return blocks;
}
#endif

static void fill_row(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                     int channel, int type, size_t y) {
    size_t done = 0;
#ifdef VQSORT_BMP_NEON
    done = fill_row_neon(row, buf, width, height, channel, type, y);
#endif
    fill_row_plain(row, buf, width, height, channel, type, y, done);
}

// Every size field must hold its value in 32 bits. 64-bit arithmetic; stride is checked first
// so that stride * height cannot overflow.
static bool sizes_fit(int width, int height) {
    if (width < 0) return false;
    const int64_t stride = int64_t{kBytesPerPixel} * width + width % kRowAlign;
    if (stride > INT32_MAX) return false;
    const int64_t image = stride * height;
    const int64_t file = kPixelOffset + image;
    return image >= INT32_MIN && image <= INT32_MAX && file >= INT32_MIN && file <= INT32_MAX;
}

static bool write_all(FILE* fp, const unsigned char* p, size_t n) {
    return std::fwrite(p, 1, n, fp) == n;
}

int save_bmp_file(std::string prefix, unsigned char* buf, int width, int height, int channel,
                  int type) {
    std::printf("%s, width=%d, height=%d, channel=%d, type=%d\n", "save_bmp_file", width, height,
                channel, type);
    if ((type != kTypeInterleaved && type != kTypePlanar) || buf == nullptr ||
        (channel != kChannelsGrey && channel != kChannelsColour) || !sizes_fit(width, height)) {
        std::printf("%s %d: input error buf=%p, width=%d, height=%d, channel=%d, type=%d!\n",
                    "save_bmp_file", __LINE__, static_cast<void*>(buf), width, height, channel,
                    type);
        return -1;
    }

    // Checked by sizes_fit: all three fit in 32 bits.
    const int pad = width % kRowAlign;
    const int pixel_bytes = kBytesPerPixel * width;
    const int stride = pixel_bytes + pad;
    const int image_size = stride * height;
    const int file_size = kPixelOffset + image_size;

    const std::string path = prefix + dump_time_stamp() + kBmpEnding;
    std::printf("save path: %s\n", path.c_str());
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        std::puts("save_bmp_image() create the bmp file error!");
        return -1;
    }

    unsigned char file_header[kFileHeaderSize] = {0};
    file_header[0] = 'B';
    file_header[1] = 'M';
    put_le32(file_header + 2, as_field(file_size));
    put_le32(file_header + 10, kPixelOffset);

    unsigned char info_header[kInfoHeaderSize] = {0};
    put_le32(info_header + 0, kInfoHeaderSize);
    put_le32(info_header + 4, as_field(width));
    put_le32(info_header + 8, as_field(height));  // positive: bottom row first
    put_le16(info_header + 12, kColourPlanes);
    put_le16(info_header + 14, kBitsPerPixel);
    put_le32(info_header + 20, as_field(image_size));  // compression, resolutions, colours: 0

    bool ok = write_all(fp, file_header, sizeof(file_header)) &&
              write_all(fp, info_header, sizeof(info_header));

    // One row buffer, reused for every row: memory does not grow with the height.
    if (ok && height > 0 && width > 0) {
        unsigned char* row = new (std::nothrow) unsigned char[pixel_bytes];
        if (row == nullptr) {
            std::fclose(fp);
            std::puts("save_bmp_file() no memory for the bmp row!");
            return -1;
        }
        for (int i = 0; ok && i < height; ++i) {
            const int y = height - 1 - i;
            fill_row(row, buf, static_cast<size_t>(width), static_cast<size_t>(height), channel,
                     type, static_cast<size_t>(y));
            ok = write_all(fp, row, static_cast<size_t>(pixel_bytes));
            for (int k = 0; ok && k < pad; ++k) ok = std::fputc(0, fp) != EOF;
        }
        delete[] row;
    }

    if (!ok) {
        std::fclose(fp);
        std::puts("save_bmp_file() write the bmp file error!");
        return -1;
    }
    if (std::fclose(fp) != 0) {
        std::puts("save_bmp_file() close the bmp file error!");
        return -1;
    }
    return 0;
}
