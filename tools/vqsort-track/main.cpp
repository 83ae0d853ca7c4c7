// vqsort-track: MOTChallenge detections in, sequence-wide tracks out, on the library's public
// API. Modes: the built-in demo scene (default), one sequence (--det), a tree (--mot-root).
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "demo_scene.h"
#include "files.h"
#include "metrics.h"
#include "mot_io.h"
#include "options.h"
#include "render.h"
#include "tracking.h"

using namespace vqtrack;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;    // command line, missing files, unwritable output
constexpr int kExitMalformed = 2;  // a malformed input line
// malloc's growth step of a heap, and the size from which a block gets its own mapping.
constexpr int kMallocTopPad = 64 << 20;
constexpr int kMallocMmapThreshold = 32 << 20;
// What save_bmp_file prints when it cannot create its file.
const char kBmpCreateError[] = "create the bmp file error";

struct Sequence {
    std::string name;
    std::string det_path;
    std::string seqinfo_path;  // empty: none found
    std::string gt_path;       // empty: not scored
    SeqInfo info;
    std::vector<MotRow> dets;
    std::vector<MotRow> truth;
    std::string out_path;
    std::string render_dir;  // empty: no pictures
    SequenceResult result;
    size_t boxes = 0;          // rows written
    std::string trajectories;  // the picture's file name once written
    int frame_images;
    MetricCounts metrics;
    // What the first reading found, for the checks before any work and the progress bar: the
    // frames the tracking runs (seqLength or the last detection's frame) and the canvas the
    // pictures would take (only with render_dir).
    long last_frame = 0;
    int canvas_width = 0, canvas_height = 0;
    // The outcome of the sequence's work on its thread: the report of its failure (empty:
    // none) with its exit status, and the scores' failure (scoring runs there too).
    std::string failure;
    int failure_status = 0;
    std::string score_error;
    long scored_frames = 0;  // the frames the scores cover (ScoredFrames)
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "vqsort-track: %s\n", message.c_str());
}

// The tool's own lines (what it wrote, summaries, scores, notes) go to standard error, so that
// standard output carries nothing but a result sent there (--out - or --out /dev/stdout).
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

int ExitFor(ReadStatus status) {
    return status == ReadStatus::kMalformed ? kExitMalformed : kExitFailure;
}

// The report of a failed read, and its exit status. A malformed line is reported as
// FILE:LINE: ..., the form editors jump to; other failures carry the tool's prefix.
int ReportRead(ReadStatus status, const std::string& error, std::string* report) {
    *report += (status == ReadStatus::kMalformed ? "" : "vqsort-track: ") + error + "\n";
    return ExitFor(status);
}

// The seqinfo.ini that describes a det file: beside it (flat layout), or in the parent of its
// folder (SEQ/det/det.txt).
std::string FindSeqInfo(const std::string& det_path) {
    const std::string dir = DirName(det_path);
    const std::string beside = JoinPath(dir, "seqinfo.ini");
    if (FileExists(beside)) return beside;
    const std::string parent = JoinPath(DirName(dir), "seqinfo.ini");
    if (dir != "." && dir != "/" && FileExists(parent)) return parent;
    return "";
}

// seqinfo.ini's seqLength is how long the sequence is for the evaluators too: result rows past
// it are not theirs. Such detections are tracked as ever, with a warning at the first of them.
void WarnPastLength(const Sequence& s, std::string* report) {
    if (s.info.length <= 0) return;
    const MotRow* first = nullptr;
    long count = 0, last = 0;
    for (const MotRow& d : s.dets) {
        if (d.frame <= s.info.length) continue;
        if (first == nullptr) first = &d;  // rows are in file order
        ++count;
        last = std::max(last, d.frame);
    }
    if (first == nullptr) return;
    *report += s.det_path + ":" + std::to_string(first->line) + ": warning: frame " +
               std::to_string(first->frame) + " is beyond seqLength " +
               std::to_string(s.info.length) + " of " + s.seqinfo_path + " (" +
               std::to_string(count) + (count == 1 ? " detection" : " detections") +
               " in frames up to " + std::to_string(last) +
               "); they are tracked, but evaluators expect no frame past seqLength\n";
}

