// The frame loop: detections bucketed by frame, capped, handed to the tracker, and its output
// turned into rows with sequence-wide ids.
#include "tracking.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "id_remap.h"
#include "smooth.h"

namespace vqtrack {

TrackOptions DefaultTrackOptions() {
    return TrackOptions{-std::numeric_limits<double>::infinity(), Emit::kAll, false};
}

BBox ToBBox(const MotRow& row) {
    BBox b;
    b.left = static_cast<float>(row.left);
    b.top = static_cast<float>(row.top);
    b.right = static_cast<float>(row.left + row.width);
    b.bottom = static_cast<float>(row.top + row.height);
    b.attribute = 0;
    b.id = -1;
    return b;
}

namespace {

bool SameBox(const BBox& a, const BBox& b) {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// Picks the detections a frame hands to the tracker: those at or above min_conf, and of those
// the kMaxDetectionsPerFrame most confident (earlier lines first among equals), kept in their
// file order because the assignment serves detections in list order.
void SelectDetections(const std::vector<MotRow>& dets, const std::vector<long>& frame_rows,
                      double min_conf, std::vector<long>* kept, SequenceResult* result) {
    kept->clear();
    for (long i : frame_rows)
        if (dets[i].conf >= min_conf) kept->push_back(i);
    result->below_conf += static_cast<long>(frame_rows.size() - kept->size());
    if (kept->size() <= static_cast<size_t>(kMaxDetectionsPerFrame)) return;
    result->capped_frames += 1;
    result->capped_detections += static_cast<long>(kept->size()) - kMaxDetectionsPerFrame;
    std::stable_sort(kept->begin(), kept->end(),
                     [&](long a, long b) { return dets[a].conf > dets[b].conf; });
    kept->resize(kMaxDetectionsPerFrame);
    std::sort(kept->begin(), kept->end());
}

// Ids in order of first appearance (frame, then the order of the rows), from 1. With every box
// emitted this keeps the remap's numbering; with Confirmed tracks only it closes the gaps that
// the tracks that never got confirmed leave.
long CompactIds(std::vector<MotRow>* rows) {
    std::sort(rows->begin(), rows->end(), [](const MotRow& a, const MotRow& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.id < b.id;
    });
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

}  // namespace

bool TrackSequence(const std::vector<MotRow>& dets, long frames, const TrackOptions& options,
                   std::atomic<long>* progress, SequenceResult* result) {
    *result = SequenceResult{};
    result->detections = static_cast<long>(dets.size());
    long last = std::max(frames, 0L);
    for (const MotRow& d : dets) last = std::max(last, d.frame);
    result->frames = last;

    // Rows of each frame, in file order (a counting sort: files may list frames in any order).
    std::vector<long> start(static_cast<size_t>(last) + 2, 0);
    for (const MotRow& d : dets) start[static_cast<size_t>(d.frame) + 1] += 1;
    for (size_t f = 1; f < start.size(); ++f) start[f] += start[f - 1];
    std::vector<long> order(dets.size());
    {
        std::vector<long> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < dets.size(); ++i)
            order[static_cast<size_t>(fill[static_cast<size_t>(dets[i].frame)]++)] =
                static_cast<long>(i);
    }

    void* handle = nullptr;
    VqSORTInit(&handle);
    if (handle == nullptr || !static_cast<SORTracker*>(handle)->IsReady()) {
        result->error = "the tracker could not be created";
        VqSORTDeinit(handle);
        return false;
    }

    IdRemap remap;
    std::vector<char> confirmed_uid(1, 0);  // by sequence id
    // Boxes of each slot's track while it is Tentative, written out once it is Confirmed.
    MotRow pending[TRACK_NUM_MAX][kTentativeBoxes];
    int pending_count[TRACK_NUM_MAX] = {};
    std::vector<long> frame_rows, kept;
    static_assert(sizeof(BBoxes) < 4096, "two lists fit on the stack");
    BBoxes in, out;
    std::chrono::steady_clock::duration busy{};

    for (long frame = 1; frame <= last; ++frame) {
        frame_rows.assign(order.begin() + start[static_cast<size_t>(frame)],
                          order.begin() + start[static_cast<size_t>(frame) + 1]);
        SelectDetections(dets, frame_rows, options.min_conf, &kept, result);
        in.count = static_cast<int32_t>(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            in.boxes[i] = ToBBox(dets[static_cast<size_t>(kept[i])]);
            in.boxes[i].attribute = static_cast<int32_t>(i);
        }
        out.count = 0;
        const auto t0 = std::chrono::steady_clock::now();
        VqSORTProcess(handle, &in, &out);
        busy += std::chrono::steady_clock::now() - t0;
        if (!static_cast<SORTracker*>(handle)->IsReady()) {
            result->error = "the tracker failed at frame " + std::to_string(frame);
            VqSORTDeinit(handle);
            return false;
        }

        for (int k = 0; k < out.count; ++k) {
            const BBox& b = out.boxes[k];
            const int slot = b.id;
            const bool started = TrackStartedNow(handle, slot);
            const long uid = remap.Map(slot, started);
            if (uid == 0 || b.attribute < 0 || b.attribute >= in.count) {
                result->error =
                    "the tracker returned a box it was not given at frame " + std::to_string(frame);
                VqSORTDeinit(handle);
                return false;
            }
            // The output box is the detection's own (the tracker copies coordinates bit for
            // bit), so the row keeps the detection's numbers exactly as the file wrote them.
            MotRow row = dets[static_cast<size_t>(kept[static_cast<size_t>(b.attribute)])];
            if (!SameBox(b, in.boxes[b.attribute])) {
                row.left = b.left;
                row.top = b.top;
                row.width = static_cast<double>(b.right) - b.left;
                row.height = static_cast<double>(b.bottom) - b.top;
            }
            row.frame = frame;
            row.id = uid;
            row.line = 0;
            const bool confirmed = TrackConfirmed(handle, slot);
            if (static_cast<size_t>(uid) >= confirmed_uid.size())
                confirmed_uid.resize(static_cast<size_t>(uid) + 1, 0);
            if (confirmed) confirmed_uid[static_cast<size_t>(uid)] = 1;

            if (options.emit == Emit::kAll) {
                result->rows.push_back(row);
                continue;
            }
            if (started) pending_count[slot] = 0;
            if (confirmed) {
                for (int p = 0; p < pending_count[slot]; ++p)
                    result->rows.push_back(pending[slot][p]);
                pending_count[slot] = 0;
                result->rows.push_back(row);
            } else if (pending_count[slot] < kTentativeBoxes) {
                pending[slot][pending_count[slot]++] = row;
            }
        }
        if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
    }
    VqSORTDeinit(handle);

    result->tracking_seconds = std::chrono::duration<double>(busy).count();
    for (char c : confirmed_uid) result->confirmed_tracks += c;
    result->tracks = CompactIds(&result->rows);
    if (options.smooth) SmoothTracks(&result->rows);
    return true;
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
