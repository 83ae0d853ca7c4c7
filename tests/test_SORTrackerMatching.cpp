// Distance-IoU, the score matrix, and the cascade and global matching stages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "support/LogCapture.h"
#include "support/PlainTracker.h"
#include "support/TrackerUtil.h"

using logcapture::ClearLog;

namespace {

using trackerutil::Ltrb;

bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

std::vector<float> Vec(const BBox& b) {
    return {b.left, b.top, b.right, b.bottom};
}

// IoU and CalcCostMatrix read no tracker state: a constructed tracker is enough.
class BoxScores : public testing::Test {
protected:
    std::unique_ptr<SORTracker> t{new SORTracker()};
    float Score(std::vector<float> a, std::vector<float> b) { return t->IoU(a, b); }
};

struct DiouCase {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    float score;
    float tolerance;  // 0: exact
};

class DistanceIoU : public BoxScores, public testing::WithParamInterface<DiouCase> {};

TEST_P(DistanceIoU, Value) {
    const DiouCase& c = GetParam();
    std::vector<float> a = c.a;
    std::vector<float> b = c.b;
    const float s = t->IoU(a, b);
    if (c.tolerance == 0.0f) {
        EXPECT_EQ(s, c.score);
    } else {
        EXPECT_NEAR(s, c.score, c.tolerance);
    }
    EXPECT_FALSE(std::isnan(s));
    // Neither vector is changed, and the score is symmetric.
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(t->IoU(b, a), s);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, DistanceIoU,
    testing::Values(
        DiouCase{"Identical", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f, 0.0f},
        DiouCase{
            "HalfShifted", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0f / 150.0f - 25.0f / 325.0f, 1e-6f},
        DiouCase{"DiagonalShift", {0, 0, 4, 4}, {1, 1, 5, 5}, 0.35130f, 5e-6f},
        DiouCase{"NestedSameCentre", {0, 0, 10, 10}, {2, 2, 8, 8}, 0.36f, 0.0f},
        DiouCase{"DisjointBothAxes", {0, 0, 1, 1}, {2, 2, 3, 3}, -8.0f / 18.0f, 1e-7f},
        DiouCase{"Touching", {0, 0, 1, 1}, {1, 0, 2, 1}, -0.2f, 0.0f},
        DiouCase{"PointAtCentre", {0, 0, 10, 10}, {5, 5, 5, 5}, 0.0f, 0.0f},
        // One and the same point: no area, no distance, 0 and never NaN.
        DiouCase{"SamePoint", {3, 4, 3, 4}, {3, 4, 3, 4}, 0.0f, 0.0f},
        DiouCase{"SamePointAtOrigin", {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f, 0.0f},
        DiouCase{"TwoPoints", {0, 0, 0, 0}, {1, 1, 1, 1}, -1.0f, 0.0f}),
    [](const testing::TestParamInfo<DiouCase>& info) { return std::string(info.param.name); });

TEST_F(BoxScores, PointAtCentreIsNoPairing) {
    // Exactly 0, which the solver never pairs: 0 - 0/c2 must not come out as -0 or a tiny value.
    const float s = Score({0, 0, 10, 10}, {5, 5, 5, 5});
    EXPECT_TRUE(SameBits(s, 0.0f) || SameBits(s, -0.0f));
    float w[100][100] = {};
    w[0][0] = s;
    int match[100];
    KuhnMunkresMatch(w, 1, 1, match);
    EXPECT_EQ(match[0], -1);
}

// Boxes on a half-pixel grid, so that shared edges, nesting, touching, degenerate and inverted
// boxes all come up.
std::vector<float> RandomBox(std::mt19937& rng) {
    std::uniform_int_distribution<int> pos(-8, 40);
    std::uniform_int_distribution<int> size(-2, 24);
    const float l = static_cast<float>(pos(rng)) * 0.5f;
    const float t = static_cast<float>(pos(rng)) * 0.5f;
    return {l, t, l + static_cast<float>(size(rng)) * 0.5f,
            t + static_cast<float>(size(rng)) * 0.5f};
}

TEST_F(BoxScores, AgreesBitForBitWithThePlainTracker) {
    std::mt19937 rng(424242);
    std::uniform_real_distribution<float> coord(-50.0f, 500.0f);
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<float> a, b;
        if (trial % 2 == 0) {
            a = RandomBox(rng);
            b = RandomBox(rng);
        } else {
            const float l = coord(rng), tp = coord(rng);
            a = {l, tp, l + coord(rng) * 0.2f + 60.0f, tp + coord(rng) * 0.3f + 70.0f};
            const float l2 = l + coord(rng) * 0.1f, t2 = tp + coord(rng) * 0.1f;
            b = {l2, t2, l2 + coord(rng) * 0.25f + 60.0f, t2 + coord(rng) * 0.2f + 70.0f};
        }
        const float want = plaintracker::DistanceIoU(a.data(), b.data());
        const float got = t->IoU(a, b);
        ASSERT_TRUE(SameBits(got, want) || (std::isnan(got) && std::isnan(want)))
            << "trial " << trial << ": " << got << " vs " << want << " for (" << a[0] << "," << a[1]
            << "," << a[2] << "," << a[3] << ") (" << b[0] << "," << b[1] << "," << b[2] << ","
            << b[3] << ")";
    }
}

// Rows: a list of 3 boxes, columns: a list of 2; the edges are chosen so that reading them in
// the wrong order changes every score.
BBoxes RowList() {
    return trackerutil::List(
        {Ltrb(0, 0, 10, 20, 5, 1), Ltrb(3, 1, 12, 14, 6, 2), Ltrb(20, 2, 25, 30, 7, 3)});
}
BBoxes ColList() {
    return trackerutil::List({Ltrb(1, 2, 11, 19, 8, 4), Ltrb(4, 0, 23, 25, 9, 5)});
}

constexpr float kUntouched = 7.0f;

void FillMatrix(float (&m)[100][100], float v) {
    for (auto& row : m)
        for (float& x : row) x = v;
}

TEST_F(BoxScores, CalcCostMatrixWritesExactlyItsCells) {
    static float m[100][100];
    FillMatrix(m, kUntouched);
    BBoxes rows = RowList();
    BBoxes cols = ColList();
    const BBoxes rows_before = rows;
    const BBoxes cols_before = cols;
    t->CalcCostMatrix(&rows, &cols, m);
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) {
            if (i < 3 && j < 2) {
                std::vector<float> a = Vec(rows.boxes[i]);
                std::vector<float> b = Vec(cols.boxes[j]);
                const float want = plaintracker::DistanceIoU(a.data(), b.data());
                EXPECT_TRUE(SameBits(m[i][j], want)) << i << "," << j << ": " << m[i][j];
                EXPECT_NE(m[i][j], kUntouched);
            } else {
                ASSERT_EQ(m[i][j], kUntouched) << "cell " << i << "," << j;
            }
        }
    }
    EXPECT_EQ(std::memcmp(&rows, &rows_before, sizeof(BBoxes)), 0);
    EXPECT_EQ(std::memcmp(&cols, &cols_before, sizeof(BBoxes)), 0);
}

