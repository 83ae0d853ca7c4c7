// vqsort-track: the MOTChallenge file format (mot_io.cpp): what the reader accepts, how it names
// what it refuses, and the result text it writes.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "files.h"
#include "mot_io.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolMotIo : public ToolTest {};

TEST_F(ToolMotIo, ResultTextReadsBackAsTheSameRowsAndTheSameText) {
    const DemoScene scene = MakeDemoScene(kDemoSeed);
    ASSERT_FALSE(scene.detections.empty());
    const std::string text = FormatMotRows(scene.detections);
    std::vector<MotRow> back;
    std::string error;
    ASSERT_TRUE(ParseMotText("det.txt", text, &back, &error)) << error;
    ASSERT_EQ(back.size(), scene.detections.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const MotRow& a = scene.detections[i];
        const MotRow& b = back[i];
        ASSERT_EQ(b.frame, a.frame);
        ASSERT_EQ(b.id, a.id);
        ASSERT_EQ(b.left, a.left);
        ASSERT_EQ(b.top, a.top);
        ASSERT_EQ(b.width, a.width);
        ASSERT_EQ(b.height, a.height);
        ASSERT_EQ(b.conf, a.conf);
        ASSERT_EQ(b.line, static_cast<long>(i + 1));
    }
    EXPECT_EQ(FormatMotRows(back), text);

    // Numbers as real detection files write them come back digit for digit, in whatever
    // decimal form they were written; CRLF ends, blank lines, spaces around fields and 7-field
    // lines are read too.
    const std::string real =
        "1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1\r\n"
        "\r\n"
        "3, -1, 19.5685, 469.707, 87.4595, 343.434, 0.872169\n"
        "2,-1,-3.25,0,1e3,0.5,38.3,-1,-1,-1";
    ASSERT_TRUE(ParseMotText("real.txt", real, &back, &error)) << error;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].line, 3);
    EXPECT_EQ(back[1].frame, 3);  // file order kept, frames in any order
    EXPECT_EQ(FormatMotRows(back),
              "1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1\n"
              "3,-1,19.5685,469.707,87.4595,343.434,0.872169,-1,-1,-1\n"
              "2,-1,-3.25,0,1e3,0.5,38.3,-1,-1,-1\n");
}

TEST_F(ToolMotIo, SeqInfoRoundTripAndBadValues) {
    const SeqInfo info{"TUD-Campus", 71, 640, 480};
    WriteText(dir_ / "seqinfo.ini", FormatSeqInfo(info, 25));
    SeqInfo back;
    std::string error;
    ASSERT_EQ(ReadSeqInfo(dir_ / "seqinfo.ini", &back, &error), ReadStatus::kOk) << error;
    EXPECT_EQ(back.name, "TUD-Campus");
    EXPECT_EQ(back.length, 71);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);

    WriteText(dir_ / "bad.ini", "[Sequence]\nname=x\nseqLength=seventy\n");
    EXPECT_EQ(ReadSeqInfo(dir_ / "bad.ini", &back, &error), ReadStatus::kMalformed);
    EXPECT_EQ(error, dir_ / "bad.ini" +
                         ":3: seqLength is not a whole number from 1 to 10000000: "
                         "\"seventy\"");
    EXPECT_EQ(ReadSeqInfo(dir_ / "none.ini", &back, &error), ReadStatus::kUnreadable);
}

