// save_bmp_file: the file's bytes against hand-written files and a plain per-pixel table, a real
// decoder's view of the files, the time-stamped name, the messages and every failure path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "DumpWriters.h"
#include "support/AllocHooks.h"
#include "support/DumpFiles.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using allochooks::AllocationCount;
using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::ClearWallClock;
using logcapture::QueueWallClock;

using dumpfiles::ReadFile;
using tempdir::TempDir;

namespace {

constexpr int kHeaderSize = 54;
constexpr char kEnding[] = ".bmp";
constexpr char kOpenError[] = "save_bmp_image() create the bmp file error!\n";
constexpr char kWriteError[] = "save_bmp_file() write the bmp file error!\n";
constexpr char kCloseError[] = "save_bmp_file() close the bmp file error!\n";
constexpr char kRowMemoryError[] = "save_bmp_file() no memory for the bmp row!\n";

struct Layout {
    int channel;
    int type;
    const char* name;
};
// Grey is listed with both types: the type is ignored for grey but must be 0 or 1.
const Layout kLayouts[] = {
    {1, 0, "grey"}, {1, 1, "grey-type1"}, {3, 0, "interleaved"}, {3, 1, "planar"}};

size_t SourceBytes(int w, int h, int channel) {
    return size_t(channel) * size_t(w) * size_t(h);
}

std::vector<unsigned char> Pattern(size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& b : v) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(s >> 24);
    }
    return v;
}

void PutLe(std::vector<unsigned char>& v, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLe32(const std::vector<unsigned char>& v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 |
           uint32_t(v[at + 3]) << 24;
}

// The 54 header bytes for a width and height whose sizes fit (computed in 64 bits here).
std::vector<unsigned char> ReferenceHeader(int w, int h) {
    const int64_t stride = 3 * int64_t(w) + w % 4;
    const int64_t image = stride * h;
    std::vector<unsigned char> v(kHeaderSize, 0);
    v[0] = 'B';
    v[1] = 'M';
    PutLe(v, 2, uint32_t(kHeaderSize + image), 4);
    PutLe(v, 10, kHeaderSize, 4);
    PutLe(v, 14, 40, 4);
    PutLe(v, 18, uint32_t(w), 4);
    PutLe(v, 22, uint32_t(h), 4);
    PutLe(v, 26, 1, 2);
    PutLe(v, 28, 24, 2);
    PutLe(v, 34, uint32_t(image), 4);
    return v;
}

// Blue, green, red of source pixel (x, y), literally by the conversion table.
void ReferencePixel(const unsigned char* buf, int w, int h, int channel, int type, int x, int y,
                    unsigned char bgr[3]) {
    const size_t i = size_t(y) * w + x;
    const size_t plane = size_t(w) * h;
    if (channel == 1) {
        bgr[0] = bgr[1] = bgr[2] = buf[i];
    } else if (type == 0) {
        bgr[0] = buf[3 * i + 2];
        bgr[1] = buf[3 * i + 1];
        bgr[2] = buf[3 * i];
    } else {
        bgr[0] = buf[2 * plane + i];
        bgr[1] = buf[plane + i];
        bgr[2] = buf[i];
    }
}

// The whole file: headers, then the source rows bottom-up, each padded to 4 bytes.
std::vector<unsigned char> ReferenceBmp(const unsigned char* buf, int w, int h, int channel,
                                        int type) {
    std::vector<unsigned char> v = ReferenceHeader(w, h);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            unsigned char bgr[3];
            ReferencePixel(buf, w, h, channel, type, x, y, bgr);
            v.insert(v.end(), bgr, bgr + 3);
        }
        v.insert(v.end(), size_t(w % 4), 0);
    }
    return v;
}

std::string ArgLine(int w, int h, int channel, int type) {
    char line[160];
    snprintf(line, sizeof(line), "save_bmp_file, width=%d, height=%d, channel=%d, type=%d\n", w, h,
             channel, type);
    return line;
}

struct SaveResult {
    int rc;
    std::string out;   // standard output of the call
    std::string path;  // from the "save path" line; empty when there is none
};

SaveResult Save(const std::string& prefix, const unsigned char* buf, int w, int h, int channel,
                int type) {
    testing::internal::CaptureStdout();
    SaveResult r;
    r.rc = save_bmp_file(prefix, const_cast<unsigned char*>(buf), w, h, channel, type);
    r.out = testing::internal::GetCapturedStdout();
    const std::string key = "\nsave path: ";
    const size_t at = r.out.find(key);
    if (at != std::string::npos) {
        const size_t from = at + key.size();
        r.path = r.out.substr(from, r.out.find('\n', from) - from);
    }
    return r;
}

