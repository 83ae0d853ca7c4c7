// The assignment solver: rows and columns split into connected groups (cells that may pair link
// them), each group padded to a square and solved by shortest augmenting paths with exact
// integer potentials, then the tie rule applied on the group's zero-reduced-cost cells.
#include "assignment.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <utility>

namespace vqtrack {

namespace {

constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max() / 4;

int Find(std::vector<int>* parent, int x) {
    while ((*parent)[x] != x) {
        (*parent)[x] = (*parent)[(*parent)[x]];
        x = (*parent)[x];
    }
    return x;
}

// One group: its rows and columns (in ascending order), their square cost matrix of side n
// (unpairable and padding cells cost `unpaired`), the potentials and the matching.
struct Group {
    std::vector<int> rows, cols;
    int n;
    std::vector<int64_t> a;      // n x n, row-major
    std::vector<char> pairable;  // n x n: a real cell that may pair
    std::vector<int64_t> u, v;   // potentials, 1-based as the solver runs them
    std::vector<int> row_col;    // 0-based column of each row
    std::vector<int> col_row;    // 0-based row of each column

    int64_t Cost(int i, int j) const { return a[static_cast<size_t>(i) * n + j]; }
    bool Tight(int i, int j) const { return Cost(i, j) - u[i + 1] - v[j + 1] == 0; }
    bool Pairable(int i, int j) const { return pairable[static_cast<size_t>(i) * n + j] != 0; }
};

// Shortest augmenting paths with potentials, one row at a time: O(n^2 m) on an n x m matrix,
// n <= m, every row paired. Leaves potentials (1-based) with u[i] + v[j] <= cost(i, j)
// everywhere and equality on every pair; p[j] is the 1-based row of column j (0: none).
// The search's own arrays come from `scratch`, which keeps them from call to call.
void ShortestAugmentingPaths(int n, int m, const int64_t* a, std::vector<int64_t>* u,
                             std::vector<int64_t>* v, std::vector<int>* p,
                             DenseAssignmentScratch* scratch) {
    u->assign(static_cast<size_t>(n) + 1, 0);
    v->assign(static_cast<size_t>(m) + 1, 0);
    p->assign(static_cast<size_t>(m) + 1, 0);
    std::vector<int>& way = scratch->way;
    std::vector<int64_t>& minv = scratch->minv;
    std::vector<char>& used = scratch->used;
    way.assign(static_cast<size_t>(m) + 1, 0);
    minv.resize(static_cast<size_t>(m) + 1);
    used.resize(static_cast<size_t>(m) + 1);
    for (int i = 1; i <= n; ++i) {
        (*p)[0] = i;
        int j0 = 0;
        std::fill(minv.begin(), minv.end(), kInfinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const int i0 = (*p)[j0];
            const int64_t* row = a + static_cast<size_t>(i0 - 1) * m;
            int64_t delta = kInfinity;
            int j1 = 0;
            for (int j = 1; j <= m; ++j) {
                if (used[j]) continue;
                const int64_t cur = row[j - 1] - (*u)[i0] - (*v)[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (int j = 0; j <= m; ++j) {
                if (used[j]) {
                    (*u)[(*p)[j]] += delta;
                    (*v)[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while ((*p)[j0] != 0);
        do {
            const int j1 = way[j0];
            (*p)[j0] = (*p)[j1];
            j0 = j1;
        } while (j0 != 0);
    }
}

void Solve(Group* g) {
    const int n = g->n;
    std::vector<int> p;
    DenseAssignmentScratch scratch;
    ShortestAugmentingPaths(n, n, g->a.data(), &g->u, &g->v, &p, &scratch);
    g->row_col.assign(static_cast<size_t>(n), -1);
    g->col_row.assign(static_cast<size_t>(n), -1);
    for (int j = 1; j <= n; ++j) {
        g->row_col[p[j] - 1] = j - 1;
        g->col_row[j - 1] = p[j] - 1;
    }
}

// The tie rule. Every minimum-cost assignment pairs only along tight cells of the final
// potentials, and every perfect matching of tight cells is a minimum-cost assignment. So rows
// are fixed in order: a row moves to a lower pairable column when an alternating cycle of tight
// cells through the unfixed rows lets it, and is then fixed with its column.
void ApplyTieRule(Group* g) {
    const int n = g->n;
    const int real_rows = static_cast<int>(g->rows.size());
    const int real_cols = static_cast<int>(g->cols.size());
    std::vector<char> fixed_col(static_cast<size_t>(n), 0), seen(static_cast<size_t>(n));
    std::vector<int> via(static_cast<size_t>(n)), queue;
    queue.reserve(static_cast<size_t>(n));
    for (int i = 0; i < real_rows; ++i) {
        const int target = g->row_col[i];
        // Unpaired (an unpairable or padding cell) ranks after every real column.
        const int limit = target < real_cols && g->Pairable(i, target) ? target : real_cols;
        for (int j = 0; j < limit; ++j) {
            if (fixed_col[j] || !g->Pairable(i, j) || !g->Tight(i, j)) continue;
            // Can the owner of j take another column, and so on, until a row takes `target`?
            const int start = g->col_row[j];
            std::fill(seen.begin(), seen.end(), 0);
            seen[j] = 1;
            queue.assign(1, start);
            bool found = false;
            for (size_t q = 0; q < queue.size() && !found; ++q) {
                const int x = queue[q];
                for (int y = 0; y < n; ++y) {
                    if (seen[y] || fixed_col[y] || !g->Tight(x, y)) continue;
                    seen[y] = 1;
                    via[y] = x;
                    if (y == target) {
                        found = true;
                        break;
                    }
                    queue.push_back(g->col_row[y]);
                }
            }
            if (!found) continue;
            // Each row on the path takes the column it reached, the first one gives up j.
            for (int y = target;;) {
                const int x = via[y];
                const int old = g->row_col[x];
                g->row_col[x] = y;
                g->col_row[y] = x;
                if (x == start) break;
                y = old;
            }
            g->row_col[i] = j;
            g->col_row[j] = i;
            break;
        }
        // A paired row keeps its column from now on. An unpaired row stays free to move along
        // later cycles: no minimum-cost assignment that keeps the rows before it pairs it (all
        // its pairable columns were tried), so it stays unpaired whatever column it holds.
        const int now = g->row_col[i];
        if (now < real_cols && g->Pairable(i, now)) fixed_col[now] = 1;
    }
}

// Shortest augmenting paths on one sparse group: `nl` left nodes; left node l has the cells
// first[l] .. first[l + 1] - 1 (right node `to`, cost `cost`, both >= 0) and also its own way
// out, right node nr + l at cost `unpaired`. Left nodes are added one at a time, each by a
// Dijkstra search over reduced costs c - u[l] - v[r] (never negative) that stops at the first
// free right node; the potentials then change so that every pair stays at reduced cost 0.
// Leaves each left node's right node in left_right (>= nr: its own way out).
void SparseShortestPaths(int nl, int nr, const std::vector<int>& first, const std::vector<int>& to,
                         const std::vector<int64_t>& cost, int64_t unpaired,
                         std::vector<int>* left_right) {
    const size_t nc = static_cast<size_t>(nr) + nl;
    std::vector<int64_t> u(static_cast<size_t>(nl), 0), v(nc, 0), dist(nc, kInfinity);
    std::vector<int64_t> left_dist(static_cast<size_t>(nl), 0);
    std::vector<int> right_left(nc, -1), way(nc, -1), touched, tree;
    std::vector<char> done(nc, 0);
    left_right->assign(static_cast<size_t>(nl), -1);
    using Item = std::pair<int64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    auto relax = [&](int l, int64_t base) {
        for (int k = first[l]; k <= first[l + 1]; ++k) {
            const bool own = k == first[l + 1];
            const int r = own ? nr + l : to[k];
            if (done[r]) continue;
            const int64_t d = base + (own ? unpaired : cost[k]) - u[l] - v[r];
            if (d < dist[r]) {
                if (dist[r] == kInfinity) touched.push_back(r);
                dist[r] = d;
                way[r] = l;
                heap.emplace(d, r);
            }
        }
    };
    for (int start = 0; start < nl; ++start) {
        tree.assign(1, start);
        left_dist[start] = 0;
        relax(start, 0);
        int end = -1;
        int64_t reach = 0;
        // The start's own way out is free, so the search always ends.
        while (end < 0) {
            const Item top = heap.top();
            heap.pop();
            const int r = top.second;
            if (done[r] || top.first != dist[r]) continue;
            done[r] = 1;
            if (right_left[r] < 0) {
                end = r;
                reach = top.first;
                break;
            }
            const int l = right_left[r];
            left_dist[l] = top.first;
            tree.push_back(l);
            relax(l, top.first);
        }
        for (int l : tree) u[l] += reach - left_dist[l];
        for (int r : touched)
            if (done[r]) v[r] -= reach - dist[r];
        for (int r = end;;) {
            const int l = way[r];
            const int before = (*left_right)[l];
            (*left_right)[l] = r;
            right_left[r] = l;
            if (l == start) break;
            r = before;
        }
        for (int r : touched) {
            dist[r] = kInfinity;
            done[r] = 0;
        }
        touched.clear();
        heap = decltype(heap)();
    }
}

}  // namespace

bool SolveSparseMaxGain(int rows, int cols, const std::vector<SparseCell>& cells, int64_t max_work,
                        int64_t* total, std::vector<int>* pairs, SparseGroupSize* refused) {
    if (rows < 0 || cols < 0) return false;
    for (const SparseCell& c : cells)
        if (c.row < 0 || c.row >= rows || c.col < 0 || c.col >= cols || c.gain < 1 ||
            c.gain > kMaxPairCost)
            return false;
    // Groups: rows are nodes 0..rows-1, columns rows..rows+cols-1.
    std::vector<int> parent(static_cast<size_t>(rows) + cols);
    std::iota(parent.begin(), parent.end(), 0);
    for (const SparseCell& c : cells) {
        const int a = Find(&parent, c.row), b = Find(&parent, rows + c.col);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    // Each group's rows, columns and cells are counted, and every group checked, before any is
    // solved. A node's place in its group's side follows node order.
    std::vector<int> local(parent.size(), 0);
    std::vector<int64_t> group_rows(parent.size(), 0), group_cols(parent.size(), 0);
    std::vector<int64_t> group_cells(parent.size(), 0);
    for (size_t x = 0; x < parent.size(); ++x) {
        const int root = Find(&parent, static_cast<int>(x));
        local[x] = static_cast<int>(x < static_cast<size_t>(rows) ? group_rows[root]++
                                                                  : group_cols[root]++);
    }
    for (const SparseCell& c : cells) group_cells[Find(&parent, c.row)] += 1;
    for (size_t x = 0; x < parent.size(); ++x) {
        if (parent[x] != static_cast<int>(x) || group_cells[x] == 0) continue;
        const int64_t side = std::min(group_rows[x], group_cols[x]);
        if (group_cells[x] > max_work / side) {
            if (refused)
                *refused = SparseGroupSize{static_cast<int>(group_rows[x]),
                                           static_cast<int>(group_cols[x]), group_cells[x]};
            return false;
        }
    }
    // Cells by group (stable, so in their given order), then each group on its own.
    std::vector<int> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<int> root_of(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) root_of[k] = Find(&parent, cells[k].row);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return root_of[a] < root_of[b]; });
    std::vector<int> result(static_cast<size_t>(rows), -1);
    std::vector<int> row_node, col_node, first, to, fill, left_right;
    std::vector<int64_t> cost;
    int64_t sum = 0;
    for (size_t begin = 0; begin < order.size();) {
        const int root = root_of[order[begin]];
        size_t end = begin;
        while (end < order.size() && root_of[order[end]] == root) ++end;
        const int nr_rows = static_cast<int>(group_rows[root]);
        const int nr_cols = static_cast<int>(group_cols[root]);
        // The smaller side searches; the other side is the right side.
        const bool rows_left = nr_rows <= nr_cols;
        const int nl = rows_left ? nr_rows : nr_cols, nr = rows_left ? nr_cols : nr_rows;
        int64_t most = 0;
        for (size_t k = begin; k < end; ++k) most = std::max(most, cells[order[k]].gain);
        // Costs most - gain: a full pairing of the left side at the least total cost gains
        // most; the own way out costs `most`, i.e. gains nothing.
        first.assign(static_cast<size_t>(nl) + 1, 0);
        row_node.assign(static_cast<size_t>(nr_rows), -1);
        col_node.assign(static_cast<size_t>(nr_cols), -1);
        for (size_t k = begin; k < end; ++k) {
            const SparseCell& c = cells[order[k]];
            const int rl = local[c.row], cl = local[rows + c.col];
            row_node[rl] = c.row;
            col_node[cl] = c.col;
            first[static_cast<size_t>(rows_left ? rl : cl) + 1] += 1;
        }
        for (int l = 0; l < nl; ++l) first[l + 1] += first[l];
        to.assign(end - begin, 0);
        cost.assign(end - begin, 0);
        fill.assign(first.begin(), first.end() - 1);
        for (size_t k = begin; k < end; ++k) {
            const SparseCell& c = cells[order[k]];
            const int rl = local[c.row], cl = local[rows + c.col];
            const int slot = fill[rows_left ? rl : cl]++;
            to[slot] = rows_left ? cl : rl;
            cost[slot] = most - c.gain;
        }
        SparseShortestPaths(nl, nr, first, to, cost, most, &left_right);
        for (int l = 0; l < nl; ++l) {
            const int r = left_right[l];
            if (r >= nr) continue;
            // A pair is only ever made along a cell: its gain is that cell's.
            for (int k = first[l]; k < first[l + 1]; ++k)
                if (to[k] == r) {
                    sum += most - cost[k];
                    break;
                }
            const int row = rows_left ? row_node[l] : row_node[r];
            result[static_cast<size_t>(row)] = rows_left ? col_node[r] : col_node[l];
        }
        begin = end;
    }
    *total = sum;
    *pairs = result;
    return true;
}

bool SolveAssignment(int rows, int cols, const std::vector<int64_t>& cost,
                     std::vector<int>* pairs) {
    if (rows < 0 || cols < 0 || cost.size() != static_cast<size_t>(rows) * cols) return false;
    // Rows are nodes 0..rows-1, columns rows..rows+cols-1.
    std::vector<int> parent(static_cast<size_t>(rows) + cols);
    std::iota(parent.begin(), parent.end(), 0);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int64_t c = cost[static_cast<size_t>(i) * cols + j];
            if (c == kNoPair) continue;
            if (c < 0 || c > kMaxPairCost) return false;
            const int a = Find(&parent, i), b = Find(&parent, rows + j);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    }
    // Groups in order of their smallest node; members in ascending order.
    std::vector<int> group_of(parent.size(), -1);
    std::vector<Group> groups;
    for (int x = 0; x < rows + cols; ++x) {
        const int root = Find(&parent, x);
        if (group_of[root] < 0) {
            group_of[root] = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        Group& g = groups[group_of[root]];
        if (x < rows) {
            g.rows.push_back(x);
        } else {
            g.cols.push_back(x - rows);
        }
    }
    std::vector<int> result(static_cast<size_t>(rows), -1);
    for (Group& g : groups) {
        if (g.rows.empty() || g.cols.empty()) continue;
        const size_t side = std::max(g.rows.size(), g.cols.size());
        if (side > static_cast<size_t>(kMaxAssignmentGroup)) return false;
        g.n = static_cast<int>(side);
        int64_t max_cost = 0;
        for (int r : g.rows)
            for (int c : g.cols)
                max_cost = std::max(max_cost, cost[static_cast<size_t>(r) * cols + c]);
        // Any assignment with one pair more costs less than any with one pair fewer: an
        // unpaired cell costs more than n pairs at the largest cost. With n <= 4096 and costs
        // <= 2^32, totals stay below 2^57.
        const int64_t unpaired = static_cast<int64_t>(g.n) * max_cost + 1;
        g.a.assign(side * side, unpaired);
        g.pairable.assign(side * side, 0);
        for (size_t i = 0; i < g.rows.size(); ++i) {
            for (size_t j = 0; j < g.cols.size(); ++j) {
                const int64_t c = cost[static_cast<size_t>(g.rows[i]) * cols + g.cols[j]];
                if (c == kNoPair) continue;
                g.a[i * side + j] = c;
                g.pairable[i * side + j] = 1;
            }
        }
        Solve(&g);
        ApplyTieRule(&g);
        for (size_t i = 0; i < g.rows.size(); ++i) {
            const int j = g.row_col[i];
            if (j < static_cast<int>(g.cols.size()) && g.Pairable(static_cast<int>(i), j))
                result[static_cast<size_t>(g.rows[i])] = g.cols[static_cast<size_t>(j)];
        }
    }
    *pairs = result;
    return true;
}

bool SolveDenseAssignment(int rows, int cols, const std::vector<int64_t>& cost,
                          std::vector<int>* pairs, DenseAssignmentScratch* scratch) {
    if (rows < 0 || cols < 0 || cost.size() != static_cast<size_t>(rows) * cols) return false;
    if (cost.size() > kMaxDenseCells) return false;
    for (int64_t c : cost)
        if (c < 0 || c > kMaxPairCost) return false;
    DenseAssignmentScratch own;
    DenseAssignmentScratch& s = scratch != nullptr ? *scratch : own;
    pairs->assign(static_cast<size_t>(rows), -1);
    if (rows > 0 && cols > 0) {
        // The solver pairs every row of its smaller side: columns become rows when fewer.
        const bool flip = rows > cols;
        const int n = flip ? cols : rows, m = flip ? rows : cols;
        if (flip) {
            s.a.resize(cost.size());
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    s.a[static_cast<size_t>(j) * rows + i] =
                        cost[static_cast<size_t>(i) * cols + j];
        }
        ShortestAugmentingPaths(n, m, flip ? s.a.data() : cost.data(), &s.u, &s.v, &s.p, &s);
        for (int j = 1; j <= m; ++j) {
            if (s.p[j] == 0) continue;
            if (flip) {
                (*pairs)[static_cast<size_t>(j - 1)] = s.p[j] - 1;
            } else {
                (*pairs)[static_cast<size_t>(s.p[j] - 1)] = j - 1;
            }
        }
    }
    return true;
}

}  // namespace vqtrack
