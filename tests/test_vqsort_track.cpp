// vqsort-track: the tool's functions called directly, and the built binary run end to end on
// generated data in temporary folders.
#ifdef VQSORT_TRACK_BIN

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "demo_scene.h"
#include "metrics.h"
#include "mot_io.h"
#include "options.h"
#include "render.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tracking.h"

using logcapture::ClearLog;

namespace fs = std::filesystem;
using namespace vqtrack;

// Colours in failure messages.
namespace vqtrack {
static std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
}  // namespace vqtrack

namespace {

using tempdir::TempDir;

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the built tool with its standard output and error in files of `dir`. `shell` runs first
// in the same shell (limits for the tool); `stdout_to`, when given, takes standard output
// instead (then `out` is empty).
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& shell = "", const std::string& stdout_to = "") {
    std::string cmd = shell + ShellQuote(VQSORT_TRACK_BIN);
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    const std::string out = dir / ".tool-stdout", err = dir / ".tool-stderr";
    cmd += " >" + ShellQuote(stdout_to.empty() ? out : stdout_to) + " 2>" + ShellQuote(err) +
           " </dev/null";
    const int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

MotRow Det(long frame, double left, double top, double width, double height, double conf) {
    return MotRow{frame, -1, left, top, width, height, conf, 0};
}

// TrackSequence with the library's per-frame timing lines kept off the test output, and its
// log lines (captured by the test binary) dropped afterwards.
SequenceResult Track(const std::vector<MotRow>& dets, long frames,
                     const TrackOptions& options = DefaultTrackOptions()) {
    SequenceResult r;
    bool ok;
    {
        StdoutRedirect quiet(StdoutRedirect::kDiscard);
        ok = TrackSequence(dets, frames, options, nullptr, &r);
    }
    ClearLog();
    EXPECT_TRUE(ok) << r.error;
    return r;
}

std::vector<MotRow> RowsOfId(const SequenceResult& r, long id) {
    std::vector<MotRow> out;
    for (const MotRow& row : r.rows)
        if (row.id == id) out.push_back(row);
    return out;
}

std::vector<long> Frames(const std::vector<MotRow>& rows) {
    std::vector<long> f;
    for (const MotRow& r : rows) f.push_back(r.frame);
    return f;
}

std::string SortedFile(const std::string& dir, const std::string& prefix, int index = 0) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)] : "";
}

int CountFiles(const std::string& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// A 24-bit uncompressed BMP decoded from its bytes, rows top first, pixels as R, G, B.
struct Bmp {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    Rgb At(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return Rgb{p[0], p[1], p[2]};
    }
};

uint32_t Le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool DecodeBmp(const std::string& bytes, Bmp* bmp) {
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint32_t offset = Le32(bytes, 10);
    const int w = static_cast<int>(Le32(bytes, 18));
    const int h = static_cast<int>(Le32(bytes, 22));
    const int bpp = static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29])
                                                                << 8;
    if (bpp != 24 || Le32(bytes, 30) != 0 || w <= 0 || h <= 0) return false;
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    if (Le32(bytes, 2) != bytes.size() || bytes.size() < offset + stride * h) return false;
    bmp->width = w;
    bmp->height = h;
    bmp->rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const size_t row = offset + stride * static_cast<size_t>(h - 1 - y);  // bottom row first
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &bmp->rgb[(static_cast<size_t>(y) * w + x) * 3];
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

class VqsortTrack : public ::testing::Test {
protected:
    void TearDown() override { ClearLog(); }
    TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// File formats

TEST_F(VqsortTrack, ResultTextReadsBackAsTheSameRowsAndTheSameText) {
    const DemoScene scene = MakeDemoScene(kDemoSeed);
    ASSERT_FALSE(scene.detections.empty());
    const std::string text = FormatMotRows(scene.detections);
    std::vector<MotRow> back;
    std::string error;
    ASSERT_TRUE(ParseMotText("det.txt", text, &back, &error)) << error;
    ASSERT_EQ(back.size(), scene.detections.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const MotRow& a = scene.detections[i];
        const MotRow& b = back[i];
        ASSERT_EQ(b.frame, a.frame);
        ASSERT_EQ(b.id, a.id);
        ASSERT_EQ(b.left, a.left);
        ASSERT_EQ(b.top, a.top);
        ASSERT_EQ(b.width, a.width);
        ASSERT_EQ(b.height, a.height);
        ASSERT_EQ(b.conf, a.conf);
        ASSERT_EQ(b.line, static_cast<long>(i + 1));
    }
    EXPECT_EQ(FormatMotRows(back), text);

    // Numbers as real detection files write them come back digit for digit, in whatever
    // decimal form they were written; CRLF ends, blank lines, spaces around fields and 7-field
    // lines are read too.
    const std::string real =
        "1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1\r\n"
        "\r\n"
        "3, -1, 19.5685, 469.707, 87.4595, 343.434, 0.872169\n"
        "2,-1,-3.25,0,1e3,0.5,38.3,-1,-1,-1";
    ASSERT_TRUE(ParseMotText("real.txt", real, &back, &error)) << error;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].line, 3);
    EXPECT_EQ(back[1].frame, 3);  // file order kept, frames in any order
    EXPECT_EQ(FormatMotRows(back),
              "1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1\n"
              "3,-1,19.5685,469.707,87.4595,343.434,0.872169,-1,-1,-1\n"
              "2,-1,-3.25,0,1e3,0.5,38.3,-1,-1,-1\n");
}

TEST_F(VqsortTrack, SeqInfoRoundTripAndBadValues) {
    const SeqInfo info{"TUD-Campus", 71, 640, 480};
    WriteText(dir_ / "seqinfo.ini", FormatSeqInfo(info, 25));
    SeqInfo back;
    std::string error;
    ASSERT_EQ(ReadSeqInfo(dir_ / "seqinfo.ini", &back, &error), ReadStatus::kOk) << error;
    EXPECT_EQ(back.name, "TUD-Campus");
    EXPECT_EQ(back.length, 71);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);

    WriteText(dir_ / "bad.ini", "[Sequence]\nname=x\nseqLength=seventy\n");
    EXPECT_EQ(ReadSeqInfo(dir_ / "bad.ini", &back, &error), ReadStatus::kMalformed);
    EXPECT_EQ(error, dir_ / "bad.ini" +
                         ":3: seqLength is not a whole number from 1 to 10000000: "
                         "\"seventy\"");
    EXPECT_EQ(ReadSeqInfo(dir_ / "none.ini", &back, &error), ReadStatus::kUnreadable);
}

// Every output row of a real run is its detection's own line: same frame, same numbers, same
// confidence (carried through `attribute`).
TEST_F(VqsortTrack, ResultRowsKeepTheirDetectionsNumbersAndConfidence) {
    const DemoScene scene = MakeDemoScene(7);
    const SequenceResult r = Track(scene.detections, scene.info.length);
    ASSERT_EQ(r.rows.size(), scene.detections.size());  // every box starts or updates a track
    std::multiset<std::string> dets, outs;
    for (MotRow d : scene.detections) {
        d.id = 0;
        d.line = 0;
        dets.insert(FormatMotRows({d}));
    }
    for (MotRow o : r.rows) {
        o.id = 0;
        outs.insert(FormatMotRows({o}));
    }
    EXPECT_TRUE(dets == outs);
}

// ---------------------------------------------------------------------------------------------
// Ids

