// Matrix storage, copy, assignment, transposition and printing.
#include "Matrix.h"

#include <cstdio>
#include <new>

#include "Log.h"

static const char* const kTag = "Matrix";

void Matrix::allocate(int r, int c) {
    if (r < 0 || c < 0) {
        VQ_LOGE(kTag, "Matrix", "Matrix error: negative shape [%d, %d] taken as 0.\n", r, c);
        if (r < 0) r = 0;
        if (c < 0) c = 0;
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
    for (int i = 0; i < r; ++i) p_mat[i] = nullptr;
    for (int i = 0; i < r; ++i) {
        p_mat[i] = new (std::nothrow) float[c];
        if (p_mat[i] == nullptr) {
            VQ_LOGE(kTag, "Matrix", "Matrix error: no memory for [%d, %d].\n", r, c);
            release();
            rows = 0;
            cols = 0;
            return;
        }
    }
}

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

Matrix::Matrix(int r, int c) : p_mat(nullptr), rows(0), cols(0) { allocate(r, c); }

Matrix::Matrix(int r, int c, float value) : p_mat(nullptr), rows(0), cols(0) {
    allocate(r, c);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) p_mat[i][j] = value;
}

Matrix::Matrix(Matrix const& other) : p_mat(nullptr), rows(0), cols(0) {
    allocate(other.rows, other.cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) p_mat[i][j] = other.p_mat[i][j];
}

Matrix::~Matrix() { release(); }

Matrix Matrix::operator=(Matrix const& other) {
    Matrix result(rows, cols, 0.0f);
    if (other.rows != rows || other.cols != cols) {
        VQ_LOGE(kTag, "operator=", "Matrix = error: dimentions do not match.\n");
        return result;
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float v = other.p_mat[i][j];
            p_mat[i][j] = v;
            result.p_mat[i][j] = v;
        }
    }
    return result;
}

Matrix Matrix::T() {
    Matrix result(cols, rows, 0.0f);
    for (int i = 0; i < result.rows; ++i)
        for (int j = 0; j < result.cols; ++j) result.p_mat[i][j] = p_mat[j][i];
    return result;
}

void Matrix::print_matrix() {
    printf("INFO: print matrix: [row %d, col %d].\n", rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) printf("%f ", static_cast<double>(p_mat[i][j]));
        putchar('\n');
    }
    puts("---------------------.");
}
