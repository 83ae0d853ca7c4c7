// vqsort-track's scoring: the assignment solver against an exhaustive search, and every metric
// (HOTA included) on small scenes worked out by hand.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/AllocHooks.h"
#include "SplitMix64.h"
#include "TempDir.h"
#include "assignment.h"
#include "metrics.h"

using namespace vqtrack;

namespace {

// ---------------------------------------------------------------------------------------------
// The solver

struct Best {
    int pairs;
    int64_t cost;
    std::vector<int> cols;  // per row, -1 unpaired
};

// Rows in order; unpaired ranks after every column.
bool RowOrderBefore(const std::vector<int>& a, const std::vector<int>& b, int cols) {
    for (size_t i = 0; i < a.size(); ++i) {
        const int ra = a[i] < 0 ? cols : a[i], rb = b[i] < 0 ? cols : b[i];
        if (ra != rb) return ra < rb;
    }
    return false;
}

// Every partial matching, kept by the documented order: most pairs, least cost, first in
// row order.
Best Exhaustive(int rows, int cols, const std::vector<int64_t>& cost) {
    Best best{-1, 0, {}};
    std::vector<int> cur(static_cast<size_t>(rows), -1);
    std::vector<char> used(static_cast<size_t>(cols), 0);
    std::function<void(int, int, int64_t)> walk = [&](int i, int pairs, int64_t total) {
        if (i == rows) {
            const bool better =
                pairs > best.pairs || (pairs == best.pairs && total < best.cost) ||
                (pairs == best.pairs && total == best.cost && RowOrderBefore(cur, best.cols, cols));
            if (better) best = Best{pairs, total, cur};
            return;
        }
        walk(i + 1, pairs, total);
        for (int j = 0; j < cols; ++j) {
            const int64_t c = cost[static_cast<size_t>(i) * cols + j];
            if (used[j] || c == kNoPair) continue;
            used[j] = 1;
            cur[i] = j;
            walk(i + 1, pairs + 1, total + c);
            cur[i] = -1;
            used[j] = 0;
        }
    };
    walk(0, 0, 0);
    return best;
}

TEST(MetricsAssignment, HandCasesFollowTheDocumentedOrder) {
    constexpr int64_t X = kNoPair;
    struct Case {
        const char* what;
        int rows, cols;
        std::vector<int64_t> cost;
        std::vector<int> expect;
    } cases[] = {
        {"all equal: row i takes column i", 3, 3, {5, 5, 5, 5, 5, 5, 5, 5, 5}, {0, 1, 2}},
        {"one row, two equal columns: the lower", 1, 2, {7, 7}, {0}},
        {"two rows want one column: the first row", 2, 1, {4, 4}, {0, -1}},
        {"the cheaper total wins over row order", 2, 2, {1, 2, 1, 9}, {1, 0}},
        {"more pairs win over a cheaper single pair", 2, 2, {0, 100, 50, X}, {1, 0}},
        {"a tie of totals: row 0 takes its lower column", 2, 3, {3, 1, 1, 1, 3, 3}, {1, 0}},
        {"unpaired ranks last: row 0 pairs when some optimum lets it", 2, 2, {X, 6, X, 6}, {1, -1}},
        {"no cell may pair", 2, 2, {X, X, X, X}, {-1, -1}},
        {"two independent groups",
         4,
         4,
         {2, 2, X, X, 2, 2, X, X, X, X, 1, 0, X, X, 0, 1},
         {0, 1, 3, 2}},
        {"no rows", 0, 3, {}, {}},
        {"no columns", 2, 0, {}, {-1, -1}},
    };
    for (const Case& c : cases) {
        std::vector<int> pairs;
        ASSERT_TRUE(SolveAssignment(c.rows, c.cols, c.cost, &pairs)) << c.what;
        EXPECT_EQ(pairs, c.expect) << c.what;
    }
}

TEST(MetricsAssignment, AgreesWithExhaustiveSearchOnRandomMatrices) {
    // Few distinct costs make ties common; some cells may not pair.
    uint64_t state = 12345;
    auto next = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>(state >> 33);
    };
    for (int trial = 0; trial < 3000; ++trial) {
        const int rows = next() % 7, cols = next() % 7;
        const int levels = 1 + next() % 4;
        const int blocked = next() % 4;  // in quarters
        std::vector<int64_t> cost(static_cast<size_t>(rows) * cols);
        for (int64_t& c : cost)
            c = next() % 4 < blocked ? kNoPair : static_cast<int64_t>(next() % levels) * 1000;
        std::vector<int> pairs;
        ASSERT_TRUE(SolveAssignment(rows, cols, cost, &pairs));
        const Best want = Exhaustive(rows, cols, cost);
        ASSERT_EQ(pairs, want.cols) << "trial " << trial << ": " << rows << " x " << cols;
    }
}

TEST(MetricsAssignment, DenseSolverReachesTheLeastTotalOnEveryShape) {
    uint64_t state = 777;
    auto next = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>(state >> 33);
    };
    for (int trial = 0; trial < 2000; ++trial) {
        const int rows = next() % 7, cols = next() % 7;
        std::vector<int64_t> cost(static_cast<size_t>(rows) * cols);
        for (int64_t& c : cost) c = next() % 5;
        std::vector<int> pairs;
        ASSERT_TRUE(SolveDenseAssignment(rows, cols, cost, &pairs));
        ASSERT_EQ(pairs.size(), static_cast<size_t>(rows));
        std::vector<char> used(static_cast<size_t>(cols), 0);
        int count = 0;
        int64_t total = 0;
        for (int i = 0; i < rows; ++i) {
            if (pairs[i] < 0) continue;
            ASSERT_LT(pairs[i], cols);
            ASSERT_FALSE(used[pairs[i]]) << "column twice, trial " << trial;
            used[pairs[i]] = 1;
            ++count;
            total += cost[static_cast<size_t>(i) * cols + pairs[i]];
        }
        const Best want = Exhaustive(rows, cols, cost);
        EXPECT_EQ(count, want.pairs) << "trial " << trial;
        EXPECT_EQ(total, want.cost) << "trial " << trial << ": " << rows << " x " << cols;
    }
    std::vector<int> pairs = {42};
    EXPECT_FALSE(SolveDenseAssignment(1, 1, {kNoPair}, &pairs));
    EXPECT_FALSE(SolveDenseAssignment(2, 1, {1}, &pairs));
    EXPECT_EQ(pairs, std::vector<int>{42});
}

// The sparse solver's pairs: each row and column once, along cells only; their gains add up to
// `total`.
void ExpectConsistentPairs(int cols, const std::vector<SparseCell>& cells,
                           const std::vector<int>& pairs, int64_t total, const char* what) {
    std::vector<char> used(static_cast<size_t>(cols), 0);
    int64_t sum = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i] < 0) continue;
        ASSERT_FALSE(used[pairs[i]]) << what;
        used[pairs[i]] = 1;
        bool found = false;
        for (const SparseCell& c : cells)
            if (c.row == static_cast<int>(i) && c.col == pairs[i]) {
                sum += c.gain;
                found = true;
            }
        ASSERT_TRUE(found) << what << ": row " << i << " paired off its cells";
    }
    EXPECT_EQ(sum, total) << what;
}

