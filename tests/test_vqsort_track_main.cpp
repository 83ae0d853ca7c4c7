// vqsort-track: whole runs of the tool (main.cpp): the totals line, warnings, a run stopped by a
// bad line, the library kept quiet, and --mot-root against single runs.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "mot_io.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolMain : public ToolTest {};

// The totals line says which options the frame rate was measured with.
TEST_F(ToolMain, TotalsNameTheTrackingOptionsInUse) {
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n");
    const ToolRun plain = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "a.txt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find(" fps)\n"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.out, "");
    const ToolRun with = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "b.txt",
                                        "--motion", "--max-age", "12", "--confirm-hits", "2"});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.err.find(" fps, with --motion --max-age 12 --confirm-hits 2)\n"),
              std::string::npos)
        << with.err;
}

// Detections past seqLength are tracked as ever, with one warning at the first of them.
TEST_F(ToolMain, DetectionsPastSeqLengthAreWarnedAbout) {
    WriteText(dir_ / "det.txt",
              "1,-1,10,20,30,40,0.9\n5,-1,10,20,30,40,0.9\n3,-1,10,20,30,40,0.9\n"
              "2,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=2\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning =
        dir_ / "det.txt" + ":2: warning: frame 5 is beyond seqLength 2 of " + dir_ / "seqinfo.ini" +
        " (2 detections in frames up to 5); they are tracked, but "
        "evaluators expect no frame past seqLength\n";
    EXPECT_EQ(r.err.substr(0, warning.size()), warning) << r.err;
    EXPECT_EQ(r.err.find("warning", warning.size()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nresult: " + dir_ / "o.txt" + " (4 boxes)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nframes 5,"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolMain, ToolStopsOnAMalformedLineWithoutAResultFile) {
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

TEST_F(ToolMain, ToolKeepsTheLibrarysOutputOffUnlessVerbose) {
    WriteText(dir_ / "det.txt",
              "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n3,-1,12,20,30,40,0.7\n");
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=100\n");
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing of the library's: the tool's own two lines alone, and nothing on standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("QLV_RACE"), std::string::npos);
    EXPECT_EQ(r.err.find("result: " + dir_ / "o.txt" + " (3 boxes)\n"), 0u) << r.err;
    // seqLength of the seqinfo.ini beside the file sets the frames run.
    EXPECT_NE(r.err.find("\nframes 100, detections 3, tracks 1, tracking time "), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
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

TEST_F(ToolMain, BatchResultsEqualSingleRuns) {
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

}  // namespace

#endif  // VQSORT_TRACK_BIN
