// Constant-velocity Kalman filter over one box in centre / aspect / height form.
#ifndef VQSORTRACKING_KALMANFILTER_H
#define VQSORTRACKING_KALMANFILTER_H

#include "Matrix.h"
#include "VqSORTrackingAPI.h"

// The caller holds the 8 x 1 mean and the 8 x 8 covariance; every call updates them in place,
// row by row, so their storage never moves.
class VQSORT_API KalmanFilter {
public:
    int m_dim;  // measurement dimension: 4
    int m_dt;   // time step: 1
    Matrix* m_transition;
    Matrix* m_transition_t;
    Matrix* m_process_noise;
    Matrix* m_measure_mat;
    Matrix* m_measure_mat_t;
    Matrix* m_measure_noise;
    Matrix* m_measurement;
    Matrix* m_gain;
    Matrix* m_proj_mean;
    Matrix* m_proj_cov;

    KalmanFilter();
    ~KalmanFilter();

    int MallocBuffer();
    int Init(BBox box, Matrix* mean, Matrix* covariance);
    // Centre x, centre y, aspect and height in the four float fields (left, right, top, bottom).
    BBox ltrb2xyah(BBox box);
    int Predict(Matrix* mean, Matrix* covariance);
    int Project(Matrix* mean, Matrix* covariance);
    int Update(BBox box, Matrix* mean, Matrix* covariance);
    int Deinit();
};

#endif  // VQSORTRACKING_KALMANFILTER_H
