// Labelled Kuhn-Munkres assignment: rows served in order, at most `cols` searches per row.
#include "KuhnMunkres.h"

static inline bool IsEdge(float w) { return w > 0.0f && w < KM_INF; }

bool dfs(int u, float (*w)[100], int cols, float* lx, float* ly, int* visx, int* visy,
         float& slack, int* matchy, int* matchx) {
    visx[u] = 1;
    float best = 0.0f;
    const float* row = w[u];
    for (int j = 0; j < cols; ++j) {
        const float wj = row[j];
        // Every column counts here, visited or not, edge or not (NaN never raises it).
        if (wj > best) best = wj;
        if (visy[j]) continue;
        if (!IsEdge(wj)) continue;
        const float gap = (lx[u] + ly[j]) - wj;
        if (gap <= 0.0f) {
            // Tight; <= so that rounding that leaves a gap just below 0 still counts.
            visy[j] = 1;
            if (matchy[j] == -1 ||
                dfs(matchy[j], w, cols, lx, ly, visx, visy, slack, matchy, matchx)) {
                matchx[u] = j;
                matchy[j] = u;
                return true;
            }
        } else if (gap < slack) {
            slack = gap;
        }
    }
    // A row with no positive cell ends here: reported as done, it stays unassigned.
    return best == 0.0f;
}

float KuhnMunkresMatch(float (*w)[100], int rows, int cols, int* match) {
    if (rows < 1 || cols < 1 || rows > KM_DIM_MAX || cols > KM_DIM_MAX || match == nullptr ||
        w == nullptr)
        return 0.0f;
    float lx[KM_DIM_MAX];
    float ly[KM_DIM_MAX];
    int matchy[KM_DIM_MAX];
    int visx[KM_DIM_MAX];
    int visy[KM_DIM_MAX];
    for (int i = 0; i < KM_DIM_MAX; ++i) {
        match[i] = -1;
        matchy[i] = -1;
        lx[i] = 0.0f;
        ly[i] = 0.0f;
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float wij = w[i][j];
            if (IsEdge(wij) && wij > lx[i]) lx[i] = wij;
        }
    }
    for (int u = 0; u < rows; ++u) {
        for (int attempt = 1; attempt <= cols; ++attempt) {
            for (int i = 0; i < KM_DIM_MAX; ++i) {
                visx[i] = 0;
                visy[i] = 0;
            }
            float slack = KM_INF;
            if (dfs(u, w, cols, lx, ly, visx, visy, slack, matchy, match)) break;
            if (slack == KM_INF) break;
            const float d = slack;
            for (int i = 0; i < rows; ++i)
                if (visx[i]) lx[i] = lx[i] - d;
            for (int j = 0; j < cols; ++j)
                if (visy[j]) ly[j] = d + ly[j];
        }
    }
    float total = 0.0f;
    for (int i = 0; i < rows; ++i)
        if (match[i] != -1) total += w[i][match[i]];
    return total;
}
