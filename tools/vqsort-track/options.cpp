// Command-line parsing: every option in --name VALUE or --name=VALUE form.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "files.h"
#include "interpolate.h"
#include "metrics.h"
#include "mot_io.h"

namespace vqtrack {

namespace {

// A number as the files write them (mot_io.h's decimal forms: no hexadecimal, inf, nan or
// blanks), and finite.
bool ParseFinite(const std::string& s, double* v) {
    return ParseDecimal(s, v) && std::isfinite(*v);
}

// One line of --help: the option as typed, then what it does ('\n' starts a further line).
struct HelpLine {
    // A null usage marks an unused entry. An OptionRow with one form of use leaves the second
    // HelpLine zero-initialised, and HelpText skips it on that null.
    const char* usage;
    const char* text;
};

// Takes the option's value (empty for a flag); false with a message on a bad value.
typedef bool (*ApplyOption)(const std::string& value, Options* o, std::string* error);

// ReadArguments acts on this: kValue demands a non-empty value and allows the option once,
// kNothing refuses an inline value and may repeat.
enum class Takes { kValue, kNothing };  // --name VALUE (or --name=VALUE), or a flag

// One row drives both sides of an option: ReadArguments finds it by name or alias and calls apply,
// while HelpText prints its help lines under its section. A new option therefore needs a row here
// and a field in Options, plus a check in ParseOptions if it depends on other options.
struct OptionRow {
    const char* name;   // "--det"
    const char* alias;  // another spelling, or nullptr
    Takes takes;
    // HelpText prints a heading whenever this text differs from the previous row's, so rows of one
    // section must stay adjacent or the heading appears twice.
    const char* section;  // the --help heading it is listed under
    HelpLine help[2];     // a second line for an option with two forms of use, or {}
    // Runs as soon as the argument is read, so it can judge the value alone. Rules between options
    // belong in ParseOptions, where the order of the arguments no longer matters.
    ApplyOption apply;
};

// Stores the text unchecked and returns true so that a table lambda can return the call directly.
// Whether a path exists is not tested here, and ReadArguments has already refused an empty value.
bool SetString(std::string* field, const std::string& value) {
    *field = value;
    return true;
}

// A confidence floor: a number, and one the tracker can take as a float (1e39 would become
// an infinity there while the rows are compared with it in double).
bool ApplyConfidence(const char* name, const std::string& value, double* field,
                     std::string* error) {
    // Parsed into a local so that the field keeps its earlier value when either check below fails.
    double v = 0;
    if (!ParseFinite(value, &v)) {
        *error = std::string(name) + " needs a number, not '" + value + "'";
        return false;
    }
    if (!std::isfinite(static_cast<float>(v))) {
        *error = std::string(name) + " needs a number within float's range (about 3.4e38), not '" +
                 value + "'";
        return false;
    }
    *field = v;
    return true;
}

// Checks this value alone. That --low-conf lies below --min-conf is tested in ParseOptions, since
// either option may come first on the command line.
bool ApplyMinConf(const std::string& value, Options* o, std::string* error) {
    return ApplyConfidence("--min-conf", value, &o->track.min_conf, error);
}

bool ApplyLowConf(const std::string& value, Options* o, std::string* error) {
    return ApplyConfidence("--low-conf", value, &o->track.low_conf, error);
}

bool ApplyStartConf(const std::string& value, Options* o, std::string* error) {
    return ApplyConfidence("--start-conf", value, &o->track.start_conf, error);
}

bool ApplyMinScore(const std::string& value, Options* o, std::string* error) {
    double v = 0;
    // Checked as the tracker takes it, as a float: 0.99999999 rounds to 1, beyond the range.
    if (ParseFinite(value, &v) && static_cast<float>(v) >= VQSORT_MIN_SCORE_MIN &&
        static_cast<float>(v) < VQSORT_MIN_SCORE_LIMIT) {
        // The double is stored although the range was tested on its float, so later users must
        // convert it the same way to get the value that was checked.
        o->track.min_score = v;
        return true;
    }
    *error = "--min-score needs a number from 0 to below 1, not '" + value + "'";
    return false;
}

// A number whose float (the value the library takes) lies in [lo, hi] (or [lo, hi) when
// `below_hi`) into *field, or the error "NAME needs WHAT, not 'VALUE'".
bool ApplyFloatIn(const char* name, const char* what, double lo, double hi, bool below_hi,
                  const std::string& value, double* field, std::string* error) {
    double v = 0;
    // Only NaN is refused here, unlike in ParseFinite, so the bounds alone decide about large
    // values. With hi = INFINITY, as --recover-ratio passes it, a value such as 1e39, whose float
    // is infinite, is accepted.
    if (ParseDecimal(value, &v) && !std::isnan(v)) {
        // The comparison uses the rounded float while the field gets the unrounded double. For a
        // range ending below 1, 0.99999999 becomes 1 here and fails f < hi.
        const double f = static_cast<float>(v);
        if (f >= lo && (below_hi ? f < hi : f <= hi)) {
            *field = v;
            return true;
        }
    }
    *error = std::string(name) + " needs " + what + ", not '" + value + "'";
    return false;
}

// Writes straight into the tracking options, so position matters: a --preset overwrites what
// earlier arguments set in the same fields, and later arguments overwrite the preset. HelpText
// calls this too, to find out what each preset changes.
bool ApplyPresetOption(const std::string& value, Options* o, std::string* error) {
    if (ApplyPreset(value, &o->track)) return true;
    *error = "--preset takes " + PresetNames() + ", not '" + value + "'";
    return false;
}

// The words are matched exactly, so "All" is an error.
bool ApplyEmit(const std::string& value, Options* o, std::string* error) {
    if (value == "all") {
        o->track.emit = Emit::kAll;
    } else if (value == "confirmed") {
        o->track.emit = Emit::kConfirmed;
    } else {
        *error = "--emit takes 'all' or 'confirmed', not '" + value + "'";
        return false;
    }
    return true;
}

// A whole number from lo to hi into *field, or the error "NAME needs a whole number ...".
bool ApplyWhole(const char* name, int lo, int hi, const std::string& value, int* field,
                std::string* error) {
    double v = 0;
    // Whole means equal to its own floor: 2.5 has floor 2 and is refused. The range is tested on
    // the double before the cast below, because converting a double that does not fit an int is
    // undefined.
    if (!ParseFinite(value, &v) || v != std::floor(v) || v < lo || v > hi) {
        *error = std::string(name) + " needs a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", not '" + value + "'";
        return false;
    }
    *field = static_cast<int>(v);
    return true;
}

// Zero is refused although jobs == 0 has a meaning in Options (one thread per core): that state is
// reached by leaving the option out, through the zeroed Options{} in ParseOptions.
bool ApplyJobs(const std::string& value, Options* o, std::string* error) {
    double j = 0;
    if (!ParseFinite(value, &j) || j != std::floor(j) || j < 1 || j > kMaxJobs) {
        *error = "--jobs needs a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" +
                 value + "'";
        return false;
    }
    o->jobs = static_cast<int>(j);
    return true;
}

// Unsigned long long so that products of sizes are computed in 64 bits.
constexpr unsigned long long kKiB = 1024;

bool ApplyRenderBudget(const std::string& value, Options* o, std::string* error) {
    if (ParseByteSize(value, &o->render_budget)) return true;
    *error = "--render-budget needs a size such as 500M or 20G (at most 1P), not '" + value + "'";
    return false;
}

// These headings are shared by the rows below, and HelpText compares them by content, not by
// address.
const char kInputOutput[] = "Input and output";
const char kScoring[] =
    "Scoring (CLEAR MOT and identity metrics, as MOTChallenge evaluates 2D boxes)";
const char kTracking[] = "Tracking";
const char kPictures[] = "Pictures (24-bit BMP, named PREFIX + time stamp + .bmp)";
const char kOther[] = "Other";

// Every option, in the order --help lists them.
const OptionRow kOptions[] = {
    {"--det",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--det FILE",
       "detections, one per line: frame,id,left,top,width,height,conf[,x,y,z]\n"
       "(any frame order). Frames run from 1 to the last detection's frame, or to\n"
       "seqLength of the seqinfo.ini beside FILE (or in its parent directory)."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->det, v); }},
    {"--seqinfo",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--seqinfo FILE", "take the sequence length and image size from FILE instead."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->seqinfo, v); }},
    {"--out",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--out PATH",
       "the result, frame,id,left,top,width,height,conf,-1,-1,-1 with ids unique\n"
       "over the sequence from 1 (what TrackEval and py-motmetrics read); - for\n"
       "standard output. With --mot-root a directory that gets one SEQ.txt per\n"
       "sequence."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->out, v); }},
    {"--mot-root",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--mot-root DIR", "every DIR/SEQ/det/det.txt (or DIR/SEQ/det.txt), in parallel."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->mot_root, v); }},
    {"--jobs",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--jobs N", "threads for --mot-root (default: one per core); results do not depend on it."}},
     ApplyJobs},
    {"--demo",
     nullptr,
     Takes::kValue,
     kInputOutput,
     {{"--demo DIR",
       "write the built-in scene to DIR (det.txt, gt.txt, seqinfo.ini), track it\n"
       "into DIR/result.txt, render into DIR/render and score it against gt.txt."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->demo_dir, v); }},
    {"--gt",
     nullptr,
     Takes::kValue,
     kScoring,
     {{"--gt FILE",
       "ground truth for --det: score the result rows against it. With --mot-root\n"
       "every DIR/SEQ/gt/gt.txt (or DIR/SEQ/gt.txt) is used where present."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->gt, v); }},
    {"--gt-rule",
     nullptr,
     Takes::kValue,
     kScoring,
     {{"--gt-rule RULE",
       "which ground truth is scored: mot15 (the default; rows whose 7th column is 0\n"
       "are left out) or mot17 (MOT16/17/20: result boxes on distractor classes are\n"
       "left out, then only class 1 with a non-zero 7th column is scored)."}},
     [](const std::string& v, Options* o, std::string* error) {
         if (ParseGtRule(v, &o->gt_rule)) return true;
         *error = "--gt-rule takes 'mot15' or 'mot17', not '" + v + "'";
         return false;
     }},
    {"--metrics-json",
     nullptr,
     Takes::kValue,
     kScoring,
     {{"--metrics-json FILE",
       "the scores as JSON: {\"sequences\": {SEQ: {...}}, \"overall\": {...}}."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->metrics_json, v); }},
    {"--preset",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--preset NAME",
       "the library's preset NAME and the offline options chosen with it (see\n"
       "Presets below); options after it override those it sets."}},
     ApplyPresetOption},
    {"--min-conf",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--min-conf X",
       "drop detections whose confidence is below X before anything else.\n"
       "Frames with more than 100 detections keep the 100 most confident."}},
     ApplyMinConf},
    {"--emit",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--emit all", "write every box the tracker returns, Tentative tracks included (default)."},
      {"--emit confirmed",
       "write Confirmed tracks only, with the boxes of their Tentative frames."}},
     ApplyEmit},
    {"--motion",
     nullptr,
     Takes::kNothing,
     kTracking,
     {{"--motion",
       "pair each detection with the tracks' constant-velocity predictions for\n"
       "the frame (a Kalman filter per track) instead of their last boxes."}},
     [](const std::string&, Options* o, std::string*) {
         // Sets the flag only. The options that depend on motion are checked after all arguments
         // are read, so --scaled-noise may stand before --motion.
         o->track.motion = true;
         return true;
     }},
    {"--max-age",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--max-age N",
       "frames a Confirmed track survives without a detection (default 30,\n"
       "1 to 1000); also the number of levels of the matching cascade."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyWhole("--max-age", VQSORT_MAX_AGE_MIN, VQSORT_MAX_AGE_MAX, v,
                           &o->track.max_age, error);
     }},
    {"--confirm-hits",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--confirm-hits N",
       "boxes in a row (the start included) that confirm a track (default 3,\n"
       "1 to 100); 1 confirms every track at its start."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyWhole("--confirm-hits", VQSORT_CONFIRM_HITS_MIN, VQSORT_CONFIRM_HITS_MAX, v,
                           &o->track.confirm_hits, error);
     }},
    {"--cascade",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--cascade 1",
       "serve Confirmed tracks level by level, the most recently seen first\n"
       "(default)."},
      {"--cascade 0", "all Confirmed tracks in one solve, then the global stage."}},
     [](const std::string& v, Options* o, std::string* error) {
         // A switch read as a whole number, so 0 and 1 are the only values taken.
         return ApplyWhole("--cascade", 0, 1, v, &o->track.cascade, error);
     }},
    {"--min-score",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--min-score X",
       "pair a detection and a track only when their Distance-IoU is above X\n"
       "(default 0, 0 to below 1)."}},
     ApplyMinScore},
    {"--low-conf",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--low-conf X",
       "keep the detections from X up to --min-conf for a last stage: they only\n"
       "continue Confirmed tracks left unpaired and never start one."}},
     ApplyLowConf},
    {"--start-conf",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--start-conf X", "start a track only from a detection whose confidence is at least X."}},
     ApplyStartConf},
    {"--frame-rate",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--frame-rate X",
       "the video's frames per second (above 0, at most 1000; default: seqinfo.ini's\n"
       "frameRate); the lifetimes in seconds below need it."}},
     [](const std::string& v, Options* o, std::string* error) {
         // ApplyFloatIn includes its lower bound, so 0 gets through it and is caught by the extra
         // test below. The field already holds 0 by then, which does no harm because the error
         // ends the parse.
         if (!ApplyFloatIn("--frame-rate", "a number above 0, at most 1000", 0.0,
                           VQSORT_FRAME_RATE_MAX, false, v, &o->track.frame_rate, error))
             return false;
         if (o->track.frame_rate > 0.0) return true;
         *error = "--frame-rate needs a number above 0, at most 1000, not '" + v + "'";
         // Worded like ApplyFloatIn's own message, so that 0 and an out-of-range number are
         // reported alike.
         return false;
     }},
    {"--max-age-s",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--max-age-s X",
       "seconds a Confirmed track survives without a detection, in place of\n"
       "--max-age where a frame rate is known (0 to 3600, default 0: off)."}},
     [](const std::string& v, Options* o, std::string* error) {
         // Zero is inside the range on purpose: it is the value that means off.
         return ApplyFloatIn("--max-age-s", "a number of seconds from 0 to 3600", 0.0,
                             VQSORT_SECONDS_MAX, false, v, &o->track.max_age_seconds, error);
     }},
    {"--scaled-noise",
     nullptr,
     Takes::kNothing,
     kTracking,
     {{"--scaled-noise",
       "with --motion: motion noise in proportion to each box's height instead\n"
       "of fixed in pixels."}},
     [](const std::string&, Options* o, std::string*) {
         o->track.scaled_noise = true;
         return true;
     }},
    {"--recover",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--recover N",
       "a last stage: detections left unpaired meet the Confirmed tracks unseen\n"
       "for at most N frames by their last boxes (0 to 1000, default 0: off)."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyWhole("--recover", 0, VQSORT_MAX_AGE_MAX, v, &o->track.recover_frames, error);
     }},
    {"--recover-s",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--recover-s X", "the same span in seconds, where a frame rate is known (0 to 3600)."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyFloatIn("--recover-s", "a number of seconds from 0 to 3600", 0.0,
                             VQSORT_SECONDS_MAX, false, v, &o->track.recover_seconds, error);
     }},
    {"--recover-score",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--recover-score X",
       "the recovery stage pairs only above this Distance-IoU with the last box\n"
       "(default 0, -1 to below 1)."}},
     [](const std::string& v, Options* o, std::string* error) {
         // The true makes the upper bound exclusive, so a value whose float is 1 is refused while
         // the lower bound itself is accepted.
         return ApplyFloatIn("--recover-score", "a number from -1 to below 1",
                             VQSORT_RECOVER_SCORE_MIN, VQSORT_MIN_SCORE_LIMIT, true, v,
                             &o->track.recover_min_score, error);
     }},
    {"--recover-ratio",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--recover-ratio X",
       "and only boxes whose heights are within a ratio of X (default 1.5, 1 or\n"
       "more)."}},
     [](const std::string& v, Options* o, std::string* error) {
         // INFINITY leaves the ratio without an upper limit; only the lower bound and NaN can make
         // it fail.
         return ApplyFloatIn("--recover-ratio", "a number of 1 or more",
                             VQSORT_RECOVER_SIZE_RATIO_MIN, INFINITY, false, v,
                             &o->track.recover_size_ratio, error);
     }},
    {"--coast-damping",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--coast-damping X",
       "with --motion: a Confirmed track missed since its last box has its\n"
       "velocity multiplied by X at each prediction (above 0, at most 1; default\n"
       "1: off)."}},
     [](const std::string& v, Options* o, std::string* error) {
         // Shared by both error paths, so a value out of range and a value that is 0 in float give
         // the same message.
         const char* what = "a number above 0, at most 1";
         if (!ApplyFloatIn("--coast-damping", what, 0.0, VQSORT_COAST_DAMPING_MAX, false, v,
                           &o->track.coast_damping, error))
             return false;
         // Checked as the library takes it: a value that is 0 in float is refused.
         if (static_cast<float>(o->track.coast_damping) > 0.0f) return true;
         *error = std::string("--coast-damping needs ") + what + ", not '" + v + "'";
         return false;
     }},
    {"--direction",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--direction X",
       "with --motion: a pair above the --min-score floor gains X times the cosine\n"
       "of the angle between the track's velocity and the way from its last box\n"
       "to the detection (0 to 1; default 0: off)."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyFloatIn("--direction", "a number from 0 to 1", 0.0,
                             VQSORT_DIRECTION_WEIGHT_MAX, false, v, &o->track.direction_weight,
                             error);
     }},
    {"--smooth",
     nullptr,
     Takes::kNothing,
     kTracking,
     {{"--smooth", "write each track's boxes through the library's Kalman filter."}},
     [](const std::string&, Options* o, std::string*) {
         o->track.smooth = true;
         return true;
     }},
    {"--interpolate",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--interpolate N",
       "fill each track's gaps of at most N frames (0 to 1000, default 0: none)\n"
       "with boxes interpolated linearly between its boxes on either side;\n"
       "those rows have confidence -1."}},
     [](const std::string& v, Options* o, std::string* error) {
         return ApplyWhole("--interpolate", 0, kMaxInterpolateGap, v, &o->track.interpolate, error);
     }},
    {"--detect-every",
     nullptr,
     Takes::kValue,
     kTracking,
     {{"--detect-every K",
       "keep the detections of frames 1, 1+K, 1+2K, ... only (1 to 1000, default\n"
       "1: all) and predict the frames between; every frame gets the boxes of the\n"
       "tracks the last detector frame updated."}},
     [](const std::string& v, Options* o, std::string* error) {
         // The lower bound is 1, not 0, because K is a step between frames and 1 already stands
         // for every frame.
         return ApplyWhole("--detect-every", 1, kMaxDetectEvery, v, &o->track.detect_every, error);
     }},
    {"--render",
     nullptr,
     Takes::kValue,
     kPictures,
     {{"--render DIR",
       "DIR/trajectories_*.bmp: every track's path in its colour (DIR/SEQ/ with\n"
       "--mot-root). The canvas is seqinfo.ini's image size, or the boxes' extent."}},
     [](const std::string& v, Options* o, std::string*) { return SetString(&o->render, v); }},
    {"--frames",
     nullptr,
     Takes::kNothing,
     kPictures,
     {{"--frames", "with --render (or --demo): one image per frame, DIR/frame_NNNNNN_*.bmp."}},
     [](const std::string&, Options* o, std::string*) {
         // Needs a picture directory. ParseOptions checks that at the end, after the demo has been
         // given its default one.
         o->frames = true;
         return true;
     }},
    {"--render-budget",
     nullptr,
     Takes::kValue,
     kPictures,
     {{"--render-budget N",
       "the most disk space the pictures may take: N bytes, or N with K, M, G, T\n"
       "or P (powers of 1024); default 8G. A run whose pictures would need more\n"
       "stops before writing anything."}},
     ApplyRenderBudget},
    {"--verbose",
     nullptr,
     Takes::kNothing,
     kOther,
     {{"--verbose", "let the library's log lines through (on standard error)."}},
     [](const std::string&, Options* o, std::string*) {
         o->verbose = true;
         return true;
     }},
    {"--help",
     "-h",
     Takes::kNothing,
     kOther,
     {{"--help", "this text."}},
     [](const std::string&, Options* o, std::string*) {
         // Reading goes on after this flag, so a bad argument behind --help is still an error.
         // ParseOptions then skips the checks between options.
         o->help = true;
         return true;
     }},
    {"--version",
     nullptr,
     Takes::kNothing,
     kOther,
     {{"--version", "the version of vqsort-track and its library."}},
     [](const std::string&, Options* o, std::string*) {
         o->version = true;
         return true;
     }},
};

