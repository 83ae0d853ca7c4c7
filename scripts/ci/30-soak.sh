#!/usr/bin/env bash
# CI lane: the soak test for a million frames of seeded random scenes through one handle, in
# the plain build of scripts/run-tests.sh (built here when it is missing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Cheap when everything is installed; lets the lane run on its own on a fresh machine.
bash "$root/scripts/setup.sh" >/dev/null
build=${BUILD_DIR:-$root/build}
if [ ! -x "$build/tests/vqsort_tests" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vqsort_tests
fi
VQSORT_SOAK_FRAMES=${VQSORT_SOAK_FRAMES:-1000000} "$build/tests/vqsort_tests" --gtest_filter='Soak.*'
