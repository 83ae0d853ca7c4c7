// Matrix storage, assignment, transposition, printing and arithmetic.
#include <gtest/gtest.h>

#include <android/log.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "VqSORTracking.h"
#include "support/AllocHooks.h"
#include "support/LogCapture.h"
#include "support/MatrixUtil.h"

using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::CountLog;
using logcapture::MaskedLines;
using matrixutil::Bits;
using matrixutil::Make;
using matrixutil::Rows;
using matrixutil::Values;

namespace {

// Matrix is the one value type among the exported classes: copies are deep.
static_assert(std::is_copy_constructible<Matrix>::value, "Matrix copies deeply");
// This holds for an operator= with any return type, which matters here: the assignment tests below
// show that the expression yields a separate Matrix, not a reference to the target.
static_assert(std::is_copy_assignable<Matrix>::value, "Matrix assigns values");

// The formatted line with its source-line number replaced by N, so that expectations hold
// however the source moves.
std::string WithoutLine(const std::string& text) {
    // Each run of digits between angle brackets is replaced, so "operator=<57>:" becomes
    // "operator=<N>:". Digits outside brackets, such as the version and the shape counts, stay and
    // are compared exactly.
    return std::regex_replace(text, std::regex("<[0-9]+>"), "<N>");
}

// Values are drawn in row order from the caller's engine, which is advanced in place. Successive
// calls therefore give different matrices, while a fixed seed repeats the same sequence on each
// run. Changing the order or number of calls changes the inputs of every later trial.
Matrix RandomMatrix(std::mt19937* rng, int r, int c) {
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    Matrix m(r, c, 0.0f);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) m.p_mat[i][j] = dist(*rng);
    return m;
}

// ---- storage ----

TEST(MatrixStorage, FillConstructorSetsEveryElement) {
    Matrix m(3, 2, 1.5f);
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.cols, 2);
    EXPECT_EQ(Values(m), (Rows{{1.5f, 1.5f}, {1.5f, 1.5f}, {1.5f, 1.5f}}));
    Matrix z(8, 8, 0.0f);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(z.p_mat[i][j], 0.0f);
}

TEST(MatrixStorage, CopyIsDeepAndIndependent) {
    // Both matrices live on the heap so that the test can choose when each one dies. Reading the
    // copy after its source is deleted shows that neither the values nor the cleanup depend on
    // shared storage.
    Matrix* source = new Matrix(Make({{1, 2, 3}, {4, 5, 6}}));
    Matrix* copy = new Matrix(*source);
    EXPECT_NE(copy->p_mat, source->p_mat);
    // The row itself is compared as well as the row-pointer array: a copy with a new array that
    // still pointed at the source's rows would pass the check above and fail here.
    EXPECT_NE(copy->p_mat[0], source->p_mat[0]);
    copy->p_mat[1][2] = 60.0f;
    EXPECT_EQ(source->p_mat[1][2], 6.0f);
    delete source;
    EXPECT_EQ(Values(*copy), (Rows{{1, 2, 3}, {4, 5, 60}}));
    Matrix again(*copy);
    delete copy;
    EXPECT_EQ(Values(again), (Rows{{1, 2, 3}, {4, 5, 60}}));
}

TEST(MatrixStorage, AssignmentKeepsTheTargetsRows) {
    Matrix target(2, 3, 7.0f);
    // These pointers are taken before the assignment and compared afterwards. Assignment between
    // equal shapes has to write into the existing rows, so a pointer into a row stays valid across
    // it.
    float** rows_before = target.p_mat;
    float* row0 = target.p_mat[0];
    float* row1 = target.p_mat[1];
    Matrix source = Make({{1, 2, 3}, {4, 5, 6}});
    ClearLog();
    // Initialising from the whole expression captures what operator= returns. On success that is a
    // matrix with the same values but its own row-pointer array, as the last check of this test
    // confirms.
    Matrix returned = (target = source);
    EXPECT_TRUE(CapturedLog().empty());
    EXPECT_EQ(target.p_mat, rows_before);
    EXPECT_EQ(target.p_mat[0], row0);
    EXPECT_EQ(target.p_mat[1], row1);
    EXPECT_EQ(Values(target), Values(source));
    EXPECT_EQ(Values(returned), Values(source));
    EXPECT_NE(returned.p_mat, target.p_mat);
}

