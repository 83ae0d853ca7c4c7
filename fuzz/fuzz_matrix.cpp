// Matrix arithmetic, calc_det / calc_adjoint / calc_inverse and the Kalman filter on arbitrary
// shapes and values. Every result has its documented shape; a shape error gives its error line
// and the documented zeros (or ones); results agree bit for bit (any NaN matching any NaN) with
// a plain evaluation in the documented order; operands come back unchanged; the filter refuses
// states of the wrong shape and keeps the caller's storage in place.
#include <android/log.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "KalmanFilter.h"
#include "Matrix.h"
#include "MatrixOps.h"

namespace {

// Decodes the input bytes into up to 64 calls on four matrix slots and one Kalman filter, and
// compares each checked result with a plain calculation written here or with a rule about shape,
// log lines and storage. NewMatrix fills a slot, and later calls take their operands from whatever
// the slots then hold, so results of assignments and filter steps feed later calls. Snapshots
// taken before a call show afterwards whether its operands changed. The log counter must be reset
// before each operation whose error lines are counted.
const char* const kTarget = "fuzz_matrix";
constexpr int kSlots = 4;
constexpr int kMaxCalls = 64;
// Largest side of a generated matrix, and the largest order given to the cofactor expansion,
// whose cost grows as n!.
constexpr int kMaxSide = 9;
constexpr int kMaxExpansion = 6;

using MatrixPtr = std::unique_ptr<Matrix>;

bool SameFloat(float a, float b) {
    // NaNs match whatever their payload; other values are compared by bits, so +0.0 and -0.0
    // differ, which a plain == would miss.
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

std::string Shape(const Matrix& m) {
    return "[" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + "]";
}

void Expect(bool ok, const std::string& what) {
    if (!ok) FuzzFail(kTarget, what);
}

// A full bit copy of a matrix's elements and row pointers, to prove that it was left alone.
struct Snapshot {
    int rows = 0;
    int cols = 0;
    // Address of the row table, not a copy of it: equal values in a newly allocated table still
    // count as a change.
    float* const* rows_at = nullptr;
    std::unique_ptr<float[]> values;
    explicit Snapshot(const Matrix& m) : rows(m.rows), cols(m.cols), rows_at(m.p_mat) {
        // The extra element keeps index 0 valid when a side is 0; widening rows first makes the
        // product a size_t.
        values.reset(new float[static_cast<size_t>(rows) * cols + 1]);
        for (int i = 0; i < rows; ++i)
            std::memcpy(&values[static_cast<size_t>(i) * cols], m.p_mat[i], sizeof(float) * cols);
    }
    bool Unchanged(const Matrix& m) const {
        // The shape must match before the rows are compared, or memcmp could run past the saved
        // values.
        if (m.rows != rows || m.cols != cols || m.p_mat != rows_at) return false;
        for (int i = 0; i < rows; ++i)
            if (std::memcmp(&values[static_cast<size_t>(i) * cols], m.p_mat[i],
                            sizeof(float) * cols) != 0)
                return false;
        return true;
    }
};

// The wanted shape comes from the caller, not from m; an empty matrix passes on its shape alone.
bool AllEqual(const Matrix& m, int rows, int cols, float v) {
    if (m.rows != rows || m.cols != cols) return false;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (!SameFloat(m.p_mat[i][j], v)) return false;
    return true;
}

bool SameMatrix(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j)
            if (!SameFloat(a.p_mat[i][j], b.p_mat[i][j])) return false;
    return true;
}

// Plain products in the documented order: each product rounded to float, then added.
Matrix PlainProduct(const Matrix& l, const Matrix& r) {
    // Needs l.cols == r.rows, which callers test first. With l.cols == 0 no product is added and
    // each element stays +0.0.
    Matrix out(l.rows, r.cols, 0.0f);
    for (int i = 0; i < l.rows; ++i) {
        for (int j = 0; j < r.cols; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < l.cols; ++k) {
                // Product and sum are separate statements: a fused multiply-add would round once
                // instead of twice and could differ in the last bit.
                const float p = l.p_mat[i][k] * r.p_mat[k][j];
                sum = sum + p;
            }
            out.p_mat[i][j] = sum;
        }
    }
    return out;
}