TEST(MetricsAssignment, SparseSolverGainsWhatTheDenseSolverGains) {
    // The dense solver on the whole rectangle (a pair without a cell gains 0) is the reference:
    // the identity scores took it before they took the sparse one. Few gain levels make ties.
    uint64_t state = 4242;
    auto next = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>(state >> 33);
    };
    for (int trial = 0; trial < 3000; ++trial) {
        const bool big = trial % 10 == 0;
        const int rows = big ? 20 + next() % 40 : next() % 8;
        const int cols = big ? 20 + next() % 40 : next() % 8;
        const int levels = 1 + next() % 5;
        const int density = 1 + next() % 8;  // in eighths; sparse when big
        std::vector<SparseCell> cells;
        std::vector<int64_t> gain(static_cast<size_t>(rows) * cols, 0);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                if (next() % (big ? 64 : 8) < density) {
                    const int64_t g = 1 + next() % levels;
                    cells.push_back(SparseCell{i, j, g});
                    gain[static_cast<size_t>(i) * cols + j] = g;
                }
        int64_t most = 0;
        for (int64_t g : gain) most = std::max(most, g);
        std::vector<int64_t> cost(gain.size());
        for (size_t k = 0; k < gain.size(); ++k) cost[k] = most - gain[k];
        std::vector<int> dense;
        ASSERT_TRUE(SolveDenseAssignment(rows, cols, cost, &dense));
        int64_t want = 0;
        for (int i = 0; i < rows; ++i)
            if (dense[i] >= 0) want += gain[static_cast<size_t>(i) * cols + dense[i]];
        int64_t total = -1;
        std::vector<int> pairs;
        ASSERT_TRUE(SolveSparseMaxGain(rows, cols, cells, kMaxSparseWork, &total, &pairs, nullptr));
        ASSERT_EQ(total, want) << "trial " << trial << ": " << rows << " x " << cols;
        ASSERT_EQ(pairs.size(), static_cast<size_t>(rows));
        ExpectConsistentPairs(cols, cells, pairs, total, "random");
    }
}

TEST(MetricsAssignment, SparseSolverRefusesAGroupBeyondItsWorkAndBadCells) {
    // Rows 0-2 and columns 0-2 linked by five cells (work 3 x 5 = 15); row 3 with column 3 apart.
    const std::vector<SparseCell> cells = {{0, 0, 2}, {0, 1, 3}, {1, 1, 2},
                                           {2, 1, 9}, {2, 2, 1}, {3, 3, 4}};
    int64_t total = -1;
    std::vector<int> pairs = {42};
    SparseGroupSize refused{};
    EXPECT_FALSE(SolveSparseMaxGain(4, 4, cells, 14, &total, &pairs, &refused));
    EXPECT_EQ(refused.rows, 3);
    EXPECT_EQ(refused.cols, 3);
    EXPECT_EQ(refused.cells, 5);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(pairs, std::vector<int>{42});
    ASSERT_TRUE(SolveSparseMaxGain(4, 4, cells, 15, &total, &pairs, &refused));
    // 0-0 (2) + 2-1 (9) + 3-3 (4); row 1 stays unpaired (its only column went to row 2).
    EXPECT_EQ(total, 15);
    EXPECT_EQ(pairs, (std::vector<int>{0, -1, 1, 3}));
    const SparseCell bad[] = {{0, 0, 0}, {0, 0, kMaxPairCost + 1}, {4, 0, 1}, {0, -1, 1}};
    for (const SparseCell& b : bad)
        EXPECT_FALSE(SolveSparseMaxGain(4, 4, {b}, kMaxSparseWork, &total, &pairs, nullptr));
    EXPECT_EQ(total, 15);
}

TEST(MetricsAssignment, RefusesCostsOutOfRangeAndWrongSizes) {
    std::vector<int> pairs = {42};
    EXPECT_FALSE(SolveAssignment(1, 1, {kMaxPairCost + 1}, &pairs));
    EXPECT_FALSE(SolveAssignment(1, 1, {-2}, &pairs));
    EXPECT_FALSE(SolveAssignment(2, 2, {1, 2, 3}, &pairs));
    EXPECT_EQ(pairs, std::vector<int>{42});
    EXPECT_TRUE(SolveAssignment(1, 1, {kMaxPairCost}, &pairs));
    EXPECT_EQ(pairs, std::vector<int>{0});
}

// ---------------------------------------------------------------------------------------------
// The metrics. Boxes are 10 x 10 at top 0; a horizontal offset of d gives IoU (10-d)/(10+d):
// d = 2: 0.667, d = 3: 0.538, d = 4: 0.429 (no pair). Objects far apart never interact.

MotRow Box(long frame, long id, double x, double flag = 1) {
    return MotRow{frame, id, x, 0, 10, 10, flag, 0};
}

MetricCounts Score(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                   long frames) {
    MetricCounts c{};
    std::string error;
    EXPECT_TRUE(ScoreSequence(truth, result, frames, &c, &error)) << error;
    return c;
}

// Rows of one object or track: `id` at `x` in frames first..last.
void Path(std::vector<MotRow>* rows, long id, double x, long first, long last) {
    for (long f = first; f <= last; ++f) rows->push_back(Box(f, id, x));
}

TEST(Metrics, ClearCountsOnHandWorkedScenes) {
    struct Case {
        const char* what;
        std::vector<MotRow> truth, result;
        long frames;
        long gt, tp, fp, fn, idsw, frag;
        double mota;
    };
    std::vector<Case> cases;
    {
        // Objects A (x 0) and B (x 100) for four frames; tracks 1 and 2 swap after frame 2.
        Case c{"id swap", {}, {}, 4, 8, 8, 0, 0, 2, 0, 75.0};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.truth, 2, 100, 1, 4);
        Path(&c.result, 1, 0, 1, 2);
        Path(&c.result, 1, 100, 3, 4);
        Path(&c.result, 2, 100, 1, 2);
        Path(&c.result, 2, 0, 3, 4);
        cases.push_back(c);
    }
    {
        // A for five frames; track 1 loses it in frame 3 and finds it again.
        Case c{"fragment, same id", {}, {}, 5, 5, 4, 0, 1, 0, 1, 80.0};
        Path(&c.truth, 1, 0, 1, 5);
        Path(&c.result, 1, 0, 1, 2);
        Path(&c.result, 1, 0, 4, 5);
        cases.push_back(c);
    }
    {
        // The same gap, resumed by another track: a fragment and a switch.
        Case c{"fragment, new id", {}, {}, 5, 5, 4, 0, 1, 1, 1, 60.0};
        Path(&c.truth, 1, 0, 1, 5);
        Path(&c.result, 1, 0, 1, 2);
        Path(&c.result, 2, 0, 4, 5);
        cases.push_back(c);
    }
    {
        // A tracked throughout, and a track on nothing for three frames.
        Case c{"false track", {}, {}, 4, 4, 4, 3, 0, 0, 0, 25.0};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.result, 1, 0, 1, 4);
        Path(&c.result, 9, 300, 2, 4);
        cases.push_back(c);
    }
    {
        // A tracked, B never.
        Case c{"missed object", {}, {}, 5, 10, 5, 0, 5, 0, 0, 50.0};
        Path(&c.truth, 1, 0, 1, 5);
        Path(&c.truth, 2, 100, 1, 5);
        Path(&c.result, 1, 0, 1, 5);
        cases.push_back(c);
    }
    {
        // A box 3 pixels off still pairs (IoU 0.538), 4 pixels off does not (0.429).
        Case c{"IoU threshold", {}, {}, 2, 2, 1, 1, 1, 0, 0, 0.0};
        Path(&c.truth, 1, 0, 1, 2);
        c.result = {Box(1, 1, 3), Box(2, 1, 4)};
        cases.push_back(c);
    }
    {
        // A ground-truth row whose 7th column is 0 is no object: the box on it is a false
        // positive, and the row is not in GT.
        Case c{"zero-flagged ground truth", {}, {}, 2, 1, 1, 1, 0, 0, 0, 0.0};
        c.truth = {Box(1, 1, 0), Box(2, 1, 0, 0)};
        Path(&c.result, 1, 0, 1, 2);
        cases.push_back(c);
    }
    {
        // Frame 1: A pairs with track 1 (IoU 1). Frame 2: track 1 drifts 3 pixels (0.538) and
        // track 2 sits exactly on A; the pair of frame 1 still qualifies and stays. Frame 3:
        // track 1 is 4 pixels off, so A goes to track 2: one switch.
        Case c{"kept pair", {}, {}, 3, 3, 3, 2, 0, 1, 0, 0.0};
        Path(&c.truth, 1, 0, 1, 3);
        c.result = {Box(1, 1, 0), Box(2, 1, 3), Box(2, 2, 0), Box(3, 1, 4), Box(3, 2, 0)};
        c.mota = 100.0 * (1.0 - 3.0 / 3.0);
        cases.push_back(c);
    }
    {
        // The pair is kept from the previous frame only: A is absent in frame 2, so in frame 3
        // the better box (track 2) takes it: a switch and a fragment.
        Case c{"kept pair needs the previous frame", {}, {}, 3, 2, 2, 1, 0, 1, 1, 0.0};
        c.truth = {Box(1, 1, 0), Box(3, 1, 0)};
        c.result = {Box(1, 1, 0), Box(3, 1, 3), Box(3, 2, 0)};
        c.mota = 100.0 * (1.0 - 2.0 / 2.0);
        cases.push_back(c);
    }
    {
        // The same with track 1 still boxed in frame 2 (a false positive there).
        Case c{"kept pair needs the previous frame, track seen in the gap",
               {},
               {},
               3,
               2,
               2,
               2,
               0,
               1,
               1,
               0.0};
        c.truth = {Box(1, 1, 0), Box(3, 1, 0)};
        c.result = {Box(1, 1, 0), Box(2, 1, 0), Box(3, 1, 3), Box(3, 2, 0)};
        c.mota = 100.0 * (1.0 - 3.0 / 2.0);
        cases.push_back(c);
    }
    {
        // A (x 0) could take track 1 (x 0, IoU 1) or track 2 (x -3, 0.538); B (x 3) only
        // track 1 (0.538). Taking the best box first would leave B unpaired; the assignment
        // pairs both.
        Case c{"most pairs", {}, {}, 1, 2, 2, 0, 0, 0, 0, 100.0};
        c.truth = {Box(1, 1, 0), Box(1, 2, 3)};
        c.result = {Box(1, 1, 0), Box(1, 2, -3)};
        cases.push_back(c);
    }
    {
        // Ties. Frame 1: objects 1 and 2 on one spot, tracks 5 and 7 on the same spot: four
        // equal pairings, and the rule pairs the lower object id with the lower track id
        // (1-5, 2-7). Frame 2: object 1 has track 7, object 2 track 5 (far apart): both
        // switch. Had the tie gone 1-7, 2-5, there would be no switch.
        Case c{"tie rule", {}, {}, 2, 4, 4, 0, 0, 2, 0, 50.0};
        c.truth = {Box(1, 1, 0), Box(1, 2, 0), Box(2, 1, 0), Box(2, 2, 100)};
        c.result = {Box(1, 7, 0), Box(1, 5, 0), Box(2, 7, 0), Box(2, 5, 100)};
        cases.push_back(c);
    }
    {
        // A mirror-image tie: objects at x 0 and 2, tracks 5 and 7 both at x 1 (all four
        // IoUs 9/11). Again 1-5 and 2-7, shown by the switches in frame 2.
        Case c{"mirror tie", {}, {}, 2, 4, 4, 0, 0, 2, 0, 50.0};
        c.truth = {Box(1, 2, 2), Box(1, 1, 0), Box(2, 1, 0), Box(2, 2, 100)};
        c.result = {Box(1, 5, 1), Box(1, 7, 1), Box(2, 7, 0), Box(2, 5, 100)};
        cases.push_back(c);
    }
    {
        // Frames past the range are not scored, and an empty range scores nothing.
        Case c{"frame range", {}, {}, 2, 2, 2, 0, 0, 0, 0, 100.0};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.result, 1, 0, 1, 3);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const MetricCounts m = Score(c.truth, c.result, c.frames);
        EXPECT_EQ(m.gt, c.gt) << c.what;
        EXPECT_EQ(m.tp, c.tp) << c.what;
        EXPECT_EQ(m.fp, c.fp) << c.what;
        EXPECT_EQ(m.fn, c.fn) << c.what;
        EXPECT_EQ(m.idsw, c.idsw) << c.what;
        EXPECT_EQ(m.frag, c.frag) << c.what;
        EXPECT_NEAR(ScoresOf(m).mota, c.mota, 1e-9) << c.what;
    }
}

