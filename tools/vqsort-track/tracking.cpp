// The frame loop: detections bucketed by frame, capped, handed to the tracker, and its output
// turned into rows with sequence-wide ids.
#include "tracking.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "interpolate.h"
#include "smooth.h"

namespace vqtrack {

TrackOptions DefaultTrackOptions() {
    vqsort_options o;
    vqsort_options_init(&o);
    return TrackOptions{-std::numeric_limits<double>::infinity(),
                        Emit::kAll,
                        false,
                        false,
                        o.motion != 0,
                        o.max_age,
                        o.confirm_hits,
                        0,
                        o.cascade,
                        o.min_score,
                        o.low_confidence,
                        o.start_confidence,
                        o.frame_rate,
                        o.max_age_seconds,
                        o.scaled_noise != 0,
                        o.recover_frames,
                        o.recover_seconds,
                        o.recover_min_score,
                        o.recover_size_ratio,
                        1,
                        o.coast_damping,
                        o.direction_weight};
}

namespace {

// The offline options each library preset comes with, by the library's names.
struct ToolPreset {
    const char* name;
    Emit emit;
    bool smooth;
    int interpolate;
};
const ToolPreset kToolPresets[] = {
    {"default", Emit::kAll, false, 0},
    {"mot", Emit::kConfirmed, true, 60},
    {"general", Emit::kConfirmed, true, 10},
};

// The shortest decimal that reads back as `f` in float: the number a preset's float was
// written as.
double AsWritten(float f) {
    if (!std::isfinite(f)) return f;
    constexpr int kFloatDigits = 9;  // enough for any float to read back
    for (int digits = 1; digits < kFloatDigits; ++digits) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%.*g", digits, static_cast<double>(f));
        const double d = std::strtod(buf, nullptr);
        if (static_cast<float>(d) == f) return d;
    }
    return f;
}

// A double the tracker takes as a float: within float's range once rounded (an infinity given
// as such stays one).
bool FitsFloat(double v) {
    return !std::isnan(v) && (std::isinf(v) || std::isfinite(static_cast<float>(v)));
}

// The C interface's options for the tool's.
vqsort_options LibraryOptions(const TrackOptions& options) {
    vqsort_options vo;
    vqsort_options_init(&vo);
    vo.quiet = options.library_log ? 0 : 1;
    vo.motion = options.motion ? 1 : 0;
    vo.max_age = options.max_age;
    vo.confirm_hits = options.confirm_hits;
    vo.cascade = options.cascade;
    vo.min_score = static_cast<float>(options.min_score);
    vo.start_confidence = static_cast<float>(options.start_conf);
    vo.frame_rate = static_cast<float>(options.frame_rate);
    vo.max_age_seconds = static_cast<float>(options.max_age_seconds);
    vo.scaled_noise = options.scaled_noise ? 1 : 0;
    vo.recover_frames = options.recover_frames;
    vo.recover_seconds = static_cast<float>(options.recover_seconds);
    vo.recover_min_score = static_cast<float>(options.recover_min_score);
    vo.recover_size_ratio = static_cast<float>(options.recover_size_ratio);
    vo.coast_damping = static_cast<float>(options.coast_damping);
    vo.direction_weight = static_cast<float>(options.direction_weight);
    // The rows below both floors never reach the library; it splits the rest at min_conf.
    if (options.low_conf < options.min_conf) {
        vo.min_confidence = static_cast<float>(options.min_conf);
        vo.low_confidence = static_cast<float>(options.low_conf);
    }
    return vo;
}

std::string Shown(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.10g", v);
    return buf;
}

}  // namespace

bool ApplyPreset(const std::string& name, TrackOptions* options) {
    vqsort_options p;
    const ToolPreset* tool = nullptr;
    for (const ToolPreset& t : kToolPresets)
        if (name == t.name) tool = &t;
    if (tool == nullptr || vqsort_options_preset(&p, name.c_str()) != VQSORT_OK) return false;
    TrackOptions& t = *options;
    t.motion = p.motion != 0;
    t.max_age = p.max_age;
    t.confirm_hits = p.confirm_hits;
    t.min_conf = AsWritten(p.min_confidence);
    t.cascade = p.cascade;
    t.min_score = AsWritten(p.min_score);
    t.low_conf = AsWritten(p.low_confidence);
    t.start_conf = AsWritten(p.start_confidence);
    t.max_age_seconds = AsWritten(p.max_age_seconds);
    t.scaled_noise = p.scaled_noise != 0;
    t.recover_frames = p.recover_frames;
    t.recover_seconds = AsWritten(p.recover_seconds);
    t.recover_min_score = AsWritten(p.recover_min_score);
    t.recover_size_ratio = AsWritten(p.recover_size_ratio);
    t.coast_damping = AsWritten(p.coast_damping);
    t.direction_weight = AsWritten(p.direction_weight);
    t.emit = tool->emit;
    t.smooth = tool->smooth;
    t.interpolate = tool->interpolate;
    return true;
}

