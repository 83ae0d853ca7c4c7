// vqsort-track: output files (files.cpp): what --out finds at its path, inputs never overwritten,
// failed writes reported and nothing left cut short. Every node and link is made in the test's
// folder.
#ifdef VQSORT_TRACK_BIN

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mot_io.h"

#include "test_vqsort_track_support.h"

namespace fs = std::filesystem;
using namespace vqtrack;
using namespace tooltest;

namespace {

class ToolFiles : public ToolTest {};

// --out onto whatever is already at its path: a new file or a regular one is replaced whole
// (through symbolic links, keeping its mode); a FIFO or a character device is written in
// place and stays what it was; a directory, block device or socket is refused. Every node is
// made in the test's own folder: the character devices are the null and full devices' numbers,
// the block device 0:0, which no driver serves.
TEST_F(ToolFiles, OutputTargetsKeepWhatTheyAre) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    struct Case {
        const char* what;
        // Makes what --out finds at `out` in `dir`; false when this system cannot.
        std::function<bool(const std::string& dir, const std::string& out)> make;
        std::string error;  // after "vqsort-track: OUT"; empty: success
        std::function<void(const std::string& dir, const std::string& out)> check;
    };
    const auto text_is = [](const std::string& path) {
        EXPECT_EQ(ReadText(path), kTwoFramesResult) << path;
    };
    const Case cases[] = {
        {"missing file", [](const std::string&, const std::string&) { return true; }, "",
         [&](const std::string&, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFREG);
             text_is(out);
         }},
        {"regular file of mode 0600",
         [](const std::string&, const std::string& out) {
             WriteText(out, "old\n");
             return chmod(out.c_str(), 0600) == 0;
         },
         "",
         [&](const std::string&, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFREG);
             EXPECT_EQ(Permissions(out), 0600u);
             text_is(out);
         }},
        {"link to a file of mode 0640, through a second link",
         [](const std::string& dir, const std::string& out) {
             WriteText(dir + "/real.txt", "old\n");
             return chmod((dir + "/real.txt").c_str(), 0640) == 0 &&
                    symlink("real.txt", (dir + "/hop").c_str()) == 0 &&
                    symlink("hop", out.c_str()) == 0;
         },
         "",
         [&](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/hop"), S_IFLNK);
             EXPECT_EQ(fs::read_symlink(out), "hop");
             EXPECT_EQ(Permissions(dir + "/real.txt"), 0640u);
             text_is(dir + "/real.txt");
         }},
        {"dangling link",
         [](const std::string& dir, const std::string& out) {
             fs::create_directories(dir + "/sub");
             return symlink("sub/new.txt", out.c_str()) == 0;
         },
         "",
         [&](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/sub/new.txt"), S_IFREG);
             text_is(dir + "/sub/new.txt");
         }},
        {"null device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFCHR, 1, 3); },
         "",
         [](const std::string&, const std::string& out) {
             struct stat st;
             ASSERT_EQ(lstat(out.c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(st.st_rdev, makedev(1, 3));
         }},
        {"full device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFCHR, 1, 7); },
         ": cannot write: " + std::string(std::strerror(ENOSPC)),
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFCHR); }},
        {"link to the full device",
         [](const std::string& dir, const std::string& out) {
             return MakeNode(dir + "/full", S_IFCHR, 1, 7) && symlink("full", out.c_str()) == 0;
         },
         ": cannot write: " + std::string(std::strerror(ENOSPC)),
         [](const std::string& dir, const std::string& out) {
             EXPECT_EQ(FileType(out), S_IFLNK);
             EXPECT_EQ(FileType(dir + "/full"), S_IFCHR);
         }},
        {"block device",
         [](const std::string&, const std::string& out) { return MakeNode(out, S_IFBLK, 0, 0); },
         ": is a block device; results go to a file, a FIFO or a character device",
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFBLK); }},
        {"socket",
         [](const std::string&, const std::string& out) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (fd < 0 || out.size() >= sizeof(addr.sun_path)) return false;
             std::memcpy(addr.sun_path, out.c_str(), out.size() + 1);
             const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
             close(fd);  // the socket file stays
             return bound;
         },
         ": is a socket; results go to a file, a FIFO or a character device",
         [](const std::string&, const std::string& out) { EXPECT_EQ(FileType(out), S_IFSOCK); }},
        {"directory",
         [](const std::string&, const std::string& out) { return fs::create_directory(out); },
         ": is a directory; --out names the result file",
         [](const std::string&, const std::string& out) { EXPECT_TRUE(fs::is_empty(out)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = dir_ / c.what;
        fs::create_directories(dir);
        const std::string out = dir + "/out";
        if (!c.make(dir, out)) {
            std::printf("skipped '%s': cannot be made here (%s)\n", c.what, std::strerror(errno));
            continue;
        }
        const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", out});
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("vqsort-track:"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vqsort-track: " + out + c.error + "\n");
        }
        c.check(dir, out);
        EXPECT_TRUE(Leftovers(dir).empty());
    }

    // A FIFO is written in place: the test holds it open for reading (and writing, so that the
    // tool's open never waits), and the result arrives through it.
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", fifo});
    EXPECT_EQ(r.status, 0) << r.err;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kTwoFramesResult);
    EXPECT_EQ(FileType(fifo), S_IFIFO);

    // /dev/stdout leads through /proc/self/fd to a pipe, whose link text ("pipe:[N]") names no
    // file: the result goes down the pipe, and nothing else does (the tool's own lines are on
    // standard error), so that what comes out is a result file the tool itself reads.
    const int pipe_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe_end, 0);
    const ToolRun piped =
        RunTool(dir_, {"--det", dir_ / "det.txt", "--out", "/dev/stdout"}, "", fifo);
    EXPECT_EQ(piped.status, 0) << piped.err;
    const ssize_t m = read(pipe_end, buf, sizeof(buf));
    close(pipe_end);
    const std::string got(buf, m > 0 ? static_cast<size_t>(m) : 0);
    EXPECT_EQ(got, kTwoFramesResult);
    EXPECT_EQ(piped.err.find("result: /dev/stdout (2 boxes)\n"), 0u) << piped.err;
    std::vector<MotRow> rows;
    std::string error;
    EXPECT_TRUE(ParseMotText("piped", got, &rows, &error)) << error;

    // "-" names standard output, the convention.
    const ToolRun dash = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", "-"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, kTwoFramesResult);
    EXPECT_EQ(dash.err.find("result: standard output (2 boxes)\n"), 0u) << dash.err;
    EXPECT_FALSE(fs::exists("-"));
}

