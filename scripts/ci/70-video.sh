#!/usr/bin/env bash
# CI lane: vqsort-video with OpenCV installed. Its tests on a clip of the sample video (which
# the plain test run skips without OpenCV), then the video demo, held to its targets when the
# MOT15 ground truth is there: MOTA >= 58, IDF1 >= 50, the tracker under 1 % of the frame time;
# then the demo again with the detector on every second frame (--detect-every 2), whose HOTA
# must be at least 0.97 of the first run's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/run-video-demo.sh" "$build/vqsort-video-demo"
bash "$root/scripts/run-video-demo.sh" "$build/vqsort-video-demo-k2" --detect-every 2
ctest --test-dir "$build" -R '^Python\.Video$' --output-on-failure
/usr/bin/python3 - "$build/vqsort-video-demo/summary.json" "$build/vqsort-video-demo-k2/summary.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
k2 = json.load(open(sys.argv[2]))
failed = []
for run in (s, k2):
    if run["frames"] != 795:
        failed.append(f"frames {run['frames']}, not 795")
if s["tracker_share_percent"] >= 1:
    failed.append(f"the tracker takes {s['tracker_share_percent']:.3f} % of the frame time")
if k2["detect_every"] != 2 or k2["detector_frames"] != 398:
    failed.append(f"--detect-every 2 ran the detector on {k2['detector_frames']} frames, not 398")
scores = s.get("scores")
if scores is None:
    print("video lane: no PETS09-S2L1 ground truth here; scores not checked")
else:
    if scores["MOTA"] < 58:
        failed.append(f"MOTA {scores['MOTA']} < 58")
    if scores["IDF1"] < 50:
        failed.append(f"IDF1 {scores['IDF1']} < 50")
    hota2 = k2["scores"]["HOTA"]
    if hota2 < 0.97 * scores["HOTA"]:
        failed.append(f"--detect-every 2: HOTA {hota2} < 0.97 x {scores['HOTA']}")
    print(f"video lane: MOTA {scores['MOTA']}, IDF1 {scores['IDF1']}, HOTA {scores.get('HOTA')}; "
          f"--detect-every 2: HOTA {hota2}, {k2['processed_fps']:.1f} fps against "
          f"{s['processed_fps']:.1f}")
if failed:
    sys.exit("video lane: " + "; ".join(failed))
PY
