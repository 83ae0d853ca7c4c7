#!/usr/bin/python3
"""Per-frame cost of vqsort.Tracker.update, and what the binding adds to the C call.

    VQSORT_LIBRARY=build-bench/libVqSORTtracking.so /usr/bin/python3 python/bench_update.py

For 1, 10 and 100 objects walking steadily (every track lives throughout), the same frames run
through three loops, interleaved and repeated, the best repetition kept:

- update: ``Tracker.update(dets)`` on (N, 5) float64 arrays, the (M, 8) result built;
- C call: ``vqsort_update`` called through ctypes on detection records filled beforehand, on a
  handle of its own (the tracker's work plus the foreign call, no conversion);
- ctypes: a call of ``vqsort_next_uid`` (what any foreign call costs from Python).

The binding's overhead is update minus C call. Then, over the MOTChallenge sequences in
``../shared/data/mot15`` next to the repository (or $VQSORT_MOT_DIR) when present, the
per-frame time of update and of the C call over every frame of every sequence (detection files
read beforehand with vqsort.mot.read_det).
"""

from __future__ import annotations

import argparse
import glob
import os
import sys
import time
from pathlib import Path
from typing import Callable, List, Sequence

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vqsort  # noqa: E402
from vqsort import _library as L  # noqa: E402
from vqsort import mot  # noqa: E402

TARGET_OVERHEAD_US = 15.0  # binding overhead at 10 detections
TARGET_MOT_US = 50.0  # per MOTChallenge frame, binding included
# Frames timed at a time: short enough that most chunks run uninterrupted on a busy machine.
CHUNK = 50
REPO = Path(__file__).resolve().parents[1]


def walking_scene(objects: int, frames: int, seed: int = 1) -> List[np.ndarray]:
    """Objects on a grid moving one pixel a frame with a little jitter: boxes overlap their own
    last box, never another's."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(objects)))
    cell = np.array([[100.0 * (k % side), 120.0 * (k // side)] for k in range(objects)])
    out = []
    for f in range(frames):
        xy = cell + f * 0.5 + rng.normal(0, 0.3, (objects, 2))
        d = np.empty((objects, 5))
        d[:, 0:2] = xy
        d[:, 2:4] = xy + [40.0, 80.0]
        d[:, 4] = rng.uniform(0.5, 1.0, objects)
        out.append(d)
    return out


def c_records(frames: Sequence[np.ndarray]) -> List[np.ndarray]:
    recs = []
    for d in frames:
        r = np.zeros(len(d), np.dtype(L.Detection))
        for k, name in enumerate(("left", "top", "right", "bottom", "confidence")):
            r[name] = d[:, k]
        recs.append(r)
    return recs


def loop_update(frames: Sequence[np.ndarray]) -> Callable[[int, int], float]:
    tracker = vqsort.Tracker()

    def run(lo: int, hi: int) -> float:
        update = tracker.update
        chunk = frames[lo:hi]
        t0 = time.perf_counter()
        for d in chunk:
            update(d)
        return time.perf_counter() - t0

    return run


def loop_c(frames: Sequence[np.ndarray]) -> Callable[[int, int], float]:
    lib = L.library().lib
    handle = lib.vqsort_create(None)
    recs = c_records(frames)
    calls = [(r.ctypes.data if len(r) else None, len(r)) for r in recs]
    out = np.zeros(L.MAX_DETECTIONS, np.dtype(L.TrackRecord))
    out_ptr = out.ctypes.data

    def run(lo: int, hi: int) -> float:
        update = lib.vqsort_update
        chunk = calls[lo:hi]
        t0 = time.perf_counter()
        for ptr, n in chunk:
            update(handle, ptr, n, out_ptr, L.MAX_DETECTIONS)
        return time.perf_counter() - t0

    run.keep = (recs, out)  # type: ignore[attr-defined]
    return run


def loop_ctypes() -> Callable[[int, int], float]:
    lib = L.library().lib
    handle = lib.vqsort_create(None)

    def run(lo: int, hi: int) -> float:
        next_uid = lib.vqsort_next_uid
        t0 = time.perf_counter()
        for _ in range(hi - lo):
            next_uid(handle)
        return time.perf_counter() - t0

    return run


def per_frame(loops: Sequence[Callable[[int, int], float]], frames: int, rounds: int,
              chunk: int) -> List[List[float]]:
    """Microseconds per frame of each loop, one figure per chunk of frames: the loops take turns
    chunk by chunk, so that each pair of figures saw the same machine."""
    times: List[List[float]] = [[] for _ in loops]
    for _ in range(rounds):
        for lo in range(0, frames, chunk):
            hi = min(frames, lo + chunk)
            for i, loop in enumerate(loops):
                times[i].append(loop(lo, hi) / (hi - lo) * 1e6)
    return times


def median(values: Sequence[float]) -> float:
    return float(np.median(values))


def sequence_mean(times: Sequence[float], frames: int) -> float:
    """Per-frame time over a whole sequence from per_frame's figures: each chunk's median over
    the rounds, weighted by the chunk's frames."""
    sizes = [min(CHUNK, frames - lo) for lo in range(0, frames, CHUNK)]
    by_chunk = np.reshape(times, (-1, len(sizes)))
    return float(np.dot(np.median(by_chunk, axis=0), sizes) / frames)


