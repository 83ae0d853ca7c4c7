// KuhnMunkresMatch on arbitrary matrices: NaN, infinities, values at and above KM_INF, zeros,
// negatives, rows and cols from 0 to 120. The result must be a partial one-to-one matching over
// edges only with the returned total the sum of its cells and -1 from `rows` on, cells outside
// rows x cols must not matter, and the plain reference solver must give the same answer.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "KuhnMunkres.h"
#include "support/Invariants.h"
#include "support/PlainTracker.h"
#include "support/SplitMix64.h"

namespace {

const char* const kTarget = "fuzz_kuhn_munkres";
// Dimensions tried: past KM_DIM_MAX so that the rejection of too large a call is exercised.
constexpr int kDimRange = 121;

// A cell from one byte: mostly small scores in (-0.5, 1.5) on a coarse grid, so that ties and
// exact label arithmetic come up, sometimes an awkward value.
float CellFromByte(uint8_t b, FuzzInput& in) {
    if (b < 200) return (static_cast<int>(b) - 50) / 100.0f;
    if (b < 216) return static_cast<float>(b - 199) / 16.0f;
    return in.SpecialFloat();
}

void Fill(FuzzInput& in, float (*w)[100], int rows, int cols) {
    const uint8_t mode = in.U8() % 4;
    const int r = rows < KM_DIM_MAX ? rows : KM_DIM_MAX;
    const int c = cols < KM_DIM_MAX ? cols : KM_DIM_MAX;
    if (mode == 0) {  // cell by cell from the input; once it runs out, cells are 0
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) w[i][j] = CellFromByte(in.U8(), in);
    } else if (mode == 1) {  // raw bit patterns
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) w[i][j] = in.RawFloat();
    } else {  // generated from a seed: large dense matrices from a few bytes
        // Matrices larger than the input that describes them.
        uint64_t seed = in.U32();
        seed = (seed << 32) | in.U32();
        splitmix64::SplitMix64 rng(seed);
        const unsigned density = 1 + in.U8() % 100;  // percent of cells that are scores
        const unsigned special = in.U8() % 16;       // percent of cells that are awkward
        static const float kOdd[] = {0.0f,
                                     -0.0f,
                                     -0.25f,
                                     1061109568.0f,
                                     2e9f,
                                     __builtin_inff(),
                                     -__builtin_inff(),
                                     __builtin_nanf("")};
        for (int i = 0; i < r; ++i) {
            for (int j = 0; j < c; ++j) {
                const uint64_t x = rng.Next();
                const unsigned pick = static_cast<unsigned>(x % 100);
                float v = 0.0f;
                if (pick < special)
                    v = kOdd[(x >> 8) % 8];
                else if (pick < special + density)
                    v = mode == 2 ? static_cast<float>((x >> 16) % 1000) / 1000.0f
                                  : static_cast<float>((x >> 16) % 8) / 8.0f;  // many ties
                w[i][j] = v;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // Exactly 100 rows on the heap, so that a read past the last row is caught.
    static float(*w)[100] = new float[KM_DIM_MAX][100];
    static float(*clean)[100] = new float[KM_DIM_MAX][100];
    const int rows = in.U8() % kDimRange;
    const int cols = in.U8() % kDimRange;
    const uint8_t junk = in.U8();
    // Cells outside rows x cols hold junk; the reference sees zeros there.
    std::memset(w, junk, sizeof(float) * KM_DIM_MAX * 100);
    std::memset(clean, 0, sizeof(float) * KM_DIM_MAX * 100);
    Fill(in, w, rows, cols);
    for (int i = 0; i < rows && i < KM_DIM_MAX; ++i)
        for (int j = 0; j < cols && j < KM_DIM_MAX; ++j) clean[i][j] = w[i][j];

    int match[KM_DIM_MAX];
    int before[KM_DIM_MAX];
    for (int i = 0; i < KM_DIM_MAX; ++i) before[i] = match[i] = static_cast<int>(junk) - 300 + i;
    const float total = KuhnMunkresMatch(w, rows, cols, match);
    const std::string failure = invariants::CheckAssignment(w, rows, cols, match, before, total);
    if (!failure.empty())
        FuzzFail(kTarget, std::to_string(rows) + " x " + std::to_string(cols) + ": " + failure);

    if (rows >= 1 && cols >= 1 && rows <= KM_DIM_MAX && cols <= KM_DIM_MAX) {
        int ref_match[KM_DIM_MAX];
        const float ref_total = plaintracker::Solve(clean, rows, cols, ref_match);
        if (std::memcmp(ref_match, match, sizeof(match)) != 0 ||
            std::memcmp(&ref_total, &total, sizeof(float)) != 0)
            FuzzFail(kTarget, std::to_string(rows) + " x " + std::to_string(cols) +
                                  ": differs from the reference solver");
    }
    // Null arguments are refused without touching anything.
    if (KuhnMunkresMatch(w, 3, 3, nullptr) != 0.0f ||
        KuhnMunkresMatch(nullptr, 3, 3, match) != 0.0f)
        FuzzFail(kTarget, "null argument not refused");
    return 0;
}