TEST_F(BoxScores, CalcCostMatrixRowsAreTheFirstList) {
    static float m[100][100];
    static float mt[100][100];
    BBoxes rows = RowList();
    BBoxes cols = ColList();
    t->CalcCostMatrix(&rows, &cols, m);
    t->CalcCostMatrix(&cols, &rows, mt);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(m[i][j], mt[j][i]);
    // Row 2 lies to the right of column 0: a transposed fill would put that score elsewhere.
    std::vector<float> a = Vec(rows.boxes[2]);
    std::vector<float> b = Vec(cols.boxes[0]);
    EXPECT_EQ(m[2][0], t->IoU(a, b));
}

TEST_F(BoxScores, CalcCostMatrixIgnoresAttributeAndId) {
    static float m1[100][100];
    static float m2[100][100];
    BBoxes rows = RowList();
    BBoxes cols = ColList();
    t->CalcCostMatrix(&rows, &cols, m1);
    for (int i = 0; i < rows.count; ++i) rows.boxes[i].attribute = -1000 - i, rows.boxes[i].id = 99;
    for (int j = 0; j < cols.count; ++j) cols.boxes[j].attribute = 1 << 30, cols.boxes[j].id = -7;
    t->CalcCostMatrix(&rows, &cols, m2);
    EXPECT_EQ(std::memcmp(m1, m2, sizeof(m1)), 0);
}

TEST_F(BoxScores, CalcCostMatrixWithAnEmptyListWritesNothing) {
    static float m[100][100];
    FillMatrix(m, kUntouched);
    BBoxes rows = RowList();
    BBoxes empty = trackerutil::List({});
    t->CalcCostMatrix(&empty, &rows, m);
    t->CalcCostMatrix(&rows, &empty, m);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) ASSERT_EQ(m[i][j], kUntouched);
}

