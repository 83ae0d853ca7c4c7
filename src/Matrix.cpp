// Matrix storage, copy, assignment, arithmetic, transposition and printing.
#include "Matrix.h"

#include <cstdio>
#include <new>

#include "Log.h"
#include "MatrixInternal.h"

// Implements a float matrix whose rows are separate heap arrays reached through a table of row
// pointers. The allocating constructors go through one routine that logs a refused shape or
// exhausted memory and leaves a 0 x 0 matrix, so later loops bounded by the stored shape do
// nothing. The operators build a zero-filled result first and return it unchanged, after a log
// line, when shapes disagree. Both products share one multiplication loop.
static const char* const kTag = "Matrix";

// Expects p_mat to be null on entry, since an old table would be overwritten unfreed. The row
// limit is tested apart from the element limit because with c = 0 the product is 0 for every r,
// while the table still needs r pointers.
void Matrix::allocate(int r, int c) {
    if (r < 0 || c < 0) {
        VQ_LOGE(kTag, "Matrix", "Matrix error: negative shape [%d, %d] taken as 0.\n", r, c);
        if (r < 0) r = 0;
        if (c < 0) c = 0;
    }
    // Both counts are at most INT_MAX here, so their product fits in 64 bits.
    if (r > MATRIX_MAX_ROWS ||
        static_cast<long long>(r) * static_cast<long long>(c) > MATRIX_MAX_ELEMENTS) {
        VQ_LOGE(kTag, "Matrix",
                "Matrix error: shape [%d, %d] exceeds the limit of %d rows and %d elements.\n", r,
                c, MATRIX_MAX_ROWS, MATRIX_MAX_ELEMENTS);
        rows = 0;
        cols = 0;
        return;
    }
    rows = r;
    cols = c;
    p_mat = new (std::nothrow) float*[r];
    if (p_mat == nullptr) {
        VQ_LOGE(kTag, "Matrix", "Matrix error: no memory for [%d, %d].\n", r, c);
        rows = 0;
        cols = 0;
        return;
    }
    // Nulls the whole table first, so that if a later row fails, release() can tell the rows
    // obtained from those never reached.
    for (int i = 0; i < r; ++i) p_mat[i] = nullptr;
    for (int i = 0; i < r; ++i) {
        p_mat[i] = new (std::nothrow) float[c];
        if (p_mat[i] == nullptr) {
            VQ_LOGE(kTag, "Matrix", "Matrix error: no memory for [%d, %d].\n", r, c);
            // Must run before rows is zeroed, because release() walks the table by rows and would
            // otherwise free only the table.
            release();
            rows = 0;
            cols = 0;
            return;
        }
    }
}

// Leaves rows and cols as they are; the null p_mat makes a second call harmless.
void Matrix::release() {
    if (p_mat != nullptr) {
        for (int i = 0; i < rows; ++i) {
            if (p_mat[i] != nullptr) {
                delete[] p_mat[i];
                p_mat[i] = nullptr;
            }
        }
        delete[] p_mat;
        p_mat = nullptr;
    }
}

// The members start as null and 0 because a refused shape returns before p_mat is assigned, and
// the destructor still reads it.
Matrix::Matrix(int r, int c) : p_mat(nullptr), rows(0), cols(0) {
    allocate(r, c);
}

// Fills by the stored shape, not by the arguments: (-1, 5) is stored as 0 x 5 and writes nothing.
Matrix::Matrix(int r, int c, float value) : p_mat(nullptr), rows(0), cols(0) {
    allocate(r, c);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) p_mat[i][j] = value;
}

// Takes the row table as given, without allocating or checking. The destructor deletes whatever
// p_mat still points to, so storage owned elsewhere has to be detached before then.
Matrix::Matrix(float** pooled_rows, int r, int c) : p_mat(pooled_rows), rows(r), cols(c) {}

Matrix::Matrix(Matrix const& other) : p_mat(nullptr), rows(0), cols(0) {
    allocate(other.rows, other.cols);
    CopyRows(this, other);  // nothing when the storage could not be had
}

Matrix::~Matrix() {
    release();
}

// Never reshapes the target: on a mismatch it stays untouched and the returned matrix is zeros of
// its shape.
Matrix Matrix::operator=(Matrix const& other) {
    Matrix result(rows, cols, 0.0f);
    if (other.rows != rows || other.cols != cols) {
        VQ_LOGE(kTag, "operator=", "Matrix = error: dimentions do not match.\n");
        return result;
    }
    // The assignment itself needs no memory, so it happens even when the returned copy could
    // not be built.
    const bool fill_result = HasShape(result, rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float v = other.p_mat[i][j];
            p_mat[i][j] = v;
            if (fill_result) result.p_mat[i][j] = v;
        }
    }
    return result;
}

