// The labelled Kuhn-Munkres variant: its documented results, its rejected inputs, one search
// step by hand, and agreement with the plain tracker's solver on many matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "support/PlainTracker.h"

namespace {

constexpr int kDim = 100;
constexpr int kSentinel = 77;

struct Weights {
    float w[kDim][kDim];
    Weights() { std::memset(w, 0, sizeof(w)); }
    explicit Weights(const std::vector<std::vector<float>>& cells) : Weights() {
        for (size_t i = 0; i < cells.size(); ++i)
            for (size_t j = 0; j < cells[i].size(); ++j) w[i][j] = cells[i][j];
    }
};

void FillSentinel(int* match) {
    for (int i = 0; i < kDim; ++i) match[i] = kSentinel;
}

struct KmCase {
    const char* name;
    int rows;
    int cols;
    std::vector<std::vector<float>> cells;
    std::vector<int> match;  // first `rows` entries
    float total;             // the chosen cells summed in row order, in float
};

class KuhnMunkresCases : public testing::TestWithParam<KmCase> {};

TEST_P(KuhnMunkresCases, MatchAndTotal) {
    const KmCase& c = GetParam();
    Weights m(c.cells);
    int match[kDim];
    FillSentinel(match);
    const float total = KuhnMunkresMatch(m.w, c.rows, c.cols, match);
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(match[i], c.match[i]) << "row " << i;
    // Entries past `rows` are -1 whatever they held.
    for (int i = c.rows; i < kDim; ++i) ASSERT_EQ(match[i], -1) << "entry " << i;
    EXPECT_EQ(total, c.total);
    // The matrix is only read.
    Weights again(c.cells);
    EXPECT_EQ(std::memcmp(m.w, again.w, sizeof(m.w)), 0);
}

const float kAboveInf = 2.0e9f;

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, KuhnMunkresCases,
    testing::Values(
        KmCase{"HeavierColumn", 1, 2, {{0.3f, 0.7f}}, {1}, 0.0f + 0.7f},
        KmCase{"TieTakesFirstColumn", 1, 2, {{0.5f, 0.5f}}, {0}, 0.0f + 0.5f},
        KmCase{
            "SecondSearchReroutes", 2, 2, {{0.9f, 0.8f}, {0.8f, 0.1f}}, {1, 0}, 0.0f + 0.8f + 0.8f},
        KmCase{"EarlierRowKeepsSingleColumn", 2, 1, {{0.51f}, {0.52f}}, {0, -1}, 0.0f + 0.51f},
        KmCase{"EqualRowsFirstWins", 2, 1, {{0.5f}, {0.5f}}, {0, -1}, 0.0f + 0.5f},
        KmCase{"RowWithoutFreeColumnSkipped",
               3,
               2,
               {{0.9f, 0.0f}, {0.8f, 0.0f}, {0.0f, 0.3f}},
               {0, -1, 1},
               0.0f + 0.9f + 0.3f},
        KmCase{"NoPositiveCell", 2, 2, {{0.0f, -0.3f}, {-0.2f, 0.0f}}, {-1, -1}, 0.0f},
        KmCase{"CellAboveInfIsNoEdge",
               2,
               2,
               {{kAboveInf, 0.4f}, {0.5f, 0.3f}},
               {1, 0},
               0.0f + 0.4f + 0.5f},
        KmCase{"CellAtInfIsNoEdge", 1, 2, {{KM_INF, 0.25f}}, {1}, 0.0f + 0.25f},
        KmCase{"OnlyCellAboveInf", 1, 1, {{kAboveInf}}, {-1}, 0.0f},
        KmCase{"NotANumberIsNoEdge",
               1,
               2,
               {{std::numeric_limits<float>::quiet_NaN(), 0.6f}},
               {1},
               0.0f + 0.6f},
        KmCase{"FourthRowExhaustsAttempts",
               4,
               4,
               {{0.12f, 0.82f, 0.53f, 0.19f},
                {0.93f, 0.86f, 0.19f, 0.49f},
                {0.51f, 0.55f, 0.5f, 0.07f},
                {0.79f, 0.36f, 0.59f, 0.04f}},
               {1, 0, 2, -1},
               0.0f + 0.82f + 0.93f + 0.5f},
        KmCase{
            "CellsOutsideRowsAndColsIgnored", 1, 1, {{0.2f, 0.9f}, {0.9f, 0.9f}}, {0}, 0.0f + 0.2f},
        KmCase{"ThreeRowsClearRest",
               3,
               3,
               {{0.6f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.7f}, {0.0f, 0.8f, 0.0f}},
               {0, 2, 1},
               0.0f + 0.6f + 0.7f + 0.8f}),
    [](const testing::TestParamInfo<KmCase>& info) { return std::string(info.param.name); });