// Width of the option column of --help, after its two-space indent.
constexpr size_t kHelpUsageWidth = 18;

// Matches the whole spelling, with no abbreviations, and returns null when nothing fits. The
// pointer leads into the static table, so it stays valid and identifies the option whichever
// spelling was typed; ReadArguments uses it as a key.
const OptionRow* FindOption(const std::string& arg) {
    for (const OptionRow& row : kOptions) {
        // The null test must come first, since comparing a std::string with a null pointer is
        // undefined.
        if (arg == row.name || (row.alias != nullptr && arg == row.alias)) return &row;
    }
    return nullptr;
}

// Prints two columns: the usage, then the text, whose further lines are indented to the text
// column. "--jobs N" with its indent has 10 characters and is padded to 20. "--metrics-json FILE"
// has 21, so its first text line starts at 23 while the next ones still start at 20.
void AppendHelpLine(const HelpLine& line, std::string* out) {
    std::string usage = std::string("  ") + line.usage;
    // At least two blanks separate the columns even when the usage is wider than its column.
    usage.resize(std::max(usage.size() + 2, kHelpUsageWidth + 2), ' ');
    std::string text = line.text;
    size_t begin = 0;
    for (;;) {
        // On the last line end is npos. The length end - begin is then larger than what remains,
        // and substr cuts it at the end of the text.
        const size_t end = text.find('\n', begin);
        *out += (begin == 0 ? usage : std::string(kHelpUsageWidth + 2, ' ')) +
                text.substr(begin, end - begin) + "\n";
        // Tested after the append, so the last piece is written too, and a text without '\n' gives
        // exactly one line.
        if (end == std::string::npos) break;
        begin = end + 1;
    }
}

}  // namespace

