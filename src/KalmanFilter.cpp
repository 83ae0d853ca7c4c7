// Constant-velocity Kalman filter over one box: state [cx, cy, aspect, height] and the velocity
// of each, measurement [cx, cy, aspect, height].
//
// Every product goes through Matrix, so x.dot(L) is L . x and A.multi_dot(L, R) is (L . A) . R.
// Each step computes all of its results before it touches the caller's mean and covariance, and
// then copies them in row by row: a failed step leaves the state as it was, and the caller's
// row pointers (a tracklet's, say) never move.
#include "KalmanFilter.h"

#include <new>

#include "Log.h"
#include "MatrixOps.h"

static const char* const kTag = "KalmanFilter";
// Path given in the bounds error line; fixed so that the line does not depend on where the
// library was built.
static const char* const kSourcePath = "src/KalmanFilter.cpp";

static const int kMeasureDim = 4;  // cx, cy, aspect, height
static const int kStateDim = 2 * kMeasureDim;
static const int kTimeStep = 1;
static const int kHeightRow = 3;
static const float kProcessNoise = 0.01f;
static const float kMeasureNoise = 0.1f;

static bool HasShape(const Matrix& m, int r, int c) {
    return m.rows == r && m.cols == c;
}

// A zero matrix of exactly the asked shape, or null when storage ran out (a Matrix without
// storage comes out 0 x 0).
static Matrix* NewZeroMatrix(int r, int c) {
    Matrix* m = new (std::nothrow) Matrix(r, c, 0.0f);
    if (m != nullptr && !HasShape(*m, r, c)) {
        delete m;
        m = nullptr;
    }
    return m;
}

// MallocBuffer's element write: tests the indices first, so that a model matrix of an
// unexpected size is reported rather than written past.
static void SetChecked(Matrix* m, int row, int col, float value) {
    if (row < 0 || row >= m->rows || col < 0 || col >= m->cols) {
        // clang-format off
        VQ_LOGE(kTag, "MallocBuffer", "%s | %s | (%04d): Matrix->p_mat index exceeds boundary.\n", kSourcePath, "MallocBuffer", __LINE__);
        // clang-format on
        return;
    }
    m->p_mat[row][col] = value;
}

// Same shapes only; the destination's storage stays where it is.
static void CopyRows(Matrix* dst, const Matrix& src) {
    for (int i = 0; i < dst->rows; ++i)
        for (int j = 0; j < dst->cols; ++j) dst->p_mat[i][j] = src.p_mat[i][j];
}

static void SetDiagonal(Matrix* m, float value) {
    for (int i = 0; i < m->rows && i < m->cols; ++i) m->p_mat[i][i] = value;
}

static int FailNoMemory(const char* func) {
    VQ_LOGE(kTag, func, "KalmanFilter error: no memory for an intermediate matrix.\n");
    return -1;
}

KalmanFilter::KalmanFilter()
    : m_dim(kMeasureDim),
      m_dt(kTimeStep),
      m_transition(nullptr),
      m_transition_t(nullptr),
      m_process_noise(nullptr),
      m_measure_mat(nullptr),
      m_measure_mat_t(nullptr),
      m_measure_noise(nullptr),
      m_measurement(nullptr),
      m_gain(nullptr),
      m_proj_mean(nullptr),
      m_proj_cov(nullptr) {}

// Deinit releases the buffers; a destructor that did it too would release them twice for a
// host that calls both.
KalmanFilter::~KalmanFilter() {}

void KalmanFilter::ReleaseBuffers() {
    Matrix** members[] = {&m_transition,    &m_transition_t,  &m_process_noise, &m_measure_mat,
                          &m_measure_mat_t, &m_measure_noise, &m_measurement,   &m_gain,
                          &m_proj_mean,     &m_proj_cov};
    for (Matrix** member : members) {
        if (*member != nullptr) {
            delete *member;
            *member = nullptr;
        }
    }
}