// One point against itself has no area and no distance: every cell of the fill is exactly 0.
// (That every cell of a fill equals the plain score, bit for bit, whatever the lists, is
// ScoreFill's in test_FastPaths.cpp.)
TEST_F(BoxScores, CalcCostMatrixOfOnePointAgainstItselfIsZero) {
    static float m[100][100];
    BBoxes points = trackerutil::List(
        {Ltrb(3, 4, 3, 4), Ltrb(3, 4, 3, 4), Ltrb(3, 4, 3, 4), Ltrb(3, 4, 3, 4), Ltrb(3, 4, 3, 4)});
    t->CalcCostMatrix(&points, &points, m);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(m[i][j], 0.0f) << i << "," << j;
}

// The matching stages on a tracker whose tracks are placed by hand.
class MatchingStages : public testing::Test {
protected:
    void SetUp() override {
        ClearLog();
        t.reset(new SORTracker());
        ASSERT_EQ(t->Init(), 0);
    }
    void TearDown() override { t->Deinit(); }

    // Starts a track in the next slot and gives it a state and an age; returns the slot.
    int AddTrack(const BBox& b, int state, int time_since_update) {
        const int slot = t->id_count;
        EXPECT_EQ(t->InitTrack(b), 0);
        Track* trk = t->m_tracks->tracklets[slot];
        trk->state = state;
        trk->time_since_update = time_since_update;
        return slot;
    }
    float Score(const BBox& det, int slot) {
        std::vector<float> a = Vec(det);
        std::vector<float> b = Vec(*t->m_tracks->tracklets[slot]->box);
        return t->IoU(a, b);
    }
    int DetState(int i) const { return t->m_detections_match_state[i]; }
    int TrkState(int k) const { return t->m_tracklets_match_state[k]; }
    void ExpectUnpaired() {
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(DetState(i), -1) << "detection " << i;
            ASSERT_EQ(TrkState(i), -1) << "slot " << i;
        }
    }
    // Both arrays hold exactly these pairs (detection index, slot) and -1 elsewhere.
    void ExpectPairs(const std::vector<std::pair<int, int>>& pairs) {
        int det[100], trk[100];
        for (int i = 0; i < 100; ++i) det[i] = trk[i] = -1;
        for (const auto& p : pairs) {
            det[p.first] = p.second;
            trk[p.second] = p.first;
        }
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(DetState(i), det[i]) << "detection " << i;
            EXPECT_EQ(TrkState(i), trk[i]) << "slot " << i;
        }
    }

    std::unique_ptr<SORTracker> t;
};

const BBox kTrackBox = Ltrb(0, 0, 10, 10);

struct LevelCase {
    const char* name;
    int state;
    int time_since_update;
    bool in_cascade;
    bool in_global;
};

class StageEligibility : public MatchingStages, public testing::WithParamInterface<LevelCase> {};