TEST(MatrixStorage, MismatchedAssignmentLogsAndLeavesTargetAlone) {
    Matrix target = Make({{1, 2, 3}, {4, 5, 6}});
    // 3 x 2 and 2 x 3 both hold six elements, so comparing element counts would not catch this
    // mismatch; rows and columns must each agree.
    Matrix source(3, 2, 9.0f);
    ClearLog();
    Matrix returned = (target = source);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(CapturedLog()[0].tag, "Matrix");
    // fmt is the unexpanded format string and text the expanded line, so both the pattern and its
    // arguments are pinned. The wording is compared character for character, so a change to the
    // message in the library has to be made here too.
    EXPECT_EQ(CapturedLog()[0].fmt, "%s_%s<%d>: Matrix = error: dimentions do not match.\n");
    EXPECT_EQ(WithoutLine(CapturedLog()[0].text),
              "v0.5.0_operator=<N>: Matrix = error: dimentions do not match.\n");
    EXPECT_EQ(Values(target), (Rows{{1, 2, 3}, {4, 5, 6}}));
    // On a mismatch the returned matrix takes the target's shape, 2 x 3, filled with zeros. It
    // reflects neither operand, so the caller has to look at the target to find the kept values.
    ASSERT_EQ(returned.rows, 2);
    ASSERT_EQ(returned.cols, 3);
    EXPECT_EQ(Values(returned), (Rows{{0, 0, 0}, {0, 0, 0}}));
}