// A result is never written over one of the run's inputs, whatever name it goes by; the input
// stays as it was and no result is written.
TEST_F(ToolFiles, OutputOntoAnInputIsRefused) {
    const std::string det = dir_ / "seq/det.txt", ini = dir_ / "seq/seqinfo.ini";
    WriteText(det, kTwoFrames);
    WriteText(ini, "[Sequence]\nseqLength=2\n");
    ASSERT_EQ(link(det.c_str(), (dir_ / "hard.txt").c_str()), 0);
    ASSERT_EQ(symlink(det.c_str(), (dir_ / "soft.txt").c_str()), 0);
    // In a tree: sequence "det" writes OUT/det.txt, and with --out root/B that is B's input.
    WriteText(dir_ / "root/B/det.txt", kTwoFrames);
    WriteText(dir_ / "root/det/det/det.txt", kTwoFrames);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string input;
    };
    const Case cases[] = {
        {{"--det", det, "--out", det}, det, det},
        {{"--det", det, "--out", dir_ / "hard.txt"}, dir_ / "hard.txt", det},
        {{"--det", det, "--out", dir_ / "soft.txt"}, dir_ / "soft.txt", det},
        {{"--det", det, "--out", dir_ / "seq/../seq/det.txt"}, dir_ / "seq/../seq/det.txt", det},
        {{"--det", dir_ / "soft.txt", "--out", det}, det, dir_ / "soft.txt"},
        {{"--det", det, "--seqinfo", ini, "--out", ini}, ini, ini},
        {{"--mot-root", dir_ / "root", "--out", dir_ / "root/B"},
         dir_ / "root/B/det.txt",
         dir_ / "root/B/det.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3] + " " + c.args.back());
        const ToolRun r = RunTool(dir_, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vqsort-track: " + c.out + ": is the input " + c.input +
                             "; --out must name another file\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadText(det), kTwoFrames);
        EXPECT_EQ(ReadText(ini), "[Sequence]\nseqLength=2\n");
        EXPECT_EQ(ReadText(dir_ / "root/B/det.txt"), kTwoFrames);
        EXPECT_FALSE(fs::exists(dir_ / "root/B/B.txt"));
    }
}

// Output that could not be written makes the run fail, with the system's reason.
TEST_F(ToolFiles, LostStandardOutputIsAFailure) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    const std::string full = dir_ / "full";
    if (!MakeNode(full, S_IFCHR, 1, 7)) GTEST_SKIP() << "mknod: " << std::strerror(errno);
    const std::string message =
        "vqsort-track: standard output: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n";
    // A result file and the tool's lines need nothing of standard output.
    ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt"}, "", full);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--det", dir_ / "det.txt", "--out", "-"},
          std::vector<std::string>{"--help"}, std::vector<std::string>{"--version"}}) {
        SCOPED_TRACE(args.back());
        r = RunTool(dir_, args, "", full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
    }
}

