#!/usr/bin/python3
"""What each way of running many sequences costs, and whether threads run in parallel.

    VQSORT_LIBRARY=build-rel/libVqSORTtracking.so /usr/bin/python3 python/bench_batch.py

Over the MOTChallenge sequences in ``../shared/data/mot15`` next to the repository (or
$VQSORT_MOT_DIR):

1. Threads: the sequences, read beforehand, tracked by separate trackers on 1 and on 8 threads,
   once with one ``Tracker.update`` per frame and once with one ``Tracker.track_sequence`` per
   sequence: frames per second over all threads, and the speed-up of 8 threads over 1.
2. The whole-sequence call against the C interface: ``track_sequence`` per frame against the bare
   ``vqsort_track_frames`` on records built beforehand (one ctypes call per sequence, so the
   C interface's own time), and against one ``vqsort_update`` per frame through ctypes.
3. ``vqsort.batch.track_many`` over the sequences replicated to about 100 (files copied into a
   temporary tree): serial, 8 processes, 1 and 8 threads, a Dask LocalCluster of 2 and of 8
   workers; seconds, speed-up over serial, peak memory per worker, and whether every result is
   byte for byte the serial one.

4. The MOT toolkit (``--toolkit``, this section alone): ``track_many`` on threads over the
   sequences replicated to 110 against ``vqsort-track --mot-root --jobs 1`` on the same tree
   (sequences per second, every result byte for byte the tool's), 4 threads against 1; and
   ``vqsort.mot.score_tree`` on the sequences against the common evaluator's metric classes
   (``../shared/reference/score.py``, loaded into this process), with their HOTA, MOTA and IDF1.

Targets: 8 processes >= 5x one; 8 threads >= 4x one thread; the 2-worker Dask cluster
byte-identical to serial; track_sequence at most 1.2x the C interface's time per frame.
Toolkit: 1 thread >= 0.5x the tool's sequences per second; 4 threads >= 2.5x one; scoring >= 20x
faster than the evaluator's classes and equal to them within 0.01 on HOTA, MOTA and IDF1.
"""

from __future__ import annotations

import argparse
import ctypes
import filecmp
import os
import resource
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vqsort  # noqa: E402
from vqsort import _library as L  # noqa: E402
from vqsort import batch, mot  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
TARGET_PROCESSES = 5.0  # 8 processes over 1
TARGET_THREADS = 4.0  # 8 threads over 1
TARGET_SEQUENCE_RATIO = 1.2  # track_sequence over the C interface, per frame
THREADS = 8
# Copies of the MOTChallenge tree that make up the batch (11 sequences x 9 = 99).
COPIES = 9
# Rounds of each timing; the best is kept (the machine is shared).
ROUNDS = 3
# The toolkit's section: copies of the tree (11 x 10 = 110 sequences), the threads compared
# with one, and its targets.
TOOLKIT_COPIES = 10
TOOLKIT_THREADS = 4
TARGET_ONE_THREAD_OVER_TOOL = 0.5
TARGET_TOOLKIT_THREADS = 2.5
TARGET_SCORE_SPEED = 20.0
SCORE_TOLERANCE = 0.01


def mot_dir() -> Path:
    return Path(os.environ.get("VQSORT_MOT_DIR") or REPO.parent / "shared" / "data" / "mot15")


def load(root: Path) -> List[Tuple[str, np.ndarray, List[np.ndarray]]]:
    """(name, track_sequence array, per-frame (N, 5) arrays) of every sequence."""
    out = []
    for name, det in batch.find_sequences(root):
        frames = mot.read_det(det)
        parts = [np.column_stack([np.full(len(d), f), d]) for f, d in enumerate(frames, 1)]
        out.append((name, np.concatenate(parts), frames))
    return out


def best(run: Callable[[], float], rounds: int = ROUNDS) -> float:
    return min(run() for _ in range(rounds))


