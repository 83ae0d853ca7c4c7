// vqsort-track: the frame loop (tracking.cpp): rows in, sequence-wide ids out, the library's
// options handed over.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "mot_io.h"
#include "tracking.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolTracking : public ToolTest {};

// Every output row of a real run is its detection's own line: same frame, same numbers, same
// confidence (carried through `attribute`).
TEST_F(ToolTracking, ResultRowsKeepTheirDetectionsNumbersAndConfidence) {
    const DemoScene scene = MakeDemoScene(7);
    const SequenceResult r = TrackRows(scene.detections, scene.info.length);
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

// 150 short-lived objects at 50 places (each place reused long after its last track died) and
// one object present throughout: the ring of 100 slots wraps, and the long-lived track's own
// slot is taken over by a new track at frame 100.
TEST_F(ToolTracking, IdsStayUniqueAcrossTheSlotRingWrap) {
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
    const SequenceResult r = TrackRows(dets, 0);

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

TEST_F(ToolTracking, EmitConfirmedBackFillsTheTwoTentativeFrames) {
    std::vector<MotRow> dets;
    for (long f = 1; f <= 6; ++f) dets.push_back(Det(f, 10, 10, 40, 80, 0.9));        // P: 6 boxes
    for (long f = 2; f <= 3; ++f) dets.push_back(Det(f, 200, 10, 40, 80, 0.8));       // Q: 2 boxes
    for (long f = 1; f <= 3; ++f) dets.push_back(Det(f, 400, 10, 40, 80, 0.7));       // R: 3 boxes
    for (long f = 4; f <= 8; ++f) dets.push_back(Det(f, 400, 300, 40 + f, 80, 0.6));  // S: 5 boxes

    const SequenceResult all = TrackRows(dets, 0);
    EXPECT_EQ(all.tracks, 4);
    EXPECT_EQ(all.confirmed_tracks, 3);

    TrackOptions options = DefaultTrackOptions();
    options.emit = Emit::kConfirmed;
    const SequenceResult conf = TrackRows(dets, 0, options);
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
TEST_F(ToolTracking, TrackingOptionsReachTheLibrary) {
    std::vector<MotRow> crossing;
    for (long f = 1; f <= 30; ++f) {
        crossing.push_back(Det(f, 20 + 9.0 * static_cast<double>(f - 1), 100, 30, 60, 0.9));
        crossing.push_back(Det(f, 300 - 9.0 * static_cast<double>(f - 1), 100, 30, 60, 0.9));
    }
    for (bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "--motion" : "by overlap");
        TrackOptions options = DefaultTrackOptions();
        options.motion = motion;
        const SequenceResult r = TrackRows(crossing, 0, options);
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
    const SequenceResult conf = TrackRows(short_and_long, 0, five);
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
        EXPECT_EQ(TrackRows(back, 0, three).tracks, gap <= 3 ? 1 : 2);
    }
}

// Frames without a single detection still run through the tracker: a Confirmed track survives a
// short gap, and a long one retires it, so the object comes back under a new id.
TEST_F(ToolTracking, FramesWithoutDetectionsAgeTracks) {
    struct Case {
        long gap;
        long ids;
    };
    for (const Case& c : {Case{5, 1}, Case{40, 2}}) {
        std::vector<MotRow> dets;
        for (long f = 1; f <= 5; ++f) dets.push_back(Det(f, 100, 100, 40, 80, 0.9));
        for (long f = 6 + c.gap; f <= 8 + c.gap; ++f) dets.push_back(Det(f, 101, 100, 40, 80, 0.9));
        const SequenceResult r = TrackRows(dets, 0);
        EXPECT_EQ(r.tracks, c.ids) << "gap " << c.gap;
        EXPECT_EQ(r.frames, 8 + c.gap);
    }
    // A sequence length beyond the last detection adds empty frames at the end.
    const SequenceResult r = TrackRows({Det(2, 1, 1, 5, 5, 1)}, 50);
    EXPECT_EQ(r.frames, 50);
    EXPECT_EQ(r.tracks, 1);
}

// A lifetime in seconds takes the frame rate of --frame-rate, else of seqinfo.ini: an object
// hidden for 20 frames keeps its id with --max-age-s 1 at 30 frames a second and loses it at 10;
// without any frame rate --max-age (30 frames) counts.
TEST_F(ToolTracking, LifetimeInSecondsTakesTheFrameRate) {
    std::string det;
    for (long f = 1; f <= 5; ++f) det += std::to_string(f) + ",-1,100,100,40,80,0.9\n";
    for (long f = 26; f <= 28; ++f) det += std::to_string(f) + ",-1,101,100,40,80,0.9\n";
    WriteText(dir_ / "det.txt", det);
    auto ids = [&](const std::string& ini, const std::vector<std::string>& extra) {
        if (ini.empty())
            fs::remove(dir_ / "seqinfo.ini");
        else
            WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=28\n" + ini);
        std::vector<std::string> args = {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun r = RunTool(dir_, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> seen;
        std::string text = ReadText(dir_ / "o.txt");
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            const size_t c = line.find(',');
            seen.insert(line.substr(c + 1, line.find(',', c + 1) - c - 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return seen.size();
    };
    EXPECT_EQ(ids("frameRate=30\n", {"--max-age-s", "1"}), 1u);
    EXPECT_EQ(ids("frameRate=10\n", {"--max-age-s", "1"}), 2u);
    EXPECT_EQ(ids("frameRate=10\n", {"--max-age-s", "1", "--frame-rate", "30"}), 1u);
    EXPECT_EQ(ids("", {"--max-age-s", "1"}), 1u);
    EXPECT_EQ(ids("", {"--max-age-s", "1", "--frame-rate", "10"}), 2u);
    EXPECT_EQ(ids("frameRate=10\n", {}), 1u);
}

TEST_F(ToolTracking, FramesAboveOneHundredDetectionsKeepTheMostConfident) {
    const int kMany = 120;
    std::vector<MotRow> dets;
    for (int k = 0; k < kMany; ++k) {
        // Scattered confidences, all different: (k * 37) mod 120 is a permutation.
        const double conf = ((k * 37) % kMany + 1) / 200.0;
        dets.push_back(Det(1, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, conf));
    }
    for (int k = 0; k < 100; ++k)
        dets.push_back(Det(2, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, 0.9));

    SequenceResult r = TrackRows(dets, 0);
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
    r = TrackRows(dets, 0, options);
    EXPECT_EQ(r.capped_frames, 0);
    EXPECT_EQ(r.below_conf, 30);
    EXPECT_EQ(
        std::count_if(r.rows.begin(), r.rows.end(), [](const MotRow& m) { return m.frame == 1; }),
        90);

    // Equal confidences: the earlier lines stay.
    std::vector<MotRow> ties;
    for (int k = 0; k <= 100; ++k)
        ties.push_back(Det(1, 10 + (k % 12) * 30, 10 + (k / 12) * 30, 20, 20, 0.5));
    r = TrackRows(ties, 0);
    EXPECT_EQ(r.capped_frames, 1);
    ASSERT_EQ(r.rows.size(), 100u);
    for (const MotRow& row : r.rows)
        EXPECT_FALSE(row.left == ties.back().left && row.top == ties.back().top);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
