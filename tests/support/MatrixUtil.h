// Test support for the matrix suites: build a Matrix from rows of values and read it back.
#ifndef VQSORT_TESTS_MATRIXUTIL_H
#define VQSORT_TESTS_MATRIXUTIL_H

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Matrix.h"
#include "support/LogCapture.h"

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

// Captured lines as "<prio> <tag> <text>" with the source-line number replaced by N, so that
// expectations hold however the source moves.
inline std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const LogLine& l : CapturedLog())
        out.push_back(std::to_string(l.prio) + " " + l.tag + " " +
                      std::regex_replace(l.text, std::regex("<[0-9]+>"), "<N>"));
    return out;
}

#endif  // VQSORT_TESTS_MATRIXUTIL_H