// 150 short-lived objects at 50 places (each place reused long after its last track died) and
// one object present throughout: the ring of 100 slots wraps, and the long-lived track's own
// slot is taken over by a new track at frame 100.
TEST_F(VqsortTrack, IdsStayUniqueAcrossTheSlotRingWrap) {
    const int kObjects = 150, kLife = 4, kPlaces = 50;
    const double kLongConf = 0.999;
    std::vector<MotRow> dets;
    for (long f = 1; f <= kObjects + kLife; ++f) {
        dets.push_back(Det(f, 1000, 1000, 40, 80, kLongConf));  // listed first: slot 0
        for (int k = 0; k < kObjects; ++k) {
            if (f < k + 1 || f > k + kLife) continue;
            const int place = k % kPlaces;
            // The confidence names the object, and comes back through `attribute`.
            dets.push_back(
                Det(f, 10 + (place % 10) * 60, 10 + (place / 10) * 100, 40, 80, 0.5 + k * 0.001));
        }
    }
    const SequenceResult r = Track(dets, 0);

    std::map<long, std::set<long>> objects_of_id;  // id -> objects (by confidence)
    std::map<long, std::set<long>> ids_of_object;
    for (const MotRow& row : r.rows) {
        const long object = row.conf == kLongConf ? -1 : std::lround((row.conf - 0.5) * 1000);
        objects_of_id[row.id].insert(object);
        ids_of_object[object].insert(row.id);
    }
    for (const auto& e : objects_of_id)
        EXPECT_EQ(e.second.size(), 1u) << "id " << e.first << " covers two objects";
    for (int k = 0; k < kObjects; ++k) EXPECT_EQ(ids_of_object[k].size(), 1u) << "object " << k;
    // The long-lived object loses its slot once, at the wrap, and is tracked afresh after it.
    EXPECT_EQ(ids_of_object[-1].size(), 2u);
    EXPECT_EQ(r.tracks, kObjects + 2);
    ASSERT_FALSE(objects_of_id.empty());
    EXPECT_EQ(objects_of_id.begin()->first, 1);
    EXPECT_EQ(objects_of_id.rbegin()->first, kObjects + 2);
    // Numbered in order of first appearance: the long-lived object first, then object 0.
    // Frame 100: object 99 takes slot 0 (id 101); frame 101: the long-lived object starts
    // again (id 102, listed first), then object 100 (id 103).
    EXPECT_EQ(ids_of_object[-1], (std::set<long>{1, 102}));
    EXPECT_EQ(*ids_of_object[0].begin(), 2);
    EXPECT_EQ(*ids_of_object[99].begin(), 101);
    EXPECT_EQ(*ids_of_object[100].begin(), 103);
    EXPECT_EQ(*ids_of_object[kObjects - 1].begin(), kObjects + 2);
}

TEST_F(VqsortTrack, EmitConfirmedBackFillsTheTwoTentativeFrames) {
    std::vector<MotRow> dets;
    for (long f = 1; f <= 6; ++f) dets.push_back(Det(f, 10, 10, 40, 80, 0.9));        // P: 6 boxes
    for (long f = 2; f <= 3; ++f) dets.push_back(Det(f, 200, 10, 40, 80, 0.8));       // Q: 2 boxes
    for (long f = 1; f <= 3; ++f) dets.push_back(Det(f, 400, 10, 40, 80, 0.7));       // R: 3 boxes
    for (long f = 4; f <= 8; ++f) dets.push_back(Det(f, 400, 300, 40 + f, 80, 0.6));  // S: 5 boxes

    const SequenceResult all = Track(dets, 0);
    EXPECT_EQ(all.tracks, 4);
    EXPECT_EQ(all.confirmed_tracks, 3);

    TrackOptions options = DefaultTrackOptions();
    options.emit = Emit::kConfirmed;
    const SequenceResult conf = Track(dets, 0, options);
    // Q never got confirmed; the others keep every frame, their first two included, under
    // compact ids in order of first appearance.
    EXPECT_EQ(conf.tracks, 3);
    const std::vector<MotRow> p = RowsOfId(conf, 1), rr = RowsOfId(conf, 2), s = RowsOfId(conf, 3);
    EXPECT_EQ(Frames(p), (std::vector<long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Frames(rr), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(Frames(s), (std::vector<long>{4, 5, 6, 7, 8}));
    for (const MotRow& row : p) EXPECT_EQ(row.left, 10);
    for (const MotRow& row : rr) EXPECT_EQ(row.left, 400);
    ASSERT_EQ(s.size(), 5u);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].width, 44 + static_cast<double>(i));
    for (const MotRow& row : conf.rows) EXPECT_NE(row.left, 200);
    // The rows come in frame order, as the result file is written.
    EXPECT_TRUE(std::is_sorted(conf.rows.begin(), conf.rows.end(),
                               [](const MotRow& a, const MotRow& b) { return a.frame < b.frame; }));
}

// The library's tracking options, as the tool hands them over: two walkers that cross swap ids
// by overlap but not with --motion; --confirm-hits sets how many boxes a track needs before
// --emit confirmed writes it (all of them, back-filled); --max-age sets how long a track
// outlives its last box.
TEST_F(VqsortTrack, TrackingOptionsReachTheLibrary) {
    std::vector<MotRow> crossing;
    for (long f = 1; f <= 30; ++f) {
        crossing.push_back(Det(f, 20 + 9.0 * static_cast<double>(f - 1), 100, 30, 60, 0.9));
        crossing.push_back(Det(f, 300 - 9.0 * static_cast<double>(f - 1), 100, 30, 60, 0.9));
    }
    for (bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "--motion" : "by overlap");
        TrackOptions options = DefaultTrackOptions();
        options.motion = motion;
        const SequenceResult r = Track(crossing, 0, options);
        // Walker A starts at 20 and moves right: with its own id, its lefts only grow.
        const std::vector<MotRow> a = RowsOfId(r, 1);
        ASSERT_EQ(a.size(), 30u);
        bool rising = true;
        for (size_t i = 1; i < a.size(); ++i) rising = rising && a[i].left > a[i - 1].left;
        EXPECT_EQ(rising, motion);
    }

    std::vector<MotRow> short_and_long;
    for (long f = 1; f <= 6; ++f) short_and_long.push_back(Det(f, 10, 10, 40, 80, 0.9));
    for (long f = 1; f <= 4; ++f) short_and_long.push_back(Det(f, 300, 10, 40, 80, 0.9));
    TrackOptions five = DefaultTrackOptions();
    five.emit = Emit::kConfirmed;
    five.confirm_hits = 5;
    const SequenceResult conf = Track(short_and_long, 0, five);
    EXPECT_EQ(conf.tracks, 1);
    EXPECT_EQ(Frames(RowsOfId(conf, 1)), (std::vector<long>{1, 2, 3, 4, 5, 6}));
    for (const MotRow& row : conf.rows) EXPECT_EQ(row.left, 10);

    for (long gap : {3, 4}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        std::vector<MotRow> back;
        for (long f = 1; f <= 3; ++f) back.push_back(Det(f, 50, 50, 40, 80, 0.9));
        back.push_back(Det(4 + gap, 50, 50, 40, 80, 0.9));
        TrackOptions three = DefaultTrackOptions();
        three.max_age = 3;
        EXPECT_EQ(Track(back, 0, three).tracks, gap <= 3 ? 1 : 2);
    }
}

// The totals line says which options the frame rate was measured with.
TEST_F(VqsortTrack, TotalsNameTheTrackingOptionsInUse) {
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n");
    const ToolRun plain = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "a.txt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(" fps)\n"), std::string::npos) << plain.out;
    const ToolRun with = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "b.txt",
                                        "--motion", "--max-age", "12", "--confirm-hits", "2"});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find(" fps, with --motion --max-age 12 --confirm-hits 2)\n"),
              std::string::npos)
        << with.out;
}

// ---------------------------------------------------------------------------------------------
// Frames

// Frames without a single detection still run through the tracker: a Confirmed track survives a
// short gap, and a long one retires it, so the object comes back under a new id.
TEST_F(VqsortTrack, FramesWithoutDetectionsAgeTracks) {
    struct Case {
        long gap;
        long ids;
    };
    for (const Case& c : {Case{5, 1}, Case{40, 2}}) {
        std::vector<MotRow> dets;
        for (long f = 1; f <= 5; ++f) dets.push_back(Det(f, 100, 100, 40, 80, 0.9));
        for (long f = 6 + c.gap; f <= 8 + c.gap; ++f) dets.push_back(Det(f, 101, 100, 40, 80, 0.9));
        const SequenceResult r = Track(dets, 0);
        EXPECT_EQ(r.tracks, c.ids) << "gap " << c.gap;
        EXPECT_EQ(r.frames, 8 + c.gap);
    }
    // A sequence length beyond the last detection adds empty frames at the end.
    const SequenceResult r = Track({Det(2, 1, 1, 5, 5, 1)}, 50);
    EXPECT_EQ(r.frames, 50);
    EXPECT_EQ(r.tracks, 1);
}

