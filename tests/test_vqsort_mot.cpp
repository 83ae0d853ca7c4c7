// libVqSORTmot through its C interface (vqsort_mot.h): the same rows, messages and bytes as the
// tool, sized error messages, options records of older headers, threads on separate data, and
// hostile input that gets a status and a message instead of an abort.
#ifdef VQSORT_TRACK_BIN

#include "vqsort_mot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo_scene.h"
#include "metrics.h"
#include "mot_io.h"
#include "test_vqsort_track_support.h"

// Address space limits and the sanitizers' shadow memory do not go together.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQSORT_MOT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQSORT_MOT_SANITIZED 1
#endif
#endif

namespace {

using tooltest::ReadText;
using tooltest::RunTool;
using tooltest::TempDir;
using tooltest::ToolRun;
using tooltest::WriteText;

constexpr size_t kErrorSize = 512;

// A handle freed at the end of the scope.
struct Rows {
    vqsort_mot_rows* p = nullptr;
    ~Rows() { vqsort_mot_rows_free(p); }
};

std::string Take(vqsort_mot_buffer* b) {
    std::string s(vqsort_mot_buffer_data(b), vqsort_mot_buffer_size(b));
    vqsort_mot_buffer_free(b);
    return s;
}

int ReadBytes(const std::string& name, const std::string& text, int kind, Rows* rows,
              std::string* error) {
    char buf[kErrorSize];
    const int st = vqsort_mot_read_bytes(name.c_str(), text.data(), text.size(), kind, &rows->p,
                                         buf, sizeof(buf));
    *error = buf;
    return st;
}

std::vector<double> Values(const vqsort_mot_rows* rows, int columns) {
    std::vector<double> v(static_cast<size_t>(vqsort_mot_rows_count(rows) * columns));
    EXPECT_EQ(vqsort_mot_rows_values(rows, 0, vqsort_mot_rows_count(rows), columns, v.data()),
              VQSORT_MOT_OK);
    return v;
}

std::string TrackBytes(const std::string& det, const vqsort_mot_options* o, int64_t frames = 0,
                       vqsort_mot_stats* stats = nullptr) {
    vqsort_mot_buffer* out = nullptr;
    char error[kErrorSize];
    const int st = vqsort_mot_track_bytes("det.txt", det.data(), det.size(), frames, o, &out, stats,
                                          error, sizeof(error));
    EXPECT_EQ(st, VQSORT_MOT_OK) << error;
    return st == VQSORT_MOT_OK ? Take(out) : "";
}

// The demo scene's detections with their confidences moved into 0.9..1, so that the `mot`
// preset's floors (0.95 to pair, 0.97 to start) keep enough of them to start, confirm and
// recover tracks.
std::string DemoDetText(uint64_t seed) {
    std::vector<vqtrack::MotRow> rows = vqtrack::MakeDemoScene(seed).detections;
    for (vqtrack::MotRow& r : rows) {
        r.conf = 0.9 + 0.1 * r.conf;
        r.conf_text.clear();
    }
    return vqtrack::FormatMotRows(rows);
}

std::string DemoTruthText(uint64_t seed) {
    return vqtrack::FormatMotRows(vqtrack::MakeDemoScene(seed).truth);
}

// Reading: the rows and messages of the tool's reader, from bytes and from a path.
TEST(MotLibrary, ReadsTheToolsRowsAndMessages) {
    struct Case {
        const char* text;
        int kind;
        int status;
        const char* error;  // after "NAME"
    };
    const Case cases[] = {
        {"1,-1,10,20,30,40,0.9\n\n2,5,1e1,20.50,3,4,1,-1,-1,-1\r\n", VQSORT_MOT_DETECTIONS,
         VQSORT_MOT_OK, ""},
        {"1,-1,10,20,-30,40,0.9\n", VQSORT_MOT_DETECTIONS, VQSORT_MOT_E_MALFORMED,
         ":1: width is negative: \"-30\""},
        {"1,-1,10,20\n", VQSORT_MOT_RESULTS, VQSORT_MOT_E_MALFORMED,
         ":1: expected 7 to 10 comma-separated fields, found 4"},
        {"1000000000,-1,10,20,30,40,0.9\n", VQSORT_MOT_DETECTIONS, VQSORT_MOT_E_MALFORMED, nullptr},
        {"1,3,10,20,30,40,1\n1,3,11,20,30,40,1\n", VQSORT_MOT_GROUND_TRUTH, VQSORT_MOT_E_MALFORMED,
         ":2: id 3 appears twice in frame 1 (also line 1)"},
        {"1,3,10,20,30,40,1\n1,3,11,20,30,40,1\n", VQSORT_MOT_DETECTIONS, VQSORT_MOT_OK, ""},
        {"1,-1,1e30,1e30,1e30,1e30,0.5\n", VQSORT_MOT_DETECTIONS, VQSORT_MOT_OK, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The tool's own reading of the same text, for the message where the table has none.
        std::vector<vqtrack::MotRow> tool_rows;
        std::string tool_error;
        const bool tool_ok = vqtrack::ParseMotText("seq.txt", c.text, &tool_rows, &tool_error);
        Rows rows;
        std::string error;
        EXPECT_EQ(ReadBytes("seq.txt", c.text, c.kind, &rows, &error), c.status);
        if (c.status == VQSORT_MOT_OK) {
            EXPECT_EQ(error, "");
            ASSERT_TRUE(tool_ok);
            ASSERT_EQ(vqsort_mot_rows_count(rows.p), static_cast<int64_t>(tool_rows.size()));
            const std::vector<double> v = Values(rows.p, VQSORT_MOT_COLUMNS_MAX);
            for (size_t i = 0; i < tool_rows.size(); ++i) {
                const double* r = &v[i * VQSORT_MOT_COLUMNS_MAX];
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_FRAME], tool_rows[i].frame);
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_ID], tool_rows[i].id);
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_LEFT], tool_rows[i].left);
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_HEIGHT], tool_rows[i].height);
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_CONF], tool_rows[i].conf);
                EXPECT_EQ(r[VQSORT_MOT_COLUMN_LINE], tool_rows[i].line);
            }
            // Formatted, the rows repeat the file's own text.
            vqsort_mot_buffer* out = nullptr;
            ASSERT_EQ(vqsort_mot_rows_format(rows.p, &out, nullptr, 0), VQSORT_MOT_OK);
            EXPECT_EQ(Take(out), vqtrack::FormatMotRows(tool_rows));
        } else {
            EXPECT_EQ(rows.p, nullptr);
            EXPECT_EQ(error, c.error != nullptr ? std::string("seq.txt") + c.error
                                                : std::string(tool_error));
        }
        // From a path: the same, with the path in the message.
        const std::string path = dir / "seq.txt";
        WriteText(path, c.text);
        Rows from_file;
        char buf[kErrorSize];
        EXPECT_EQ(vqsort_mot_read_file(path.c_str(), c.kind, &from_file.p, buf, sizeof(buf)),
                  c.status);
        if (c.status != VQSORT_MOT_OK) {
            EXPECT_EQ(std::string(buf), path + error.substr(std::strlen("seq.txt")));
        }
    }
    Rows missing;
    char buf[kErrorSize];
    const std::string path = dir / "missing.txt";
    EXPECT_EQ(
        vqsort_mot_read_file(path.c_str(), VQSORT_MOT_DETECTIONS, &missing.p, buf, sizeof(buf)),
        VQSORT_MOT_E_UNREADABLE);
    EXPECT_EQ(std::string(buf), path + ": cannot read: No such file or directory");
}

