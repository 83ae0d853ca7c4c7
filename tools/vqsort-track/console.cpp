// Standard output redirection and the progress bar.
#include "console.h"

#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vqtrack {

namespace {
const char kSavePath[] = "save path: ";
constexpr size_t kCaptureChunk = 4096;
}  // namespace

void SilenceLibraryLog() {
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
}

StdoutRedirect::StdoutRedirect(Mode mode)
    : saved_fd_(-1), target_fd_(-1), capture_(false), capture_file_(nullptr) {
    // Text already buffered must leave through the old descriptor 1, or it would end up in the
    // target.
    std::fflush(stdout);
    if (mode == kCapture) {
        // An anonymous temporary file: gone when closed, whatever happens to the process.
        capture_file_ = std::tmpfile();
        if (capture_file_ != nullptr) {
            target_fd_ = fileno(capture_file_);
            capture_ = true;
        }
    }
    // Discard mode starts here, and capture falls back to it when no temporary file could be made;
    // capture_ then stays false and Finish() returns an empty string.
    if (target_fd_ < 0) target_fd_ = open("/dev/null", O_WRONLY);
    if (target_fd_ < 0) return;  // nowhere to send it: output stays where it was
    saved_fd_ = dup(STDOUT_FILENO);
    // A saved_fd_ of -1 marks the redirect as inactive, so after a failure here Finish() and the
    // destructor leave descriptor 1 alone.
    if (saved_fd_ < 0 || dup2(target_fd_, STDOUT_FILENO) < 0) {
        if (saved_fd_ >= 0) close(saved_fd_);
        saved_fd_ = -1;
        CloseTarget();
    }
}

void StdoutRedirect::CloseTarget() {
    if (capture_file_ != nullptr) {
        std::fclose(capture_file_);  // closes target_fd_ too
    } else if (target_fd_ >= 0) {
        close(target_fd_);
    }
    capture_file_ = nullptr;
    target_fd_ = -1;
    capture_ = false;
}

StdoutRedirect::~StdoutRedirect() {
    Finish();
}

std::string StdoutRedirect::Finish() {
    std::string text;
    // Makes a second call harmless, such as the destructor's after an explicit Finish().
    if (saved_fd_ < 0) return text;
    // Flushed while descriptor 1 still points at the target, so the last buffered text is captured
    // or discarded with the rest.
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
    // Descriptor 1 was a duplicate sharing this file offset, which now stands after the last
    // write; reading has to start again from 0.
    if (capture_ && lseek(target_fd_, 0, SEEK_SET) == 0) {
        char buf[kCaptureChunk];
        ssize_t n;
        while ((n = read(target_fd_, buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    CloseTarget();
    return text;
}

std::vector<std::string> SavePaths(const std::string& printed) {
    std::vector<std::string> paths;
    size_t pos = 0;
    while ((pos = printed.find(kSavePath, pos)) != std::string::npos) {
        // sizeof counts the terminating NUL, so this skips the 11 visible characters of the
        // prefix.
        pos += sizeof(kSavePath) - 1;
        const size_t end = printed.find('\n', pos);
        paths.push_back(
            printed.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    }
    return paths;
}

// A total of zero or less disables the bar, which also keeps Update() from dividing by zero.
ProgressBar::ProgressBar(const std::string& label, long total)
    : label_(label),
      total_(total),
      enabled_(isatty(STDERR_FILENO) == 1 && total > 0),
      drawn_(false),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

ProgressBar::~ProgressBar() {
    Finish();
}

void ProgressBar::Update(long done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - start_).count() < kProgressDelay) return;
    if (drawn_ && std::chrono::duration<double>(now - last_draw_).count() < kRedrawInterval) return;
    last_draw_ = now;
    drawn_ = true;
    if (done > total_) done = total_;
    // Rounds down: 700 of 2000 gives 700 * 30 / 2000 = 10 marks and 35%.
    const int filled = static_cast<int>(done * kBarWidth / total_);
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3ld%%  %ld/%ld", label_.c_str(), bar, done * 100 / total_,
                 done, total_);
    std::fflush(stderr);
}

void ProgressBar::Finish() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // Lets the destructor's call do nothing, while a later Update() can still draw the bar again.
    drawn_ = false;
}

}  // namespace vqtrack
