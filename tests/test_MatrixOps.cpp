// Determinant, adjugate and inverse: values, precision contract, shape errors, empty and
// out-of-memory inputs.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/MatrixUtil.h"

using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::MaskedLines;
using matrixutil::Bits;
using matrixutil::Make;
using matrixutil::Rows;
using matrixutil::Values;

namespace {

const char* const kDetNotSquare =
    "6 ops v0.5.0_calc_det<N>: Matrix.det error: not a square matrix.\n";
const char* const kAdjNotSquare =
    "6 ops v0.5.0_calc_adjoint<N>: Matrix.adjoint error: not a square matrix.\n";
const char* const kInvNotSquare =
    "6 ops v0.5.0_calc_inverse<N>: Enter calc_inverse: non-square matrix error.\n";
const char* const kInvSingular = "6 ops v0.5.0_calc_inverse<N>: Matrix inverse error: |mat| = 0.\n";

// Cofactor expansion along the first row as the library defines it: pow(-1.0, p) signs, each
// step ((sign * m(0, p)) * d) + s in double, rounded to float. `widen` false gives the naive
// all-float expansion, which the library must not match.
float ReferenceDet(const Rows& m, int n, bool widen = true) {
    if (n == 1) return m[0][0];
    float s = 0.0f;
    for (int p = 0; p < n; ++p) {
        Rows minor(n - 1, std::vector<float>(n - 1));
        for (int i = 0; i < n - 1; ++i)
            for (int j = 0; j < n - 1; ++j) minor[i][j] = m[i + 1][j < p ? j : j + 1];
        const float d = ReferenceDet(minor, n - 1, widen);
        if (widen) {
            const double sign = std::pow(-1.0, p);
            s = static_cast<float>(sign * static_cast<double>(m[0][p]) * static_cast<double>(d) +
                                   static_cast<double>(s));
        } else {
            const float sign = (p % 2 == 0) ? 1.0f : -1.0f;
            const float term = sign * m[0][p];
            const float product = term * d;
            s = product + s;
        }
    }
    return s;
}

Rows ReferenceAdjugate(const Rows& m) {
    const int n = static_cast<int>(m.size());
    Rows out(n, std::vector<float>(n, 0.0f));
    if (n == 1) {
        out[0][0] = 1.0f;
        return out;
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            Rows minor(n - 1, std::vector<float>(n - 1));
            for (int k = 0; k < n - 1; ++k)
                for (int l = 0; l < n - 1; ++l)
                    minor[k][l] = m[k < i ? k : k + 1][l < j ? l : l + 1];
            const double sign = std::pow(-1.0, i + j);
            out[j][i] = static_cast<float>(sign * static_cast<double>(ReferenceDet(minor, n - 1)));
        }
    }
    return out;
}

Rows RandomRows(std::mt19937* rng, int n) {
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    Rows m(n, std::vector<float>(n));
    for (auto& row : m)
        for (float& v : row) v = dist(*rng);
    return m;
}

// ---- determinant ----

struct DetCase {
    const char* name;
    Rows m;
    int n;
    float expected;
    std::vector<std::string> lines;
};

TEST(MatrixOpsDet, ValuesAndErrorsTable) {
    const std::string order_error = "Matrix.det error: order";
    const DetCase cases[] = {
        {"1x1", {{5}}, 1, 5.0f, {}},
        {"2x2 is expanded", {{1, 2}, {3, 4}}, 2, -2.0f, {}},
        {"3x3 diagonal", {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, 3, 24.0f, {}},
        {"3x3 general", {{1, 2, 3}, {0, 1, 4}, {5, 6, 0}}, 3, 1.0f, {}},
        {"leading 2x2 of a 3x3", {{1, 2, 9}, {3, 4, 9}, {9, 9, 9}}, 2, -2.0f, {}},
        {"leading 1x1 of a 2x2", {{7, 1}, {1, 1}}, 1, 7.0f, {}},
        {"4x4 singular",
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}},
         4,
         0.0f,
         {}},
        {"4x4", {{2, 0, 1, 0}, {1, 3, 0, 0}, {0, 1, 4, 1}, {0, 0, 1, 5}}, 4, 119.0f, {}},
        {"2x3 not square", {{1, 2, 3}, {4, 5, 6}}, 2, 0.0f, {kDetNotSquare}},
        {"3x2 not square", {{1, 2}, {3, 4}, {5, 6}}, 3, 0.0f, {kDetNotSquare}},
    };
    for (const DetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = Make(c.m);
        ClearLog();
        EXPECT_EQ(calc_det(m, c.n), c.expected);
        EXPECT_EQ(MaskedLines(), c.lines);
        EXPECT_EQ(Values(m), c.m);
    }
}