TEST(Metrics, MotpIsTheMeanIoUOfThePairsInPercent) {
    // Kept-pair scene: pairs of IoU 1, 7/13 and 1.
    std::vector<MotRow> truth;
    Path(&truth, 1, 0, 1, 3);
    const std::vector<MotRow> result = {Box(1, 1, 0), Box(2, 1, 3), Box(2, 2, 0), Box(3, 1, 4),
                                        Box(3, 2, 0)};
    const MetricCounts m = Score(truth, result, 3);
    EXPECT_NEAR(ScoresOf(m).motp, 100.0 * (1.0 + 7.0 / 13.0 + 1.0) / 3.0, 1e-9);
}

TEST(Metrics, MostlyTrackedAndLostBoundaries) {
    // One object over `frames` frames, paired in the first `paired`.
    struct Case {
        long frames, paired;
        long mt, pt, ml;
    } cases[] = {
        {5, 5, 1, 0, 0},  {5, 4, 1, 0, 0},   // 80 %: mostly tracked
        {4, 3, 0, 1, 0},                     // 75 %
        {5, 3, 0, 1, 0},  {10, 3, 0, 1, 0},  // 30 %
        {5, 1, 0, 1, 0},  {10, 2, 0, 1, 0},  // 20 %: still partly tracked
        {10, 1, 0, 0, 1}, {6, 1, 0, 0, 1},   // below 20 %: mostly lost
        {1, 0, 0, 0, 1},  {1, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<MotRow> truth, result;
        Path(&truth, 1, 0, 1, c.frames);
        Path(&result, 1, 0, 1, c.paired);
        const MetricCounts m = Score(truth, result, c.frames);
        EXPECT_EQ(m.gt_ids, 1);
        EXPECT_EQ(m.mt, c.mt) << c.paired << "/" << c.frames;
        EXPECT_EQ(m.pt, c.pt) << c.paired << "/" << c.frames;
        EXPECT_EQ(m.ml, c.ml) << c.paired << "/" << c.frames;
    }
}

TEST(Metrics, IdentityScoresTakeTheBestOneToOneMatchOfWholeTrajectories) {
    // A (x 0) in frames 1-7, B (x 100) in frames 1-3. Track 1 is on A in frames 1-3; track 2
    // is on B in frames 1-3 and on A in frames 4-7. Shared boxes: A-1 3, A-2 4, B-2 3. Giving
    // A its largest share (track 2) would leave B with nothing (4 in all); A-1 with B-2 makes
    // 6. GT 10 and result boxes 10: IDTP 6, IDFP 4, IDFN 4, IDF1 = IDP = IDR = 60 %.
    std::vector<MotRow> truth, result;
    Path(&truth, 1, 0, 1, 7);
    Path(&truth, 2, 100, 1, 3);
    Path(&result, 1, 0, 1, 3);
    Path(&result, 2, 100, 1, 3);
    Path(&result, 2, 0, 4, 7);
    const MetricCounts m = Score(truth, result, 7);
    EXPECT_EQ(m.idtp, 6);
    EXPECT_EQ(m.idfp, 4);
    EXPECT_EQ(m.idfn, 4);
    const MetricScores s = ScoresOf(m);
    EXPECT_NEAR(s.idf1, 60.0, 1e-9);
    EXPECT_NEAR(s.idp, 60.0, 1e-9);
    EXPECT_NEAR(s.idr, 60.0, 1e-9);
    // CLEAR sees one switch (A from track 1 to track 2 in frame 4).
    EXPECT_EQ(m.idsw, 1);
    EXPECT_NEAR(s.mota, 90.0, 1e-9);

    // Unequal sides: a result with no boxes on A at all gives IDP 100, IDR 3/10.
    std::vector<MotRow> only_b;
    Path(&only_b, 4, 100, 1, 3);
    const MetricScores t = ScoresOf(Score(truth, only_b, 7));
    EXPECT_NEAR(t.idp, 100.0, 1e-9);
    EXPECT_NEAR(t.idr, 30.0, 1e-9);
    EXPECT_NEAR(t.idf1, 100.0 * 6.0 / 13.0, 1e-9);
}

TEST(Metrics, IdentityScoresOfAGroundTruthWithThousandsOfIdsLinkedInOneGroup) {
    // 6000 objects and 6000 tracks, each two frames long: object i and track i in frames i and
    // i + 1 on one spot, so that every frame holds two objects and two tracks on it and all of
    // them are linked in one group (36M object-track pairs as a rectangle, beyond what a dense
    // matrix of the group took). Track i is object i: IDTP is every box. The ground truth goes
    // through a file, as the tool reads it.
    constexpr long kIds = 6000;
    std::vector<MotRow> truth, result;
    for (long i = 1; i <= kIds; ++i) {
        Path(&truth, i, 0, i, i + 1);
        Path(&result, 1000000 + i, 0, i, i + 1);
    }
    tempdir::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "gt.txt") << FormatMotRows(truth);
    std::vector<MotRow> read;
    std::string error;
    ASSERT_EQ(ReadGroundTruth(dir / "gt.txt", &read, &error), ReadStatus::kOk) << error;
    MetricCounts m{};
    ASSERT_TRUE(ScoreSequence(read, result, kIds + 1, &m, &error)) << error;
    EXPECT_EQ(m.gt, 2 * kIds);
    EXPECT_EQ(m.idtp, 2 * kIds);
    EXPECT_EQ(m.idfp, 0);
    EXPECT_NEAR(ScoresOf(m).idf1, 100.0, 1e-9);
}

