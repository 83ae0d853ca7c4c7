// The solver on a matrix whose edge sets are already known, for the library's own fills,
// which find the edges while they write the scores.
#ifndef VQSORTRACKING_KUHNMUNKRESINTERNAL_H
#define VQSORTRACKING_KUHNMUNKRESINTERNAL_H

#include <cstdint>

#include "KuhnMunkres.h"

constexpr int KM_WORD_BITS = 64;
constexpr int KM_WORDS = (KM_DIM_MAX + KM_WORD_BITS - 1) / KM_WORD_BITS;

// Row i's edges (bit j set exactly when 0 < w[i][j] < KM_INF), how many, and its starting
// label: the largest of its edge values, 0 for a row without one (the largest cell above 0,
// as the solver's own scan finds it).
struct KMEdges {
    uint64_t bits[KM_DIM_MAX][KM_WORDS];
    float label[KM_DIM_MAX];
    int count[KM_DIM_MAX];  // edges in row i: the solver picks its search by it
    // Left unset: the fills write the rows they use, and only those are read.
    KMEdges() {}
};

// KuhnMunkresMatch with the edges given, without the total: the same searches and matches,
// reading only the edge cells of `w` (the others may hold anything). rows and cols in
// 1..KM_DIM_MAX, unchecked. Every entry of `match` from `used` on is -1 already; on return
// `used` is rows.
void KuhnMunkresMatchEdges(float (*w)[100], int rows, int cols, const KMEdges& edges, int* match,
                           int& used);

#endif  // VQSORTRACKING_KUHNMUNKRESINTERNAL_H