// A message longer than the caller's buffer is cut there and terminated; nothing is written
// past it.
TEST(MotLibrary, ErrorMessagesNeverOverflowTheCallersBuffer) {
    const std::string text = "1,-1,10,20,-30,40,0.9\n";
    const std::string full = "a-rather-long-name.txt:1: width is negative: \"-30\"";
    for (size_t size :
         {size_t{1}, size_t{2}, size_t{10}, full.size(), full.size() + 1, full.size() + 2}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 8, '#');
        vqsort_mot_rows* rows = nullptr;
        EXPECT_EQ(vqsort_mot_read_bytes("a-rather-long-name.txt", text.data(), text.size(),
                                        VQSORT_MOT_DETECTIONS, &rows, buf.data(), size),
                  VQSORT_MOT_E_MALFORMED);
        EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1));
        for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << i;
    }
    // A zero-sized buffer is not touched at all, and NULL is allowed.
    char untouched = '#';
    vqsort_mot_rows* rows = nullptr;
    EXPECT_EQ(vqsort_mot_read_bytes("x", text.data(), text.size(), VQSORT_MOT_DETECTIONS, &rows,
                                    &untouched, 0),
              VQSORT_MOT_E_MALFORMED);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(vqsort_mot_read_bytes("x", text.data(), text.size(), VQSORT_MOT_DETECTIONS, &rows,
                                    nullptr, 0),
              VQSORT_MOT_E_MALFORMED);
}

