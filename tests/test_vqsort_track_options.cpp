// vqsort-track: the command line (options.cpp): one clear line for bad use, --help, byte sizes.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "options.h"
#include "vqsort.h"
#include "render.h"
#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

// Exercises the command line at two levels. Bad use, --version and --help go through RunTool,
// which starts the built program in the fixture's temporary folder, so exit status and both output
// streams are judged as a user meets them. Presets and byte sizes call ParseOptions, ParseByteSize
// and the formatting helpers in process, which lets parsed fields be compared with the library's
// own values. Expected messages are compared whole, so rewording one in the tool means changing it
// here as well.
class ToolOptions : public ToolTest {};

TEST_F(ToolOptions, ToolGivesOneClearLineForBadUse) {
    // One well-formed detection row, so a case naming this file fails for its options and not for
    // its input.
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    // A regular file standing where a folder is needed: creating plain-file/sub fails with "Not a
    // directory" whatever the user's permissions, so the case also holds when the tests run as
    // root.
    WriteText(dir_ / "plain-file", "x");
    // The arguments leave out the program name, and the message leaves out the "vqsort-track: "
    // prefix and the newline that the loop adds.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Cases with a bad value mostly give that option alone, so the value must be reported ahead of
    // the missing input. Checks between options need an otherwise complete command line. An option
    // name after --det is not taken as its value, yet -1 after --max-age-s is, and then fails the
    // range. Limits are probed just outside: 0 and 1001 for 1 to 1000. For --coast-damping, 1e-50
    // is positive as a double but rounds to 0 in float, whose smallest positive value is about
    // 1.4e-45, so it is refused as not above 0.
    const Case cases[] = {
        {{"--det", dir_ / "missing.txt", "--out", dir_ / "o.txt"},
         dir_ / "missing.txt" + ": cannot read: No such file or directory"},
        {{"--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"stray"}, "unexpected argument 'stray' (see --help)"},
        {{"--det", dir_ / "det.txt"}, "--det needs --out (see --help)"},
        {{"--det", "--out", dir_ / "o.txt"}, "--det needs a value (see --help)"},
        {{"--det=", "--out", dir_ / "o.txt"}, "--det needs a value (see --help)"},
        {{"--smooth=yes"}, "--smooth takes no value"},
        {{"-h=1"}, "unknown option '-h=1' (see --help)"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "plain-file/sub/o.txt"},
         dir_ / "plain-file/sub" + ": cannot create directory: Not a directory"},
        {{"--mot-root", dir_ / "det.txt", "--out", dir_ / "o"},
         dir_ / "det.txt" + ": cannot open the directory"},
        {{"--mot-root", dir_.path(), "--out", dir_ / "o"},
         dir_.path() + ": no sequences found (SEQ/det/det.txt or SEQ/det.txt)"},
        {{"--emit", "some"}, "--emit takes 'all' or 'confirmed', not 'some'"},
        {{"--min-conf", "x"}, "--min-conf needs a number, not 'x'"},
        // The numbers of the command line are those of the files: no hexadecimal, inf or nan.
        {{"--min-conf", "0x1p-1"}, "--min-conf needs a number, not '0x1p-1'"},
        {{"--min-conf", "0x10"}, "--min-conf needs a number, not '0x10'"},
        {{"--min-conf", "inf"}, "--min-conf needs a number, not 'inf'"},
        {{"--min-conf", " 0.5"}, "--min-conf needs a number, not ' 0.5'"},
        {{"--jobs", "0x2"}, "--jobs needs a whole number from 1 to 256, not '0x2'"},
        // A second value would silently replace the first: refused, whichever option.
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--out", dir_ / "p.txt"},
         "--out is given twice (each option takes one value)"},
        {{"--min-conf", "0.5", "--det", dir_ / "det.txt", "--min-conf=0.6"},
         "--min-conf is given twice (each option takes one value)"},
        {{"--mot-root", dir_.path(), "--out", "-"},
         "--out - (standard output) goes with --det; --mot-root writes a directory"},
        {{"--jobs", "0"}, "--jobs needs a whole number from 1 to 256, not '0'"},
        {{"--max-age", "0"}, "--max-age needs a whole number from 1 to 1000, not '0'"},
        {{"--max-age", "1001"}, "--max-age needs a whole number from 1 to 1000, not '1001'"},
        {{"--max-age", "2.5"}, "--max-age needs a whole number from 1 to 1000, not '2.5'"},
        {{"--confirm-hits", "0"}, "--confirm-hits needs a whole number from 1 to 100, not '0'"},
        {{"--confirm-hits", "101"}, "--confirm-hits needs a whole number from 1 to 100, not '101'"},
        {{"--motion=1"}, "--motion takes no value"},
        {{"--frame-rate", "0"}, "--frame-rate needs a number above 0, at most 1000, not '0'"},
        {{"--frame-rate", "1000.0001"},
         "--frame-rate needs a number above 0, at most 1000, not '1000.0001'"},
        {{"--max-age-s", "-1"}, "--max-age-s needs a number of seconds from 0 to 3600, not '-1'"},
        {{"--recover", "1001"}, "--recover needs a whole number from 0 to 1000, not '1001'"},
        // Checked as the library takes it: in float, 0.99999999 is 1.
        {{"--recover-score", "0.99999999"},
         "--recover-score needs a number from -1 to below 1, not '0.99999999'"},
        {{"--recover-score", "-1.5"},
         "--recover-score needs a number from -1 to below 1, not '-1.5'"},
        {{"--recover-ratio", "0.5"}, "--recover-ratio needs a number of 1 or more, not '0.5'"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--scaled-noise"},
         "--scaled-noise needs --motion (or a preset with motion)"},
        {{"--coast-damping", "0"}, "--coast-damping needs a number above 0, at most 1, not '0'"},
        {{"--coast-damping", "1e-50"},
         "--coast-damping needs a number above 0, at most 1, not '1e-50'"},
        {{"--coast-damping", "1.01"},
         "--coast-damping needs a number above 0, at most 1, not '1.01'"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--coast-damping", "0.9"},
         "--coast-damping needs --motion (or a preset with motion)"},
        {{"--direction", "-0.1"}, "--direction needs a number from 0 to 1, not '-0.1'"},
        {{"--direction", "nan"}, "--direction needs a number from 0 to 1, not 'nan'"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--direction", "0.2"},
         "--direction needs --motion (or a preset with motion)"},
        {{"--render-budget", "lots"},
         "--render-budget needs a size such as 500M or 20G (at most 1P), not 'lots'"},
        {{"--render-budget", "2P"},
         "--render-budget needs a size such as 500M or 20G (at most 1P), not '2P'"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--frames"},
         "--frames needs --render DIR"},
        {{"--det", dir_ / "det.txt", "--mot-root", dir_.path(), "--out", dir_ / "o"},
         "--det and --mot-root exclude each other"},
        {{"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--seqinfo", dir_ / "none.ini"},
         dir_ / "none.ini" + ": cannot read: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ToolRun r = RunTool(dir_, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // Equality rather than a search: usage text, a second complaint or a missing newline would
        // fail the case.
        EXPECT_EQ(r.err, "vqsort-track: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    // One check after the loop serves the cases that name o.txt, because the loop deletes nothing
    // between runs.
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

// --version prints the library's version on standard output, nothing else; flags may repeat.
TEST_F(ToolOptions, VersionAndRepeatedFlags) {
    const ToolRun r = RunTool(dir_, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The expected text asks the linked library for its version, so a new release needs no edit
    // here.
    EXPECT_EQ(r.out, std::string("vqsort-track ") + vqsort_version() + "\n");
    // gtest builds a new fixture object, and with it dir_, for each test, so the det.txt of the
    // test above cannot be reused.
    WriteText(dir_ / "det.txt", "1,-1,10,20,30,40,0.9\n");
    // Repeating a flag changes nothing and is accepted, unlike a repeated option with a value,
    // such as the doubled --out refused above.
    const ToolRun twice =
        RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--smooth", "--smooth"});
    EXPECT_EQ(twice.status, 0) << twice.err;
}

// --preset NAME sets the library's preset NAME, field for field, and the tool's offline options
// chosen with it; options after it override it; an unknown name lists the known ones.
TEST_F(ToolOptions, PresetsAreTheLibrarysAndLaterOptionsOverride) {
    // Takes the arguments by value because it changes them and hands out writable pointers into
    // them. The program name goes in first: inserting after the pointers were collected would move
    // the strings and leave the pointers stale. No null pointer ends argv, so ParseOptions has to
    // stop at the count.
    auto parse = [](std::vector<std::string> args, Options* o, std::string* error) {
        args.insert(args.begin(), "vqsort-track");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
    };
    // Shared by all the parses below, so no parse may depend on what an earlier one left: the last
    // check expects three options only, although mot had switched motion on before.
    Options o;
    std::string error;
    // Walks the library's list up to its null end, so a preset added there is compared without an
    // edit here.
    for (int i = 0; vqsort_preset_name(i) != nullptr; ++i) {
        const std::string name = vqsort_preset_name(i);
        SCOPED_TRACE(name);
        vqsort_options p;
        // p starts uninitialised; stopping on failure keeps the comparisons below from reading
        // indeterminate fields.
        ASSERT_EQ(vqsort_options_preset(&p, name.c_str()), VQSORT_OK);
        ASSERT_TRUE(parse({"--preset", name}, &o, &error)) << error;
        EXPECT_EQ(o.track.motion, p.motion != 0);
        EXPECT_EQ(o.track.max_age, p.max_age);
        EXPECT_EQ(o.track.confirm_hits, p.confirm_hits);
        EXPECT_EQ(o.track.cascade, p.cascade);
        // The tool keeps the decimals the floats were written as; they read back as the floats.
        EXPECT_EQ(static_cast<float>(o.track.min_conf), p.min_confidence);
        EXPECT_EQ(static_cast<float>(o.track.min_score), p.min_score);
        EXPECT_EQ(static_cast<float>(o.track.low_conf), p.low_confidence);
        EXPECT_EQ(static_cast<float>(o.track.start_conf), p.start_confidence);
        // The library's preset has no field to compare with here, so the rule is written out: each
        // preset other than default must write confirmed tracks only.
        EXPECT_EQ(o.track.emit == Emit::kConfirmed, name != "default");
    }
    ASSERT_TRUE(parse({"--preset", "mot"}, &o, &error));
    // Compared exactly as doubles: 0.95f widened is about 0.94999999 and would fail.
    EXPECT_EQ(o.track.min_conf, 0.95);  // not 0.95f's double
    // Only the two named fields change; motion must still come from the preset.
    ASSERT_TRUE(parse({"--preset", "mot", "--min-score", "0.3", "--cascade", "1"}, &o, &error));
    EXPECT_EQ(o.track.min_score, 0.3);
    EXPECT_EQ(o.track.cascade, 1);
    EXPECT_TRUE(o.track.motion);
    EXPECT_FALSE(parse({"--preset", "fast"}, &o, &error));
    // The preset names are spelled out, so this text changes when the library gains a preset.
    EXPECT_EQ(error, "--preset takes 'default', 'mot', 'general', not 'fast'");
    EXPECT_FALSE(parse({"--low-conf", "0.3"}, &o, &error));
    EXPECT_EQ(error, "--low-conf needs a --min-conf above it");
    EXPECT_FALSE(parse({"--min-score", "1"}, &o, &error));
    EXPECT_EQ(error, "--min-score needs a number from 0 to below 1, not '1'");
    ASSERT_TRUE(
        parse({"--min-conf", "0.6", "--low-conf", "0.3", "--start-conf", "0.8"}, &o, &error))
        << error;
    // The text reads as command-line arguments and leaves out the settings still at their
    // defaults.
    EXPECT_EQ(TrackingOptionsText(o.track), "--min-conf 0.6 --low-conf 0.3 --start-conf 0.8");
}

TEST_F(ToolOptions, HelpDocumentsEveryOptionWithAnExample) {
    const ToolRun r = RunTool(dir_, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Plain substring searches over the help text. Entries with a placeholder pin the argument's
    // name too, and the one ending in a newline also pins where that line breaks. A new option is
    // covered only once it is added here.
    for (const char* option : {"--det",
                               "--out",
                               "--mot-root",
                               "--seqinfo",
                               "--jobs",
                               "--demo",
                               "--min-conf",
                               "--emit all",
                               "--emit confirmed",
                               "--smooth",
                               "--render",
                               "--frames",
                               "--render-budget",
                               "--verbose",
                               "--help",
                               "--version",
                               "--motion",
                               "--max-age N",
                               "--confirm-hits N",
                               "- for\n",
                               "may be given once",
                               "goes to standard error"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(r.out.find("Examples:\n  vqsort-track"), std::string::npos);
}

TEST_F(ToolOptions, ByteSizesOfTheRenderBudget) {
    struct Case {
        const char* text;
        bool ok;
        unsigned long long bytes;
    };
    // Suffixes count in powers of 1024, with or without B or iB, so 4K, 4KB and 4KiB are all 4096.
    // The ceiling is 1P, 2^50 = 1125899906842624: that number passes and one more fails, as does
    // 1025T, since 1024T is already 1P. The 23-digit number exceeds 64 bits and must be refused,
    // not wrapped to a small size. Signs, fractions, inner spaces and a suffix without digits are
    // refused.
    const Case cases[] = {
        {"0", true, 0},
        {"49368", true, 49368},
        {"512B", true, 512},
        {"4K", true, 4096},
        {"4k", true, 4096},
        {"4KiB", true, 4096},
        {"4KB", true, 4096},
        {"3M", true, 3ull << 20},
        {"8G", true, 8ull << 30},
        {"2T", true, 2ull << 40},
        {"1P", true, 1ull << 50},
        {"1125899906842624", true, 1ull << 50},
        {"1125899906842625", false, 0},
        {"1025T", false, 0},
        {"2P", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1.5G", false, 0},
        {"1 G", false, 0},
        {"1X", false, 0},
        {"1KK", false, 0},
        {"1Gb", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // A marker no accepted case yields: after a refusal it must still be 7, showing that the
        // output is left untouched.
        unsigned long long bytes = 7;
        EXPECT_EQ(ParseByteSize(c.text, &bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : 7) << c.text;
    }
    EXPECT_EQ(FormatBytes(1023), "1023 bytes");
    // 1536 / 1024 = 1.5; from 1 KiB up the exact count follows in brackets, while 1023 is given in
    // bytes alone.
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB (1536 bytes)");
    EXPECT_EQ(FormatBytes(8ull << 30), "8.0 GiB (8589934592 bytes)");
    // Three bytes a pixel: 64 * 3 = 192 is already a multiple of 4, so these rows need no padding.
    EXPECT_EQ(BmpFileBytes(64, 64), 54u + 192u * 64u);
    // 5 * 3 = 15 bytes are padded to 16, giving 54 + 32 = 86 in all.
    EXPECT_EQ(BmpFileBytes(5, 2), 54u + 16u * 2u);  // rows padded to a multiple of 4
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
