// vqsort-track --interpolate: a track's gaps filled by linear interpolation, on hand-worked rows.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpolate.h"
#include "mot_io.h"

using namespace vqtrack;

namespace {

// Fills the gaps of small hand-made track sets and compares the outcome as result-file text. Each
// case is copied, interpolated in place and formatted, so one string comparison covers positions,
// rounding and row order together. Rows built here carry 0.9 in the seventh column while filled
// rows carry -1, which tells the two apart in the expected text.
MotRow Row(long frame, long id, double left, double top, double width, double height) {
    return MotRow{frame, id, left, top, width, height, 0.9, 0};
}

TEST(Interpolate, FillsGapsUpToTheLimitAndNoLonger) {
    struct Case {
        const char* what;
        // Counts the missing frames, not the distance between the rows. Frames 5 and 7 miss one
        // frame and are joined at limit 1; frames 1 and 5 miss three and stay apart at limit 2.
        int max_gap;
        std::vector<MotRow> rows;
        // In the first case frame 2 lies a third of the way from left 10 to left 20: 10 + 10/3,
        // written as 13.333.
        std::string want;  // as the result file writes the rows
    } cases[] = {
        {"a gap of two, limit three: thirds of the way, rounded to 1/1000",
         3,
         {Row(1, 1, 10, 20, 30, 40), Row(4, 1, 20, 20, 33, 46)},
         "1,1,10,20,30,40,0.9,-1,-1,-1\n"
         "2,1,13.333,20,31,42,-1,-1,-1,-1\n"
         "3,1,16.667,20,32,44,-1,-1,-1,-1\n"
         "4,1,20,20,33,46,0.9,-1,-1,-1\n"},
        {"a gap of exactly the limit",
         1,
         {Row(5, 2, 0, 0, 10, 10), Row(7, 2, 4, -2, 10, 10)},
         "5,2,0,0,10,10,0.9,-1,-1,-1\n"
         "6,2,2,-1,10,10,-1,-1,-1,-1\n"
         "7,2,4,-2,10,10,0.9,-1,-1,-1\n"},
        {"one frame longer than the limit stays a gap",
         2,
         {Row(1, 1, 0, 0, 10, 10), Row(5, 1, 8, 0, 10, 10)},
         "1,1,0,0,10,10,0.9,-1,-1,-1\n"
         "5,1,8,0,10,10,0.9,-1,-1,-1\n"},
        {"limit 0 fills nothing",
         0,
         {Row(1, 1, 0, 0, 10, 10), Row(3, 1, 8, 0, 10, 10)},
         "1,1,0,0,10,10,0.9,-1,-1,-1\n"
         "3,1,8,0,10,10,0.9,-1,-1,-1\n"},
        {"halves round away from zero: -0.0005 and 0.0005 become -0.001 and 0.001",
         5,
         {Row(1, 3, -0.001, 0.001, 1, 1), Row(3, 3, 0, 0, 1, 1)},
         "1,3,-0.001,0.001,1,1,0.9,-1,-1,-1\n"
         "2,3,-0.001,0.001,1,1,-1,-1,-1,-1\n"
         "3,3,0,0,1,1,0.9,-1,-1,-1\n"},
        {"tracks are filled each on its own and never bridged; rows by frame, then id",
         3,
         {Row(1, 1, 0, 0, 10, 10), Row(1, 2, 100, 0, 10, 10), Row(2, 2, 102, 0, 10, 10),
          Row(3, 1, 2, 0, 10, 10), Row(4, 3, 50, 0, 10, 10), Row(5, 2, 108, 0, 10, 10)},
         "1,1,0,0,10,10,0.9,-1,-1,-1\n"
         "1,2,100,0,10,10,0.9,-1,-1,-1\n"
         "2,1,1,0,10,10,-1,-1,-1,-1\n"
         "2,2,102,0,10,10,0.9,-1,-1,-1\n"
         "3,1,2,0,10,10,0.9,-1,-1,-1\n"
         "3,2,104,0,10,10,-1,-1,-1,-1\n"
         "4,2,106,0,10,10,-1,-1,-1,-1\n"
         "4,3,50,0,10,10,0.9,-1,-1,-1\n"
         "5,2,108,0,10,10,0.9,-1,-1,-1\n"},
    };
    for (const Case& c : cases) {
        // The table is const and the call changes its rows, so it works on a copy.
        std::vector<MotRow> rows = c.rows;
        InterpolateTracks(c.max_gap, &rows);
        EXPECT_EQ(FormatMotRows(rows), c.want) << c.what;
    }
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
