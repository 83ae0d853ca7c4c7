// Pictures of a result, written with the library's save_bmp_file: every track's path over the
// sequence, and one image per frame with its boxes and ids.
#ifndef VQSORT_TRACK_RENDER_H
#define VQSORT_TRACK_RENDER_H

#include <string>
#include <vector>

#include "mot_io.h"

namespace vqtrack {

// Canvas sides when the size comes from the boxes' extent: never smaller than this (a lone box
// near the origin still gets a picture one can see), never larger than this (a stray far box
// must not ask for gigabytes).
constexpr int kMinCanvasSide = 64;
constexpr int kMaxCanvasSide = 8192;

struct Rgb {
    unsigned char r, g, b;
};

constexpr Rgb kBackground = {32, 32, 32};
constexpr Rgb kTextColour = {255, 255, 255};
// Box outlines are this many pixels thick, drawn inwards from the box's edge.
constexpr int kBoxThickness = 2;

// The colour of a track id: hues a golden angle apart, so ids close in number differ clearly.
Rgb TrackColour(long id);

// An interleaved RGB image, row 0 at the top (the layout save_bmp_file takes as channel 3,
// type 0).
struct Canvas {
    int width;
    int height;
    std::vector<unsigned char> rgb;
};
Canvas MakeCanvas(int width, int height);
void PutPixel(Canvas* c, int x, int y, Rgb colour);
// MOT coordinates are 1-based pixels: the pixel column (or row) 0 is coordinate 1.
int PixelOf(double coordinate);
// A box outline: its left and top edges at PixelOf(left), PixelOf(top); its right and bottom
// edges at the last pixel inside, PixelOf(left + width) - 1 and PixelOf(top + height) - 1.
void DrawBox(Canvas* c, const MotRow& box, Rgb colour);
void DrawLine(Canvas* c, int x0, int y0, int x1, int y1, Rgb colour);
// A non-negative number in the built-in 3 x 5 digit font, `scale` pixels per font pixel, its
// top-left corner at (x, y).
void DrawNumber(Canvas* c, int x, int y, long number, int scale, Rgb colour);

// Canvas size: the sequence's image size when known (both > 0), else the extent of the boxes.
void CanvasSize(const std::vector<MotRow>& rows, int image_width, int image_height, int* width,
                int* height);

// Bytes of the 24-bit BMP file of a width x height picture: the 54 header bytes and the rows,
// each padded to a multiple of 4.
unsigned long long BmpFileBytes(int width, int height);

// The trajectory picture: each track's path of box centres, frame to frame, in its colour,
// with its id at its first position. Returns save_bmp_file's result; the file is
// prefix + time stamp + ".bmp". When it fails, `reason` (if given) gets the system's error
// number of the failed call, 0 when none was set.
int RenderTrajectories(const std::vector<MotRow>& rows, int width, int height,
                       const std::string& prefix, int* reason = nullptr);
// The image of one frame: its rows' boxes with their ids, and the frame number at the top left.
int RenderFrame(const std::vector<MotRow>& frame_rows, long frame, int width, int height,
                const std::string& prefix, int* reason = nullptr);
// The file name prefix of frame `frame` under `dir_prefix` ("DIR/" or "DIR/SEQ_"): the frame
// number comes first, so names never collide even within one millisecond.
std::string FramePrefix(const std::string& dir_prefix, long frame);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_RENDER_H