TEST(Metrics, OverallScoresComeFromSummedCountsNotFromAveragedScores) {
    // Sequence 1: 10 boxes, all tracked (MOTA 100). Sequence 2: 2 boxes, both missed (MOTA 0).
    std::vector<MotRow> t1, r1, t2;
    Path(&t1, 1, 0, 1, 10);
    Path(&r1, 1, 0, 1, 10);
    Path(&t2, 1, 0, 1, 2);
    MetricCounts sum{};
    AddCounts(Score(t1, r1, 10), &sum);
    AddCounts(Score(t2, {}, 2), &sum);
    EXPECT_EQ(sum.gt, 12);
    EXPECT_EQ(sum.fn, 2);
    EXPECT_NEAR(ScoresOf(sum).mota, 100.0 * (1.0 - 2.0 / 12.0), 1e-9);  // not 50
    EXPECT_NEAR(ScoresOf(sum).idr, 100.0 * 10.0 / 12.0, 1e-9);
    // Nothing to score at all: every score is finite.
    const MetricScores empty = ScoresOf(MetricCounts{});
    EXPECT_EQ(empty.mota, 100.0);
    EXPECT_EQ(empty.idf1, 0.0);
}

// ---------------------------------------------------------------------------------------------
// HOTA. With one overlap per box in a frame, a pair's alignment sum P counts the frames in which
// the two overlap (IoU / (IoU + IoU - IoU) = 1 each).

struct HotaWant {
    double hota, deta, assa, loca;
};

void ExpectHota(const MetricCounts& m, const HotaWant& want, const char* what) {
    const MetricScores s = ScoresOf(m);
    EXPECT_NEAR(s.hota, want.hota, 1e-9) << what;
    EXPECT_NEAR(s.deta, want.deta, 1e-9) << what;
    EXPECT_NEAR(s.assa, want.assa, 1e-9) << what;
    EXPECT_NEAR(s.loca, want.loca, 1e-9) << what;
}

TEST(Hota, HandWorkedScenes) {
    struct Case {
        const char* what;
        std::vector<MotRow> truth, result;
        long frames;
        HotaWant want;
    };
    std::vector<Case> cases;
    {
        // A (x 0) and B (x 100) tracked exactly for four frames: 100 everywhere.
        Case c{"perfect", {}, {}, 4, {100, 100, 100, 100}};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.truth, 2, 100, 1, 4);
        Path(&c.result, 1, 0, 1, 4);
        Path(&c.result, 2, 100, 1, 4);
        cases.push_back(c);
    }
    {
        // Tracks 1 and 2 swap A and B after frame 2. Every box matches (DetA 1), but each of the
        // four pairs holds 2 of 4 + 4 - 2 frames: AssA 1/3, HOTA sqrt(1/3).
        Case c{"one swap", {}, {}, 4, {100 * std::sqrt(1.0 / 3.0), 100, 100.0 / 3.0, 100}};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.truth, 2, 100, 1, 4);
        Path(&c.result, 1, 0, 1, 2);
        Path(&c.result, 1, 100, 3, 4);
        Path(&c.result, 2, 100, 1, 2);
        Path(&c.result, 2, 0, 3, 4);
        cases.push_back(c);
    }
    {
        // A for four frames, track 1 in frames 1-2 and track 2 in frames 3-4: each pair 2 of
        // 4 + 2 - 2 frames, AssA 1/2.
        Case c{"one fragment", {}, {}, 4, {100 * std::sqrt(0.5), 100, 50, 100}};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.result, 1, 0, 1, 2);
        Path(&c.result, 2, 0, 3, 4);
        cases.push_back(c);
    }
    {
        // A tracked throughout, and a track on nothing for three frames: DetA 4 / (4 + 3).
        Case c{
            "one false track", {}, {}, 4, {100 * std::sqrt(4.0 / 7.0), 100 * 4.0 / 7.0, 100, 100}};
        Path(&c.truth, 1, 0, 1, 4);
        Path(&c.result, 1, 0, 1, 4);
        Path(&c.result, 9, 300, 2, 4);
        cases.push_back(c);
    }
    {
        // Frames 1-3: track 1 on A (x 0), track 2 on B (x 50). Frame 4: A at 20, B at 24, track
        // 1 at 23, track 2 at 21, so each track is closer to the other object (IoU 9/11 against
        // 7/13). The alignment of A-1 and B-2, 505/739, outweighs that of the crossed pairs
        // (0.057): the matching keeps A-1 and B-2 at IoU 7/13, which clears alpha up to 0.50
        // only. Matching by IoU would have crossed them. At alpha <= 0.50: DetA = AssA = 1; above:
        // 6 of 8 + 8 - 6 boxes, and each pair 3 of 4 + 4 - 3 frames, both 0.6.
        const double hota = 100 * (10 + 9 * 0.6) / 19;
        const double loca = 100 * (10 * (6 + 2 * 7.0 / 13.0) / 8 + 9) / 19;
        Case c{"alignment decides over IoU", {}, {}, 4, {hota, hota, hota, loca}};
        Path(&c.truth, 1, 0, 1, 3);
        Path(&c.truth, 2, 50, 1, 3);
        Path(&c.result, 1, 0, 1, 3);
        Path(&c.result, 2, 50, 1, 3);
        c.truth.push_back(Box(4, 1, 20));
        c.truth.push_back(Box(4, 2, 24));
        c.result.push_back(Box(4, 1, 23));
        c.result.push_back(Box(4, 2, 21));
        cases.push_back(c);
    }
    {
        // Nothing to score: every figure 0, as HOTA has no ratio with an empty denominator.
        Case c{"empty", {}, {}, 3, {0, 0, 0, 0}};
        cases.push_back(c);
    }
    for (const Case& c : cases) ExpectHota(Score(c.truth, c.result, c.frames), c.want, c.what);
}

TEST(Hota, ThresholdsRunFrom005To095AndIncludeTheirEdges) {
    // One object (10 x 10 at the origin) and one track over five frames; the track's box is the
    // object's top part, so that IoU = its height / 10: 0.5; 0.5 again at top 3.2, which comes
    // out 0.49999999999999994 in floating point; 0.499; 0.95; 0.049.
    const double tops[] = {0, 3.2, 0, 0, 0};
    const double heights[] = {5, 5, 4.99, 9.5, 0.49};
    std::vector<MotRow> truth, result;
    for (long f = 1; f <= 5; ++f) {
        truth.push_back(Box(f, 1, 0));
        result.push_back(MotRow{f, 1, 0, tops[f - 1], 10, heights[f - 1], 1, 0});
    }
    const MetricCounts m = Score(truth, result, 5);
    // alpha 0.05 .. 0.45: four frames; 0.50: three; 0.55 .. 0.95: one. IoU 0.049 clears none.
    for (int a = 0; a < kHotaAlphas; ++a) {
        const long want = a < 9 ? 4 : a == 9 ? 3 : 1;
        EXPECT_EQ(m.hota_tp[a], want) << "alpha " << (a + 1) / 20.0;
    }
    // A single pair: AssA = DetA = TP / (5 + 5 - TP) at each alpha.
    const double hota = 100 * (9 * 4.0 / 6.0 + 3.0 / 7.0 + 9 * 1.0 / 9.0) / 19;
    const double loca =
        100 * (9 * (0.5 + 0.5 + 0.499 + 0.95) / 4 + (0.5 + 0.5 + 0.95) / 3 + 9 * 0.95) / 19;
    ExpectHota(m, {hota, hota, hota, loca}, "alpha edges");
}