// Reads a sequence's files; what is to be said about them (a warning, or the error that
// stops the run) goes to `report`, for the caller to print in the sequences' order.
int ReadSequence(Sequence* s, std::string* report) {
    std::string error;
    ReadStatus st = ReadMotFile(s->det_path, &s->dets, &error);
    if (st != ReadStatus::kOk) return ReportRead(st, error, report);
    if (!s->gt_path.empty()) {
        st = ReadGroundTruth(s->gt_path, &s->truth, &error);
        if (st != ReadStatus::kOk) return ReportRead(st, error, report);
    }
    s->info = SeqInfo{"", 0, 0, 0, 0.0};
    if (!s->seqinfo_path.empty()) {
        st = ReadSeqInfo(s->seqinfo_path, &s->info, &error);
        if (st != ReadStatus::kOk) return ReportRead(st, error, report);
    }
    WarnPastLength(*s, report);
    s->last_frame = s->info.length;
    for (const MotRow& d : s->dets) s->last_frame = std::max(s->last_frame, d.frame);
    if (!s->render_dir.empty())
        CanvasSize(s->dets, s->info.width, s->info.height, &s->canvas_width, &s->canvas_height);
    return kExitOk;
}

// ReadSequence, with running out of memory reported as the failure to read that file (a
// std::length_error, a vector asked to grow past its largest size, is the same failure).
int ReadSequenceGuarded(Sequence* s, std::string* report) {
    const auto out_of_memory = [&] {
        std::vector<MotRow>().swap(s->dets);
        std::vector<MotRow>().swap(s->truth);
        *report += "vqsort-track: " + s->det_path + ": out of memory while reading the sequence\n";
        return kExitFailure;
    };
    try {
        return ReadSequence(s, report);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (const std::length_error&) {
        return out_of_memory();
    }
}

// Threads for reading and tracking: --jobs, or one per core; never more than the sequences.
int ThreadsFor(const Options& o, size_t sequences) {
    int threads = o.jobs;
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min(threads, static_cast<int>(sequences)));
}

// Reads every sequence, on up to ThreadsFor threads, before anything is written: a bad line
// anywhere leaves no results. What is said comes in the sequences' order, up to the first that
// stops the run, as if they were read one after the other. With `stream` (--mot-root), each
// sequence's rows are released once read and checked, and read again when its turn comes
// (ProcessSequence): memory then holds the sequences being worked on, not the whole tree.
int LoadSequences(std::vector<Sequence>* seqs, const Options& o, bool stream) {
    std::vector<std::string> reports(seqs->size());
    std::vector<int> status(seqs->size(), kExitOk);
    RunParallel(
        static_cast<int>(seqs->size()), ThreadsFor(o, seqs->size()),
        [&](int i) {
            const size_t k = static_cast<size_t>(i);
            Sequence& seq = (*seqs)[k];
            status[k] = ReadSequenceGuarded(&seq, &reports[k]);
            if (stream) {
                std::vector<MotRow>().swap(seq.dets);
                std::vector<MotRow>().swap(seq.truth);
            }
        },
        nullptr);
    for (size_t k = 0; k < seqs->size(); ++k) {
        std::fputs(reports[k].c_str(), stderr);
        if (status[k] != kExitOk) return status[k];
    }
    return kExitOk;
}

// How the tracking phase ran, for the last line: threads, and the time inside the tracker over
// them when they were more than one (the sum of the tracker's own times counts the threads'
// contention on the log's lock too with --verbose, and says less than the wall clock).
struct Phase {
    int threads;
    double wall_seconds;
};

// The frames that scoring covers: seqinfo.ini's length, or else every frame that the
// detections or the ground truth reach.
long ScoredFrames(const Sequence& s) {
    long last = s.info.length;
    if (last <= 0) {
        last = s.result.frames;
        for (const MotRow& r : s.truth) last = std::max(last, r.frame);
    }
    return last;
}

