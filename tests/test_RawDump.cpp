// writeFile and save_yuv_file: names, contents, messages, the running dump number and every
// failure path. The dump number is process-wide and other suites may use it in the same
// process, so tests learn the current number from a probe dump instead of assuming it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DumpWriters.h"
#include "support/DumpFiles.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using logcapture::ClearWallClock;
using logcapture::QueueWallClock;

using dumpfiles::ReadFile;
using tempdir::TempDir;

namespace {

// More bytes than any stdio buffer holds: a write of this size reaches the file at once.
constexpr int kLargeDump = 1 << 16;
// Small enough to sit in the stream buffer until the close.
constexpr int kSmallDump = 100;
// Length limit on the whole path that save_yuv_file opens and prints, directory part included, not
// just on the name handed to it.
constexpr size_t kYuvNameMax = 199;

// Since 7 is odd, i * 7 runs through all 256 byte values in each block of 256, and i / 256 shifts
// the next block by one: byte 0 is 0 and byte 256 is 1. A block written twice or out of order
// therefore shows up in the comparison. Fewer than 256 bytes hold only some of the values.
std::vector<unsigned char> AllByteValues(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + i / 256);
    return v;
}

// What one captured call returned and printed. An empty path means that no "save path" line came
// first in the output; CallYuv leaves it empty always.
struct Result {
    int rc;
    std::string out;
    std::string path;  // writeFile: from the "save path" line
};

// The call runs under gtest's stdout capture, which cannot be nested, so no other capture may be
// active here. The const_cast only fits the void* parameter.
Result CallWriteFile(const std::string& prefix, const void* data, int len,
                     const std::string& suffix) {
    testing::internal::CaptureStdout();
    Result r;
    r.rc = writeFile(prefix, const_cast<void*>(data), len, suffix);
    r.out = testing::internal::GetCapturedStdout();
    const std::string key = "save path: ";
    // compare clamps to the length of out, so empty output is simply no match. With no line end,
    // the huge count from npos makes substr take the rest of the text.
    if (r.out.compare(0, key.size(), key) == 0)
        r.path = r.out.substr(key.size(), r.out.find('\n') - key.size());
    return r;
}

// Same capture rule as CallWriteFile. No path is parsed, because the tests build the expected one
// from the dump number with YuvName.
Result CallYuv(const char* name, const unsigned char* buf, unsigned int size) {
    testing::internal::CaptureStdout();
    Result r;
    r.rc = save_yuv_file(name, buf, size);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The number is not padded: "a" and 12 give "a_00_12.yuv". The cut to kYuvNameMax is not applied
// here; the test of long names does that itself.
std::string YuvName(const std::string& name, int number) {
    return name + "_00_" + std::to_string(number) + ".yuv";
}

std::string YuvSuccess(const std::string& path) {
    return "save_yuv_file() write buffer success: " + path + ".\n";
}

// "writeFile <line> : <text>" with the line number taken from `line` itself; returns the
// line with the number replaced by "#" so that it can be compared whole.
std::string MaskLineNumber(const std::string& line) {
    // For example "writeFile 42 : input parm error!" becomes "writeFile # : input parm error!", so
    // edits that move lines in the writer do not break the tests.
    const std::string head = "writeFile ";
    if (line.compare(0, head.size(), head) != 0) return line;
    size_t end = head.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // With no digits after the head the line stays as it is, so a message that lost its number
    // fails the comparison instead of passing as "#".
    if (end == head.size()) return line;
    return head + "#" + line.substr(end);
}

// Gives each test its own directory and an empty queue of clock readings. The queue is cleared on
// both sides so that a reading left over from a test that stopped early cannot reach the next one.
class RawDump : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ClearWallClock();
    }
    void TearDown() override { ClearWallClock(); }

    // A successful dump under "<dir>/probe"; returns the number it used and removes the file.
    int Probe() {
        // The probe takes a number itself, so after it returns n the next accepted dump gets n +
        // 1. That holds only while no other thread is dumping.
        const unsigned char b = 1;
        const std::string name = dir_.Prefix("probe");
        const Result r = CallYuv(name.c_str(), &b, 1);
        EXPECT_EQ(r.rc, 0) << r.out;
        const std::string head = "save_yuv_file() write buffer success: " + name + "_00_";
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        // atoi stops at the dot of ".yuv". The next check rebuilds the full message from the
        // parsed number, so a wrong parse or trailing text is noticed.
        const int n = std::atoi(r.out.c_str() + head.size());
        EXPECT_EQ(r.out, YuvSuccess(YuvName(name, n)));
        // The tests compare the directory listing with their own files, so the probe must leave
        // nothing behind.
        unlink(YuvName(name, n).c_str());
        return n;
    }

    TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// writeFile

