// vqsort-track: scoring through the tool (metrics.cpp behind --gt, --mot-root and --metrics-json).
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mot_io.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolScoring : public ToolTest {};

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
TEST_F(ToolScoring, ScoresTheWrittenRowsAgainstGroundTruth) {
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
         "     1      0   69.0   47.6  100.0  100.0\n",
         "\"overall\": {\"MOTA\": 45.000, \"MOTP\": 100.000, \"IDF1\": 64.516, \"IDP\": "
         "90.909, \"IDR\": 50.000, \"IDs\": 0, \"FP\": 1, \"FN\": 10, \"GT\": 20, \"TP\": 10, "
         "\"MT\": 1, \"PT\": 0, \"ML\": 1, \"Frag\": 0,"},
        {{"--emit", "confirmed"},
         "scored     50.0  100.0   66.7  100.0   50.0      0       0      10      20     1     0"
         "     1      0   70.7   50.0  100.0  100.0\n",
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
        EXPECT_NE(r.err.find("note: scored: 1 ground-truth and 0 result rows lie beyond frame 10 "
                             "and are not scored\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\n" + c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string json = ReadText(dir_ / "s.json");
        EXPECT_EQ(json.find("{\n  \"sequences\": {\n    \"scored\": {\"MOTA\": "), 0u) << json;
        EXPECT_NE(json.find(c.overall), std::string::npos) << json;
    }
}

TEST_F(ToolScoring, MotRootScoresEverySequenceWithGroundTruthAndSumsTheCounts) {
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
    EXPECT_NE(r.err.find("\nSEQ-A      45.0 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nSEQ-B     100.0 "), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("\noverall    63.3  100.0   78.4   95.2   66.7      0       1      10      "
                   "30     2     0     1      0   80.3   64.5  100.0  100.0\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("SEQ-C "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string json = ReadText(dir_ / "all.json");
    EXPECT_NE(json.find("\n    \"SEQ-A\": {\"MOTA\": 45.000,"), std::string::npos) << json;
    EXPECT_NE(json.find(",\n    \"SEQ-B\": {\"MOTA\": 100.000,"), std::string::npos) << json;
    EXPECT_EQ(json.find("SEQ-C"), std::string::npos) << json;
    EXPECT_NE(json.find("\"overall\": {\"MOTA\": 63.333, "), std::string::npos) << json;
    EXPECT_NE(json.find("\"IDs\": 0, \"FP\": 1, \"FN\": 10, \"GT\": 30, "), std::string::npos);
}

TEST_F(ToolScoring, ScoringRefusesBadUseAndRepeatedGroundTruthIds) {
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

// Two objects whose ids differ only beyond 2^53 (where doubles hold every other integer) are two
// objects: no "appears twice", and both are scored.
TEST_F(ToolScoring, GroundTruthIdsAboveTwoToTheFiftyThirdStayDistinct) {
    std::string det, gt;
    for (int f = 1; f <= 3; ++f) {
        const std::string n = std::to_string(f);
        det += n + ",-1,10,20,20,40,0.9\n" + n + ",-1,200,20,20,40,0.9\n";
        gt += n + ",9007199254740992,10,20,20,40,1,1,1\n" + n +
              ",9007199254740993,200,20,20,40,1,1,1\n";
    }
    WriteText(dir_ / "det.txt", det);
    WriteText(dir_ / "gt.txt", gt);
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--gt", dir_ / "gt.txt", "--out",
                                     dir_ / "o.txt", "--metrics-json", dir_ / "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadText(dir_ / "m.json").find("\"IDs\": 0, \"FP\": 0, \"FN\": 0, \"GT\": 6, "),
              std::string::npos)
        << ReadText(dir_ / "m.json");
}

// Sequence names are the folders' or seqinfo.ini's bytes, in whatever encoding: UTF-8 stays as
// it is, any other byte becomes the character of its number, so the JSON always parses.
TEST_F(ToolScoring, MetricsJsonEscapesBytesThatAreNotUtf8) {
    const std::string det = "1,-1,10,20,20,40,0.9\n", gt = "1,1,10,20,20,40,1,1,1\n";
    struct Case {
        std::string name;  // seqinfo.ini's
        std::string json;  // as the file writes it
    } cases[] = {
        {"Caf\xe9", "\"Caf\\u00e9\""},                         // Latin-1
        {"Z\xc3\xbcrich", "\"Z\xc3\xbcrich\""},                // UTF-8
        {"a\xc3", "\"a\\u00c3\""},                             // cut short
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},         // a surrogate
        {"\xc0\xaf\"q", "\"\\u00c0\\u00af\\\"q\""},            // overlong, a quote
        {"\xf0\x9f\x98\x80\x7f", "\"\xf0\x9f\x98\x80\x7f\""},  // 4 bytes, DEL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        fs::remove_all(dir_ / "s");
        WriteText(dir_ / "s/det.txt", det);
        WriteText(dir_ / "s/gt.txt", gt);
        WriteText(dir_ / "s/seqinfo.ini", "[Sequence]\nname=" + c.name + "\nseqLength=1\n");
        const ToolRun r =
            RunTool(dir_, {"--det", dir_ / "s/det.txt", "--gt", dir_ / "s/gt.txt", "--out",
                           dir_ / "o.txt", "--metrics-json", dir_ / "m.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = ReadText(dir_ / "m.json");
        EXPECT_NE(json.find("\n    " + c.json + ": {\"MOTA\": "), std::string::npos) << json;
    }
}

// MOT17's ground truth through the tool: a pedestrian, a static person (class 7) and a car
// (class 3), each with a detection on it in all ten frames; the two others are flagged 0, as
// MOT17 flags them.
TEST_F(ToolScoring, GtRuleMot17LeavesOutBoxesOnDistractorsAndRecordsTheRule) {
    std::string det, gt;
    for (int f = 1; f <= 10; ++f) {
        const std::string n = std::to_string(f);
        det += n + ",-1,10,20,20,40,0.9\n" + n + ",-1,200,20,20,40,0.9\n" + n +
               ",-1,400,20,60,40,0.9\n";
        gt += n + ",1,10,20,20,40,1,1,1\n" + n + ",2,200,20,20,40,0,7,0.5\n" + n +
              ",3,400,20,60,40,0,3,1\n";
    }
    WriteText(dir_ / "s/det.txt", det);
    WriteText(dir_ / "s/gt.txt", gt);
    WriteText(dir_ / "s/seqinfo.ini", "[Sequence]\nname=s\nseqLength=10\n");
    struct Case {
        std::vector<std::string> rule;
        std::string start, counts, note;
    } cases[] = {
        {{}, "{\n  \"sequences\": {\n", "\"FP\": 20, \"FN\": 0, \"GT\": 10, \"TP\": 10,", ""},
        {{"--gt-rule", "mot15"},
         "{\n  \"sequences\": {\n",
         "\"FP\": 20, \"FN\": 0, \"GT\": 10, \"TP\": 10,",
         ""},
        {{"--gt-rule=mot17"},
         "{\n  \"gt_rule\": \"mot17\",\n  \"sequences\": {\n",
         "\"FP\": 10, \"FN\": 0, \"GT\": 10, \"TP\": 10,",
         "note: s: 10 result rows on distractors are not scored (--gt-rule mot17)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            "--det", dir_ / "s/det.txt", "--gt",           dir_ / "s/gt.txt",
            "--out", dir_ / "o.txt",     "--metrics-json", dir_ / "m.json"};
        args.insert(args.end(), c.rule.begin(), c.rule.end());
        const ToolRun r = RunTool(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = ReadText(dir_ / "m.json");
        EXPECT_EQ(json.find(c.start), 0u) << json;
        EXPECT_NE(json.find(c.counts), std::string::npos) << json;
        EXPECT_EQ(json.find("\"Dropped\": 10}") != std::string::npos, !c.note.empty()) << json;
        if (c.note.empty()) {
            EXPECT_EQ(r.err.find("distractors"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
    }
    const ToolRun bad = RunTool(dir_, {"--det", dir_ / "s/det.txt", "--gt", dir_ / "s/gt.txt",
                                       "--out", dir_ / "o2.txt", "--gt-rule", "mot16"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "vqsort-track: --gt-rule takes 'mot15' or 'mot17', not 'mot16'\n");
    EXPECT_FALSE(fs::exists(dir_ / "o2.txt"));
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
