// Determinant, adjugate and inverse by cofactor expansion along the first row, with every
// minor computed once (memoised by its column set). See docs/performance.md.
//
// The arithmetic mixes precisions on purpose and in a fixed order: the cofactor signs are the
// values of pow(-1.0, p) in double, each expansion step is summed in double and rounded back
// to float, and the inverse divides in float. Results are therefore reproducible bit for bit.
#include "MatrixOps.h"

#include <new>

#include "Log.h"
#include "MatrixInternal.h"
#include "MatrixOpsInternal.h"

static const char* const kTag = "ops";

// Memo tables of up to 2^kStackOrderMax entries live on the stack (1 KiB); larger ones come
// from the heap for the duration of one call.
static const int kStackOrderMax = 8;

namespace {

// One memo table of 2^order floats, indexed by column set.
class MinorTable {
public:
    explicit MinorTable(int order) : data_(stack_) {
        if (order > kStackOrderMax) data_ = new (std::nothrow) float[size_t{1} << order];
    }
    ~MinorTable() {
        if (data_ != stack_) delete[] data_;
    }
    MinorTable(const MinorTable&) = delete;
    MinorTable& operator=(const MinorTable&) = delete;
    float* get() const { return data_; }

private:
    float stack_[size_t{1} << kStackOrderMax];
    float* data_;
};

// The expansion of a block along its first row, below it the expansion of the block's minor
// along its first row, and so on: every minor that appears consists of the block's last k rows
// and some k of its columns, in increasing order. Its determinant depends on nothing else, so
// it is computed once, for every column set S of up to `depth` columns among the first `n`:
//
//   det[S] for |S| = 1, S = {c}: m(rows[depth - 1], c)
//   det[S] for |S| = k > 1, S = {c_0 < ... < c_(k-1)}: s starts at 0.0f, and for p = 0 .. k-1
//       s = float(sign(p) * double(m(rows[depth - k], c_p)) * double(det[S \ c_p]) + double(s))
//
// which is exactly the recursion's sum, term by term and in its order. A set's subsets are
// numerically smaller, so one pass in increasing order finds them all done. `rows` lists the
// block's `depth` rows from top to bottom.
void FillMinors(float* const* m, const int* rows, int depth, int n, float* det) {
    const unsigned end = 1u << n;
    for (unsigned set = 1; set < end; ++set) {
        const int k = __builtin_popcount(set);
        if (k > depth) continue;
        const float* row = m[rows[depth - k]];
        if (k == 1) {
            det[set] = row[__builtin_ctz(set)];
            continue;
        }
        float sum = 0.0f;
        int p = 0;
        for (unsigned bits = set; bits != 0; bits &= bits - 1, ++p) {
            const int c = __builtin_ctz(bits);
            // pow(-1.0, p): exactly 1 or -1.
            const double sign = (p & 1) != 0 ? -1.0 : 1.0;
            const float d = det[set & ~(1u << c)];
            sum = static_cast<float>(sign * static_cast<double>(row[c]) * static_cast<double>(d) +
                                     static_cast<double>(sum));
        }
        det[set] = sum;
    }
}

// Determinant of the leading n x n block, with `det` a table of 2^n entries.
float Determinant(float* const* m, int n, float* det) {
    int rows[MATRIX_OPS_ORDER_MAX];
    for (int i = 0; i < n; ++i) rows[i] = i;
    FillMinors(m, rows, n, n, det);
    return det[(1u << n) - 1];
}

// Adjugate of the n x n matrix `m` into `out` (rows of n floats), with `det` a table of 2^n
// entries. The cofactor of (i, j) is the determinant of the matrix without row i and column j,
// expanded along its own first row: one table per removed row serves the whole row of
// cofactors.
void Adjugate(float* const* m, int n, float* det, float* const* out) {
    if (n == 1) {
        out[0][0] = 1.0f;
        return;
    }
    const unsigned all = (1u << n) - 1;
    int rows[MATRIX_OPS_ORDER_MAX];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n - 1; ++k) rows[k] = k < i ? k : k + 1;
        FillMinors(m, rows, n - 1, n, det);
        for (int j = 0; j < n; ++j) {
            const double sign = ((i + j) & 1) != 0 ? -1.0 : 1.0;
            // The cofactor of (i, j) lands transposed.
            out[j][i] = static_cast<float>(sign * static_cast<double>(det[all & ~(1u << j)]));
        }
    }
}

}  // namespace