TEST_F(VqsortTrack, FramesAboveOneHundredDetectionsKeepTheMostConfident) {
    const int kMany = 120;
    std::vector<MotRow> dets;
    for (int k = 0; k < kMany; ++k) {
        // Scattered confidences, all different: (k * 37) mod 120 is a permutation.
        const double conf = ((k * 37) % kMany + 1) / 200.0;
        dets.push_back(Det(1, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, conf));
    }
    for (int k = 0; k < 100; ++k)
        dets.push_back(Det(2, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, 0.9));

    SequenceResult r = Track(dets, 0);
    EXPECT_EQ(r.capped_frames, 1);
    EXPECT_EQ(r.capped_detections, kMany - 100);
    std::vector<double> kept;
    for (const MotRow& row : r.rows)
        if (row.frame == 1) kept.push_back(row.conf);
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front(), 21 / 200.0);  // the 20 weakest, 1/200 to 20/200, are gone
    EXPECT_EQ(kept.back(), kMany / 200.0);

    // --min-conf drops first: 90 remain and nothing is capped.
    TrackOptions options = DefaultTrackOptions();
    options.min_conf = 31 / 200.0;
    r = Track(dets, 0, options);
    EXPECT_EQ(r.capped_frames, 0);
    EXPECT_EQ(r.below_conf, 30);
    EXPECT_EQ(
        std::count_if(r.rows.begin(), r.rows.end(), [](const MotRow& m) { return m.frame == 1; }),
        90);

    // Equal confidences: the earlier lines stay.
    std::vector<MotRow> ties;
    for (int k = 0; k <= 100; ++k)
        ties.push_back(Det(1, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, 0.5));
    r = Track(ties, 0);
    EXPECT_EQ(r.capped_frames, 1);
    ASSERT_EQ(r.rows.size(), 100u);
    for (const MotRow& row : r.rows)
        EXPECT_FALSE(row.left == ties.back().left && row.top == ties.back().top);
}