// An options record of an older, shorter header: init and preset write no byte past it, and
// the calls that read it take defaults for the fields it lacks.
TEST(MotLibrary, OptionsRecordsOfOlderHeadersAreNeverOverrun) {
    const size_t older = offsetof(vqsort_mot_options, min_confidence);
    std::vector<unsigned char> record(sizeof(vqsort_mot_options) + 16, 0xAB);
    auto* o = reinterpret_cast<vqsort_mot_options*>(record.data());
    vqsort_mot_options_init_sized(o, older);
    EXPECT_EQ(o->struct_size, older);
    for (size_t i = older; i < record.size(); ++i) EXPECT_EQ(record[i], 0xAB) << i;
    ASSERT_EQ(vqsort_mot_options_preset_sized(o, older, "mot", nullptr, 0), VQSORT_MOT_OK);
    for (size_t i = older; i < record.size(); ++i) EXPECT_EQ(record[i], 0xAB) << i;
    // The bytes past struct_size (0xAB here) are never read: the defaults stand for them.
    vqsort_mot_options full;
    ASSERT_EQ(vqsort_mot_options_preset(&full, "mot", nullptr, 0), VQSORT_MOT_OK);
    full.min_confidence = -INFINITY;
    full.emit = VQSORT_MOT_EMIT_ALL;
    full.smooth = 0;
    full.interpolate = 0;
    const std::string det = DemoDetText(vqtrack::kDemoSeed);
    EXPECT_EQ(TrackBytes(det, o), TrackBytes(det, &full));

    // The first record of this header ended with detect_every: the time and recovery options
    // past it take their defaults, whatever bytes follow the caller's record.
    const size_t first = offsetof(vqsort_mot_options, frame_rate);
    std::vector<unsigned char> old(sizeof(vqsort_mot_options), 0xFF);
    auto* o1 = reinterpret_cast<vqsort_mot_options*>(old.data());
    ASSERT_EQ(vqsort_mot_options_preset_sized(o1, first, "default", nullptr, 0), VQSORT_MOT_OK);
    for (size_t i = first; i < old.size(); ++i) EXPECT_EQ(old[i], 0xFF) << i;
    char error[kErrorSize];
    EXPECT_EQ(vqsort_mot_options_check(o1, error, sizeof(error)), VQSORT_MOT_OK) << error;
    vqsort_mot_options defaults;
    vqsort_mot_options_init(&defaults);
    EXPECT_EQ(TrackBytes(det, o1), TrackBytes(det, &defaults));

    // The record before the coasting and direction options ended with recover_size_ratio: a
    // motion preset of that size with garbage after it tracks as the preset less those two.
    const size_t second = offsetof(vqsort_mot_options, coast_damping);
    std::vector<unsigned char> mid(sizeof(vqsort_mot_options), 0xFF);
    auto* o2 = reinterpret_cast<vqsort_mot_options*>(mid.data());
    ASSERT_EQ(vqsort_mot_options_preset_sized(o2, second, "mot", nullptr, 0), VQSORT_MOT_OK);
    for (size_t i = second; i < mid.size(); ++i) EXPECT_EQ(mid[i], 0xFF) << i;
    EXPECT_EQ(vqsort_mot_options_check(o2, error, sizeof(error)), VQSORT_MOT_OK) << error;
    vqsort_mot_options mot;
    ASSERT_EQ(vqsort_mot_options_preset(&mot, "mot", nullptr, 0), VQSORT_MOT_OK);
    EXPECT_EQ(static_cast<float>(mot.coast_damping), 0.985f);
    EXPECT_EQ(static_cast<float>(mot.direction_weight), 0.08f);
    // The smaller record gets the two at their defaults, the rest of the preset as it is.
    mot.coast_damping = 1.0;
    mot.direction_weight = 0.0;
    EXPECT_EQ(TrackBytes(det, o2), TrackBytes(det, &mot));
}

// Options are checked as the tracker takes them, and presets mean what the tool's do.
TEST(MotLibrary, OptionsAreCheckedAsTheTrackerTakesThem) {
    struct Case {
        const char* what;
        void (*set)(vqsort_mot_options*);
        const char* error;
    };
    const Case cases[] = {
        {"min_score rounds to 1", [](vqsort_mot_options* o) { o->min_score = 0.99999999; },
         "min_score must be from 0 to below 1 as a float, not 0.99999999"},
        {"min_score below 1 as a float", [](vqsort_mot_options* o) { o->min_score = 0.9999999; },
         nullptr},
        {"start_confidence beyond float", [](vqsort_mot_options* o) { o->start_confidence = 1e39; },
         "start_confidence must be a number within float's range, not 1e+39"},
        {"low_confidence equal as floats",
         [](vqsort_mot_options* o) {
             o->min_confidence = 0.5;
             o->low_confidence = 0.50000000001;
         },
         "low_confidence must be below min_confidence as a float, not 0.5 with min_confidence "
         "0.5"},
        {"max_age", [](vqsort_mot_options* o) { o->max_age = 0; },
         "max_age must be a whole number from 1 to 1000, not 0"},
        {"detect_every", [](vqsort_mot_options* o) { o->detect_every = 0; },
         "detect_every must be a whole number from 1 to 1000, not 0"},
        {"interpolate", [](vqsort_mot_options* o) { o->interpolate = 1001; },
         "interpolate must be a whole number from 0 to 1000, not 1001"},
        {"scaled_noise without motion", [](vqsort_mot_options* o) { o->scaled_noise = 1; },
         "scaled_noise needs motion"},
        {"frame_rate", [](vqsort_mot_options* o) { o->frame_rate = 1e6; },
         "frame_rate must be from 0 to 1000 as a float, not 1000000"},
        {"recover_min_score rounds to 1",
         [](vqsort_mot_options* o) { o->recover_min_score = 0.99999999; },
         "recover_min_score must be from -1 to below 1 as a float, not 0.99999999"},
        {"coast_damping without motion", [](vqsort_mot_options* o) { o->coast_damping = 0.9; },
         "coast_damping needs motion"},
        {"coast_damping 0",
         [](vqsort_mot_options* o) {
             o->motion = 1;
             o->coast_damping = 0.0;
         },
         "coast_damping must be above 0, at most 1 as a float, not 0"},
        {"coast_damping 0 as a float",
         [](vqsort_mot_options* o) {
             o->motion = 1;
             o->coast_damping = 1e-50;
         },
         "coast_damping must be above 0, at most 1 as a float, not 1e-50"},
        {"direction_weight without motion",
         [](vqsort_mot_options* o) { o->direction_weight = 0.1; }, "direction_weight needs motion"},
        {"direction_weight above 1",
         [](vqsort_mot_options* o) {
             o->motion = 1;
             o->direction_weight = 1.5;
         },
         "direction_weight must be from 0 to 1 as a float, not 1.5"},
        {"emit", [](vqsort_mot_options* o) { o->emit = 7; },
         "emit must be VQSORT_MOT_EMIT_ALL or VQSORT_MOT_EMIT_CONFIRMED, not 7"},
    };
    const std::string det = "1,-1,10,20,30,40,0.9\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqsort_mot_options o;
        vqsort_mot_options_init(&o);
        c.set(&o);
        char error[kErrorSize];
        const int want = c.error == nullptr ? VQSORT_MOT_OK : VQSORT_MOT_E_ARGUMENT;
        EXPECT_EQ(vqsort_mot_options_check(&o, error, sizeof(error)), want);
        EXPECT_EQ(std::string(error), c.error == nullptr ? "" : c.error);
        // Tracking refuses the same record with the same message, before any work.
        vqsort_mot_buffer* out = nullptr;
        EXPECT_EQ(vqsort_mot_track_bytes("d", det.data(), det.size(), 0, &o, &out, nullptr, error,
                                         sizeof(error)),
                  want);
        EXPECT_EQ(std::string(error), c.error == nullptr ? "" : c.error);
        vqsort_mot_buffer_free(out);
    }
    vqsort_mot_options o;
    char error[kErrorSize];
    EXPECT_EQ(vqsort_mot_options_preset(&o, "fast", error, sizeof(error)), VQSORT_MOT_E_ARGUMENT);
    EXPECT_EQ(std::string(error), "preset takes 'default', 'mot', 'general', not 'fast'");
    ASSERT_EQ(vqsort_mot_options_preset(&o, "mot", error, sizeof(error)), VQSORT_MOT_OK);
    EXPECT_EQ(o.emit, VQSORT_MOT_EMIT_CONFIRMED);
    EXPECT_EQ(o.smooth, 1);
    EXPECT_EQ(o.interpolate, 60);
}