InverseStatus InvertRows(float* const* m, int n, float* const* out) {
    MinorTable table(n);
    float* det = table.get();
    if (det == nullptr) return InverseStatus::kNoMemory;
    const float d = Determinant(m, n, det);
    // Exactly zero only (either sign): no tolerance, and a NaN determinant is divided through.
    if (d == 0.0f) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: |mat| = 0.\n");
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) out[i][j] = 1.0f;
        return InverseStatus::kSingular;
    }
    Adjugate(m, n, det, out);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out[i][j] = out[i][j] / d;
    return InverseStatus::kDone;
}

float calc_det(Matrix mat, int n) {
    if (mat.rows != mat.cols) {
        VQ_LOGE(kTag, "calc_det", "Matrix.det error: not a square matrix.\n");
        return 0.0f;
    }
    // Also catches the 0 x 0 matrix, which has no order to expand.
    if (n < 1 || n > mat.rows) {
        VQ_LOGE(kTag, "calc_det", "Matrix.det error: order %d outside [1, %d].\n", n, mat.rows);
        return 0.0f;
    }
    if (n > MATRIX_OPS_ORDER_MAX) {
        VQ_LOGE(kTag, "calc_det", "Matrix.det error: order %d exceeds the limit %d.\n", n,
                MATRIX_OPS_ORDER_MAX);
        return 0.0f;
    }
    MinorTable table(n);
    if (table.get() == nullptr) {
        VQ_LOGE(kTag, "calc_det", "Matrix.det error: no memory for the minors.\n");
        return 0.0f;
    }
    return Determinant(mat.p_mat, n, table.get());
}

Matrix calc_adjoint(Matrix mat) {
    if (mat.rows != mat.cols) {
        VQ_LOGE(kTag, "calc_adjoint", "Matrix.adjoint error: not a square matrix.\n");
        return Matrix(mat.rows, mat.cols, 1.0f);
    }
    const int n = mat.rows;
    if (n > MATRIX_OPS_ORDER_MAX) {
        VQ_LOGE(kTag, "calc_adjoint", "Matrix.adjoint error: order %d exceeds the limit %d.\n", n,
                MATRIX_OPS_ORDER_MAX);
        return Matrix(n, n, 1.0f);
    }
    Matrix result(n, n, 0.0f);
    if (n == 0 || !HasShape(result, n, n)) return result;
    MinorTable table(n);
    if (table.get() == nullptr) {
        VQ_LOGE(kTag, "calc_adjoint", "Matrix.adjoint error: no memory for the minors.\n");
        return Matrix(0, 0, 0.0f);
    }
    Adjugate(mat.p_mat, n, table.get(), result.p_mat);
    return result;
}

Matrix calc_inverse(Matrix mat) {
    const int n = mat.rows;
    if (mat.rows != mat.cols) {
        VQ_LOGE(kTag, "calc_inverse", "Enter calc_inverse: non-square matrix error.\n");
        return Matrix(mat.rows, mat.cols, 1.0f);
    }
    if (n > MATRIX_OPS_ORDER_MAX) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: order %d exceeds the limit %d.\n", n,
                MATRIX_OPS_ORDER_MAX);
        return Matrix(n, n, 1.0f);
    }
    Matrix result(n, n, 1.0f);
    // The empty matrix is its own inverse; there is nothing to expand or divide.
    if (n == 0 || !HasShape(result, n, n)) return result;
    if (InvertRows(mat.p_mat, n, result.p_mat) == InverseStatus::kNoMemory) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: no memory for the minors.\n");
        return Matrix(0, 0, 0.0f);
    }
    return result;
}