// A write that the system refuses part-way (here a file size limit, as a full disk would) is
// reported with the system's reason and leaves nothing cut short: no truncated picture, and an
// earlier result file as it was.
TEST_F(ToolFiles, FailedWritesSayWhyAndLeaveNothingTruncated) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    WriteText(dir_ / "seqinfo.ini", "[Sequence]\nseqLength=2\nimWidth=640\nimHeight=480\n");
    // Blocks of 512 bytes or of 1 KiB, by shell: either way below one 921,654-byte picture
    // and above the result file. SIGXFSZ ignored, so that the write fails with EFBIG.
    const std::string limit = "ulimit -f 200; trap '' XFSZ; ";
    const std::string too_large = std::strerror(EFBIG);
    ToolRun r = RunTool(
        dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "o.txt", "--render", dir_ / "pics"},
        limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vqsort-track: " + dir_ / "pics" +
                         ": cannot write the pictures there: " + too_large + "\n");
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);
    EXPECT_TRUE(fs::is_empty(dir_ / "pics"));

    // A result larger than the limit: the old result stays whole, and no temporary is left.
    std::string many;
    for (int f = 1; f <= 4000; ++f) many += std::to_string(f) + ",-1,10,20,30,40,0.9\n";
    WriteText(dir_ / "a/b/many.txt", many);  // no seqinfo.ini beside it or above
    r = RunTool(dir_, {"--det", dir_ / "a/b/many.txt", "--out", dir_ / "o.txt"}, limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vqsort-track: " + dir_ / "o.txt" + ": cannot write: " + too_large + "\n");
    EXPECT_EQ(ReadText(dir_ / "o.txt"), kTwoFramesResult);
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

// Runs the tool with the signals of a plain shell (SIGPIPE and SIGXFSZ at their defaults, as
// the test process may ignore them), standard output on `stdout_fd` and, when `file_blocks` is
// not 0, a file size limit of that many bytes.
ToolRun RunToolWithSignals(const TempDir& dir, const std::vector<std::string>& args, int stdout_fd,
                           rlim_t file_bytes) {
    const std::string err = dir / ".tool-stderr";
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        if (file_bytes != 0) {
            const rlimit limit{file_bytes, file_bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        dup2(stdout_fd, STDOUT_FILENO);
        const std::string cmd =
            "exec " + ToolCommand(args) + " 2>" + ShellQuote(err) + " </dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), "", ReadText(err)};
    fs::remove(err);
    return r;
}

// A reader that went away and a file size limit are failed writes like any other: the system's
// reason, status 1 and no temporary file left, instead of a silent death by SIGPIPE (141) or
// SIGXFSZ (153).
TEST_F(ToolFiles, SignalsOfFailedWritesAreFailedWrites) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // nobody reads
    const std::string broken = std::strerror(EPIPE);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--det", dir_ / "det.txt", "--out", "-"},
         "vqsort-track: standard output: cannot write: " + broken + "\n"},
        {{"--det", dir_ / "det.txt", "--out", "/dev/stdout"},
         "vqsort-track: /dev/stdout: cannot write: " + broken + "\n"},
        {{"--help"}, "vqsort-track: standard output: cannot write: " + broken + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun r = RunToolWithSignals(dir_, c.args, ends[1], 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
    close(ends[1]);

    // A result larger than the file size limit: the old result stays whole.
    WriteText(dir_ / "o.txt", "old\n");
    std::string many;
    for (int f = 1; f <= 4000; ++f) many += std::to_string(f) + ",-1,10,20,30,40,0.9\n";
    WriteText(dir_ / "a/b/many.txt", many);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    const ToolRun r = RunToolWithSignals(
        dir_, {"--det", dir_ / "a/b/many.txt", "--out", dir_ / "o.txt"}, null, 64 * 1024);
    close(null);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vqsort-track: " + dir_ / "o.txt" + ": cannot write: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(ReadText(dir_ / "o.txt"), "old\n");
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

// A FIFO that nothing reads would take the result only when a reader comes, perhaps never: it
// is refused before the work, at once. (Were it waited for, the run would hang until the
// shell's timeout ends it, with status 124.)
TEST_F(ToolFiles, FifoWithoutAReaderIsRefusedBeforeTheWork) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    WriteText(dir_ / "gt.txt", "1,1,10,20,30,40,1\n");
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--det", dir_ / "det.txt", "--out", fifo},
          std::vector<std::string>{"--det", dir_ / "det.txt", "--gt", dir_ / "gt.txt", "--out",
                                   dir_ / "o.txt", "--metrics-json", fifo}}) {
        SCOPED_TRACE(args.back());
        const ToolRun r = RunTool(dir_, args, "timeout 20 ");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vqsort-track: " + fifo +
                             ": is a FIFO that nothing reads; start its reader first\n");
        EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
        EXPECT_EQ(FileType(fifo), S_IFIFO);
    }
}

