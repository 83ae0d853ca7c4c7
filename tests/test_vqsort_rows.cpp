// vqsort_update_rows: rows of doubles in and out are vqsort_update's records, value for value,
// with each double rounded to float32 as IEEE (and numpy) round it, and its refusals leave the
// tracker as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocHooks.h"
#include "support/Scene.h"
#include "vqsort.h"

using allochooks::AllocationCount;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr int kOutColumns = 8;

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// The records vqsort_update takes for the rows: the C casts, the bindings' defaults.
std::vector<vqsort_detection> Records(const std::vector<double>& rows, int cols) {
    std::vector<vqsort_detection> d(rows.size() / static_cast<size_t>(cols));
    for (size_t i = 0; i < d.size(); ++i) {
        const double* r = &rows[i * static_cast<size_t>(cols)];
        d[i] = vqsort_detection{static_cast<float>(r[0]),
                                static_cast<float>(r[1]),
                                static_cast<float>(r[2]),
                                static_cast<float>(r[3]),
                                cols > 4 ? static_cast<float>(r[4]) : 1.0f,
                                cols > 5 ? static_cast<int32_t>(r[5]) : 0};
    }
    return d;
}

// A record as the row vqsort_update_rows writes for it.
std::vector<double> RowOf(const vqsort_track& r) {
    return {r.left,
            r.top,
            r.right,
            r.bottom,
            static_cast<double>(r.uid),
            r.confidence,
            static_cast<double>(r.class_id),
            static_cast<double>(r.detection)};
}

// One frame of a random scene as rows of `cols` doubles: the boxes moved by less than a float32
// step now and then (so the rounding matters), confidences of few distinct values (ties at the
// cap), classes 0..2, and clutter past the 100-detection cap on some frames.
std::vector<double> SceneRows(scene::Scene* sc, scene::SceneRng* rng, int cols) {
    scene::SceneStep step;
    sc->Next(&step);
    std::vector<double> rows;
    const int n = step.reset ? 0 : std::max(step.detections.count, 0);
    auto push = [&](double l, double t, double r, double b, double conf, double cls) {
        const double v[6] = {l, t, r, b, conf, cls};
        rows.insert(rows.end(), v, v + cols);
    };
    for (int i = 0; i < n && i < 100; ++i) {
        const BBox& b = step.detections.boxes[i];
        const double nudge = rng->OneIn(3) ? 1e-5 * rng->Below(7) : 0.0;
        push(b.left + nudge, b.top, b.right + 0.1, b.bottom - nudge, 0.25 * rng->Below(5) + 1e-9,
             i % 3);
    }
    if (rng->OneIn(10)) {
        const int clutter = 1 + rng->Below(90);
        for (int i = 0; i < clutter; ++i) {
            const double x = rng->Range(0.0f, 1900.0f), y = rng->Range(0.0f, 1000.0f);
            push(x, y, x + 30.3, y + 40.7, 0.25 * rng->Below(5), -1);
        }
    }
    return rows;
}

struct RowsCase {
    const char* name;
    uint64_t seed;
    int cols;
    float min_confidence;
    int32_t motion, class_aware;
};