// Reads digits, then an optional unit, and writes *bytes only on success, so a caller's default
// survives a bad value. "20G" gives n = 20 and scale = 1024^3, hence 21474836480.
bool ParseByteSize(const std::string& text, unsigned long long* bytes) {
    size_t i = 0;
    unsigned long long n = 0;
    // Signs, blanks and decimal points are not digits and end the loop. "1.5G" leaves ".5G" as its
    // unit, which is refused below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + static_cast<unsigned long long>(text[i] - '0');
        // Testing after each digit keeps n at no more than 2^50 before the next multiplication by
        // 10, so an arbitrarily long run of digits cannot overflow 64 bits.
        if (n > kMaxRenderBudget) return false;
        ++i;
    }
    // A unit without a number, such as "G", and an empty text end here.
    if (i == 0) return false;
    std::string unit = text.substr(i);
    unsigned long long scale = 1;
    const char* const kPrefixes = "KMGTP";
    // strchr also finds the terminating zero of its string, so an empty unit or one starting with
    // '\0' has to be kept away from it; the loop below would otherwise count past P. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    const char* prefix =
        unit.empty() || unit[0] == '\0'
            ? nullptr
            : std::strchr(kPrefixes, std::toupper(static_cast<unsigned char>(unit[0])));
    if (prefix != nullptr) {
        // Multiplies once per letter up to and including the one found: K once, M twice, P five
        // times, which is 2^50.
        for (const char* p = kPrefixes; p <= prefix; ++p) scale *= kKiB;
        // "iB" is accepted only behind a prefix, so "5KiB", "5KB" and "5K" mean the same while
        // "5iB" and "5Ki" are refused. Only the prefix letter may be in either case.
        unit = unit.substr(1);
        if (unit == "iB") unit = "B";
    }
    if (!unit.empty() && unit != "B") return false;
    // Dividing the limit avoids a product that could overflow. For "2P" the quotient is 1 and 2 is
    // refused; "1P" and "1024T" meet the limit exactly and pass.
    if (n > kMaxRenderBudget / scale) return false;
    *bytes = n * scale;
    return true;
}

