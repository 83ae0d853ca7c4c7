// vqsort-track --detect-every K: the detections of frames 1, 1 + K, ... only, the frames between
// predicted and written; the same through the tool, TrackSequence and libVqSORTmot.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "mot_io.h"
#include "test_vqsort_track_support.h"
#include "tracking.h"
#include "vqsort_mot.h"

using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolDetectEvery : public ToolTest {};

// K = 1 is every frame: the bytes of a run without the option, for every preset and both
// emits; the library's track call writes the tool's bytes for every K.
TEST_F(ToolDetectEvery, EveryFrameIsTheRunWithoutIt) {
    const DemoScene scene = MakeDemoScene(kDemoSeed + 21);
    const std::string det = FormatMotRows(scene.detections);
    WriteText(dir_ / "det.txt", det);
    for (const char* preset : {"default", "mot", "general"}) {
        for (const char* emit : {"all", "confirmed"}) {
            SCOPED_TRACE(std::string(preset) + " " + emit);
            const std::vector<std::string> base = {"--det", dir_ / "det.txt", "--preset",
                                                   preset,  "--emit",         emit};
            std::vector<std::string> without = base, with = base;
            without.insert(without.end(), {"--out", dir_ / "a.txt"});
            with.insert(with.end(), {"--out", dir_ / "b.txt", "--detect-every", "1"});
            ASSERT_EQ(RunTool(dir_, without).status, 0);
            ASSERT_EQ(RunTool(dir_, with).status, 0);
            EXPECT_EQ(ReadText(dir_ / "a.txt"), ReadText(dir_ / "b.txt"));
            for (int k : {2, 3}) {
                std::vector<std::string> every = base;
                every.insert(every.end(),
                             {"--out", dir_ / "k.txt", "--detect-every", std::to_string(k)});
                const ToolRun r = RunTool(dir_, every);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_NE(r.err.find("--detect-every " + std::to_string(k)), std::string::npos)
                    << r.err;
                vqsort_mot_options o;
                ASSERT_EQ(vqsort_mot_options_preset(&o, preset, nullptr, 0), VQSORT_MOT_OK);
                o.emit =
                    std::string(emit) == "all" ? VQSORT_MOT_EMIT_ALL : VQSORT_MOT_EMIT_CONFIRMED;
                o.detect_every = k;
                vqsort_mot_buffer* out = nullptr;
                char error[256];
                ASSERT_EQ(vqsort_mot_track_bytes("det.txt", det.data(), det.size(), 0, &o, &out,
                                                 nullptr, error, sizeof(error)),
                          VQSORT_MOT_OK)
                    << error;
                EXPECT_EQ(std::string(vqsort_mot_buffer_data(out), vqsort_mot_buffer_size(out)),
                          ReadText(dir_ / "k.txt"));
                vqsort_mot_buffer_free(out);
            }
        }
    }
}

