// vqsort-track: pictures (render.cpp): the render budget, and what the pictures show.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "render.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

// Colours in failure messages.
namespace vqtrack {
// Runs the tool with --render on small made-up sequences and checks which pictures it writes, down
// to single pixels. Each test writes detections and a seqinfo.ini into its own folder, calls
// RunTool, then looks at the exit status, the messages and the files left behind. DecodeBmp turns
// a picture back into rows of R, G, B, so that Bmp::At and SameColour can compare pixels with
// TrackColour and kBackground. The last test calls TrackColour and CanvasSize directly, without
// running the tool. This operator prints channels as numbers when a comparison fails.
static std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
}  // namespace vqtrack

namespace {

class ToolRender : public ToolTest {};

// A 24-bit uncompressed BMP decoded from its bytes, rows top first, pixels as R, G, B.
struct Bmp {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    // Both x and y count from 0 and must lie inside the picture, as nothing checks them here.
    Rgb At(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return Rgb{p[0], p[1], p[2]};
    }
};

// Each byte goes through unsigned char first: where char is signed, a byte such as 0xF0 would
// otherwise widen to a negative number and set all the higher bits.
uint32_t Le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Returns false for anything but the plain layout the tests expect, and leaves bmp untouched then,
// since its fields are set only after the last check.
bool DecodeBmp(const std::string& bytes, Bmp* bmp) {
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint32_t offset = Le32(bytes, 10);
    const int w = static_cast<int>(Le32(bytes, 18));
    const int h = static_cast<int>(Le32(bytes, 22));
    const int bpp = static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29])
                                                                << 8;
    // A negative height, which marks a BMP stored top row first, is refused here too, so the row
    // flip below holds for whatever gets through.
    if (bpp != 24 || Le32(bytes, 30) != 0 || w <= 0 || h <= 0) return false;
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16,
    // while 320 needs 960 and takes no padding.
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    if (Le32(bytes, 2) != bytes.size() || bytes.size() < offset + stride * h) return false;
    bmp->width = w;
    bmp->height = h;
    bmp->rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const size_t row = offset + stride * static_cast<size_t>(h - 1 - y);  // bottom row first
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &bmp->rgb[(static_cast<size_t>(y) * w + x) * 3];
            // The file stores blue, green, red, so the first and third bytes swap places.
            p[0] = static_cast<unsigned char>(bytes[row + 3 * x + 2]);
            p[1] = static_cast<unsigned char>(bytes[row + 3 * x + 1]);
            p[2] = static_cast<unsigned char>(bytes[row + 3 * x]);
        }
    }
    return true;
}

bool SameColour(Rgb a, Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// Pictures are counted before anything is made: one line with a seqLength of ten million and a
// canvas of 8192 x 8192 asks for far more than the default budget and stops at once. The
// budget holds exactly: four 64 x 64 pictures (12342 bytes each) fit in 49368 bytes, not 49367.
TEST_F(ToolRender, RenderBudgetStopsBeforeAnythingIsWritten) {
    WriteText(dir_ / "big/det.txt", "1,-1,10,20,30,40,0.9\n");
    // The count is one picture per frame plus one of trajectories, 10000001. Each takes 8192 *
    // 8192 * 3 + 54 = 201326646 bytes, which gives the total in the message.
    WriteText(dir_ / "big/seqinfo.ini",
              "[Sequence]\nseqLength=10000000\nimWidth=8192\nimHeight=8192\n");
    ToolRun r = RunTool(dir_, {"--det", dir_ / "big/det.txt", "--out", dir_ / "out/o.txt",
                               "--render", dir_ / "pics", "--frames"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vqsort-track: --render: 10000001 pictures would take 1.8 PiB (2013266661326646 "
              "bytes), beyond the render budget of 8.0 GiB (8589934592 bytes); raise it with "
              "--render-budget N\n");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "pics"));

    WriteText(dir_ / "small/det.txt", kTwoFrames);
    // The sequence length sets the count, not the detections: kTwoFrames ends at frame 2, yet
    // three frame pictures and the trajectories make four.
    WriteText(dir_ / "small/seqinfo.ini", "[Sequence]\nseqLength=3\nimWidth=64\nimHeight=64\n");
    // The list ends with the option name, so each copy only has to append its own value.
    const std::vector<std::string> args = {
        "--det",    dir_ / "small/det.txt", "--out",    dir_ / "o.txt",
        "--render", dir_ / "pics",          "--frames", "--render-budget"};
    std::vector<std::string> tight = args, enough = args;
    tight.push_back("49367");
    enough.push_back("49368");
    r = RunTool(dir_, tight);
    EXPECT_EQ(r.status, 1);
    // Both sizes round to 48.2 KiB, so only the exact byte counts tell them apart.
    EXPECT_EQ(r.err,
              "vqsort-track: --render: 4 pictures would take 48.2 KiB (49368 bytes), beyond the "
              "render budget of 48.2 KiB (49367 bytes); raise it with --render-budget N\n");
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
    r = RunTool(dir_, enough);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountFiles(dir_ / "pics", ""), 4);
}