TEST(Hota, SequencesAddTheirCountsPerThreshold) {
    // The swap scene (8 matches, AssA 1/3) and a perfect one (4 matches, AssA 1): AssA weighted
    // by matches is (8/3 + 4) / 12 = 5/9, not the mean 2/3.
    std::vector<MotRow> t1, r1, t2, r2;
    Path(&t1, 1, 0, 1, 4);
    Path(&t1, 2, 100, 1, 4);
    Path(&r1, 1, 0, 1, 2);
    Path(&r1, 1, 100, 3, 4);
    Path(&r1, 2, 100, 1, 2);
    Path(&r1, 2, 0, 3, 4);
    Path(&t2, 1, 0, 1, 4);
    Path(&r2, 1, 0, 1, 4);
    MetricCounts sum{};
    AddCounts(Score(t1, r1, 4), &sum);
    AddCounts(Score(t2, r2, 4), &sum);
    ExpectHota(sum, {100 * std::sqrt(5.0 / 9.0), 100, 100 * 5.0 / 9.0, 100}, "two sequences");
    // A false track in the second sequence lowers DetA through the summed counts: 12 / 15.
    Path(&r2, 9, 300, 2, 4);
    MetricCounts with_false{};
    AddCounts(Score(t1, r1, 4), &with_false);
    AddCounts(Score(t2, r2, 4), &with_false);
    ExpectHota(with_false, {100 * std::sqrt(0.8 * 5.0 / 9.0), 80, 100 * 5.0 / 9.0, 100},
               "two sequences, one false track");
}

// HOTA as defined, written out plainly: every frame's whole S matrix, P and A over every
// object and track, and one dense solve of each whole frame on A x S in units of 2^-32.
MetricCounts PlainHota(const std::vector<MotRow>& truth, const std::vector<MotRow>& result,
                       long frames, int objects, int tracks) {
    MetricCounts c{};
    auto frame_of = [](const std::vector<MotRow>& rows, long f) {
        std::vector<const MotRow*> out;
        for (const MotRow& r : rows)
            if (r.frame == f) out.push_back(&r);
        return out;
    };
    std::vector<double> p(static_cast<size_t>(objects) * tracks, 0.0);
    std::vector<long> object_frames(static_cast<size_t>(objects), 0);
    std::vector<long> track_frames(static_cast<size_t>(tracks), 0);
    std::vector<std::vector<double>> s(static_cast<size_t>(frames) + 1);
    for (long f = 1; f <= frames; ++f) {
        const auto gs = frame_of(truth, f), ts = frame_of(result, f);
        std::vector<double>& m = s[f];
        m.assign(gs.size() * ts.size(), 0.0);
        std::vector<double> row(gs.size(), 0.0), col(ts.size(), 0.0);
        for (size_t i = 0; i < gs.size(); ++i)
            for (size_t j = 0; j < ts.size(); ++j) {
                m[i * ts.size() + j] = BoxIoU(*gs[i], *ts[j]);
                row[i] += m[i * ts.size() + j];
                col[j] += m[i * ts.size() + j];
            }
        for (const MotRow* g : gs) object_frames[g->id] += 1;
        for (const MotRow* t : ts) track_frames[t->id] += 1;
        for (size_t i = 0; i < gs.size(); ++i)
            for (size_t j = 0; j < ts.size(); ++j) {
                const double v = m[i * ts.size() + j];
                if (v > 0) p[gs[i]->id * tracks + ts[j]->id] += v / (row[i] + col[j] - v);
            }
    }
    auto alignment = [&](long i, long j) {
        const double q = p[i * tracks + j];
        return q / (object_frames[i] + track_frames[j] - q);
    };
    std::vector<long> tp_frames(static_cast<size_t>(objects) * tracks * kHotaAlphas, 0);
    for (long f = 1; f <= frames; ++f) {
        const auto gs = frame_of(truth, f), ts = frame_of(result, f);
        c.gt += static_cast<long>(gs.size());
        c.boxes += static_cast<long>(ts.size());
        std::vector<int64_t> cost(gs.size() * ts.size());
        for (size_t i = 0; i < gs.size(); ++i)
            for (size_t j = 0; j < ts.size(); ++j)
                cost[i * ts.size() + j] =
                    kMaxPairCost - std::llround(alignment(gs[i]->id, ts[j]->id) *
                                                s[f][i * ts.size() + j] * kIoUCostScale);
        std::vector<int> pairs;
        EXPECT_TRUE(SolveDenseAssignment(static_cast<int>(gs.size()), static_cast<int>(ts.size()),
                                         cost, &pairs));
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i] < 0) continue;
            const double v = s[f][i * ts.size() + pairs[i]];
            for (int a = 0; a < kHotaAlphas; ++a) {
                if (v <= 0 || v + kHotaAlphaSlack < (a + 1.0) / kHotaAlphaSteps) continue;
                c.hota_tp[a] += 1;
                c.hota_loc[a] += v;
                tp_frames[(gs[i]->id * tracks + ts[pairs[i]]->id) * kHotaAlphas + a] += 1;
            }
        }
    }
    for (long i = 0; i < objects; ++i)
        for (long j = 0; j < tracks; ++j)
            for (int a = 0; a < kHotaAlphas; ++a) {
                const double m = static_cast<double>(tp_frames[(i * tracks + j) * kHotaAlphas + a]);
                c.hota_ass[a] += m * m / (object_frames[i] + track_frames[j] - m);
            }
    return c;
}

TEST(Hota, GroupedMatchingEqualsOneDenseSolveOfEachWholeFrame) {
    // Crowds of boxes at random places and sizes (no two gains equal): frames hold lone pairs,
    // one box against several, two against two, small groups that the scoring solves by trying
    // every set of pairs and groups too large for that.
    splitmix64::SplitMix64 rng(20261225);
    for (int scene = 0; scene < 40; ++scene) {
        const int objects = 2 + static_cast<int>(rng.Next() % 14);
        const int tracks = 2 + static_cast<int>(rng.Next() % 14);
        const long frames = 5 + static_cast<long>(rng.Next() % 20);
        const double spread = 20 + 80 * rng.Uniform();  // small: crowded
        std::vector<MotRow> truth, result;
        for (long f = 1; f <= frames; ++f) {
            for (int side = 0; side < 2; ++side)
                for (long id = 0; id < (side == 0 ? objects : tracks); ++id) {
                    if (rng.Uniform() < 0.2) continue;  // absent in this frame
                    const double x = spread * rng.Uniform(), y = spread / 2 * rng.Uniform();
                    const double w = 8 + 16 * rng.Uniform(), h = 8 + 16 * rng.Uniform();
                    (side == 0 ? truth : result).push_back(MotRow{f, id, x, y, w, h, 1, 0});
                }
        }
        const MetricCounts got = Score(truth, result, frames);
        const MetricCounts want = PlainHota(truth, result, frames, objects, tracks);
        for (int a = 0; a < kHotaAlphas; ++a) {
            ASSERT_EQ(got.hota_tp[a], want.hota_tp[a]) << "scene " << scene << ", alpha " << a;
            ASSERT_NEAR(got.hota_ass[a], want.hota_ass[a], 1e-9) << "scene " << scene;
            ASSERT_NEAR(got.hota_loc[a], want.hota_loc[a], 1e-9) << "scene " << scene;
        }
    }
}

TEST(Metrics, RepeatedIdsInAFrameAreRefused) {
    MetricCounts m{};
    std::string error;
    EXPECT_FALSE(ScoreSequence({Box(3, 7, 0), Box(3, 7, 50)}, {}, 5, &m, &error));
    EXPECT_EQ(error, "ground truth: id 7 twice in frame 3");
    // A zero-flagged row does not count, so it cannot repeat an id.
    EXPECT_TRUE(ScoreSequence({Box(3, 7, 0), Box(3, 7, 50, 0)}, {}, 5, &m, &error)) << error;
    EXPECT_FALSE(ScoreSequence({}, {Box(2, 1, 0), Box(2, 1, 0)}, 5, &m, &error));
    EXPECT_EQ(error, "result: id 1 twice in frame 2");
}

