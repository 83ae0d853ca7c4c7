// vqsort-track at its limits: out of memory is a status and a line naming the file and the
// step, never an abort; the float options are checked as the tracker takes them (as floats).
#ifdef VQSORT_TRACK_BIN

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_vqsort_track_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQSORT_LIMITS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQSORT_LIMITS_SANITIZED 1
#endif
#endif

using namespace tooltest;

namespace {

class ToolLimits : public ToolTest {};

// The address space the tool runs in for these cases (a shell's ulimit -v, in KiB).
const char kMemoryLimit[] = "ulimit -v 400000; ";

// Writes the same detection line into the FIFO at `path` until its reader goes away: input
// that never ends, as a character device gives.
pid_t EndlessWriter(const std::string& path) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(1);
    std::string block;
    for (int i = 0; i < 4096; ++i) block += "1,-1,10,20,30,40,0.9\n";
    while (write(fd, block.data(), block.size()) > 0) {
    }
    _exit(0);
}

TEST_F(ToolLimits, OutOfMemoryIsAStatusAndALineNamingTheFileAndTheStep) {
#ifdef VQSORT_LIMITS_SANITIZED
    GTEST_SKIP() << "address space limits do not go with the sanitizers' shadow memory";
#else
    // A file larger than the memory at hand: sparse, so that the disk does not hold it.
    const std::string big = dir_ / "big.txt";
    {
        const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{2} << 30), 0);
        close(fd);
    }
    // 2500 lines: 100 objects seen once every 1000 frames, which a lifetime of 1000 frames
    // keeps as 100 tracks and interpolation fills with 2.4 million rows.
    std::string lines;
    for (int a = 0; a < 25; ++a)
        for (int k = 0; k < 100; ++k)
            lines +=
                std::to_string(1 + 1000 * a) + ",-1," + std::to_string(30 * k) + ",10,20,40,0.9\n";
    WriteText(dir_ / "gaps.txt", lines);
    WriteText(dir_ / "root/A/det/det.txt", kTwoFrames);
    WriteText(dir_ / "root/B/det/det.txt", lines);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<std::string> gaps = {"--max-age", "1000",          "--confirm-hits",
                                           "1",         "--interpolate", "1000"};
    std::vector<Case> cases = {
        {{"--det", big, "--out", dir_ / "o.txt"},
         "vqsort-track: " + big + ": out of memory while reading the sequence\n"},
        {{"--det", dir_ / "gaps.txt", "--out", dir_ / "o.txt"},
         "vqsort-track: " + dir_ / "gaps.txt" + ": out of memory while tracking\n"},
    };
    cases[1].args.insert(cases[1].args.end(), gaps.begin(), gaps.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(ToolCommand(c.args));
        const ToolRun r = RunTool(dir_, c.args, kMemoryLimit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(FileType(dir_ / "o.txt") != 0);
    }
    // Input that never ends (a FIFO fed without end, as /dev/zero would be).
    const std::string fifo = dir_ / "endless";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = EndlessWriter(fifo);
    ASSERT_GT(writer, 0);
    const ToolRun endless = RunTool(dir_, {"--det", fifo, "--out", dir_ / "o.txt"}, kMemoryLimit);
    kill(writer, SIGTERM);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err,
              "vqsort-track: " + fifo + ": out of memory while reading the sequence\n");

    // In a tree, the sequence that ran out is reported and the others are written.
    std::vector<std::string> tree = {"--mot-root", dir_ / "root", "--out",
                                     dir_ / "res", "--jobs",      "1"};
    tree.insert(tree.end(), gaps.begin(), gaps.end());
    const ToolRun r = RunTool(dir_, tree, kMemoryLimit);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vqsort-track: " + dir_ / "root/B/det/det.txt" +
                         ": out of memory while tracking\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("A: 2 frames, 2 detections, 1 tracks -> "), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir_ / "res/A.txt"), kTwoFramesResult);
    EXPECT_EQ(FileType(dir_ / "res/B.txt"), 0u);
#endif
}

// Each float option is checked as the tracker will take it, as a float, on the command line
// and with that option's own message: a value that rounds out of range is refused there, not
// after all input is read.
TEST_F(ToolLimits, FloatOptionsAreCheckedAsFloats) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    struct Case {
        std::vector<std::string> option;
        const char* err;  // empty: accepted
    };
    const Case cases[] = {
        {{"--min-score", "0.99999999"},
         "--min-score needs a number from 0 to below 1, not '0.99999999'"},
        {{"--min-score", "0.9999999"}, ""},
        {{"--min-score", "-1e-50"}, ""},  // -0 as a float: within the range
        {{"--min-conf", "1e39"},
         "--min-conf needs a number within float's range (about 3.4e38), not '1e39'"},
        {{"--min-conf", "-1e39"},
         "--min-conf needs a number within float's range (about 3.4e38), not '-1e39'"},
        {{"--start-conf", "3.5e38"},
         "--start-conf needs a number within float's range (about 3.4e38), not '3.5e38'"},
        {{"--min-conf", "0.5", "--low-conf", "-1e39"},
         "--low-conf needs a number within float's range (about 3.4e38), not '-1e39'"},
        {{"--min-conf", "0.5", "--low-conf", "0.50000000001"},
         "--low-conf needs a --min-conf above it"},
        {{"--min-conf", "3e38", "--low-conf", "0.5"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        SCOPED_TRACE(ToolCommand(args));
        const ToolRun r = RunTool(dir_, args);
        if (*c.err == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("vqsort-track: ") + c.err + "\n");
        }
    }
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
