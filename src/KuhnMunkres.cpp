// Labelled Kuhn-Munkres assignment: rows served in order, at most `cols` searches per row,
// over per-row edge bit sets. Why it gives dfs's results exactly: docs/performance.md.
#include "KuhnMunkres.h"

#include <cstdint>
#include <cstring>

#include "KuhnMunkresInternal.h"

static inline bool IsEdge(float w) {
    return w > 0.0f && w < KM_INF;
}

bool dfs(int u, float (*w)[100], int cols, float* lx, float* ly, int* visx, int* visy, float& slack,
         int* matchy, int* matchx) {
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

namespace {

constexpr int kWordBits = KM_WORD_BITS;
constexpr int kWords = KM_WORDS;

// Working state of one call, all on the stack (about 3.5 kB at the 100 x 100 limit).
struct Solver {
    float (*w)[100];
    int* matchx;
    float lx[KM_DIM_MAX];
    float ly[KM_DIM_MAX];
    int matchy[KM_DIM_MAX];
    const uint64_t (*edges)[kWords];  // row i, bit j: 0 < w[i][j] < KM_INF
    uint64_t visy[kWords];
    // Rows and columns marked by the current search. Within one search the matching does not
    // change and the searched row is free, so each row is entered at most once: the list holds
    // exactly the rows that dfs marks in visx.
    int seen_rows[KM_DIM_MAX];
    int seen_cols[KM_DIM_MAX];
    int n_seen_rows;
    int n_seen_cols;
    float slack;
};

inline int LowestBit(uint64_t bits) {
    return __builtin_ctzll(bits);
}

// dfs over the edge set: the edges of row u in column order, each examined exactly as dfs
// examines it (a column visited meanwhile by a deeper search is skipped, as there).
bool Search(Solver& s, int u) {
    s.seen_rows[s.n_seen_rows++] = u;
    const float* row = s.w[u];
    // Labels do not change during a search; `slack` is kept in a register and handed to deeper
    // searches through the solver, which only ever lower it.
    const float lxu = s.lx[u];
    float slack = s.slack;
    for (int word = 0; word < kWords; ++word) {
        // Columns visited before this row gets to them are skipped, as in dfs: masked out
        // here, and again after every deeper search, which may have visited more.
        uint64_t bits = s.edges[u][word] & ~s.visy[word];
        while (bits != 0) {
            const int j = word * kWordBits + LowestBit(bits);
            bits &= bits - 1;
            const float gap = (lxu + s.ly[j]) - row[j];
            if (gap <= 0.0f) {
                s.visy[word] |= uint64_t{1} << (j % kWordBits);
                s.seen_cols[s.n_seen_cols++] = j;
                if (s.matchy[j] == -1) {
                    s.slack = slack;
                    s.matchx[u] = j;
                    s.matchy[j] = u;
                    return true;
                }
                s.slack = slack;
                const bool found = Search(s, s.matchy[j]);
                slack = s.slack;
                if (found) {
                    s.matchx[u] = j;
                    s.matchy[j] = u;
                    return true;
                }
                bits &= ~s.visy[word];
            } else if (gap < slack) {
                slack = gap;
            }
        }
    }
    s.slack = slack;
    return false;
}

void ClearMarks(Solver& s) {
    for (int w = 0; w < kWords; ++w) s.visy[w] = 0;
    s.n_seen_rows = 0;
    s.n_seen_cols = 0;
}

}  // namespace

float KuhnMunkresMatchEdges(float (*w)[100], int rows, int cols, const KMEdges& edges, int* match) {
    // -1 in every entry (all bytes 0xFF).
    std::memset(match, 0xFF, sizeof(int) * KM_DIM_MAX);
    Solver s;
    s.w = w;
    s.matchx = match;
    s.edges = edges.bits;
    for (int j = 0; j < cols; ++j) {
        s.matchy[j] = -1;
        s.ly[j] = 0.0f;
    }
    for (int i = 0; i < rows; ++i) s.lx[i] = edges.label[i];
    for (int k = 0; k < kWords; ++k) s.visy[k] = 0;
    s.n_seen_rows = 0;
    s.n_seen_cols = 0;

    for (int u = 0; u < rows; ++u) {
        for (int attempt = 1; attempt <= cols; ++attempt) {
            s.slack = KM_INF;
            const bool done = Search(s, u);
            if (done || s.slack == KM_INF) {
                ClearMarks(s);
                break;
            }
            const float d = s.slack;
            for (int k = 0; k < s.n_seen_rows; ++k) {
                const int i = s.seen_rows[k];
                s.lx[i] = s.lx[i] - d;
            }
            for (int k = 0; k < s.n_seen_cols; ++k) {
                const int j = s.seen_cols[k];
                s.ly[j] = d + s.ly[j];
            }
            ClearMarks(s);
        }
    }
    float total = 0.0f;
    for (int i = 0; i < rows; ++i)
        if (match[i] != -1) total += w[i][match[i]];
    return total;
}

float KuhnMunkresMatch(float (*w)[100], int rows, int cols, int* match) {
    if (rows < 1 || cols < 1 || rows > KM_DIM_MAX || cols > KM_DIM_MAX || match == nullptr ||
        w == nullptr)
        return 0.0f;
    KMEdges edges;
    for (int i = 0; i < rows; ++i) {
        float label = 0.0f;
        uint64_t bits[kWords] = {};
        const float* row = w[i];
        for (int j = 0; j < cols; ++j) {
            const float wij = row[j];
            if (!IsEdge(wij)) continue;
            bits[j / kWordBits] |= uint64_t{1} << (j % kWordBits);
            if (wij > label) label = wij;
        }
        edges.label[i] = label;
        for (int k = 0; k < kWords; ++k) edges.bits[i][k] = bits[k];
    }
    return KuhnMunkresMatchEdges(w, rows, cols, edges, match);
}