TEST(KuhnMunkres, FourByFourFallsShortOfTheBestAssignment) {
    // The variant is not an optimal solver: this matrix has an assignment worth 2.60.
    Weights m({{0.12f, 0.82f, 0.53f, 0.19f},
               {0.93f, 0.86f, 0.19f, 0.49f},
               {0.51f, 0.55f, 0.5f, 0.07f},
               {0.79f, 0.36f, 0.59f, 0.04f}});
    int match[kDim];
    const float total = KuhnMunkresMatch(m.w, 4, 4, match);
    EXPECT_NEAR(total, 2.25f, 1e-6f);
    EXPECT_NEAR(m.w[0][1] + m.w[1][3] + m.w[2][2] + m.w[3][0], 2.60f, 1e-6f);
}

struct RejectCase {
    const char* name;
    int rows;
    int cols;
    bool null_match;
};

class KuhnMunkresRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(KuhnMunkresRejects, ReturnsZeroAndLeavesMatch) {
    const RejectCase& c = GetParam();
    Weights m;
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) m.w[i][j] = 0.5f;
    int match[kDim];
    FillSentinel(match);
    EXPECT_EQ(KuhnMunkresMatch(m.w, c.rows, c.cols, c.null_match ? nullptr : match), 0.0f);
    for (int i = 0; i < kDim; ++i) ASSERT_EQ(match[i], kSentinel) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    InvalidInputs, KuhnMunkresRejects,
    testing::Values(RejectCase{"ZeroRows", 0, 3, false}, RejectCase{"ZeroCols", 3, 0, false},
                    RejectCase{"NegativeRows", -1, 3, false},
                    RejectCase{"NegativeCols", 3, -5, false}, RejectCase{"NullMatch", 3, 3, true},
                    RejectCase{"RowsAbove100", 101, 3, false},
                    RejectCase{"ColsAbove100", 3, 101, false}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST(KuhnMunkres, FullHundredByHundredIsAccepted) {
    // The identity pattern: every row has exactly one edge, in its own column.
    Weights m;
    for (int i = 0; i < kDim; ++i) m.w[i][i] = 0.5f;
    int match[kDim];
    FillSentinel(match);
    const float total = KuhnMunkresMatch(m.w, kDim, kDim, match);
    float want = 0.0f;
    for (int i = 0; i < kDim; ++i) {
        EXPECT_EQ(match[i], i);
        want += 0.5f;
    }
    EXPECT_EQ(total, want);
}

// The state of one dfs call: labels, visit marks, both match arrays and the slack, all cleared
// (matches -1, slack KM_INF) unless a test sets them.
class KuhnMunkresDfs : public testing::Test {
protected:
    KuhnMunkresDfs() {
        for (int i = 0; i < kDim; ++i) matchy[i] = matchx[i] = -1;
    }
    // Row 0 holds column 0, as after its own search.
    void RowZeroHoldsColumnZero() {
        matchy[0] = 0;
        matchx[0] = 0;
    }
    bool Search(int u, Weights& m, int cols) {
        return dfs(u, m.w, cols, lx, ly, visx, visy, slack, matchy, matchx);
    }

    float lx[kDim] = {};
    float ly[kDim] = {};
    int visx[kDim] = {};
    int visy[kDim] = {};
    int matchy[kDim];
    int matchx[kDim];
    float slack = KM_INF;
};

// [[0.9, 0.8], [0.8, 0.1]]: row 0 took column 0, and row 1 searches.
const std::vector<std::vector<float>> kContested = {{0.9f, 0.8f}, {0.8f, 0.1f}};

// With the initial labels the search walks the tight edge (1, 0) into row 0, finds nothing
// free, and leaves the smallest gap of the non-tight edges.
TEST_F(KuhnMunkresDfs, FailedSearchLeavesSmallestGap) {
    Weights m(kContested);
    lx[0] = 0.9f;
    lx[1] = 0.8f;
    RowZeroHoldsColumnZero();
    EXPECT_FALSE(Search(1, m, 2));
    EXPECT_EQ(slack, (0.9f + 0.0f) - 0.8f);
    EXPECT_EQ(visx[0], 1);
    EXPECT_EQ(visx[1], 1);
    EXPECT_EQ(visy[0], 1);
    EXPECT_EQ(visy[1], 0);
    EXPECT_EQ(matchx[0], 0);
    EXPECT_EQ(matchx[1], -1);
    EXPECT_EQ(matchy[0], 0);
    EXPECT_EQ(matchy[1], -1);
}

// With the labels after that search's change both (1, 0) and (0, 1) are tight: row 0 moves to
// column 1 and row 1 takes column 0.
TEST_F(KuhnMunkresDfs, AugmentingPathReroutesEarlierRow) {
    Weights m(kContested);
    const float d = (0.9f + 0.0f) - 0.8f;
    lx[0] = 0.9f - d;
    lx[1] = 0.8f - d;
    ly[0] = d + 0.0f;
    RowZeroHoldsColumnZero();
    EXPECT_TRUE(Search(1, m, 2));
    EXPECT_EQ(matchx[0], 1);
    EXPECT_EQ(matchx[1], 0);
    EXPECT_EQ(matchy[0], 1);
    EXPECT_EQ(matchy[1], 0);
}

struct DfsEndCase {
    const char* name;
    std::vector<float> row;
    bool result;
};

class KuhnMunkresDfsEnd : public KuhnMunkresDfs, public testing::WithParamInterface<DfsEndCase> {};

// A search that finds no column reports success exactly when the row has no cell above 0, so
// that such a row ends at once; a cell at or above KM_INF counts as above 0 there.
TEST_P(KuhnMunkresDfsEnd, NoColumnFound) {
    const DfsEndCase& c = GetParam();
    Weights m({c.row});
    EXPECT_EQ(Search(0, m, static_cast<int>(c.row.size())), c.result);
    EXPECT_EQ(matchx[0], -1);
    EXPECT_EQ(visx[0], 1);
    EXPECT_EQ(slack, KM_INF);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KuhnMunkresDfsEnd,
    testing::Values(DfsEndCase{"AllZero", {0.0f, 0.0f}, true},
                    DfsEndCase{"Negative", {-0.5f, 0.0f, -1.0f}, true},
                    DfsEndCase{
                        "NotANumber", {std::numeric_limits<float>::quiet_NaN(), -1.0f}, true},
                    DfsEndCase{"AboveInf", {0.0f, kAboveInf}, false},
                    DfsEndCase{"AtInf", {KM_INF}, false}),
    [](const testing::TestParamInfo<DfsEndCase>& info) { return std::string(info.param.name); });

// Matrices like the tracker's: mostly empty, scores on a coarse grid so that ties and exact
// tight edges are common, some negative cells, and now and then a cell at or above KM_INF.
void RandomMatrix(std::mt19937& rng, Weights& m, int rows, int cols, float density) {
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::uniform_int_distribution<int> step(1, 20);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float r = u01(rng);
            if (r < density) {
                m.w[i][j] = (u01(rng) < 0.5f) ? static_cast<float>(step(rng)) * 0.05f : u01(rng);
            } else if (r < density + 0.1f) {
                m.w[i][j] = -u01(rng);
            } else if (r < density + 0.11f) {
                m.w[i][j] = kAboveInf;
            } else {
                m.w[i][j] = 0.0f;
            }
        }
    }
}

