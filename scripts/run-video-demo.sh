#!/usr/bin/env bash
# The video demo: people found, tracked and drawn on a real video (vtest.avi, out of Debian's
# opencv-doc package), scored against the MOT15 ground truth of the same footage when it is
# there. Usage: bash scripts/run-video-demo.sh [OUT [vqsort-video options...]]
# (OUT defaults to build/vqsort-video-demo). $VQSORT_MOT_DIR is the MOT15 folder that holds
# PETS09-S2L1 (default ../shared/data/mot15 beside the checkout).
set -euo pipefail
start=$SECONDS
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/vqsort-video-demo}
[ $# -gt 0 ] && shift

# The build's packages, then OpenCV for Python.
bash "$root/scripts/setup.sh"
bash "$root/scripts/setup.sh" "$root/scripts/packages-video.txt"

# The library and the tool alone: the tests are not needed here.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target VqSORTtracking vqsort-track >/dev/null

# The package, with its copy of the library, in a venv of Debian's interpreter (which sees
# Debian's numpy and OpenCV).
venv=$build/vqsort-video-venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
VQSORT_LIBRARY=$build/libVqSORTtracking.so "$venv/bin/pip" install -q --no-build-isolation \
  --no-index --no-deps "$root/python"

# The video, unpacked out of opencv-doc into the build's cache (once; the package file is
# deleted and never installed).
cache=$build/video-cache
if ! video=$("$venv/bin/python" -m vqsort.video_sample "$cache" 2>/dev/null); then
  # A fresh machine may not have the package lists yet.
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else sudo apt-get update -qq; fi
  video=$("$venv/bin/python" -m vqsort.video_sample "$cache")
fi

mot=${VQSORT_MOT_DIR:-$root/../shared/data/mot15}
gt=()
for g in "$mot/PETS09-S2L1/gt/gt.txt" "$mot/PETS09-S2L1/gt.txt"; do
  if [ -f "$g" ]; then gt=(--gt "$g"); break; fi
done
[ ${#gt[@]} -gt 0 ] || echo "run-video-demo: no PETS09-S2L1 ground truth under $mot: no scores"

"$venv/bin/vqsort-video" "$video" --out "$out" --tool "$build/tools/vqsort-track/vqsort-track" \
  "${gt[@]}" "$@"
echo "run-video-demo: the pictures: $out/contact_sheet.png and $out/annotated.mp4 ($((SECONDS - start)) s)"
