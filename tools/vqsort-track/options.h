// The command line of vqsort-track.
#ifndef VQSORT_TRACK_OPTIONS_H
#define VQSORT_TRACK_OPTIONS_H

#include <string>

#include "metrics.h"
#include "tracking.h"

namespace vqtrack {

// The --out that names standard output.
constexpr const char* kStandardOutput = "-";
// Where the demo writes when no --demo DIR is given.
constexpr const char* kDefaultDemoDir = "vqsort-demo";
// Bounds of --jobs.
constexpr int kMaxJobs = 256;
// Disk space the pictures of one run may take unless --render-budget says otherwise: a
// thousand full-HD frames (6.2 MB each) fit; a stray seqLength of ten million does not.
constexpr unsigned long long kDefaultRenderBudget = 8ull << 30;  // 8 GiB
// Largest --render-budget: 1 PiB, far beyond any disk, small enough for exact sums.
constexpr unsigned long long kMaxRenderBudget = 1ull << 50;

enum class Mode { kDemo, kSingle, kBatch };

struct Options {
    Mode mode;
    std::string det;                   // --det
    std::string seqinfo;               // --seqinfo
    std::string out;                   // --out: a file (--det) or a directory (--mot-root)
    std::string mot_root;              // --mot-root
    std::string gt;                    // --gt: ground truth for --det
    std::string metrics_json;          // --metrics-json
    GtRule gt_rule;                    // --gt-rule
    std::string demo_dir;              // --demo
    std::string render;                // --render; in the demo DIR/render unless given
    bool frames;                       // --frames
    bool verbose;                      // --verbose
    bool help;                         // --help
    bool version;                      // --version
    int jobs;                          // --jobs; 0 = one per core
    unsigned long long render_budget;  // --render-budget, bytes
    TrackOptions track;
};

// False with a one-line message (without the program name) on a bad command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
std::string HelpText();

// A byte count: a whole number with an optional K, M, G, T or P (powers of 1024, upper or
// lower case, then optionally "iB" or "B"), or with "B" alone; at most kMaxRenderBudget.
bool ParseByteSize(const std::string& text, unsigned long long* bytes);
// "512 bytes", "1.5 KiB (1536 bytes)", "8.0 GiB (8589934592 bytes)": the unit that reads
// best, and the exact count.
std::string FormatBytes(unsigned long long bytes);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_OPTIONS_H
