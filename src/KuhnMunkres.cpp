// Labelled Kuhn-Munkres assignment: rows served in order, at most `cols` searches per row,
// over per-row edge bit sets. Why it gives dfs's results exactly: docs/fast-paths.md.
#include "KuhnMunkres.h"

#include <cstdint>
#include <cstring>

#include "KuhnMunkresInternal.h"
#include "Lanes.h"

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
    const int* edge_count;            // edges in row i
    int cols;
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

using lanes::F4;
using lanes::I4;
using lanes::kLanes;
using lanes::LaneBits;
using lanes::Load4;
using lanes::Min4;
using lanes::Select;
using lanes::Splat;
static_assert(kWordBits % kLanes == 0, "chunks of four columns stay within a word");
static_assert(KM_DIM_MAX % kLanes == 0, "a chunk stays within a row");

// A row with at most this many edges, or with edges in fewer than half of its columns, is
// searched one column at a time: the gaps of four columns at once pay only where most
// columns of a group are edges.
constexpr int kFewEdges = 8;

// Lane k all ones exactly when bit k of the index is set.
constexpr I4 LaneMask(unsigned bits) {
    return I4{-static_cast<int32_t>(bits & 1u), -static_cast<int32_t>((bits >> 1) & 1u),
              -static_cast<int32_t>((bits >> 2) & 1u), -static_cast<int32_t>((bits >> 3) & 1u)};
}
constexpr I4 kLaneMasks[16] = {LaneMask(0),  LaneMask(1),  LaneMask(2),  LaneMask(3),
                               LaneMask(4),  LaneMask(5),  LaneMask(6),  LaneMask(7),
                               LaneMask(8),  LaneMask(9),  LaneMask(10), LaneMask(11),
                               LaneMask(12), LaneMask(13), LaneMask(14), LaneMask(15)};

bool Search(Solver& s, int u);
bool SearchGroups(Solver& s, int u);

// dfs over the edge set: the edges of row u in column order, each examined exactly as dfs
// examines it (a column visited meanwhile by a deeper search is skipped, as there). One
// column at a time, for rows with few edges (as in a tracking matrix).
inline bool SearchColumns(Solver& s, int u) {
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
                // Tight; <= so that rounding that leaves a gap just below 0 still counts.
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

// The same search for a row whose columns are mostly edges: the gaps of four columns are
// formed at once, as the search reaches them. Labels do not change during a search, so a gap
// is the same whenever it is formed. The slack is the smallest gap below KM_INF of every
// column a search and its deeper searches examined and found not tight: a minimum, the same in
// whatever order the gaps are taken, so this search keeps its own in four lanes and takes them
// into the solver's when it fails (a search that succeeds ends the attempt, whose slack is
// then not read).
__attribute__((noinline)) bool SearchGroups(Solver& s, int u) {
    s.seen_rows[s.n_seen_rows++] = u;
    const float* row = s.w[u];
    const F4 lx4 = Splat(s.lx[u]);
    const F4 zero = Splat(0.0f);
    const F4 none = Splat(KM_INF);
    F4 slack4 = none;
    for (int word = 0; word < kWords; ++word) {
        const uint64_t edges = s.edges[u][word];
        uint64_t pending = edges & ~s.visy[word];
        while (pending != 0) {
            const int shift = LowestBit(pending) & ~(kLanes - 1);
            const int j0 = word * kWordBits + shift;
            unsigned lanes = static_cast<unsigned>(pending >> shift) & 0xFu;
            const F4 gap = (lx4 + Load4(s.ly + j0)) - Load4(row + j0);
            const unsigned tight_lanes = LaneBits(gap <= zero);
            unsigned examined = 0;  // lanes found not tight
            for (unsigned tight = tight_lanes & lanes; tight != 0; tight = tight_lanes & lanes) {
                const int k = __builtin_ctz(tight);
                examined |= lanes & ((1u << k) - 1u);
                const int j = j0 + k;
                s.visy[word] |= uint64_t{1} << (j % kWordBits);
                s.seen_cols[s.n_seen_cols++] = j;
                if (s.matchy[j] == -1 || Search(s, s.matchy[j])) {
                    s.matchx[u] = j;
                    s.matchy[j] = u;
                    return true;
                }
                // The lanes after k that the deeper search left unvisited.
                lanes = static_cast<unsigned>((edges & ~s.visy[word]) >> shift) & 0xFu &
                        ~((2u << k) - 1u);
            }
            examined |= lanes;
            slack4 = Min4(slack4, Select(kLaneMasks[examined], gap, none));
            const uint64_t later =
                shift + kLanes < kWordBits ? ~uint64_t{0} << (shift + kLanes) : uint64_t{0};
            pending = edges & ~s.visy[word] & later;
        }
    }
    for (int k = 0; k < kLanes; ++k)
        if (slack4[k] < s.slack) s.slack = slack4[k];
    return false;
}

inline bool Search(Solver& s, int u) {
    const int count = s.edge_count[u];
    if (count <= kFewEdges || 2 * count < s.cols) return SearchColumns(s, u);
    return SearchGroups(s, u);
}

void ClearMarks(Solver& s) {
    for (int w = 0; w < kWords; ++w) s.visy[w] = 0;
    s.n_seen_rows = 0;
    s.n_seen_cols = 0;
}

}  // namespace