std::string PresetNames() {
    std::string names;
    for (int i = 0; vqsort_preset_name(i) != nullptr; ++i)
        names += std::string(i == 0 ? "'" : ", '") + vqsort_preset_name(i) + "'";
    return names;
}

std::string CheckTrackOptions(const TrackOptions& o) {
    const auto whole = [](const char* name, int v, int lo, int hi) {
        if (v >= lo && v <= hi) return std::string();
        return std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + ", not " + std::to_string(v);
    };
    std::string e = whole("max_age", o.max_age, VQSORT_MAX_AGE_MIN, VQSORT_MAX_AGE_MAX);
    if (e.empty())
        e = whole("confirm_hits", o.confirm_hits, VQSORT_CONFIRM_HITS_MIN, VQSORT_CONFIRM_HITS_MAX);
    if (e.empty()) e = whole("cascade", o.cascade, 0, 1);
    if (e.empty()) e = whole("interpolate", o.interpolate, 0, kMaxInterpolateGap);
    if (e.empty()) e = whole("detect_every", o.detect_every, 1, kMaxDetectEvery);
    if (!e.empty()) return e;
    const float score = static_cast<float>(o.min_score);
    if (!(score >= VQSORT_MIN_SCORE_MIN && score < VQSORT_MIN_SCORE_LIMIT))
        return "min_score must be from 0 to below 1 as a float, not " + Shown(o.min_score);
    if (!FitsFloat(o.min_conf))
        return "min_confidence must be a number within float's range, not " + Shown(o.min_conf);
    if (!FitsFloat(o.start_conf))
        return "start_confidence must be a number within float's range, not " + Shown(o.start_conf);
    if (!FitsFloat(o.low_conf))
        return "low_confidence must be a number within float's range, not " + Shown(o.low_conf);
    if (o.low_conf != INFINITY &&
        !(static_cast<float>(o.low_conf) < static_cast<float>(o.min_conf)))
        return "low_confidence must be below min_confidence as a float, not " + Shown(o.low_conf) +
               " with min_confidence " + Shown(o.min_conf);
    if (o.emit != Emit::kAll && o.emit != Emit::kConfirmed) return "emit must be all or confirmed";
    // The time options, each as a float in its range.
    const auto in = [](double v, double lo, double hi, bool below_hi) {
        const double f = static_cast<float>(v);
        return !std::isnan(v) && f >= lo && (below_hi ? f < hi : f <= hi);
    };
    if (!in(o.frame_rate, 0.0, VQSORT_FRAME_RATE_MAX, false))
        return "frame_rate must be from 0 to " + Shown(VQSORT_FRAME_RATE_MAX) +
               " as a float, not " + Shown(o.frame_rate);
    if (!in(o.max_age_seconds, 0.0, VQSORT_SECONDS_MAX, false))
        return "max_age_seconds must be from 0 to " + Shown(VQSORT_SECONDS_MAX) +
               " as a float, not " + Shown(o.max_age_seconds);
    e = whole("recover_frames", o.recover_frames, 0, VQSORT_MAX_AGE_MAX);
    if (!e.empty()) return e;
    if (!in(o.recover_seconds, 0.0, VQSORT_SECONDS_MAX, false))
        return "recover_seconds must be from 0 to " + Shown(VQSORT_SECONDS_MAX) +
               " as a float, not " + Shown(o.recover_seconds);
    if (!in(o.recover_min_score, VQSORT_RECOVER_SCORE_MIN, VQSORT_MIN_SCORE_LIMIT, true))
        return "recover_min_score must be from -1 to below 1 as a float, not " +
               Shown(o.recover_min_score);
    if (!in(o.recover_size_ratio, VQSORT_RECOVER_SIZE_RATIO_MIN, INFINITY, false))
        return "recover_size_ratio must be 1 or more as a float, not " +
               Shown(o.recover_size_ratio);
    if (o.scaled_noise && !o.motion) return "scaled_noise needs motion";
    if (!in(o.coast_damping, 0.0, VQSORT_COAST_DAMPING_MAX, false) ||
        !(static_cast<float>(o.coast_damping) > 0.0f))
        return "coast_damping must be above 0, at most 1 as a float, not " + Shown(o.coast_damping);
    if (!in(o.direction_weight, 0.0, VQSORT_DIRECTION_WEIGHT_MAX, false))
        return "direction_weight must be from 0 to 1 as a float, not " + Shown(o.direction_weight);
    if (o.coast_damping != 1.0 && !o.motion) return "coast_damping needs motion";
    if (o.direction_weight != 0.0 && !o.motion) return "direction_weight needs motion";
    // Whatever else the tracker would refuse (a rule between options that it alone knows).
    const vqsort_options vo = LibraryOptions(o);
    const int code = vqsort_options_check(&vo);
    if (code != VQSORT_OK)
        return std::string("the tracker refuses the options: ") + vqsort_strerror(code);
    return "";
}

