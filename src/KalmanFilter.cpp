// Plain twin of TrackMotion (src/TrackMotion.cpp); the pairs: docs/fast-paths.md.
// Constant-velocity Kalman filter over one box: state [cx, cy, aspect, height] and the velocity
// of each, measurement [cx, cy, aspect, height].
//
// Every product is Matrix's, in Matrix's order: x.dot(L) is L . x and A.multi_dot(L, R) is
// (L . A) . R. The steps form them on fixed-size arrays on the stack, so that no step allocates
// after MallocBuffer; each computes all of its results before it touches the caller's mean
// and covariance, and then copies them in row by row: a refused step leaves the state as it
// was, and the caller's row pointers (a tracklet's, say) never move.
#include "KalmanFilter.h"

#include <cstring>
#include <new>

#include "Log.h"
#include "MatrixInternal.h"
#include "MatrixOps.h"
#include "MatrixOpsInternal.h"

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

static void SetDiagonal(Matrix* m, float value) {
    for (int i = 0; i < m->rows && i < m->cols; ++i) m->p_mat[i][i] = value;
}

// A fixed-size matrix on the stack, stored contiguously so that the products below run
// several columns at a time.
template <int R, int C>
struct Fixed {
    float v[R][C];
};

template <int R, int C>
static void Load(const Matrix& m, Fixed<R, C>* out) {
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) out->v[i][j] = m.p_mat[i][j];
}

template <int R, int C>
static void Store(const Fixed<R, C>& f, Matrix* m) {
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) m->p_mat[i][j] = f.v[i][j];
}

// Four floats of one row at a time: SSE2 on x86-64, NEON on arm64 (the compiler's vector
// extension), each lane the scalar operation.
typedef float Lanes __attribute__((vector_size(16)));
constexpr int kLanes = 4;

// out = a . b as Matrix forms it: each element summed from 0.0f over k in increasing order,
// every product rounded to float before it is added. Four elements of a row are summed side
// by side when the row is a multiple of four long; each one's own operations and their order
// are unchanged.
template <int R, int K, int C>
static void Multiply(const Fixed<R, K>& a, const Fixed<K, C>& b, Fixed<R, C>* out) {
    constexpr int kVectors = C % kLanes == 0 ? C / kLanes : 0;
    for (int i = 0; i < R; ++i) {
        if (kVectors > 0) {
            Lanes acc[kVectors > 0 ? kVectors : 1];
            for (int v = 0; v < kVectors; ++v) acc[v] = Lanes{0.0f, 0.0f, 0.0f, 0.0f};
            for (int k = 0; k < K; ++k) {
                const float aik = a.v[i][k];
                const Lanes splat = {aik, aik, aik, aik};
                for (int v = 0; v < kVectors; ++v) {
                    Lanes bk;
                    std::memcpy(&bk, &b.v[k][v * kLanes], sizeof(bk));
                    const Lanes product = splat * bk;
                    acc[v] = acc[v] + product;
                }
            }
            for (int v = 0; v < kVectors; ++v)
                std::memcpy(&out->v[i][v * kLanes], &acc[v], sizeof(acc[v]));
            continue;
        }
        for (int j = 0; j < C; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < K; ++k) {
                const float product = a.v[i][k] * b.v[k][j];
                sum = sum + product;
            }
            out->v[i][j] = sum;
        }
    }
}

// acc = acc + b, element by element (acc on the left, as in Matrix's operator+).
template <int R, int C>
static void AddTo(Fixed<R, C>* acc, const Fixed<R, C>& b) {
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) acc->v[i][j] = acc->v[i][j] + b.v[i][j];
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
    Fixed<kStateDim, kStateDim> f, ft, q, p;
    Fixed<kStateDim, 1> x;
    Load(*m_transition, &f);
    Load(*m_transition_t, &ft);
    Load(*m_process_noise, &q);
    Load(*covariance, &p);
    Load(*mean, &x);

    Fixed<kStateDim, 1> predicted_mean;
    Multiply(f, x, &predicted_mean);
    // A box predicted to zero height has no aspect left; keep the previous mean.
    if (predicted_mean.v[kHeightRow][0] == 0.0f) predicted_mean = x;

    // (F . P) . F^T + Q
    Fixed<kStateDim, kStateDim> fp, predicted_cov;
    Multiply(f, p, &fp);
    Multiply(fp, ft, &predicted_cov);
    LogMultiDotEnds();
    AddTo(&predicted_cov, q);

    Store(predicted_mean, mean);
    Store(predicted_cov, covariance);
    VQ_LOGI(kTag, "Predict", "KalmanFilter predict state.\n");
    return 0;
}

