// The command line of vqsort-track.
#ifndef VQSORT_TRACK_OPTIONS_H
#define VQSORT_TRACK_OPTIONS_H

#include <string>

#include "tracking.h"

namespace vqtrack {

// Where the demo writes when no --demo DIR is given.
constexpr const char* kDefaultDemoDir = "vqsort-demo";
// Bounds of --jobs.
constexpr int kMaxJobs = 256;

enum class Mode { kDemo, kSingle, kBatch };

struct Options {
    Mode mode;
    std::string det;       // --det
    std::string seqinfo;   // --seqinfo
    std::string out;       // --out: a file (--det) or a directory (--mot-root)
    std::string mot_root;  // --mot-root
    std::string demo_dir;  // --demo
    std::string render;    // --render; in the demo DIR/render unless given
    bool frames;           // --frames
    bool verbose;          // --verbose
    bool help;             // --help
    int jobs;              // --jobs; 0 = one per core
    TrackOptions track;
};

// False with a one-line message (without the program name) on a bad command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
std::string HelpText();

}  // namespace vqtrack

#endif  // VQSORT_TRACK_OPTIONS_H