def on_threads(n: int, work: Callable[[int], None]) -> float:
    """Seconds for n threads each running work(i), started together."""
    gate = threading.Barrier(n + 1)

    def body(i: int) -> None:
        gate.wait()
        work(i)

    ts = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    gate.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def bench_threads(seqs) -> Dict[str, float]:
    frames = sum(len(f) for _, _, f in seqs)

    def per_frame(_: int) -> None:
        with vqsort.Tracker() as t:
            for _, _, fr in seqs:
                t.reset()
                for d in fr:
                    t.update(d)

    def whole(_: int) -> None:
        with vqsort.Tracker() as t:
            for _, s, _ in seqs:
                t.reset()
                t.track_sequence(s)

    lib = L.library().lib
    fn = _declare_track_frames(lib)
    prepared = [c_records(s) for _, s, _ in seqs]
    room = max(p[3] for p in prepared)

    def bare(_: int) -> None:
        # The C call alone on records built beforehand, into one buffer: what the machine
        # gives threads when the binding does nothing around the call.
        h = lib.vqsort_create(None)
        out = np.empty(room, vqsort.TRACK_DTYPE)
        for rec, counts, last, need in prepared:
            lib.vqsort_reset(h)
            fn(h, rec.ctypes.data, counts.ctypes.data, last, out.ctypes.data, need, None)
        lib.vqsort_destroy(h)

    print(f"\n1. Separate trackers on separate threads, every thread all {len(seqs)} sequences "
          f"({frames} frames); frames per second over all threads")
    print(f"| call | 1 thread | {THREADS} threads | speed-up |\n|---|---:|---:|---:|")
    figures = {}
    for label, work in (("update per frame", per_frame), ("track_sequence", whole),
                        ("bare vqsort_track_frames", bare)):
        one = best(lambda: on_threads(1, work))
        many = best(lambda: on_threads(THREADS, work))
        up = THREADS * one / many
        figures[label] = up
        print(f"| {label} | {frames / one:,.0f} | {THREADS * frames / many:,.0f} | {up:.2f}x |")
    return figures


def c_records(seq: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int, int]:
    frame = seq[:, 0].astype(np.int64)
    last = int(frame.max())
    counts = np.bincount(frame, minlength=last + 1)[1:].astype(np.int32)
    rec = np.zeros(len(seq), np.dtype(L.Detection))
    for k, name in enumerate(("left", "top", "right", "bottom", "confidence"), 1):
        rec[name] = seq[:, k]
    return rec, counts, last, int(np.minimum(counts, L.MAX_DETECTIONS).sum())


def _declare_track_frames(lib):
    fn = lib.vqsort_track_frames
    fn.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
                                           ctypes.c_void_p]
    fn.restype = ctypes.c_int64
    return fn


def bench_sequence_call(seqs) -> float:
    lib = L.library().lib
    fn = _declare_track_frames(lib)
    prepared = [c_records(s) for _, s, _ in seqs]
    frames = sum(p[2] for p in prepared)

    def bare() -> float:
        h = lib.vqsort_create(None)
        t0 = time.perf_counter()
        for rec, counts, last, room in prepared:
            lib.vqsort_reset(h)
            out = np.empty(room, vqsort.TRACK_DTYPE)
            fn(h, rec.ctypes.data, counts.ctypes.data, last, out.ctypes.data, room, None)
        dt = time.perf_counter() - t0
        lib.vqsort_destroy(h)
        return dt

    def per_frame_c() -> float:
        h = lib.vqsort_create(None)
        out = np.empty(L.MAX_DETECTIONS, vqsort.TRACK_DTYPE)
        optr = out.ctypes.data
        update = lib.vqsort_update
        t0 = time.perf_counter()
        for rec, counts, _, _ in prepared:
            lib.vqsort_reset(h)
            base = rec.ctypes.data
            at = 0
            for n in counts.tolist():
                update(h, base + 24 * at, n, optr, L.MAX_DETECTIONS)
                at += n
        dt = time.perf_counter() - t0
        lib.vqsort_destroy(h)
        return dt

    def python() -> float:
        with vqsort.Tracker() as t:
            t0 = time.perf_counter()
            for _, s, _ in seqs:
                t.reset()
                t.track_sequence(s)
            return time.perf_counter() - t0

    # Taking turns, many rounds: the three see the same state of the machine.
    rounds = 5 * ROUNDS
    times = {"bare": [], "c": [], "py": []}
    for _ in range(rounds):
        times["bare"].append(bare())
        times["c"].append(per_frame_c())
        times["py"].append(python())
    b, c, p = (min(times[k]) * 1e6 / frames for k in ("bare", "c", "py"))
    print(f"\n2. The whole-sequence call, microseconds per frame over {frames} frames "
          f"(best of {rounds} rounds)")
    print("| vqsort_track_frames (bare) | vqsort_update per frame via ctypes | "
          "Tracker.track_sequence | track_sequence / bare |\n|---:|---:|---:|---:|")
    print(f"| {b:.2f} | {c:.2f} | {p:.2f} | {p / b:.2f}x |")
    return p / b