void PrintTo(const RowsCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRows : public testing::TestWithParam<RowsCase> {};

// One handle takes each frame as records through vqsort_update, a twin the same frame as rows:
// every row is the record's fields bit for bit, the results and uids agree, nothing allocates.
TEST_P(UpdateRows, IsVqsortUpdateRecordForRecord) {
    const RowsCase& c = GetParam();
    vqsort_options o;
    vqsort_options_init(&o);
    o.min_confidence = c.min_confidence;
    o.motion = c.motion;
    o.class_aware = c.class_aware;
    vqsort_tracker* records = vqsort_create(&o);
    vqsort_tracker* rows = vqsort_create(&o);
    ASSERT_NE(records, nullptr);
    ASSERT_NE(rows, nullptr);
    scene::Scene sc(c.seed);
    scene::SceneRng rng(c.seed * 7 + 1);
    std::vector<vqsort_track> rec(100);
    std::vector<double> out(100 * kOutColumns + 1);
    size_t listed = 0, capped = 0;
    for (int f = 0; f < 1500; ++f) {
        const std::vector<double> r = SceneRows(&sc, &rng, c.cols);
        const std::vector<vqsort_detection> d = Records(r, c.cols);
        const int n = static_cast<int>(d.size());
        capped += n > 100;
        const int want = vqsort_update(records, d.data(), n, rec.data(), 100);
        out.back() = -7.0;
        const size_t before = AllocationCount();
        const int got = vqsort_update_rows(rows, r.data(), n, c.cols, out.data(), 100);
        ASSERT_EQ(AllocationCount(), before) << "frame " << f;
        ASSERT_EQ(got, want) << "frame " << f;
        for (int k = 0; k < got; ++k) {
            const std::vector<double> expected = RowOf(rec[static_cast<size_t>(k)]);
            for (int e = 0; e < kOutColumns; ++e)
                ASSERT_EQ(Bits(out[static_cast<size_t>(k * kOutColumns + e)]),
                          Bits(expected[static_cast<size_t>(e)]))
                    << "frame " << f << " record " << k << " column " << e;
        }
        ASSERT_EQ(out.back(), -7.0) << "nothing written past the room";
        listed += static_cast<size_t>(got);
    }
    EXPECT_EQ(vqsort_next_uid(rows), vqsort_next_uid(records));
    EXPECT_GT(listed, 10000u);
    EXPECT_GT(capped, 0u);
    EXPECT_GT(vqsort_next_uid(rows), 200u);
    vqsort_destroy(records);
    vqsort_destroy(rows);
}

const RowsCase kRowsCases[] = {
    {"four_columns", 21, 4, -std::numeric_limits<float>::infinity(), 0, 0},
    {"five_columns_min_confidence", 22, 5, 0.5f, 0, 0},
    {"six_columns_motion_class_aware", 23, 6, -std::numeric_limits<float>::infinity(), 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Scenes, UpdateRows, testing::ValuesIn(kRowsCases),
                         [](const testing::TestParamInfo<RowsCase>& i) {
                             return std::string(i.param.name);
                         });

// The rounding of a double to float32, pinned by the bits it must give: the box and confidence
// of a started track are the detection's own, so they show the converted values.
TEST(UpdateRowsValues, RoundToNearestFloat32LikeNumpy) {
    const double flt_max = std::numeric_limits<float>::max();
    const double half_ulp_max = std::ldexp(1.0, 103);  // half a float32 step at FLT_MAX
    struct {
        double value;
        uint32_t bits;
    } const cases[] = {
        {0.1, 0x3DCCCCCDu},
        {1.0 + std::ldexp(1.0, -24), 0x3F800000u},      // a tie: to the even 1.0
        {1.0 + 3 * std::ldexp(1.0, -24), 0x3F800002u},  // a tie: to the even neighbour above
        {1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -40), 0x3F800001u},
        {-2.5e-46, 0x80000000u},                        // below the smallest subnormal: -0
        {flt_max + half_ulp_max * 0.999, 0x7F7FFFFFu},  // rounds down to FLT_MAX
        {flt_max + half_ulp_max, 0x7F800000u},          // the tie above FLT_MAX: infinity
        {1e300, 0x7F800000u},
        {-1e300, 0xFF800000u},
        {kInf, 0x7F800000u},
    };
    for (const auto& c : cases) {
        vqsort_tracker* t = vqsort_create(nullptr);
        ASSERT_NE(t, nullptr);
        // The value as the left edge, and as the confidence.
        const double row[5] = {c.value, 0.0, 1e30, 1e30, c.value};
        double out[kOutColumns];
        ASSERT_EQ(vqsort_update_rows(t, row, 1, 5, out, 1), 1) << c.value;
        EXPECT_EQ(Bits(static_cast<float>(out[0])), c.bits) << c.value;
        EXPECT_EQ(Bits(out[0]), Bits(static_cast<double>(static_cast<float>(out[0]))));
        EXPECT_EQ(Bits(static_cast<float>(out[5])), c.bits) << c.value;
        vqsort_destroy(t);
    }
}

// Classes: whole int32 values are taken (their extremes included), anything else refused.
TEST(UpdateRowsValues, ClassesAreWholeInt32) {
    struct {
        double cls;
        int code;  // 1: one track listed with that class
    } const cases[] = {
        {0.0, 1},
        {-0.0, 1},
        {7.0, 1},
        {-2147483648.0, 1},
        {2147483647.0, 1},
        {0.5, VQSORT_E_CLASS},
        {-1e-300, VQSORT_E_CLASS},
        {2147483648.0, VQSORT_E_CLASS},
        {-2147483649.0, VQSORT_E_CLASS},
        {kNaN, VQSORT_E_CLASS},
        {kInf, VQSORT_E_CLASS},
        {-kInf, VQSORT_E_CLASS},
    };
    for (const auto& c : cases) {
        vqsort_tracker* t = vqsort_create(nullptr);
        ASSERT_NE(t, nullptr);
        const double row[6] = {0, 0, 10, 10, 0.9, c.cls};
        double out[kOutColumns];
        ASSERT_EQ(vqsort_update_rows(t, row, 1, 6, out, 1), c.code) << c.cls;
        if (c.code == 1) {
            EXPECT_EQ(out[6], c.cls) << c.cls;
        }
        vqsort_destroy(t);
    }
}

// Every refusal leaves the tracker, its uids and the output as they were: the handle then takes
// the next good frame exactly as a twin that never saw the refused one.
TEST(UpdateRowsErrors, EveryCodeLeavesTheTrackerAsItWas) {
    const std::vector<double> good = {0, 0, 10, 10, 0.9, 1, 50, 50, 60, 60, 0.8, 2};
    struct Case {
        const char* name;
        int code;
        int n, cols, capacity;
        std::vector<double> rows;
        bool null_rows, null_out;
    };
    const std::vector<Case> cases = {
        {"nan_confidence_in_the_last_row",
         VQSORT_E_CONFIDENCE,
         2,
         6,
         2,
         {0, 0, 10, 10, 0.9, 1, 50, 50, 60, 60, kNaN, 2},
         false,
         false},
        {"fractional_class_in_the_last_row",
         VQSORT_E_CLASS,
         2,
         6,
         2,
         {0, 0, 10, 10, 0.9, 1, 50, 50, 60, 60, 0.8, 2.5},
         false,
         false},
        {"class_before_confidence",
         VQSORT_E_CLASS,
         2,
         6,
         2,
         {0, 0, 10, 10, kNaN, 1, 50, 50, 60, 60, 0.8, 2.5},
         false,
         false},
        {"negative_count", VQSORT_E_COUNT, -1, 6, 2, good, false, false},
        {"three_columns", VQSORT_E_COUNT, 2, 3, 2, good, false, false},
        {"seven_columns", VQSORT_E_COUNT, 1, 7, 2, good, false, false},
        {"room_for_one_row_less", VQSORT_E_CAPACITY, 2, 6, 1, good, false, false},
        {"null_rows_with_a_count", VQSORT_E_NULL, 2, 6, 2, good, true, false},
        {"null_output", VQSORT_E_NULL, 2, 6, 2, good, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqsort_tracker* t = vqsort_create(nullptr);
        vqsort_tracker* twin = vqsort_create(nullptr);
        double out[2 * kOutColumns], twin_out[2 * kOutColumns];
        ASSERT_EQ(vqsort_update_rows(t, good.data(), 2, 6, out, 2), 2);
        ASSERT_EQ(vqsort_update_rows(twin, good.data(), 2, 6, twin_out, 2), 2);
        for (double& v : out) v = -7.0;
        EXPECT_EQ(vqsort_update_rows(t, c.null_rows ? nullptr : c.rows.data(), c.n, c.cols,
                                     c.null_out ? nullptr : out, c.capacity),
                  c.code);
        for (double v : out) EXPECT_EQ(v, -7.0);
        EXPECT_EQ(vqsort_next_uid(t), vqsort_next_uid(twin));
        ASSERT_EQ(vqsort_update_rows(t, good.data(), 2, 6, out, 2), 2);
        ASSERT_EQ(vqsort_update_rows(twin, good.data(), 2, 6, twin_out, 2), 2);
        EXPECT_EQ(std::memcmp(out, twin_out, sizeof out), 0);
        vqsort_destroy(t);
        vqsort_destroy(twin);
    }
    double out[kOutColumns];
    EXPECT_EQ(vqsort_update_rows(nullptr, good.data(), 2, 6, out, 2), VQSORT_E_NULL);
    vqsort_tracker* t = vqsort_create(nullptr);
    EXPECT_EQ(vqsort_update_rows(t, nullptr, 0, 5, out, 0), 0) << "an empty frame";
    vqsort_destroy(t);
}

}  // namespace