def mot_sequences(root: str) -> List[str]:
    found = []
    for seq in sorted(glob.glob(os.path.join(root, "*"))):
        for det in (os.path.join(seq, "det", "det.txt"), os.path.join(seq, "det.txt")):
            if os.path.isfile(det):
                found.append(det)
                break
    return found


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=2000, help="frames per synthetic scene")
    ap.add_argument("--repeats", type=int, default=5, help="rounds over the frames")
    args = ap.parse_args()

    print(f"vqsort {vqsort.__version__}, library {vqsort.library_path()}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    print()
    print(f"{'detections':>10} {'update us':>10} {'C call us':>10} {'overhead us':>12} "
          f"{'ctypes us':>10}")
    results = {}
    for n in (1, 10, 100):
        frames = walking_scene(n, args.frames)
        upd, c, bare = per_frame([loop_update(frames), loop_c(frames), loop_ctypes()],
                                 args.frames, args.repeats, CHUNK)
        # The overhead of each chunk against the C call on the same chunk, then the median:
        # a chunk that another process interrupted falls out.
        results[n] = median(np.subtract(upd, c))
        print(f"{n:>10} {median(upd):>10.2f} {median(c):>10.2f} {results[n]:>12.2f} "
              f"{median(bare):>10.2f}")
    ok = results[10] <= TARGET_OVERHEAD_US
    print(f"target: overhead at 10 detections <= {TARGET_OVERHEAD_US:g} us: "
          f"{results[10]:.2f} us {'PASS' if ok else 'FAIL'}")

    root = os.environ.get("VQSORT_MOT_DIR") or str(REPO.parent / "shared" / "data" / "mot15")
    dets = mot_sequences(root)
    if not dets:
        print(f"\nMOTChallenge: no sequences under {root}; skipped")
        return 0 if ok else 1
    print(f"\nMOTChallenge sequences under {root}:")
    print(f"{'sequence':<16} {'frames':>7} {'dets/frame':>10} {'update us':>10} {'C call us':>10}")
    total_frames, total_update, total_c = 0, 0.0, 0.0
    for det in dets:
        frames = mot.read_det(det)
        n = len(frames)
        upd, c = per_frame([loop_update(frames), loop_c(frames)], n, args.repeats, CHUNK)
        upd, c = sequence_mean(upd, n), sequence_mean(c, n)
        name = Path(det).parent.name
        if name == "det":
            name = Path(det).parent.parent.name
        per = sum(len(f) for f in frames) / max(n, 1)
        print(f"{name:<16} {n:>7} {per:>10.1f} {upd:>10.2f} {c:>10.2f}")
        total_frames += n
        total_update += upd * n
        total_c += c * n
    mean_update = total_update / total_frames
    mean_c = total_c / total_frames
    print(f"{'all':<16} {total_frames:>7} {'':>10} {mean_update:>10.2f} {mean_c:>10.2f}")
    mot_ok = mean_update < TARGET_MOT_US
    print(f"target: MOTChallenge frame with the binding < {TARGET_MOT_US:g} us: "
          f"{mean_update:.2f} us {'PASS' if mot_ok else 'FAIL'}")
    return 0 if ok and mot_ok else 1


if __name__ == "__main__":
    sys.exit(main())