int KalmanFilter::MallocBuffer() {
    // A second call without Deinit must not leak the first call's matrices.
    ReleaseBuffers();
    const int n = 2 * m_dim;
    const float dt = static_cast<float>(m_dt);

    m_transition = NewZeroMatrix(n, n);
    if (m_transition != nullptr) {
        for (int i = 0; i < n; ++i) SetChecked(m_transition, i, i, dt);
        for (int j = 0; j < m_dim; ++j) SetChecked(m_transition, j, m_dim + j, dt);
        m_transition_t = NewZeroMatrix(n, n);
    }
    if (m_transition_t != nullptr) {
        Matrix transposed = m_transition->T();
        if (HasShape(transposed, n, n)) {
            CopyRows(m_transition_t, transposed);
            m_process_noise = NewZeroMatrix(n, n);
        }
    }
    if (m_process_noise != nullptr) {
        m_measure_mat = NewZeroMatrix(m_dim, n);
        if (m_measure_mat != nullptr)
            for (int i = 0; i < m_dim; ++i) m_measure_mat->p_mat[i][i] = 1.0f;
    }
    if (m_measure_mat != nullptr) {
        m_measure_mat_t = NewZeroMatrix(n, m_dim);
        if (m_measure_mat_t != nullptr) {
            Matrix transposed = m_measure_mat->T();
            if (HasShape(transposed, n, m_dim)) {
                CopyRows(m_measure_mat_t, transposed);
                m_measure_noise = NewZeroMatrix(m_dim, m_dim);
            }
        }
    }
    if (m_measure_noise != nullptr) m_gain = NewZeroMatrix(n, m_dim);
    if (m_gain != nullptr) m_measurement = NewZeroMatrix(m_dim, 1);
    if (m_measurement != nullptr) m_proj_mean = NewZeroMatrix(m_dim, 1);
    if (m_proj_mean != nullptr) m_proj_cov = NewZeroMatrix(m_dim, m_dim);

    if (m_proj_cov == nullptr) {
        ReleaseBuffers();
        VQ_LOGE(kTag, "MallocBuffer", "KalmanFilter error: no memory for the model matrices.\n");
        return -1;
    }
    return 0;
}

bool KalmanFilter::CheckState(const char* func, bool need_buffers, Matrix* mean,
                              Matrix* covariance) {
    if (need_buffers) {
        // The shapes MallocBuffer gives; anything else (no buffers, or buffers replaced from
        // outside) would send the products and copies below past some matrix's storage.
        struct Expected {
            const Matrix* m;
            int rows;
            int cols;
        };
        const Expected buffers[] = {{m_transition, kStateDim, kStateDim},
                                    {m_transition_t, kStateDim, kStateDim},
                                    {m_process_noise, kStateDim, kStateDim},
                                    {m_measure_mat, kMeasureDim, kStateDim},
                                    {m_measure_mat_t, kStateDim, kMeasureDim},
                                    {m_measure_noise, kMeasureDim, kMeasureDim},
                                    {m_measurement, kMeasureDim, 1},
                                    {m_gain, kStateDim, kMeasureDim},
                                    {m_proj_mean, kMeasureDim, 1},
                                    {m_proj_cov, kMeasureDim, kMeasureDim}};
        for (const Expected& e : buffers) {
            if (e.m == nullptr || !HasShape(*e.m, e.rows, e.cols)) {
                VQ_LOGE(kTag, func, "KalmanFilter error: no buffers, call MallocBuffer first.\n");
                return false;
            }
        }
    }
    if (mean == nullptr || covariance == nullptr) {
        VQ_LOGE(kTag, func, "KalmanFilter error: null mean or covariance.\n");
        return false;
    }
    if (!HasShape(*mean, kStateDim, 1) || !HasShape(*covariance, kStateDim, kStateDim)) {
        VQ_LOGE(kTag, func,
                "KalmanFilter error: mean [%d, %d] and covariance [%d, %d] must be [%d, 1] and "
                "[%d, %d].\n",
                mean->rows, mean->cols, covariance->rows, covariance->cols, kStateDim, kStateDim,
                kStateDim);
        return false;
    }
    return true;
}

BBox KalmanFilter::ltrb2xyah(BBox box) {
    BBox out = {};
    out.left = (box.left + box.right) * 0.5f;
    out.right = (box.top + box.bottom) * 0.5f;
    out.top = (box.right - box.left) / (box.bottom - box.top);
    out.bottom = box.bottom - box.top;
    return out;
}

int KalmanFilter::Init(BBox box, Matrix* mean, Matrix* covariance) {
    if (!CheckState("Init", false, mean, covariance)) return -1;
    const BBox xyah = ltrb2xyah(box);
    mean->p_mat[0][0] = xyah.left;
    mean->p_mat[1][0] = xyah.right;
    mean->p_mat[2][0] = xyah.top;
    mean->p_mat[3][0] = xyah.bottom;
    SetDiagonal(covariance, 1.0f);
    VQ_LOGI(kTag, "Init", "KalmanFilter init state.\n");
    return 0;
}