std::string TrackingOptionsText(const TrackOptions& options) {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    const TrackOptions d = DefaultTrackOptions();
    if (options.motion) add("--motion");
    if (options.max_age != d.max_age) add("--max-age " + std::to_string(options.max_age));
    if (options.confirm_hits != d.confirm_hits)
        add("--confirm-hits " + std::to_string(options.confirm_hits));
    if (options.min_conf > d.min_conf) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%g", options.min_conf);
        add(std::string("--min-conf ") + buf);
    }
    auto number = [&add](const char* flag, double v) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%g", v);
        add(std::string(flag) + " " + buf);
    };
    if (options.cascade != d.cascade) add("--cascade " + std::to_string(options.cascade));
    if (options.min_score != d.min_score) number("--min-score", options.min_score);
    if (options.low_conf < options.min_conf) number("--low-conf", options.low_conf);
    if (options.start_conf > d.start_conf) number("--start-conf", options.start_conf);
    if (options.frame_rate != d.frame_rate) number("--frame-rate", options.frame_rate);
    if (options.max_age_seconds != d.max_age_seconds)
        number("--max-age-s", options.max_age_seconds);
    if (options.scaled_noise) add("--scaled-noise");
    if (options.recover_frames != d.recover_frames)
        add("--recover " + std::to_string(options.recover_frames));
    if (options.recover_seconds != d.recover_seconds)
        number("--recover-s", options.recover_seconds);
    if (options.recover_min_score != d.recover_min_score)
        number("--recover-score", options.recover_min_score);
    if (options.recover_size_ratio != d.recover_size_ratio)
        number("--recover-ratio", options.recover_size_ratio);
    if (options.coast_damping != d.coast_damping) number("--coast-damping", options.coast_damping);
    if (options.direction_weight != d.direction_weight)
        number("--direction", options.direction_weight);
    if (options.emit == Emit::kConfirmed) add("--emit confirmed");
    if (options.smooth) add("--smooth");
    if (options.interpolate > 0) add("--interpolate " + std::to_string(options.interpolate));
    if (options.detect_every > 1) add("--detect-every " + std::to_string(options.detect_every));
    return text;
}