// Mended: an order outside 1..rows would read past the matrix; it is refused with one error
// line instead, and so is the 0 x 0 matrix, whose only order is 0.
TEST(MatrixOpsDet, OrderOutOfRangeIsRefused) {
    struct Case {
        int size;
        int n;
    };
    const Case cases[] = {{3, 0}, {3, -1}, {3, 4}, {1, 2}, {0, 0}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " with order " + std::to_string(c.n));
        Matrix m(c.size, c.size, 1.0f);
        ClearLog();
        EXPECT_EQ(calc_det(m, c.n), 0.0f);
        ASSERT_EQ(CapturedLog().size(), 1u);
        EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
        EXPECT_EQ(CapturedLog()[0].tag, "ops");
        EXPECT_NE(CapturedLog()[0].text.find("_calc_det<"), std::string::npos);
        EXPECT_NE(CapturedLog()[0].text.find("order " + std::to_string(c.n)), std::string::npos);
    }
}

// The expansion's mixed precision is part of the result: bit for bit against the definition,
// on inputs where the naive all-float expansion gives other bits.
TEST(MatrixOpsDet, WidenedExpansionBitForBit) {
    std::mt19937 rng(2024);
    int naive_differs = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 2 + trial % 4;  // 2 to 5
        Rows m = RandomRows(&rng, n);
        const float want = ReferenceDet(m, n);
        ASSERT_EQ(Bits(calc_det(Make(m), n)), Bits(want)) << "trial " << trial;
        if (Bits(ReferenceDet(m, n, false)) != Bits(want)) ++naive_differs;
    }
    EXPECT_GT(naive_differs, 0);
}

// ---- adjugate ----

TEST(MatrixOpsAdjoint, ValuesAndErrors) {
    struct Case {
        const char* name;
        Rows m;
        Rows expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"2x2", {{1, 2}, {3, 4}}, {{4, -2}, {-3, 1}}, {}},
        {"1x1 is [1]", {{-7.5f}}, {{1}}, {}},
        {"3x3", {{1, 2, 3}, {0, 1, 4}, {5, 6, 0}}, {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}}, {}},
        {"2x3 not square", {{1, 2, 3}, {4, 5, 6}}, {{1, 1, 1}, {1, 1, 1}}, {kAdjNotSquare}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = Make(c.m);
        ClearLog();
        Matrix adj = calc_adjoint(m);
        EXPECT_EQ(Values(adj), c.expected);
        EXPECT_EQ(MaskedLines(), c.lines);
        EXPECT_EQ(Values(m), c.m);
    }
}

TEST(MatrixOpsAdjoint, CofactorsBitForBit) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 2 + trial % 4;
        Rows m = RandomRows(&rng, n);
        Rows want = ReferenceAdjugate(m);
        Matrix adj = calc_adjoint(Make(m));
        ASSERT_EQ(adj.rows, n);
        ASSERT_EQ(adj.cols, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(Bits(adj.p_mat[i][j]), Bits(want[i][j]))
                    << trial << ": " << i << "," << j;
    }
}

// ---- inverse ----

TEST(MatrixOpsInverse, ValuesAndErrors) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Rows m;
        Rows expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"2x2", {{1, 2}, {3, 4}}, {{-2, 1}, {1.5f, -0.5f}}, {}},
        {"1x1", {{4}}, {{0.25f}}, {}},
        {"3x3 with det 1",
         {{1, 2, 3}, {0, 1, 4}, {5, 6, 0}},
         {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}},
         {}},
        {"tiny determinant is divided through", {{1e-20f}}, {{1.0f / 1e-20f}}, {}},
        {"singular", {{1, 2}, {2, 4}}, {{1, 1}, {1, 1}}, {kInvSingular}},
        {"negative zero determinant", {{-0.0f}}, {{1}}, {kInvSingular}},
        {"3x2 writes only its own line",
         {{1, 2}, {3, 4}, {5, 6}},
         {{1, 1}, {1, 1}, {1, 1}},
         {kInvNotSquare}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = Make(c.m);
        ClearLog();
        Matrix inv = calc_inverse(m);
        EXPECT_EQ(Values(inv), c.expected);
        EXPECT_EQ(MaskedLines(), c.lines);
        EXPECT_EQ(Values(m), c.m);
    }

    // A NaN determinant is not zero: it is divided through, quietly.
    Matrix m = Make({{nan}});
    ClearLog();
    Matrix inv = calc_inverse(m);
    ASSERT_EQ(inv.rows, 1);
    EXPECT_TRUE(std::isnan(inv.p_mat[0][0]));
    EXPECT_TRUE(CapturedLog().empty());
}

