// What the tool shows on the terminal: the library's own output silenced or captured, and a
// progress bar for long work.
#ifndef VQSORT_TRACK_CONSOLE_H
#define VQSORT_TRACK_CONSOLE_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vqtrack {

// Quiets the library's log lines (liblog prints them to standard error on a host).
void SilenceLibraryLog();

// Points file descriptor 1 elsewhere while it lives: to /dev/null, or into a temporary file
// whose text Finish() returns (save_bmp_file reports the names it writes there). The library
// prints with printf, so stdout is flushed on both switches. Process-wide: one at a time, and
// the tool itself prints nothing while one is active.
class StdoutRedirect {
public:
    enum Mode { kDiscard, kCapture };
    explicit StdoutRedirect(Mode mode);
    ~StdoutRedirect();
    // Restores standard output; returns what was printed meanwhile (kCapture).
    std::string Finish();

    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    void CloseTarget();

    int saved_fd_;
    int target_fd_;
    bool capture_;
    FILE* capture_file_;
};

// The file names in save_bmp_file's "save path: NAME" lines of `printed`, in order.
std::vector<std::string> SavePaths(const std::string& printed);

// "label [#####.....]  42%  1234/2940" on standard error, redrawn in place, only when standard
// error is a terminal and the work has already taken kProgressDelay: short runs and logs piped
// to a file stay clean.
class ProgressBar {
public:
    static constexpr double kProgressDelay = 0.5;   // seconds before the bar first shows
    static constexpr double kRedrawInterval = 0.1;  // seconds between redraws
    static constexpr int kBarWidth = 30;

    ProgressBar(const std::string& label, long total);
    ~ProgressBar();
    void Update(long done);
    // Erases the bar, if it was drawn.
    void Finish();

private:
    std::string label_;
    long total_;
    bool enabled_;
    bool drawn_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vqtrack

#endif  // VQSORT_TRACK_CONSOLE_H