TEST_F(RawDump, WriteFileNamesByPrefixStampAndSuffix) {
    // digits is the millisecond part expected from usec: 7000 / 1000 is 7, padded to "007". The
    // remainder is dropped, not rounded, so 999999 gives "999" and 123999 gives "123".
    struct Case {
        const char* suffix;
        long usec;
        const char* digits;
    };
    const Case cases[] = {{".nv21", 7000, "007"},
                          {"", 45000, "045"},
                          {".raw", 999999, "999"},
                          {"_tail.bin", 0, "000"},
                          {".y", 123999, "123"}};
    // 773 bytes, the first of them zero: a writer that took the data for a C string would produce
    // an empty file.
    const auto data = AllByteValues(3 * 256 + 5);
    const std::string prefix = dir_.Prefix("raw_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        // The queued reading's seconds are far from now: the calendar part has its own clock.
        QueueWallClock(86400, c.usec);
        // The second may change during the call, so the stamp is checked against the interval
        // between two readings instead of one exact time.
        const time_t before = time(nullptr);
        const Result r = CallWriteFile(prefix, data.data(), int(data.size()), c.suffix);
        const time_t after = time(nullptr);
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.out, "save path: " + r.path + "\nsave file: " + r.path + " success!\n");
        const std::string suffix = c.suffix;
        // Must stop the test on a wrong length: the substr calls below throw when their start lies
        // past the end of the path.
        ASSERT_EQ(r.path.size(), prefix.size() + dumpfiles::kStampLen + suffix.size()) << r.path;
        EXPECT_EQ(r.path.compare(0, prefix.size(), prefix), 0);
        const std::string stamp = r.path.substr(prefix.size(), dumpfiles::kStampLen);
        EXPECT_TRUE(dumpfiles::StampWithin(stamp, before, after)) << stamp;
        EXPECT_EQ(stamp.substr(dumpfiles::kCalendarLen), c.digits);
        EXPECT_EQ(r.path.substr(prefix.size() + dumpfiles::kStampLen), suffix);
        EXPECT_EQ(ReadFile(r.path), data);
        unlink(r.path.c_str());
    }
    // Each named file was removed in the loop, so anything still here would be an extra file the
    // call had created.
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RawDump, WriteFileRejectsMissingDataAndNonPositiveLengths) {
    const unsigned char b[8] = {0};
    struct Case {
        const void* data;
        int len;
    };
    // Covers each bad argument alone and both together. INT_MIN matters because a negative length
    // converted to size_t would become a huge count.
    const Case cases[] = {{b, 0}, {b, -1}, {b, INT_MIN}, {nullptr, 8}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Result r = CallWriteFile(dir_.Prefix("raw_"), c.data, c.len, ".bin");
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(MaskLineNumber(r.out), "writeFile # : input parm error!\n") << r.out;
        // The refusal comes before the "save path" line, so no name has been announced for a file
        // that will not exist.
        EXPECT_TRUE(r.path.empty());
    }
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RawDump, WriteFileUnopenablePath) {
    const unsigned char b[4] = {1, 2, 3, 4};
    // The directory "missing" is never created, so opening the file fails whatever the stamp is.
    const std::string prefix = dir_.Prefix("missing/raw_");
    const Result r = CallWriteFile(prefix, b, 4, ".bin");
    EXPECT_EQ(r.rc, -1);
    ASSERT_EQ(r.path.compare(0, prefix.size(), prefix), 0) << r.out;
    // The path is announced before the open, so the error is the second line. Everything up to the
    // first line end is dropped before comparing.
    EXPECT_EQ(MaskLineNumber(r.out.substr(r.out.find('\n') + 1)),
              "writeFile # : Write " + r.path + " Failed!\n")
        << r.out;
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RawDump, WriteFileReplacesAnExistingFile) {
    const std::string prefix = dir_.Prefix("raw_");
    // The calendar part of the stamp comes from the real clock and cannot be fixed in advance, so
    // a file is placed under each candidate name. "654" is the millisecond part of the 654321
    // microseconds queued below.
    const auto names = dumpfiles::PredictedNames(prefix, "654", ".bin");
    for (const std::string& n : names)
        ASSERT_TRUE(dumpfiles::WriteFile(n, std::vector<unsigned char>(10000, 0xEE)));
    // Ten bytes over an old file of 10000: without truncation 9990 old bytes would remain and the
    // content check would fail.
    const auto data = AllByteValues(10);
    QueueWallClock(1, 654321);
    const Result r = CallWriteFile(prefix, data.data(), 10, ".bin");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(ReadFile(r.path), data);
    // An unchanged file count shows that the dump landed on one of the prepared names. Had it made
    // a new file, the replacement would not have been tested.
    EXPECT_EQ(dir_.Files().size(), names.size());
}