void KuhnMunkresMatchEdges(float (*w)[100], int rows, int cols, const KMEdges& edges, int* match,
                           int& used) {
    // -1 in every entry (all bytes 0xFF): the ones that may differ, and the rows about to be
    // served.
    const int clear = used > rows ? used : rows;
    lanes::FillMinusOne4(match, clear);
    used = rows;
    Solver s;
    s.w = w;
    s.matchx = match;
    s.edges = edges.bits;
    s.edge_count = edges.count;
    s.cols = cols;
    lanes::FillMinusOne4(s.matchy, cols);

    // While no search has failed every column label is 0 and every row label its largest edge,
    // so a row's first search finds tight exactly the edges equal to that label: it takes the
    // first of them when that column is free, and nothing else changes (its slack is not read).
    // A row without an edge changes nothing either. Rows are served so until one's column is
    // taken; the searches take over from there.
    int u = 0;
    for (; u < rows; ++u) {
        if (edges.count[u] == 0) continue;
        const float* row = w[u];
        const float label = edges.label[u];
        int first = -1;
        for (int k = 0; k < kWords && first < 0; ++k)
            for (uint64_t bits = edges.bits[u][k]; bits != 0; bits &= bits - 1) {
                const int j = k * kWordBits + LowestBit(bits);
                if (row[j] == label) {
                    first = j;
                    break;
                }
            }
        if (first < 0 || s.matchy[first] != -1) break;
        match[u] = first;
        s.matchy[first] = u;
    }
    if (u == rows) return;

    // Up to the end of the last chunk of four columns, which a search reads whole.
    const int chunked = (cols + kLanes - 1) / kLanes * kLanes;
    for (int j = 0; j < chunked; j += kLanes) lanes::Store4(s.ly + j, lanes::Splat(0.0f));
    for (int i = 0; i < rows; ++i) s.lx[i] = edges.label[i];
    for (int k = 0; k < kWords; ++k) s.visy[k] = 0;
    s.n_seen_rows = 0;
    s.n_seen_cols = 0;
    // A search succeeds only by reaching a free column through an edge, and a matched column
    // never becomes free again. Once every column with an edge is matched, no later search can
    // succeed, and the rows left all stay -1 whatever their searches would do to the labels
    // (which nobody reads afterwards): they are not searched.
    int open_columns = 0;  // columns with an edge in some row and not yet matched
    for (int k = 0; k < kWords; ++k) {
        uint64_t any = 0;
        for (int i = 0; i < rows; ++i) any |= edges.bits[i][k];
        for (; any != 0; any &= any - 1) open_columns += 1;
    }
    for (int i = 0; i < u; ++i) open_columns -= match[i] != -1 ? 1 : 0;

    for (; u < rows && open_columns != 0; ++u) {
        for (int attempt = 1; attempt <= cols; ++attempt) {
            s.slack = KM_INF;
            const bool done = Search(s, u);
            if (done || s.slack == KM_INF) {
                open_columns -= done ? 1 : 0;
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
}

float KuhnMunkresMatch(float (*w)[100], int rows, int cols, int* match) {
    if (rows < 1 || cols < 1 || rows > KM_DIM_MAX || cols > KM_DIM_MAX || match == nullptr ||
        w == nullptr)
        return 0.0f;
    KMEdges edges;
    for (int i = 0; i < rows; ++i) {
        float label = 0.0f;
        int count = 0;
        uint64_t bits[kWords] = {};
        const float* row = w[i];
        for (int j = 0; j < cols; ++j) {
            const float wij = row[j];
            if (!IsEdge(wij)) continue;
            bits[j / kWordBits] |= uint64_t{1} << (j % kWordBits);
            count += 1;
            if (wij > label) label = wij;
        }
        edges.label[i] = label;
        edges.count[i] = count;
        for (int k = 0; k < kWords; ++k) edges.bits[i][k] = bits[k];
    }
    int used = KM_DIM_MAX;
    KuhnMunkresMatchEdges(w, rows, cols, edges, match, used);
    float total = 0.0f;
    for (int i = 0; i < rows; ++i)
        if (match[i] != -1) total += w[i][match[i]];
    return total;
}