class BmpWriter : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ClearWallClock();
    }
    void TearDown() override { ClearWallClock(); }

    // Saves, expects success and the two standard lines, and returns the file's bytes.
    std::vector<unsigned char> SaveOk(const unsigned char* buf, int w, int h, int channel,
                                      int type) {
        const SaveResult r = Save(prefix_, buf, w, h, channel, type);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, ArgLine(w, h, channel, type) + "save path: " + r.path + "\n");
        std::vector<unsigned char> bytes = ReadFile(r.path);
        unlink(r.path.c_str());
        return bytes;
    }

    TempDir dir_;
    std::string prefix_ = dir_.Prefix("snap_");
};

TEST_F(BmpWriter, SmallFilesByteForByte) {
    struct Case {
        const char* what;
        int w, h, channel, type;
        std::vector<unsigned char> src;
        std::vector<unsigned char> pixels;  // the file from offset 54
        uint32_t file_size, image_size;
    };
    const Case cases[] = {
        {"grey 2x2, two pad bytes",
         2,
         2,
         1,
         0,
         {1, 2, 3, 4},
         {3, 3, 3, 4, 4, 4, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0},
         70,
         16},
        {"interleaved 1x2, one pad byte",
         1,
         2,
         3,
         0,
         {10, 20, 30, 40, 50, 60},
         {60, 50, 40, 0, 30, 20, 10, 0},
         62,
         8},
        {"planar 3x1, three pad bytes",
         3,
         1,
         3,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {7, 4, 1, 8, 5, 2, 9, 6, 3, 0, 0, 0},
         66,
         12},
        {"interleaved 4x1, no padding",
         4,
         1,
         3,
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10},
         66,
         12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> want = {
            'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,      // file header
            40,  0,   0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 1, 0, 24,  // info header ...
            0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(want.size(), size_t(kHeaderSize));
        PutLe(want, 2, c.file_size, 4);
        PutLe(want, 18, uint32_t(c.w), 4);
        PutLe(want, 22, uint32_t(c.h), 4);
        PutLe(want, 34, c.image_size, 4);
        want.insert(want.end(), c.pixels.begin(), c.pixels.end());
        ASSERT_EQ(want.size(), c.file_size);
        EXPECT_EQ(SaveOk(c.src.data(), c.w, c.h, c.channel, c.type), want);
    }
}

TEST_F(BmpWriter, SizeFieldsAndPaddingForEveryRowRemainder) {
    // Widths 1..8 cover every pad of 0..3 bytes twice.
    for (const Layout& l : kLayouts) {
        for (int w = 1; w <= 8; ++w) {
            for (int h = 1; h <= 3; ++h) {
                SCOPED_TRACE(std::string(l.name) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                const auto src = Pattern(SourceBytes(w, h, l.channel), w * 10 + h);
                const auto file = SaveOk(src.data(), w, h, l.channel, l.type);
                const int pad = (4 - (3 * w) % 4) % 4;
                const int stride = 3 * w + pad;
                ASSERT_EQ(file.size(), size_t(kHeaderSize + stride * h));
                EXPECT_EQ(stride % 4, 0);
                EXPECT_EQ(GetLe32(file, 2), uint32_t(file.size()));
                EXPECT_EQ(GetLe32(file, 34), uint32_t(stride * h));
                for (int row = 0; row < h; ++row)
                    for (int k = 0; k < pad; ++k)
                        EXPECT_EQ(file[kHeaderSize + row * stride + 3 * w + k], 0);
                EXPECT_EQ(file, ReferenceBmp(src.data(), w, h, l.channel, l.type));
            }
        }
    }
    // The documented figures.
    const auto grey8 = Pattern(10, 1);
    auto f = SaveOk(grey8.data(), 4, 2, 1, 0);
    EXPECT_EQ(f.size(), 78u);
    EXPECT_EQ(GetLe32(f, 2), 78u);
    EXPECT_EQ(GetLe32(f, 34), 24u);
    f = SaveOk(grey8.data(), 5, 2, 1, 0);
    EXPECT_EQ(f.size(), 86u);
    EXPECT_EQ(GetLe32(f, 2), 86u);
    EXPECT_EQ(GetLe32(f, 34), 32u);
}

TEST_F(BmpWriter, ComponentOrderAndRowOrder) {
    // One pixel stored as 10, 20, 30 (interleaved) or with 10, 20, 30 in the three planes is
    // written blue first: 30, 20, 10.
    const unsigned char rgb[] = {10, 20, 30};
    auto f = SaveOk(rgb, 1, 1, 3, 0);
    EXPECT_EQ(std::vector<unsigned char>(f.begin() + kHeaderSize, f.begin() + kHeaderSize + 3),
              (std::vector<unsigned char>{30, 20, 10}));
    f = SaveOk(rgb, 1, 1, 3, 1);
    EXPECT_EQ(std::vector<unsigned char>(f.begin() + kHeaderSize, f.begin() + kHeaderSize + 3),
              (std::vector<unsigned char>{30, 20, 10}));

    // Grey ignores the type.
    const int w = 7, h = 5;
    const auto grey = Pattern(SourceBytes(w, h, 1), 7);
    EXPECT_EQ(SaveOk(grey.data(), w, h, 1, 0), SaveOk(grey.data(), w, h, 1, 1));

    // The 55th byte comes from the first pixel of the source's last row.
    std::vector<unsigned char> marked(SourceBytes(w, h, 3), 0);
    marked[3 * (h - 1) * w + 2] = 0xB1;  // blue of (0, h-1), interleaved
    f = SaveOk(marked.data(), w, h, 3, 0);
    EXPECT_EQ(f[kHeaderSize], 0xB1);
    std::vector<unsigned char> planes(SourceBytes(w, h, 3), 0);
    planes[2 * w * h + (h - 1) * w] = 0xB2;  // blue plane, (0, h-1)
    f = SaveOk(planes.data(), w, h, 3, 1);
    EXPECT_EQ(f[kHeaderSize], 0xB2);
    std::vector<unsigned char> grey_marked(SourceBytes(w, h, 1), 0);
    grey_marked[(h - 1) * w] = 0xB3;
    f = SaveOk(grey_marked.data(), w, h, 1, 0);
    EXPECT_EQ(f[kHeaderSize], 0xB3);
    EXPECT_EQ(f[kHeaderSize + 1], 0xB3);
    EXPECT_EQ(f[kHeaderSize + 2], 0xB3);
}

// The per-row conversion takes a vectorised path for whole blocks of 16 pixels where the
// processor has one, and the plain table for the rest of the row: every block count, every
// tail length, every layout and a source at any alignment must give exactly the plain table's
// bytes. Heights above 1 cover the look-ahead into the row converted next.
TEST_F(BmpWriter, ManySizesMatchThePlainTable) {
    std::vector<int> widths;
    for (int w = 0; w <= 80; ++w) widths.push_back(w);
    for (int w : {95, 96, 97, 127, 128, 129, 255, 256, 257, 1000, 1023, 1920, 1921, 1922, 1923})
        widths.push_back(w);
    for (const Layout& l : kLayouts) {
        for (int w : widths) {
            for (int h : {1, 2, 5}) {
                for (size_t offset : {0, 1}) {
                    SCOPED_TRACE(std::string(l.name) + " " + std::to_string(w) + "x" +
                                 std::to_string(h) + " at offset " + std::to_string(offset));
                    // Ends exactly with the image, so that a fast path reading past it trips
                    // sanitizer builds.
                    const size_t n = SourceBytes(w, h, l.channel);
                    std::vector<unsigned char> src(offset + n);
                    const auto image = Pattern(n, uint32_t(w * 131 + h));
                    std::copy(image.begin(), image.end(), src.begin() + offset);
                    static const unsigned char kUnread = 0;
                    // Width 0 reads nothing, but buf must not be null.
                    const unsigned char* p = n == 0 ? &kUnread : src.data() + offset;
                    ASSERT_EQ(SaveOk(p, w, h, l.channel, l.type),
                              ReferenceBmp(p, w, h, l.channel, l.type));
                }
            }
        }
    }
}

TEST_F(BmpWriter, NoPixelRowsLeavesTheHeadersAlone) {
    struct Case {
        int w, h;
    };
    // Height 0, width 0, negative heights, and the extremes whose size fields still fit.
    const Case cases[] = {{4, 0},  {5, 0},          {0, 3},         {0, 0},
                          {7, -2}, {1, -536870912}, {715827881, 0}, {0, INT_MAX}};
    const unsigned char one = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        for (const Layout& l : kLayouts) {
            const auto f = SaveOk(&one, c.w, c.h, l.channel, l.type);
            EXPECT_EQ(f, ReferenceHeader(c.w, c.h));
        }
    }
    // The extremes spelled out: image size INT32_MIN, file size 54 + INT32_MIN.
    const auto f = SaveOk(&one, 1, -536870912, 1, 0);
    ASSERT_EQ(f.size(), size_t(kHeaderSize));
    EXPECT_EQ(GetLe32(f, 34), 0x80000000u);
    EXPECT_EQ(GetLe32(f, 2), 0x80000036u);
    EXPECT_EQ(GetLe32(f, 22), uint32_t(-536870912));
}

TEST_F(BmpWriter, RejectedArgumentsPrintTwoLinesAndCreateNothing) {
    struct Case {
        const char* what;
        int w, h, channel, type;
        bool null_buf;
    };
    const Case cases[] = {
        {"channel 2", 2, 2, 2, 0, false},
        {"channel 0", 2, 2, 0, 0, false},
        {"type 2", 2, 2, 3, 2, false},
        {"type -1", 2, 2, 1, -1, false},
        {"null buf", 2, 2, 3, 0, true},
        {"negative width", -1, 2, 1, 0, false},
        {"negative width, height 0", INT_MIN, 0, 3, 1, false},
        {"file size past INT32_MAX, image size fits", 1, 536870899, 1, 0, false},
        {"image size past INT32_MAX", 1 << 29, 8, 3, 0, false},
        {"image size below INT32_MIN", 1, -536870913, 1, 0, false},
        {"stride past INT32_MAX, height 0", 715827882, 0, 1, 0, false},
        {"largest width", INT_MAX, 1, 3, 1, false},
    };
    const unsigned char small[16] = {0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned char* buf = c.null_buf ? nullptr : small;
        const SaveResult r = Save(prefix_, buf, c.w, c.h, c.channel, c.type);
        EXPECT_EQ(r.rc, -1);
        const std::string arg = ArgLine(c.w, c.h, c.channel, c.type);
        ASSERT_EQ(r.out.compare(0, arg.size(), arg), 0) << r.out;
        // Second line: "save_bmp_file <line>: input error ..."; the line number is the source's.
        const std::string rest = r.out.substr(arg.size());
        const std::string head = "save_bmp_file ";
        ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest;
        const int line = std::atoi(rest.c_str() + head.size());
        EXPECT_GT(line, 0);
        char want[256];
        snprintf(want, sizeof(want),
                 "save_bmp_file %d: input error buf=%p, width=%d, height=%d, channel=%d, "
                 "type=%d!\n",
                 line, static_cast<const void*>(buf), c.w, c.h, c.channel, c.type);
        EXPECT_EQ(rest, want);
        EXPECT_TRUE(r.path.empty());
        EXPECT_TRUE(dir_.Files().empty());
    }
}

TEST_F(BmpWriter, NameIsPrefixLocalStampWithMillisecondsAndEnding) {
    struct Case {
        long usec;
        const char* digits;
    };
    const Case cases[] = {{0, "000"},      {999, "000"},    {7000, "007"},
                          {9999, "009"},   {45000, "045"},  {99999, "099"},
                          {100000, "100"}, {123456, "123"}, {999999, "999"}};
    const unsigned char px[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        // The fake reading's seconds lie far in the past: the calendar part must still come
        // from the calendar clock, read separately.
        QueueWallClock(86400, c.usec);
        const time_t before = time(nullptr);
        const SaveResult r = Save(prefix_, px, 2, 2, 1, 0);
        const time_t after = time(nullptr);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, ArgLine(2, 2, 1, 0) + "save path: " + r.path + "\n");
        const size_t want_len = prefix_.size() + dumpfiles::kStampLen + strlen(kEnding);
        ASSERT_EQ(r.path.size(), want_len) << r.path;
        EXPECT_EQ(r.path.compare(0, prefix_.size(), prefix_), 0);
        const std::string stamp = r.path.substr(prefix_.size(), dumpfiles::kStampLen);
        EXPECT_TRUE(dumpfiles::StampWithin(stamp, before, after)) << stamp;
        EXPECT_EQ(stamp.substr(dumpfiles::kCalendarLen), c.digits);
        EXPECT_EQ(r.path.substr(want_len - strlen(kEnding)), kEnding);
        EXPECT_EQ(ReadFile(r.path).size(), 70u);
        unlink(r.path.c_str());
    }
    // The real clock as well.
    const time_t before = time(nullptr);
    const SaveResult r = Save(prefix_, px, 2, 2, 1, 0);
    const time_t after = time(nullptr);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(
        dumpfiles::StampWithin(r.path.substr(prefix_.size(), dumpfiles::kStampLen), before, after))
        << r.path;
    EXPECT_EQ(dir_.Files().size(), 1u);
}