TEST(KuhnMunkresAgainstPlain, AgreesBitForBitOnSmallMatrices) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> dim(1, 9);
    std::uniform_real_distribution<float> dens(0.2f, 0.9f);
    for (int trial = 0; trial < 3000; ++trial) {
        Weights m;
        const int rows = dim(rng);
        const int cols = dim(rng);
        RandomMatrix(rng, m, rows, cols, dens(rng));
        int match[kDim];
        FillSentinel(match);
        int want[kDim];
        const float want_total = plaintracker::Solve(m.w, rows, cols, want);
        const float total = KuhnMunkresMatch(m.w, rows, cols, match);
        ASSERT_EQ(std::memcmp(&total, &want_total, sizeof(float)), 0)
            << "trial " << trial << ": " << total << " vs " << want_total;
        for (int i = 0; i < kDim; ++i) ASSERT_EQ(match[i], want[i]) << "trial " << trial;
    }
}

TEST(KuhnMunkresAgainstPlain, AgreesOnFullSizeSparseMatrices) {
    std::mt19937 rng(7);
    const int shapes[][2] = {{100, 100}, {100, 37}, {23, 100}, {64, 64}};
    for (const auto& s : shapes) {
        Weights m;
        RandomMatrix(rng, m, s[0], s[1], 0.04f);
        int match[kDim];
        int want[kDim];
        const float want_total = plaintracker::Solve(m.w, s[0], s[1], want);
        const float total = KuhnMunkresMatch(m.w, s[0], s[1], match);
        EXPECT_EQ(std::memcmp(&total, &want_total, sizeof(float)), 0) << s[0] << "x" << s[1];
        for (int i = 0; i < kDim; ++i) ASSERT_EQ(match[i], want[i]) << s[0] << "x" << s[1];
    }
}

}  // namespace
