// Determinant, adjugate and inverse of square matrices, by cofactor expansion.
#ifndef VQSORTRACKING_MATRIXOPS_H
#define VQSORTRACKING_MATRIXOPS_H

#include "Matrix.h"

// Determinant of the leading n x n block (n from 1 to the matrix's order).
VQSORT_API float calc_det(Matrix mat, int n);
// The adjugate: the transposed matrix of cofactors.
VQSORT_API Matrix calc_adjoint(Matrix mat);
// Adjugate over determinant; all ones (and an error line) when not square or singular.
VQSORT_API Matrix calc_inverse(Matrix mat);

#endif  // VQSORTRACKING_MATRIXOPS_H
