// Determinant, adjugate and inverse by cofactor expansion along the first row.
//
// The arithmetic mixes precisions on purpose and in a fixed order: the cofactor signs come
// from pow(-1.0, p) in double, each expansion step is summed in double and rounded back to
// float, and the inverse divides in float. Results are therefore reproducible bit for bit.
#include "MatrixOps.h"

#include <cmath>

#include "Log.h"

static const char* const kTag = "ops";

// Storage that could not be had leaves a matrix 0 x 0 (see Matrix); the expansion tests its
// scratch before it writes to it and reports the shortage through `*out_of_memory`.
static bool HasShape(const Matrix& m, int r, int c) {
    return m.rows == r && m.cols == c;
}

// Determinant of the leading n x n block of the square matrix `m`, 1 <= n <= m.rows. The
// recursion reads its scratch directly: the minor is never changed by the level below, so a
// copy per call would only cost allocations.
static float Determinant(const Matrix& m, int n, bool* out_of_memory) {
    if (n == 1) return m.p_mat[0][0];
    const int minor_order = n - 1;
    Matrix minor(minor_order, minor_order, 0.0f);
    if (!HasShape(minor, minor_order, minor_order)) {
        *out_of_memory = true;
        return 0.0f;
    }
    float sum = 0.0f;
    for (int p = 0; p < n; ++p) {
        for (int i = 0; i < minor_order; ++i) {
            const float* src = m.p_mat[i + 1];
            float* dst = minor.p_mat[i];
            for (int j = 0; j < minor_order; ++j) dst[j] = src[j < p ? j : j + 1];
        }
        const float d = Determinant(minor, minor_order, out_of_memory);
        if (*out_of_memory) return 0.0f;
        const double sign = std::pow(-1.0, p);
        // Widened: ((sign * m(0, p)) * d) + sum, rounded once to float.
        sum =
            static_cast<float>(sign * static_cast<double>(m.p_mat[0][p]) * static_cast<double>(d) +
                               static_cast<double>(sum));
    }
    return sum;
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
    bool out_of_memory = false;
    const float det = Determinant(mat, n, &out_of_memory);
    if (out_of_memory) {
        VQ_LOGE(kTag, "calc_det", "Matrix.det error: no memory for the minors.\n");
        return 0.0f;
    }
    return det;
}

// Adjugate of the square matrix `m` into `out` (same shape, all zeros on entry). False when a
// scratch matrix could not be had; `out` is then incomplete.
static bool Adjugate(const Matrix& m, Matrix* out) {
    const int n = m.rows;
    if (n == 0) return true;
    if (n == 1) {
        out->p_mat[0][0] = 1.0f;
        return true;
    }
    const int minor_order = n - 1;
    Matrix minor(minor_order, minor_order, 0.0f);
    if (!HasShape(minor, minor_order, minor_order)) return false;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < minor_order; ++k) {
                const float* src = m.p_mat[k < i ? k : k + 1];
                float* dst = minor.p_mat[k];
                for (int l = 0; l < minor_order; ++l) dst[l] = src[l < j ? l : l + 1];
            }
            const double sign = std::pow(-1.0, i + j);
            bool out_of_memory = false;
            const float d = Determinant(minor, minor_order, &out_of_memory);
            if (out_of_memory) return false;
            // The cofactor of (i, j) lands transposed.
            out->p_mat[j][i] = static_cast<float>(sign * static_cast<double>(d));
        }
    }
    return true;
}

Matrix calc_adjoint(Matrix mat) {
    if (mat.rows != mat.cols) {
        VQ_LOGE(kTag, "calc_adjoint", "Matrix.adjoint error: not a square matrix.\n");
        return Matrix(mat.rows, mat.cols, 1.0f);
    }
    const int n = mat.rows;
    Matrix result(n, n, 0.0f);
    if (!HasShape(result, n, n)) return result;
    if (!Adjugate(mat, &result)) {
        VQ_LOGE(kTag, "calc_adjoint", "Matrix.adjoint error: no memory for the minors.\n");
        return Matrix(0, 0, 0.0f);
    }
    return result;
}

Matrix calc_inverse(Matrix mat) {
    const int n = mat.rows;
    Matrix result(mat.rows, mat.cols, 1.0f);
    if (mat.rows != mat.cols) {
        VQ_LOGE(kTag, "calc_inverse", "Enter calc_inverse: non-square matrix error.\n");
        return result;
    }
    // The empty matrix is its own inverse; there is nothing to expand or divide.
    if (n == 0 || !HasShape(result, n, n)) return result;

    bool out_of_memory = false;
    const float det = Determinant(mat, n, &out_of_memory);
    if (out_of_memory) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: no memory for the minors.\n");
        return Matrix(0, 0, 0.0f);
    }
    // Exactly zero only (either sign): no tolerance, and a NaN determinant is divided through.
    if (det == 0.0f) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: |mat| = 0.\n");
        return result;
    }
    Matrix adjugate(n, n, 0.0f);
    if (!HasShape(adjugate, n, n) || !Adjugate(mat, &adjugate)) {
        VQ_LOGE(kTag, "calc_inverse", "Matrix inverse error: no memory for the minors.\n");
        return Matrix(0, 0, 0.0f);
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) result.p_mat[i][j] = adjugate.p_mat[i][j] / det;
    return result;
}