TEST_F(ToolRender, RenderedPicturesShowTheTrackInItsColour) {
    // One object standing at left 101, top 51, 40 x 80 for three frames, on a 320 x 240 canvas.
    WriteText(dir_ / "det.txt",
              "1,-1,101,51,40,80,0.9\n2,-1,101,51,40,80,0.9\n3,-1,101,51,40,80,0.9\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=3\nimWidth=320\nimHeight=240\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--render",
                                     dir_ / "pics", "--frames"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trajectories = SortedFile(dir_ / "pics", "trajectories_");
    ASSERT_FALSE(trajectories.empty());
    EXPECT_NE(r.err.find("trajectories: " + trajectories + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame images: 3 in " + dir_ / "pics" + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountFiles(dir_ / "pics", "frame_"), 3);
    for (const char* p : {"frame_000001_", "frame_000002_", "frame_000003_"})
        EXPECT_EQ(CountFiles(dir_ / "pics", p), 1) << p;

    const Rgb colour = TrackColour(1);
    // If the track had the background's colour, the pixel checks below could not tell a drawn box
    // from an empty canvas.
    ASSERT_FALSE(SameColour(colour, kBackground));
    Bmp frame;
    ASSERT_TRUE(DecodeBmp(ReadText(SortedFile(dir_ / "pics", "frame_000002_")), &frame));
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    // Coordinate 101 is pixel column 100 (1-based coordinates); the box spans rows 50 to 129
    // and columns 100 to 139, its outline two pixels thick.
    for (int y : {60, 90, 120}) {
        // These rows stay clear of the top and bottom edges, so the pixels belong to the vertical
        // sides: 100 and 101 are the left side's two columns, 139 the right side's outer one.
        EXPECT_TRUE(SameColour(frame.At(100, y), colour)) << frame.At(100, y);
        EXPECT_TRUE(SameColour(frame.At(101, y), colour)) << frame.At(101, y);
        EXPECT_TRUE(SameColour(frame.At(139, y), colour)) << frame.At(139, y);
        EXPECT_TRUE(SameColour(frame.At(99, y), kBackground)) << frame.At(99, y);
        // The inside stays background, so the box is an outline and not filled; columns 99 and 140
        // are the first ones outside it.
        EXPECT_TRUE(SameColour(frame.At(120, y), kBackground)) << frame.At(120, y);
        EXPECT_TRUE(SameColour(frame.At(140, y), kBackground)) << frame.At(140, y);
    }
    for (int x : {110, 130}) {
        // Columns 110 and 130 lie between the sides, so only the horizontal edges can colour these
        // pixels.
        EXPECT_TRUE(SameColour(frame.At(x, 50), colour)) << frame.At(x, 50);
        EXPECT_TRUE(SameColour(frame.At(x, 129), colour)) << frame.At(x, 129);
        EXPECT_TRUE(SameColour(frame.At(x, 130), kBackground)) << frame.At(x, 130);
    }

    Bmp traj;
    ASSERT_TRUE(DecodeBmp(ReadText(trajectories), &traj));
    EXPECT_EQ(traj.width, 320);
    EXPECT_EQ(traj.height, 240);
    // The path of a box that stands still is its centre, 121, 91: pixel 120, 90.
    EXPECT_TRUE(SameColour(traj.At(120, 90), colour)) << traj.At(120, 90);
    // This pixel is on the left outline in the frame picture; here it must be empty, as this
    // picture shows the path and not the box.
    EXPECT_TRUE(SameColour(traj.At(100, 60), kBackground));
}

TEST_F(ToolRender, TrackColoursAndCanvasSize) {
    // Neighbouring ids differ clearly, and none is the background.
    for (long id = 1; id < 200; ++id) {
        const Rgb a = TrackColour(id), b = TrackColour(id + 1);
        // The distance is the sum of the three channel differences, so two colours may share a
        // channel and still pass.
        EXPECT_GT(std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b), 60) << id;
        EXPECT_FALSE(SameColour(a, kBackground));
    }
    int w, h;
    // With 0 for both given sides the size comes from the boxes, and this small one falls below
    // the minimum.
    CanvasSize({Det(1, 1, 1, 10, 10, 1)}, 0, 0, &w, &h);
    EXPECT_EQ(w, kMinCanvasSide);
    EXPECT_EQ(h, kMinCanvasSide);
    // The furthest right edge, 500 + 99.5 = 599.5, gives a width of 600, while the huge height of
    // the second box is held at the maximum.
    CanvasSize({Det(1, 500, 20, 99.5, 10, 1), Det(2, 5, 300, 1, 1e9, 1)}, 0, 0, &w, &h);
    EXPECT_EQ(w, 600);
    EXPECT_EQ(h, kMaxCanvasSide);
    // Given sides win over the boxes, which alone would make the canvas 600 wide.
    CanvasSize({Det(1, 500, 20, 99.5, 10, 1)}, 1920, 1080, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
