// What the tool's suites share (test_vqsort_track_support.h).
#ifdef VQSORT_TRACK_BIN

#include "test_vqsort_track_support.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;
using namespace vqtrack;

namespace tooltest {

// Builds and runs the tool's command line for the suites, and prepares and inspects the files
// around each run. RunTool joins the words from ToolCommand, sends both output streams to files
// and reads them back. ShellQuote wraps a word in single quotes and writes an inner quote as '\'',
// so the shell passes spaces and dollar signs on unchanged. TrackRows skips the process and calls
// TrackSequence directly. The captured log outlives a single call, so TrackRows and TearDown both
// clear it.
std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ToolCommand(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(VQSORT_TRACK_BIN);
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    return cmd;
}

const char kTwoFrames[] = "1,-1,10,20,30,40,0.9\n2,-1,11,20,30,40,0.8\n";
const char kTwoFramesResult[] = "1,1,10,20,30,40,0.9,-1,-1,-1\n2,1,11,20,30,40,0.8,-1,-1,-1\n";

// Makes the parent folders first, and the temporary stream closes at the end of its statement, so
// the text is written out before a tool run starts.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shell text goes in front of the command unquoted, so it can hold shell syntax. With
// stdout_to set, the usual output file is not created and r.out is empty.
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args, const std::string& shell,
                const std::string& stdout_to) {
    std::string cmd = shell + ToolCommand(args);
    const std::string out = dir / ".tool-stdout", err = dir / ".tool-stderr";
    cmd += " >" + ShellQuote(stdout_to.empty() ? out : stdout_to) + " 2>" + ShellQuote(err) +
           " </dev/null";
    const int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

MotRow Det(long frame, double left, double top, double width, double height, double conf) {
    return MotRow{frame, -1, left, top, width, height, conf, 0};
}

SequenceResult TrackRows(const std::vector<MotRow>& dets, long frames,
                         const TrackOptions& options) {
    SequenceResult r;
    bool ok;
    {
        // The block ends the redirect before EXPECT_TRUE can report a failure.
        StdoutRedirect quiet(StdoutRedirect::kDiscard);
        ok = TrackSequence(dets, frames, options, nullptr, &r);
    }
    logcapture::ClearLog();
    // ASSERT_TRUE would not compile here, as it returns without a value.
    EXPECT_TRUE(ok) << r.error;
    return r;
}

std::vector<MotRow> RowsOfId(const SequenceResult& r, long id) {
    std::vector<MotRow> out;
    for (const MotRow& row : r.rows)
        if (row.id == id) out.push_back(row);
    return out;
}

std::vector<long> Frames(const std::vector<MotRow>& rows) {
    std::vector<long> f;
    for (const MotRow& r : rows) f.push_back(r.frame);
    return f;
}

std::string SortedFile(const std::string& dir, const std::string& prefix, int index) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(e.path().string());
    }
    // Directory order is unspecified, so index only means something after sorting.
    std::sort(names.begin(), names.end());
    return index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)] : "";
}

int CountFiles(const std::string& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// Looks at a symbolic link itself, where Permissions follows it; both give 0 if the call fails.
mode_t FileType(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

mode_t Permissions(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool MakeNode(const std::string& path, mode_t type, unsigned major, unsigned minor) {
    return mknod(path.c_str(), type | 0600, makedev(major, minor)) == 0;
}

// Matches the mark anywhere in the name, but does not look into subfolders.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".tmp-") != std::string::npos) names.push_back(n);
    }
    return names;
}

void ToolTest::TearDown() {
    logcapture::ClearLog();
}

}  // namespace tooltest

#endif  // VQSORT_TRACK_BIN