// One sequence from bytes to bytes writes what the tool writes, for the defaults, every preset
// and options on top of one.
TEST(MotLibrary, TrackingBytesWritesTheToolsBytes) {
    TempDir dir;
    const std::string det = DemoDetText(vqtrack::kDemoSeed + 3);
    WriteText(dir / "det.txt", det);
    struct Case {
        std::vector<std::string> args;
        const char* preset;
        void (*set)(vqsort_mot_options*);
    };
    const Case cases[] = {
        {{}, "default", nullptr},
        {{"--preset", "mot"}, "mot", nullptr},
        {{"--preset", "general"}, "general", nullptr},
        {{"--preset", "mot", "--emit", "all", "--interpolate", "5"},
         "mot",
         [](vqsort_mot_options* o) {
             o->emit = VQSORT_MOT_EMIT_ALL;
             o->interpolate = 5;
         }},
        {{"--motion", "--scaled-noise", "--frame-rate", "25", "--max-age-s", "0.5", "--recover",
          "10"},
         "default",
         [](vqsort_mot_options* o) {
             o->motion = 1;
             o->scaled_noise = 1;
             o->frame_rate = 25;
             o->max_age_seconds = 0.5;
             o->recover_frames = 10;
         }},
        {{"--preset", "mot", "--coast-damping", "0.9", "--direction", "0.3"},
         "mot",
         [](vqsort_mot_options* o) {
             o->coast_damping = 0.9;
             o->direction_weight = 0.3;
         }},
        {{"--motion", "--min-conf", "0.3", "--max-age", "5"},
         "default",
         [](vqsort_mot_options* o) {
             o->motion = 1;
             o->min_confidence = 0.3;
             o->max_age = 5;
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--det", dir / "det.txt", "--out", dir / "out.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(tooltest::ToolCommand(args));
        const ToolRun r = RunTool(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        vqsort_mot_options o;
        ASSERT_EQ(vqsort_mot_options_preset(&o, c.preset, nullptr, 0), VQSORT_MOT_OK);
        if (c.set != nullptr) c.set(&o);
        vqsort_mot_stats stats{};
        const std::string bytes = TrackBytes(det, &o, 0, &stats);
        EXPECT_EQ(bytes, ReadText(dir / "out.txt"));
        EXPECT_GT(stats.boxes, 0);
        EXPECT_EQ(
            stats.detections,
            static_cast<int64_t>(vqtrack::MakeDemoScene(vqtrack::kDemoSeed + 3).detections.size()));
        // Rows in, rows out, formatted: the same bytes; and the result's numbers with their
        // detections' text given back through format_values.
        Rows dets, result;
        std::string error;
        ASSERT_EQ(ReadBytes("det.txt", det, VQSORT_MOT_DETECTIONS, &dets, &error), 0);
        char buf[kErrorSize];
        ASSERT_EQ(vqsort_mot_track(dets.p, 0, &o, &result.p, nullptr, buf, sizeof(buf)),
                  VQSORT_MOT_OK)
            << buf;
        vqsort_mot_buffer* out = nullptr;
        ASSERT_EQ(vqsort_mot_rows_format(result.p, &out, nullptr, 0), VQSORT_MOT_OK);
        EXPECT_EQ(Take(out), bytes);
    }
}

// A result given as numbers, each row naming the detection it came from, is written with that
// detection's text: the bytes of the tool, which repeats it.
TEST(MotLibrary, FormattedValuesRepeatTheirSourcesText) {
    const std::string det = "1,-1,10.50,20,30,40,0.90\n2,-1,11.0,20,30,40,8E-1\n";
    Rows dets;
    std::string error;
    ASSERT_EQ(ReadBytes("d", det, VQSORT_MOT_DETECTIONS, &dets, &error), 0);
    const double values[] = {1, 1, 10.5, 20, 30, 40, 0.9,  // its source's numbers: its text
                             2, 1, 11,   20, 30, 40, 0.5,  // conf changed: that text not
                             3, 1, 12,   20, 30, 40, 0.8,  // moved: the box's text not
                             4, 2, 1e-5, 0,  -0, 0,  -0};  // no source
    const int64_t source[] = {0, 1, 1, -1};
    vqsort_mot_buffer* out = nullptr;
    char buf[kErrorSize];
    ASSERT_EQ(vqsort_mot_format_values(values, 4, 7, source, dets.p, &out, buf, sizeof(buf)), 0)
        << buf;
    EXPECT_EQ(Take(out),
              "1,1,10.50,20,30,40,0.90,-1,-1,-1\n"
              "2,1,11.0,20,30,40,0.5,-1,-1,-1\n"
              "3,1,12,20,30,40,8E-1,-1,-1,-1\n"
              "4,2,1e-05,0,0,0,0,-1,-1,-1\n");
    const int64_t beyond[] = {2, -1, -1, -1};
    EXPECT_EQ(vqsort_mot_format_values(values, 4, 7, beyond, dets.p, &out, buf, sizeof(buf)),
              VQSORT_MOT_E_ARGUMENT);
    EXPECT_EQ(std::string(buf), "row 0: source 2 is beyond the 2 rows of texts");
    const double bad[] = {0.5, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(vqsort_mot_format_values(bad, 1, 7, nullptr, nullptr, &out, buf, sizeof(buf)),
              VQSORT_MOT_E_MALFORMED);
    EXPECT_EQ(std::string(buf), "row 0: frame is not a whole number from 1 to 10000000");
}

// Interpolation and the scores through the C interface equal the tool's C++ code.
TEST(MotLibrary, InterpolationAndScoresAreTheTools) {
    const double values[] = {1, 1, 0,  0,  10, 10, 1, 4, 1, 3,  0,  10, 10, 1,
                             1, 2, 50, 50, 5,  5,  1, 2, 2, 50, 50, 5,  5,  1};
    Rows rows;
    ASSERT_EQ(vqsort_mot_rows_from_values(values, 4, 7, &rows.p, nullptr, 0), VQSORT_MOT_OK);
    ASSERT_EQ(vqsort_mot_rows_interpolate(rows.p, 2, nullptr, 0), VQSORT_MOT_OK);
    vqsort_mot_buffer* out = nullptr;
    ASSERT_EQ(vqsort_mot_rows_format(rows.p, &out, nullptr, 0), VQSORT_MOT_OK);
    EXPECT_EQ(Take(out),
              "1,1,0,0,10,10,1,-1,-1,-1\n1,2,50,50,5,5,1,-1,-1,-1\n"
              "2,1,1,0,10,10,-1,-1,-1,-1\n2,2,50,50,5,5,1,-1,-1,-1\n"
              "3,1,2,0,10,10,-1,-1,-1,-1\n4,1,3,0,10,10,1,-1,-1,-1\n");
    EXPECT_EQ(vqsort_mot_rows_interpolate(rows.p, 1001, nullptr, 0), VQSORT_MOT_E_ARGUMENT);

    // Two sequences scored one by one and added, against the C++ scorer and the tool's JSON.
    std::vector<vqsort_mot_counts> counts(2);
    vqtrack::MetricCounts total{};
    vqtrack::MetricCounts per_sequence[2] = {};
    for (int s = 0; s < 2; ++s) {
        const uint64_t seed = vqtrack::kDemoSeed + static_cast<uint64_t>(s);
        const vqtrack::DemoScene scene = vqtrack::MakeDemoScene(seed);
        Rows truth, dets, result;
        std::string error;
        ASSERT_EQ(ReadBytes("gt", DemoTruthText(seed), VQSORT_MOT_GROUND_TRUTH, &truth, &error), 0);
        ASSERT_EQ(ReadBytes("det", DemoDetText(seed), VQSORT_MOT_DETECTIONS, &dets, &error), 0);
        ASSERT_EQ(
            vqsort_mot_track(dets.p, scene.info.length, nullptr, &result.p, nullptr, nullptr, 0),
            0);
        char buf[kErrorSize];
        ASSERT_EQ(vqsort_mot_score(truth.p, result.p, scene.info.length, VQSORT_MOT_RULE_MOT15,
                                   &counts[static_cast<size_t>(s)], buf, sizeof(buf)),
                  VQSORT_MOT_OK)
            << buf;
        const vqtrack::SequenceResult tool =
            tooltest::TrackRows(scene.detections, scene.info.length);
        vqtrack::MetricCounts m{};
        std::string err;
        ASSERT_TRUE(vqtrack::ScoreSequence(scene.truth, tool.rows, scene.info.length, &m, &err));
        EXPECT_EQ(counts[static_cast<size_t>(s)].idtp, m.idtp);
        EXPECT_EQ(counts[static_cast<size_t>(s)].hota_tp[10], m.hota_tp[10]);
        EXPECT_EQ(counts[static_cast<size_t>(s)].iou_sum, m.iou_sum);
        vqtrack::AddCounts(m, &total);
        per_sequence[s] = m;
    }
    vqsort_mot_counts sum{};
    for (const vqsort_mot_counts& c : counts) vqsort_mot_counts_add(&c, &sum);
    vqsort_mot_scores mine, overall;
    vqsort_mot_scores_of(&sum, &overall);
    const vqtrack::MetricScores want = vqtrack::ScoresOf(total);
    EXPECT_EQ(overall.hota, want.hota);
    EXPECT_EQ(overall.mota, want.mota);
    EXPECT_EQ(overall.idf1, want.idf1);
    EXPECT_EQ(overall.fp, total.fp);
    vqsort_mot_scores_of(&counts[0], &mine);
    EXPECT_GT(mine.hota, 0);
    const char* names[] = {"a", "b"};
    ASSERT_EQ(vqsort_mot_metrics_json(names, counts.data(), 2, &out, nullptr, 0), 0);
    EXPECT_EQ(Take(out), vqtrack::FormatMetricsJson({vqtrack::NamedCounts{"a", per_sequence[0]},
                                                     vqtrack::NamedCounts{"b", per_sequence[1]}},
                                                    total));
    char buf[kErrorSize];
    Rows a;
    ASSERT_EQ(vqsort_mot_rows_from_values(values, 1, 7, &a.p, nullptr, 0), 0);
    EXPECT_EQ(vqsort_mot_score(a.p, a.p, 0, 9, &sum, buf, sizeof(buf)), VQSORT_MOT_E_ARGUMENT);
}

// The scores and JSON text of a tree through the library equal the tool's --metrics-json.
TEST(MotLibrary, MetricsJsonIsTheTools) {
    TempDir dir;
    std::vector<vqsort_mot_counts> counts;
    std::vector<std::string> names = {"A", "B"};
    for (size_t s = 0; s < names.size(); ++s) {
        const uint64_t seed = vqtrack::kDemoSeed + 10 + s;
        const vqtrack::DemoScene scene = vqtrack::MakeDemoScene(seed);
        WriteText(dir / ("root/" + names[s] + "/det/det.txt"), DemoDetText(seed));
        WriteText(dir / ("root/" + names[s] + "/gt/gt.txt"), DemoTruthText(seed));
        WriteText(dir / ("root/" + names[s] + "/seqinfo.ini"),
                  vqtrack::FormatSeqInfo(scene.info, vqtrack::kDemoFrameRate));
        vqsort_mot_seqinfo info;
        const std::string ini = dir / ("root/" + names[s] + "/seqinfo.ini");
        ASSERT_EQ(vqsort_mot_seqinfo_read_file(ini.c_str(), &info, nullptr, 0), 0);
        EXPECT_EQ(info.length, scene.info.length);
        EXPECT_EQ(info.frame_rate, vqtrack::kDemoFrameRate);
        Rows truth, dets, result;
        std::string error;
        ASSERT_EQ(ReadBytes("gt", DemoTruthText(seed), VQSORT_MOT_GROUND_TRUTH, &truth, &error), 0);
        ASSERT_EQ(ReadBytes("det", DemoDetText(seed), VQSORT_MOT_DETECTIONS, &dets, &error), 0);
        vqsort_mot_options o;
        vqsort_mot_options_preset(&o, "mot", nullptr, 0);
        ASSERT_EQ(vqsort_mot_track(dets.p, info.length, &o, &result.p, nullptr, nullptr, 0), 0);
        counts.emplace_back();
        ASSERT_EQ(vqsort_mot_score(truth.p, result.p, info.length, VQSORT_MOT_RULE_MOT15,
                                   &counts.back(), nullptr, 0),
                  0);
    }
    const ToolRun r = RunTool(dir, {"--mot-root", dir / "root", "--out", dir / "res", "--preset",
                                    "mot", "--metrics-json", dir / "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char* cnames[] = {"A", "B"};
    vqsort_mot_buffer* out = nullptr;
    ASSERT_EQ(vqsort_mot_metrics_json(cnames, counts.data(), 2, &out, nullptr, 0), 0);
    EXPECT_EQ(Take(out), ReadText(dir / "m.json"));
    ASSERT_EQ(vqsort_mot_metrics_table(cnames, counts.data(), 2, 1, &out, nullptr, 0), 0);
    EXPECT_NE(r.err.find(Take(out)), std::string::npos) << r.err;
}

// Under the mot17 rule the scores, the rows left out on distractors and the JSON text through the
// library equal the tool's --gt-rule mot17.
TEST(MotLibrary, TheMot17RuleIsTheTools) {
    TempDir dir;
    const vqtrack::DemoScene scene = vqtrack::MakeDemoScene(vqtrack::kDemoSeed + 30);
    // Pedestrians (class 1, fully visible), and a distractor (class 8) on every tenth detection,
    // which the results hit.
    const auto box = [](const vqtrack::MotRow& r) {
        return vqtrack::FormatNumber(r.left) + "," + vqtrack::FormatNumber(r.top) + "," +
               vqtrack::FormatNumber(r.width) + "," + vqtrack::FormatNumber(r.height);
    };
    std::string gt;
    for (const vqtrack::MotRow& r : scene.truth)
        gt += std::to_string(r.frame) + "," + std::to_string(r.id) + "," + box(r) + ",1,1,1\n";
    for (size_t k = 0; k < scene.detections.size(); k += 10) {
        const vqtrack::MotRow& d = scene.detections[k];
        gt += std::to_string(d.frame) + "," + std::to_string(1000 + k) + "," + box(d) + ",1,8,1\n";
    }
    const std::string det = DemoDetText(vqtrack::kDemoSeed + 30);
    WriteText(dir / "root/S/det/det.txt", det);
    WriteText(dir / "root/S/gt/gt.txt", gt);
    const ToolRun r = RunTool(dir, {"--mot-root", dir / "root", "--out", dir / "res", "--gt-rule",
                                    "mot17", "--metrics-json", dir / "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Rows truth, dets, result;
    std::string error;
    ASSERT_EQ(ReadBytes("gt", gt, VQSORT_MOT_GROUND_TRUTH, &truth, &error), 0) << error;
    ASSERT_EQ(ReadBytes("det", det, VQSORT_MOT_DETECTIONS, &dets, &error), 0);
    ASSERT_EQ(vqsort_mot_track(dets.p, 0, nullptr, &result.p, nullptr, nullptr, 0), 0);
    vqsort_mot_counts counts, mot15;
    int64_t dropped = -1, none = -1;
    ASSERT_EQ(vqsort_mot_score_with_dropped(truth.p, result.p, 0, VQSORT_MOT_RULE_MOT17, &counts,
                                            &dropped, nullptr, 0),
              0);
    ASSERT_EQ(vqsort_mot_score_with_dropped(truth.p, result.p, 0, VQSORT_MOT_RULE_MOT15, &mot15,
                                            &none, nullptr, 0),
              0);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(none, 0);
    EXPECT_LT(counts.gt, mot15.gt);  // the distractors are ground truth under mot15 only
    const char* names[] = {"S"};
    vqsort_mot_buffer* out = nullptr;
    ASSERT_EQ(vqsort_mot_metrics_json_rule(names, &counts, &dropped, 1, VQSORT_MOT_RULE_MOT17, &out,
                                           nullptr, 0),
              0);
    EXPECT_EQ(Take(out), ReadText(dir / "m.json"));
}

// Several threads, each reading, tracking and scoring its own sequence, get what one thread
// gets.
TEST(MotLibrary, ThreadsOnSeparateSequencesGetWhatOneThreadGets) {
    constexpr int kThreads = 6;
    struct Outcome {
        std::string bytes;
        vqsort_mot_counts counts;
        int status;
    };
    const auto run = [](int s, Outcome* o) {
        const uint64_t seed = vqtrack::kDemoSeed + 100 + static_cast<uint64_t>(s);
        const std::string det = DemoDetText(seed), gt = DemoTruthText(seed);
        vqsort_mot_rows *dets = nullptr, *truth = nullptr, *result = nullptr;
        vqsort_mot_options opt;
        vqsort_mot_options_preset(&opt, s % 2 == 0 ? "mot" : "general", nullptr, 0);
        o->status = vqsort_mot_read_bytes("det", det.data(), det.size(), VQSORT_MOT_DETECTIONS,
                                          &dets, nullptr, 0);
        if (o->status == 0)
            o->status = vqsort_mot_read_bytes("gt", gt.data(), gt.size(), VQSORT_MOT_GROUND_TRUTH,
                                              &truth, nullptr, 0);
        if (o->status == 0)
            o->status = vqsort_mot_track(dets, 0, &opt, &result, nullptr, nullptr, 0);
        if (o->status == 0)
            o->status =
                vqsort_mot_score(truth, result, 0, VQSORT_MOT_RULE_MOT15, &o->counts, nullptr, 0);
        vqsort_mot_buffer* out = nullptr;
        if (o->status == 0) o->status = vqsort_mot_rows_format(result, &out, nullptr, 0);
        if (o->status == 0) o->bytes = Take(out);
        vqsort_mot_rows_free(dets);
        vqsort_mot_rows_free(truth);
        vqsort_mot_rows_free(result);
    };
    std::vector<Outcome> alone(kThreads), together(kThreads);
    for (int s = 0; s < kThreads; ++s) run(s, &alone[static_cast<size_t>(s)]);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int s = 0; s < kThreads; ++s)
            threads.emplace_back(run, s, &together[static_cast<size_t>(s)]);
        for (std::thread& t : threads) t.join();
        for (int s = 0; s < kThreads; ++s) {
            const Outcome& a = alone[static_cast<size_t>(s)];
            const Outcome& b = together[static_cast<size_t>(s)];
            ASSERT_EQ(a.status, 0);
            ASSERT_EQ(b.status, 0);
            EXPECT_FALSE(a.bytes.empty());
            EXPECT_EQ(a.bytes, b.bytes) << s;
            EXPECT_EQ(std::memcmp(&a.counts, &b.counts, sizeof(a.counts)), 0) << s;
        }
    }
}

// The child's status when the limit is not in force: an emulator (qemu-user) takes the guest's
// address-space limit for its own and ignores it.
constexpr int kLimitIgnored = 77;

// Runs `body` in a child process under an address-space limit of `limit` bytes; its exit
// status (or 128 + the signal that ended it), kLimitIgnored when the system does not hold the
// child to the limit.
int UnderMemoryLimit(rlim_t limit, int (*body)(const char*), const char* arg) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(100);
        // Twice the limit in one block: refused where the limit holds.
        void* probe = std::malloc(2 * limit);
        if (probe != nullptr) {
            std::free(probe);
            _exit(kLimitIgnored);
        }
        _exit(body(arg));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's statuses: 0 for out of memory with its message, 1 for any other outcome.
int ReadUnderLimit(const char* path) {
    vqsort_mot_rows* rows = nullptr;
    char error[kErrorSize];
    const int st = vqsort_mot_read_file(path, VQSORT_MOT_DETECTIONS, &rows, error, sizeof(error));
    vqsort_mot_rows_free(rows);
    return st == VQSORT_MOT_E_NOMEM && std::string(error) == "out of memory while reading the file"
               ? 0
               : 1;
}

int InterpolateUnderLimit(const char*) {
    // 5000 tracks seen at frames 1 and 1002: a thousand rows each to fill, about 5 million rows
    // in all, beyond the limit.
    constexpr int kTracks = 5000;
    std::vector<double> v;
    for (int id = 1; id <= kTracks; ++id)
        for (int frame : {1, 1002}) v.insert(v.end(), {double(frame), double(id), 0, 0, 1, 1, 1});
    vqsort_mot_rows* rows = nullptr;
    if (vqsort_mot_rows_from_values(v.data(), 2 * kTracks, 7, &rows, nullptr, 0) != 0) return 2;
    char error[kErrorSize];
    const int st = vqsort_mot_rows_interpolate(rows, 1000, error, sizeof(error));
    // Refused, the rows stay as they were.
    const bool kept = vqsort_mot_rows_count(rows) == 2 * kTracks;
    vqsort_mot_rows_free(rows);
    return st == VQSORT_MOT_E_NOMEM && kept &&
                   std::string(error) == "out of memory while interpolating"
               ? 0
               : 1;
}

// Hostile input: more than the memory at hand gets VQSORT_MOT_E_NOMEM and a message, in a
// child under a memory limit; a frame of 10^9 and boxes of 1e30 get a message or a result.
TEST(MotLibrary, HostileInputGetsAStatusNeverAnAbort) {
    constexpr rlim_t kLimit = rlim_t{512} << 20;
    TempDir dir;
    // A sparse file larger than the limit: its bytes cannot be held at all.
    const std::string big = dir / "big.txt";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
#ifndef VQSORT_MOT_SANITIZED
    for (int (*body)(const char*) : {ReadUnderLimit, InterpolateUnderLimit}) {
        const int status = UnderMemoryLimit(kLimit, body, big.c_str());
        if (status == kLimitIgnored) {
            std::printf("note: this system does not hold a child to an address-space limit\n");
            continue;
        }
        EXPECT_EQ(status, 0);
    }
#endif

    std::string error;
    Rows rows;
    EXPECT_EQ(ReadBytes("d", "1000000000,-1,1,1,1,1,1\n", VQSORT_MOT_DETECTIONS, &rows, &error),
              VQSORT_MOT_E_MALFORMED);
    EXPECT_NE(error.find("d:1: frame"), std::string::npos) << error;
    // Boxes of 1e30 are tracked and scored; whatever the numbers, no abort.
    const std::string huge =
        "1,-1,1e30,1e30,1e30,1e30,0.9\n2,-1,1e30,1e30,1e30,1e30,0.9\n"
        "3,-1,1e30,1e30,1e30,1e30,0.9\n";
    const std::string out = TrackBytes(huge, nullptr);
    EXPECT_EQ(out.size() > 0, true);
    Rows truth, result;
    ASSERT_EQ(
        ReadBytes("gt", "1,1,1e30,1e30,1e30,1e30,1\n", VQSORT_MOT_GROUND_TRUTH, &truth, &error), 0);
    ASSERT_EQ(ReadBytes("res", out, VQSORT_MOT_RESULTS, &result, &error), 0);
    vqsort_mot_counts counts;
    char buf[kErrorSize];
    const int st =
        vqsort_mot_score(truth.p, result.p, 0, VQSORT_MOT_RULE_MOT15, &counts, buf, sizeof(buf));
    EXPECT_TRUE(st == VQSORT_MOT_OK || st == VQSORT_MOT_E_SCORE) << st;
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
