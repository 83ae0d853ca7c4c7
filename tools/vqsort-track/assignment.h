// Minimum-cost assignment for scoring: an exact shortest-augmenting-path (Hungarian) solver on
// integer costs, with a fixed rule for ties. The tracker's own solver is a different algorithm
// with other goals; scores must not depend on it.
#ifndef VQSORT_TRACK_ASSIGNMENT_H
#define VQSORT_TRACK_ASSIGNMENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqtrack {

// A cell that may not be paired.
constexpr int64_t kNoPair = -1;
// Largest cost of a cell. Costs are whole numbers, so sums and comparisons are exact.
constexpr int64_t kMaxPairCost = int64_t{1} << 32;
// Largest side of one connected group of rows and columns that the solver handles (it pads
// the group to a square and keeps one cost matrix of that size).
constexpr int kMaxAssignmentGroup = 4096;

// Pairs rows with columns through the cells of `cost` (row-major, rows x cols), each row and
// each column at most once, and returns the column of every row (-1: unpaired). A cell holds a
// cost from 0 to kMaxPairCost, or kNoPair. The result
//   1. has as many pairs as possible,
//   2. among those, the smallest total cost,
//   3. among those, is the first in row order: row 0 gets the lowest-numbered column it has in
//      any such assignment (being unpaired counts as after every column), then row 1 the
//      lowest it can have given row 0's, and so on.
// Rule 3 makes the answer independent of how the solver walks the matrix, so equal costs
// (mirror-image boxes, duplicate boxes) always resolve the same, documented way.
// False (with `pairs` untouched) when a connected group exceeds kMaxAssignmentGroup or a cost
// is out of range.
bool SolveAssignment(int rows, int cols, const std::vector<int64_t>& cost, std::vector<int>* pairs);

// Largest matrix that SolveDenseAssignment takes, in cells.
constexpr size_t kMaxDenseCells = size_t{1} << 24;

// The arrays of one dense solve, kept by a caller that solves many small matrices so that
// no solve allocates once they have grown to the largest.
struct DenseAssignmentScratch {
    std::vector<int64_t> a, u, v, minv;
    std::vector<int> p, way;
    std::vector<char> used;
};

// Every cell may pair (costs 0 to kMaxPairCost): pairs min(rows, cols) rows and columns at the
// least total cost, in O(n^2 m) for n = min(rows, cols), m = max(rows, cols). For callers that
// need the total only: which of several equal-cost assignments comes out is not specified, but
// it is the same for the same matrix, with or without `scratch` (null: arrays of its own).
// False (with `pairs` untouched) beyond kMaxDenseCells or on a cost out of range.
bool SolveDenseAssignment(int rows, int cols, const std::vector<int64_t>& cost,
                          std::vector<int>* pairs, DenseAssignmentScratch* scratch = nullptr);

// One cell of a sparse assignment: a row, a column, and what pairing the two gains.
struct SparseCell {
    int row;
    int col;
    int64_t gain;  // 1 to kMaxPairCost
};

// Largest work of one group in SolveSparseMaxGain: its smaller side times its cells. A search
// from one row of the smaller side visits each cell of the group at most once, so this bounds
// the cell visits of the group's solve (2^36: the largest group that a dense matrix of 2^24
// cells could hold needs as much, and takes about a minute).
constexpr int64_t kMaxSparseWork = int64_t{1} << 36;

// The sizes of a group that SolveSparseMaxGain refused.
struct SparseGroupSize {
    int rows, cols;
    int64_t cells;
};

// Pairs rows with columns, each at most once, through `cells` only (each row and column pair
// given at most once), so that the total gain is
// the largest; rows and columns may stay unpaired. Writes that total and the column of each row
// (-1: unpaired). Rows and columns split into groups linked by cells, each solved on its own by
// shortest augmenting paths over its cells (Dijkstra with potentials, from each node of its
// smaller side in turn): memory in proportion to rows + columns + cells, however many there are.
// Which of several assignments with the largest total comes out is not specified. False, with
// nothing written, when a cell's index or gain is out of range, or when a group's work exceeds
// `max_work` (that group's sizes in `refused`, when not null).
bool SolveSparseMaxGain(int rows, int cols, const std::vector<SparseCell>& cells, int64_t max_work,
                        int64_t* total, std::vector<int>* pairs, SparseGroupSize* refused);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_ASSIGNMENT_H
