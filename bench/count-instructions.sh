#!/bin/bash
# Instructions per vqsort_update call, counted by callgrind (inclusive, default options), for
# the MOT15 sequences, the flickering crowd of 100 and the steady scene of 100; the presets too
# where the library has them. Counts repeat exactly from run to run.
#
#   bench/count-instructions.sh [BUILD_DIR [MOT_ROOT]]
#
# BUILD_DIR holds bench/vqsort_count (default build-bench, where scripts/run-bench.sh builds);
# MOT_ROOT the sequence folders, each with its det.txt (default $VQSORT_MOT_DIR, else
# ../shared/data/mot15 beside the repository). LD_LIBRARY_PATH may point the driver at another
# build of the library, to count the same scenes before and after a change.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
mot=${2:-${VQSORT_MOT_DIR:-$here/../shared/data/mot15}}
driver=$build/bench/vqsort_count
# The crowd: 100 objects, each detected with probability 0.5, over this many frames.
crowd_frames=512
# The steady scene: its 256 frames forward and back.
steady_frames=512
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

[ -x "$driver" ] || { echo "no $driver: build the vqsort_count target first" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "valgrind is not installed" >&2; exit 1; }
# Whether the library the driver loads has the presets.
presets=no
if nm -D "$(ldd "$driver" | awk '/libVqSORTtracking/ { print $3 }')" 2> /dev/null |
    grep -q vqsort_options_preset; then
    presets=yes
fi

# count NAME ARGS...: instructions per call over one run of the driver.
count() {
    local name=$1
    shift
    local calls
    calls=$(valgrind --tool=callgrind --toggle-collect=vqsort_update \
        --callgrind-out-file="$out/$name.out" "$driver" "$@" 2> /dev/null)
    local ir
    ir=$(awk '/^summary:/ { print $2 }' "$out/$name.out")
    awk -v n="$name" -v ir="$ir" -v c="$calls" \
        'BEGIN { printf "%-26s %8d calls %12d instructions %9.0f per call\n", n, c, ir, ir / c }'
}

# worst NAME ARGS...: the mean and the most expensive call, one dump per call.
worst() {
    local name=$1
    shift
    valgrind --tool=callgrind --toggle-collect=vqsort_update --dump-after=vqsort_update \
        --callgrind-out-file="$out/$name.each" "$driver" "$@" > /dev/null 2> /dev/null
    for f in "$out/$name.each"*; do awk '/^(summary|totals):/ { print $2; exit }' "$f"; done |
        awk -v n="$name" '$1 > 0 { s += $1; c += 1; if ($1 > m) m = $1 }
            END { printf "%-26s %8d calls  mean %9.0f  worst %9.0f  worst/mean %.2f\n",
                  n, c, s / c, m, m / (s / c) }'
}

if [ -d "$mot" ]; then
    seqs=()
    for d in "$mot"/*/; do [ -f "$d/det.txt" ] && seqs+=("${d%/}"); done
    tuning=()
    for s in ADL-Rundle-6 ETH-Bahnhof ETH-Sunnyday KITTI-17 TUD-Campus Venice-2; do
        [ -f "$mot/$s/det.txt" ] && tuning+=("$mot/$s")
    done
    if [ ${#seqs[@]} -gt 0 ]; then
        count mot15_all mot "${seqs[@]}"
        count mot15_all_motion --motion mot "${seqs[@]}"
        # The matching options of the presets (a library older than them has none).
        if [ "$presets" = yes ]; then
            count mot15_all_preset_mot --preset mot mot "${seqs[@]}"
            count mot15_all_preset_general --preset general mot "${seqs[@]}"
        fi
    fi
    if [ ${#tuning[@]} -gt 0 ]; then
        count mot15_tuning mot "${tuning[@]}"
        [ "$presets" = yes ] && count mot15_tuning_preset_mot --preset mot mot "${tuning[@]}"
    fi
else
    echo "no MOT15 folder at $mot: MOT15 skipped" >&2
fi
count crowd100_flicker crowd 100 0.5 $crowd_frames
count crowd100_flicker_wide crowd 100 0.5 $crowd_frames 1000
# The steady scene: 100 objects over a full HD frame, each seen in every frame.
count steady100 steady 100 $steady_frames
if [ "$presets" = yes ]; then
    for p in mot general; do
        count steady100_preset_$p --preset $p steady 100 $steady_frames
        count crowd100_flicker_wide_preset_$p --preset $p crowd 100 0.5 $crowd_frames 1000
    done
fi
worst crowd100_flicker crowd 100 0.5 $crowd_frames
worst crowd100_flicker_wide crowd 100 0.5 $crowd_frames 1000
