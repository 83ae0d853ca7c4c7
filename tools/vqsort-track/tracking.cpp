// The frame loop: detections bucketed by frame, capped, handed to the tracker, and its output
// turned into rows with sequence-wide ids.
#include "tracking.h"

#include <algorithm>
#include <chrono>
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
                        o.coast_damping,
                        o.direction_weight};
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
        const bool confirmed = t.state == VQSORT_CONFIRMED;
        const size_t uid = static_cast<size_t>(row.id);
        if (uid >= confirmed_uid_.size()) confirmed_uid_.resize(uid + 1, 0);
        if (confirmed) confirmed_uid_[uid] = 1;
        if (emit_ == Emit::kAll) {
            rows_->push_back(std::move(row));
            return;
        }
        std::vector<MotRow>& held = pending_[static_cast<size_t>(t.slot)];
        if (t.hits == 1) held.clear();  // a new track in this slot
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
    std::vector<vqsort_track> out(static_cast<size_t>(kMaxDetectionsPerFrame));
    std::chrono::steady_clock::duration busy{};
    for (long frame = 1; frame <= last; ++frame) {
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
            rows.Add(t, ResultRow(steal ? std::move(det) : det, in[d], t, frame));
        }
        if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
    }
    vqsort_destroy(tracker);

    result->tracking_seconds = std::chrono::duration<double>(busy).count();
    result->confirmed_tracks = rows.ConfirmedTracks();
    result->tracks = CompactIds(&result->rows);
    if (options.smooth) SmoothTracks(&result->rows);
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
