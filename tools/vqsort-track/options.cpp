// Command-line parsing: every option in --name VALUE or --name=VALUE form.
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vqtrack {

std::string HelpText() {
    return R"(vqsort-track: track objects over MOTChallenge detections with libVqSORTtracking.

Usage:
  vqsort-track [--demo DIR] [options]            built-in synthetic scene (default DIR: vqsort-demo)
  vqsort-track --det FILE --out FILE [options]   one sequence
  vqsort-track --mot-root DIR --out DIR [options]  every sequence of a MOTChallenge tree

Input and output:
  --det FILE        detections, one per line: frame,id,left,top,width,height,conf[,x,y,z]
                    (any frame order). Frames run from 1 to the last detection's frame, or to
                    seqLength of the seqinfo.ini beside FILE (or in its parent directory).
  --seqinfo FILE    take the sequence length and image size from FILE instead.
  --out PATH        the result, frame,id,left,top,width,height,conf,-1,-1,-1 with ids unique
                    over the sequence from 1 (what TrackEval and py-motmetrics read). With
                    --mot-root a directory that gets one SEQ.txt per sequence.
  --mot-root DIR    every DIR/SEQ/det/det.txt (or DIR/SEQ/det.txt), in parallel.
  --jobs N          threads for --mot-root (default: one per core); results do not depend on it.
  --demo DIR        write the built-in scene to DIR (det.txt, gt.txt, seqinfo.ini), track it
                    into DIR/result.txt, render into DIR/render and score it against gt.txt.

Tracking:
  --min-conf X      drop detections whose confidence is below X before anything else.
                    Frames with more than 100 detections keep the 100 most confident.
  --emit all        write every box the tracker returns, Tentative tracks included (default).
  --emit confirmed  write Confirmed tracks only, with the boxes of their two Tentative frames.
  --smooth          write each track's boxes through the library's Kalman filter.

Pictures (24-bit BMP, named PREFIX + time stamp + .bmp):
  --render DIR      DIR/trajectories_*.bmp: every track's path in its colour (DIR/SEQ/ with
                    --mot-root). The canvas is seqinfo.ini's image size, or the boxes' extent.
  --frames          with --render (or --demo): one image per frame, DIR/frame_NNNNNN_*.bmp.

Other:
  --verbose         let the library's log lines and per-frame timing lines through.
  --help            this text.

Exit status: 0 done; 1 bad command line, missing or unreadable file, output not writable;
2 malformed input line (reported as FILE:LINE: what is wrong; no result file is written).

Examples:
  vqsort-track
  vqsort-track --det MOT15/train/TUD-Campus/det/det.txt --out TUD-Campus.txt --render pics
  vqsort-track --mot-root MOT15/train --out results --emit confirmed --min-conf 0.3
)";
}

namespace {

bool ParseFinite(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(*v);
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    *o = Options{};
    o->track = DefaultTrackOptions();
    bool have_demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        const bool takes_value = arg == "--det" || arg == "--out" || arg == "--mot-root" ||
                                 arg == "--seqinfo" || arg == "--demo" || arg == "--render" ||
                                 arg == "--min-conf" || arg == "--emit" || arg == "--jobs";
        const bool is_flag = arg == "--smooth" || arg == "--frames" || arg == "--verbose" ||
                             arg == "--help" || arg == "-h";
        if (!takes_value && !is_flag) {
            *error = arg.compare(0, 1, "-") == 0 ? "unknown option '" + arg + "' (see --help)"
                                                 : "unexpected argument '" + arg + "' (see --help)";
            return false;
        }
        if (is_flag && inline_value) {
            *error = arg + " takes no value";
            return false;
        }
        if (takes_value && !inline_value) {
            // A following option is not a value: "--det --out x" is a forgotten file name.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                *error = arg + " needs a value (see --help)";
                return false;
            }
            value = argv[++i];
        }
        if (takes_value && value.empty()) {
            *error = arg + " needs a value (see --help)";
            return false;
        }
        if (arg == "--det") {
            o->det = value;
        } else if (arg == "--out") {
            o->out = value;
        } else if (arg == "--mot-root") {
            o->mot_root = value;
        } else if (arg == "--seqinfo") {
            o->seqinfo = value;
        } else if (arg == "--demo") {
            o->demo_dir = value;
            have_demo = true;
        } else if (arg == "--render") {
            o->render = value;
        } else if (arg == "--min-conf") {
            if (!ParseFinite(value, &o->track.min_conf)) {
                *error = "--min-conf needs a number, not '" + value + "'";
                return false;
            }
        } else if (arg == "--emit") {
            if (value == "all") {
                o->track.emit = Emit::kAll;
            } else if (value == "confirmed") {
                o->track.emit = Emit::kConfirmed;
            } else {
                *error = "--emit takes 'all' or 'confirmed', not '" + value + "'";
                return false;
            }
        } else if (arg == "--jobs") {
            double j = 0;
            if (!ParseFinite(value, &j) || j != std::floor(j) || j < 1 || j > kMaxJobs) {
                *error = "--jobs needs a whole number from 1 to " + std::to_string(kMaxJobs) +
                         ", not '" + value + "'";
                return false;
            }
            o->jobs = static_cast<int>(j);
        } else if (arg == "--smooth") {
            o->track.smooth = true;
        } else if (arg == "--frames") {
            o->frames = true;
        } else if (arg == "--verbose") {
            o->verbose = true;
        } else {
            o->help = true;
        }
    }
    if (o->help) return true;

    if (!o->det.empty() && !o->mot_root.empty()) {
        *error = "--det and --mot-root exclude each other";
        return false;
    }
    if (have_demo && (!o->det.empty() || !o->mot_root.empty())) {
        *error = "--demo excludes --det and --mot-root";
        return false;
    }
    if (!o->det.empty()) {
        o->mode = Mode::kSingle;
    } else if (!o->mot_root.empty()) {
        o->mode = Mode::kBatch;
    } else {
        o->mode = Mode::kDemo;
        if (!have_demo) o->demo_dir = kDefaultDemoDir;
    }
    if (o->mode != Mode::kDemo && o->out.empty()) {
        *error = std::string(o->mode == Mode::kSingle ? "--det" : "--mot-root") +
                 " needs --out (see --help)";
        return false;
    }
    if (o->mode == Mode::kDemo && !o->out.empty()) {
        *error = "--out is for --det and --mot-root; the demo writes DIR/result.txt";
        return false;
    }
    if (o->mode != Mode::kSingle && !o->seqinfo.empty()) {
        *error = "--seqinfo goes with --det";
        return false;
    }
    if (o->mode == Mode::kDemo && o->render.empty()) o->render = JoinPath(o->demo_dir, "render");
    if (o->frames && o->render.empty()) {
        *error = "--frames needs --render DIR";
        return false;
    }
    return true;
}

}  // namespace vqtrack
