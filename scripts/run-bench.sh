#!/usr/bin/env bash
# Set up, build in Release and run the benchmarks. The console report (with the summary of
# ratios and targets at its end) goes to report.txt, every repetition to results.json, both in
# $BENCH_OUT (default: <build>/bench-results). Extra arguments go to the benchmark binary,
# e.g. --benchmark_filter=frame.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQSORT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vqsort_bench >/dev/null
out=${BENCH_OUT:-$build/bench-results}
mkdir -p "$out"
cd "$out"
VQSORT_BENCH_DIR="$out/scratch" "$build/bench/vqsort_bench" \
  --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
  --benchmark_display_aggregates_only=true \
  --benchmark_out=results.json --benchmark_out_format=json "$@" | tee report.txt
rm -rf "$out/scratch"
# The Java binding's per-frame overhead over the C call, when a JDK is installed (android/bench).
# The target list is read whole before it is searched: `cmake ... | grep -q` under pipefail
# fails whenever grep stops reading early and cmake dies of the closed pipe.
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
if grep -q '^vqsort_java_bench:' <<<"$targets"; then
  java_report=$(cmake --build "$build" --target vqsort_java_bench 2>&1) || {
    echo "$java_report" >&2; exit 1; }
  grep -v '^\[' <<<"$java_report" | tee -a report.txt || true
fi
# The counting and scaling benchmarks: they print their own verdicts, and a missed target is
# reported rather than ending the script.
cmake --build "$build" -j "$(nproc)" --target vqsort_threads >/dev/null
"$build/bench/vqsort_threads" | tee -a report.txt || echo "run-bench: vqsort_threads missed a target" | tee -a report.txt
# Instructions per vqsort_update on MOT15 and the flickering crowd (callgrind), when valgrind
# is installed.
if command -v valgrind >/dev/null; then
  cmake --build "$build" -j "$(nproc)" --target vqsort_count >/dev/null
  "$root/bench/count-instructions.sh" "$build" | tee -a report.txt
  # vqsort-track: its reader per line at 1x, 4x, 16x, instructions per MOT15 frame of a whole
  # run, and --mot-root with 1 to 8 jobs ($VQSORT_MOT15 names the tree).
  cmake --build "$build" -j "$(nproc)" --target vqsort-track >/dev/null
  python3 "$root/bench/count_tool.py" --tool "$build/tools/vqsort-track/vqsort-track" | tee -a report.txt
fi
# A handle's allocations and resident storage, and the clock reads of quiet and logging
# handles, as the tests count them by interposition (when the tests are built).
if grep -q '^vqsort_tests:' <<<"$targets"; then
  cmake --build "$build" -j "$(nproc)" --target vqsort_tests >/dev/null
  counted=$("$build/tests/vqsort_tests" \
    --gtest_filter='Loads/HandleStorage.*:Handles/ClockReads.*:ClockReads*' 2>&1) ||
    echo "run-bench: a counting test failed" | tee -a report.txt
  grep -E '^\[ handle|^\[  (PASSED|FAILED)' <<<"$counted" | tee -a report.txt || true
fi
echo "run-bench: report in $out/report.txt, all runs in $out/results.json"