TEST_F(BmpWriter, EmptyPrefixWritesIntoTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const unsigned char px[4] = {1, 2, 3, 4};
    QueueWallClock(1, 45000);
    const SaveResult r = Save("", px, 2, 2, 1, 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.path.size(), dumpfiles::kStampLen + strlen(kEnding)) << r.path;
    EXPECT_EQ(r.path.substr(dumpfiles::kCalendarLen), "045.bmp");
    EXPECT_EQ(dir_.Files(), std::vector<std::string>{r.path});
}

TEST_F(BmpWriter, UnopenablePathReportsAndCreatesNothing) {
    const unsigned char px[4] = {1, 2, 3, 4};
    const std::string prefix = dir_.Prefix("no_such_dir/snap_");
    const SaveResult r = Save(prefix, px, 2, 2, 1, 0);
    EXPECT_EQ(r.rc, -1);
    ASSERT_FALSE(r.path.empty());
    EXPECT_EQ(r.path.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(r.out, ArgLine(2, 2, 1, 0) + "save path: " + r.path + "\n" + kOpenError);
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(BmpWriter, ReplacesAnExistingFileOfTheSameName) {
    // Plant a long file under every name the call can build with milliseconds 321.
    const std::vector<unsigned char> old(5000, 0xAB);
    const auto names = dumpfiles::PredictedNames(prefix_, "321", kEnding);
    for (const std::string& n : names) ASSERT_TRUE(dumpfiles::WriteFile(n, old));
    QueueWallClock(1, 321000);
    const unsigned char px[4] = {1, 2, 3, 4};
    const SaveResult r = Save(prefix_, px, 2, 2, 1, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(ReadFile(r.path), ReferenceBmp(px, 2, 2, 1, 0));
    EXPECT_EQ(dir_.Files().size(), names.size());  // replaced, not added
}

// /dev/full takes every open and fails every write that reaches it. A file that fits the
// stream's buffer fails only when the stream is flushed at close; a larger one at the row that
// fills the buffer, whether its rows fit the buffer or not.
TEST_F(BmpWriter, FullDiskIsAFailure) {
    struct stat st;
    if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* what;
        int w, h;
        const char* message;
    };
    const Case cases[] = {
        {"fits the stream buffer", 2, 2, kCloseError},
        {"rows that fit, file larger than the stream buffer", 20000, 16, kWriteError},
        {"rows larger than the stream buffer", 100000, 2, kWriteError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string prefix = dir.Prefix("full_");
        for (const std::string& n : dumpfiles::PredictedNames(prefix, "500", kEnding))
            ASSERT_EQ(symlink("/dev/full", n.c_str()), 0);
        const auto src = Pattern(SourceBytes(c.w, c.h, 3), 3);
        QueueWallClock(1, 500000);
        const SaveResult r = Save(prefix, src.data(), c.w, c.h, 3, 0);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, ArgLine(c.w, c.h, 3, 0) + "save path: " + r.path + "\n" + c.message);
    }
}

TEST_F(BmpWriter, OneRowBufferPerCallWhateverTheHeight) {
    const int w = 33;
    const auto src = Pattern(SourceBytes(w, 64, 3), 5);
    auto allocations = [&](int h) {
        testing::internal::CaptureStdout();
        const size_t before = AllocationCount();
        const int rc = save_bmp_file(prefix_, const_cast<unsigned char*>(src.data()), w, h, 3, 1);
        const size_t n = AllocationCount() - before;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        return n;
    };
    const size_t one_row = allocations(1);
    EXPECT_GE(one_row, 2u);  // at least the stream's buffer and the row buffer
    EXPECT_EQ(allocations(64), one_row);

    // The stream's buffer comes just before the row buffer. Without it the stream keeps its
    // own, smaller one: the same file, only written in more pieces.
    {
        const size_t failed = FailedAllocationCount();
        testing::internal::CaptureStdout();
        FailNthAllocation(one_row - 1);
        const int rc = save_bmp_file(prefix_, const_cast<unsigned char*>(src.data()), w, 64, 3, 1);
        FailNthAllocation(0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(FailedAllocationCount(), failed + 1);
        EXPECT_EQ(rc, 0);
        const size_t at = out.find("save path: ");
        ASSERT_NE(at, std::string::npos);
        const std::string path = out.substr(at + 11, out.find('\n', at) - at - 11);
        EXPECT_EQ(out, ArgLine(w, 64, 3, 1) + "save path: " + path + "\n");
        EXPECT_EQ(ReadFile(path), ReferenceBmp(src.data(), w, 64, 3, 1));
        unlink(path.c_str());
    }

    // The row buffer is the call's last allocation: when it fails, the call reports it and
    // leaves the headers written so far.
    testing::internal::CaptureStdout();
    FailNthAllocation(one_row);
    const int rc = save_bmp_file(prefix_, const_cast<unsigned char*>(src.data()), w, 64, 3, 1);
    FailNthAllocation(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    ASSERT_GE(out.size(), strlen(kRowMemoryError));
    EXPECT_EQ(out.substr(out.size() - strlen(kRowMemoryError)), kRowMemoryError);
    const size_t at = out.find("save path: ");
    ASSERT_NE(at, std::string::npos);
    const std::string path = out.substr(at + 11, out.find('\n', at) - at - 11);
    EXPECT_EQ(ReadFile(path), ReferenceHeader(w, 64));
}

// ---------------------------------------------------------------------------------------------
// A real decoder: PIL reads every file as the source image.

std::string SupportDir() {
    const char* src = std::getenv("VQSORT_SOURCE_DIR");
    if (src != nullptr && *src) return std::string(src) + "/tests/support";
    const std::string here = __FILE__;  // fallback when the binary is run by hand
    return here.substr(0, here.find_last_of('/')) + "/support";
}

// A python3 that can import PIL, or "" when there is none.
std::string PythonWithPil() {
    for (const char* py : {"python3", "/usr/bin/python3"}) {
        const std::string cmd = std::string(py) + " -c 'import PIL' >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return py;
    }
    return "";
}

// The source image as R, G, B per pixel, top row first: what a decoder should show.
std::vector<unsigned char> ExpectedRgb(const unsigned char* buf, int w, int h, int channel,
                                       int type) {
    std::vector<unsigned char> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char bgr[3];
            ReferencePixel(buf, w, h, channel, type, x, y, bgr);
            v.push_back(bgr[2]);
            v.push_back(bgr[1]);
            v.push_back(bgr[0]);
        }
    return v;
}

TEST_F(BmpWriter, DecoderReadsTheSourceImage) {
    const std::string script = SupportDir() + "/bmp_decode_check.py";
    ASSERT_EQ(access(script.c_str(), R_OK), 0) << script;
    const std::string python = PythonWithPil();
    if (python.empty()) GTEST_SKIP() << "no python3 with PIL (Debian package python3-pil)";

    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 7}, {17, 9}, {33, 5}, {64, 3}};
    std::string manifest;
    int n = 0;
    for (const Layout& l : kLayouts) {
        for (const Size& s : sizes) {
            const auto src = Pattern(SourceBytes(s.w, s.h, l.channel), uint32_t(n + 1));
            const std::string leaf = "dec" + std::to_string(n++) + "_";
            const SaveResult r = Save(dir_.Prefix(leaf), src.data(), s.w, s.h, l.channel, l.type);
            ASSERT_EQ(r.rc, 0);
            const std::string raw = dir_.Prefix(leaf + "expected.rgb");
            ASSERT_TRUE(
                dumpfiles::WriteFile(raw, ExpectedRgb(src.data(), s.w, s.h, l.channel, l.type)));
            manifest +=
                r.path + " " + raw + " " + std::to_string(s.w) + " " + std::to_string(s.h) + "\n";
        }
    }
    const std::string list = dir_.Prefix("manifest.txt");
    ASSERT_TRUE(
        dumpfiles::WriteFile(list, std::vector<unsigned char>(manifest.begin(), manifest.end())));
    const std::string cmd = python + " '" + script + "' '" + list + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char chunk[256];
    while (fgets(chunk, sizeof(chunk), p) != nullptr) report += chunk;
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
