// save_bmp_file: an in-memory grey or RGB image as an upright, uncompressed 24-bit BMP file.
#include "DumpWriters.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "BmpRow.h"
#include "TimeStamp.h"

static const int kFileHeaderSize = 14;
static const int kInfoHeaderSize = 40;
static const int kPixelOffset = kFileHeaderSize + kInfoHeaderSize;  // 54, no colour table
static const int kBytesPerPixel = 3;
static const int kRowAlign = 4;
static const int kBitsPerPixel = 24;
static const int kColourPlanes = 1;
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

// One row: the vector converter of this build (when `fast`: from has_fast_rows, asked once per
// call) for the whole blocks, the plain one for the rest.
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