TEST_F(RawDump, WriteFileOnAFullDiskFails) {
    struct stat st;
    // /dev/full is a Linux device that opens normally but fails writes with "no space left", which
    // gives a full disk without filling one.
    if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    struct Case {
        int len;
        const char* failure;  // " Incomplete!" at the write, " Failed!" at the close
    };
    // 65536 bytes overflow the stream buffer, so the write itself reports the error. 100 bytes are
    // accepted into the buffer, and the error appears only when the close flushes them.
    const Case cases[] = {{kLargeDump, "Write %s Incomplete!"}, {kSmallDump, "Close %s Failed!"}};
    const auto data = AllByteValues(kLargeDump);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // Both cases use the same millisecond digits, and symlink fails on a name that exists, so
        // each case needs a directory of its own.
        TempDir dir;
        const std::string prefix = dir.Prefix("full_");
        for (const std::string& n : dumpfiles::PredictedNames(prefix, "250", ".bin"))
            ASSERT_EQ(symlink("/dev/full", n.c_str()), 0);
        QueueWallClock(1, 250000);
        const Result r = CallWriteFile(prefix, data.data(), c.len, ".bin");
        EXPECT_EQ(r.rc, -1);
        char want[512];
        // failure serves as the format string and must contain exactly one %s, for the path.
        snprintf(want, sizeof(want), c.failure, r.path.c_str());
        EXPECT_EQ(MaskLineNumber(r.out.substr(r.out.find('\n') + 1)),
                  std::string("writeFile # : ") + want + "\n")
            << r.out;
    }
}

// ---------------------------------------------------------------------------------------------
// save_yuv_file

TEST_F(RawDump, YuvNumberRunsAcrossNames) {
    const auto data = AllByteValues(777);
    const std::string a = dir_.Prefix("a"), b = dir_.Prefix("b");
    const int n = Probe();
    // The number belongs to the process and not to the name: after two dumps of a, the first dump
    // of b continues with n + 3.
    const std::string expected[] = {YuvName(a, n + 1), YuvName(a, n + 2), YuvName(b, n + 3)};
    const std::string names[] = {a, a, b};
    for (int i = 0; i < 3; ++i) {
        // Each pass starts one byte later, giving 777, 776 and 775 bytes, so a file holding
        // another dump's data is recognised.
        const Result r = CallYuv(names[i].c_str(), data.data() + i, unsigned(data.size()) - i);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, YuvSuccess(expected[i]));
        EXPECT_EQ(ReadFile(expected[i]), std::vector<unsigned char>(data.begin() + i, data.end()));
    }
    EXPECT_EQ(dir_.Files(), (std::vector<std::string>{"a_00_" + std::to_string(n + 1) + ".yuv",
                                                      "a_00_" + std::to_string(n + 2) + ".yuv",
                                                      "b_00_" + std::to_string(n + 3) + ".yuv"}));
}

