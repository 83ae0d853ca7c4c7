// vqsort-track: the built-in demo scene (demo_scene.cpp) and its run.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "demo_scene.h"
#include "metrics.h"
#include "mot_io.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

// Checks the demo from its parts up to the whole tool: first the random generator, then the
// summary counts on hand-made boxes, then a full run with --demo. The last test rebuilds the scene
// in-process from kDemoSeed and compares it with the files and standard error text of the run. Any
// change to the generator, the scene, the tracker or the table layout therefore shows up as a text
// mismatch.
class ToolDemo : public ToolTest {};

TEST_F(ToolDemo, DemoRngIsSplitMix64) {
    DemoRng rng(0);
    EXPECT_EQ(rng.Next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.Next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.Next(), 0x06C45D188009454Full);
    DemoRng u(kDemoSeed);
    // The range is half-open: 0 may be drawn, 1 may not.
    for (int i = 0; i < 1000; ++i) {
        const double v = u.Uniform();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

TEST_F(ToolDemo, SummaryCountsObjectsThatKeptOneId) {
    const std::vector<MotRow> truth = {
        {1, 1, 0, 0, 10, 10, 1, 0},  {2, 1, 0, 0, 10, 10, 1, 0},  {3, 1, 0, 0, 10, 10, 1, 0},
        {1, 2, 50, 0, 10, 10, 1, 0}, {2, 2, 50, 0, 10, 10, 1, 0}, {3, 2, 50, 0, 10, 10, 1, 0},
        {1, 3, 90, 0, 10, 10, 1, 0},
    };
    // Boxes moved by one pixel still cover: a shift of 1 in x gives IoU 90/110, about 0.82, and 1
    // in both axes gives 81/119, about 0.68. Object 3 is off by 5, so 50/150.
    const std::vector<MotRow> result = {
        {1, 5, 0, 0, 10, 10, 1, 0},  {2, 5, 1, 0, 10, 10, 1, 0},  {3, 6, 0, 0, 10, 10, 1, 0},
        {1, 7, 50, 0, 10, 10, 1, 0}, {3, 7, 51, 1, 10, 10, 1, 0},  // object 2 missed at frame 2
        {1, 8, 95, 0, 10, 10, 1, 0},                               // IoU 1/3: no cover
    };
    const DemoSummary s = Summarise(truth, result);
    EXPECT_EQ(s.objects, 3);
    EXPECT_EQ(s.tracks, 4);
    // A missed frame does not cost an object its place here, as id 7 is the same before and after
    // the gap.
    EXPECT_EQ(s.kept_one_id, 1);  // object 2; object 1 switched, object 3 was never covered
    EXPECT_EQ(s.truth_boxes, 7);
    // Three boxes of object 1 and two of object 2.
    EXPECT_EQ(s.covered_boxes, 5);
    EXPECT_EQ(s.id_switches, 1);
}

TEST_F(ToolDemo, DemoWritesItsSceneAndSummaryOnTheFixedSeed) {
    const ToolRun r = RunTool(dir_, {"--demo", dir_ / "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output carries results only; the demo's lines are on standard error.
    EXPECT_EQ(r.out, "");
    const DemoScene scene = MakeDemoScene(kDemoSeed);
    EXPECT_EQ(ReadText(dir_ / "demo/det.txt"), FormatMotRows(scene.detections));
    EXPECT_EQ(ReadText(dir_ / "demo/gt.txt"), FormatMotRows(scene.truth));
    SeqInfo info;
    std::string error;
    ASSERT_EQ(ReadSeqInfo(dir_ / "demo/seqinfo.ini", &info, &error), ReadStatus::kOk);
    EXPECT_EQ(info.length, kDemoFrames);
    EXPECT_EQ(CountFiles(dir_ / "demo/render", "trajectories_"), 1);
    std::set<long> objects;
    // An id recurs in many frames; the set reduces the rows to distinct objects.
    for (const MotRow& t : scene.truth) objects.insert(t.id);
    EXPECT_EQ(static_cast<int>(objects.size()), DemoObjectCount());

    EXPECT_NE(r.err.find("demo scene: 12 objects, 300 frames of 640x360, 2291 detections (35 false "
                         "alarms)\n"),
              std::string::npos)
        << r.err;
    // The expected text stops before the tracking time, which varies between runs. MOTA follows
    // from the counts beside it: 1 - (13 + 35 + 172) / 2428 = 90.9%.
    EXPECT_NE(r.err.find("summary: 12 objects, 51 tracks (15 confirmed); 5 of 12 objects kept one "
                         "id throughout\n"
                         "              MOTA   MOTP   IDF1    IDP    IDR    IDs      FP      FN  "
                         "    GT    MT    PT    ML   Frag   HOTA   DetA   AssA   LocA\n"
                         "vqsort-demo   90.9   94.0   74.5   76.7   72.4     13      35     172  "
                         "  2428    12     0     0    157   74.0   86.6   63.1   94.0\n"
                         "frames 300, detections 2291, tracks 51, tracking time "),
              std::string::npos)
        << r.err;

    // The tracking result is the same as the one the functions give on the same scene, and so
    // is its score.
    const SequenceResult direct = TrackRows(scene.detections, scene.info.length);
    EXPECT_EQ(ReadText(dir_ / "demo/result.txt"), FormatMotRows(direct.rows));
    MetricCounts m{};
    ASSERT_TRUE(ScoreSequence(scene.truth, direct.rows, kDemoFrames, &m, &error)) << error;
    EXPECT_NE(r.err.find(FormatMetricsTable({{"vqsort-demo", m}})), std::string::npos);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