TEST(MatrixOpsInverse, AdjugateOverDeterminantBitForBit) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 2 + trial % 3;  // 2 to 4, the filter's size included
        Rows m = RandomRows(&rng, n);
        const float det = ReferenceDet(m, n);
        Rows adj = ReferenceAdjugate(m);
        Matrix inv = calc_inverse(Make(m));
        ASSERT_EQ(inv.rows, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(Bits(inv.p_mat[i][j]), Bits(adj[i][j] / det)) << trial;
    }
}

// Mended: the empty matrix gives an empty result without touching an element.
TEST(MatrixOpsInverse, EmptyMatrixGivesEmptyResults) {
    Matrix empty(0, 0, 0.0f);
    ClearLog();
    Matrix adj = calc_adjoint(empty);
    Matrix inv = calc_inverse(empty);
    EXPECT_EQ(adj.rows, 0);
    EXPECT_EQ(adj.cols, 0);
    EXPECT_EQ(inv.rows, 0);
    EXPECT_EQ(inv.cols, 0);
    EXPECT_TRUE(CapturedLog().empty());
}

// Running out of memory anywhere in the expansion (the by-value copy, the result, a minor)
// yields the exact answer or a visibly failed one: 0 for the determinant, an empty matrix for
// the others. Nothing throws and nothing is read out of bounds.
TEST(MatrixOpsInverse, AllocationFailuresFailCleanly) {
    const Rows s = {{2.11f, 0.1f, 0, 0}, {0.1f, 2.11f, 0, 0}, {0, 0, 2.11f, 0}, {0, 0, 0, 3.0f}};
    Matrix m = Make(s);
    const float det = calc_det(m, 4);
    Matrix adj_ok = calc_adjoint(m);
    Matrix inv_ok = calc_inverse(m);
    int failed_inverse = 0;
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        FailNthAllocation(n);
        const float d = calc_det(m, 4);
        FailNthAllocation(0);
        EXPECT_TRUE(Bits(d) == Bits(det) || d == 0.0f);

        FailNthAllocation(n);
        Matrix adj = calc_adjoint(m);
        FailNthAllocation(0);
        if (adj.rows != 0) {
            EXPECT_EQ(Values(adj), Values(adj_ok));
        } else {
            EXPECT_EQ(adj.cols, 0);
        }

        FailNthAllocation(n);
        Matrix inv = calc_inverse(m);
        FailNthAllocation(0);
        if (inv.rows != 0) {
            EXPECT_EQ(Values(inv), Values(inv_ok));
        } else {
            EXPECT_EQ(inv.cols, 0);
            ++failed_inverse;
        }
        EXPECT_EQ(Values(m), s);
    }
    EXPECT_GT(failed_inverse, 0);
}

// ---- every order up to 10 against the plain recursion ----

// The expansion as the recursion does it, on row and column index lists instead of copied
// minors (so that order 10 takes a fraction of a second): the first listed row expanded against
// each listed column p, the minor being the remaining rows and the columns without p.
float PlainDet(const Rows& m, const int* rows, const int* cols, int n) {
    if (n == 1) return m[rows[0]][cols[0]];
    // The last level written out (the same two steps the loop below would take).
    if (n == 2) {
        const float* r0 = m[rows[0]].data();
        const float* r1 = m[rows[1]].data();
        float s = static_cast<float>(
            1.0 * static_cast<double>(r0[cols[0]]) * static_cast<double>(r1[cols[1]]) + 0.0);
        return static_cast<float>(-1.0 * static_cast<double>(r0[cols[1]]) *
                                      static_cast<double>(r1[cols[0]]) +
                                  static_cast<double>(s));
    }
    float s = 0.0f;
    int sub[16];
    for (int p = 0; p < n; ++p) {
        for (int j = 0; j < n - 1; ++j) sub[j] = cols[j < p ? j : j + 1];
        const float d = PlainDet(m, rows + 1, sub, n - 1);
        const double sign = std::pow(-1.0, p);
        s = static_cast<float>(sign * static_cast<double>(m[rows[0]][cols[p]]) *
                                   static_cast<double>(d) +
                               static_cast<double>(s));
    }
    return s;
}