// Cofactor expansion along the first row as documented: double-precision steps, float sums.
float PlainDet(const Matrix& m, int n) {
    // Needs n >= 1, as order 0 would ask for a minor of side -1. Only the leading n x n block is
    // read, so n may be smaller than the matrix.
    if (n == 1) return m.p_mat[0][0];
    Matrix minor(n - 1, n - 1, 0.0f);
    float s = 0.0f;
    for (int p = 0; p < n; ++p) {
        // The minor drops row 0 and column p: for n = 3 and p = 1, columns 0 and 2 are kept.
        for (int i = 0; i < n - 1; ++i)
            for (int j = 0; j < n - 1; ++j) minor.p_mat[i][j] = m.p_mat[i + 1][j < p ? j : j + 1];
        const float d = PlainDet(minor, n - 1);
        const double sign = std::pow(-1.0, p);
        // The running sum goes back to float after each term, so the order of terms affects the
        // bits. For {1, 2; 3, 4} the sum is 1*4 = 4, then -(2*3) + 4 = -2.
        s = static_cast<float>(sign * static_cast<double>(m.p_mat[0][p]) * static_cast<double>(d) +
                               static_cast<double>(s));
    }
    return s;
}

Matrix PlainAdjoint(const Matrix& m) {
    const int n = m.rows;
    Matrix out(n, n, 0.0f);
    // A minor of order 0 has no expansion here, so the 1 x 1 adjoint is set directly. Callers keep
    // n = 0 away.
    if (n == 1) {
        out.p_mat[0][0] = 1.0f;
        return out;
    }
    Matrix minor(n - 1, n - 1, 0.0f);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n - 1; ++k)
                for (int l = 0; l < n - 1; ++l)
                    minor.p_mat[k][l] = m.p_mat[k < i ? k : k + 1][l < j ? l : l + 1];
            const double sign = std::pow(-1.0, i + j);
            // The indices are swapped because the adjoint is the transpose of the cofactors. For
            // {1, 2; 3, 4}, i = 0 and j = 1 leave the minor 3, so out[1][0] = -3.
            out.p_mat[j][i] =
                static_cast<float>(sign * static_cast<double>(PlainDet(minor, n - 1)));
        }
    }
    return out;
}

float ReadValue(FuzzInput& in) {
    const uint8_t b = in.U8();
    // Bytes 0 to 159 give -10.0 to 9.875 in steps of 1/8; byte 80 gives 0.
    if (b < 160) return (static_cast<int>(b) - 80) / 8.0f;  // exact small values
    if (b < 224) return in.SpecialFloat();
    return in.RawFloat();
}

int ReadSide(FuzzInput& in) {
    const uint8_t b = in.U8();
    // Byte 255 alone gives a negative side, from -1 to -4; the others give 0 to 9.
    if (b == 255) return -1 - in.U8() % 4;  // negative: taken as 0 with an error line
    return b % (kMaxSide + 1);
}

MatrixPtr NewMatrix(FuzzInput& in) {
    int rows = 0;
    int cols = 0;
    // The low three bits choose the shape and the top bit chooses a constant fill, so the two vary
    // independently.
    const uint8_t kind = in.U8();
    switch (kind % 8) {
        case 0:  // the filter's mean
            rows = 8;
            cols = 1;
            break;
        case 1:  // the filter's covariance
            rows = 8;
            cols = 8;
            break;
        case 2:
        case 3: {  // square, small enough to invert
            // Sides run from 0 to 6, so the empty square occurs too.
            rows = cols = in.U8() % (kMaxExpansion + 1);
            break;
        }
        default:
            rows = ReadSide(in);
            cols = ReadSide(in);
            break;
    }
    // Cleared just before construction, so that an error line from an earlier call cannot pass for
    // the constructor's own.
    ResetLoggedLines();
    MatrixPtr m(new Matrix(rows, cols, 0.0f));
    // Each side is clamped by itself: (-2, 5) must come out as [0, 5].
    const int want_rows = rows < 0 ? 0 : rows;
    const int want_cols = cols < 0 ? 0 : cols;
    Expect(
        m->rows == want_rows && m->cols == want_cols,
        "Matrix(" + std::to_string(rows) + ", " + std::to_string(cols) + ") came out " + Shape(*m));
    Expect((rows >= 0 && cols >= 0) || LoggedLines(ANDROID_LOG_ERROR) > 0,
           "negative shape not logged");
    // A fill costs one value for the whole matrix and readily gives singular ones: a 2 x 2 of 1.5
    // has determinant 2.25 - 2.25 = 0.
    const bool fill = (kind & 0x80) != 0;
    const float v = fill ? ReadValue(in) : 0.0f;
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->cols; ++j) m->p_mat[i][j] = fill ? v : ReadValue(in);
    return m;
}