TEST(MatrixStorage, Transpose) {
    // The shape is deliberately not square, so swapped row and column counts show up. Element
    // [i][j] moves to [j][i]: the 2 at [0][1] is found at [1][0] in the result.
    Matrix m = Make({{1, 2, 3}, {4, 5, 6}});
    Matrix t = m.T();
    EXPECT_EQ(Values(t), (Rows{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_EQ(Values(m), (Rows{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(Values(t.T()), Values(m));

    Matrix column(8, 1, 0.0f);
    for (int i = 0; i < 8; ++i) column.p_mat[i][0] = static_cast<float>(i + 1);
    Matrix row = column.T();
    ASSERT_EQ(row.rows, 1);
    ASSERT_EQ(row.cols, 8);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(row.p_mat[0][j], static_cast<float>(j + 1));
}

TEST(MatrixStorage, EmptyShapesWorkThroughout) {
    // A zero in one dimension does not wipe out the other: 0 x 3 keeps its 3 columns and 3 x 0
    // keeps its 3 rows, and the transpose swaps them.
    const int shapes[][2] = {{0, 0}, {0, 3}, {3, 0}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        ClearLog();
        Matrix m(s[0], s[1], 2.0f);
        EXPECT_EQ(m.rows, s[0]);
        EXPECT_EQ(m.cols, s[1]);
        Matrix copy(m);
        EXPECT_EQ(copy.rows, s[0]);
        EXPECT_EQ(copy.cols, s[1]);
        Matrix same(s[0], s[1], 0.0f);
        Matrix assigned = (same = m);
        EXPECT_EQ(assigned.rows, s[0]);
        EXPECT_EQ(assigned.cols, s[1]);
        Matrix t = m.T();
        EXPECT_EQ(t.rows, s[1]);
        EXPECT_EQ(t.cols, s[0]);
        EXPECT_TRUE(CapturedLog().empty());

        // gtest permits one stdout capture at a time, so each CaptureStdout has to be closed by
        // GetCapturedStdout before the next pass begins.
        testing::internal::CaptureStdout();
        m.print_matrix();
        // A row without elements still ends its line, so 3 x 0 prints three bare newlines between
        // the header and the dashes, whereas 0 x 3 prints none.
        std::string expected = "INFO: print matrix: [row " + std::to_string(s[0]) + ", col " +
                               std::to_string(s[1]) + "].\n" + std::string(s[0], '\n') +
                               "---------------------.\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

TEST(MatrixStorage, PrintMatrixExactOutput) {
    Matrix m = Make({{1, 2}});
    testing::internal::CaptureStdout();
    m.print_matrix();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "INFO: print matrix: [row 1, col 2].\n1.000000 2.000000 \n---------------------.\n");

    // Values print with six decimals and a space after each one, the last in a row included.
    // 1234.5678f shows as 1234.567749 because that is the nearest float, and 1e-7f is too small to
    // show and prints as 0.000000.
    Matrix n = Make({{-0.5f, 1234.5678f}, {1e-7f, -3.0f}});
    testing::internal::CaptureStdout();
    n.print_matrix();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "INFO: print matrix: [row 2, col 2].\n-0.500000 1234.567749 \n0.000000 -3.000000 "
              "\n---------------------.\n");
}

TEST(MatrixStorage, NegativeCountsTakenAsZeroWithAnErrorLine) {
    // The last shape has two negative counts but must still log a single line: the error is
    // reported once per construction, not once per bad count.
    const int shapes[][2] = {{-1, 3}, {2, -4}, {-2, -2}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        ClearLog();
        Matrix m(s[0], s[1], 1.0f);
        // Only the negative count is replaced, so 2 x -4 becomes 2 x 0 and not 0 x 0. This differs
        // from a shape over the limit, which loses both counts.
        EXPECT_EQ(m.rows, s[0] < 0 ? 0 : s[0]);
        EXPECT_EQ(m.cols, s[1] < 0 ? 0 : s[1]);
        ASSERT_EQ(CapturedLog().size(), 1u);
        EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
        EXPECT_EQ(CapturedLog()[0].tag, "Matrix");
        for (int i = 0; i < m.rows; ++i)
            for (int j = 0; j < m.cols; ++j) EXPECT_EQ(m.p_mat[i][j], 1.0f);
        Matrix unfilled(s[0], s[1]);
        EXPECT_EQ(unfilled.rows, m.rows);
        EXPECT_EQ(unfilled.cols, m.cols);
    }
}

// A shape beyond the storage limit is refused before any allocation: Matrix(INT_MAX, 1) would
// otherwise make 2^31 row allocations, and Matrix(1, INT_MAX) zero-fill 8 GB. Shapes at the
// limit are built as usual.
TEST(MatrixStorage, ShapesBeyondTheLimitGiveAnEmptyMatrixWithoutAllocating) {
    struct Case {
        int rows;
        int cols;
        bool built;
    };
    // The limits are 65536 rows and 16777216 elements, so the largest full-height matrix has
    // 16777216 / 65536 = 256 columns. Rows are limited separately from elements, which is why
    // INT_MAX x 0 is refused although it holds nothing. INT_MAX x INT_MAX does not fit in an int,
    // so the check cannot rely on a plain int product.
    const Case cases[] = {
        {INT_MAX, 1, false},
        {1, INT_MAX, false},
        {INT_MAX, INT_MAX, false},
        {INT_MAX, 0, false},  // no elements, but 2^31 row allocations
        {MATRIX_MAX_ROWS + 1, 1, false},
        {1, MATRIX_MAX_ELEMENTS + 1, false},
        {4097, 4096, false},  // 2^24 + 4096 elements
        {MATRIX_MAX_ROWS, 0, true},
        {MATRIX_MAX_ROWS, MATRIX_MAX_ELEMENTS / MATRIX_MAX_ROWS, true},
        {1, MATRIX_MAX_ELEMENTS, true},
        {0, INT_MAX, true},  // no rows, no storage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        // Both constructors, with and without a fill value, must apply the same limit and log the
        // same line.
        for (bool fill : {false, true}) {
            ClearLog();
            // A refused shape must not reach the allocator: its first allocation would fail
            // (and say "no memory").
            const std::size_t failed = FailedAllocationCount();
            if (!c.built) FailNthAllocation(1);
            {
                Matrix m = fill ? Matrix(c.rows, c.cols, 2.5f) : Matrix(c.rows, c.cols);
                // The injected failure is switched off before any expectation runs, because
                // building strings and reading the log may allocate as well and would otherwise
                // take the failure meant for the constructor.
                FailNthAllocation(0);
                if (!c.built) {
                    // An unchanged count means the armed failure was never used up, which shows
                    // that the refusal came before the first allocation.
                    EXPECT_EQ(FailedAllocationCount(), failed);
                    EXPECT_EQ(m.rows, 0);
                    EXPECT_EQ(m.cols, 0);
                    EXPECT_EQ(m.p_mat, nullptr);
                    ASSERT_EQ(CapturedLog().size(), 1u);
                    EXPECT_EQ(CapturedLog()[0].prio, ANDROID_LOG_ERROR);
                    EXPECT_EQ(CapturedLog()[0].tag, "Matrix");
                    EXPECT_EQ(WithoutLine(CapturedLog()[0].text),
                              "v0.5.0_Matrix<N>: Matrix error: shape [" + std::to_string(c.rows) +
                                  ", " + std::to_string(c.cols) +
                                  "] exceeds the limit of 65536 rows and 16777216 elements.\n");
                    // Operations on the refused matrix see an ordinary empty one.
                    const Matrix t = m.T();
                    EXPECT_EQ(t.rows, 0);
                    EXPECT_EQ(t.cols, 0);
                    // The checks below are for built matrices; p_mat is null here, so reading its
                    // elements would crash.
                    continue;
                }
                EXPECT_EQ(m.rows, c.rows);
                EXPECT_EQ(m.cols, c.cols);
                EXPECT_TRUE(CapturedLog().empty());
                // The guard skips 65536 x 0 and 0 x INT_MAX, which have no element to read. For
                // the others the first and last elements stand for the whole, which avoids reading
                // up to 16 million values.
                if (fill && c.rows > 0 && c.cols > 0) {
                    EXPECT_EQ(m.p_mat[0][0], 2.5f);
                    EXPECT_EQ(m.p_mat[c.rows - 1][c.cols - 1], 2.5f);
                }
            }
        }
    }
    ClearLog();
}

// Every allocation a construction makes may fail: the matrix then comes out 0 x 0 with a null
// row-pointer array and an error line, and nothing throws or leaks.
TEST(MatrixStorage, FailedAllocationLeavesAnEmptyMatrix) {
    // n = 1 fails the row-pointer array and n = 2 to 4 fail the first, second or third row. With n
    // = 4 two rows already exist and have to be released before the matrix is left empty.
    for (std::size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ClearLog();
        // Arming comes last before the construction: an allocation in between, for instance by the
        // trace message, would be counted and shift which step fails.
        FailNthAllocation(n);
        Matrix m(3, 2, 1.0f);  // 1 row-pointer array + 3 rows
        FailNthAllocation(0);
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(m.cols, 0);
        EXPECT_EQ(m.p_mat, nullptr);
        EXPECT_EQ(CountLog("no memory", "Matrix"), 1);
        // The source has a null p_mat, so copying must go by the zero counts and not follow the
        // pointer.
        Matrix copy(m);
        EXPECT_EQ(copy.rows, 0);
    }
}

// ---- arithmetic ----

struct BinaryCase {
    const char* name;
    char op;  // '+' or '-'
    Rows a;
    Rows b;
    int result_rows;
    int result_cols;
    Rows expected;        // empty when a shape error is expected
    const char* message;  // expected masked line, or nullptr
};

// The result has the left operand's shape even when the shapes disagree: 2 x 2 plus 2 x 3 gives a
// 2 x 2 matrix of zeros and one error line. Callers cannot tell this from a true zero result by
// its shape.
TEST(MatrixArithmetic, SumAndDifferenceTable) {
    // The rounding case rests on float spacing: above 2^24 = 16777216 neighbouring floats are 2
    // apart, so adding 1 lands halfway and rounds back to 16777216. In the expected lines the
    // leading 6 is the Android error priority, followed by the tag and the masked text.
    const BinaryCase cases[] = {
        {"sum", '+', {{1, 2}, {3, 4}}, {{10, 20}, {30, 40}}, 2, 2, {{11, 22}, {33, 44}}, nullptr},
        {"difference",
         '-',
         {{1, 2}, {3, 4}},
         {{10, 20}, {30, 40}},
         2,
         2,
         {{-9, -18}, {-27, -36}},
         nullptr},
        {"sum rounds in float", '+', {{16777216.0f}}, {{1.0f}}, 1, 1, {{16777216.0f}}, nullptr},
        {"sum 2x2 + 2x3",
         '+',
         {{1, 2}, {3, 4}},
         {{1, 2, 3}, {4, 5, 6}},
         2,
         2,
         {{0, 0}, {0, 0}},
         "6 Matrix v0.5.0_operator+<N>: Matrix + error: dimentions do not match.\n"},
        {"sum 2x2 + 3x2",
         '+',
         {{1, 2}, {3, 4}},
         {{1, 2}, {3, 4}, {5, 6}},
         2,
         2,
         {{0, 0}, {0, 0}},
         "6 Matrix v0.5.0_operator+<N>: Matrix + error: dimentions do not match.\n"},
        {"difference 1x3 - 3x1",
         '-',
         {{1, 2, 3}},
         {{1}, {2}, {3}},
         1,
         3,
         {{0, 0, 0}},
         "6 Matrix v0.5.0_operator-<N>: Matrix adds error: dimentions do not match.\n"},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix a = Make(c.a);
        Matrix b = Make(c.b);
        ClearLog();
        Matrix r = c.op == '+' ? a + b : a - b;
        ASSERT_EQ(r.rows, c.result_rows);
        ASSERT_EQ(r.cols, c.result_cols);
        EXPECT_EQ(Values(r), c.expected);
        EXPECT_EQ(Values(a), c.a);
        EXPECT_EQ(Values(b), c.b);
        if (c.message == nullptr) {
            EXPECT_TRUE(CapturedLog().empty());
        } else {
            // Comparing with a one-element vector also rules out extra lines, so the operators may
            // report a mismatch only once.
            EXPECT_EQ(MaskedLines(), std::vector<std::string>{c.message});
        }
    }
}

struct ProductCase {
    const char* name;
    // Selects the call: true runs a.multi_dot(&left, &right), false runs a.dot(&left) and leaves
    // right unused.
    bool triple;
    Rows a;
    Rows left;
    Rows right;  // multi_dot only
    int result_rows;
    int result_cols;
    Rows expected;
    std::vector<std::string> lines;
};

// multi_dot logs this line at info priority (4) when it succeeds, whereas a successful dot logs
// nothing. On a shape error the error line appears alone, without this one.
const char* const kEnds = "4 Matrix v0.5.0_multi_dot<N>: Matrix.multi_dot ends.\n";

// The object the method is called on is not the left factor: a.dot(&left) computes left . a, and
// a.multi_dot(&left, &right) computes left . a . right. For L = {{1, 2}, {3, 4}} and a = {{1, 2,
// 3}, {4, 5, 6}} the first element is 1*1 + 2*4 = 9.
TEST(MatrixArithmetic, ProductsTable) {
    // A refused product is still given its outer shape, filled with zeros: left.rows x a.cols for
    // dot, so 4 x 2 with 3 x 1 gives 4 x 1, and left.rows x right.cols for multi_dot. The first
    // condition is left.cols == a.rows, the second a.cols == right.rows; each has a case that
    // breaks it alone.
    const ProductCase cases[] = {
        {"dot: x.dot(L) is L . x", false, {{1}, {2}}, {{1, 1}}, {}, 1, 1, {{3}}, {}},
        {"dot: the other way round", false, {{1, 1}}, {{1}, {2}}, {}, 2, 2, {{1, 1}, {2, 2}}, {}},
        {"dot: 2x3 by 2x2",
         false,
         {{1, 2, 3}, {4, 5, 6}},
         {{1, 2}, {3, 4}},
         {},
         2,
         3,
         {{9, 12, 15}, {19, 26, 33}},
         {}},
        {"dot: mismatch logs L's counts first",
         false,
         {{1}, {2}, {3}},
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
         {},
         4,
         1,
         {{0}, {0}, {0}, {0}},
         {"6 Matrix v0.5.0_dot<N>: Matrix.dot error: dimentions do not match: [4, 2] x [3, "
          "1].\n"}},
        {"multi_dot: L . I . R",
         true,
         {{1, 0}, {0, 1}},
         {{1, 2}},
         {{3}, {4}},
         1,
         1,
         {{11}},
         {kEnds}},
        {"multi_dot: (L . A) . R",
         true,
         {{1, 2}, {3, 4}},
         {{2, 0}, {1, 1}},
         {{0, 1}, {1, 0}},
         2,
         2,
         {{4, 2}, {6, 4}},
         {kEnds}},
        {"multi_dot: second condition fails",
         true,
         {{1, 2}, {3, 4}},
         {{1, 2}},
         {{1}, {2}, {3}},
         1,
         1,
         {{0}},
         {"6 Matrix v0.5.0_multi_dot<N>: Matrix.multi_dot error: dimentions do not match: [1, "
          "2] x [2, 2] x [3, 1].\n"}},
        {"multi_dot: first condition fails",
         true,
         {{1, 2}, {3, 4}},
         {{1, 2, 3}},
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         1,
         4,
         {{0, 0, 0, 0}},
         {"6 Matrix v0.5.0_multi_dot<N>: Matrix.multi_dot error: dimentions do not match: [1, "
          "3] x [2, 2] x [2, 4].\n"}},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix a = Make(c.a);
        Matrix left = Make(c.left);
        Matrix right = c.triple ? Make(c.right) : Matrix(0, 0, 0.0f);
        ClearLog();
        Matrix r = c.triple ? a.multi_dot(&left, &right) : a.dot(&left);
        ASSERT_EQ(r.rows, c.result_rows);
        ASSERT_EQ(r.cols, c.result_cols);
        EXPECT_EQ(Values(r), c.expected);
        EXPECT_EQ(MaskedLines(), c.lines);
        EXPECT_EQ(Values(a), c.a);
        EXPECT_EQ(Values(left), c.left);
        if (c.triple) {
            EXPECT_EQ(Values(right), c.right);
        }
    }
}

TEST(MatrixArithmetic, EmptyDimensionsStillMultiply) {
    // L with no rows: a 0-row result, and the ends line all the same.
    Matrix a(2, 2, 1.0f);
    // 0 x 2 times 2 x 2 times 2 x 3 has matching inner dimensions, so this is a success and not an
    // error. The result keeps the 3 columns of the right factor.
    Matrix left(0, 2, 0.0f);
    Matrix right(2, 3, 1.0f);
    ClearLog();
    Matrix r = a.multi_dot(&left, &right);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.cols, 3);
    EXPECT_EQ(MaskedLines(), std::vector<std::string>{kEnds});

    // An inner dimension of 0: every element is the empty sum.
    Matrix no_rows(0, 3, 0.0f);
    Matrix wide(2, 0, 0.0f);
    ClearLog();
    // 2 x 0 times 0 x 3 gives 2 x 3. No term is ever added, so the zeros must come from
    // initialising the result rather than from the summing loop.
    Matrix d = no_rows.dot(&wide);
    ASSERT_EQ(d.rows, 2);
    ASSERT_EQ(d.cols, 3);
    EXPECT_EQ(Values(d), (Rows{{0, 0, 0}, {0, 0, 0}}));
    EXPECT_TRUE(CapturedLog().empty());
}

// The plain definition, written out: (L . A) . R with each product rounded to float before it
// is added, summed in k order.
Matrix ReferenceProduct(const Matrix& l, const Matrix& a) {
    // The caller must pass l.cols == a.rows; the shapes are not checked here.
    Matrix out(l.rows, a.cols, 0.0f);
    for (int i = 0; i < l.rows; ++i) {
        for (int j = 0; j < a.cols; ++j) {
            // volatile forces each intermediate value to be stored as a float. Without it the
            // compiler could fuse the multiplication and addition into one step with a single
            // rounding, and the last bits could differ from the definition.
            volatile float sum = 0.0f;
            for (int k = 0; k < a.rows; ++k) {
                volatile float p = l.p_mat[i][k] * a.p_mat[k][j];
                sum = sum + p;
            }
            out.p_mat[i][j] = sum;
        }
    }
    return out;
}

TEST(MatrixArithmetic, MultiDotGroupsLeftFirstBitForBit) {
    std::mt19937 rng(12345);
    // Float addition and multiplication round at each step, so (F . P) . Ft and F . (P . Ft) can
    // differ in their last bits. Elements where they do are counted, since the bit comparison says
    // nothing about grouping unless some exist.
    int grouping_differs = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Matrix p = RandomMatrix(&rng, 8, 8);
        Matrix f = RandomMatrix(&rng, 8, 8);
        Matrix ft = f.T();
        Matrix got = p.multi_dot(&f, &ft);
        // This intermediate serves twice: it is the first step of the expected triple product and
        // the expected result of p.dot(&f), which also puts f on the left.
        Matrix fp = ReferenceProduct(f, p);
        Matrix want = ReferenceProduct(fp, ft);
        Matrix pft = ReferenceProduct(p, ft);
        Matrix other = ReferenceProduct(f, pft);
        Matrix dot = p.dot(&f);
        ASSERT_EQ(got.rows, 8);
        ASSERT_EQ(got.cols, 8);
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 8; ++j) {
                ASSERT_EQ(Bits(got.p_mat[i][j]), Bits(want.p_mat[i][j])) << i << "," << j;
                ASSERT_EQ(Bits(dot.p_mat[i][j]), Bits(fp.p_mat[i][j])) << i << "," << j;
                if (Bits(other.p_mat[i][j]) != Bits(want.p_mat[i][j])) ++grouping_differs;
            }
        }
    }
    // The test can tell the two groupings apart.
    EXPECT_GT(grouping_differs, 0);
}

// Out of memory anywhere inside an operation gives a result of the wrong (empty) shape or the
// correct one, never a crash or an exception.
TEST(MatrixArithmetic, AllocationFailuresNeverEscape) {
    Matrix a = Make({{1, 2}, {3, 4}});
    Matrix l = Make({{1, 0}, {0, 1}, {1, 1}});
    Matrix r = Make({{1}, {1}});
    // While n is within the number of allocations an operation makes, one of them fails; beyond
    // that the operation runs undisturbed and must give the full result. Each block arms the
    // failure afresh and disarms it before checking.
    for (std::size_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        FailNthAllocation(n);
        Matrix sum = a + a;
        FailNthAllocation(0);
        // The shape tells success from failure, since a matrix that could not be allocated is 0 x
        // 0. Values are compared only when the expected row count is present.
        if (sum.rows == 2) {
            EXPECT_EQ(Values(sum), (Rows{{2, 4}, {6, 8}}));
        }

        FailNthAllocation(n);
        Matrix prod = a.dot(&l);
        FailNthAllocation(0);
        if (prod.rows == 3) {
            EXPECT_EQ(Values(prod), (Rows{{1, 2}, {3, 4}, {4, 6}}));
        }

        ClearLog();
        FailNthAllocation(n);
        Matrix triple = a.multi_dot(&l, &r);
        FailNthAllocation(0);
        // l . a is {{1, 2}, {3, 4}, {4, 6}}, and multiplying by the column {1, 1} adds up each row
        // to 3, 7 and 10. A failure in the intermediate or in the final result must surface as 0 x
        // 0, not as a partly computed matrix.
        if (triple.rows == 3) {
            EXPECT_EQ(Values(triple), (Rows{{3}, {7}, {10}}));
        } else {
            EXPECT_EQ(triple.rows, 0);
            EXPECT_EQ(triple.cols, 0);
        }

        Matrix target(2, 2, 0.0f);
        FailNthAllocation(n);
        // The target is built before the failure is armed, and assignment reuses its rows, so the
        // values must arrive for every n. Only the matrix returned by the expression, discarded
        // here, may come out empty.
        target = a;
        FailNthAllocation(0);
        EXPECT_EQ(Values(target), Values(a));

        FailNthAllocation(n);
        Matrix t = l.T();
        FailNthAllocation(0);
        if (t.rows == 2) {
            EXPECT_EQ(Values(t), (Rows{{1, 0, 1}, {0, 1, 1}}));
        }
    }
}

}  // namespace
