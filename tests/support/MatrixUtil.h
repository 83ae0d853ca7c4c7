// Test support for the matrix suites: build a Matrix from rows of values and read it back.
#ifndef VQSORT_TESTS_MATRIXUTIL_H
#define VQSORT_TESTS_MATRIXUTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Matrix.h"

namespace matrixutil {

using Rows = std::vector<std::vector<float>>;

inline Matrix Make(const Rows& values) {
    const int r = static_cast<int>(values.size());
    const int c = r == 0 ? 0 : static_cast<int>(values[0].size());
    Matrix m(r, c, 0.0f);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) m.p_mat[i][j] = values[i][j];
    return m;
}

inline Rows Values(const Matrix& m) {
    Rows out(m.rows, std::vector<float>(m.cols));
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) out[i][j] = m.p_mat[i][j];
    return out;
}

inline uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

}  // namespace matrixutil

#endif  // VQSORT_TESTS_MATRIXUTIL_H