namespace {

// The C interface's detection for a row, with the edges of ToBBox.
vqsort_detection ToDetection(const MotRow& row) {
    const BBox b = ToBBox(row);
    return vqsort_detection{b.left, b.top, b.right, b.bottom, static_cast<float>(row.conf), 0};
}

bool SameBox(const vqsort_track& t, const vqsort_detection& d) {
    return t.left == d.left && t.right == d.right && t.top == d.top && t.bottom == d.bottom;
}

// The rows a frame hands to the tracker: those at or above min_conf, or low_conf when that is
// lower (compared in double, as the file wrote them), in file order. Beyond kMaxDetectionsPerFrame
// the library keeps the most confident ones; this only counts what it drops.
void SelectDetections(const std::vector<MotRow>& dets, const long* frame_begin,
                      const long* frame_end, double min_conf, std::vector<long>* kept,
                      SequenceResult* result) {
    kept->clear();
    for (const long* i = frame_begin; i != frame_end; ++i)
        if (dets[static_cast<size_t>(*i)].conf >= min_conf) kept->push_back(*i);
    result->below_conf +=
        static_cast<long>(frame_end - frame_begin) - static_cast<long>(kept->size());
    if (kept->size() <= static_cast<size_t>(kMaxDetectionsPerFrame)) return;
    result->capped_frames += 1;
    result->capped_detections += static_cast<long>(kept->size()) - kMaxDetectionsPerFrame;
}

// Ids in order of first appearance (frame, then the order of the rows), from 1. With every box
// emitted this keeps the remap's numbering; with Confirmed tracks only it closes the gaps that
// the tracks that never got confirmed leave.
long CompactIds(std::vector<MotRow>* rows) {
    const auto by_frame_then_id = [](const MotRow& a, const MotRow& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.id < b.id;
    };
    // Each frame's rows come in uid order (TrackSequence sorts the tracker's records), so with
    // every box emitted the rows are in order already; only the back-filled rows of --emit
    // confirmed need the sort.
    if (!std::is_sorted(rows->begin(), rows->end(), by_frame_then_id))
        std::sort(rows->begin(), rows->end(), by_frame_then_id);
    long max_id = 0;
    for (const MotRow& r : *rows) max_id = std::max(max_id, r.id);
    std::vector<long> fresh(static_cast<size_t>(max_id) + 1, 0);
    long next = 1;
    for (MotRow& r : *rows) {
        long& f = fresh[static_cast<size_t>(r.id)];
        if (f == 0) f = next++;
        r.id = f;
    }
    return next - 1;
}

// Each frame's rows, in file order: the rows of frame f are order[start[f]] to
// order[start[f + 1] - 1]. A counting sort, since files may list frames in any order.
struct FrameIndex {
    std::vector<long> start;
    std::vector<long> order;
};

FrameIndex IndexByFrame(const std::vector<MotRow>& dets, long last) {
    FrameIndex index;
    index.start.assign(static_cast<size_t>(last) + 2, 0);
    for (const MotRow& d : dets) index.start[static_cast<size_t>(d.frame) + 1] += 1;
    for (size_t f = 1; f < index.start.size(); ++f) index.start[f] += index.start[f - 1];
    index.order.resize(dets.size());
    std::vector<long> fill(index.start.begin(), index.start.end() - 1);
    for (size_t i = 0; i < dets.size(); ++i)
        index.order[static_cast<size_t>(fill[static_cast<size_t>(dets[i].frame)]++)] =
            static_cast<long>(i);
    return index;
}

// A C-interface handle with the tool's tracking options; null when it cannot be created.
vqsort_tracker* CreateTracker(const TrackOptions& options) {
    const vqsort_options vo = LibraryOptions(options);
    return vqsort_create(&vo);
}

// The result row of a track in `frame`: the row of the detection it came from, which keeps
// the numbers exactly as the file wrote them (the tracker copies coordinates bit for bit),
// with the frame and the track's uid as its id.
MotRow ResultRow(MotRow row, const vqsort_detection& given, const vqsort_track& t, long frame) {
    if (!SameBox(t, given)) {
        row.left = t.left;
        row.top = t.top;
        row.width = static_cast<double>(t.right) - t.left;
        row.height = static_cast<double>(t.bottom) - t.top;
        row.box_text.clear();
    }
    row.frame = frame;
    // Sequence ids are the library's uids (from 1); CompactIds renumbers them at the end.
    row.id = static_cast<long>(t.uid);
    row.line = 0;
    return row;
}

// The result row of a track on a predicted frame, into *row; false when there is none to
// write. A box that has not moved since its last detector frame (no motion model) is that
// frame's row again: its numbers and their text as the file wrote them. A moved one is the
// prediction, rounded to 1 / kInterpolateRounding as the other boxes the tool computes; a
// prediction that is no finite number (from boxes beyond float's range) is not written, so
// that every result file reads back. The confidence is that of rows that come from no
// detection.
bool PredictedRow(const vqsort_track& t, long frame, const MotRow& last, MotRow* row) {
    const auto round = [](double v) {
        return std::round(v * kInterpolateRounding) / kInterpolateRounding;
    };
    *row = MotRow{};
    const BBox b = ToBBox(last);
    if (t.left == b.left && t.top == b.top && t.right == b.right && t.bottom == b.bottom) {
        row->left = last.left;
        row->top = last.top;
        row->width = last.width;
        row->height = last.height;
        row->box_text = last.box_text;
    } else {
        row->left = round(t.left);
        row->top = round(t.top);
        row->width = round(static_cast<double>(t.right) - t.left);
        row->height = round(static_cast<double>(t.bottom) - t.top);
        for (double v : {row->left, row->top, row->width, row->height})
            if (!std::isfinite(v)) return false;
    }
    row->frame = frame;
    row->id = static_cast<long>(t.uid);
    row->conf = kInterpolatedConf;
    row->line = 0;
    return true;
}

// Collects the result rows: every track's row (--emit all), or those of Confirmed tracks, each
// track's rows from its Tentative frames written once it is confirmed (--emit confirmed).
class ResultRows {
public:
    ResultRows(const TrackOptions& options, std::vector<MotRow>* rows)
        : emit_(options.emit), rows_(rows), confirmed_uid_(1, 0), pending_(VQSORT_MAX_TRACKS) {
        // A track is Tentative for at most confirm_hits - 1 boxes.
        for (std::vector<MotRow>& p : pending_)
            p.reserve(static_cast<size_t>(std::max(options.confirm_hits - 1, 0)));
    }