TEST_F(ToolMotIo, MalformedLinesAreReportedWithFileAndLine) {
    struct Case {
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        // Forms that no MOTChallenge file uses are no numbers, however strtod would read them;
        // every byte of a field counts, invisible ones shown as \xHH.
        {"1,-1,0x10,20,30,40,0.9", "left is not a number: \"0x10\""},
        {"0x1,-1,10,20,30,40,0.9", "frame is not a number: \"0x1\""},
        {"1,-1,10,20,30,40,0x1p-1", "conf is not a number: \"0x1p-1\""},
        {std::string("1,-1,10,20,30,40,0.9\0garbage", 28),
         "conf is not a number: \"0.9\\x00garbage\""},
        {std::string("1,-1,10,20,\0"
                     "30,40,0.9",
                     21),
         "width is not a number: \"\\x0030\""},
        {"1,-1,10,20,30,40,0.9\xC2\xA0", "conf is not a number: \"0.9\\xc2\\xa0\""},
        {"\xEF\xBB\xBF"
         "1,-1,10,20,30,40,0.9",
         "frame is not a number: \"\\xef\\xbb\\xbf1\""},
        {"1,-1,10,20,30,40,0.9\x7f", "conf is not a number: \"0.9\\x7f\""},
        {"1,-1,10,20,30,40,0\\9", "conf is not a number: \"0\\x5c9\""},
        {"1,-1,1 0,20,30,40,0.9", "left is not a number: \"1 0\""},
        {"1,-1,1_000,20,30,40,0.9", "left is not a number: \"1_000\""},
        {"1,-1,10,20,30,40,1e", "conf is not a number: \"1e\""},
        {"1,-1,10,20,30,40,1e+", "conf is not a number: \"1e+\""},
        {"1,-1,10,20,30,40,.", "conf is not a number: \".\""},
        {"1,-1,10,20,30,40,-", "conf is not a number: \"-\""},
        {"1,-1,10,20,30,40,1.2.3", "conf is not a number: \"1.2.3\""},
        {"1,-1,10,20,30,40,--1", "conf is not a number: \"--1\""},
        {"1,-1,10,20,30,40,0.9f", "conf is not a number: \"0.9f\""},
        {"1,-1,10,20,30,40,infinity", "conf is not a finite number: \"infinity\""},
        {"1,-1,10,20,30,40,-Inf", "conf is not a finite number: \"-Inf\""},
        {"1,-1,10,20,30,40,0.9,-1,-1,nan", "z is not a finite number: \"nan\""},
        {"1,-1,10,20,30,40,0.9,1e999,-1,-1", "x is not a finite number: \"1e999\""},
        {"1,-1,10,20,30,40,1e99999", "conf is not a finite number: \"1e99999\""},
        {"nan,-1,10,20,30,40,0.9", "frame is not a finite number: \"nan\""},
        {"1e999,-1,10,20,30,40,0.9", "frame 1e999 is beyond the largest supported frame 10000000"},
        {"-1e30,-1,10,20,30,40,0.9", "frame must be 1 or more, found \"-1e30\""},
        {"1,9223372036854775808,10,20,30,40,0.9",
         "id is not a whole number: \"9223372036854775808\""},
        {"1,-9223372036854775809,10,20,30,40,0.9",
         "id is not a whole number: \"-9223372036854775809\""},
        {"1,1e19,10,20,30,40,0.9", "id is not a whole number: \"1e19\""},
        {"1,123456789012345678901,10,20,30,40,0.9",
         "id is not a whole number: \"123456789012345678901\""},
        {"1,1.00000000000000000001,10,20,30,40,0.9",
         "id is not a whole number: \"1.00000000000000000001\""},
        {"1,9007199254740993.5,10,20,30,40,0.9",
         "id is not a whole number: \"9007199254740993.5\""},
        {"1,25E-1,10,20,30,40,0.9", "id is not a whole number: \"25E-1\""},
        {"1,0x10,10,20,30,40,0.9", "id is not a number: \"0x10\""},
        {"1,-1,10\r,20,30,40,0.9", "a carriage return (CR) inside the line"},
        {"1,-1,10,20,30,40,0.9\r\r", "a carriage return (CR) inside the line"},
        {"1,-1,10,20,30,40,0.1234567890123456789012345678901234567890x",
         "conf is not a number: \"0.123456789012345678901234567890...\""},
        {"1,-1,10,20,30,40", "expected 7 to 10 comma-separated fields, found 6"},
        {"1,-1,10,20,30,40,0.9,-1,-1,-1,0", "expected 7 to 10 comma-separated fields, found 11"},
        {"1 -1 10 20 30 40 0.9", "expected 7 to 10 comma-separated fields, found 1"},
        {"1,-1,1x,20,30,40,0.9", "left is not a number: \"1x\""},
        {"1,-1,10,20,30,40,high", "conf is not a number: \"high\""},
        {"1,-1,10,,30,40,0.9", "top is empty"},
        {"1,-1,10,20,30,40,0.9,-1,-1,q", "z is not a number: \"q\""},
        {"0,-1,10,20,30,40,0.9", "frame must be 1 or more, found \"0\""},
        {"-4,-1,10,20,30,40,0.9", "frame must be 1 or more, found \"-4\""},
        {"1.5,-1,10,20,30,40,0.9", "frame is not a whole number: \"1.5\""},
        {"20000000,-1,10,20,30,40,0.9",
         "frame 20000000 is beyond the largest supported frame 10000000"},
        {"1,0.5,10,20,30,40,0.9", "id is not a whole number: \"0.5\""},
        {"1,-1,nan,20,30,40,0.9", "left is not a finite number: \"nan\""},
        {"1,-1,10,inf,30,40,0.9", "top is not a finite number: \"inf\""},
        {"1,-1,10,20,1e999,40,0.9", "width is not a finite number: \"1e999\""},
        {"1,-1,10,20,30,40,NaN", "conf is not a finite number: \"NaN\""},
        {"1,-1,10,20,-5,40,0.9", "width is negative: \"-5\""},
        {"1,-1,10,20,30,-0.5,0.9", "height is negative: \"-0.5\""},
    };
    for (const Case& c : cases) {
        // The bad line is the third, after a good line and a blank one.
        const std::string text = std::string("1,-1,1,2,3,4,0.5,-1,-1,-1\n\n") + c.line + "\n";
        std::vector<MotRow> rows;
        std::string error;
        EXPECT_FALSE(ParseMotText("d/det.txt", text, &rows, &error)) << c.line;
        EXPECT_EQ(error, std::string("d/det.txt:3: ") + c.message) << c.line;
    }
}

