#!/usr/bin/env bash
# Set up, build and run the main job on its built-in synthetic scene.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
# The built-in scene: det.txt, gt.txt, the tracking result, its trajectory picture and a summary,
# all in $build/vqsort-demo. Further arguments go to the tool (for example --frames, --smooth).
"$build/tools/vqsort-track/vqsort-track" --demo "$build/vqsort-demo" "$@"
