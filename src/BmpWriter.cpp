// save_bmp_file: an in-memory grey or RGB image as an upright, uncompressed 24-bit BMP file.
#include "DumpWriters.h"

#include <cstdint>
#include <cstdio>
#include <new>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VQSORT_BMP_NEON 1
#elif defined(__x86_64__) && defined(__GNUC__)
// The baseline x86-64 target has SSE2 only: the byte shuffles are compiled for SSSE3 in the
// functions that use them and chosen at run time on processors that have it.
#include <tmmintrin.h>
#define VQSORT_BMP_SSSE3 1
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

// The stream's buffer. stdio's default (4 KiB on glibc) is smaller than one 1920-pixel row of
// 5,760 bytes, so every row became one or two write calls: about 1,500 for a 1080p file. 256 KiB
// gathers 45 such rows per write (about 24 calls for 1080p), which is where the cost of the
// calls stops mattering beside copying the bytes, and it still sits in a typical L2 cache, so
// copying each row into it stays cheap. It is fixed: memory does not grow with the image.
static const size_t kStreamBufferSize = 256 * 1024;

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

#ifdef VQSORT_BMP_SSSE3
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

// Whole blocks of 16 pixels; no load or store reaches past its block. Returns the pixels done.
VQSORT_SSSE3 static size_t fill_row_ssse3(unsigned char* row, const unsigned char* buf,
                                          size_t width, size_t height, int channel, int type,
                                          size_t y) {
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
#endif

// `fast`: from has_fast_rows, asked once per call.
static void fill_row(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                     int channel, int type, size_t y, bool fast) {
    size_t done = 0;
#if defined(VQSORT_BMP_NEON)
    (void)fast;
    done = fill_row_neon(row, buf, width, height, channel, type, y);
#elif defined(VQSORT_BMP_SSSE3)
    if (fast) done = fill_row_ssse3(row, buf, width, height, channel, type, y);
#else
    (void)fast;
#endif
    fill_row_plain(row, buf, width, height, channel, type, y, done);
}

// Whether fill_row may take its vector path: SSSE3 is asked of the processor at run time; NEON
// is part of arm64.
static bool has_fast_rows() {
#ifdef VQSORT_BMP_SSSE3
    return __builtin_cpu_supports("ssse3");
#else
    return true;
#endif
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
    // Before any write, as setvbuf requires. Without the memory the stream keeps its own
    // buffer: the file is the same, only written in more calls.
    unsigned char* stream_buffer = new (std::nothrow) unsigned char[kStreamBufferSize];
    if (stream_buffer != nullptr)
        std::setvbuf(fp, reinterpret_cast<char*>(stream_buffer), _IOFBF, kStreamBufferSize);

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
            delete[] stream_buffer;  // only once the stream that uses it is closed
            std::puts("save_bmp_file() no memory for the bmp row!");
            return -1;
        }
        const bool fast = has_fast_rows();
        for (int i = 0; ok && i < height; ++i) {
            const int y = height - 1 - i;
            fill_row(row, buf, static_cast<size_t>(width), static_cast<size_t>(height), channel,
                     type, static_cast<size_t>(y), fast);
            ok = write_all(fp, row, static_cast<size_t>(pixel_bytes));
            for (int k = 0; ok && k < pad; ++k) ok = std::fputc(0, fp) != EOF;
        }
        delete[] row;
    }

    const bool closed = std::fclose(fp) == 0;
    delete[] stream_buffer;
    if (!ok) {
        std::puts("save_bmp_file() write the bmp file error!");
        return -1;
    }
    if (!closed) {
        std::puts("save_bmp_file() close the bmp file error!");
        return -1;
    }
    return 0;
}
