// Constant-velocity Kalman filter over one box in centre / aspect / height form.
#ifndef VQSORTRACKING_KALMANFILTER_H
#define VQSORTRACKING_KALMANFILTER_H

#include "Matrix.h"
#include "VqSORTrackingBase.h"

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

    // Owns its ten matrices through raw pointers: a copy would share them, and the first Deinit of
    // either would leave the other pointing at freed memory. Not copyable (nor, therefore,
    // movable); hold it by pointer or reference.
    KalmanFilter(const KalmanFilter&) = delete;
    KalmanFilter& operator=(const KalmanFilter&) = delete;

    // 0, or -1 (with nothing allocated) when storage runs out. Matrices left from an earlier
    // call are released first.
    int MallocBuffer();
    // Init, Predict, Project and Update return 0, or -1 with an error line and the caller's
    // matrices untouched when the state is null or not 8 x 1 / 8 x 8, or when (except for
    // Init) MallocBuffer's matrices are missing. None of them allocates.
    int Init(BBox box, Matrix* mean, Matrix* covariance);
    // Centre x, centre y, aspect and height in the four float fields (left, right, top, bottom).
    BBox ltrb2xyah(BBox box);
    int Predict(Matrix* mean, Matrix* covariance);
    int Project(Matrix* mean, Matrix* covariance);
    int Update(BBox box, Matrix* mean, Matrix* covariance);
    int Deinit();

private:
    // Destroys every model and scratch matrix that exists and nulls its pointer.
    VQSORT_LOCAL void ReleaseBuffers();
    // True when `mean` / `covariance` are the 8 x 1 and 8 x 8 state and, if `need_buffers`,
    // MallocBuffer's matrices exist; otherwise writes an error line naming `func`.
    VQSORT_LOCAL bool CheckState(const char* func, bool need_buffers, Matrix* mean,
                                 Matrix* covariance);
};

#endif  // VQSORTRACKING_KALMANFILTER_H