// One sequence's work on its thread: its files read again when streaming, tracked, the result
// written, scored against its ground truth, and its rows released unless they are still to be
// drawn (or, without `stream`, shown). A failure goes to s->failure as the tool reports it.
void ProcessSequence(Sequence* s, const TrackOptions& track, GtRule rule, bool stream,
                     std::atomic<long>* done) {
    const char* step = "reading the sequence";
    // The rows are freed first: the message needs a little memory of its own.
    const auto out_of_memory = [&] {
        std::vector<MotRow>().swap(s->dets);
        std::vector<MotRow>().swap(s->result.rows);
        s->failure = "vqsort-track: " + s->det_path + ": out of memory while " + step + "\n";
        s->failure_status = kExitFailure;
    };
    try {
        if (stream) {
            std::string report;
            const int rc = ReadSequence(s, &report);
            if (rc != kExitOk) {
                // The file changed since the first reading: reported as its reading was.
                s->failure = report;
                s->failure_status = rc;
                return;
            }
        }
        step = "tracking";
        // Without --frame-rate, the sequence's own frameRate.
        TrackOptions mine = track;
        if (!(mine.frame_rate > 0.0)) mine.frame_rate = s->info.frame_rate;
        if (!TrackSequence(std::move(s->dets), s->info.length, mine, done, &s->result)) {
            s->failure = "vqsort-track: " + s->det_path + ": " + s->result.error + "\n";
            s->failure_status = kExitFailure;
            return;
        }
        std::vector<MotRow>().swap(s->dets);
        step = "writing the result";
        std::string error;
        {
            const std::string text = FormatMotRows(s->result.rows);
            if (s->out_path == kStandardOutput ? !WriteStandardOutput(text, &error)
                                               : !WriteFileAtomic(s->out_path, text, &error)) {
                if (error.empty()) error = s->out_path + ": cannot write";
                s->failure = "vqsort-track: " + error + "\n";
                s->failure_status = kExitFailure;
                return;
            }
        }
        s->boxes = s->result.rows.size();
        if (!s->gt_path.empty()) {
            step = "scoring";
            s->scored_frames = ScoredFrames(*s);
            if (!ScoreSequence(s->truth, s->result.rows, s->scored_frames, &s->metrics, &error,
                               rule))
                s->score_error = error;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }
    // Freed here, on the thread whose arena holds them, rather than one by one by the main
    // thread at the end (which took the most of its time).
    if (stream) {
        std::vector<MotRow>().swap(s->truth);
        if (s->render_dir.empty()) std::vector<MotRow>().swap(s->result.rows);
    }
}

// Tracks, writes and scores every sequence, in parallel, with the library quiet unless
// --verbose. A sequence that fails is reported, in the sequences' order once all are done, and
// the others go on; the status is the first failure's.
int ProcessAll(std::vector<Sequence>* seqs, const Options& o, bool stream, Phase* phase) {
    long total = 0;
    for (const Sequence& s : *seqs) total += s.last_frame;
    std::atomic<long> done{0};
    ProgressBar bar("tracking", total);
    const int threads = ThreadsFor(o, seqs->size());
    phase->threads = threads;
    // The handles are quiet (no log line, nothing on standard output) unless --verbose.
    TrackOptions track = o.track;
    track.library_log = o.verbose;
    RunParallel(
        static_cast<int>(seqs->size()), threads,
        [&](int i) {
            ProcessSequence(&(*seqs)[static_cast<size_t>(i)], track, o.gt_rule, stream, &done);
        },
        [&] { bar.Update(done.load()); });
    bar.Finish();
    double busy = 0;
    for (const Sequence& s : *seqs) busy += s.result.tracking_seconds;
    phase->wall_seconds = busy / threads;
    int rc = kExitOk;
    for (const Sequence& s : *seqs) {
        if (s.failure.empty()) continue;
        std::fputs(s.failure.c_str(), stderr);
        if (rc == kExitOk) rc = s.failure_status;
    }
    return rc;
}

// Draws a sequence's pictures. save_bmp_file reports each name on standard output; it is
// captured there, and shown as it is with --verbose.
int Render(Sequence* s, const Options& o) {
    if (s->render_dir.empty()) return kExitOk;
    int width, height;
    CanvasSize(s->result.rows, s->info.width, s->info.height, &width, &height);
    const std::string prefix = JoinPath(s->render_dir, "");
    std::string printed;
    bool failed = false;
    int reason = 0;
    {
        StdoutRedirect capture(StdoutRedirect::kCapture);
        failed = RenderTrajectories(s->result.rows, width, height, prefix + "trajectories_",
                                    &reason) != 0;
        if (o.frames && !failed) {
            ProgressBar bar(s->name.empty() ? "rendering" : "rendering " + s->name,
                            s->result.frames);
            size_t next = 0;
            std::vector<MotRow> frame_rows;
            for (long f = 1; f <= s->result.frames && !failed; ++f) {
                frame_rows.clear();
                while (next < s->result.rows.size() && s->result.rows[next].frame == f)
                    frame_rows.push_back(s->result.rows[next++]);
                failed =
                    RenderFrame(frame_rows, f, width, height, FramePrefix(prefix, f), &reason) != 0;
                bar.Update(f);
            }
            bar.Finish();
        }
        printed = capture.Finish();
    }
    if (o.verbose) std::fputs(printed.c_str(), stderr);
    const std::vector<std::string> paths = SavePaths(printed);
    if (failed) {
        // The picture being written when it failed is cut short: remove it, unless it was
        // never created (an existing file of that name was then not touched).
        if (!paths.empty() &&
            printed.find(kBmpCreateError, printed.rfind(paths.back())) == std::string::npos)
            std::remove(paths.back().c_str());
        std::string why = reason != 0 ? std::strerror(reason) : "the write failed";
        Fail(s->render_dir + ": cannot write the pictures there: " + why);
        return kExitFailure;
    }
    s->trajectories = paths.empty() ? "" : paths.front();
    s->frame_images = paths.empty() ? 0 : static_cast<int>(paths.size()) - 1;
    return kExitOk;
}

// Output folders first, so that a bad path fails before any work.
// Every input of the run (det.txt, seqinfo.ini, gt.txt of each sequence) by the file it is and
// the name a write would land on, so that each output is checked against all of them at once
// (SameTarget pair by pair would cost sequences x sequences look-ups with --mot-root).
class Inputs {
public:
    explicit Inputs(const std::vector<Sequence>& seqs) {
        for (const Sequence& s : seqs) {
            for (const std::string* input : {&s.det_path, &s.seqinfo_path, &s.gt_path}) {
                if (input->empty()) continue;
                const TargetId id = IdentifyTarget(*input);
                if (id.exists) by_file_.emplace(std::make_pair(id.device, id.inode), *input);
                by_name_.emplace(id.name, *input);  // the first input of a name is named
            }
        }
    }
    // The first input (in the sequences' order) that a write to `path` would replace, or "".
    std::string Overwritten(const std::string& path) const {
        const TargetId id = IdentifyTarget(path);
        if (id.exists) {
            const auto file = by_file_.find(std::make_pair(id.device, id.inode));
            if (file != by_file_.end()) return file->second;
        }
        const auto name = by_name_.find(id.name);
        return name != by_name_.end() ? name->second : "";
    }

private:
    std::map<std::pair<unsigned long long, unsigned long long>, std::string> by_file_;
    std::map<std::string, std::string> by_name_;
};

int PrepareOutputs(const std::vector<Sequence>& seqs) {
    const Inputs inputs(seqs);
    for (const Sequence& s : seqs) {
        std::string error;
        if (s.out_path == kStandardOutput) continue;
        if (!MakeDirs(DirName(s.out_path), &error) ||
            (!s.render_dir.empty() && !MakeDirs(s.render_dir, &error))) {
            Fail(error);
            return kExitFailure;
        }
        if (IsDirectory(s.out_path)) {
            Fail(s.out_path + ": is a directory; --out names the result file");
            return kExitFailure;
        }
        if (!CheckOutputTarget(s.out_path, &error)) {
            Fail(error);
            return kExitFailure;
        }
        // A result written over an input would destroy it, whatever name either goes by.
        const std::string input = inputs.Overwritten(s.out_path);
        if (!input.empty()) {
            Fail(s.out_path + ": is the input " + input + "; --out must name another file");
            return kExitFailure;
        }
    }
    return kExitOk;
}

// --metrics-json is checked with the other outputs, before any work: it may be neither an input
// nor a result file.
int CheckMetricsJson(const std::vector<Sequence>& seqs, const Options& o) {
    if (o.metrics_json.empty()) return kExitOk;
    if (std::none_of(seqs.begin(), seqs.end(),
                     [](const Sequence& s) { return !s.gt_path.empty(); })) {
        Fail("--metrics-json: no sequence has ground truth (SEQ/gt/gt.txt or SEQ/gt.txt)");
        return kExitFailure;
    }
    std::string error;
    if (!CheckOutputTarget(o.metrics_json, &error)) {
        Fail(error);
        return kExitFailure;
    }
    for (const Sequence& s : seqs) {
        for (const std::string* other : {&s.det_path, &s.seqinfo_path, &s.gt_path, &s.out_path}) {
            // Two spellings of one file that is not there yet count too (d/../r.txt and r.txt,
            // a folder through a symbolic link): the later write would replace the earlier.
            if (other->empty() ||
                (*other != o.metrics_json &&
                 (*other == kStandardOutput || !SameTarget(*other, o.metrics_json))))
                continue;
            Fail(o.metrics_json + ": is also " + *other +
                 "; --metrics-json must name another file");
            return kExitFailure;
        }
    }
    return kExitOk;
}

// What the pictures of every sequence would take on disk, from the size of a 24-bit BMP file,
// checked before anything is created. Frames run to seqLength or the last detection, as in
// tracking; a canvas taken from the boxes' extent is estimated from the detections, whose extent
// holds every result box (smoothed boxes aside, which stay close).
int CheckRenderBudget(const std::vector<Sequence>& seqs, const Options& o) {
    unsigned long long bytes = 0, pictures = 0;
    for (const Sequence& s : seqs) {
        if (s.render_dir.empty()) continue;
        const unsigned long long count =
            1 + (o.frames ? static_cast<unsigned long long>(s.last_frame) : 0);
        pictures += count;
        bytes += count * BmpFileBytes(s.canvas_width, s.canvas_height);
    }
    if (bytes <= o.render_budget) return kExitOk;
    Fail("--render: " + std::to_string(pictures) + " pictures would take " + FormatBytes(bytes) +
         ", beyond the render budget of " + FormatBytes(o.render_budget) +
         "; raise it with --render-budget N");
    return kExitFailure;
}

void PrintTotals(const std::vector<Sequence>& seqs, const Phase& phase, const Options& o) {
    long frames = 0, dets = 0, tracks = 0, capped = 0, capped_dets = 0, below = 0;
    double seconds = 0;
    for (const Sequence& s : seqs) {
        frames += s.result.frames;
        dets += s.result.detections;
        tracks += s.result.tracks;
        capped += s.result.capped_frames;
        capped_dets += s.result.capped_detections;
        below += s.result.below_conf;
        seconds += s.result.tracking_seconds;
    }
    if (below > 0) Say("--min-conf dropped %ld detections\n", below);
    if (capped > 0)
        Say("note: %ld %s more than %d detections; each kept its %d most confident (%ld "
            "dropped)\n",
            capped, capped == 1 ? "frame had" : "frames had", kMaxDetectionsPerFrame,
            kMaxDetectionsPerFrame, capped_dets);
    if (phase.threads > 1) seconds = phase.wall_seconds;
    const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
    // The tracker is quick: short runs read better in milliseconds.
    char took[32];
    if (seconds < 1.0) {
        std::snprintf(took, sizeof(took), "%.3f ms", seconds * 1000.0);
    } else {
        std::snprintf(took, sizeof(took), "%.3f s", seconds);
    }
    std::string threads;
    if (phase.threads > 1) threads = " on " + std::to_string(phase.threads) + " threads";
    // With anything but the default tracking, the line says what it measured.
    const std::string used = TrackingOptionsText(o.track);
    const std::string with = used.empty() ? "" : ", with " + used;
    Say("frames %ld, detections %ld, tracks %ld, tracking time %s%s (%.0f fps%s)\n", frames, dets,
        tracks, took, threads.c_str(), fps, with.c_str());
}

// Scores every sequence that has ground truth, over its frames: seqinfo.ini's length, or
// else every frame that the detections or the ground truth reach. Prints the table (with an
// overall line of summed counts when asked) and writes --metrics-json.
int ScoreAll(std::vector<Sequence>* seqs, const Options& o, bool overall_line) {
    std::vector<NamedCounts> lines;
    MetricCounts total{};
    for (Sequence& s : *seqs) {
        // Scored on the sequence's own thread; a failed sequence has no scores.
        if (s.gt_path.empty() || !s.failure.empty()) continue;
        if (!s.score_error.empty()) {
            // Ground truth beyond what the scores can be computed for, like a malformed file.
            Fail(s.gt_path + ": " + s.score_error);
            return kExitMalformed;
        }
        if (s.metrics.gt_outside > 0 || s.metrics.boxes_outside > 0)
            Say("note: %s: %ld ground-truth and %ld result rows lie beyond frame %ld and "
                "are not scored\n",
                s.name.c_str(), s.metrics.gt_outside, s.metrics.boxes_outside, s.scored_frames);
        if (o.gt_rule != GtRule::kMot15)
            Say("note: %s: %ld result rows on distractors are not scored (--gt-rule %s)\n",
                s.name.c_str(), s.metrics.boxes_dropped, GtRuleName(o.gt_rule));
        lines.push_back(NamedCounts{s.name, s.metrics});
        AddCounts(s.metrics, &total);
    }
    if (lines.empty()) {
        if (!o.metrics_json.empty()) {
            Fail("--metrics-json: no sequence has ground truth (SEQ/gt/gt.txt or SEQ/gt.txt)");
            return kExitFailure;
        }
        return kExitOk;
    }
    std::vector<NamedCounts> table = lines;
    if (overall_line) table.push_back(NamedCounts{"overall", total});
    std::fputs(FormatMetricsTable(table).c_str(), stderr);
    std::string error;
    if (!o.metrics_json.empty() &&
        !WriteFileAtomic(o.metrics_json, FormatMetricsJson(lines, total, o.gt_rule), &error)) {
        Fail(error);
        return kExitFailure;
    }
    return kExitOk;
}

// The name of a single sequence in the score table: seqinfo.ini's, or the result file's.
std::string SingleName(const Sequence& s) {
    if (!s.info.name.empty()) return s.info.name;
    const std::string& file = s.out_path == kStandardOutput ? s.det_path : s.out_path;
    std::string base = file.substr(file.find_last_of('/') + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

void PrintPictures(const Sequence& s) {
    if (s.render_dir.empty()) return;
    Say("trajectories: %s\n", s.trajectories.c_str());
    if (s.frame_images > 0) Say("frame images: %d in %s\n", s.frame_images, s.render_dir.c_str());
}

// The checks before any work, then the work; pictures of the sequences done are drawn after.
// The status is the first failure's; with --mot-root the sequences that did not fail are
// written and drawn all the same.
int RunSequences(std::vector<Sequence>* seqs, const Options& o, bool stream, Phase* phase,
                 bool* worked = nullptr) {
    *phase = Phase{1, 0.0};
    if (worked != nullptr) *worked = false;
    int rc = CheckRenderBudget(*seqs, o);
    if (rc == kExitOk) rc = PrepareOutputs(*seqs);
    if (rc == kExitOk) rc = CheckMetricsJson(*seqs, o);
    if (rc != kExitOk) return rc;
    if (worked != nullptr) *worked = true;
    rc = ProcessAll(seqs, o, stream, phase);
    for (size_t i = 0; i < seqs->size(); ++i) {
        Sequence& s = (*seqs)[i];
        if (!s.failure.empty()) continue;
        const int drawn = Render(&s, o);
        if (drawn != kExitOk) return drawn;
        if (stream) std::vector<MotRow>().swap(s.result.rows);
    }
    return rc;
}

int RunSingle(const Options& o) {
    std::vector<Sequence> seqs(1);
    Sequence& s = seqs[0];
    s.det_path = o.det;
    s.seqinfo_path = o.seqinfo.empty() ? FindSeqInfo(o.det) : o.seqinfo;
    s.out_path = o.out;
    s.gt_path = o.gt;
    s.render_dir = o.render;
    s.frame_images = 0;
    Phase phase;
    int rc = LoadSequences(&seqs, o, false);
    if (rc == kExitOk) rc = RunSequences(&seqs, o, false, &phase);
    if (rc != kExitOk) return rc;
    s.name = SingleName(s);
    Say("result: %s (%zu boxes)\n",
        s.out_path == kStandardOutput ? "standard output" : s.out_path.c_str(), s.boxes);
    PrintPictures(s);
    rc = ScoreAll(&seqs, o, false);
    if (rc != kExitOk) return rc;
    PrintTotals(seqs, phase, o);
    return kExitOk;
}

int RunBatch(const Options& o) {
    DIR* dir = opendir(o.mot_root.c_str());
    if (dir == nullptr) {
        Fail(o.mot_root + ": cannot open the directory");
        return kExitFailure;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (IsDirectory(JoinPath(o.mot_root, n))) names.push_back(n);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<Sequence> seqs;
    for (const std::string& n : names) {
        const std::string root = JoinPath(o.mot_root, n);
        Sequence s;
        s.name = n;
        s.det_path = JoinPath(root, "det/det.txt");
        if (!FileExists(s.det_path)) s.det_path = JoinPath(root, "det.txt");
        if (!FileExists(s.det_path)) continue;
        const std::string ini = JoinPath(root, "seqinfo.ini");
        s.seqinfo_path = FileExists(ini) ? ini : "";
        s.gt_path = JoinPath(root, "gt/gt.txt");
        if (!FileExists(s.gt_path)) s.gt_path = JoinPath(root, "gt.txt");
        if (!FileExists(s.gt_path)) s.gt_path.clear();
        s.out_path = JoinPath(o.out, n + ".txt");
        s.render_dir = o.render.empty() ? "" : JoinPath(o.render, n);
        s.frame_images = 0;
        seqs.push_back(s);
    }
    if (seqs.empty()) {
        Fail(o.mot_root + ": no sequences found (SEQ/det/det.txt or SEQ/det.txt)");
        return kExitFailure;
    }
    const int loaded = LoadSequences(&seqs, o, true);
    if (loaded != kExitOk) return loaded;
    std::string error;
    if (IsDirectory(o.out) == false && FileExists(o.out)) {
        Fail(o.out + ": exists and is not a directory");
        return kExitFailure;
    }
    if (!MakeDirs(o.out, &error)) {
        Fail(error);
        return kExitFailure;
    }
    Phase phase;
    bool worked = false;
    const int rc = RunSequences(&seqs, o, true, &phase, &worked);
    // Checks that stopped the run before any work leave nothing to tell.
    if (!worked) return rc;
    for (const Sequence& s : seqs) {
        if (!s.failure.empty()) continue;
        Say("%s: %ld frames, %ld detections, %ld tracks -> %s\n", s.name.c_str(), s.result.frames,
            s.result.detections, s.result.tracks, s.out_path.c_str());
        PrintPictures(s);
    }
    const int scored = ScoreAll(&seqs, o, true);
    if (scored != kExitOk) return scored;
    PrintTotals(seqs, phase, o);
    return rc;
}

int RunDemo(const Options& o) {
    std::string error;
    if (!MakeDirs(o.demo_dir, &error)) {
        Fail(error);
        return kExitFailure;
    }
    const DemoScene scene = MakeDemoScene(kDemoSeed);
    const std::string det = JoinPath(o.demo_dir, "det.txt");
    const std::string gt = JoinPath(o.demo_dir, "gt.txt");
    const std::string ini = JoinPath(o.demo_dir, "seqinfo.ini");
    if (!WriteFileAtomic(det, FormatMotRows(scene.detections), &error) ||
        !WriteFileAtomic(gt, FormatMotRows(scene.truth), &error) ||
        !WriteFileAtomic(ini, FormatSeqInfo(scene.info, kDemoFrameRate), &error)) {
        Fail(error);
        return kExitFailure;
    }
    Say("demo scene: %d objects, %ld frames of %dx%d, %zu detections (%ld false alarms)\n",
        DemoObjectCount(), scene.info.length, scene.info.width, scene.info.height,
        scene.detections.size(), scene.false_alarms);
    Say("wrote %s, %s, %s\n", det.c_str(), gt.c_str(), ini.c_str());

    // The demo runs the tool's own path on the files it wrote, as a user's run would.
    std::vector<Sequence> seqs(1);
    Sequence& s = seqs[0];
    s.det_path = det;
    s.seqinfo_path = ini;
    s.gt_path = gt;
    s.out_path = JoinPath(o.demo_dir, "result.txt");
    s.render_dir = o.render;
    s.frame_images = 0;
    Phase phase;
    int rc = LoadSequences(&seqs, o, false);
    if (rc == kExitOk) rc = RunSequences(&seqs, o, false, &phase);
    if (rc != kExitOk) return rc;
    s.name = scene.info.name;
    const DemoSummary sum = Summarise(s.truth, s.result.rows);
    Say("result: %s (%zu boxes)\n", s.out_path.c_str(), s.boxes);
    PrintPictures(s);
    Say("summary: %ld objects, %ld tracks (%ld confirmed); %ld of %ld objects kept one id "
        "throughout\n",
        sum.objects, sum.tracks, s.result.confirmed_tracks, sum.kept_one_id, sum.objects);
    rc = ScoreAll(&seqs, o, false);
    if (rc != kExitOk) return rc;
    PrintTotals(seqs, phase, o);
    return kExitOk;
}

void StdoutFailed(int err) {
    std::fprintf(stderr, "vqsort-track: standard output: cannot write: %s\n",
                 err != 0 ? std::strerror(err) : "write error");
}

// --help and --version: the text, and the reason of the first write that failed.
int PrintToStdout(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return kExitOk;
    StdoutFailed(errno);
    return kExitFailure;
}

// Output that could not be written is lost output: the run has failed, whatever came before.
int CheckStdout(int rc) {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return rc;
    if (rc == kExitOk) StdoutFailed(errno);  // a failed run has said why already
    return rc != kExitOk ? rc : kExitFailure;
}

int Run(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, &o, &error)) {
        Fail(error);
        return kExitFailure;
    }
    if (o.help) return PrintToStdout(HelpText());
    if (o.version) return PrintToStdout(std::string("vqsort-track ") + vqsort_version() + "\n");
    if (!o.verbose) SilenceLibraryLog();
    // Each sequence's steps name themselves when memory runs out; this catches the rest (the
    // listing of a tree, the checks of the outputs, the pictures).
    try {
        switch (o.mode) {
            case Mode::kSingle:
                return RunSingle(o);
            case Mode::kBatch:
                return RunBatch(o);
            default:
                return RunDemo(o);
        }
    } catch (const std::system_error& e) {
        // A thread that could not be started (the system's limit of threads or memory).
        Fail(std::string("cannot start the work: ") + e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        Fail(std::string("out of memory while running ") + (o.mode == Mode::kSingle  ? o.det
                                                            : o.mode == Mode::kBatch ? o.mot_root
                                                                                     : o.demo_dir));
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (a closed pipe, a FIFO's reader) and a file size limit would end
    // the process at once, silently and with a temporary file left behind; ignored, they turn
    // into the failed writes (EPIPE, EFBIG) that every write already reports and cleans up.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Sequences are read and tracked on several threads, each allocating its rows in its own
    // malloc arena. Grown a little at a time (an mprotect per step) and with large blocks
    // mapped and unmapped one by one, the arenas take the process's address-space lock so
    // often that the threads wait on each other; grown in large steps, they do not.
    mallopt(M_TOP_PAD, kMallocTopPad);
    mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    return CheckStdout(Run(argc, argv));
}