// Ids are exact 64-bit integers in any decimal form: above 2^53, where doubles skip every
// other integer, neighbours stay distinct, and the extremes of the range are read exactly.
TEST_F(ToolMotIo, IdsAreExactSixtyFourBitIntegers) {
    struct Case {
        const char* id;
        long value;
    };
    const Case cases[] = {
        {"9007199254740992", 9007199254740992L},
        {"9007199254740993", 9007199254740993L},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9.223372036854775807e18", INT64_MAX},
        {"1e3", 1000},
        {"1.0", 1},
        {"-0", 0},
        {"0000000000000000000000042", 42},
        {"12345678901234567890e-1", 1234567890123456789L},
        {"1234567890123456789.000000000000", 1234567890123456789L},
        {"4.2e1", 42},
    };
    std::string text;
    for (const Case& c : cases) text += std::string("1,") + c.id + ",10,20,30,40,0.9\n";
    std::vector<MotRow> rows;
    std::string error;
    ASSERT_TRUE(ParseMotText("gt.txt", text, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, cases[i].value) << cases[i].id;
    // The result writer gives the plain integer back.
    EXPECT_EQ(FormatMotRows({rows[1]}), "1,9007199254740993,10,20,30,40,0.9,-1,-1,-1\n");
}

// Plain lines take a one-pass reading; every line gives the row (or the message) that the
// general reading gives, on the forms at the edge of the plain ones too.
TEST_F(ToolMotIo, PlainLinesReadAsTheGeneralReadingReadsThem) {
    std::string text = FormatMotRows(MakeDemoScene(kDemoSeed).detections);
    const char* const kLines[] = {
        "1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1",
        "2,7,-3.25,0,1e3,.5,38.3",
        "3,-0,-0,5.,.5,0.5,1,2,3",
        "4,9007199254740993,1234567890123456789,0.1234567890123456789,1,1,1",
        "5,1,9007199254740993,9007199254740992,1,1,1",
        "6,1,0.00000000000000000000001,1,1,1,1,-1,-1",
        "000000000000000007,-000000000000000001,1,2,3,4,5",
        "0000000000000000007,1,1,2,3,4,5",
        "8,1,1,2,3,4,5,-1,-1,-1,-1",
        "9,1,1,2,-3,4,5",
        "10,1,1,2,-0,4,5",
        "11,1,1,2,3,4,5,",
        "12,1,+1,2,3,4,5",
        "13,1,1,2,3,4,5,-1,-1,x",
        "14, 1,1,2,3,4,5",
        "10000000,1,1,2,3,4,5",
        "10000001,1,1,2,3,4,5",
        "0,1,1,2,3,4,5",
    };
    for (const char* line : kLines) text += std::string(line) + "\n";
    // Line by line (each alone, so that a refused one does not hide the rest), then whole.
    for (const char* line : kLines) {
        SCOPED_TRACE(line);
        std::vector<MotRow> fast, general;
        std::string fast_error, general_error;
        const bool ok = ParseMotText("d.txt", std::string(line) + "\n", &fast, &fast_error);
        EXPECT_EQ(
            ParseMotTextGenerally("d.txt", std::string(line) + "\n", &general, &general_error), ok);
        EXPECT_EQ(fast_error, general_error);
        ASSERT_EQ(fast.size(), general.size());
        if (ok) {
            EXPECT_EQ(FormatMotRows(fast), FormatMotRows(general));
        }
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].id, general[i].id);
            EXPECT_EQ(std::memcmp(&fast[i].left, &general[i].left, 5 * sizeof(double)), 0);
            EXPECT_EQ(fast[i].x, general[i].x);
            EXPECT_EQ(fast[i].y, general[i].y);
        }
    }
    std::vector<MotRow> fast, general;
    std::string error;
    const std::string accepted = text.substr(0, text.find("8,1,1,2,3,4,5,-1,-1,-1,-1"));
    ASSERT_TRUE(ParseMotText("d.txt", accepted, &fast, &error)) << error;
    ASSERT_TRUE(ParseMotTextGenerally("d.txt", accepted, &general, &error)) << error;
    ASSERT_EQ(fast.size(), general.size());
    EXPECT_EQ(FormatMotRows(fast), FormatMotRows(general));
    for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].line, general[i].line);
        EXPECT_EQ(std::memcmp(&fast[i].left, &general[i].left, 5 * sizeof(double)), 0) << i;
        EXPECT_EQ(fast[i].x, general[i].x) << i;
        EXPECT_EQ(fast[i].y, general[i].y) << i;
    }
}

