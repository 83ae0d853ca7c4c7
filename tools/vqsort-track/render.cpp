// Rasterising tracks: lines, box outlines and a tiny digit font on an RGB canvas.
#include "render.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "VqSORTracking.h"

namespace vqtrack {

namespace {

constexpr unsigned long long kBmpHeaderBytes = 54;  // file and information headers
constexpr int kGlyphWidth = 3;
constexpr int kGlyphHeight = 5;
constexpr int kGlyphAdvance = kGlyphWidth + 1;  // one font pixel between digits
// Rows of each digit, top first, three bits each (bit 2 is the left column).
constexpr unsigned char kDigits[10][kGlyphHeight] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
constexpr int kLabelScale = 2;       // ids and frame numbers: 6 x 10 pixels per digit
constexpr int kLabelMargin = 2;      // between a label and its box
constexpr int kFrameLabelAt = 4;     // the frame number's distance from the corner
constexpr int kPathWidth = 2;        // trajectory lines are this many pixels wide
constexpr int kStartMarkRadius = 2;  // the filled square at a track's first position
// Golden angle in degrees, rounded: consecutive ids land far apart on the colour wheel.
constexpr int kHueStep = 137;
constexpr int kSaturation = 204;  // of 255
constexpr int kValue = 255;

int DigitCount(long n) {
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

void FillSquare(Canvas* c, int cx, int cy, int radius, Rgb colour) {
    for (int y = cy - radius; y <= cy + radius; ++y)
        for (int x = cx - radius; x <= cx + radius; ++x) PutPixel(c, x, y, colour);
}

// Canvas pixel of a box centre, or of any MOT coordinate pair.
void CentreOf(const MotRow& r, int* x, int* y) {
    *x = PixelOf(r.left + r.width * 0.5);
    *y = PixelOf(r.top + r.height * 0.5);
}

// save_bmp_file, with the error number its failure left behind.
int Save(const std::string& prefix, Canvas* canvas, int* reason) {
    errno = 0;
    const int rc = save_bmp_file(prefix, canvas->rgb.data(), canvas->width, canvas->height, 3, 0);
    const int err = errno;
    if (reason != nullptr) *reason = rc == 0 ? 0 : err;
    return rc;
}

}  // namespace

unsigned long long BmpFileBytes(int width, int height) {
    const unsigned long long stride = (3ull * static_cast<unsigned long long>(width) + 3) / 4 * 4;
    return kBmpHeaderBytes + stride * static_cast<unsigned long long>(height);
}

Rgb TrackColour(long id) {
    const int hue = static_cast<int>((static_cast<unsigned long>(id) * kHueStep) % 360);
    const int sector = hue / 60;
    const int f = hue % 60;
    const int chroma = kValue * kSaturation / 255;
    const int m = kValue - chroma;
    const int rise = chroma * f / 60;
    const int fall = chroma * (60 - f) / 60;
    int r = 0, g = 0, b = 0;
    switch (sector) {
        case 0:
            r = chroma, g = rise;
            break;
        case 1:
            r = fall, g = chroma;
            break;
        case 2:
            g = chroma, b = rise;
            break;
        case 3:
            g = fall, b = chroma;
            break;
        case 4:
            r = rise, b = chroma;
            break;
        default:
            r = chroma, b = fall;
            break;
    }
    return Rgb{static_cast<unsigned char>(r + m), static_cast<unsigned char>(g + m),
               static_cast<unsigned char>(b + m)};
}

Canvas MakeCanvas(int width, int height) {
    Canvas c;
    c.width = width;
    c.height = height;
    c.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < c.rgb.size(); i += 3) {
        c.rgb[i] = kBackground.r;
        c.rgb[i + 1] = kBackground.g;
        c.rgb[i + 2] = kBackground.b;
    }
    return c;
}

void PutPixel(Canvas* c, int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= c->width || y >= c->height) return;
    unsigned char* p = &c->rgb[(static_cast<size_t>(y) * c->width + x) * 3];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

int PixelOf(double coordinate) {
    // Far-off coordinates clip to just outside the canvas instead of overflowing int.
    const double p = std::floor(coordinate + 0.5) - 1.0;
    const double bound = 4.0 * kMaxCanvasSide;
    return static_cast<int>(std::max(-bound, std::min(bound, p)));
}

void DrawBox(Canvas* c, const MotRow& box, Rgb colour) {
    const int x0 = PixelOf(box.left);
    const int y0 = PixelOf(box.top);
    const int x1 = std::max(x0, PixelOf(box.left + box.width) - 1);
    const int y1 = std::max(y0, PixelOf(box.top + box.height) - 1);
    for (int t = 0; t < kBoxThickness; ++t) {
        // Horizontal edges span only the canvas: a box far wider than the image costs nothing.
        for (int x = std::max(x0, -1); x <= std::min(x1, c->width); ++x) {
            PutPixel(c, x, y0 + t, colour);
            PutPixel(c, x, y1 - t, colour);
        }
        for (int y = std::max(y0, -1); y <= std::min(y1, c->height); ++y) {
            PutPixel(c, x0 + t, y, colour);
            PutPixel(c, x1 - t, y, colour);
        }
    }
}

void DrawLine(Canvas* c, int x0, int y0, int x1, int y1, Rgb colour) {
    // Bresenham over the whole segment; both ends lie within a few canvas sides (PixelOf).
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        for (int oy = 0; oy < kPathWidth; ++oy)
            for (int ox = 0; ox < kPathWidth; ++ox) PutPixel(c, x0 + ox, y0 + oy, colour);
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void DrawNumber(Canvas* c, int x, int y, long number, int scale, Rgb colour) {
    if (number < 0) number = 0;
    const int digits = DigitCount(number);
    for (int i = digits - 1; i >= 0; --i, number /= 10) {
        const unsigned char* glyph = kDigits[number % 10];
        const int gx = x + i * kGlyphAdvance * scale;
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int col = 0; col < kGlyphWidth; ++col) {
                if (!(glyph[row] & (1 << (kGlyphWidth - 1 - col)))) continue;
                for (int sy = 0; sy < scale; ++sy)
                    for (int sx = 0; sx < scale; ++sx)
                        PutPixel(c, gx + col * scale + sx, y + row * scale + sy, colour);
            }
    }
}

void CanvasSize(const std::vector<MotRow>& rows, int image_width, int image_height, int* width,
                int* height) {
    if (image_width > 0 && image_height > 0) {
        *width = std::min(image_width, kMaxCanvasSide);
        *height = std::min(image_height, kMaxCanvasSide);
        return;
    }
    double right = 0.0, bottom = 0.0;
    for (const MotRow& r : rows) {
        right = std::max(right, r.left + r.width);
        bottom = std::max(bottom, r.top + r.height);
    }
    auto side = [](double extent) {
        return static_cast<int>(
            std::max<double>(kMinCanvasSide, std::min<double>(kMaxCanvasSide, std::ceil(extent))));
    };
    *width = side(right);
    *height = side(bottom);
}

int RenderTrajectories(const std::vector<MotRow>& rows, int width, int height,
                       const std::string& prefix, int* reason) {
    Canvas canvas = MakeCanvas(width, height);
    // Each track's rows in frame order: the rows come sorted by frame.
    std::map<long, std::vector<const MotRow*>> tracks;
    for (const MotRow& r : rows) tracks[r.id].push_back(&r);
    for (const auto& t : tracks) {
        const Rgb colour = TrackColour(t.first);
        int px = 0, py = 0;
        CentreOf(*t.second.front(), &px, &py);
        for (const MotRow* r : t.second) {
            int x, y;
            CentreOf(*r, &x, &y);
            DrawLine(&canvas, px, py, x, y, colour);
            px = x;
            py = y;
        }
    }
    // Start marks and labels last, so that no path covers them.
    for (const auto& t : tracks) {
        const Rgb colour = TrackColour(t.first);
        int x, y;
        CentreOf(*t.second.front(), &x, &y);
        FillSquare(&canvas, x, y, kStartMarkRadius, colour);
        DrawNumber(&canvas, x + kStartMarkRadius + kLabelMargin,
                   y + kStartMarkRadius + kLabelMargin, t.first, kLabelScale, colour);
    }
    return Save(prefix, &canvas, reason);
}

int RenderFrame(const std::vector<MotRow>& frame_rows, long frame, int width, int height,
                const std::string& prefix, int* reason) {
    Canvas canvas = MakeCanvas(width, height);
    const int label_height = kGlyphHeight * kLabelScale;
    for (const MotRow& r : frame_rows) {
        const Rgb colour = TrackColour(r.id);
        DrawBox(&canvas, r, colour);
        // The id sits above the box, or inside its top edge when the box touches the top.
        int x = PixelOf(r.left);
        int y = PixelOf(r.top) - kLabelMargin - label_height;
        if (y < 0) {
            x += kBoxThickness + kLabelMargin;
            y = PixelOf(r.top) + kBoxThickness + kLabelMargin;
        }
        DrawNumber(&canvas, x, y, r.id, kLabelScale, colour);
    }
    DrawNumber(&canvas, kFrameLabelAt, kFrameLabelAt, frame, kLabelScale, kTextColour);
    return Save(prefix, &canvas, reason);
}

std::string FramePrefix(const std::string& dir_prefix, long frame) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "frame_%06ld_", frame);
    return dir_prefix + buf;
}

}  // namespace vqtrack