float PlainDet(const Rows& m) {
    const int n = static_cast<int>(m.size());
    int idx[16];
    for (int i = 0; i < n; ++i) idx[i] = i;
    return PlainDet(m, idx, idx, n);
}

Rows PlainAdjugate(const Rows& m) {
    const int n = static_cast<int>(m.size());
    Rows out(n, std::vector<float>(n, 0.0f));
    if (n == 1) {
        out[0][0] = 1.0f;
        return out;
    }
    int rows[16];
    int cols[16];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n - 1; ++k) {
                rows[k] = k < i ? k : k + 1;
                cols[k] = k < j ? k : k + 1;
            }
            const double sign = std::pow(-1.0, i + j);
            out[j][i] =
                static_cast<float>(sign * static_cast<double>(PlainDet(m, rows, cols, n - 1)));
        }
    }
    return out;
}

// Entries from {-1, 0, 1} with the last row a copy of the first: every minor of order 10 or
// less stays below 2^24 in magnitude, so the expansion is exact and the determinant exactly 0.
Rows ExactlySingular(std::mt19937* rng, int n) {
    if (n == 1) return {{0.0f}};
    std::uniform_int_distribution<int> dist(-1, 1);
    Rows m(n, std::vector<float>(n));
    for (auto& row : m)
        for (float& v : row) v = static_cast<float>(dist(*rng));
    m[n - 1] = m[0];
    return m;
}

// Random values with one row repeated: singular in exact arithmetic, a tiny non-zero
// determinant (or zero) after rounding, whichever bits the expansion gives.
Rows NearlySingular(std::mt19937* rng, int n) {
    Rows m = RandomRows(rng, n);
    if (n > 1) m[n / 2] = m[0];
    return m;
}

void ExpectSameBits(const Matrix& got, const Rows& want, const std::string& what) {
    const int n = static_cast<int>(want.size());
    ASSERT_EQ(got.rows, n) << what;
    ASSERT_EQ(got.cols, n) << what;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(Bits(got.p_mat[i][j]), Bits(want[i][j])) << what << " at " << i << "," << j;
}

TEST(MatrixOpsMemo, EveryOrderUpToTenBitForBitWithThePlainRecursion) {
    std::mt19937 rng(1234);
    int singular_seen = 0;
    for (int n = 1; n <= 10; ++n) {
        struct Input {
            const char* kind;
            Rows m;
        };
        std::vector<Input> inputs = {{"random", RandomRows(&rng, n)},
                                     {"exactly singular", ExactlySingular(&rng, n)}};
        // The plain recursion takes most of a second at order 10: the larger inputs are few.
        if (n <= 9) inputs.push_back({"nearly singular", NearlySingular(&rng, n)});
        if (n <= 8) inputs.push_back({"random", RandomRows(&rng, n)});
        for (const Input& in : inputs) {
            const std::string what = std::string(in.kind) + " of order " + std::to_string(n);
            SCOPED_TRACE(what);
            const float det = PlainDet(in.m);
            const Rows adj = PlainAdjugate(in.m);
            Matrix m = Make(in.m);
            for (int k = 1; k <= n; ++k) {
                Rows lead(in.m.begin(), in.m.begin() + k);
                for (auto& row : lead) row.resize(k);
                ASSERT_EQ(Bits(calc_det(m, k)), Bits(PlainDet(lead))) << "leading order " << k;
            }
            ExpectSameBits(calc_adjoint(m), adj, what + ", adjugate");
            ClearLog();
            Matrix inv = calc_inverse(m);
            if (det == 0.0f) {
                ++singular_seen;
                ExpectSameBits(inv, Rows(n, std::vector<float>(n, 1.0f)), what + ", inverse");
                EXPECT_EQ(MaskedLines(), std::vector<std::string>{kInvSingular});
            } else {
                Rows want = adj;
                for (auto& row : want)
                    for (float& v : row) v = v / det;
                ExpectSameBits(inv, want, what + ", inverse");
                EXPECT_TRUE(CapturedLog().empty());
            }
            EXPECT_EQ(Values(m), in.m);
        }
    }
    EXPECT_GE(singular_seen, 10);  // the exactly singular inputs took the singular path
}

