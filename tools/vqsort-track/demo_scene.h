// The built-in scene: a dozen objects crossing, stopping, leaving and re-entering, seen by a
// simulated detector with jitter, misses and false alarms; and the score of a result against
// its ground truth.
#ifndef VQSORT_TRACK_DEMO_SCENE_H
#define VQSORT_TRACK_DEMO_SCENE_H

#include <cstdint>
#include <vector>

#include "SplitMix64.h"
#include "mot_io.h"

namespace vqtrack {

constexpr uint64_t kDemoSeed = 20150401;
constexpr int kDemoWidth = 640;
constexpr int kDemoHeight = 360;
constexpr long kDemoFrames = 300;
constexpr int kDemoFrameRate = 25;
// A result box covers a ground-truth box at this IoU or more (the usual evaluation threshold).
constexpr double kCoverIoU = 0.5;

// The scene's random numbers: splitmix64, the same on every platform and standard library.
using DemoRng = splitmix64::SplitMix64;

struct DemoScene {
    SeqInfo info;
    std::vector<MotRow> detections;  // by frame; id -1
    std::vector<MotRow> truth;       // by frame; id = object, 1 to kDemoObjects
    long false_alarms;
};

// The scene for `seed` (kDemoSeed gives the one shown in docs/tool.md); any seed gives the same
// objects' paths with other jitter, misses and false alarms. Coordinates have two decimals.
DemoScene MakeDemoScene(uint64_t seed);
int DemoObjectCount();

struct DemoSummary {
    long objects;      // distinct ground-truth ids
    long tracks;       // distinct result ids
    long kept_one_id;  // objects whose covered boxes all carry one and the same result id
    long truth_boxes;
    long covered_boxes;  // ground-truth boxes covered by a result box of their frame
    long id_switches;    // changes of an object's covering id from one covered box to the next
};

// Pairs result and ground-truth boxes frame by frame, greedily by IoU (highest first, ties by
// line order) at kCoverIoU or more, each box in at most one pair.
DemoSummary Summarise(const std::vector<MotRow>& truth, const std::vector<MotRow>& result);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_DEMO_SCENE_H
