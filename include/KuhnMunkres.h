// Labelled Kuhn-Munkres assignment over a 100-column score matrix (higher is better).
#ifndef VQSORTRACKING_KUHNMUNKRES_H
#define VQSORTRACKING_KUHNMUNKRES_H

#include "VqSORTrackingBase.h"

// A cell pairs only when 0 < w < KM_INF; KM_INF is the float nearest 0x3F3F3F3F.
constexpr float KM_INF = 1061109568.0f;
// Row stride of the score matrix, and the most rows and columns a call may use.
constexpr int KM_DIM_MAX = VQSORT_BOXES_MAX;

// Assigns rows to columns, serving rows in index order with at most `cols` searches each.
// match[i] is the column of row i or -1 (entries from `rows` to 99 are -1); returns the sum of
// the chosen cells. rows or cols outside 1..100, or a null `w` or `match`: returns 0.0 and
// leaves `match` as it was.
VQSORT_API float KuhnMunkresMatch(float (*w)[KM_DIM_MAX], int rows, int cols, int* match);

// One search for an augmenting path from row u over tight edges; lowers `slack` by the gap of
// every non-tight edge it examines.
VQSORT_API bool dfs(int u, float (*w)[KM_DIM_MAX], int cols, float* lx, float* ly, int* visx,
                    int* visy, float& slack, int* matchy, int* matchx);

#endif  // VQSORTRACKING_KUHNMUNKRES_H
