#!/usr/bin/env bash
# CI lane: every libFuzzer target for a bounded time (VQSORT_FUZZ_SECONDS, default 60), starting
# from its committed seed corpus, as many side by side as there are cores. New inputs go to a
# scratch directory, never into the committed corpus; a crash fails the lane and its input is
# printed (base64) and kept under the build directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Cheap when everything is installed; lets the lane run on its own on a fresh machine.
bash "$root/scripts/setup.sh" >/dev/null
build=${FUZZ_BUILD_DIR:-$root/build-robust-fuzz}
seconds=${VQSORT_FUZZ_SECONDS:-60}
targets=(fuzz_frames fuzz_kuhn_munkres fuzz_matrix fuzz_dumps fuzz_mot_io)
cores=$(nproc)
parallel=$(( cores < ${#targets[@]} ? cores : ${#targets[@]} ))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVQSORT_BUILD_FUZZ=ON -DVQSORT_BUILD_TESTS=OFF \
  -DVQSORT_BUILD_BENCH=OFF -DVQSORT_BUILD_TOOLS=OFF -DVQSORT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$cores" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"

run_target() {
  local t=$1
  mkdir -p "$work/$t"
  set +e
  "$build/fuzz/$t" "$work/$t" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    >"$work/$t.log" 2>&1
  echo $? >"$work/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  echo "--- $t: ${seconds}s"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  rc=$(cat "$work/$t.rc")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || true)
  echo "$t: exit $rc, ${runs:-?} inputs"
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 60 "$work/$t.log"
    for a in "$artifacts/$t-"*; do
      [ -e "$a" ] || continue
      echo "reproduce: $build/fuzz/$t $a"
      base64 "$a"
    done
  fi
done
exit "$status"