TEST_F(RawDump, YuvRejectedArgumentsUseNoNumber) {
    const unsigned char b[4] = {1, 2, 3, 4};
    const std::string name = dir_.Prefix("bad");
    struct Case {
        const char* name;
        const unsigned char* buf;
        unsigned int size;
    };
    const Case cases[] = {
        {nullptr, b, 4}, {name.c_str(), nullptr, 4}, {name.c_str(), b, 0}, {nullptr, nullptr, 0}};
    const int n = Probe();
    for (const Case& c : cases) {
        const Result r = CallYuv(c.name, c.buf, c.size);
        EXPECT_EQ(r.rc, -1);
        char want[256];
        // The text of %p, above all for a null pointer, depends on the C library. Formatting the
        // expectation with the same conversion keeps the test independent of it.
        snprintf(want, sizeof(want), "save_yuv_file() Bad Parameter! n=%p b=%p s=%d.\n",
                 static_cast<const void*>(c.name), static_cast<const void*>(c.buf), int(c.size));
        EXPECT_EQ(r.out, want);
    }
    EXPECT_TRUE(dir_.Files().empty());
    // The two probes are neighbours, so the four rejected calls in between took no number.
    EXPECT_EQ(Probe(), n + 1);
}

TEST_F(RawDump, YuvUnopenablePathStillUsesItsNumber) {
    const unsigned char b[4] = {1, 2, 3, 4};
    const std::string name = dir_.Prefix("missing/x");
    const int n = Probe();
    const Result r = CallYuv(name.c_str(), b, 4);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "save_yuv_file() Can't Open file: " + YuvName(name, n + 1) + ".\n");
    // n + 1 went to the failed open, so this probe gets n + 2. A number is spent once the
    // arguments are accepted, whether or not a file results.
    EXPECT_EQ(Probe(), n + 2);
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RawDump, YuvReplacesAnExistingFile) {
    const std::string name = dir_.Prefix("t");
    const int n = Probe();
    // The name holds no time stamp, so the probe is enough to predict it exactly and a single old
    // file will do.
    ASSERT_TRUE(dumpfiles::WriteFile(YuvName(name, n + 1), std::vector<unsigned char>(1000, 9)));
    const auto data = AllByteValues(10);
    const Result r = CallYuv(name.c_str(), data.data(), 10);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(ReadFile(YuvName(name, n + 1)), data);
}

TEST_F(RawDump, YuvNameIsCutTo199Characters) {
    const auto data = AllByteValues(33);
    // A name of exactly 199 characters is kept whole; two more and the cut takes ".yuv"'s
    // last two letters; far longer names are cut the same way (there is no fixed buffer).
    // `extra`: characters past the length that gives exactly 199.
    for (int extra : {0, 1, 2, 4000}) {
        SCOPED_TRACE(extra);
        const int next = Probe() + 1;
        // Characters added around the name: "_00_", the digits and ".yuv". For number 12 that is 4
        // + 2 + 4 = 10, leaving 189 for directory and name together. The probe is repeated on each
        // pass because the digit count can grow.
        const size_t fixed = std::string("_00_").size() + std::to_string(next).size() + 4;
        std::string name = dir_.Prefix("");
        // The sum is unsigned, so the directory prefix has to be shorter than the space left or
        // the count would wrap. With number 12 and a prefix of 20 characters, 169 letters are
        // added for extra 0.
        name.append(kYuvNameMax - fixed - name.size() + extra, 'n');
        std::string want = YuvName(name, next);
        ASSERT_EQ(want.size(), kYuvNameMax + extra);
        // Models the cut: one extra character leaves ".yu", two leave ".y", and with 4000 the
        // number and the ending are gone and only the directory and a run of n remain.
        want.resize(kYuvNameMax);
        const Result r = CallYuv(name.c_str(), data.data(), unsigned(data.size()));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, YuvSuccess(want));
        EXPECT_EQ(ReadFile(want), data);
        if (extra == 0) {
            EXPECT_EQ(want.substr(want.size() - 4), ".yuv");
        }
        // For number 12 the path must end in "2.y", which shows that the end was cut off and
        // nothing was dropped from the middle.
        if (extra == 2) {
            const std::string digits = std::to_string(next);
            EXPECT_EQ(want.substr(want.size() - 3), digits.substr(digits.size() - 1) + ".y");
        }
        unlink(want.c_str());
    }
    EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RawDump, YuvOnAFullDiskFailsAndUsesItsNumber) {
    struct stat st;
    if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string name = dir_.Prefix("f");
    const auto data = AllByteValues(kLargeDump);

    // A write that reaches the device at once: the byte count says so (no line end).
    int n = Probe();
    // The link sits on the name the next call will use, so the dump opens the device through it.
    // This works only because the number is known from the probe.
    ASSERT_EQ(symlink("/dev/full", YuvName(name, n + 1).c_str()), 0);
    Result r = CallYuv(name.c_str(), data.data(), kLargeDump);
    EXPECT_EQ(r.rc, -1);
    const std::string head =
        "save_yuv_file() write buffer failed: size=" + std::to_string(kLargeDump) + ", real=";
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    const std::string real = r.out.substr(head.size());
    // How many bytes were taken before the error depends on the stream's buffering, so only the
    // form is fixed: digits to the very end, and a value below the requested size.
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.find_first_not_of("0123456789"), std::string::npos) << r.out;
    EXPECT_LT(std::atoi(real.c_str()), kLargeDump);

    // A small dump sits in the stream buffer and fails at the close.
    ASSERT_EQ(symlink("/dev/full", YuvName(name, n + 2).c_str()), 0);
    // The failed write above used n + 1, hence the link on n + 2.
    r = CallYuv(name.c_str(), data.data(), kSmallDump);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "save_yuv_file() close file failed: " + YuvName(name, n + 2) + ".\n");
    // Both failures consumed their numbers, one at the write and one at the close.
    EXPECT_EQ(Probe(), n + 3);
}