    void Add(const vqsort_track& t, MotRow&& row) {
        // A predicted frame's record says so in its state; it is the track's box all the same.
        const bool predicted = (t.state & VQSORT_PREDICTED) != 0;
        const bool confirmed = (t.state & ~VQSORT_PREDICTED) == VQSORT_CONFIRMED;
        const size_t uid = static_cast<size_t>(row.id);
        if (uid >= confirmed_uid_.size()) confirmed_uid_.resize(uid + 1, 0);
        if (confirmed) confirmed_uid_[uid] = 1;
        if (emit_ == Emit::kAll) {
            rows_->push_back(std::move(row));
            return;
        }
        std::vector<MotRow>& held = pending_[static_cast<size_t>(t.slot)];
        if (t.hits == 1 && !predicted) held.clear();  // a new track in this slot
        if (confirmed) {
            rows_->insert(rows_->end(), std::make_move_iterator(held.begin()),
                          std::make_move_iterator(held.end()));
            held.clear();
            rows_->push_back(std::move(row));
        } else {
            held.push_back(std::move(row));
        }
    }

    // Of the sequence ids issued, those that were ever Confirmed.
    long ConfirmedTracks() const {
        long n = 0;
        for (char c : confirmed_uid_) n += c;
        return n;
    }

private:
    Emit emit_;
    std::vector<MotRow>* rows_;
    std::vector<char> confirmed_uid_;           // by sequence id
    std::vector<std::vector<MotRow>> pending_;  // by slot
};

// TrackSequence, the detections' text copied into the rows or (`steal`) moved there; either
// way only their numbers are read after a detection's row is made (each gives one at most).
bool TrackDetections(std::vector<MotRow>& dets, bool steal, long frames,
                     const TrackOptions& options, std::atomic<long>* progress,
                     SequenceResult* result) {
    *result = SequenceResult{};
    result->detections = static_cast<long>(dets.size());
    long last = std::max(frames, 0L);
    for (const MotRow& d : dets) last = std::max(last, d.frame);
    result->frames = last;
    const FrameIndex index = IndexByFrame(dets, last);

    vqsort_tracker* tracker = CreateTracker(options);
    if (tracker == nullptr) {
        result->error = "the tracker could not be created";
        return false;
    }
    auto fail = [&](const std::string& what) {
        result->error = what;
        vqsort_destroy(tracker);
        return false;
    };

    // Every detection gives at most one box (one per track it starts or updates).
    result->rows.reserve(dets.size());
    ResultRows rows(options, &result->rows);
    std::vector<long> kept;
    std::vector<vqsort_detection> in;
    std::vector<vqsort_track> out(
        static_cast<size_t>(std::max(kMaxDetectionsPerFrame, VQSORT_MAX_TRACKS)));
    std::chrono::steady_clock::duration busy{};
    // The last frame the detector ran on: a predicted frame writes the tracks it updated, and
    // each slot's row of that frame (kept only when there are predicted frames).
    long detector_frame = 0;
    const long every = std::max(options.detect_every, 1);
    std::vector<MotRow> last_rows(every > 1 ? static_cast<size_t>(VQSORT_MAX_TRACKS) : 0);
    MotRow predicted;
    for (long frame = 1; frame <= last; ++frame) {
        if ((frame - 1) % every != 0) {
            // A frame the detector did not see: its detections are left out, and every live
            // track moves one frame on. Written are the tracks that the last detector frame
            // updated (the frames since their box are the frames since that one); tracks
            // already coasting then stay unwritten, as on any frame.
            result->skipped_frames += 1;
            const auto t0 = std::chrono::steady_clock::now();
            const int n = vqsort_predict(tracker, out.data(), static_cast<int>(out.size()));
            busy += std::chrono::steady_clock::now() - t0;
            if (n < 0) return fail("the tracker failed at frame " + std::to_string(frame));
            std::sort(out.begin(), out.begin() + n,
                      [](const vqsort_track& a, const vqsort_track& b) { return a.uid < b.uid; });
            for (int k = 0; k < n; ++k) {
                const vqsort_track& t = out[static_cast<size_t>(k)];
                if (t.time_since_update == frame - detector_frame &&
                    PredictedRow(t, frame, last_rows[static_cast<size_t>(t.slot)], &predicted))
                    rows.Add(t, std::move(predicted));
            }
            if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        detector_frame = frame;
        const long* order = index.order.data();
        SelectDetections(dets, order + index.start[static_cast<size_t>(frame)],
                         order + index.start[static_cast<size_t>(frame) + 1],
                         std::min(options.min_conf, options.low_conf), &kept, result);
        in.clear();
        for (long i : kept) in.push_back(ToDetection(dets[static_cast<size_t>(i)]));

        const auto t0 = std::chrono::steady_clock::now();
        const int n = vqsort_update(tracker, in.data(), static_cast<int>(in.size()), out.data(),
                                    static_cast<int>(out.size()));
        busy += std::chrono::steady_clock::now() - t0;
        if (n < 0) return fail("the tracker failed at frame " + std::to_string(frame));

        for (int k = 0; k < n; ++k) {
            const vqsort_track& t = out[static_cast<size_t>(k)];
            if (t.detection < 0 || t.detection >= static_cast<int>(in.size()) || t.slot < 0 ||
                t.slot >= VQSORT_MAX_TRACKS)
                return fail("the tracker returned a box it was not given at frame " +
                            std::to_string(frame));
        }
        // The records come in slot order; in uid order, the frame's rows are written as the
        // result file sorts them, and the sequence needs no sort at the end.
        std::sort(out.begin(), out.begin() + n,
                  [](const vqsort_track& a, const vqsort_track& b) { return a.uid < b.uid; });
        for (int k = 0; k < n; ++k) {
            const vqsort_track& t = out[static_cast<size_t>(k)];
            const size_t d = static_cast<size_t>(t.detection);
            MotRow& det = dets[static_cast<size_t>(kept[d])];
            MotRow row = ResultRow(steal ? std::move(det) : det, in[d], t, frame);
            if (every > 1) {
                MotRow& l = last_rows[static_cast<size_t>(t.slot)];
                l.left = row.left;
                l.top = row.top;
                l.width = row.width;
                l.height = row.height;
                l.box_text = row.box_text;
            }
            rows.Add(t, std::move(row));
        }
        if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
    }
    vqsort_destroy(tracker);

    result->tracking_seconds = std::chrono::duration<double>(busy).count();
    result->confirmed_tracks = rows.ConfirmedTracks();
    result->tracks = CompactIds(&result->rows);
    if (options.smooth) SmoothTracks(&result->rows, options.library_log);
    InterpolateTracks(options.interpolate, &result->rows);
    return true;
}

}  // namespace

bool TrackSequence(const std::vector<MotRow>& detections, long frames, const TrackOptions& options,
                   std::atomic<long>* progress, SequenceResult* result) {
    // Read only: nothing is moved out when `steal` is false.
    return TrackDetections(const_cast<std::vector<MotRow>&>(detections), false, frames, options,
                           progress, result);
}

bool TrackSequence(std::vector<MotRow>&& detections, long frames, const TrackOptions& options,
                   std::atomic<long>* progress, SequenceResult* result) {
    return TrackDetections(detections, true, frames, options, progress, result);
}

void RunParallel(int count, int threads, const std::function<void(int)>& task,
                 const std::function<void()>& on_wait) {
    if (count <= 0) return;
    threads = std::max(1, std::min(threads, count));
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable done_cv;
    int running = threads;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < count;) task(i);
            std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0) done_cv.notify_one();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done_cv.wait_for(lock, std::chrono::milliseconds(kWaitTickMs),
                                 [&] { return running == 0; })) {
            lock.unlock();
            if (on_wait) on_wait();
            lock.lock();
        }
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace vqtrack