TEST(Metrics, TableAndJsonCarryEveryScore) {
    std::vector<MotRow> truth, result;
    Path(&truth, 1, 0, 1, 4);
    Path(&truth, 2, 100, 1, 4);
    Path(&result, 1, 0, 1, 4);
    const MetricCounts m = Score(truth, result, 4);
    const std::string table = FormatMetricsTable({{"SEQ \"x\"", m}, {"overall", m}});
    EXPECT_EQ(table,
              "           MOTA   MOTP   IDF1    IDP    IDR    IDs      FP      FN      GT    MT"
              "    PT    ML   Frag   HOTA   DetA   AssA   LocA\n"
              "SEQ \"x\"    50.0  100.0   66.7  100.0   50.0      0       0       4       8     1"
              "     0     1      0   70.7   50.0  100.0  100.0\n"
              "overall    50.0  100.0   66.7  100.0   50.0      0       0       4       8     1"
              "     0     1      0   70.7   50.0  100.0  100.0\n");
    const std::string json = FormatMetricsJson({{"SEQ \"x\"", m}}, m);
    const std::string object =
        "{\"MOTA\": 50.000, \"MOTP\": 100.000, \"IDF1\": 66.667, \"IDP\": 100.000, \"IDR\": "
        "50.000, \"IDs\": 0, \"FP\": 0, \"FN\": 4, \"GT\": 8, \"TP\": 4, \"MT\": 1, \"PT\": 0, "
        "\"ML\": 1, \"Frag\": 0, \"GT_IDs\": 2, \"Boxes\": 4, \"IDTP\": 4, \"IDFP\": 0, \"IDFN\": "
        "4, \"HOTA\": 70.711, \"DetA\": 50.000, \"AssA\": 100.000, \"LocA\": 100.000}";
    EXPECT_EQ(json, "{\n  \"sequences\": {\n    \"SEQ \\\"x\\\"\": " + object +
                        "\n  },\n  \"overall\": " + object + "\n}\n");
    EXPECT_EQ(FormatMetricsJson({}, MetricCounts{}).find("\"sequences\": {},"), 4u);
}

// ---------------------------------------------------------------------------------------------
// The mot17 rule. Ground truth with MOT17's columns: class in the 8th (MotRow::x).

MotRow Gt(long frame, long id, double left, double top, double consider, double cls) {
    MotRow r{frame, id, left, top, 10, 10, consider, 0};
    r.x = cls;
    r.y = 1;  // visibility, which no rule reads
    return r;
}

MetricCounts ScoreBy(GtRule rule, const std::vector<MotRow>& truth,
                     const std::vector<MotRow>& result, long frames) {
    MetricCounts c{};
    std::string error;
    EXPECT_TRUE(ScoreSequence(truth, result, frames, &c, &error, rule)) << error;
    return c;
}