TEST_F(VqsortTrack, SmoothingFiltersEachTrackAndKeepsIdsAndFrames) {
    // One object standing still, its detections jittering by +-2 pixels.
    std::vector<MotRow> dets;
    for (long f = 1; f <= 30; ++f) dets.push_back(Det(f, 100 + (f % 2 ? 2 : -2), 100, 40, 80, 0.9));
    dets.push_back(Det(1, 400, 100, 40, 0, 0.9));  // zero height: passes unfiltered
    const SequenceResult raw = Track(dets, 0);
    TrackOptions options = DefaultTrackOptions();
    options.smooth = true;
    const SequenceResult smooth = Track(dets, 0, options);
    ASSERT_EQ(smooth.rows.size(), raw.rows.size());
    double raw_dev = 0, smooth_dev = 0;
    for (size_t i = 0; i < raw.rows.size(); ++i) {
        const MotRow& a = raw.rows[i];
        const MotRow& b = smooth.rows[i];
        ASSERT_EQ(b.frame, a.frame);
        ASSERT_EQ(b.id, a.id);
        if (a.left == 400) {
            EXPECT_EQ(b.left, 400);
            EXPECT_EQ(b.height, 0);
            continue;
        }
        if (a.frame == 1) {
            EXPECT_EQ(b.left, a.left);  // Init takes the first box as it is
        }
        if (a.frame > 10) {
            raw_dev += std::abs(a.left - 100);
            smooth_dev += std::abs(b.left - 100);
        }
        EXPECT_NEAR(b.width, 40, 0.5);
        EXPECT_NEAR(b.top, 100, 0.5);
    }
    EXPECT_LT(smooth_dev, raw_dev * 0.5);
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST_F(VqsortTrack, MalformedLinesAreReportedWithFileAndLine) {
    struct Case {
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        // Forms that no MOTChallenge file uses are no numbers, however strtod would read them;
        // every byte of a field counts, invisible ones shown as \xHH.
        {"1,-1,0x10,20,30,40,0.9", "left is not a number: \"0x10\""},
        {"0x1,-1,10,20,30,40,0.9", "frame is not a number: \"0x1\""},
        {"1,-1,10,20,30,40,0x1p-1", "conf is not a number: \"0x1p-1\""},
        {std::string("1,-1,10,20,30,40,0.9\0garbage", 28),
         "conf is not a number: \"0.9\\x00garbage\""},
        {std::string("1,-1,10,20,\0"
                     "30,40,0.9",
                     21),
         "width is not a number: \"\\x0030\""},
        {"1,-1,10,20,30,40,0.9\xC2\xA0", "conf is not a number: \"0.9\\xc2\\xa0\""},
        {"\xEF\xBB\xBF"
         "1,-1,10,20,30,40,0.9",
         "frame is not a number: \"\\xef\\xbb\\xbf1\""},
        {"1,-1,10,20,30,40,0.9\x7f", "conf is not a number: \"0.9\\x7f\""},
        {"1,-1,10,20,30,40,0\\9", "conf is not a number: \"0\\x5c9\""},
        {"1,-1,1 0,20,30,40,0.9", "left is not a number: \"1 0\""},
        {"1,-1,1_000,20,30,40,0.9", "left is not a number: \"1_000\""},
        {"1,-1,10,20,30,40,1e", "conf is not a number: \"1e\""},
        {"1,-1,10,20,30,40,1e+", "conf is not a number: \"1e+\""},
        {"1,-1,10,20,30,40,.", "conf is not a number: \".\""},
        {"1,-1,10,20,30,40,-", "conf is not a number: \"-\""},
        {"1,-1,10,20,30,40,1.2.3", "conf is not a number: \"1.2.3\""},
        {"1,-1,10,20,30,40,--1", "conf is not a number: \"--1\""},
        {"1,-1,10,20,30,40,0.9f", "conf is not a number: \"0.9f\""},
        {"1,-1,10,20,30,40,infinity", "conf is not a finite number: \"infinity\""},
        {"1,-1,10,20,30,40,-Inf", "conf is not a finite number: \"-Inf\""},
        {"1,-1,10,20,30,40,0.9,-1,-1,nan", "z is not a finite number: \"nan\""},
        {"1,-1,10,20,30,40,0.9,1e999,-1,-1", "x is not a finite number: \"1e999\""},
        {"1,-1,10,20,30,40,1e99999", "conf is not a finite number: \"1e99999\""},
        {"nan,-1,10,20,30,40,0.9", "frame is not a finite number: \"nan\""},
        {"1e999,-1,10,20,30,40,0.9", "frame is not a whole number: \"1e999\""},
        {"1,-1,10\r,20,30,40,0.9", "a carriage return (CR) inside the line"},
        {"1,-1,10,20,30,40,0.9\r\r", "a carriage return (CR) inside the line"},
        {"1,-1,10,20,30,40,0.1234567890123456789012345678901234567890x",
         "conf is not a number: \"0.123456789012345678901234567890...\""},
        {"1,-1,10,20,30,40", "expected 7 to 10 comma-separated fields, found 6"},
        {"1,-1,10,20,30,40,0.9,-1,-1,-1,0", "expected 7 to 10 comma-separated fields, found 11"},
        {"1 -1 10 20 30 40 0.9", "expected 7 to 10 comma-separated fields, found 1"},
        {"1,-1,1x,20,30,40,0.9", "left is not a number: \"1x\""},
        {"1,-1,10,20,30,40,high", "conf is not a number: \"high\""},
        {"1,-1,10,,30,40,0.9", "top is empty"},
        {"1,-1,10,20,30,40,0.9,-1,-1,q", "z is not a number: \"q\""},
        {"0,-1,10,20,30,40,0.9", "frame must be 1 or more, found \"0\""},
        {"-4,-1,10,20,30,40,0.9", "frame must be 1 or more, found \"-4\""},
        {"1.5,-1,10,20,30,40,0.9", "frame is not a whole number: \"1.5\""},
        {"20000000,-1,10,20,30,40,0.9",
         "frame 20000000 is beyond the largest supported frame 10000000"},
        {"1,0.5,10,20,30,40,0.9", "id is not a whole number: \"0.5\""},
        {"1,-1,nan,20,30,40,0.9", "left is not a finite number: \"nan\""},
        {"1,-1,10,inf,30,40,0.9", "top is not a finite number: \"inf\""},
        {"1,-1,10,20,1e999,40,0.9", "width is not a finite number: \"1e999\""},
        {"1,-1,10,20,30,40,NaN", "conf is not a finite number: \"NaN\""},
        {"1,-1,10,20,-5,40,0.9", "width is negative: \"-5\""},
        {"1,-1,10,20,30,-0.5,0.9", "height is negative: \"-0.5\""},
    };
    for (const Case& c : cases) {
        // The bad line is the third, after a good line and a blank one.
        const std::string text = std::string("1,-1,1,2,3,4,0.5,-1,-1,-1\n\n") + c.line + "\n";
        std::vector<MotRow> rows;
        std::string error;
        EXPECT_FALSE(ParseMotText("d/det.txt", text, &rows, &error)) << c.line;
        EXPECT_EQ(error, std::string("d/det.txt:3: ") + c.message) << c.line;
    }
}

// What a whole file may begin and end its lines with: a UTF-8 byte-order mark at the very start
// is skipped, lines end in LF or CR LF, and a file with CR-only line ends is named as such (it
// would otherwise read as one line of many fields). seqinfo.ini is read the same way, and one
// that sets none of the keys the tool reads is no seqinfo.ini.
TEST_F(VqsortTrack, FileLevelFormsAreAcceptedOrNamed) {
    std::vector<MotRow> rows;
    std::string error;
    ASSERT_TRUE(ParseMotText("d/det.txt",
                             "\xEF\xBB\xBF"
                             "1,-1,10,20,30,40,0.9\r\n2,-1,1,2,3,4,.5\r\n",
                             &rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].frame, 1);
    EXPECT_EQ(rows[0].line, 1);
    EXPECT_EQ(FormatMotRows(rows), "1,-1,10,20,30,40,0.9,-1,-1,-1\n2,-1,1,2,3,4,.5,-1,-1,-1\n");

    EXPECT_FALSE(
        ParseMotText("d/det.txt", "1,-1,10,20,30,40,0.9\r2,-1,10,20,30,40,0.9\r", &rows, &error));
    EXPECT_EQ(error,
              "d/det.txt:1: the lines end in a carriage return alone (CR, old Mac line ends); use "
              "LF or CR LF line ends");

    struct Case {
        const char* what;
        std::string text;
        ReadStatus status;
        std::string error;  // after the path
    };
    const Case cases[] = {
        {"byte-order mark and CR LF", "\xEF\xBB\xBF[Sequence]\r\nseqLength=71\r\nimWidth=640\r\n",
         ReadStatus::kOk, ""},
        {"one key is enough", "imHeight=480\n", ReadStatus::kOk, ""},
        {"CR-only line ends", "[Sequence]\rseqLength=71\r", ReadStatus::kMalformed,
         ":1: the lines end in a carriage return alone (CR, old Mac line ends); use LF or CR LF "
         "line ends"},
        {"none of the keys", "[Sequence]\nname=x\nframeRate=30\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"keys in another case", "seqlength=71\nIMWIDTH=640\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"empty", "", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"a detection file", "1,-1,10,20,30,40,0.9\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "seqinfo.ini";
        WriteText(path, c.text);
        SeqInfo info;
        EXPECT_EQ(ReadSeqInfo(path, &info, &error), c.status);
        if (c.status == ReadStatus::kOk) continue;
        EXPECT_EQ(error, path + c.error);
    }
    SeqInfo info;
    WriteText(dir_ / "seqinfo.ini", cases[0].text);
    ASSERT_EQ(ReadSeqInfo(dir_ / "seqinfo.ini", &info, &error), ReadStatus::kOk);
    EXPECT_EQ(info.length, 71);
    EXPECT_EQ(info.width, 640);

    // Through the tool: a --seqinfo file without any of the keys stops the run.
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "other.ini", "[Sequence]\nname=x\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--seqinfo", dir_ / "other.ini",
                                     "--out", dir_ / "o.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "other.ini" + cases[3].error + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

// The result repeats each detection's numbers as the file wrote them, whatever their decimal
// form; only numbers the tool computes (smoothed boxes) are written by FormatNumber.
TEST_F(VqsortTrack, ResultKeepsTheTextOfEveryNumber) {
    const char* const kForms[] = {
        "10.123456789012345678", "-0", "007.50", "1e3", "+2", ".5", "5.", "1E-2", "0.000001",
        "123456789012345678901"};
    std::string det, expected;
    long frame = 0;
    for (const char* n : kForms) {
        // The object stands still while its numbers change form: one track, in frame order.
        ++frame;
        det += std::to_string(frame) + ", -1 ,100,\t200," + n + ",50, " + n + " \n";
        expected += std::to_string(frame) + ",1,100,200," + n + ",50," + n + ",-1,-1,-1\n";
    }
    WriteText(dir_ / "det.txt", det);
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Boxes that do not overlap their track's last one start new tracks: the ids say which.
    std::vector<MotRow> rows;
    std::string error;
    ASSERT_TRUE(ParseMotText("o.txt", ReadText(dir_ / "o.txt"), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), std::size(kForms));
    std::string text = ReadText(dir_ / "o.txt"), renumbered;
    for (const MotRow& row : rows) {
        MotRow same = row;
        same.id = 1;
        renumbered += FormatMotRows({same});
    }
    EXPECT_EQ(renumbered, expected);

    // Smoothed boxes are computed: "%.15g", -0 as 0; the confidence keeps its text.
    WriteText(dir_ / "det.txt", "1,-1,10.123456789012345678,20,30,40,-0\n2,-1,10,-0,30,40,1e0\n");
    r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--smooth"});
    ASSERT_EQ(r.status, 0) << r.err;
    text = ReadText(dir_ / "o.txt");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "1,1,10.123,20,30,40,-0,-1,-1,-1\n") << text;
    EXPECT_NE(text.find(",1e0,-1,-1,-1\n"), std::string::npos) << text;
    EXPECT_EQ(FormatNumber(-0.0), "0");
    EXPECT_EQ(FormatNumber(10.123456789012345678), "10.1234567890123");
    EXPECT_EQ(FormatNumber(1e15), "1e+15");
    EXPECT_EQ(FormatNumber(0.0001), "0.0001");
    EXPECT_EQ(FormatNumber(0.00001), "1e-05");
}

// Detections past seqLength are tracked as ever, with one warning at the first of them.
TEST_F(VqsortTrack, DetectionsPastSeqLengthAreWarnedAbout) {
    WriteText(dir_ / "det.txt",
              "1,-1,10,20,30,40,0.9\n5,-1,10,20,30,40,0.9\n3,-1,10,20,30,40,0.9\n"
              "2,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=2\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, dir_ / "det.txt" + ":2: warning: frame 5 is beyond seqLength 2 of " +
                         dir_ / "seqinfo.ini" +
                         " (2 detections in frames up to 5); they are tracked, but evaluators "
                         "expect no frame past seqLength\n");
    EXPECT_NE(r.out.find("result: " + dir_ / "o.txt" + " (4 boxes)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames 5,"), std::string::npos) << r.out;
}

TEST_F(VqsortTrack, ToolStopsOnAMalformedLineWithoutAResultFile) {
    WriteText(dir_ / "seq/det.txt",
              "1,-1,10,20,30,40,0.9,-1,-1,-1\n2,-1,10,20,-30,40,0.9,-1,-1,-1\n");
    const std::string out = dir_ / "out/result.txt";
    ToolRun r = RunTool(dir_, {"--det", dir_ / "seq/det.txt", "--out", out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "seq/det.txt" + ":2: width is negative: \"-30\"\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));

    // A bad seqinfo.ini beside it stops the run in the same way.
    WriteText(dir_ / "seq/det.txt", "1,-1,10,20,30,40,0.9,-1,-1,-1\n");
    WriteText(dir_ / "seq/seqinfo.ini", "[Sequence]\nimWidth=-640\n");
    r = RunTool(dir_, {"--det", dir_ / "seq/det.txt", "--out", out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "seq/seqinfo.ini" +
                         ":2: imWidth is not a whole number from 1 to 65535: "
                         "\"-640\"\n");
    EXPECT_FALSE(fs::exists(out));

    // In a tree, one bad sequence leaves no result for any of them.
    WriteText(dir_ / "root/A/det/det.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "root/B/det/det.txt", "1,-1,10,20,30,40,0.9\n1,-1,10,20\n");
    r = RunTool(dir_, {"--mot-root", dir_ / "root", "--out", dir_ / "results"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "root/B/det/det.txt" +
                         ":2: expected 7 to 10 comma-separated fields, found 4\n");
    EXPECT_FALSE(fs::exists(dir_ / "results/A.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "results/B.txt"));
}

TEST_F(VqsortTrack, ToolGivesOneClearLineForBadUse) {
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "plain-file", "x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--det", dir_ / "missing.txt", "--out", dir_ / "o.txt"},
         dir_ / "missing.txt" + ": cannot read: No such file or directory"},
        {{"--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"stray"}, "unexpected argument 'stray' (see --help)"},
        {{"--det", dir_ / "det.txt"}, "--det needs --out (see --help)"},
        {{"--det", "--out", dir_ / "o.txt"}, "--det needs a value (see --help)"},
        {{"--det=", "--out", dir_ / "o.txt"}, "--det needs a value (see --help)"},
        {{"--smooth=yes"}, "--smooth takes no value"},
        {{"-h=1"}, "unknown option '-h=1' (see --help)"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "plain-file/sub/o.txt"},
         dir_ / "plain-file/sub" + ": cannot create directory: Not a directory"},
        {{"--mot-root", dir_ / "det.txt", "--out", dir_ / "o"},
         dir_ / "det.txt" + ": cannot open the directory"},
        {{"--mot-root", dir_.path(), "--out", dir_ / "o"},
         dir_.path() + ": no sequences found (SEQ/det/det.txt or SEQ/det.txt)"},
        {{"--emit", "some"}, "--emit takes 'all' or 'confirmed', not 'some'"},
        {{"--min-conf", "x"}, "--min-conf needs a number, not 'x'"},
        {{"--jobs", "0"}, "--jobs needs a whole number from 1 to 256, not '0'"},
        {{"--max-age", "0"}, "--max-age needs a whole number from 1 to 1000, not '0'"},
        {{"--max-age", "1001"}, "--max-age needs a whole number from 1 to 1000, not '1001'"},
        {{"--max-age", "2.5"}, "--max-age needs a whole number from 1 to 1000, not '2.5'"},
        {{"--confirm-hits", "0"}, "--confirm-hits needs a whole number from 1 to 100, not '0'"},
        {{"--confirm-hits", "101"}, "--confirm-hits needs a whole number from 1 to 100, not '101'"},
        {{"--motion=1"}, "--motion takes no value"},
        {{"--render-budget", "lots"},
         "--render-budget needs a size such as 500M or 20G (at most 1P), not 'lots'"},
        {{"--render-budget", "2P"},
         "--render-budget needs a size such as 500M or 20G (at most 1P), not '2P'"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--frames"},
         "--frames needs --render DIR"},
        {{"--det", dir_ / "det.txt", "--mot-root", dir_.path(), "--out", dir_ / "o"},
         "--det and --mot-root exclude each other"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--seqinfo", dir_ / "none.ini"},
         dir_ / "none.ini" + ": cannot read: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunTool(dir_, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "vqsort-track: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

TEST_F(VqsortTrack, HelpDocumentsEveryOptionWithAnExample) {
    const ToolRun r = RunTool(dir_, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* option :
         {"--det", "--out", "--mot-root", "--seqinfo", "--jobs", "--demo", "--min-conf",
          "--emit all", "--emit confirmed", "--smooth", "--render", "--frames", "--render-budget",
          "--verbose", "--help", "--motion", "--max-age N", "--confirm-hits N"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(r.out.find("Examples:\n  vqsort-track"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Output files

// Detections of one object over two frames, and the result the tool writes for them.
const char kTwoFrames[] = "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n";
const char kTwoFramesResult[] = "1,1,10,20,30,40,0.9,-1,-1,-1\n2,1,11,20,30,40,0.8,-1,-1,-1\n";

mode_t FileType(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

mode_t Permissions(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool MakeNode(const std::string& path, mode_t type, unsigned major, unsigned minor) {
    return mknod(path.c_str(), type | 0600, makedev(major, minor)) == 0;
}

// Names in `dir` that a write left behind besides the expected ones.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".tmp-") != std::string::npos) names.push_back(n);
    }
    return names;
}

// --out onto whatever is already at its path: a new file or a regular one is replaced whole
// (through symbolic links, keeping its mode); a FIFO or a character device is written in
// place and stays what it was; a directory, block device or socket is refused. Every node is
// made in the test's own folder: the character devices are the null and full devices' numbers,
// the block device 0:0, which no driver serves.
TEST_F(VqsortTrack, OutputTargetsKeepWhatTheyAre) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    struct Case {
        const char* what;
        // Makes what --out finds at `out` in `dir`; false when this system cannot.
        std::function<bool(const std::string& dir, const std::string& out)> make;
        std::string error;  // after "vqsort-track: OUT"; empty: success
        std::function<void(const std::string& dir, const std::string& out)> check;
    };
    const auto text_is = [](const std::string& path) {
        EXPECT_EQ(ReadText(path), kTwoFramesResult) << path;
    };
    const Case cases[] = {
        {"missing file", [](const std::string&, const std::string&) { return true; }, "",
         [&](const std::string&, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFREG);
             text_is(out);
         }},
        {"regular file of mode 0600",
         [](const std::string&, const std::string& out) {
             WriteText(out, "old\n");
             return chmod(out.c_str(), 0600) == 0;
         },
         "",
         [&](const std::string&, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFREG);
             EXPECT_EQ(Permissions(out), 0600u);
             text_is(out);
         }},
        {"link to a file of mode 0640, through a second link",
         [](const std::string& dir, const std::string& out) {
             WriteText(dir + "/real.txt", "old\n");
             return chmod((dir + "/real.txt").c_str(), 0640) == 0 &&
                    symlink("real.txt", (dir + "/hop").c_str()) == 0 &&
                    symlink("hop", out.c_str()) == 0;
         },
         "",
         [&](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/hop"), S_IFLNK);
             EXPECT_EQ(fs::read_symlink(out), "hop");
             EXPECT_EQ(Permissions(dir + "/real.txt"), 0640u);
             text_is(dir + "/real.txt");
         }},
        {"dangling link",
         [](const std::string& dir, const std::string& out) {
             fs::create_directories(dir + "/sub");
             return symlink("sub/new.txt", out.c_str()) == 0;
         },
         "",
         [&](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/sub/new.txt"), S_IFREG);
             text_is(dir + "/sub/new.txt");
         }},
        {"null device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFCHR, 1, 3); },
         "",
         [](const std::string&, const std::string& out) {
             struct stat st;
             ASSERT_EQ(lstat(out.c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(st.st_rdev, makedev(1, 3));
         }},
        {"full device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFCHR, 1, 7); },
         ": cannot write: " + std::string(std::strerror(ENOSPC)),
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFCHR); }},
        {"link to the full device",
         [](const std::string& dir, const std::string& out) {
             return MakeNode(dir + "/full", S_IFCHR, 1, 7) && symlink("full", out.c_str()) == 0;
         },
         ": cannot write: " + std::string(std::strerror(ENOSPC)),
         [](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/full"), S_IFCHR);
         }},
        {"block device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFBLK, 0, 0); },
         ": is a block device; results go to a file, a FIFO or a character device",
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFBLK); }},
        {"socket",
         [](const std::string&, const std::string& out) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (fd < 0 || out.size() >= sizeof(addr.sun_path)) return false;
             std::memcpy(addr.sun_path, out.c_str(), out.size() + 1);
             const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
             close(fd);  // the socket file stays
             return bound;
         },
         ": is a socket; results go to a file, a FIFO or a character device",
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFSOCK); }},
        {"directory",
         [](const std::string&, const std::string& out) { return fs::create_directory(out); },
         ": is a directory; --out names the result file",
         [](const std::string&, const std::string& out) { EXPECT_TRUE(fs::is_empty(out)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = dir_ / c.what;
        fs::create_directories(dir);
        const std::string out = dir + "/out";
        if (!c.make(dir, out)) {
            std::printf("skipped '%s': cannot be made here (%s)\n", c.what, std::strerror(errno));
            continue;
        }
        const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", out});
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vqsort-track: " + out + c.error + "\n");
        }
        c.check(dir, out);
        EXPECT_TRUE(Leftovers(dir).empty());
    }

    // A FIFO is written in place: the test holds it open for reading (and writing, so that the
    // tool's open never waits), and the result arrives through it.
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", fifo});
    EXPECT_EQ(r.status, 0) << r.err;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kTwoFramesResult);
    EXPECT_EQ(FileType(fifo), S_IFIFO);

    // /dev/stdout leads through /proc/self/fd to a pipe, whose link text ("pipe:[N]") names no
    // file: the result goes down the pipe, before the tool's own lines.
    const int pipe_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe_end, 0);
    const ToolRun piped =
        RunTool(dir_, {"--det", dir_ / "det.txt", "--out", "/dev/stdout"}, "", fifo);
    EXPECT_EQ(piped.status, 0) << piped.err;
    const ssize_t m = read(pipe_end, buf, sizeof(buf));
    close(pipe_end);
    const std::string got(buf, m > 0 ? static_cast<size_t>(m) : 0);
    EXPECT_EQ(got.substr(0, std::strlen(kTwoFramesResult)), kTwoFramesResult) << got;
    EXPECT_NE(got.find("result: /dev/stdout (2 boxes)\n"), std::string::npos) << got;
}

// A result is never written over one of the run's inputs, whatever name it goes by; the input
// stays as it was and no result is written.
TEST_F(VqsortTrack, OutputOntoAnInputIsRefused) {
    const std::string det = dir_ / "seq/det.txt", ini = dir_ / "seq/seqinfo.ini";
    WriteText(det, kTwoFrames);
    WriteText(ini, "[Sequence]\nseqLength=2\n");
    ASSERT_EQ(link(det.c_str(), (dir_ / "hard.txt").c_str()), 0);
    ASSERT_EQ(symlink(det.c_str(), (dir_ / "soft.txt").c_str()), 0);
    // In a tree: sequence "det" writes OUT/det.txt, and with --out root/B that is B's input.
    WriteText(dir_ / "root/B/det.txt", kTwoFrames);
    WriteText(dir_ / "root/det/det/det.txt", kTwoFrames);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string input;
    };
    const Case cases[] = {
        {{"--det", det, "--out", det}, det, det},
        {{"--det", det, "--out", dir_ / "hard.txt"}, dir_ / "hard.txt", det},
        {{"--det", det, "--out", dir_ / "soft.txt"}, dir_ / "soft.txt", det},
        {{"--det", det, "--out", dir_ / "seq/../seq/det.txt"}, dir_ / "seq/../seq/det.txt", det},
        {{"--det", dir_ / "soft.txt", "--out", det}, det, dir_ / "soft.txt"},
        {{"--det", det, "--seqinfo", ini, "--out", ini}, ini, ini},
        {{"--mot-root", dir_ / "root", "--out", dir_ / "root/B"},
         dir_ / "root/B/det.txt",
         dir_ / "root/B/det.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3] + " " + c.args.back());
        const ToolRun r = RunTool(dir_, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vqsort-track: " + c.out + ": is the input " + c.input +
                             "; --out must name another file\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadText(det), kTwoFrames);
        EXPECT_EQ(ReadText(ini), "[Sequence]\nseqLength=2\n");
        EXPECT_EQ(ReadText(dir_ / "root/B/det.txt"), kTwoFrames);
        EXPECT_FALSE(fs::exists(dir_ / "root/B/B.txt"));
    }
}

// Output that could not be written makes the run fail, with the system's reason.
TEST_F(VqsortTrack, LostStandardOutputIsAFailure) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    const std::string full = dir_ / "full";
    if (!MakeNode(full, S_IFCHR, 1, 7)) GTEST_SKIP() << "mknod: " << std::strerror(errno);
    const std::string message =
        "vqsort-track: standard output: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n";
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"}, "", full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);  // the result itself was written
    r = RunTool(dir_, {"--help"}, "", full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
}

TEST_F(VqsortTrack, ByteSizesOfTheRenderBudget) {
    struct Case {
        const char* text;
        bool ok;
        unsigned long long bytes;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"49368", true, 49368},
        {"512B", true, 512},
        {"4K", true, 4096},
        {"4k", true, 4096},
        {"4KiB", true, 4096},
        {"4KB", true, 4096},
        {"3M", true, 3ull << 20},
        {"8G", true, 8ull << 30},
        {"2T", true, 2ull << 40},
        {"1P", true, 1ull << 50},
        {"1125899906842624", true, 1ull << 50},
        {"1125899906842625", false, 0},
        {"1025T", false, 0},
        {"2P", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1.5G", false, 0},
        {"1 G", false, 0},
        {"1X", false, 0},
        {"1KK", false, 0},
        {"1Gb", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        unsigned long long bytes = 7;
        EXPECT_EQ(ParseByteSize(c.text, &bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : 7) << c.text;
    }
    EXPECT_EQ(FormatBytes(1023), "1023 bytes");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB (1536 bytes)");
    EXPECT_EQ(FormatBytes(8ull << 30), "8.0 GiB (8589934592 bytes)");
    EXPECT_EQ(BmpFileBytes(64, 64), 54u + 192u * 64u);
    EXPECT_EQ(BmpFileBytes(5, 2), 54u + 16u * 2u);  // rows padded to a multiple of 4
}

// Pictures are counted before anything is made: one line with a seqLength of ten million and a
// canvas of 8192 x 8192 asks for far more than the default budget and stops at once. The
// budget holds exactly: four 64 x 64 pictures (12342 bytes each) fit in 49368 bytes, not 49367.
TEST_F(VqsortTrack, RenderBudgetStopsBeforeAnythingIsWritten) {
    WriteText(dir_ / "big/det.txt", "1,-1,10,20,30,40,0.9\n");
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
    WriteText(dir_ / "small/seqinfo.ini", "[Sequence]\nseqLength=3\nimWidth=64\nimHeight=64\n");
    const std::vector<std::string> args = {
        "--det",    dir_ / "small/det.txt", "--out",    dir_ / "o.txt",
        "--render", dir_ / "pics",          "--frames", "--render-budget"};
    std::vector<std::string> tight = args, enough = args;
    tight.push_back("49367");
    enough.push_back("49368");
    r = RunTool(dir_, tight);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vqsort-track: --render: 4 pictures would take 48.2 KiB (49368 bytes), beyond the "
              "render budget of 48.2 KiB (49367 bytes); raise it with --render-budget N\n");
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
    r = RunTool(dir_, enough);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountFiles(dir_ / "pics", ""), 4);
}

// A write that the system refuses part-way (here a file size limit, as a full disk would) is
// reported with the system's reason and leaves nothing cut short: no truncated picture, and an
// earlier result file as it was.
TEST_F(VqsortTrack, FailedWritesSayWhyAndLeaveNothingTruncated) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=2\nimWidth=640\nimHeight=480\n");
    // Blocks of 512 bytes or of 1 KiB, by shell: either way below one 921,654-byte picture
    // and above the result file. SIGXFSZ ignored, so that the write fails with EFBIG.
    const std::string limit = "ulimit -f 200; trap '' XFSZ; ";
    const std::string too_large = std::strerror(EFBIG);
    ToolRun r = RunTool(
        dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--render", dir_ / "pics"},
        limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vqsort-track: " + dir_ / "pics" +
                         ": cannot write the pictures there: " + too_large + "\n");
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);
    EXPECT_TRUE(fs::is_empty(dir_ / "pics"));

    // A result larger than the limit: the old result stays whole, and no temporary is left.
    std::string many;
    for (int f = 1; f <= 4000; ++f) many += std::to_string(f) + ",-1,10,20,30,40,0.9\n";
    WriteText(dir_ / "a/b/many.txt", many);  // no seqinfo.ini beside it or above
    r = RunTool(dir_, {"--det", dir_ / "a/b/many.txt", "--out", dir_ / "o.txt"}, limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vqsort-track: " + dir_ / "o.txt" + ": cannot write: " + too_large + "\n");
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// End to end

TEST_F(VqsortTrack, ToolKeepsTheLibrarysOutputOffUnlessVerbose) {
    WriteText(dir_ / "det.txt",
              "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n3,-1,12,20,30,40,0.7\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=100\n");
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("QLV_RACE"), std::string::npos);
    EXPECT_NE(r.out.find("result: " + dir_ / "o.txt" + " (3 boxes)\n"), std::string::npos);
    // seqLength of the seqinfo.ini beside the file sets the frames run.
    EXPECT_NE(r.out.find("\nframes 100, detections 3, tracks 1, tracking time "), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadText(dir_ / "o.txt"),
              "1,1,10,20,30,40,0.9,-1,-1,-1\n2,1,11,20,30,40,0.8,-1,-1,-1\n3,1,12,20,30,40,0.7,-1,-"
              "1,-1\n");

    // --verbose: the tracker's own log lines on standard error (one track started, the
    // average cost after 100 frames); the C interface prints no timing line.
    r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("QLV_RACE"), std::string::npos);
    size_t starts = 0;
    for (size_t p = 0; (p = r.err.find("InitTracker succeed.", p)) != std::string::npos; ++p)
        ++starts;
    EXPECT_EQ(starts, 1u) << r.err;
    EXPECT_NE(r.err.find("SORTracker Init."), std::string::npos);
    EXPECT_NE(r.err.find("Tracker average cost time is"), std::string::npos);
    EXPECT_EQ(ReadText(dir_ / "o.txt"),
              "1,1,10,20,30,40,0.9,-1,-1,-1\n2,1,11,20,30,40,0.8,-1,-1,-1\n3,1,12,20,30,40,0.7,-1,-"
              "1,-1\n");
}

TEST_F(VqsortTrack, BatchResultsEqualSingleRuns) {
    // Three sequences in both layouts, one without seqinfo.ini, and a folder that is none.
    const char* names[] = {"SEQ-A", "SEQ-B", "SEQ-C"};
    const std::string dets[] = {"SEQ-A/det/det.txt", "SEQ-B/det.txt", "SEQ-C/det/det.txt"};
    for (int i = 0; i < 3; ++i) {
        const DemoScene scene = MakeDemoScene(100 + i);
        WriteText(dir_ / ("root/" + dets[i]), FormatMotRows(scene.detections));
        if (i != 2)
            WriteText(dir_ / ("root/" + std::string(names[i]) + "/seqinfo.ini"),
                      FormatSeqInfo(scene.info, 25));
    }
    fs::create_directories(dir_ / "root/not-a-sequence");

    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{},
          std::vector<std::string>{"--emit", "confirmed", "--smooth", "--min-conf", "0.6"}}) {
        std::vector<std::string> args = {"--mot-root", dir_ / "root", "--out",
                                         dir_ / "par", "--jobs",      "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun r = RunTool(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(CountFiles(dir_ / "par", ""), 3);
        args[3] = dir_ / "ser";
        args[5] = "1";
        r = RunTool(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < 3; ++i) {
            const std::string single = dir_ / (std::string(names[i]) + ".txt");
            std::vector<std::string> one = {"--det", dir_ / ("root/" + dets[i]), "--out", single};
            one.insert(one.end(), extra.begin(), extra.end());
            r = RunTool(dir_, one);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string text = ReadText(single);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(ReadText(dir_ / ("par/" + std::string(names[i]) + ".txt")), text) << names[i];
            EXPECT_EQ(ReadText(dir_ / ("ser/" + std::string(names[i]) + ".txt")), text) << names[i];
        }
        fs::remove_all(dir_ / "par");
        fs::remove_all(dir_ / "ser");
    }
}

TEST_F(VqsortTrack, RenderedPicturesShowTheTrackInItsColour) {
    // One object standing at left 101, top 51, 40 x 80 for three frames, on a 320 x 240 canvas.
    WriteText(dir_ / "det.txt",
              "1,-1,101,51,40,80,0.9\n2,-1,101,51,40,80,0.9\n3,-1,101,51,40,80,0.9\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=3\nimWidth=320\nimHeight=240\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--render",
                                     dir_ / "pics", "--frames"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trajectories = SortedFile(dir_ / "pics", "trajectories_");
    ASSERT_FALSE(trajectories.empty());
    EXPECT_NE(r.out.find("trajectories: " + trajectories + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame images: 3 in " + dir_ / "pics" + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(CountFiles(dir_ / "pics", "frame_"), 3);
    for (const char* p : {"frame_000001_", "frame_000002_", "frame_000003_"})
        EXPECT_EQ(CountFiles(dir_ / "pics", p), 1) << p;

    const Rgb colour = TrackColour(1);
    ASSERT_FALSE(SameColour(colour, kBackground));
    Bmp frame;
    ASSERT_TRUE(DecodeBmp(ReadText(SortedFile(dir_ / "pics", "frame_000002_")), &frame));
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    // Coordinate 101 is pixel column 100 (1-based coordinates); the box spans rows 50 to 129
    // and columns 100 to 139, its outline two pixels thick.
    for (int y : {60, 90, 120}) {
        EXPECT_TRUE(SameColour(frame.At(100, y), colour)) << frame.At(100, y);
        EXPECT_TRUE(SameColour(frame.At(101, y), colour)) << frame.At(101, y);
        EXPECT_TRUE(SameColour(frame.At(139, y), colour)) << frame.At(139, y);
        EXPECT_TRUE(SameColour(frame.At(99, y), kBackground)) << frame.At(99, y);
        EXPECT_TRUE(SameColour(frame.At(120, y), kBackground)) << frame.At(120, y);
        EXPECT_TRUE(SameColour(frame.At(140, y), kBackground)) << frame.At(140, y);
    }
    for (int x : {110, 130}) {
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
    EXPECT_TRUE(SameColour(traj.At(100, 60), kBackground));
}

TEST_F(VqsortTrack, TrackColoursAndCanvasSize) {
    // Neighbouring ids differ clearly, and none is the background.
    for (long id = 1; id < 200; ++id) {
        const Rgb a = TrackColour(id), b = TrackColour(id + 1);
        EXPECT_GT(std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b), 60) << id;
        EXPECT_FALSE(SameColour(a, kBackground));
    }
    int w, h;
    CanvasSize({Det(1, 1, 1, 10, 10, 1)}, 0, 0, &w, &h);
    EXPECT_EQ(w, kMinCanvasSide);
    EXPECT_EQ(h, kMinCanvasSide);
    CanvasSize({Det(1, 500, 20, 99.5, 10, 1), Det(2, 5, 300, 1, 1e9, 1)}, 0, 0, &w, &h);
    EXPECT_EQ(w, 600);
    EXPECT_EQ(h, kMaxCanvasSide);
    CanvasSize({Det(1, 500, 20, 99.5, 10, 1)}, 1920, 1080, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

// ---------------------------------------------------------------------------------------------
// Scoring against ground truth

// Ten frames (seqinfo.ini says so). Object 1 is detected exactly in every frame, object 2
// never; object 3's one row has a 0 in its 7th column (not an object) and a detection on it
// in frame 5, which the tracker keeps for that frame only (Tentative); a ground-truth row in
// frame 12 lies beyond the sequence.
void WriteScoredSequence(const std::string& det, const std::string& gt, const std::string& ini) {
    std::string d, g;
    for (int f = 1; f <= 10; ++f) {
        const std::string fs = std::to_string(f);
        d += fs + ",-1,10,20,20,40,0.9\n";
        g += fs + ",1,10,20,20,40,1,1,1\n" + fs + ",2,200,20,20,40,1,1,1\n";
        if (f == 5) {
            d += "5,-1,400,20,20,40,0.5\n";
            g += "5,3,400,20,20,40,0,1,1\n";
        }
    }
    g += "12,1,10,20,20,40,1,1,1\n";
    WriteText(det, d);
    WriteText(gt, g);
    SeqInfo info{"scored", 10, 640, 480};
    WriteText(ini, FormatSeqInfo(info, 25));
}

TEST_F(VqsortTrack, ScoresTheWrittenRowsAgainstGroundTruth) {
    WriteScoredSequence(dir_ / "s/det/det.txt", dir_ / "s/gt/gt.txt", dir_ / "s/seqinfo.ini");
    // GT 20 (objects 1 and 2), object 1 paired 10 times, object 2 missed 10 times; the false
    // alarm is a false positive with every box written, and gone with Confirmed tracks only.
    struct Case {
        std::vector<std::string> extra;
        std::string line;
        std::string overall;
    } cases[] = {
        {{},
         "scored     45.0  100.0   64.5   90.9   50.0      0       1      10      20     1     0"
         "     1      0\n",
         "\"overall\": {\"MOTA\": 45.000, \"MOTP\": 100.000, \"IDF1\": 64.516, \"IDP\": "
         "90.909, \"IDR\": 50.000, \"IDs\": 0, \"FP\": 1, \"FN\": 10, \"GT\": 20, \"TP\": 10, "
         "\"MT\": 1, \"PT\": 0, \"ML\": 1, \"Frag\": 0,"},
        {{"--emit", "confirmed"},
         "scored     50.0  100.0   66.7  100.0   50.0      0       0      10      20     1     0"
         "     1      0\n",
         "\"overall\": {\"MOTA\": 50.000, \"MOTP\": 100.000, \"IDF1\": 66.667, \"IDP\": "
         "100.000, \"IDR\": 50.000, \"IDs\": 0, \"FP\": 0, \"FN\": 10, \"GT\": 20, \"TP\": "
         "10, \"MT\": 1, \"PT\": 0, \"ML\": 1, \"Frag\": 0,"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            "--det", dir_ / "s/det/det.txt", "--gt",           dir_ / "s/gt/gt.txt",
            "--out", dir_ / "s.txt",         "--metrics-json", dir_ / "s.json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = RunTool(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("note: scored: 1 ground-truth and 0 result rows lie beyond frame 10 "
                             "and are not scored\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << r.out;
        const std::string json = ReadText(dir_ / "s.json");
        EXPECT_EQ(json.find("{\n  \"sequences\": {\n    \"scored\": {\"MOTA\": "), 0u) << json;
        EXPECT_NE(json.find(c.overall), std::string::npos) << json;
    }
}

TEST_F(VqsortTrack, MotRootScoresEverySequenceWithGroundTruthAndSumsTheCounts) {
    // SEQ-A: the scored sequence, SEQ/gt/gt.txt. SEQ-B: flat layout, object 1 alone (all
    // paired). SEQ-C: no ground truth, so not scored.
    WriteScoredSequence(dir_ / "root/SEQ-A/det/det.txt", dir_ / "root/SEQ-A/gt/gt.txt",
                        dir_ / "root/SEQ-A/seqinfo.ini");
    std::string det, gt;
    for (int f = 1; f <= 10; ++f) {
        det += std::to_string(f) + ",-1,10,20,20,40,0.9\n";
        gt += std::to_string(f) + ",7,10,20,20,40,1,1,1\n";
    }
    WriteText(dir_ / "root/SEQ-B/det.txt", det);
    WriteText(dir_ / "root/SEQ-B/gt.txt", gt);
    WriteText(dir_ / "root/SEQ-C/det.txt", det);
    const ToolRun r = RunTool(dir_, {"--mot-root", dir_ / "root", "--out", dir_ / "res",
                                     "--metrics-json", dir_ / "all.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Overall: GT 30, FN 10, FP 1: MOTA 63.3 (the mean of 45 and 100 would be 72.5); IDTP
    // 20, IDFP 1, IDFN 10: IDF1 40/51.
    EXPECT_NE(r.out.find("\nSEQ-A      45.0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nSEQ-B     100.0 "), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("\noverall    63.3  100.0   78.4   95.2   66.7      0       1      10      "
                   "30     2     0     1      0\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("SEQ-C "), std::string::npos) << r.out;
    const std::string json = ReadText(dir_ / "all.json");
    EXPECT_NE(json.find("\n    \"SEQ-A\": {\"MOTA\": 45.000,"), std::string::npos) << json;
    EXPECT_NE(json.find(",\n    \"SEQ-B\": {\"MOTA\": 100.000,"), std::string::npos) << json;
    EXPECT_EQ(json.find("SEQ-C"), std::string::npos) << json;
    EXPECT_NE(json.find("\"overall\": {\"MOTA\": 63.333, "), std::string::npos) << json;
    EXPECT_NE(json.find("\"IDs\": 0, \"FP\": 1, \"FN\": 10, \"GT\": 30, "), std::string::npos);
}

TEST_F(VqsortTrack, ScoringRefusesBadUseAndRepeatedGroundTruthIds) {
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "det2.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "root/A/det.txt", "1,-1,10,20,30,40,0.9\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--mot-root", dir_ / "root", "--out", dir_ / "o", "--gt", dir_ / "gt.txt"},
         "--gt goes with --det (--mot-root finds SEQ/gt/gt.txt itself)"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--metrics-json", dir_ / "m.json"},
         "--metrics-json needs --gt with --det"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--gt", dir_ / "none.txt"},
         dir_ / "none.txt" + ": cannot read: No such file or directory"},
        {{"--mot-root", dir_ / "root", "--out", dir_ / "o", "--metrics-json", dir_ / "m.json"},
         "--metrics-json: no sequence has ground truth (SEQ/gt/gt.txt or SEQ/gt.txt)"},
        {{"--det", dir_ / "det.txt", "--gt", dir_ / "det.txt", "--out", dir_ / "o.txt",
          "--metrics-json", dir_ / "o.txt"},
         dir_ / "o.txt" + ": is also " + dir_ / "o.txt" +
             "; --metrics-json must name another file"},
        {{"--det", dir_ / "det.txt", "--gt", dir_ / "det2.txt", "--out", dir_ / "det2.txt"},
         dir_ / "det2.txt" + ": is the input " + dir_ / "det2.txt" +
             "; --out must name another file"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunTool(dir_, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "vqsort-track: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir_ / "m.json"));
        EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
    }
    EXPECT_EQ(ReadText(dir_ / "det2.txt"), "1,-1,10,20,30,40,0.9\n");
    // The same object twice in one frame is a malformed file; rows with a 0 in the 7th
    // column are not objects and may repeat.
    WriteText(dir_ / "gt.txt",
              "1,1,10,20,30,40,1\n1,1,10,20,30,40,0\n2,1,10,20,30,40,1\n"
              "2,1,12,20,30,40,1\n");
    const ToolRun r = RunTool(
        dir_, {"--det", dir_ / "det.txt", "--gt", dir_ / "gt.txt", "--out", dir_ / "o.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "gt.txt" + ":4: id 1 appears twice in frame 2 (also line 3)\n");
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

// ---------------------------------------------------------------------------------------------
// The demo

TEST_F(VqsortTrack, DemoRngIsSplitMix64) {
    DemoRng rng(0);
    EXPECT_EQ(rng.Next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.Next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.Next(), 0x06C45D188009454Full);
    DemoRng u(kDemoSeed);
    for (int i = 0; i < 1000; ++i) {
        const double v = u.Uniform();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

TEST_F(VqsortTrack, SummaryCountsObjectsThatKeptOneId) {
    const std::vector<MotRow> truth = {
        {1, 1, 0, 0, 10, 10, 1, 0},  {2, 1, 0, 0, 10, 10, 1, 0},  {3, 1, 0, 0, 10, 10, 1, 0},
        {1, 2, 50, 0, 10, 10, 1, 0}, {2, 2, 50, 0, 10, 10, 1, 0}, {3, 2, 50, 0, 10, 10, 1, 0},
        {1, 3, 90, 0, 10, 10, 1, 0},
    };
    const std::vector<MotRow> result = {
        {1, 5, 0, 0, 10, 10, 1, 0},  {2, 5, 1, 0, 10, 10, 1, 0},  {3, 6, 0, 0, 10, 10, 1, 0},
        {1, 7, 50, 0, 10, 10, 1, 0}, {3, 7, 51, 1, 10, 10, 1, 0},  // object 2 missed at frame 2
        {1, 8, 95, 0, 10, 10, 1, 0},                               // IoU 1/3: no cover
    };
    const DemoSummary s = Summarise(truth, result);
    EXPECT_EQ(s.objects, 3);
    EXPECT_EQ(s.tracks, 4);
    EXPECT_EQ(s.kept_one_id, 1);  // object 2; object 1 switched, object 3 was never covered
    EXPECT_EQ(s.truth_boxes, 7);
    EXPECT_EQ(s.covered_boxes, 5);
    EXPECT_EQ(s.id_switches, 1);
}

TEST_F(VqsortTrack, DemoWritesItsSceneAndSummaryOnTheFixedSeed) {
    const ToolRun r = RunTool(dir_, {"--demo", dir_ / "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const DemoScene scene = MakeDemoScene(kDemoSeed);
    EXPECT_EQ(ReadText(dir_ / "demo/det.txt"), FormatMotRows(scene.detections));
    EXPECT_EQ(ReadText(dir_ / "demo/gt.txt"), FormatMotRows(scene.truth));
    SeqInfo info;
    std::string error;
    ASSERT_EQ(ReadSeqInfo(dir_ / "demo/seqinfo.ini", &info, &error), ReadStatus::kOk);
    EXPECT_EQ(info.length, kDemoFrames);
    EXPECT_EQ(CountFiles(dir_ / "demo/render", "trajectories_"), 1);
    std::set<long> objects;
    for (const MotRow& t : scene.truth) objects.insert(t.id);
    EXPECT_EQ(static_cast<int>(objects.size()), DemoObjectCount());

    EXPECT_NE(r.out.find("demo scene: 12 objects, 300 frames of 640x360, 2291 detections (35 false "
                         "alarms)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("summary: 12 objects, 51 tracks (15 confirmed); 5 of 12 objects kept one "
                         "id throughout\n"
                         "              MOTA   MOTP   IDF1    IDP    IDR    IDs      FP      FN  "
                         "    GT    MT    PT    ML   Frag\n"
                         "vqsort-demo   90.9   94.0   74.5   76.7   72.4     13      35     172  "
                         "  2428    12     0     0    157\n"
                         "frames 300, detections 2291, tracks 51, tracking time "),
              std::string::npos)
        << r.out;

    // The tracking result is the same as the one the functions give on the same scene, and so
    // is its score.
    const SequenceResult direct = Track(scene.detections, scene.info.length);
    EXPECT_EQ(ReadText(dir_ / "demo/result.txt"), FormatMotRows(direct.rows));
    MetricCounts m{};
    ASSERT_TRUE(ScoreSequence(scene.truth, direct.rows, kDemoFrames, &m, &error)) << error;
    EXPECT_NE(r.out.find(FormatMetricsTable({{"vqsort-demo", m}})), std::string::npos);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