// Threads start together and dump as fast as they can; returns what they printed and how
// many calls failed.
std::string DumpConcurrently(const std::string& name, int threads, int per_thread, int* failures) {
    // One capture surrounds all the threads, because it redirects stdout for the whole process and
    // cannot be opened per thread.
    const unsigned char b[3] = {7, 8, 9};
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // Each thread reports in and then spins until all have, so the calls overlap from the
            // first one instead of early threads finishing before late ones start.
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            for (int i = 0; i < per_thread; ++i)
                if (save_yuv_file(name.c_str(), b, 3) != 0) failed.fetch_add(1);
        });
    // The threads use the locals above by reference, so they must be joined before the counter and
    // the captured text are read.
    for (std::thread& t : pool) t.join();
    *failures = failed.load();
    return testing::internal::GetCapturedStdout();
}

// The numbers in every occurrence of `head` + number.
std::vector<int> NumbersAfter(const std::string& out, const std::string& head) {
    // The search resumes just behind each head found, and atoi stops at the dot after the digits.
    // Numbers come in the order printed, which with threads need not be ascending.
    std::vector<int> v;
    for (size_t at = 0; (at = out.find(head, at)) != std::string::npos; at += head.size())
        v.push_back(std::atoi(out.c_str() + at + head.size()));
    return v;
}