// --out and --metrics-json never name one file, however spelt, also before it exists: through
// a folder's symbolic link, through "..", with "./", or as a sequence's result of --mot-root.
// The run is refused before any work, and nothing is written.
TEST_F(ToolFiles, OutputsNamingOneNewFileAreRefused) {
    WriteText(dir_ / "s/det.txt", kTwoFrames);
    WriteText(dir_ / "s/gt.txt", "1,1,10,20,30,40,1\n");
    WriteText(dir_ / "root/A/det.txt", kTwoFrames);
    WriteText(dir_ / "root/A/gt.txt", "1,1,10,20,30,40,1\n");
    fs::create_directories(dir_ / "real");
    ASSERT_EQ(symlink("real", (dir_ / "linked").c_str()), 0);
    const std::vector<std::string> single = {"--det", dir_ / "s/det.txt", "--gt",
                                             dir_ / "s/gt.txt"};
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string json;
    };
    const Case cases[] = {
        {{"--out", dir_ / "linked/r.txt", "--metrics-json", dir_ / "real/r.txt"},
         dir_ / "linked/r.txt",
         dir_ / "real/r.txt"},
        {{"--out", dir_ / "r.txt", "--metrics-json", dir_ / "new/../r.txt"},
         dir_ / "r.txt",
         dir_ / "new/../r.txt"},
        {{"--out", dir_ / "./x/r.txt", "--metrics-json", dir_ / "x/r.txt"},
         dir_ / "./x/r.txt",
         dir_ / "x/r.txt"},
        {{"--mot-root", dir_ / "root", "--out", dir_ / "res", "--metrics-json",
          dir_ / "./res/A.txt"},
         dir_ / "res/A.txt",
         dir_ / "./res/A.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::vector<std::string> args = c.args[0] == "--mot-root" ? c.args : single;
        if (c.args[0] != "--mot-root") args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = RunTool(dir_, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vqsort-track: " + c.json + ": is also " + c.out +
                             "; --metrics-json must name another file\n");
        EXPECT_FALSE(fs::exists(c.out));
        EXPECT_FALSE(fs::exists(c.json));
        EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    }
}

// A dangling link into a folder that does not exist yet gets the folders a plain path would.
TEST_F(ToolFiles, DanglingLinkIntoAMissingFolderCreatesIt) {
    WriteText(dir_ / "det.txt", kTwoFrames);
    ASSERT_EQ(symlink("later/sub/r.txt", (dir_ / "out").c_str()), 0);
    const ToolRun r = RunTool(dir_, {"--det", dir_ / "det.txt", "--out", dir_ / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileType(dir_ / "out"), S_IFLNK);
    EXPECT_EQ(ReadText(dir_ / "later/sub/r.txt"), kTwoFramesResult);
}

}  // namespace

#endif  // VQSORT_TRACK_BIN
