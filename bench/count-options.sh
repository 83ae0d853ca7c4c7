#!/bin/bash
# Instructions per call of the predict step and of the newer options, counted by callgrind
# (inclusive), on spread-out objects. Counts repeat exactly from run to run.
#
#   bench/count-options.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/vqsort_count_options (default build-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
driver=$build/bench/vqsort_count_options
rounds=200
frames=512
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

[ -x "$driver" ] || { echo "no $driver: build the vqsort_count_options target first" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# count NAME FUNCTION ARGS...: instructions per call of FUNCTION over one run of the driver.
count() {
    local name=$1 function=$2
    shift 2
    local calls
    calls=$(valgrind --tool=callgrind --toggle-collect="$function" \
        --callgrind-out-file="$out/$name.out" "$driver" "$@" 2> /dev/null)
    local ir
    ir=$(awk '/^summary:/ { print $2 }' "$out/$name.out")
    awk -v n="$name" -v ir="$ir" -v c="$calls" \
        'BEGIN { printf "%-34s %8d calls %12d instructions %9.0f per call\n", n, c, ir, ir / c }'
}

# A predicted frame against an empty frame, 100 and 20 live Confirmed tracks.
for n in 100 20; do
    count "predict_${n}" CountedPredict predict $n $rounds
    count "empty_update_${n}" CountedEmpty empty $n $rounds
    count "predict_${n}_motion" CountedPredict --motion predict $n $rounds
    count "empty_update_${n}_motion" CountedEmpty --motion empty $n $rounds
    count "predict_${n}_scaled_noise" CountedPredict --motion --scaled-noise predict $n $rounds
    count "empty_update_${n}_scaled_noise" CountedEmpty --motion --scaled-noise empty $n $rounds
done
# Frames of 100 spread-out objects, each detected with probability 0.8.
count update_motion CountedUpdate --motion update 100 0.8 $frames
count update_motion_scaled_noise CountedUpdate --motion --scaled-noise update 100 0.8 $frames
count update_mot CountedUpdate --preset mot update 100 0.8 $frames
count update_mot_scaled_noise CountedUpdate --preset mot --scaled-noise update 100 0.8 $frames
count update_mot_recover_15 CountedUpdate --preset mot --recover 15 --recover-score -0.2 \
    update 100 0.8 $frames
count update_mot_coast_damping CountedUpdate --preset mot --coast-damping 0.98 update 100 0.8 $frames
count update_mot_direction CountedUpdate --preset mot --direction 0.1 update 100 0.8 $frames