def replicate(root: Path, into: Path, copies: int) -> int:
    n = 0
    for k in range(copies):
        for name, det in batch.find_sequences(root):
            seq = into / f"{name}-{k}"
            seq.mkdir(parents=True)
            shutil.copyfile(det, seq / "det.txt")
            ini = mot.find_seqinfo(det)
            if ini is not None:
                shutil.copyfile(ini, seq / "seqinfo.ini")
            n += 1
    return n


def peak_mib_children() -> float:
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0


def dask_peak_mib(client) -> float:
    def peak() -> float:
        import resource as r

        return r.getrusage(r.RUSAGE_SELF).ru_maxrss / 1024.0

    return max(client.run(peak).values())


def same_tree(a: Path, b: Path) -> bool:
    names = sorted(os.listdir(a))
    return names == sorted(os.listdir(b)) and all(
        filecmp.cmp(a / n, b / n, shallow=False) for n in names
    )


def bench_batch(root: Path, work: Path) -> Dict[str, float]:
    tree = work / "tree"
    n = replicate(root, tree, COPIES)
    print(f"\n3. vqsort.batch.track_many over {n} sequences (MOT15 x {COPIES}), best of "
          f"{ROUNDS}")
    print("| mode | workers | seconds | speed-up over serial | peak memory per worker (MiB) | "
          "identical to serial |\n|---|---:|---:|---:|---:|---|")
    results: Dict[str, float] = {}
    serial_out = work / "serial"

    def timed(label: str, scheduler, workers: int, out: Path, memory: Callable[[], float]):
        def run() -> float:
            r = batch.track_many(tree, out, scheduler=scheduler, workers=workers, resume=False,
                                 progress=False)
            assert r.ok and len(r.done) == n, r.summary()
            return r.seconds

        t = best(run)
        results[label] = t
        same = "(the reference)" if out == serial_out else str(same_tree(serial_out, out))
        up = results.get("serial", t) / t
        print(f"| {label} | {workers} | {t:.2f} | {up:.2f}x | {memory():.0f} | {same} |")
        return t

    timed("serial", "processes", 1, serial_out, peak_mib_children)
    timed(f"{THREADS} processes", "processes", THREADS, work / "p8", peak_mib_children)
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    timed("1 thread", "threads", 1, work / "t1",
          lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
    timed(f"{THREADS} threads", "threads", THREADS, work / "t8",
          lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
    print(f"(threads share this process: its peak is shown; {rss_before:.0f} MiB before them)")
    try:
        import distributed
    except ImportError:
        print("(Dask: skipped, python3-distributed is not installed)")
        return results
    import dask

    for w in (2, THREADS):
        # The cluster track_many(scheduler="dask") starts, made here to measure its workers.
        with dask.config.set(batch.DASK_WORKER_CONFIG):
            cluster = batch._local_cluster(distributed, w)
        with cluster, distributed.Client(cluster) as client:
            client.run(lambda: vqsort.__version__)  # workers up and the package imported
            timed("Dask LocalCluster", client, w, work / f"dask{w}",
                  lambda: dask_peak_mib(client))
            results[f"dask{w}"] = results.pop("Dask LocalCluster")
            if w == 2:
                results["dask2_identical"] = float(same_tree(serial_out, work / "dask2"))
    return results


def tool_path() -> Path:
    return Path(os.environ.get("VQSORT_TRACK_BIN")
                or REPO / "build" / "tools" / "vqsort-track" / "vqsort-track")


def reference_scorer():
    """The common evaluator's scorer (../shared/reference/score.py), its names as attributes."""
    import runpy
    import types

    path = Path(os.environ.get("VQSORT_REFERENCE_DIR") or REPO.parent / "shared" / "reference"
                ) / "score.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name="reference_score"))


def bench_toolkit(root: Path, work: Path) -> List[str]:
    import subprocess

    tool = tool_path()
    tree = work / "tree"
    n = replicate(root, tree, TOOLKIT_COPIES)
    print(f"\n4. The MOT toolkit: {n} sequences (MOT15 x {TOOLKIT_COPIES}), best of {ROUNDS}")
    tool_out = work / "tool"

    def run_tool() -> float:
        began = time.perf_counter()
        done = subprocess.run([str(tool), "--mot-root", str(tree), "--out", str(tool_out),
                               "--jobs", "1"], capture_output=True, text=True)
        took = time.perf_counter() - began
        assert done.returncode == 0, done.stderr
        return took

    t_tool = best(run_tool)

    def run_tool_jobs() -> float:  # the same with --jobs TOOLKIT_THREADS, for comparison
        began = time.perf_counter()
        done = subprocess.run([str(tool), "--mot-root", str(tree), "--out", str(work / "tool4"),
                               "--jobs", str(TOOLKIT_THREADS)], capture_output=True, text=True)
        took = time.perf_counter() - began
        assert done.returncode == 0, done.stderr
        return took

    t_tool_jobs = best(run_tool_jobs)
    times: Dict[int, float] = {}
    for threads in (1, TOOLKIT_THREADS):
        out = work / f"threads{threads}"

        def run() -> float:
            r = batch.track_many(tree, out, scheduler="threads", workers=threads, resume=False,
                                 progress=False)
            assert r.ok and len(r.done) == n, r.summary()
            return r.seconds

        times[threads] = best(run)
        same = all(filecmp.cmp(tool_out / f"{name}.txt", out / f"{name}.txt", shallow=False)
                   for name in os.listdir(tree))
        assert same, f"track_many on {threads} threads: not the tool's bytes"
    print("| run | seconds | sequences/s | byte-identical to the tool |\n|---|---:|---:|---|")
    print(f"| vqsort-track --mot-root --jobs 1 | {t_tool:.3f} | {n / t_tool:.0f} | (the reference) |")
    print(f"| vqsort-track --mot-root --jobs {TOOLKIT_THREADS} | {t_tool_jobs:.3f} | "
          f"{n / t_tool_jobs:.0f} | (for comparison) |")
    for threads, t in times.items():
        print(f"| track_many, {threads} thread{'s' if threads > 1 else ''} | {t:.3f} | "
              f"{n / t:.0f} | yes |")

    # Scores: the tool's results of the sequences themselves (default options).
    res = work / "scored"
    done = subprocess.run([str(tool), "--mot-root", str(root), "--out", str(res)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    seqs = sorted(name for name, _ in batch.find_sequences(root))
    reference = reference_scorer()
    timed: Dict[str, Tuple[float, dict]] = {}
    for label, score in (
            ("vqsort.mot.score_tree", lambda: mot.score_tree(root, res)),
            ("evaluator's classes", lambda: reference.score_tree(str(root), "mot15",
                                                                 {"overall": seqs}, str(res)))):
        spent = []
        for _ in range(ROUNDS):
            began = time.perf_counter()
            out = score()
            spent.append(time.perf_counter() - began)
        timed[label] = (min(spent), out)
    ours, theirs = timed["vqsort.mot.score_tree"][1], timed["evaluator's classes"][1]
    worst = max(abs(ours[part][key] - theirs[part][key]) if part == "overall" else
                max(abs(ours["sequences"][s][key] - theirs["sequences"][s][key]) for s in seqs)
                for part in ("overall", "sequences") for key in ("HOTA", "MOTA", "IDF1"))
    t_ours, t_theirs = timed["vqsort.mot.score_tree"][0], timed["evaluator's classes"][0]
    print(f"\nScoring {len(seqs)} sequences: vqsort.mot.score_tree {t_ours * 1000:.1f} ms, the "
          f"evaluator's classes {t_theirs * 1000:.0f} ms ({t_theirs / t_ours:.0f}x); largest "
          f"difference on HOTA, MOTA, IDF1 (per sequence and overall): {worst:.4f}")
    o = ours["overall"]
    print(f"overall: HOTA {o['HOTA']:.3f} MOTA {o['MOTA']:.3f} IDF1 {o['IDF1']:.3f}")
    return [
        f"track_many, 1 thread: {t_tool / times[1]:.2f}x the tool's sequences/s (target >= "
        f"{TARGET_ONE_THREAD_OVER_TOOL}x)",
        f"track_many, {TOOLKIT_THREADS} threads: {times[1] / times[TOOLKIT_THREADS]:.2f}x one "
        f"thread (target >= {TARGET_TOOLKIT_THREADS}x)",
        f"score_tree: {t_theirs / t_ours:.0f}x faster than the evaluator's classes (target >= "
        f"{TARGET_SCORE_SPEED:.0f}x), within {worst:.4f} (target {SCORE_TOLERANCE})",
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--skip-batch", action="store_true", help="sections 1 and 2 only")
    ap.add_argument("--toolkit", action="store_true", help="section 4 only")
    args = ap.parse_args()
    root = mot_dir()
    if not root.is_dir():
        print(f"no MOTChallenge sequences at {root} (set VQSORT_MOT_DIR)", file=sys.stderr)
        return 2
    print(f"library {vqsort.library_path()} (vqsort {vqsort.__version__}), {os.cpu_count()} "
          f"cores, Python {sys.version.split()[0]}, numpy {np.__version__}")
    if args.toolkit:
        with tempfile.TemporaryDirectory(prefix="vqsort-bench-toolkit-") as work:
            verdict = bench_toolkit(root, Path(work))
        print("\nVerdict:\n- " + "\n- ".join(verdict))
        return 0
    seqs = load(root)
    threads = bench_threads(seqs)
    ratio = bench_sequence_call(seqs)
    verdict = [
        f"track_sequence on {THREADS} threads: {threads['track_sequence']:.2f}x one thread "
        f"(target >= {TARGET_THREADS}x)",
        f"track_sequence per frame: {ratio:.2f}x the C interface (target <= "
        f"{TARGET_SEQUENCE_RATIO}x)",
    ]
    if not args.skip_batch:
        with tempfile.TemporaryDirectory(prefix="vqsort-bench-batch-") as work:
            r = bench_batch(root, Path(work))
        verdict.append(f"{THREADS} processes: {r['serial'] / r[f'{THREADS} processes']:.2f}x "
                       f"serial (target >= {TARGET_PROCESSES}x)")
        verdict.append(f"track_many on {THREADS} threads: "
                       f"{r['1 thread'] / r[f'{THREADS} threads']:.2f}x one thread "
                       f"(target >= {TARGET_THREADS}x)")
        if "dask2_identical" in r:
            verdict.append(f"Dask, 2 workers, byte-identical to serial: "
                           f"{bool(r['dask2_identical'])}")
    print("\nVerdict:\n- " + "\n- ".join(verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
