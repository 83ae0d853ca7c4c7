// Matrix internals shared with the library's fixed-size callers.
#ifndef VQSORTRACKING_MATRIXINTERNAL_H
#define VQSORTRACKING_MATRIXINTERNAL_H

// multi_dot's closing line. The Kalman filter forms its products on fixed-size arrays instead
// of Matrix temporaries and writes this line where multi_dot would have.
void LogMultiDotEnds();

#endif  // VQSORTRACKING_MATRIXINTERNAL_H