Matrix Matrix::operator+(Matrix const& other) {
    Matrix result(rows, cols, 0.0f);
    if (other.rows != rows || other.cols != cols) {
        VQ_LOGE(kTag, "operator+", "Matrix + error: dimentions do not match.\n");
        return result;
    }
    // Bounded by the result's shape, which is 0 x 0 when its storage could not be had.
    for (int i = 0; i < result.rows; ++i)
        for (int j = 0; j < result.cols; ++j) result.p_mat[i][j] = p_mat[i][j] + other.p_mat[i][j];
    return result;
}

Matrix Matrix::operator-(Matrix const& other) {
    Matrix result(rows, cols, 0.0f);
    if (other.rows != rows || other.cols != cols) {
        VQ_LOGE(kTag, "operator-", "Matrix adds error: dimentions do not match.\n");
        return result;
    }
    for (int i = 0; i < result.rows; ++i)
        for (int j = 0; j < result.cols; ++j) result.p_mat[i][j] = p_mat[i][j] - other.p_mat[i][j];
    return result;
}

// out = a . b with the inner dimension `inner`; `out` has a's rows and b's cols. Each product
// is rounded to float before it is added (the build forbids contraction into fused
// multiply-adds), so results are the same on every target.
static void MultiplyInto(const Matrix& a, const Matrix& b, int inner, Matrix* out) {
    // Writes out while a and b are still being read, so out must share storage with neither.
    for (int i = 0; i < out->rows; ++i) {
        for (int j = 0; j < out->cols; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < inner; ++k) {
                const float product = a.p_mat[i][k] * b.p_mat[k][j];
                sum = sum + product;
            }
            out->p_mat[i][j] = sum;
        }
    }
}

// Computes left . this, the receiver being the right factor: a 2 x 3 left and a 3 x 4 receiver
// give 2 x 4.
Matrix Matrix::dot(Matrix* left) {
    if (left == nullptr) {
        VQ_LOGE(kTag, "dot", "Matrix.dot error: null factor.\n");
        return Matrix(0, cols, 0.0f);
    }
    Matrix result(left->rows, cols, 0.0f);
    if (rows != left->cols) {
        VQ_LOGE(kTag, "dot", "Matrix.dot error: dimentions do not match: [%d, %d] x [%d, %d].\n",
                left->rows, left->cols, rows, cols);
        return result;
    }
    // An empty result (no memory) has no elements to fill.
    if (HasShape(result, left->rows, cols)) MultiplyInto(*left, *this, rows, &result);
    return result;
}

// Computes left . this . right, with the receiver in the middle.
Matrix Matrix::multi_dot(Matrix* left, Matrix* right) {
    if (left == nullptr || right == nullptr) {
        VQ_LOGE(kTag, "multi_dot", "Matrix.multi_dot error: null factor.\n");
        return Matrix(left ? left->rows : 0, right ? right->cols : 0, 0.0f);
    }
    Matrix result(left->rows, right->cols, 0.0f);
    if (rows != left->cols || cols != right->rows) {
        VQ_LOGE(kTag, "multi_dot",
                "Matrix.multi_dot error: dimentions do not match: [%d, %d] x [%d, %d] x [%d, "
                "%d].\n",
                left->rows, left->cols, rows, cols, right->rows, right->cols);
        return result;
    }
    if (!HasShape(result, left->rows, right->cols)) return result;
    // (L . A) . R, never L . (A . R): the two groupings differ in the last bits.
    Matrix left_product(left->rows, cols, 0.0f);
    // Returns an empty matrix instead of the zero-filled result, which could pass for a real
    // product.
    if (!HasShape(left_product, left->rows, cols)) return Matrix(0, 0, 0.0f);
    MultiplyInto(*left, *this, rows, &left_product);
    MultiplyInto(left_product, *right, cols, &result);
    LogMultiDotEnds();
    return result;
}

// The log prefix carries the line of this call, so every caller produces the same text.
void LogMultiDotEnds() {
    VQ_LOGI(kTag, "multi_dot", "Matrix.multi_dot ends.\n");
}

// Cell [0][2] of a 2 x 3 matrix lands in [2][0] of the 3 x 2 result.
Matrix Matrix::T() {
    Matrix result(cols, rows, 0.0f);
    for (int i = 0; i < result.rows; ++i)
        for (int j = 0; j < result.cols; ++j) result.p_mat[i][j] = p_mat[j][i];
    return result;
}

// Writes to standard output, not through the log macro, so a quiet thread still prints.
void Matrix::print_matrix() {
    printf("INFO: print matrix: [row %d, col %d].\n", rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) printf("%f ", static_cast<double>(p_mat[i][j]));
        putchar('\n');
    }
    puts("---------------------.");
}
