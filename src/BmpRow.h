// The BMP writer's row converters: one source row of an 8-bit grey, interleaved RGB or planar
// RGB image into the file's BGR bytes. The plain converter (BmpRowCommon.cpp) does any row;
// each vector converter (BmpRowNEON.cpp, BmpRowSSSE3.cpp) does the row's whole blocks and
// returns how many pixels it did, and the plain one finishes the rest. save_bmp_file
// (BmpWriter.cpp) chooses. Internal to the library.
#ifndef VQSORTRACKING_BMPROW_H
#define VQSORTRACKING_BMPROW_H

#include <cstddef>

#if defined(__aarch64__) && defined(__ARM_NEON)
#define VQSORT_BMP_NEON 1
#elif defined(__x86_64__) && defined(__GNUC__)
// The baseline x86-64 target has SSE2 only: the byte shuffles are compiled for SSSE3 in the
// functions that use them and chosen at run time on processors that have it.
#define VQSORT_BMP_SSSE3 1
#endif

// The image layouts save_bmp_file takes (its `channel` and `type`).
constexpr int kChannelsGrey = 1;
constexpr int kChannelsColour = 3;
constexpr int kTypeInterleaved = 0;
constexpr int kTypePlanar = 1;

// Source row y into BGR bytes, from pixel x0 on (the pixels before it are done already).
void fill_row_plain(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                    int channel, int type, size_t y, size_t x0);

#ifdef VQSORT_BMP_NEON
// Whole blocks of 16 pixels through de/interleaving loads and stores; returns the pixels done.
size_t fill_row_neon(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                     int channel, int type, size_t y);
#endif

#ifdef VQSORT_BMP_SSSE3
// Whole blocks of 16 pixels through byte shuffles; returns the pixels done. Only on a processor
// that has SSSE3.
size_t fill_row_ssse3(unsigned char* row, const unsigned char* buf, size_t width, size_t height,
                      int channel, int type, size_t y);
#endif

#endif  // VQSORTRACKING_BMPROW_H