// The cascade serves Confirmed tracks unseen for 1 to 30 frames; the global stage every track
// that is not Deleted.
TEST_P(StageEligibility, IdenticalDetection) {
    const LevelCase& c = GetParam();
    // Another track far away, so that the candidate track is not in slot 0.
    AddTrack(Ltrb(500, 500, 510, 510), Confirmed, 1);
    const int slot = AddTrack(kTrackBox, c.state, c.time_since_update);
    BBoxes dets = trackerutil::List({Ltrb(0, 0, 10, 10, 3)});
    EXPECT_EQ(t->CascadeMatching(&dets), 0);
    if (c.in_cascade)
        ExpectPairs({{0, slot}});
    else
        ExpectUnpaired();
    EXPECT_EQ(t->KMMatching(&dets), 0);
    if (c.in_global)
        ExpectPairs({{0, slot}});
    else
        ExpectUnpaired();
    // The stages change no track.
    EXPECT_EQ(t->m_tracks->tracklets[slot]->state, c.state);
    EXPECT_EQ(t->m_tracks->tracklets[slot]->time_since_update, c.time_since_update);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, StageEligibility,
    testing::Values(LevelCase{"ConfirmedLevel0", Confirmed, 1, true, true},
                    LevelCase{"ConfirmedLevel1", Confirmed, 2, true, true},
                    LevelCase{"ConfirmedLevel14", Confirmed, 15, true, true},
                    LevelCase{"ConfirmedLastLevel", Confirmed, 30, true, true},
                    LevelCase{"ConfirmedUnseen31OnlyGlobal", Confirmed, 31, false, true},
                    LevelCase{"ConfirmedUnseen45OnlyGlobal", Confirmed, 45, false, true},
                    LevelCase{"ConfirmedAge0OnlyGlobal", Confirmed, 0, false, true},
                    LevelCase{"TentativeOnlyGlobal", Tentative, 1, false, true},
                    LevelCase{"TentativeUnseenLongOnlyGlobal", Tentative, 7, false, true},
                    LevelCase{"DeletedNever", Deleted, 1, false, false},
                    LevelCase{"DeletedOldNever", Deleted, 40, false, false}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// One case of the two stages on hand-placed tracks: the tracks (slots 0, 1, ... in order), the
// frame's detections, and the pairs (detection index, slot) after the cascade and after the
// global stage. `scores` pins the geometry that the case is about, so that a case cannot pass
// on boxes that no longer show what its name says.
struct StageTrack {
    BBox box;
    int state;
    int time_since_update;
};
struct ScoreRange {
    int det;
    int slot;
    float above;    // the score is above this
    float at_most;  // and at most this
};
struct StageCase {
    const char* name;
    std::vector<StageTrack> tracks;
    std::vector<BBox> dets;
    std::vector<ScoreRange> scores;
    std::vector<std::pair<int, int>> after_cascade;
    std::vector<std::pair<int, int>> after_global;
};

class StageCases : public MatchingStages, public testing::WithParamInterface<StageCase> {};

TEST_P(StageCases, PairsAfterEachStage) {
    const StageCase& c = GetParam();
    for (size_t k = 0; k < c.tracks.size(); ++k)
        ASSERT_EQ(AddTrack(c.tracks[k].box, c.tracks[k].state, c.tracks[k].time_since_update),
                  static_cast<int>(k));
    BBoxes dets = trackerutil::List({});
    for (const BBox& d : c.dets) dets.boxes[dets.count++] = d;
    for (const ScoreRange& s : c.scores) {
        const float score = Score(dets.boxes[s.det], s.slot);
        EXPECT_GT(score, s.above) << "detection " << s.det << ", slot " << s.slot;
        EXPECT_LE(score, s.at_most) << "detection " << s.det << ", slot " << s.slot;
    }
    EXPECT_EQ(t->CascadeMatching(&dets), 0);
    {
        SCOPED_TRACE("after the cascade");
        ExpectPairs(c.after_cascade);
    }
    EXPECT_EQ(t->KMMatching(&dets), 0);
    {
        SCOPED_TRACE("after the global stage");
        ExpectPairs(c.after_global);
    }
}

// A square centred on kTrackBox's centre (5, 5): its Distance-IoU against kTrackBox is its IoU,
// (2 half)^2 / 100 for a square inside it.
BBox Centred(float half, int attribute) {
    return Ltrb(5 - half, 5 - half, 5 + half, 5 + half, attribute);
}

// The smallest float step below 1: a range (kBelowOne, 1] holds 1 alone.
const float kBelowOne = std::nextafter(1.0f, 0.0f);

INSTANTIATE_TEST_SUITE_P(
    Stages, StageCases,
    testing::Values(
        // Slot 0 was last seen two frames ago and scores higher; slot 1, seen one frame ago,
        // chooses first.
        StageCase{"LowerLevelChoosesFirst",
                  {{Ltrb(1, 0, 11, 10), Confirmed, 2}, {Ltrb(3, 0, 13, 10), Confirmed, 1}},
                  {Ltrb(0, 0, 10, 10)},
                  {{0, 0, 0.7f, 1.0f}, {0, 1, 0.0f, 0.7f}},
                  {{0, 1}},
                  {{0, 1}}},
        // Detections X (far from everything), A, B. Slot 0 (level 1) prefers A but also
        // overlaps B; slot 1 (level 0) overlaps only A, takes it, and leaves B to slot 0.
        StageCase{"DetectionTakenAtOneLevelIsGoneForLaterLevels",
                  {{Ltrb(0, 0, 10, 10), Confirmed, 2}, {Ltrb(-6, 0, 4, 10), Confirmed, 1}},
                  {Ltrb(300, 300, 310, 310), Ltrb(1, 0, 11, 10), Ltrb(4, 0, 14, 10)},
                  {{1, 0, 0.6f, 1.0f}, {2, 0, 0.0f, 0.6f}, {1, 1, 0.0f, 1.0f}, {2, 1, -1.0f, 0.0f}},
                  {{1, 1}, {2, 0}},
                  {{1, 1}, {2, 0}}},
        StageCase{"TentativeTrackPairsOnlyInGlobalStage",
                  {{Ltrb(100, 100, 110, 110), Confirmed, 1}, {kTrackBox, Tentative, 1}},
                  {Ltrb(0, 0, 10, 10), Ltrb(101, 100, 111, 110)},
                  {},
                  {{1, 0}},
                  {{1, 0}, {0, 1}}},
        // The level-0 track takes A; B, which overlaps that track too, finds no free track
        // later.
        StageCase{"ConfirmedTrackPairedInCascadeIsNoGlobalCandidate",
                  {{kTrackBox, Confirmed, 1}},
                  {Ltrb(0, 0, 10, 10), Ltrb(2, 0, 12, 10)},
                  {{1, 0, 0.0f, 1.0f}},
                  {{0, 0}},
                  {{0, 0}}},
        StageCase{"DeletedTrackNeverPaired",
                  {{kTrackBox, Deleted, 1}, {Ltrb(2, 0, 12, 10), Tentative, 1}},
                  {Ltrb(0, 0, 10, 10)},
                  {{0, 0, kBelowOne, 1.0f}},
                  {},
                  {{0, 1}}},
        // A level-0 track that scores about 0.51 against A and 0.52 against B: the solver
        // serves A first, and B finds no free track in the global stage.
        StageCase{"EarlierDetectionKeepsTheTrack",
                  {{kTrackBox, Confirmed, 1}},
                  {Centred(std::sqrt(51.0f) * 0.5f, 1), Centred(std::sqrt(52.0f) * 0.5f, 2)},
                  {{0, 0, 0.5099f, 0.5101f}, {1, 0, 0.5199f, 0.5201f}},
                  {{0, 0}},
                  {{0, 0}}},
        // Touching the first track and disjoint from the second, and a point at the first's
        // centre.
        StageCase{"DetectionWithoutPositiveScoreStaysUnpaired",
                  {{kTrackBox, Confirmed, 1}, {Ltrb(40, 0, 50, 10), Tentative, 3}},
                  {Ltrb(10, 0, 20, 10), Ltrb(5, 5, 5, 5)},
                  {{0, 0, -1.0f, 0.0f}, {1, 0, -1.0f, 0.0f}, {0, 1, -1.0f, 0.0f}},
                  {},
                  {}},
        StageCase{"FrameWithoutDetectionsPairsNothing",
                  {{kTrackBox, Confirmed, 1},
                   {Ltrb(20, 0, 30, 10), Confirmed, 31},
                   {Ltrb(40, 0, 50, 10), Tentative, 1}},
                  {},
                  {},
                  {},
                  {}},
        // Only a level-3 track exists: levels 0 to 2 see detections but no track.
        StageCase{"LevelWithoutItsTracksLeavesArraysAlone",
                  {{kTrackBox, Confirmed, 4}},
                  {Ltrb(50, 50, 60, 60), Ltrb(0, 0, 10, 10)},
                  {},
                  {{1, 0}},
                  {{1, 0}}},
        // Slots 0 and 2 compete at level 0, slot 1 is Tentative; detections come in another
        // order.
        StageCase{"SeveralPairsAtOneLevelUseTheSlotsAndIndices",
                  {{Ltrb(0, 0, 10, 10), Confirmed, 1},
                   {Ltrb(100, 0, 110, 10), Tentative, 1},
                   {Ltrb(200, 0, 210, 10), Confirmed, 1}},
                  {Ltrb(201, 0, 211, 10), Ltrb(500, 0, 510, 10), Ltrb(101, 0, 111, 10),
                   Ltrb(1, 0, 11, 10)},
                  {},
                  {{0, 2}, {3, 0}},
                  {{0, 2}, {3, 0}, {2, 1}}}),
    [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

TEST_F(MatchingStages, MatrixHoldsOnlyTheLastSolve) {
    // Level 0 fills a 3 x 1 matrix; the global stage then solves 2 x 1 over the remaining
    // detections and the Tentative track. Each solve starts from a cleared matrix.
    const int confirmed = AddTrack(kTrackBox, Confirmed, 1);
    const int tentative = AddTrack(Ltrb(4, 0, 14, 10), Tentative, 1);
    BBoxes dets = trackerutil::List({Ltrb(0, 0, 10, 10), Ltrb(3, 0, 13, 10), Ltrb(5, 1, 15, 11)});
    t->CascadeMatching(&dets);
    ExpectPairs({{0, confirmed}});
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) ASSERT_EQ(t->m_cost_matrix[i][j], 0.0f) << i << "," << j;
    t->KMMatching(&dets);
    const float s1 = Score(dets.boxes[1], tentative);
    const float s2 = Score(dets.boxes[2], tentative);
    ASSERT_GT(s1, 0.0f);
    ASSERT_GT(s2, 0.0f);
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) {
            const float want = (j == 0 && i == 0) ? s1 : (j == 0 && i == 1) ? s2 : 0.0f;
            ASSERT_EQ(t->m_cost_matrix[i][j], want) << i << "," << j;
        }
    }
    ExpectPairs({{0, confirmed}, {1, tentative}});
}

// The matrix after the stages holds exactly the cells of the last fill, or nothing when the
// last solve had no candidates: cells of earlier, larger fills do not survive.
bool OnlyCells(const SORTracker& t, const std::vector<std::vector<float>>& cells) {
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) {
            const bool inside = i < static_cast<int>(cells.size()) &&
                                j < static_cast<int>(cells[static_cast<size_t>(i)].size());
            const float want =
                inside ? cells[static_cast<size_t>(i)][static_cast<size_t>(j)] : 0.0f;
            if (!SameBits(t.m_cost_matrix[i][j], want)) {
                ADD_FAILURE() << "cell " << i << "," << j << ": " << t.m_cost_matrix[i][j] << " vs "
                              << want;
                return false;
            }
        }
    }
    return true;
}