// Below 1024 the count is already exact and stands alone; above that the rounded figure is
// followed by the exact one.
std::string FormatBytes(unsigned long long bytes) {
    if (bytes < kKiB) return std::to_string(bytes) + " bytes";
    const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes) / kKiB;
    int u = 0;
    // Stops at the last unit, so u stays a valid index however large the count is. 8589934592
    // starts as 8388608 KiB, becomes 8192 MiB and then 8 GiB.
    while (v >= kKiB && u < 4) {
        v /= kKiB;
        ++u;
    }
    // Large enough for any count: the greatest 64-bit value prints as 16384.0 PiB with 20 digits
    // in brackets, about 40 characters.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.1f %s (%llu bytes)", v, kUnits[u], bytes);
    return buf;
}

// Joins fixed text with two generated parts: the options from kOptions, and the presets, whose
// effect is found by applying each one to the defaults. Neither list has to be kept up to date by
// hand here.
std::string HelpText() {
    std::string text =
        R"(vqsort-track: track objects over MOTChallenge detections with libVqSORTtracking.

Usage:
  vqsort-track [--demo DIR] [options]            built-in synthetic scene (default DIR: vqsort-demo)
  vqsort-track --det FILE --out FILE [options]   one sequence
  vqsort-track --mot-root DIR --out DIR [options]  every sequence of a MOTChallenge tree
)";
    const char* section = nullptr;
    for (const OptionRow& row : kOptions) {
        if (section == nullptr || std::strcmp(section, row.section) != 0) {
            section = row.section;
            text += std::string("\n") + section + ":\n";
        }
        for (const HelpLine& line : row.help) {
            if (line.usage != nullptr) AppendHelpLine(line, &text);
        }
    }
    text +=
        "\nPresets (what --preset NAME sets; docs/tracking-options.md says what they were tuned "
        "on):\n";
    // The library's names are read by index until it returns null, so their number is not needed
    // here.
    for (int i = 0; vqsort_preset_name(i) != nullptr; ++i) {
        // Declared without an initialiser, so its plain members hold no defined value. Only track
        // is set and read in this loop; using another member would need Options{} instead.
        Options o;
        // Starting from the defaults for every preset keeps the settings of one out of the
        // description of the next.
        o.track = DefaultTrackOptions();
        std::string unused;
        ApplyPresetOption(vqsort_preset_name(i), &o, &unused);
        // Has to be a named variable: the HelpLine below keeps a bare pointer into it until
        // AppendHelpLine has copied the text.
        const std::string set = TrackingOptionsText(o.track);
        AppendHelpLine(
            HelpLine{vqsort_preset_name(i), set.empty() ? "nothing: the defaults" : set.c_str()},
            &text);
    }
    text += R"(
