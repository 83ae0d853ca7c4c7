// The synthetic scene and its ground-truth score.
#include "demo_scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace vqtrack {

namespace {

// A waypoint of an object's path: where its box centre is at a frame. Between waypoints the
// object moves in a straight line at constant speed; two waypoints at one place make it stand.
struct Waypoint {
    long frame;
    double x;
    double y;
};

constexpr int kMaxWaypoints = 5;

struct ObjectPath {
    double width;
    double height;
    int count;
    Waypoint at[kMaxWaypoints];
};

// Centre positions may lie off the 640 x 360 canvas: there the object has left the picture.
const ObjectPath kObjects[] = {
    // 1, 2: cross each other head-on, at nearly the same height.
    {26, 64, 2, {{1, -20, 110}, {200, 660, 110}}},
    {24, 60, 2, {{20, 660, 126}, {220, -20, 126}}},
    // 3: walks in, stands for 80 frames, walks on.
    {30, 72, 4, {{1, 100, 250}, {80, 300, 250}, {160, 300, 250}, {260, 560, 228}}},
    // 4: leaves at the right edge and comes back after about 45 frames, too long to keep a track.
    {28, 68, 4, {{1, 450, 300}, {60, 660, 300}, {100, 660, 292}, {200, 400, 292}}},
    // 5: leaves at the top and comes back at almost the same place after about 25 frames.
    {24, 60, 4, {{1, 200, 200}, {40, 200, -30}, {55, 205, -30}, {100, 205, 170}}},
    // 6: top to bottom.
    {22, 56, 2, {{30, 520, -30}, {250, 520, 390}}},
    // 7, 8: the two diagonals, crossing in the middle at frame 150.
    {26, 66, 2, {{1, -20, 20}, {300, 660, 340}}},
    {26, 66, 2, {{1, 660, 20}, {300, -20, 340}}},
    // 9: wanders slowly about the top centre.
    {20, 50, 4, {{1, 320, 36}, {100, 380, 44}, {200, 330, 50}, {300, 390, 40}}},
    // 10: stands for 120 frames, then walks off to the right.
    {32, 80, 3, {{1, 60, 320}, {120, 60, 320}, {300, 300, 330}}},
    // 11: enters from the left half-way through.
    {24, 62, 2, {{150, -20, 180}, {300, 400, 200}}},
    // 12: runs across fast, right to left, through 11's path.
    {26, 64, 2, {{100, 660, 176}, {180, -20, 176}}},
};
constexpr int kObjectCount = sizeof(kObjects) / sizeof(kObjects[0]);

// The simulated detector.
constexpr double kMissRate = 0.07;
constexpr double kJitterPixels = 1.5;     // centre, at most, each way
constexpr double kJitterSize = 0.04;      // share of the width and of the height, at most
constexpr double kConfLow = 0.55;         // true detections score in [kConfLow, 1)
constexpr double kFalseAlarmRate = 0.12;  // per frame
constexpr double kFalseConfLow = 0.30;
constexpr double kFalseConfSpan = 0.40;
constexpr double kFalseMinWidth = 20, kFalseWidthSpan = 20;
constexpr double kFalseMinHeight = 50, kFalseHeightSpan = 40;
constexpr double kDecimals = 100.0;  // coordinates are written with two decimals

double Round2(double v) {
    return std::round(v * kDecimals) / kDecimals;
}

// Where object k is at `frame`; false outside its first and last waypoint.
bool PositionAt(const ObjectPath& p, long frame, double* x, double* y) {
    if (frame < p.at[0].frame || frame > p.at[p.count - 1].frame) return false;
    for (int i = 0; i + 1 < p.count; ++i) {
        const Waypoint& a = p.at[i];
        const Waypoint& b = p.at[i + 1];
        if (frame > b.frame) continue;
        const double t = b.frame == a.frame ? 1.0
                                            : static_cast<double>(frame - a.frame) /
                                                  static_cast<double>(b.frame - a.frame);
        *x = a.x + (b.x - a.x) * t;
        *y = a.y + (b.y - a.y) * t;
        return true;
    }
    *x = p.at[p.count - 1].x;
    *y = p.at[p.count - 1].y;
    return true;
}

// In the picture: the centre lies on the canvas.
bool Visible(double x, double y) {
    return x >= 0 && x < kDemoWidth && y >= 0 && y < kDemoHeight;
}

MotRow Box(long frame, long id, double cx, double cy, double w, double h, double conf) {
    // MOT boxes are 1-based: the canvas pixel column 0 is coordinate 1.
    return MotRow{frame,
                  id,
                  Round2(cx - w * 0.5 + 1.0),
                  Round2(cy - h * 0.5 + 1.0),
                  Round2(w),
                  Round2(h),
                  Round2(conf),
                  0};
}

// Symmetric jitter in [-amp, amp], heavier in the middle (the sum of two uniforms).
double Jitter(DemoRng* rng, double amp) {
    return (rng->Uniform() + rng->Uniform() - 1.0) * amp;
}

}  // namespace