TEST_F(RawDump, ConcurrentYuvDumpsNeverShareANumber) {
    constexpr int kThreads = 8;
    struct Case {
        const char* what;
        const char* leaf;
        int per_thread;
        bool opens;
    };
    // Calls whose open fails are quick, so many of them overlap on the number: that is where
    // a shared plain counter would hand out duplicates.
    const Case cases[] = {{"written dumps", "c", 100, true},
                          {"unopenable dumps", "missing/c", 20000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir_.Prefix(c.leaf);
        int failures = 0;
        const std::string out = DumpConcurrently(name, kThreads, c.per_thread, &failures);
        // 800 calls for the written dumps and 160000 for the unopenable ones.
        const int calls = kThreads * c.per_thread;
        EXPECT_EQ(failures, c.opens ? 0 : calls);
        const std::string head = (c.opens ? "save_yuv_file() write buffer success: "
                                          : "save_yuv_file() Can't Open file: ") +
                                 name + "_00_";
        const std::vector<int> numbers = NumbersAfter(out, head);
        // One whole message for each call. Lines from different threads mixed within the head
        // would lower the count, and the set below must not be empty when its ends are read.
        ASSERT_EQ(numbers.size(), size_t(calls));
        const std::set<int> distinct(numbers.begin(), numbers.end());
        EXPECT_EQ(distinct.size(), size_t(calls));
        // Nobody else dumped meanwhile: the numbers are one unbroken run.
        EXPECT_EQ(*distinct.rbegin() - *distinct.begin() + 1, calls);
        if (c.opens) {
            EXPECT_EQ(dir_.Files().size(), size_t(calls));
            // A file shared by two dumps would reduce the count above; here the size shows that
            // each one holds its three bytes and no more.
            for (int n : distinct) EXPECT_EQ(ReadFile(YuvName(name, n)).size(), 3u) << n;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A fresh process: the first dump after loading is number 1. The check runs in a child that
// re-executes this binary on the disabled case below, with the directory in the environment.

constexpr char kChildDirVar[] = "VQSORT_YUV_CHILD_DIR";
// Exit status for a child that could not start the binary. It differs from the 0 and 1 that a
// gtest run yields, so the parent can tell this from failed checks.
constexpr int kExecFailed = 113;

// A plain fork would inherit the current dump number. Only executing the binary again gives a
// process in which nothing has been dumped yet.
TEST(RawDumpFreshProcess, FirstDumpAfterLoadingIsNumberOne) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Puts the parent's buffered output ahead of whatever the child prints.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Set after the fork, so the variable exists only in the child and the parent's
        // environment is untouched.
        setenv(kChildDirVar, dir.path().c_str(), 1);
        const char* argv[] = {"vqsort_tests",
                              "--gtest_filter=RawDumpFreshProcess.DISABLED_ChildNumbersFromOne",
                              "--gtest_also_run_disabled_tests", nullptr};
        // On Linux this link names the running binary, however it was started. execv returns only
        // on failure, so the next line is reached only then.
        execv("/proc/self/exe", const_cast<char* const*>(argv));
        // _exit skips the exit handlers and the flush of stdio buffers copied from the parent.
        _exit(kExecFailed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kExecFailed) GTEST_SKIP() << "cannot re-execute the test binary";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
    // No file carries number 4, which the child spends on a path that cannot be opened. n_mark is
    // needed because a child that skipped its test would also exit with 0.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"a_00_1.yuv", "a_00_2.yuv", "b_00_3.yuv",
                                                     "c_00_5.yuv", "n_mark"}));
}

TEST(RawDumpFreshProcess, DISABLED_ChildNumbersFromOne) {
    // Without the variable the case was started by hand with disabled tests enabled, where the
    // numbers may already have moved on.
    const char* d = std::getenv(kChildDirVar);
    if (d == nullptr) GTEST_SKIP() << "runs only as the child of FirstDumpAfterLoadingIsNumberOne";
    const std::string dir = d;
    const unsigned char b[2] = {5, 6};
    const std::string a = dir + "/a", bn = dir + "/b", c = dir + "/c", missing = dir + "/no/x";
    // A rejected call first: it must not use up number 1.
    EXPECT_EQ(CallYuv(a.c_str(), b, 0).rc, -1);
    // Literal numbers are right here, without a probe, because this process has made no accepted
    // dump before.
    EXPECT_EQ(CallYuv(a.c_str(), b, 2).out, YuvSuccess(dir + "/a_00_1.yuv"));
    EXPECT_EQ(CallYuv(a.c_str(), b, 2).out, YuvSuccess(dir + "/a_00_2.yuv"));
    EXPECT_EQ(CallYuv(bn.c_str(), b, 2).out, YuvSuccess(dir + "/b_00_3.yuv"));
    EXPECT_EQ(CallYuv(missing.c_str(), b, 2).out,
              "save_yuv_file() Can't Open file: " + dir + "/no/x_00_4.yuv.\n");
    // Number 5, not 4: the failed open before it kept its number.
    EXPECT_EQ(CallYuv(c.c_str(), b, 2).out, YuvSuccess(dir + "/c_00_5.yuv"));
    // Marks that the child ran to the end.
    dumpfiles::WriteFile(dir + "/n_mark", {1});
}

}  // namespace