An option with a value may be given once; flags may repeat. Results go to --out only; what
the tool says about the run (summaries, scores, warnings, errors) goes to standard error.

Exit status: 0 done; 1 bad command line, missing or unreadable file, output not writable;
2 malformed input line (reported as FILE:LINE: what is wrong; no result file is written).

Examples:
  vqsort-track
  vqsort-track --det MOT15/train/TUD-Campus/det/det.txt --out TUD-Campus.txt --render pics
  vqsort-track --mot-root MOT15/train --out results --emit confirmed --min-conf 0.3
  vqsort-track --mot-root MOT15/train --out results --motion --emit confirmed --smooth
  vqsort-track --det SEQ/det/det.txt --gt SEQ/gt/gt.txt --out SEQ.txt --metrics-json SEQ.json
)";
    return text;
}

namespace {

// Reads every argument into `o`; the combinations are checked afterwards.
bool ReadArguments(int argc, char** argv, Options* o, std::string* error) {
    // Holds table rows rather than typed names, so two spellings of one option would count as the
    // same. Flags are not entered, which is why they may repeat.
    std::set<const OptionRow*> given;  // the options with a value seen so far
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        // Only arguments starting with "--" are split at '=', so a plain file name containing '='
        // is reported whole, and "-h=x" is an unknown option.
        if (arg.compare(0, 2, "--") == 0) {
            // The first '=' separates, so "--out=a=b" gives the value "a=b".
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        const OptionRow* row = FindOption(arg);
        if (row == nullptr) {
            *error = arg.compare(0, 1, "-") == 0 ? "unknown option '" + arg + "' (see --help)"
                                                 : "unexpected argument '" + arg + "' (see --help)";
            return false;
        }
        const bool takes_value = row->takes == Takes::kValue;
        // Refuses "--motion=0", which would otherwise switch motion on.
        if (!takes_value && inline_value) {
            *error = arg + " takes no value";
            return false;
        }
        if (takes_value && !inline_value) {
            // A following option is not a value: "--det --out x" is a forgotten file name.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                *error = arg + " needs a value (see --help)";
                return false;
            }
            // Advancing i consumes the value, so the loop does not read it again as an option. A
            // single leading dash is allowed, as in "--out -" or "--recover-score -0.5"; a value
            // starting with "--" has to be written in the --name=VALUE form.
            value = argv[++i];
        }
        // Catches "--det=" and an empty argument after the name. ParseOptions relies on this,
        // since it takes an empty string to mean that the option was not given.
        if (takes_value && value.empty()) {
            *error = arg + " needs a value (see --help)";
            return false;
        }
        // A second value would silently replace the first ("--out a --out b"): refused.
        if (takes_value && !given.insert(row).second) {
            *error = std::string(row->name) + " is given twice (each option takes one value)";
            return false;
        }
        // Options take effect from left to right and the first error stops the reading, leaving
        // those before it already applied.
        if (!row->apply(value, o, error)) return false;
    }
    return true;
}

}  // namespace

