// The inverse on bare rows, for the library's own fixed-size callers (the Kalman filter),
// which must not allocate.
#ifndef VQSORTRACKING_MATRIXOPSINTERNAL_H
#define VQSORTRACKING_MATRIXOPSINTERNAL_H

enum class InverseStatus { kDone, kSingular, kNoMemory };

// The inverse of the n x n matrix with rows `m` (1 <= n <= MATRIX_OPS_ORDER_MAX) into the
// rows `out`, bit for bit as calc_inverse computes it. A zero determinant writes calc_inverse's
// "|mat| = 0" line and fills `out` with ones. Up to order 8 nothing is allocated; above, the
// memo of one call may not be had: kNoMemory, `out` untouched.
InverseStatus InvertRows(float* const* m, int n, float* const* out);

#endif  // VQSORTRACKING_MATRIXOPSINTERNAL_H
