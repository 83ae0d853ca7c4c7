// Running out of memory at any allocation: the Nth allocation is made to fail for every N until
// the operation no longer reaches an Nth allocation. Each failure must be clean: a documented
// error result, an error line, nothing half-built left behind, nothing leaked (the leak checker
// of the sanitizer build looks after every single attempt), and the release functions safe.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cstring>
#include <functional>
#include <string>

#include "KalmanFilter.h"
#include "Matrix.h"
#include "MatrixOps.h"
#include "SORTracker.h"
#include "VqSORTrackingAPI.h"
#include "support/AllocHooks.h"
#include "support/Invariants.h"
#include "support/LogCapture.h"
#include "support/Scene.h"
#include "vqsort.h"

using allochooks::FailedAllocationCount;
using allochooks::FailNthAllocation;
using logcapture::CapturedLog;
using logcapture::ClearLog;
using logcapture::LogLine;

#if defined(__SANITIZE_ADDRESS__)
#define VQSORT_FI_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQSORT_FI_LSAN 1
#endif
#endif
#ifdef VQSORT_FI_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// No operation tested here comes near this many allocations; reaching it means the loop
// never found the end.
constexpr size_t kMaxAttempts = 5000;

// True when nothing is leaked right now (always true without the leak checker).
bool NoLeaks() {
#ifdef VQSORT_FI_LSAN
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

int ErrorLines() {
    int n = 0;
    for (const LogLine& l : CapturedLog())
        if (l.prio == ANDROID_LOG_ERROR) ++n;
    return n;
}

// Runs `op` with its Nth allocation failing, for N = 1, 2, ... . `judge(failed)` checks one
// attempt: `failed` tells whether the armed allocation was reached. Returns the number of
// allocations the operation makes when none fails.
size_t ForEveryFailingAllocation(const std::function<void()>& op,
                                 const std::function<void(bool failed)>& judge) {
    for (size_t n = 1; n < kMaxAttempts; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ClearLog();
        const size_t failed_before = FailedAllocationCount();
        bool threw = false;
        FailNthAllocation(n);
        try {
            op();
        } catch (...) {
            threw = true;
        }
        FailNthAllocation(0);
        const bool failed = FailedAllocationCount() != failed_before;
        EXPECT_FALSE(threw) << "an exception left the library";
        judge(failed);
        // Leaked blocks stay unreachable, so one scan after the last attempt finds a leak of
        // any attempt (the report names the allocation); a scan per attempt costs too much.
        if (::testing::Test::HasFailure() || !failed) {
            EXPECT_TRUE(NoLeaks());
            return failed ? n : n - 1;
        }
    }
    ADD_FAILURE() << "no end after " << kMaxAttempts << " attempts";
    return kMaxAttempts;
}

TEST(FaultInjection, VqSORTInitFailsCleanlyAtEveryAllocation) {
    void* handle = nullptr;
    int rc = 0;
    const size_t allocations = ForEveryFailingAllocation(
        [&] {
            handle = reinterpret_cast<void*>(0x1);  // must be overwritten either way
            rc = VqSORTInit(&handle);
        },
        [&](bool failed) {
            if (!failed) {
                EXPECT_EQ(rc, 0);
                ASSERT_NE(handle, nullptr);
                EXPECT_EQ(invariants::CheckTracker(static_cast<SORTracker*>(handle)), "");
                EXPECT_EQ(VqSORTDeinit(handle), 0);
                return;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(handle, nullptr);
            EXPECT_GE(ErrorLines(), 1);
            EXPECT_EQ(VqSORTDeinit(handle), 0);
        });
    // The tracker object, two scratch lists, the pool (every track with its box and matrices)
    // and the private record.
    EXPECT_EQ(allocations, 5u);
}

// A C handle with every tracking option on (the motion filters are one more allocation): NULL
// and nothing leaked wherever storage runs out; once it is created, frames track.
TEST(FaultInjection, CreateWithTrackingOptionsFailsCleanlyAtEveryAllocation) {
    vqsort_options o;
    vqsort_options_init(&o);
    o.motion = 1;
    o.class_aware = 1;
    o.max_age = 40;
    o.confirm_hits = 1;
    vqsort_tracker* t = nullptr;
    const size_t allocations =
        ForEveryFailingAllocation([&] { t = vqsort_create(&o); },
                                  [&](bool failed) {
                                      if (failed) {
                                          EXPECT_EQ(t, nullptr);
                                          vqsort_destroy(t);
                                          return;
                                      }
                                      ASSERT_NE(t, nullptr);
                                      const vqsort_detection d{10.0f, 10.0f, 50.0f, 90.0f, 1.0f, 2};
                                      vqsort_track out[1];
                                      for (int f = 0; f < 3; ++f) {
                                          ASSERT_EQ(vqsort_update(t, &d, 1, out, 1), 1);
                                          EXPECT_EQ(out[0].uid, 1u);
                                          EXPECT_EQ(out[0].state, VQSORT_CONFIRMED);
                                      }
                                      vqsort_destroy(t);
                                  });
    // The handle, two scratch lists, the pool, the private record and the motion filters.
    EXPECT_EQ(allocations, 6u);
}

TEST(FaultInjection, FailedTrackerInitLeavesADeadTrackerThatRejectsEverything) {
    SORTracker* tracker = new SORTracker();
    static BBoxes detections;
    static BBoxes output;
    ForEveryFailingAllocation([&] { tracker->Init(); },
                              [&](bool failed) {
                                  if (!failed) {
                                      EXPECT_TRUE(tracker->IsReady());
                                      EXPECT_EQ(tracker->Deinit(), 0);
                                      return;
                                  }
                                  EXPECT_FALSE(tracker->IsReady());
                                  EXPECT_GE(ErrorLines(), 1);
                                  EXPECT_EQ(tracker->m_tracks, nullptr);
                                  EXPECT_EQ(tracker->m_det_candidates, nullptr);
                                  EXPECT_EQ(tracker->m_trk_candidates, nullptr);
                                  // A dead tracker refuses work, and releasing it again is
                                  // harmless.
                                  detections.count = 1;
                                  detections.boxes[0] = BBox{0.0f, 10.0f, 0.0f, 10.0f, 7, 0};
                                  output.count = 55;
                                  EXPECT_EQ(tracker->Process(&detections, &output), -1);
                                  EXPECT_EQ(output.count, 0);
                                  EXPECT_EQ(tracker->Reset(), -1);
                                  EXPECT_EQ(tracker->Deinit(), 0);
                                  EXPECT_EQ(tracker->Deinit(), 0);
                              });
    delete tracker;
}

TEST(FaultInjection, TrackerRunsNormallyAfterFailedInits) {
    // Failures leave no state behind: a handle created after many failed attempts tracks a
    // scene with every invariant intact.
    for (size_t n = 1; n <= 50; ++n) {
        void* dead = nullptr;
        FailNthAllocation(n * 7);
        VqSORTInit(&dead);
        FailNthAllocation(0);
        VqSORTDeinit(dead);
    }
    void* handle = nullptr;
    ASSERT_EQ(VqSORTInit(&handle), 0);
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    static scene::SceneStep step;
    static BBoxes output;
    static invariants::FrameSnapshot snap;
    scene::Scene scene(77);
    scene::ScopedSilentStdout quiet;
    for (int f = 0; f < 500; ++f) {
        scene.Next(&step);
        if (step.reset) {
            VqSORTReset(handle);
            continue;
        }
        invariants::TakeSnapshot(&snap, tracker, &step.detections, &output);
        const int rc = VqSORTProcess(handle, &step.detections, &output);
        ASSERT_EQ(invariants::CheckFrame(snap, tracker, &step.detections, &output, rc), "")
            << "frame " << f;
    }
    EXPECT_EQ(VqSORTDeinit(handle), 0);
}

TEST(FaultInjection, KalmanFilterMallocBufferFailsCleanly) {
    KalmanFilter kf;
    int rc = 0;
    ForEveryFailingAllocation([&] { rc = kf.MallocBuffer(); },
                              [&](bool failed) {
                                  Matrix* members[] = {kf.m_transition,    kf.m_transition_t,
                                                       kf.m_process_noise, kf.m_measure_mat,
                                                       kf.m_measure_mat_t, kf.m_measure_noise,
                                                       kf.m_measurement,   kf.m_gain,
                                                       kf.m_proj_mean,     kf.m_proj_cov};
                                  // All ten or none: a half-built filter would be used later.
                                  for (Matrix* m : members) EXPECT_EQ(m == nullptr, failed);
                                  EXPECT_EQ(rc, failed ? -1 : 0);
                                  EXPECT_GE(ErrorLines(), failed ? 1 : 0);
                                  EXPECT_EQ(kf.Deinit(), 0);
                                  EXPECT_EQ(kf.Deinit(), 0);
                              });
}

// One filter step with storage running out part-way: -1 and the caller's state untouched.
TEST(FaultInjection, KalmanFilterStepsFailWithoutTouchingTheState) {
    KalmanFilter kf;
    ASSERT_EQ(kf.MallocBuffer(), 0);
    const BBox first{10.0f, 30.0f, 20.0f, 60.0f, 0, 0};
    const BBox moved{20.0f, 40.0f, 20.0f, 60.0f, 0, 0};
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    ASSERT_EQ(kf.Init(first, &mean, &cov), 0);
    const Matrix mean0(mean);
    const Matrix cov0(cov);
    auto same = [](const Matrix& a, const Matrix& b) {
        for (int i = 0; i < a.rows; ++i)
            if (std::memcmp(a.p_mat[i], b.p_mat[i], sizeof(float) * a.cols) != 0) return false;
        return true;
    };
    auto restore = [&] {
        for (int i = 0; i < 8; ++i) std::memcpy(mean.p_mat[i], mean0.p_mat[i], sizeof(float));
        for (int i = 0; i < 8; ++i) std::memcpy(cov.p_mat[i], cov0.p_mat[i], 8 * sizeof(float));
    };
    const std::function<int()> steps[] = {
        [&] { return kf.Predict(&mean, &cov); },
        [&] { return kf.Project(&mean, &cov); },
        [&] { return kf.Update(moved, &mean, &cov); },
    };
    for (const std::function<int()>& step : steps) {
        int rc = 0;
        ForEveryFailingAllocation(
            [&] {
                restore();
                rc = step();
            },
            [&](bool failed) {
                if (!failed) {
                    EXPECT_EQ(rc, 0);
                    return;
                }
                EXPECT_EQ(rc, -1);
                EXPECT_GE(ErrorLines(), 1);
                EXPECT_TRUE(same(mean, mean0));
                EXPECT_TRUE(same(cov, cov0));
            });
    }
    EXPECT_EQ(kf.Deinit(), 0);
}

// Matrix results when storage runs out: never a crash or a leak, and never silent.
TEST(FaultInjection, MatrixOperationsFailLoudlyAndLeakNothing) {
    Matrix a(4, 4, 0.0f);
    Matrix l(3, 4, 0.0f);
    Matrix r(4, 2, 0.0f);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a.p_mat[i][j] = (i == j ? 5.0f : 0.0f) + 0.25f * (i + 2 * j);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) l.p_mat[i][j] = 1.0f + i - j;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) r.p_mat[i][j] = 0.5f * (i + j);
    const std::function<Matrix()> ops[] = {
        [&] { return Matrix(a); },
        [&] { return a + a; },
        [&] { return a - a; },
        [&] { return a.dot(&l); },
        [&] { return a.multi_dot(&l, &r); },
        [&] { return a.T(); },
        [&] { return calc_adjoint(a); },
        [&] { return calc_inverse(a); },
        [&] {
            Matrix m(1, 1, calc_det(a, 4));
            return m;
        },
    };
    for (size_t k = 0; k < sizeof(ops) / sizeof(ops[0]); ++k) {
        SCOPED_TRACE("operation " + std::to_string(k));
        const Matrix expected = ops[k]();
        int rows = 0;
        int cols = 0;
        bool equal = false;
        ForEveryFailingAllocation(
            [&] {
                const Matrix got = ops[k]();
                rows = got.rows;
                cols = got.cols;
                equal = rows == expected.rows && cols == expected.cols;
                for (int i = 0; equal && i < rows; ++i)
                    equal = std::memcmp(got.p_mat[i], expected.p_mat[i], sizeof(float) * cols) == 0;
            },
            [&](bool failed) {
                if (!failed) {
                    EXPECT_TRUE(equal);
                    return;
                }
                // Either the failure was absorbed (the result is still right) or it shows.
                EXPECT_TRUE(equal || ErrorLines() >= 1) << rows << " x " << cols;
            });
    }
    // The operands came through every failure unchanged.
    EXPECT_EQ(a.rows, 4);
    EXPECT_FLOAT_EQ(a.p_mat[3][3], 5.0f + 0.25f * 9);
}

}  // namespace
