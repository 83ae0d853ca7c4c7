// Determinant, adjugate and inverse of square matrices, by cofactor expansion.
#ifndef VQSORTRACKING_MATRIXOPS_H
#define VQSORTRACKING_MATRIXOPS_H

#include "Matrix.h"

// Highest order the three functions below expand. Each minor of the expansion is computed
// once, so the determinant costs about n 2^n operations and the adjugate and inverse n^2 2^n,
// with a scratch table of 2^n floats (4 MiB at the limit) allocated for the call: an inverse
// of order 16 takes a few tens of milliseconds, one at the limit about 0.6 s. Beyond it a
// call writes an error line and returns at once: 0 for the determinant, a matrix of ones for
// the adjugate and the inverse.
constexpr int MATRIX_OPS_ORDER_MAX = 20;

// Determinant of the leading n x n block (n from 1 to the matrix's order).
VQSORT_API float calc_det(Matrix mat, int n);
// The adjugate: the transposed matrix of cofactors.
VQSORT_API Matrix calc_adjoint(Matrix mat);
// Adjugate over determinant; all ones (and an error line) when not square or singular.
VQSORT_API Matrix calc_inverse(Matrix mat);

#endif  // VQSORTRACKING_MATRIXOPS_H