// The order is a limit of its own: beyond it each function refuses at once with one error line
// and its refusal result; at the limit the expansion still runs (a permutation matrix, whose
// determinant is its sign, exactly).
TEST(MatrixOpsMemo, OrderLimit) {
    const int over = MATRIX_OPS_ORDER_MAX + 1;
    Matrix big(over, over, 0.0f);
    for (int i = 0; i < over; ++i) big.p_mat[i][i] = 2.0f;
    ClearLog();
    EXPECT_EQ(calc_det(big, over), 0.0f);
    Matrix adj = calc_adjoint(big);
    Matrix inv = calc_inverse(big);
    for (const Matrix* r : {&adj, &inv}) {
        ASSERT_EQ(r->rows, over);
        ASSERT_EQ(r->cols, over);
        for (int i = 0; i < over; ++i)
            for (int j = 0; j < over; ++j) ASSERT_EQ(r->p_mat[i][j], 1.0f);
    }
    const std::string limit = " exceeds the limit " + std::to_string(MATRIX_OPS_ORDER_MAX) + ".\n";
    const std::string order = "order " + std::to_string(over);
    const std::vector<std::string> want = {
        "6 ops v0.5.0_calc_det<N>: Matrix.det error: " + order + limit,
        "6 ops v0.5.0_calc_adjoint<N>: Matrix.adjoint error: " + order + limit,
        "6 ops v0.5.0_calc_inverse<N>: Matrix inverse error: " + order + limit};
    EXPECT_EQ(MaskedLines(), want);
    // A smaller leading block of the big matrix is within the limit.
    EXPECT_EQ(calc_det(big, 3), 8.0f);

    const int n = MATRIX_OPS_ORDER_MAX;
    Matrix perm(n, n, 0.0f);
    // Rows shifted by one place: a cycle of length n, sign (-1)^(n - 1).
    for (int i = 0; i < n; ++i) perm.p_mat[i][(i + 1) % n] = 1.0f;
    ClearLog();
    EXPECT_EQ(calc_det(perm, n), n % 2 == 0 ? -1.0f : 1.0f);
    EXPECT_TRUE(CapturedLog().empty());
}

// Above the stack's share the memo comes from the heap, once per call: running out there gives
// the exact result or the visible failure, with the no-memory line.
TEST(MatrixOpsMemo, HeapTableAllocationFailureFailsCleanly) {
    std::mt19937 rng(5);
    const Rows s = RandomRows(&rng, 10);
    Matrix m = Make(s);
    const float det = calc_det(m, 10);
    const Rows adj_ok = Values(calc_adjoint(m));
    const Rows inv_ok = Values(calc_inverse(m));
    int failed[3] = {};
    for (std::size_t k = 1; k <= 16; ++k) {
        SCOPED_TRACE(k);
        ClearLog();
        FailNthAllocation(k);
        const float d = calc_det(m, 10);
        FailNthAllocation(0);
        if (Bits(d) != Bits(det)) {
            EXPECT_EQ(d, 0.0f);
            EXPECT_FALSE(CapturedLog().empty());
            ++failed[0];
        }
        FailNthAllocation(k);
        Matrix adj = calc_adjoint(m);
        FailNthAllocation(0);
        if (adj.rows == 0) {
            ++failed[1];
        } else {
            EXPECT_EQ(Values(adj), adj_ok);
        }
        FailNthAllocation(k);
        Matrix inv = calc_inverse(m);
        FailNthAllocation(0);
        if (inv.rows == 0) {
            ++failed[2];
        } else {
            EXPECT_EQ(Values(inv), inv_ok);
        }
        EXPECT_EQ(Values(m), s);
    }
    for (int f : failed) EXPECT_GT(f, 0);
}

}  // namespace
