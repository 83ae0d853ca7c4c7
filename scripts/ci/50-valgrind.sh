#!/usr/bin/env bash
# CI lane: valgrind memcheck over the example host program and two runs of vqsort-track on a
# small generated sequence: one with Kalman smoothing, a trajectory picture and the scores, one
# with the tracking options. From the plain build of scripts/run-tests.sh. Any memory error or
# definite / indirect leak fails the lane.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Cheap when everything is installed; lets the lane run on its own on a fresh machine.
bash "$root/scripts/setup.sh" >/dev/null
build=${BUILD_DIR:-$root/build}
if [ ! -x "$build/examples/vqsort_example" ] || [ ! -x "$build/tools/vqsort-track/vqsort-track" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vqsort_example vqsort-track
fi
memcheck=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
          --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
          --track-origins=yes --quiet)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "--- memcheck: vqsort_example"
"${memcheck[@]}" "$build/examples/vqsort_example" >"$work/example.txt" 2>"$work/example.err" || {
  cat "$work/example.err"; exit 1; }
grep -q . "$work/example.txt"

# 60 frames, six objects walking across each other, one of them missed now and then.
awk 'BEGIN {
  for (f = 1; f <= 60; ++f)
    for (k = 0; k < 6; ++k) {
      if (k == 5 && f % 7 == 0) continue
      x = 20 + k * 90 + (k % 2 ? -4 : 4) * f; y = 40 + k * 25 + f
      printf "%d,-1,%.2f,%.2f,%d,%d,%.2f\n", f, x, y, 40 + 4 * k, 90, 0.5 + k / 20
    }
}' >"$work/det.txt"
# Its ground truth: every object in every frame.
awk 'BEGIN {
  for (f = 1; f <= 60; ++f)
    for (k = 0; k < 6; ++k) {
      x = 20 + k * 90 + (k % 2 ? -4 : 4) * f; y = 40 + k * 25 + f
      printf "%d,%d,%.2f,%.2f,%d,%d,1,1,1\n", f, k + 1, x, y, 40 + 4 * k, 90
    }
}' >"$work/gt.txt"

echo "--- memcheck: vqsort-track"
"${memcheck[@]}" "$build/tools/vqsort-track/vqsort-track" --det "$work/det.txt" \
  --out "$work/result.txt" --smooth --render "$work/render" --gt "$work/gt.txt" \
  --metrics-json "$work/metrics.json" >"$work/track.txt" \
  2>"$work/track.err" || { cat "$work/track.err"; exit 1; }
test -s "$work/result.txt"
grep -q '"overall": {"MOTA": ' "$work/metrics.json"
ls "$work/render" | grep -q '\.bmp$'

echo "--- memcheck: vqsort-track with the tracking options (motion filters, a short cascade)"
"${memcheck[@]}" "$build/tools/vqsort-track/vqsort-track" --det "$work/det.txt" \
  --out "$work/result-options.txt" --motion --max-age 5 --confirm-hits 2 --emit confirmed \
  >"$work/track-options.txt" 2>"$work/track-options.err" || { cat "$work/track-options.err"; exit 1; }
test -s "$work/result-options.txt"
echo "valgrind: no errors, no leaks"