// Sets the defaults, reads the arguments, then checks how they fit together and derives the mode.
// Each failure returns the first problem found, and *o is then only partly filled and not meant
// for use.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    *o = Options{};
    // Options{} zeroes everything, including the tracking options, whose defaults are not all zero
    // (max_age is 30, for example). Both assignments must come before the arguments are read, or
    // they would overwrite the user's values.
    o->track = DefaultTrackOptions();
    o->render_budget = kDefaultRenderBudget;
    if (!ReadArguments(argc, argv, o, error)) return false;
    // Leaves before a mode is chosen: mode still has its zero value, kDemo, so a caller must look
    // at help and version first.
    if (o->help || o->version) return true;

    const bool have_demo = !o->demo_dir.empty();  // a value is never empty

    // INFINITY stands for no low floor; ApplyConfidence cannot store it, as it accepts finite
    // floats only. The two floors are compared as floats, so 0.30000000001 and 0.3 count as equal,
    // and equal floors are refused.
    if (o->track.low_conf != INFINITY &&
        !(static_cast<float>(o->track.low_conf) < static_cast<float>(o->track.min_conf))) {
        *error = "--low-conf needs a --min-conf above it";
        return false;
    }

    if (!o->det.empty() && !o->mot_root.empty()) {
        *error = "--det and --mot-root exclude each other";
        return false;
    }
    if (have_demo && (!o->det.empty() || !o->mot_root.empty())) {
        *error = "--demo excludes --det and --mot-root";
        return false;
    }
    // The tests above leave at most one of the three sources, so the order of these branches
    // decides nothing. With none given, even if other options are present, the built-in scene runs
    // in the default directory.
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
    // A batch writes one file per sequence, so a single stream cannot take its results.
    if (o->mode == Mode::kBatch && o->out == kStandardOutput) {
        *error = "--out - (standard output) goes with --det; --mot-root writes a directory";
        return false;
    }
    if (o->mode == Mode::kDemo && !o->out.empty()) {
        *error = "--out is for --det and --mot-root; the demo writes DIR/result.txt";
        return false;
    }
    if (o->mode != Mode::kSingle && !o->gt.empty()) {
        *error = "--gt goes with --det (--mot-root finds SEQ/gt/gt.txt itself)";
        return false;
    }
    // Limited to --det because the other modes do not get their ground truth from --gt: a batch
    // looks for it in each sequence and the demo writes its own.
    if (o->mode == Mode::kSingle && o->gt.empty() && !o->metrics_json.empty()) {
        *error = "--metrics-json needs --gt with --det";
        return false;
    }
    if (o->mode != Mode::kSingle && !o->seqinfo.empty()) {
        *error = "--seqinfo goes with --det";
        return false;
    }
    // Tests the final state, so motion may come from --motion or from a preset, before or after
    // this flag.
    if (o->track.scaled_noise && !o->track.motion) {
        *error = "--scaled-noise needs --motion (or a preset with motion)";
        return false;
    }
    // 1.0 means no damping, so an explicit "--coast-damping 1" is accepted without motion. The
    // next check treats a direction weight of 0 the same way.
    if (o->track.coast_damping != 1.0 && !o->track.motion) {
        *error = "--coast-damping needs --motion (or a preset with motion)";
        return false;
    }
    if (o->track.direction_weight != 0.0 && !o->track.motion) {
        *error = "--direction needs --motion (or a preset with motion)";
        return false;
    }
    // Must precede the --frames check: the demo gets its picture directory here, so "--demo DIR
    // --frames" works without --render.
    if (o->mode == Mode::kDemo && o->render.empty()) o->render = JoinPath(o->demo_dir, "render");
    if (o->frames && o->render.empty()) {
        *error = "--frames needs --render DIR";
        return false;
    }
    return true;
}

}  // namespace vqtrack