int KalmanFilter::Predict(Matrix* mean, Matrix* covariance) {
    if (!CheckState("Predict", true, mean, covariance)) return -1;
    SetDiagonal(m_process_noise, kProcessNoise);

    Matrix predicted_mean = mean->dot(m_transition);
    if (!HasShape(predicted_mean, kStateDim, 1)) return FailNoMemory("Predict");
    // A box predicted to zero height has no aspect left; keep the previous mean.
    if (predicted_mean.p_mat[kHeightRow][0] == 0.0f) CopyRows(&predicted_mean, *mean);

    Matrix propagated = covariance->multi_dot(m_transition, m_transition_t);
    if (!HasShape(propagated, kStateDim, kStateDim)) return FailNoMemory("Predict");
    Matrix predicted_cov = propagated + *m_process_noise;
    if (!HasShape(predicted_cov, kStateDim, kStateDim)) return FailNoMemory("Predict");

    CopyRows(mean, predicted_mean);
    CopyRows(covariance, predicted_cov);
    VQ_LOGI(kTag, "Predict", "KalmanFilter predict state.\n");
    return 0;
}

int KalmanFilter::Project(Matrix* mean, Matrix* covariance) {
    if (!CheckState("Project", true, mean, covariance)) return -1;
    SetDiagonal(m_measure_noise, kMeasureNoise);

    Matrix projected_mean = mean->dot(m_measure_mat);
    if (!HasShape(projected_mean, kMeasureDim, 1)) return FailNoMemory("Project");
    if (projected_mean.p_mat[kHeightRow][0] == 0.0f)
        for (int i = 0; i < kMeasureDim; ++i) projected_mean.p_mat[i][0] = mean->p_mat[i][0];

    Matrix projected = covariance->multi_dot(m_measure_mat, m_measure_mat_t);
    if (!HasShape(projected, kMeasureDim, kMeasureDim)) return FailNoMemory("Project");
    Matrix projected_cov = projected + *m_measure_noise;
    if (!HasShape(projected_cov, kMeasureDim, kMeasureDim)) return FailNoMemory("Project");

    CopyRows(m_proj_mean, projected_mean);
    CopyRows(m_proj_cov, projected_cov);
    VQ_LOGI(kTag, "Project", "KalmanFilter project.\n");
    return 0;
}

int KalmanFilter::Update(BBox box, Matrix* mean, Matrix* covariance) {
    if (!CheckState("Update", true, mean, covariance)) return -1;
    const BBox xyah = ltrb2xyah(box);
    m_measurement->p_mat[0][0] = xyah.left;
    m_measurement->p_mat[1][0] = xyah.right;
    m_measurement->p_mat[2][0] = xyah.top;
    m_measurement->p_mat[3][0] = xyah.bottom;

    if (Project(mean, covariance) != 0) return -1;
    // A singular S gives calc_inverse's all-ones matrix (and its error line); the update goes on
    // with it, as a valid covariance never makes S singular.
    Matrix s_inverse = calc_inverse(*m_proj_cov);
    if (!HasShape(s_inverse, kMeasureDim, kMeasureDim)) return FailNoMemory("Update");

    // K = (P . H^T) . S^-1
    Matrix gain = m_measure_mat_t->multi_dot(covariance, &s_inverse);
    if (!HasShape(gain, kStateDim, kMeasureDim)) return FailNoMemory("Update");
    Matrix innovation = *m_measurement - *m_proj_mean;
    if (!HasShape(innovation, kMeasureDim, 1)) return FailNoMemory("Update");
    Matrix correction = innovation.dot(&gain);
    if (!HasShape(correction, kStateDim, 1)) return FailNoMemory("Update");
    Matrix updated_mean = correction + *mean;
    if (!HasShape(updated_mean, kStateDim, 1)) return FailNoMemory("Update");

    // P' = P - (K . H) . P, with P as it was on entry.
    Matrix reduction = m_measure_mat->multi_dot(&gain, covariance);
    if (!HasShape(reduction, kStateDim, kStateDim)) return FailNoMemory("Update");
    Matrix updated_cov = *covariance - reduction;
    if (!HasShape(updated_cov, kStateDim, kStateDim)) return FailNoMemory("Update");

    CopyRows(mean, updated_mean);
    CopyRows(covariance, updated_cov);
    VQ_LOGI(kTag, "Update", "KalmanFilter update state.\n");
    return 0;
}

int KalmanFilter::Deinit() {
    ReleaseBuffers();
    VQ_LOGI(kTag, "Deinit", "KalmanFilter Deinit.\n");
    return 0;
}
