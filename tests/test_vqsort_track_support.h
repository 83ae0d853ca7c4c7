// What the tool's suites share: files in a temporary folder, the built tool run on them, and
// TrackSequence called directly.
#ifndef VQSORT_TEST_VQSORT_TRACK_SUPPORT_H
#define VQSORT_TEST_VQSORT_TRACK_SUPPORT_H

#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "mot_io.h"
#include "support/TempDir.h"
#include "tracking.h"

namespace tooltest {

using tempdir::TempDir;

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string ShellQuote(const std::string& s);
// The built tool with `args`, quoted for /bin/sh.
std::string ToolCommand(const std::vector<std::string>& args);

// Runs the built tool with its standard output and error in files of `dir`. `shell` runs first
// in the same shell (limits for the tool); `stdout_to`, when given, takes standard output
// instead (then `out` is empty).
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& shell = "", const std::string& stdout_to = "");

vqtrack::MotRow Det(long frame, double left, double top, double width, double height, double conf);

// TrackSequence with the library's per-frame timing lines kept off the test output, and its
// log lines (captured by the test binary) dropped afterwards.
vqtrack::SequenceResult TrackRows(
    const std::vector<vqtrack::MotRow>& dets, long frames,
    const vqtrack::TrackOptions& options = vqtrack::DefaultTrackOptions());

std::vector<vqtrack::MotRow> RowsOfId(const vqtrack::SequenceResult& r, long id);
std::vector<long> Frames(const std::vector<vqtrack::MotRow>& rows);

// The index-th name (sorted) in `dir` that starts with `prefix`, or "".
std::string SortedFile(const std::string& dir, const std::string& prefix, int index = 0);
int CountFiles(const std::string& dir, const std::string& prefix);

// Detections of one object over two frames, and the result the tool writes for them.
extern const char kTwoFrames[];
extern const char kTwoFramesResult[];

mode_t FileType(const std::string& path);  // lstat's type bits, 0 when missing
mode_t Permissions(const std::string& path);
// A device node of the test's own (in its temporary folder); false where the system refuses.
bool MakeNode(const std::string& path, mode_t type, unsigned major, unsigned minor);
// Names in `dir` that a write left behind (temporaries, "NAME.tmp-PID-N").
std::vector<std::string> Leftovers(const std::string& dir);

// Every suite of the tool: a temporary folder, and the log captured by the test binary
// dropped after each test.
class ToolTest : public ::testing::Test {
protected:
    void TearDown() override;
    TempDir dir_;
};

}  // namespace tooltest

#endif  // VQSORT_TRACK_BIN

#endif  // VQSORT_TEST_VQSORT_TRACK_SUPPORT_H