// One walker detected on every frame, the detector run on every second: the track is
// confirmed across the skipped frames (its third box is at frame 5), written on every frame
// from 1 with --emit confirmed, the frames between with its predicted box (motion: moved on at
// its speed) and confidence -1; a box the detector saw at a skipped frame is never used.
TEST_F(ToolDetectEvery, TracksAreConfirmedAcrossPredictedFramesAndWrittenOnEach) {
    std::vector<MotRow> dets;
    for (long f = 1; f <= 9; ++f) dets.push_back(Det(f, 10 + 4.0 * (f - 1), 20, 40, 80, 0.9));
    // At a skipped frame only: a second object the tool must not see.
    dets.push_back(Det(4, 500, 20, 40, 80, 0.9));
    TrackOptions o = DefaultTrackOptions();
    o.emit = Emit::kConfirmed;
    o.motion = true;
    o.detect_every = 2;
    const SequenceResult r = TrackRows(dets, 0, o);
    EXPECT_EQ(r.skipped_frames, 4);
    EXPECT_EQ(r.tracks, 1);
    ASSERT_EQ(Frames(r.rows), (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (const MotRow& row : r.rows) {
        SCOPED_TRACE(row.frame);
        if (row.frame % 2 == 1) {
            // A detector frame: the detection's own box and confidence.
            EXPECT_EQ(row.left, 10 + 4.0 * (row.frame - 1));
            EXPECT_EQ(row.conf, 0.9);
        } else {
            EXPECT_EQ(row.conf, -1.0);
            EXPECT_TRUE(row.box_text.empty());
            EXPECT_NE(row.left, 500);
            // Rounded to a thousandth, as the tool's other computed boxes.
            EXPECT_EQ(row.left * 1000, std::round(row.left * 1000));
        }
    }
    // The predicted box moves with the track once it has a speed (after two boxes).
    EXPECT_GT(r.rows[5].left, r.rows[4].left);  // frame 6 past frame 5's box

    // Without predicted frames, the same detections thinned to every second frame leave the
    // track unconfirmed at frame 3 (a miss at frame 2): today's only way writes less.
    std::vector<MotRow> thinned;
    for (const MotRow& d : dets)
        if (d.frame % 2 == 1) thinned.push_back(d);
    o.detect_every = 1;
    const SequenceResult empty_frames = TrackRows(thinned, 9, o);
    EXPECT_LT(empty_frames.rows.size(), r.rows.size());
}

// Which tracks a predicted frame writes: those the last detector frame updated, not those
// already coasting then.
TEST_F(ToolDetectEvery, PredictedFramesWriteTheTracksTheLastDetectorFrameUpdated) {
    std::vector<MotRow> dets;
    // A: seen at frames 1 and 3, not at 5 (coasting there); B: seen at 1, 3 and 5.
    for (long f : {1, 3}) dets.push_back(Det(f, 10, 20, 40, 80, 0.9));
    for (long f : {1, 3, 5}) dets.push_back(Det(f, 300, 20, 40, 80, 0.9));
    TrackOptions o = DefaultTrackOptions();
    o.confirm_hits = 1;
    o.detect_every = 2;
    const SequenceResult r = TrackRows(dets, 6, o);
    // Frame 6 is predicted after detector frame 5: only B.
    std::vector<long> a = Frames(RowsOfId(r, 1)), b = Frames(RowsOfId(r, 2));
    EXPECT_EQ(a, (std::vector<long>{1, 2, 3, 4}));
    EXPECT_EQ(b, (std::vector<long>{1, 2, 3, 4, 5, 6}));
}

// A predicted frame repeats a box that has not moved (no motion model) as the detection's own
// text; boxes beyond float's range, whose predictions are no numbers, leave a result that the
// reader takes back, with every option that computes boxes.
TEST_F(ToolDetectEvery, PredictedRowsAreTheFilesTextOrFiniteNumbers) {
    WriteText(dir_ / "det.txt",
              "1,-1,10.50,20.25,40,80,0.9\n3,-1,10.50,20.25,40,80,0.9\n"
              "1,-1,1e39,1,1,1,0.9\n3,-1,1e39,1,1,1,0.9\n"
              "1,-1,1,300,1e308,1e308,0.9\n3,-1,1,300,1e308,1e308,0.9\n");
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--detect-every",
                               "2", "--confirm-hits", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = ReadText(dir_ / "o.txt");
    EXPECT_NE(out.find("2,1,10.50,20.25,40,80,-1,-1,-1,-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2,2,1e39,1,1,1,-1,-1,-1,-1\n"), std::string::npos) << out;
    for (const char* extra : {"--motion", "--smooth"}) {
        SCOPED_TRACE(extra);
        r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--detect-every",
                           "2", "--confirm-hits", "1", "--interpolate", "5", extra});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = ReadText(dir_ / "o.txt");
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        std::vector<MotRow> rows;
        std::string error;
        EXPECT_TRUE(ParseMotText("o.txt", text, &rows, &error)) << error;
    }
}

TEST_F(ToolDetectEvery, TheOptionIsCheckedOnTheCommandLine) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    for (const char* bad : {"0", "1001", "2.5", "x"}) {
        const ToolRun r = RunTool(
            dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--detect-every", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("vqsort-track: --detect-every needs a whole number from 1 "
                                     "to 1000, not '") +
                             bad + "'\n");
    }
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