TEST_F(MatchingStages, GlobalStageWithoutCandidatesLeavesMatrixClear) {
    // The last cascade level pairs the only detection, so the global stage has no row.
    const int slot = AddTrack(kTrackBox, Confirmed, 30);
    BBoxes dets = trackerutil::List({Ltrb(1, 0, 11, 10)});
    t->CascadeMatching(&dets);
    ExpectPairs({{0, slot}});
    EXPECT_TRUE(OnlyCells(*t, {{Score(dets.boxes[0], slot)}}));
    t->KMMatching(&dets);
    EXPECT_TRUE(OnlyCells(*t, {}));
}

TEST_F(MatchingStages, SmallerSolveAfterLargerOneClearsTheRest) {
    // Last level: 4 detections x 3 tracks, three pairs; the global stage then solves 1 x 1
    // with the fourth detection and the Tentative track. Non-overlapping pairs score below 0,
    // so every cell of the larger fill is non-zero.
    const int p1 = AddTrack(Ltrb(0, 0, 10, 10), Confirmed, 30);
    const int p2 = AddTrack(Ltrb(100, 0, 110, 10), Confirmed, 30);
    const int p3 = AddTrack(Ltrb(200, 0, 210, 10), Confirmed, 30);
    const int tent = AddTrack(Ltrb(300, 0, 310, 10), Tentative, 1);
    BBoxes dets = trackerutil::List(
        {Ltrb(1, 0, 11, 10), Ltrb(203, 0, 213, 10), Ltrb(101, 0, 111, 10), Ltrb(301, 0, 311, 10)});
    t->CascadeMatching(&dets);
    ExpectPairs({{0, p1}, {1, p3}, {2, p2}});
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) ASSERT_NE(t->m_cost_matrix[i][j], 0.0f) << i << "," << j;
    t->KMMatching(&dets);
    ExpectPairs({{0, p1}, {1, p3}, {2, p2}, {3, tent}});
    EXPECT_TRUE(OnlyCells(*t, {{Score(dets.boxes[3], tent)}}));
}

TEST_F(MatchingStages, FullPoolAgainstFullFrame) {
    // 100 Confirmed tracks spread over the levels and 100 detections, each near one track, in
    // reverse order: every detection finds its own track.
    for (int k = 0; k < 100; ++k) AddTrack(trackerutil::GridBox(k), Confirmed, 1 + k % 35);
    BBoxes dets = trackerutil::List({});
    for (int k = 99; k >= 0; --k)
        dets.boxes[dets.count++] = trackerutil::Moved(trackerutil::GridBox(k), 1, 1, k);
    t->CascadeMatching(&dets);
    t->KMMatching(&dets);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(DetState(i), 99 - i);
        EXPECT_EQ(TrkState(99 - i), i);
    }
}

}  // namespace
