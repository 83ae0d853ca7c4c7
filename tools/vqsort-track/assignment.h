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

// Every cell may pair (costs 0 to kMaxPairCost): pairs min(rows, cols) rows and columns at the
// least total cost, in O(n^2 m) for n = min(rows, cols), m = max(rows, cols). For callers that
// need the total only: which of several equal-cost assignments comes out is not specified.
// False (with `pairs` untouched) beyond kMaxDenseCells or on a cost out of range.
bool SolveDenseAssignment(int rows, int cols, const std::vector<int64_t>& cost,
                          std::vector<int>* pairs);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_ASSIGNMENT_H