// Numbers are read to the same double as strtod gives (the fast path for short mantissas and
// the general one), for every form the reader accepts.
TEST_F(ToolMotIo, NumbersReadAsStrtodReadsThem) {
    const char* const kNumbers[] = {"0",
                                    "-0",
                                    "1691.97",
                                    "0.995616",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993",
                                    "1e-22",
                                    "1e-23",
                                    "4.9e-324",
                                    "2.2250738585072011e-308",
                                    "1.7976931348623157e308",
                                    ".5",
                                    "5.",
                                    "123456789012345678901234567890",
                                    "0.1234567890123456789012345",
                                    "1E-2",
                                    "+7.25",
                                    "00000000000000000000001.5",
                                    "3.14159265358979323846264338327950288"};
    for (const char* n : kNumbers) {
        double v = 0;
        ASSERT_TRUE(ParseDecimal(n, &v)) << n;
        const double expected = std::strtod(n, nullptr);
        EXPECT_EQ(std::memcmp(&v, &expected, sizeof(v)), 0) << n << ": " << v << " vs " << expected;
    }
    for (const char* bad : {"0x10", "inf", "nan", " 1", "1 ", "", "1e", "--1", "1,5", "0x1p3"}) {
        double v = 0;
        EXPECT_FALSE(ParseDecimal(bad, &v)) << bad;
    }
}

