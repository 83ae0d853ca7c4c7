// One sequence through the tracker: detections per frame in, sequence-wide tracks out.
#ifndef VQSORT_TRACK_TRACKING_H
#define VQSORT_TRACK_TRACKING_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "mot_io.h"
#include "vqsort.h"

namespace vqtrack {

// Boxes a tracker accepts per frame; the library keeps the most confident ones beyond it.
constexpr int kMaxDetectionsPerFrame = VQSORT_MAX_DETECTIONS;

enum class Emit { kAll, kConfirmed };

struct TrackOptions {
    double min_conf;  // detections below this are dropped before anything else
    Emit emit;
    bool smooth;       // Kalman-filtered boxes instead of the detections' own
    bool library_log;  // the library's own log lines (a handle that is not quiet)
    // The library's tracking options (vqsort_options), defaults as there.
    bool motion;       // --motion
    int max_age;       // --max-age
    int confirm_hits;  // --confirm-hits
    // After tracking: a track's gaps of up to this many frames filled (--interpolate; 0, the
    // default, fills none).
    int interpolate;
    int cascade;       // --cascade: 1 the levels by recency, 0 one level
    double min_score;  // --min-score: a pair needs a Distance-IoU above it
    // --low-conf: with it below min_conf, the rows from it up to min_conf go to the library's
    // last stage (continuing Confirmed tracks only); +inf: off.
    double low_conf;
    double start_conf;  // --start-conf: rows below it start no track
    // Time in seconds: the video's frames per second (--frame-rate; 0: seqinfo.ini's frameRate
    // where there is one, else not known) and a Confirmed track's lifetime unseen in seconds
    // (--max-age-s; 0: --max-age counts frames). The lifetime in seconds needs a frame rate.
    double frame_rate;
    double max_age_seconds;
    bool scaled_noise;  // --scaled-noise: motion noise that follows the box height
    // The recovery stage (--recover N or --recover-s X, --recover-score, --recover-ratio).
    int recover_frames;
    double recover_seconds;
    double recover_min_score;
    double recover_size_ratio;
    // --detect-every K: the detections of frames 1, 1 + K, 1 + 2K, ... only; the frames between
    // are predicted. 1: every frame is a detector frame.
    int detect_every;
    // With motion: --coast-damping (1: off) and --direction (0: off).
    double coast_damping;
    double direction_weight;
};
// Largest --detect-every: a detector frame a second at most for 1000 fps.
constexpr int kMaxDetectEvery = 1000;
// The options in use that shape the tracking, as given on the command line, e.g.
// "--motion --max-age 30 --confirm-hits 2 --min-conf 0.85"; empty for the defaults.
std::string TrackingOptionsText(const TrackOptions& options);
TrackOptions DefaultTrackOptions();
// The defaults, then the library's preset `name` (vqsort_options_preset) with the offline
// options that go with it in every door ("mot": --emit confirmed --smooth --interpolate 60).
// The preset's floats come as the shortest decimal that reads back as them (0.85f is 0.85, so
// that comparisons in double meet the rows as --min-conf 0.85 would). False for a name that is
// not a preset (then *options is unchanged).
bool ApplyPreset(const std::string& name, TrackOptions* options);
// The names ApplyPreset takes, in a message: "'default', 'mot', 'general'".
std::string PresetNames();
// Empty, or the first option out of the range the tracker takes it in, by the names of the
// library's options record ("min_score must be from 0 to below 1 as a float, not 0.99999999").
// The float options are checked as floats: as the tracker will take them.
std::string CheckTrackOptions(const TrackOptions& options);

struct SequenceResult {
    std::vector<MotRow> rows;  // by frame, then id; ids 1..tracks
    long frames;               // frames run, empty ones included
    long detections;           // rows read
    long below_conf;           // dropped by min_conf
    long capped_frames;        // frames that had more than kMaxDetectionsPerFrame left
    long capped_detections;    // dropped by that cap
    long skipped_frames;       // frames whose detections --detect-every left out
    long tracks;               // distinct ids in `rows`
    long confirmed_tracks;     // of the sequence ids issued, those that were ever Confirmed
    double tracking_seconds;   // time inside vqsort_update alone
    std::string error;         // non-empty when the run failed
};

// Runs frames 1 to max(frames, last detection frame) through a fresh C-interface handle, empty
// frames included. `progress`, when given, is advanced by one per frame (other threads may read
// it). False (with result->error) only when the tracker itself fails.
bool TrackSequence(const std::vector<MotRow>& detections, long frames, const TrackOptions& options,
                   std::atomic<long>* progress, SequenceResult* result);
// The same, with the text of each detection's numbers moved into its result row instead of
// copied: `detections` keep their numbers, and their box_text and conf_text are left empty.
bool TrackSequence(std::vector<MotRow>&& detections, long frames, const TrackOptions& options,
                   std::atomic<long>* progress, SequenceResult* result);

// Runs task(0) ... task(count - 1) on up to `threads` threads; the calling thread waits and calls
// `on_wait` about every kWaitTickMs until all are done (the progress bar draws from there).
constexpr int kWaitTickMs = 100;
void RunParallel(int count, int threads, const std::function<void(int)>& task,
                 const std::function<void()>& on_wait);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_TRACKING_H
