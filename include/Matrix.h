// Dense matrix of 32-bit floats with one separately allocated array per row.
#ifndef VQSORTRACKING_MATRIX_H
#define VQSORTRACKING_MATRIX_H

#include "VqSORTrackingBase.h"

// Largest shape a constructor builds. Each row is an allocation of its own, so the rows are
// bounded on their own as well as the elements: beyond either limit the matrix comes out
// 0 x 0 with an error line, as when memory runs out, instead of asking the allocator for
// gigabytes (which, with overcommitted memory, fails only when the process is killed). The
// library's own matrices are 8 x 8 at most; 65,536 rows and 2^24 elements (64 MiB of floats)
// leave room for any host use.
constexpr int MATRIX_MAX_ROWS = 1 << 16;
constexpr int MATRIX_MAX_ELEMENTS = 1 << 24;

// A value type: every object owns its rows, copies are deep, and operations that yield a
// matrix return a new one. The shape never changes after construction, so a holder that wants
// a result in place copies it in row by row and its row pointers stay valid.
class VQSORT_API Matrix {
public:
    float** p_mat;  // `rows` row pointers, each to `cols` floats
    int rows;
    int cols;

    // Elements unset. A negative count is taken as 0 (with an error line). A shape beyond
    // MATRIX_MAX_ROWS rows or MATRIX_MAX_ELEMENTS elements, or storage that cannot be had,
    // gives a 0 x 0 matrix with a null `p_mat` and an error line.
    Matrix(int rows, int cols);
    // Every element equal to `value`.
    Matrix(int rows, int cols, float value);
    Matrix(Matrix const& other);
    ~Matrix();

    // Copies `other`'s values into this matrix's own rows when the shapes agree and returns a
    // copy of the result; on a shape mismatch this matrix is unchanged and the result is zeros.
    Matrix operator=(Matrix const& other);

    Matrix operator+(Matrix const& other);
    Matrix operator-(Matrix const& other);
    // L . this
    Matrix dot(Matrix* left);
    // (L . this) . R
    Matrix multi_dot(Matrix* left, Matrix* right);
    // The transpose; this matrix is not changed.
    Matrix T();
    // Writes the shape and every element to standard output.
    void print_matrix();

private:
    VQSORT_LOCAL void allocate(int rows, int cols);
    VQSORT_LOCAL void release();

    // The matrices of a tracker's pooled tracks: their rows are storage that the pool holds and
    // gives back itself, so this allocates nothing, and such a matrix is never destroyed.
    VQSORT_LOCAL Matrix(float** pooled_rows, int rows, int cols);
    friend struct TrackPool;
};

#endif  // VQSORTRACKING_MATRIX_H