// What a whole file may begin and end its lines with: a UTF-8 byte-order mark at the very start
// is skipped, lines end in LF or CR LF, and a file with CR-only line ends is named as such (it
// would otherwise read as one line of many fields). seqinfo.ini is read the same way, and one
// that sets none of the keys the tool reads is no seqinfo.ini.
TEST_F(ToolMotIo, FileLevelFormsAreAcceptedOrNamed) {
    std::vector<MotRow> rows;
    std::string error;
    ASSERT_TRUE(ParseMotText("d/det.txt",
                             "\xEF\xBB\xBF"
                             "1,-1,10,20,30,40,0.9\r\n2,-1,1,2,3,4,.5\r\n",
                             &rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].frame, 1);
    EXPECT_EQ(rows[0].line, 1);
    EXPECT_EQ(FormatMotRows(rows), "1,-1,10,20,30,40,0.9,-1,-1,-1\n2,-1,1,2,3,4,.5,-1,-1,-1\n");

    EXPECT_FALSE(
        ParseMotText("d/det.txt", "1,-1,10,20,30,40,0.9\r2,-1,10,20,30,40,0.9\r", &rows, &error));
    EXPECT_EQ(error,
              "d/det.txt:1: the lines end in a carriage return alone (CR, old Mac line ends); use "
              "LF or CR LF line ends");

    struct Case {
        const char* what;
        std::string text;
        ReadStatus status;
        std::string error;  // after the path
    };
    const Case cases[] = {
        {"byte-order mark and CR LF", "\xEF\xBB\xBF[Sequence]\r\nseqLength=71\r\nimWidth=640\r\n",
         ReadStatus::kOk, ""},
        {"one key is enough", "imHeight=480\n", ReadStatus::kOk, ""},
        {"CR-only line ends", "[Sequence]\rseqLength=71\r", ReadStatus::kMalformed,
         ":1: the lines end in a carriage return alone (CR, old Mac line ends); use LF or CR LF "
         "line ends"},
        {"none of the keys", "[Sequence]\nname=x\nframeRate=30\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"keys in another case", "seqlength=71\nIMWIDTH=640\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"empty", "", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
        {"a detection file", "1,-1,10,20,30,40,0.9\n", ReadStatus::kMalformed,
         ": none of seqLength, imWidth and imHeight is set (the key names are case-sensitive); "
         "is this a seqinfo.ini?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "seqinfo.ini";
        WriteText(path, c.text);
        SeqInfo info;
        EXPECT_EQ(ReadSeqInfo(path, &info, &error), c.status);
        if (c.status == ReadStatus::kOk) continue;
        EXPECT_EQ(error, path + c.error);
    }
    SeqInfo info;
    WriteText(dir_ / "seqinfo.ini", cases[0].text);
    ASSERT_EQ(ReadSeqInfo(dir_ / "seqinfo.ini", &info, &error), ReadStatus::kOk);
    EXPECT_EQ(info.length, 71);
    EXPECT_EQ(info.width, 640);

    // Through the tool: a --seqinfo file without any of the keys stops the run.
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    WriteText(dir_ / "other.ini", "[Sequence]\nname=x\n");
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--seqinfo", dir_ / "other.ini",
                                     "--out", dir_ / "o.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir_ / "other.ini" + cases[3].error + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

// The result repeats each detection's numbers as the file wrote them, whatever their decimal
// form; only numbers the tool computes (smoothed boxes) are written by FormatNumber.
TEST_F(ToolMotIo, ResultKeepsTheTextOfEveryNumber) {
    const char* const kForms[] = {
        "10.123456789012345678", "-0", "007.50", "1e3", "+2", ".5", "5.", "1E-2", "0.000001",
        "123456789012345678901"};
    std::string det, expected;
    long frame = 0;
    for (const char* n : kForms) {
        // The object stands still while its numbers change form: one track, in frame order.
        ++frame;
        det += std::to_string(frame) + ", -1 ,100,\t200," + n + ",50, " + n + " \n";
        expected += std::to_string(frame) + ",1,100,200," + n + ",50," + n + ",-1,-1,-1\n";
    }
    WriteText(dir_ / "det.txt", det);
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Boxes that do not overlap their track's last one start new tracks: the ids say which.
    std::vector<MotRow> rows;
    std::string error;
    ASSERT_TRUE(ParseMotText("o.txt", ReadText(dir_ / "o.txt"), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), std::size(kForms));
    std::string text = ReadText(dir_ / "o.txt"), renumbered;
    for (const MotRow& row : rows) {
        MotRow same = row;
        same.id = 1;
        renumbered += FormatMotRows({same});
    }
    EXPECT_EQ(renumbered, expected);

    // Smoothed boxes are computed: "%.15g", -0 as 0; the confidence keeps its text.
    WriteText(dir_ / "det.txt", "1,-1,10.123456789012345678,20,30,40,-0\n2,-1,10,-0,30,40,1e0\n");
    r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--smooth"});
    ASSERT_EQ(r.status, 0) << r.err;
    text = ReadText(dir_ / "o.txt");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "1,1,10.123,20,30,40,-0,-1,-1,-1\n") << text;
    EXPECT_NE(text.find(",1e0,-1,-1,-1\n"), std::string::npos) << text;
    EXPECT_EQ(FormatNumber(-0.0), "0");
    EXPECT_EQ(FormatNumber(10.123456789012345678), "10.1234567890123");
    EXPECT_EQ(FormatNumber(1e15), "1e+15");
    EXPECT_EQ(FormatNumber(0.0001), "0.0001");
    EXPECT_EQ(FormatNumber(0.00001), "1e-05");
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