int KalmanFilter::Project(Matrix* mean, Matrix* covariance) {
    if (!CheckState("Project", true, mean, covariance)) return -1;
    SetDiagonal(m_measure_noise, kMeasureNoise);
    Fixed<kMeasureDim, kStateDim> h;
    Fixed<kStateDim, kMeasureDim> ht;
    Fixed<kMeasureDim, kMeasureDim> r;
    Fixed<kStateDim, kStateDim> p;
    Fixed<kStateDim, 1> x;
    Load(*m_measure_mat, &h);
    Load(*m_measure_mat_t, &ht);
    Load(*m_measure_noise, &r);
    Load(*covariance, &p);
    Load(*mean, &x);

    Fixed<kMeasureDim, 1> projected_mean;
    Multiply(h, x, &projected_mean);
    if (projected_mean.v[kHeightRow][0] == 0.0f)
        for (int i = 0; i < kMeasureDim; ++i) projected_mean.v[i][0] = x.v[i][0];

    // (H . P) . H^T + R
    Fixed<kMeasureDim, kStateDim> hp;
    Fixed<kMeasureDim, kMeasureDim> projected_cov;
    Multiply(h, p, &hp);
    Multiply(hp, ht, &projected_cov);
    LogMultiDotEnds();
    AddTo(&projected_cov, r);

    Store(projected_mean, m_proj_mean);
    Store(projected_cov, m_proj_cov);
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
    // with it, as a valid covariance never makes S singular. At this order the inverse needs no
    // heap.
    Fixed<kMeasureDim, kMeasureDim> s_inverse;
    float* s_inverse_rows[kMeasureDim];
    for (int i = 0; i < kMeasureDim; ++i) s_inverse_rows[i] = s_inverse.v[i];
    if (InvertRows(m_proj_cov->p_mat, kMeasureDim, s_inverse_rows) == InverseStatus::kNoMemory)
        return FailNoMemory("Update");

    Fixed<kMeasureDim, kStateDim> h;
    Fixed<kStateDim, kMeasureDim> ht;
    Fixed<kStateDim, kStateDim> p;
    Fixed<kStateDim, 1> x;
    Fixed<kMeasureDim, 1> z, y;
    Load(*m_measure_mat, &h);
    Load(*m_measure_mat_t, &ht);
    Load(*covariance, &p);
    Load(*mean, &x);
    Load(*m_measurement, &z);
    Load(*m_proj_mean, &y);

    // K = (P . H^T) . S^-1
    Fixed<kStateDim, kMeasureDim> pht, gain;
    Multiply(p, ht, &pht);
    Multiply(pht, s_inverse, &gain);
    LogMultiDotEnds();

    // x' = K . (z - y) + x
    Fixed<kMeasureDim, 1> innovation;
    for (int i = 0; i < kMeasureDim; ++i) innovation.v[i][0] = z.v[i][0] - y.v[i][0];
    Fixed<kStateDim, 1> updated_mean;
    Multiply(gain, innovation, &updated_mean);
    AddTo(&updated_mean, x);

    // P' = P - (K . H) . P, with P as it was on entry.
    Fixed<kStateDim, kStateDim> kh, reduction, updated_cov;
    Multiply(gain, h, &kh);
    Multiply(kh, p, &reduction);
    LogMultiDotEnds();
    for (int i = 0; i < kStateDim; ++i)
        for (int j = 0; j < kStateDim; ++j) updated_cov.v[i][j] = p.v[i][j] - reduction.v[i][j];

    Store(updated_mean, mean);
    Store(updated_cov, covariance);
    VQ_LOGI(kTag, "Update", "KalmanFilter update state.\n");
    return 0;
}

int KalmanFilter::Deinit() {
    ReleaseBuffers();
    VQ_LOGI(kTag, "Deinit", "KalmanFilter Deinit.\n");
    return 0;
}