BBox ReadBox(FuzzInput& in) {
    BBox b;
    // The edges are independent values: left may exceed right, and an edge may be NaN or infinite.
    b.left = ReadValue(in);
    b.right = ReadValue(in);
    b.top = ReadValue(in);
    b.bottom = ReadValue(in);
    b.attribute = 0;
    b.id = 0;
    return b;
}

// Runs one filter operation and predicts from the shapes and *has_buffers whether it must succeed.
// *has_buffers follows MallocBuffer and Deinit, so it must be kept for as long as kf lives.
void RunFilterStep(FuzzInput& in, KalmanFilter* kf, bool* has_buffers, Matrix* mean, Matrix* cov) {
    const uint8_t op = in.U8() % 6;
    const bool shapes_ok = mean != nullptr && cov != nullptr && mean->rows == 8 &&
                           mean->cols == 1 && cov->rows == 8 && cov->cols == 8;
    // A null argument has no snapshot; the checks after a refusal allow for that.
    std::unique_ptr<Snapshot> mean0(mean ? new Snapshot(*mean) : nullptr);
    std::unique_ptr<Snapshot> cov0(cov ? new Snapshot(*cov) : nullptr);
    ResetLoggedLines();
    int rc = 0;
    bool needs_buffers = true;
    switch (op) {
        case 0:
            rc = kf->Init(ReadBox(in), mean, cov);
            needs_buffers = false;
            break;
        case 1:
            rc = kf->Predict(mean, cov);
            break;
        case 2:
            rc = kf->Project(mean, cov);
            break;
        case 3:
            rc = kf->Update(ReadBox(in), mean, cov);
            break;
        case 4:
            // Deinit must return 0 even when no buffers are held. Afterwards Predict, Project and
            // Update must be refused until MallocBuffer runs again.
            Expect(kf->Deinit() == 0, "Deinit failed");
            *has_buffers = false;
            return;
        default:
            if (!*has_buffers) {
                Expect(kf->MallocBuffer() == 0, "MallocBuffer failed");
                *has_buffers = true;
            } else {
                // A conversion needs no buffers and must never fail.
                kf->ltrb2xyah(ReadBox(in));
            }
            return;
    }
    // Init on a valid state works without buffers; the same state given to Predict before
    // MallocBuffer must be refused.
    const bool should_work = shapes_ok && (*has_buffers || !needs_buffers);
    const std::string step = "filter step " + std::to_string(op);
    if (!should_work) {
        Expect(rc == -1, step + " accepted a state it cannot use");
        Expect(LoggedLines(ANDROID_LOG_ERROR) > 0, step + " refused without an error line");
        Expect(!mean0 || mean0->Unchanged(*mean), step + " changed a refused mean");
        Expect(!cov0 || cov0->Unchanged(*cov), step + " changed a refused covariance");
        return;
    }
    // From here both pointers and both snapshots are non-null, because should_work includes
    // shapes_ok.
    Expect(rc == 0, step + " failed on a valid state");
    // Results are copied in row by row: the caller's storage stays where it was.
    Expect(mean->p_mat == mean0->rows_at && cov->p_mat == cov0->rows_at && mean->rows == 8 &&
               cov->rows == 8,
           step + " moved the caller's storage");
    if (op == 2) {
        Expect(mean0->Unchanged(*mean) && cov0->Unchanged(*cov), "Project changed the state");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    MatrixPtr slot[kSlots];
    // Slots start as 0 x 0 matrices and are never null, so the loop can dereference any of them.
    for (int i = 0; i < kSlots; ++i) slot[i].reset(new Matrix(0, 0, 0.0f));
    // One filter serves the whole input, so its buffers carry over from step to step.
    KalmanFilter kf;
    bool has_buffers = false;

    for (int call = 0; call < kMaxCalls && !in.Empty(); ++call) {
        const uint8_t op = in.U8();
        // Bits 0-1 of op choose a and bits 2-3 choose b, possibly the same slot. For op 0x46, a is
        // slot 2, b is slot 1, and the set bit 0x40 makes a sum an addition.
        Matrix& a = *slot[op % kSlots];
        Matrix& b = *slot[(op / kSlots) % kSlots];
        const Snapshot a0(a);
        const Snapshot b0(b);
        const bool same_shape = a.rows == b.rows && a.cols == b.cols;
        const std::string ab = Shape(a) + " " + Shape(b);
        ResetLoggedLines();
        switch (in.U8() % 12) {
            case 0:
                // This destroys the matrix that a refers to, so the operand check below must be
                // skipped.
                slot[op % kSlots] = NewMatrix(in);
                continue;
            case 1: {
                const Matrix copy(b);
                // The copy needs its own row table, even for an empty matrix.
                Expect(SameMatrix(copy, b) && copy.p_mat != b.p_mat, "copy " + ab);
                break;
            }
            case 2: {
                // A matching assignment must write into a's existing storage. A mismatched one
                // leaves a alone and returns zeros in a's shape. When a and b are one slot this is
                // a self-assignment.
                const Matrix result = (a = b);
                if (same_shape) {
                    Expect(SameMatrix(a, b) && SameMatrix(result, b) && a.p_mat == a0.rows_at,
                           "assignment " + ab);
                    Expect(b0.Unchanged(b), "assignment changed its source " + ab);
                } else {
                    Expect(a0.Unchanged(a) && AllEqual(result, a.rows, a.cols, 0.0f) &&
                               LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "mismatched assignment " + ab);
                }
                continue;  // a is meant to change
            }
            case 3:
            case 4: {
                const bool plus = (op & 0x40) != 0;
                const Matrix r = plus ? a + b : a - b;
                if (!same_shape) {
                    Expect(AllEqual(r, a.rows, a.cols, 0.0f) && LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "mismatched sum " + ab);
                    break;
                }
                Expect(r.rows == a.rows && r.cols == a.cols, "sum shape " + ab);
                for (int i = 0; i < a.rows; ++i)
                    for (int j = 0; j < a.cols; ++j) {
                        const float want =
                            plus ? a.p_mat[i][j] + b.p_mat[i][j] : a.p_mat[i][j] - b.p_mat[i][j];
                        Expect(SameFloat(r.p_mat[i][j], want), "sum value " + ab);
                    }
                break;
            }
            case 5: {  // b . a
                const Matrix r = a.dot(&b);
                // The argument is the left factor: b of [2, 3] and a of [3, 4] give [2, 4].
                if (a.rows != b.cols) {
                    Expect(AllEqual(r, b.rows, a.cols, 0.0f) && LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "mismatched dot " + ab);
                    break;
                }
                Expect(SameMatrix(r, PlainProduct(b, a)), "dot " + ab);
                break;
            }
            case 6: {  // (b . a) . c
                // c may be the same slot as a or b, so the call also meets repeated operands.
                Matrix& c = *slot[in.U8() % kSlots];
                const Snapshot c0(c);
                const Matrix r = a.multi_dot(&b, &c);
                if (a.rows != b.cols || a.cols != c.rows) {
                    Expect(AllEqual(r, b.rows, c.cols, 0.0f) &&
                               LoggedLines(ANDROID_LOG_ERROR) == 1 && LoggedLines(4) == 0,
                           "mismatched multi_dot " + ab + " " + Shape(c));
                } else {
                    // The grouping matters: float rounding makes b . (a . c) differ in bits from
                    // (b . a) . c.
                    Expect(
                        SameMatrix(r, PlainProduct(PlainProduct(b, a), c)) && LoggedLines(4) == 1,
                        "multi_dot " + ab + " " + Shape(c));
                }
                Expect(c0.Unchanged(c), "multi_dot changed its right factor");
                break;
            }
            case 7: {
                const Matrix t = a.T();
                Expect(t.rows == a.cols && t.cols == a.rows, "transpose shape " + ab);
                for (int i = 0; i < t.rows; ++i)
                    for (int j = 0; j < t.cols; ++j)
                        Expect(SameFloat(t.p_mat[i][j], a.p_mat[j][i]), "transpose " + ab);
                break;
            }
            case 8: {
                const uint8_t pick = in.U8();
                int n = a.rows;
                // Gives the order of a leading block, from 1 to a.rows: pick 9 with 3 rows gives 1
                // + 2 % 3 = 3. For an empty matrix the guard avoids a modulo by zero, and n = 1 is
                // then out of range.
                if (pick % 4 == 1) n = 1 + pick / 4 % (a.rows > 0 ? a.rows : 1);
                // Gives -32 to 31, so a few picks still land in range.
                if (pick % 4 == 2) n = static_cast<int>(pick / 4) - 32;  // far out of range
                if (a.rows != a.cols) {
                    Expect(calc_det(a, n) == 0.0f && LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "non-square det " + ab);
                    break;
                }
                // Skips only orders that would really be expanded: on a 9 x 9 matrix n = 7 is
                // skipped, while n = 20 is still called and must be refused.
                if (n > kMaxExpansion && n <= a.rows) break;
                const float d = calc_det(a, n);
                if (n < 1 || n > a.rows) {
                    Expect(d == 0.0f && LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "det of order " + std::to_string(n) + " " + ab);
                } else {
                    Expect(SameFloat(d, PlainDet(a, n)), "det " + ab);
                }
                break;
            }
            case 9: {
                if (a.rows != a.cols) {
                    Expect(AllEqual(calc_adjoint(a), a.rows, a.cols, 1.0f) &&
                               LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "non-square adjoint " + ab);
                    break;
                }
                if (a.rows > kMaxExpansion) break;
                const Matrix adj = calc_adjoint(a);
                // PlainAdjoint needs at least one row, so for the empty matrix only the row count
                // is checked.
                Expect(a.rows == 0 ? adj.rows == 0 : SameMatrix(adj, PlainAdjoint(a)),
                       "adjoint " + ab);
                break;
            }
            case 10: {
                if (a.rows != a.cols) {
                    Expect(AllEqual(calc_inverse(a), a.rows, a.cols, 1.0f) &&
                               LoggedLines(ANDROID_LOG_ERROR) == 1,
                           "non-square inverse " + ab);
                    break;
                }
                if (a.rows > kMaxExpansion || a.rows == 0) break;
                const Matrix inv = calc_inverse(a);
                const float det = PlainDet(a, a.rows);
                // This also catches -0.0. A NaN determinant goes on to the division, where
                // SameFloat accepts NaN against NaN.
                if (det == 0.0f) {
                    Expect(
                        AllEqual(inv, a.rows, a.cols, 1.0f) && LoggedLines(ANDROID_LOG_ERROR) == 1,
                        "singular inverse " + ab);
                    break;
                }
                const Matrix adj = PlainAdjoint(a);
                Expect(inv.rows == a.rows && inv.cols == a.cols, "inverse shape " + ab);
                // Each element is divided by det, since multiplying by a rounded 1 / det could
                // change the last bit. For {1, 2; 3, 4}, det is -2 and the first element is 4 / -2
                // = -2.
                for (int i = 0; i < a.rows; ++i)
                    for (int j = 0; j < a.cols; ++j)
                        Expect(SameFloat(inv.p_mat[i][j], adj.p_mat[i][j] / det), "inverse " + ab);
                break;
            }
            default: {
                const uint8_t which = in.U8();
                Matrix* mean = (which & 0x10) ? nullptr : slot[which % kSlots].get();
                Matrix* cov = (which & 0x20) ? nullptr : slot[(which / kSlots) % kSlots].get();
                // One matrix cannot be both 8 x 1 and 8 x 8, so a shared slot becomes a null
                // covariance, which must be refused.
                if (mean != nullptr && mean == cov) cov = nullptr;
                RunFilterStep(in, &kf, &has_buffers, mean, cov);
                continue;  // the filter writes its state
            }
        }
        // Reached by the cases that end in break, refused calls included: a shape error must leave
        // the operands alone too.
        Expect(a0.Unchanged(a) && b0.Unchanged(b), "an operand changed " + ab);
        if (op & 0x20) a.print_matrix();
    }
    // Releases buffers still held when the input ends; after a Deinit step this is simply a
    // repeated call.
    kf.Deinit();
    return 0;
}