TEST(MetricsMot17Rule, EachStepOnHandWorkedFrames) {
    // One frame each. Offsets of 10 x 10 boxes: 1 px sideways gives IoU 9/11 = 0.818, 2 px
    // 0.667, 4 px 0.429 (below 0.5: no pair).
    struct Counts {
        long gt, boxes, tp, fp, fn, dropped;
    };
    struct Case {
        const char* what;
        std::vector<MotRow> truth, result;
        Counts mot15, mot17;
    } cases[] = {
        {"a result box on each distractor class is left out; the pedestrian is scored",
         {Gt(1, 1, 0, 0, 1, 1), Gt(1, 2, 100, 0, 0, 2), Gt(1, 3, 200, 0, 0, 7),
          Gt(1, 4, 300, 0, 0, 8), Gt(1, 5, 400, 0, 0, 12)},
         {Box(1, 1, 0), Box(1, 2, 100), Box(1, 3, 200), Box(1, 4, 300), Box(1, 5, 400)},
         {1, 5, 1, 4, 0, 0},
         {1, 1, 1, 0, 0, 4}},
        {"a distractor flagged 1 is no object under mot17, and still drops its box",
         {Gt(1, 1, 0, 0, 1, 7)},
         {Box(1, 1, 0)},
         {1, 1, 1, 0, 0, 0},
         {0, 0, 0, 0, 0, 1}},
        {"other classes and consider-0 pedestrians drop nothing: their boxes are false "
         "positives, and they are no objects",
         {Gt(1, 1, 0, 0, 1, 3), Gt(1, 2, 100, 0, 0, 1), Gt(1, 3, 200, 0, 1, 1)},
         {Box(1, 1, 0), Box(1, 2, 100), Box(1, 3, 200)},
         {2, 3, 2, 1, 0, 0},
         {1, 3, 1, 2, 0, 0}},
        {"below IoU 0.5 a box does not pair with a distractor and stays a false positive",
         {Gt(1, 1, 0, 0, 0, 8)},
         {Box(1, 1, 4)},
         {0, 1, 0, 1, 0, 0},
         {0, 1, 0, 1, 0, 0}},
        {"a box nearer a pedestrian than a distractor pairs the pedestrian and is scored",
         {Gt(1, 1, 0, 0, 1, 1), Gt(1, 2, 2, 0, 0, 7)},
         {Box(1, 1, 0)},
         {1, 1, 1, 0, 0, 0},
         {1, 1, 1, 0, 0, 0}},
        {"a box nearer the distractor is left out, and the pedestrian is missed",
         {Gt(1, 1, 2, 0, 1, 1), Gt(1, 2, 0, 0, 0, 7)},
         {Box(1, 1, 0)},
         {1, 1, 1, 0, 0, 0},
         {1, 0, 0, 0, 1, 1}},
        {"the largest total IoU, not each box's nearest: box 2 takes the distractor",
         // Box 1 is nearer the distractor (IoU 0.818) than the pedestrian (0.667), but box 2
         // lies on the distractor (1.0): 0.667 + 1.0 beats 0.818 + nothing.
         {Gt(1, 1, 2, 0, 1, 1), Gt(1, 2, 100, 0, 0, 7)},
         {Box(1, 1, 0), MotRow{1, 2, 99, 0, 12, 10, 1, 0}, Box(1, 3, 100)},
         {1, 3, 1, 2, 0, 0},
         {1, 2, 1, 1, 0, 1}},
        {"a tie: a box on a pedestrian and a distractor at one spot pairs the first in file "
         "order",
         {Gt(1, 1, 0, 0, 1, 1), Gt(1, 2, 0, 0, 0, 12)},
         {Box(1, 1, 0)},
         {1, 1, 1, 0, 0, 0},
         {1, 1, 1, 0, 0, 0}},
        {"the same tie, the distractor first in the file: the box is left out",
         {Gt(1, 2, 0, 0, 0, 12), Gt(1, 1, 0, 0, 1, 1)},
         {Box(1, 1, 0)},
         {1, 1, 1, 0, 0, 0},
         {1, 0, 0, 0, 1, 1}},
        {"the class is read as a whole number: 7.9 is class 7, 1.5 a pedestrian",
         {Gt(1, 1, 0, 0, 0, 7.9), Gt(1, 2, 100, 0, 1, 1.5)},
         {Box(1, 1, 0), Box(1, 2, 100)},
         {1, 2, 1, 1, 0, 0},
         {1, 1, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        for (GtRule rule : {GtRule::kMot15, GtRule::kMot17}) {
            const Counts& want = rule == GtRule::kMot15 ? c.mot15 : c.mot17;
            const MetricCounts m = ScoreBy(rule, c.truth, c.result, 1);
            const Counts got{m.gt, m.boxes, m.tp, m.fp, m.fn, m.boxes_dropped};
            EXPECT_EQ(
                std::vector<long>({got.gt, got.boxes, got.tp, got.fp, got.fn, got.dropped}),
                std::vector<long>({want.gt, want.boxes, want.tp, want.fp, want.fn, want.dropped}))
                << c.what << " (" << GtRuleName(rule) << ")";
        }
    }
}

TEST(MetricsMot17Rule, ADroppedBoxCountsNowhereAndPairingIsPerFrame) {
    // Object 1 stands for four frames with track 1 on it. Track 2 lies on a static person
    // (class 7) in frames 1 and 2, and far from everything in frames 3 and 4. Under mot17 its
    // first two boxes vanish: not in FP, not in the identity counts, not in HOTA.
    std::vector<MotRow> truth, result;
    for (long f = 1; f <= 4; ++f) {
        truth.push_back(Gt(f, 1, 0, 0, 1, 1));
        truth.push_back(Gt(f, 2, 100, 0, 0, 7));
        result.push_back(Box(f, 1, 0));
        result.push_back(Box(f, 2, f <= 2 ? 100 : 300));
    }
    const MetricCounts m15 = ScoreBy(GtRule::kMot15, truth, result, 4);
    const MetricCounts m17 = ScoreBy(GtRule::kMot17, truth, result, 4);
    EXPECT_EQ(m15.fp, 4);
    EXPECT_EQ(m17.fp, 2);
    EXPECT_EQ(m17.boxes, 6);
    EXPECT_EQ(m17.boxes_dropped, 2);
    EXPECT_EQ(m17.idfp, 2);
    EXPECT_EQ(m17.idtp, 4);
    // HOTA: 4 true positives of 4 objects' boxes and 6 result boxes at every alpha.
    const MetricScores s = ScoresOf(m17);
    EXPECT_NEAR(s.deta, 100.0 * 4 / 6, 1e-9);
    EXPECT_NEAR(s.assa, 100.0, 1e-9);
    // The rule scores the same rows the same way when given them in any order.
    std::vector<MotRow> reversed(result.rbegin(), result.rend());
    const MetricCounts again = ScoreBy(GtRule::kMot17, truth, reversed, 4);
    EXPECT_EQ(again.fp, m17.fp);
    EXPECT_EQ(again.boxes_dropped, m17.boxes_dropped);
    EXPECT_EQ(again.idtp, m17.idtp);
    // Frames beyond the sequence drop nothing and count as outside.
    result.push_back(Box(5, 2, 100));
    truth.push_back(Gt(5, 2, 100, 0, 0, 7));
    const MetricCounts outside = ScoreBy(GtRule::kMot17, truth, result, 4);
    EXPECT_EQ(outside.boxes_dropped, 2);
    EXPECT_EQ(outside.boxes_outside, 1);
    EXPECT_EQ(outside.gt_outside, 0);  // a distractor is no scored row, inside or not
}

TEST(MetricsMot17Rule, NamesAndJsonRecordTheRule) {
    GtRule rule = GtRule::kMot15;
    EXPECT_TRUE(ParseGtRule("mot17", &rule));
    EXPECT_EQ(rule, GtRule::kMot17);
    EXPECT_TRUE(ParseGtRule("mot15", &rule));
    EXPECT_EQ(rule, GtRule::kMot15);
    for (const char* bad : {"MOT17", "mot16", "", "mot17 "}) EXPECT_FALSE(ParseGtRule(bad, &rule));
    MetricCounts m{};
    m.boxes_dropped = 3;
    const std::string plain = FormatMetricsJson({{"s", m}}, m);
    EXPECT_EQ(plain, FormatMetricsJson({{"s", m}}, m, GtRule::kMot15));
    EXPECT_EQ(plain.find("gt_rule"), std::string::npos);
    EXPECT_EQ(plain.find("Dropped"), std::string::npos);
    const std::string json = FormatMetricsJson({{"s", m}}, m, GtRule::kMot17);
    EXPECT_EQ(json.find("{\n  \"gt_rule\": \"mot17\",\n  \"sequences\": {\n    \"s\": {"), 0u)
        << json;
    EXPECT_NE(json.find("\"LocA\": 0.000, \"Dropped\": 3}\n  },\n  \"overall\": {"),
              std::string::npos)
        << json;
}

// ---------------------------------------------------------------------------------------------
// Large coordinates and large groups

TEST(Metrics, IoUStaysWithinZeroAndOneFarFromTheOrigin) {
    // Far out, left + width rounds: at 1e16 (a step of 2) a width of 11 becomes 12, at 1e17
    // (a step of 16) 10 becomes 16, and at 1e20 the box loses its width entirely.
    struct Case {
        double left, top, width, height;
        double motp;  // of the box scored against itself
        long tp;
    } cases[] = {
        {0, 0, 10, 10, 100, 1},        {1e16, 0, 10, 10, 100, 1},     {1e16, 1e16, 11, 11, 100, 1},
        {1e17, 0, 10, 10, 100, 1},     {-1e17, 5e16, 30, 70, 100, 1}, {1e20, 0, 10, 10, 0, 0},
        {1e300, 1e300, 1e10, 1, 0, 0}, {0, 1e15, 0.5, 0.25, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.left << ", " << c.top << ", " << c.width << " x " << c.height);
        const MotRow box{1, 1, c.left, c.top, c.width, c.height, 1, 0};
        MotRow beside = box;
        beside.id = 2;
        beside.top = c.top + 1e6;  // a second object and track, so that two pairs are made
        const MetricCounts m = Score({box, beside}, {box, beside}, 1);
        const MetricScores s = ScoresOf(m);
        EXPECT_EQ(m.tp, 2 * c.tp);
        EXPECT_NEAR(s.motp, c.motp, 1e-9);
        EXPECT_LE(s.loca, 100.0);
        EXPECT_NEAR(s.loca, c.motp, 1e-9);
        EXPECT_NEAR(s.hota, c.tp ? 100.0 : 0.0, 1e-9);
        EXPECT_NEAR(BoxIoU(box, box), c.motp / 100, 1e-12);
    }
    // Two objects and two tracks on one spot far out, where a width of 10 becomes 16: two
    // boxes with two qualifying pairs each go to the assignment, whose costs 1 - IoU must not
    // be negative (with areas of 10 x 10 the IoU would be 4).
    const double x = 1e17;
    const std::vector<MotRow> truth = {MotRow{1, 1, x, 0, 10, 10, 1, 0},
                                       MotRow{1, 2, x, 0, 10, 10, 1, 0}};
    const std::vector<MotRow> result = {MotRow{1, 7, x, 0, 10, 10, 1, 0},
                                        MotRow{1, 8, x, 0, 10, 10, 1, 0}};
    for (GtRule rule : {GtRule::kMot15, GtRule::kMot17}) {
        MetricCounts m{};
        std::string error;
        ASSERT_TRUE(ScoreSequence(truth, result, 1, &m, &error, rule)) << error;
        if (rule == GtRule::kMot15) {
            EXPECT_EQ(m.tp, 2);
            EXPECT_NEAR(ScoresOf(m).motp, 100.0, 1e-9);
        }
    }
}

TEST(Metrics, AFrameOfThousandsOfBoxesWithOneContestedPairIsPairedInItsGroupsAlone) {
    // One frame: 5 000 objects 20 px apart, each with a track exactly on it, and one more track
    // 2 px off object 1 (IoU 0.667). Object 1 and its two tracks go to the assignment; a
    // matrix of every unpaired box of the frame would be 5 000 x 5 001 cells, 16 bytes each:
    // 400 MB.
    constexpr int kObjects = 5000;
    std::vector<MotRow> truth, result;
    for (int i = 0; i < kObjects; ++i) {
        truth.push_back(MotRow{1, i + 1, 20.0 * i, 0, 10, 10, 1, 0});
        result.push_back(MotRow{1, i + 1, 20.0 * i, 0, 10, 10, 1, 0});
    }
    result.push_back(MotRow{1, kObjects + 1, 2, 0, 10, 10, 1, 0});
    constexpr size_t kBudget = size_t{48} << 20;
    MetricCounts m{};
    bool ok = false, overflowed = false;
    size_t bytes = 0;
    {
        allochooks::FreshPages pages(kBudget);
        if (!pages.Active()) GTEST_SKIP() << "allocations are not diverted in this build";
        std::string error;
        ok = ScoreSequence(truth, result, 1, &m, &error);
        overflowed = pages.Overflowed();
        bytes = pages.Bytes();
    }
    // Checked out here: a failure's record would otherwise be kept in the region's pages.
    EXPECT_FALSE(overflowed) << bytes << " bytes asked for from the budget";
    ASSERT_TRUE(ok);
    // Object 1 keeps its exact track (the least total 1 - IoU), the extra track is left over.
    EXPECT_EQ(m.tp, kObjects);
    EXPECT_EQ(m.fp, 1);
    EXPECT_EQ(m.fn, 0);
    EXPECT_NEAR(ScoresOf(m).motp, 100.0, 1e-9);
}

TEST(Hota, ALinkedGroupBeyondTheDenseLimitIsRefusedBeforeItsMatricesAreMade) {
    // One frame: a row of 12 295 ground-truth boxes 10 px apart and 1 366 result boxes 100 px
    // wide, 90 px apart, each over ten of them and sharing one with the next: one group linked
    // by IoUs of 0.1 or less (no CLEAR or identity pairs), 16.8 million cells, beyond
    // kMaxDenseCells. Its dense matrices would take 12 bytes a cell, 201 MB.
    constexpr int kTracks = 1366;
    constexpr int kObjects = 9 * kTracks + 1;
    static_assert(static_cast<size_t>(kObjects) * kTracks > kMaxDenseCells, "beyond the limit");
    std::vector<MotRow> truth, result;
    for (int i = 0; i < kObjects; ++i) truth.push_back(MotRow{1, i + 1, 10.0 * i, 0, 10, 10, 1, 0});
    for (int j = 0; j < kTracks; ++j)
        result.push_back(MotRow{1, j + 1, 90.0 * j, 0, 100, 10, 1, 0});
    // Everything the scoring allocates, freed or not, fits in far less.
    constexpr size_t kBudget = size_t{48} << 20;
    const std::string refused =
        "a frame has too many overlapping boxes for HOTA's matching: a group of " +
        std::to_string(kObjects) + " ground-truth and " + std::to_string(kTracks) +
        " result boxes linked by overlaps, and a group may hold at most 16777216 (ground truth "
        "x result) pairs";
    MetricCounts m{};
    bool ok = true, said = false, overflowed = false;
    size_t bytes = 0;
    {
        allochooks::FreshPages pages(kBudget);
        if (!pages.Active()) GTEST_SKIP() << "allocations are not diverted in this build";
        // The message is compared here: its storage goes with the region.
        std::string error;
        ok = ScoreSequence(truth, result, 1, &m, &error);
        said = error == refused;
        overflowed = pages.Overflowed();
        bytes = pages.Bytes();
    }
    // Checked out here: a failure's record would otherwise be kept in the region's pages.
    EXPECT_FALSE(overflowed) << bytes << " bytes asked for from the budget";
    EXPECT_FALSE(ok);
    EXPECT_TRUE(said) << refused;
}

// ---------------------------------------------------------------------------------------------
// The committed reference: tests/data/scoring-reference, a generated tree scored once by the
// common evaluator's metric classes for both rules (generate.py says how).

// The numbers of a JSON text of objects and numbers, by path: {"a": {"b": 1}} gives "a/b" = 1.
// False on anything else (arrays, strings as values, bad syntax).
class FlatJson {
public:
    bool Parse(const std::string& text) {
        text_ = text;
        at_ = 0;
        return Value("") && (Blank(), at_ == text_.size());
    }
    const std::map<std::string, double>& numbers() const { return numbers_; }

private:
    void Blank() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    bool Key(std::string* key) {
        Blank();
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        const size_t end = text_.find('"', at_ + 1);
        if (end == std::string::npos) return false;
        *key = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return true;
    }
    bool Value(const std::string& path) {
        Blank();
        if (at_ < text_.size() && text_[at_] == '{') {
            ++at_;
            Blank();
            if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
            for (;;) {
                std::string key;
                if (!Key(&key)) return false;
                Blank();
                if (at_ >= text_.size() || text_[at_++] != ':') return false;
                if (!Value(path.empty() ? key : path + "/" + key)) return false;
                Blank();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < text_.size() && text_[at_++] == '}';
            }
        }
        const char* begin = text_.c_str() + at_;
        char* end = nullptr;
        const double v = std::strtod(begin, &end);
        if (end == begin) return false;
        at_ += static_cast<size_t>(end - begin);
        numbers_[path] = v;
        return true;
    }
    std::string text_;
    size_t at_ = 0;
    std::map<std::string, double> numbers_;
};

TEST(MetricsReference, TheGeneratedTreeScoresAsTheCommonEvaluatorScoredIt) {
    const char* source = std::getenv("VQSORT_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VQSORT_SOURCE_DIR names the source tree (ctest sets it)";
    const std::string root = std::string(source) + "/tests/data/scoring-reference";
    std::ifstream in(root + "/expected.json");
    ASSERT_TRUE(in.good()) << root;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FlatJson json;
    ASSERT_TRUE(json.Parse(text));
    const std::map<std::string, double>& want = json.numbers();
    const char* const kSequences[] = {"synth-a", "synth-b", "synth-c"};
    for (GtRule rule : {GtRule::kMot15, GtRule::kMot17}) {
        MetricCounts all{};
        std::vector<std::pair<std::string, MetricCounts>> scored;
        for (const char* seq : kSequences) {
            std::vector<MotRow> truth, result;
            SeqInfo info{};
            std::string error;
            const std::string dir = root + "/gt/" + seq;
            ASSERT_EQ(ReadGroundTruth(dir + "/gt.txt", &truth, &error), ReadStatus::kOk) << error;
            ASSERT_EQ(ReadMotFile(root + "/results/" + seq + ".txt", &result, &error),
                      ReadStatus::kOk)
                << error;
            ASSERT_EQ(ReadSeqInfo(dir + "/seqinfo.ini", &info, &error), ReadStatus::kOk) << error;
            MetricCounts c{};
            ASSERT_TRUE(ScoreSequence(truth, result, info.length, &c, &error, rule)) << error;
            AddCounts(c, &all);
            scored.emplace_back(std::string("sequences/") + seq, c);
        }
        scored.emplace_back("all", all);
        for (const auto& e : scored) {
            const std::string at = std::string(GtRuleName(rule)) + "/" + e.first + "/";
            SCOPED_TRACE(at);
            const MetricCounts& c = e.second;
            const MetricScores s = ScoresOf(c);
            // LocA at a threshold without true positives is 0 here and 1 there (docs/metrics.md,
            // where evaluators differ): the synthetic boxes leave 0.95 empty in some sequences.
            int empty_alphas = 0;
            for (int a = 0; a < kHotaAlphas; ++a) empty_alphas += c.hota_tp[a] == 0;
            const std::pair<const char*, double> scores[] = {
                {"HOTA", s.hota}, {"DetA", s.deta},
                {"AssA", s.assa}, {"LocA", s.loca + 100.0 * empty_alphas / kHotaAlphas},
                {"MOTA", s.mota}, {"MOTP", s.motp},
                {"IDF1", s.idf1}};
            for (const auto& k : scores) {
                ASSERT_EQ(want.count(at + k.first), 1u) << k.first;
                EXPECT_NEAR(k.second, want.at(at + k.first), 0.01) << k.first;
            }
            const std::pair<const char*, long> counts[] = {
                {"IDs", c.idsw}, {"FP", c.fp},     {"FN", c.fn},     {"TP", c.tp},
                {"ML", c.ml},    {"IDTP", c.idtp}, {"IDFP", c.idfp}, {"IDFN", c.idfn}};
            for (const auto& k : counts) {
                ASSERT_EQ(want.count(at + k.first), 1u) << k.first;
                EXPECT_EQ(k.second, static_cast<long>(want.at(at + k.first))) << k.first;
            }
            // Two documented corners. An object paired in exactly 4/5 of its frames is mostly
            // tracked here and partly tracked there. A frame without any scored box on one
            // side ends every object's run of pairs here, and there leaves them to the next
            // frame: only synth-b has such frames (3 without result boxes), and only there
            // Frag may be higher here.
            const long frag = static_cast<long>(want.at(at + "Frag"));
            if (e.first == "sequences/synth-b" || e.first == "all") {
                EXPECT_GE(c.frag, frag);
            } else {
                EXPECT_EQ(c.frag, frag);
            }
            EXPECT_EQ(c.mt + c.pt, static_cast<long>(want.at(at + "MT") + want.at(at + "PT")));
            EXPECT_GE(c.mt, static_cast<long>(want.at(at + "MT")));
        }
    }
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
