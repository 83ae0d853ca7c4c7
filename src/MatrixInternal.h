// Matrix internals shared by the matrix code, the Kalman filter and the tracks.
#ifndef VQSORTRACKING_MATRIXINTERNAL_H
#define VQSORTRACKING_MATRIXINTERNAL_H

#include <new>

#include "Matrix.h"

// multi_dot's closing line. The Kalman filter forms its products on fixed-size arrays instead
// of Matrix temporaries and writes this line where multi_dot would have.
void LogMultiDotEnds();

// A matrix whose storage could not be had comes out 0 x 0 (see Matrix::allocate): every
// operation tests the shape before it writes an element, so running out of memory gives an
// empty result instead of a write through a null row pointer.
inline bool HasShape(const Matrix& m, int rows, int cols) {
    return m.rows == rows && m.cols == cols;
}

// A zero matrix of exactly the asked shape, or null when storage ran out.
inline Matrix* NewZeroMatrix(int rows, int cols) {
    Matrix* m = new (std::nothrow) Matrix(rows, cols, 0.0f);
    if (m != nullptr && !HasShape(*m, rows, cols)) {
        delete m;
        m = nullptr;
    }
    return m;
}

// Copies src into dst element by element, over dst's shape (the caller has checked that the
// shapes agree); dst's storage stays where it is.
inline void CopyRows(Matrix* dst, const Matrix& src) {
    for (int i = 0; i < dst->rows; ++i)
        for (int j = 0; j < dst->cols; ++j) dst->p_mat[i][j] = src.p_mat[i][j];
}

#endif  // VQSORTRACKING_MATRIXINTERNAL_H
