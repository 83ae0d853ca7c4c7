#!/usr/bin/env bash
# CI lane: vqsort-video with OpenCV installed. Its tests on a clip of the sample video (which
# the plain test run skips without OpenCV), then the video demo, held to its targets when the
# MOT15 ground truth is there: MOTA >= 58, IDF1 >= 50, the tracker under 1 % of the frame time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/run-video-demo.sh" "$build/vqsort-video-demo"
ctest --test-dir "$build" -R '^Python\.Video$' --output-on-failure
/usr/bin/python3 - "$build/vqsort-video-demo/summary.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
failed = []
if s["frames"] != 795:
    failed.append(f"frames {s['frames']}, not 795")
if s["tracker_share_percent"] >= 1:
    failed.append(f"the tracker takes {s['tracker_share_percent']:.3f} % of the frame time")
scores = s.get("scores")
if scores is None:
    print("video lane: no PETS09-S2L1 ground truth here; scores not checked")
else:
    if scores["MOTA"] < 58:
        failed.append(f"MOTA {scores['MOTA']} < 58")
    if scores["IDF1"] < 50:
        failed.append(f"IDF1 {scores['IDF1']} < 50")
    print(f"video lane: MOTA {scores['MOTA']}, IDF1 {scores['IDF1']}, HOTA {scores.get('HOTA')}")
if failed:
    sys.exit("video lane: " + "; ".join(failed))
PY