int DemoObjectCount() {
    return kObjectCount;
}

DemoScene MakeDemoScene(uint64_t seed) {
    DemoScene s;
    s.info = SeqInfo{"vqsort-demo", kDemoFrames, kDemoWidth, kDemoHeight, kDemoFrameRate};
    s.false_alarms = 0;
    DemoRng rng(seed);
    std::vector<MotRow> frame_dets;
    for (long f = 1; f <= kDemoFrames; ++f) {
        frame_dets.clear();
        for (int k = 0; k < kObjectCount; ++k) {
            const ObjectPath& p = kObjects[k];
            double x, y;
            if (!PositionAt(p, f, &x, &y) || !Visible(x, y)) continue;
            s.truth.push_back(Box(f, k + 1, x, y, p.width, p.height, 1.0));
            // Every visible object draws the same number of values, missed or not, so a miss
            // does not shift the jitter of the objects after it.
            const double miss = rng.Uniform();
            const double jx = Jitter(&rng, kJitterPixels), jy = Jitter(&rng, kJitterPixels);
            const double jw = Jitter(&rng, kJitterSize), jh = Jitter(&rng, kJitterSize);
            const double conf = kConfLow + (1.0 - kConfLow) * rng.Uniform();
            if (miss < kMissRate) continue;
            frame_dets.push_back(
                Box(f, -1, x + jx, y + jy, p.width * (1.0 + jw), p.height * (1.0 + jh), conf));
        }
        if (rng.Uniform() < kFalseAlarmRate) {
            const double w = kFalseMinWidth + kFalseWidthSpan * rng.Uniform();
            const double h = kFalseMinHeight + kFalseHeightSpan * rng.Uniform();
            const double x = kDemoWidth * rng.Uniform();
            const double y = kDemoHeight * rng.Uniform();
            const double conf = kFalseConfLow + kFalseConfSpan * rng.Uniform();
            frame_dets.push_back(Box(f, -1, x, y, w, h, conf));
            s.false_alarms += 1;
        }
        // A detector lists its boxes by score.
        std::stable_sort(frame_dets.begin(), frame_dets.end(),
                         [](const MotRow& a, const MotRow& b) { return a.conf > b.conf; });
        s.detections.insert(s.detections.end(), frame_dets.begin(), frame_dets.end());
    }
    return s;
}

DemoSummary Summarise(const std::vector<MotRow>& truth, const std::vector<MotRow>& result) {
    DemoSummary s{};
    std::map<long, std::vector<const MotRow*>> truth_by_frame, result_by_frame;
    std::set<long> objects, tracks;
    for (const MotRow& r : truth) {
        truth_by_frame[r.frame].push_back(&r);
        objects.insert(r.id);
    }
    for (const MotRow& r : result) {
        result_by_frame[r.frame].push_back(&r);
        tracks.insert(r.id);
    }
    s.objects = static_cast<long>(objects.size());
    s.tracks = static_cast<long>(tracks.size());
    s.truth_boxes = static_cast<long>(truth.size());

    std::map<long, std::set<long>> ids_of_object;
    std::map<long, long> last_id;
    struct Pair {
        double iou;
        size_t t, r;
    };
    for (const auto& fr : truth_by_frame) {
        const std::vector<const MotRow*>& gts = fr.second;
        const std::vector<const MotRow*>& res = result_by_frame[fr.first];
        std::vector<Pair> pairs;
        for (size_t t = 0; t < gts.size(); ++t)
            for (size_t r = 0; r < res.size(); ++r) {
                const double iou = BoxIoU(*gts[t], *res[r]);
                if (iou >= kCoverIoU) pairs.push_back(Pair{iou, t, r});
            }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
        std::vector<char> t_used(gts.size(), 0), r_used(res.size(), 0);
        for (const Pair& p : pairs) {
            if (t_used[p.t] || r_used[p.r]) continue;
            t_used[p.t] = r_used[p.r] = 1;
            const long object = gts[p.t]->id;
            const long id = res[p.r]->id;
            s.covered_boxes += 1;
            ids_of_object[object].insert(id);
            auto last = last_id.find(object);
            if (last != last_id.end() && last->second != id) s.id_switches += 1;
            last_id[object] = id;
        }
    }
    for (const auto& o : ids_of_object)
        if (o.second.size() == 1) s.kept_one_id += 1;
    return s;
}

}  // namespace vqtrack
