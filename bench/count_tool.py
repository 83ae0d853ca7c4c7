#!/usr/bin/env python3
"""Counts what vqsort-track costs: instructions (callgrind) and memory per detection line of its
reader at 1x, 4x and 16x a file's length, instructions per frame of a whole MOTChallenge run
(--mot-root --jobs 1, files in, results out), the wall time of --mot-root with 1 to 8 jobs, and
the peak memory of --mot-root over a large tree (the MOT15 tuning six copied TREE_COPIES times,
scored), which streams its sequences.

    python3 bench/count_tool.py --tool build-bench/tools/vqsort-track/vqsort-track \
        [--mot15 DIR] [--sections reader,frames,jobs,tree]

Counts are stable on a shared machine; the wall times of the jobs section swing with the load.
Every generated file lives in a temporary folder that is removed at the end."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Lines of the 1x file of the reader section: the demo scene repeated, frames shifted.
BASE_LINES = 20000
LENGTHS = (1, 4, 16)
# How much more a line of the 16x file may cost than one of the 1x file and still be linear.
LINEAR_SLACK = 1.1
# Copies of each MOTChallenge sequence for the jobs section (11 sequences give 88).
JOB_COPIES = 8
JOBS = (1, 2, 4, 8)
# Wall-time runs per job count; the fastest is reported.
JOB_REPEATS = 5
# The tree section: the six MOT15 sequences tuning may use, copied into a tree of 300 sequences
# (about 954,000 detection lines), run with these job counts, each this many times; the peak
# memory a run may take there.
TUNING_SIX = ("ADL-Rundle-6", "ETH-Bahnhof", "ETH-Sunnyday", "KITTI-17", "TUD-Campus", "Venice-2")
TREE_COPIES = 50
TREE_JOBS = (1, 4)
TREE_REPEATS = 3
TREE_PEAK_LIMIT_KIB = 64 * 1024


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def callgrind(cmd, work, toggle=None):
    """Instructions of `cmd` (only inside functions matching `toggle`, when given)."""
    out = os.path.join(work, "callgrind.out")
    args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if toggle:
        args.append(f"--toggle-collect={toggle}")
    done = run(args + cmd)
    total = int(re.search(r"Collected : (\d+)", done.stderr).group(1))
    return total, out


def inclusive(profile, function):
    """Inclusive instructions of `function` in a callgrind profile."""
    text = run(["callgrind_annotate", "--inclusive=yes", profile]).stdout
    best = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*[:\s]" + re.escape(function) + r"\b", line)
        if m:
            best = max(best, int(m.group(1).replace(",", "")))
    return best


def demo_detections(tool, work):
    demo = os.path.join(work, "demo")
    run([tool, "--demo", demo])
    with open(os.path.join(demo, "det.txt")) as f:
        rows = [line.split(",", 1) for line in f.read().splitlines()]
    return rows, max(int(r[0]) for r in rows)


def write_long_file(path, rows, frames, lines):
    with open(path, "w") as f:
        written, shift = 0, 0
        while written < lines:
            for frame, rest in rows:
                if written == lines:
                    break
                f.write(f"{int(frame) + shift},{rest}\n")
                written += 1
            shift += frames


def peak_rss_kib(cmd):
    done = run(["/usr/bin/time", "-f", "%M"] + cmd)
    return int(done.stderr.strip().splitlines()[-1])


def reader_section(tool, work):
    rows, frames = demo_detections(tool, work)
    print(f"Reader (ReadMotFile, callgrind), lines of the demo scene repeated; 1x = {BASE_LINES}")
    print(f"  {'length':>6} {'lines':>8} {'instructions':>14} {'per line':>9} {'peak RSS':>10}"
          f" {'wall':>8}")
    per_line = []
    for k in LENGTHS:
        lines = BASE_LINES * k
        det = os.path.join(work, f"det-{k}x.txt")
        write_long_file(det, rows, frames, lines)
        cmd = [tool, "--det", det, "--out", os.path.join(work, "out.txt")]
        ir, _ = callgrind(cmd, work, toggle="vqtrack::ReadMotFile*")
        rss = peak_rss_kib(cmd)
        start = time.perf_counter()
        run(cmd)
        wall = time.perf_counter() - start
        print(f"  {k:>5}x {lines:>8} {ir:>14,} {ir / lines:>9.0f} {rss:>7} KiB {wall:>7.3f}s")
        per_line.append(ir / lines)
        os.remove(det)
    # Linear: the cost of a line does not grow with the file (within LINEAR_SLACK).
    linear = per_line[-1] <= per_line[0] * LINEAR_SLACK
    print(f"  reading is linear (16x within {LINEAR_SLACK - 1:.0%} of 1x per line): "
          f"{'yes' if linear else 'NO'}")
    print("  (peak RSS: the whole run, the detections, their result rows and the result text)")


def det_only_tree(mot15, root, copies=1):
    """SEQ/det.txt and SEQ/seqinfo.ini of every sequence (no ground truth), as links."""
    names = []
    for name in sorted(os.listdir(mot15)):
        src = os.path.join(mot15, name)
        det = os.path.join(src, "det", "det.txt")
        if not os.path.exists(det):
            det = os.path.join(src, "det.txt")
        if not os.path.exists(det):
            continue
        for c in range(copies):
            seq = os.path.join(root, name if copies == 1 else f"{name}-{c}")
            os.makedirs(seq)
            os.symlink(det, os.path.join(seq, "det.txt"))
            ini = os.path.join(src, "seqinfo.ini")
            if os.path.exists(ini):
                os.symlink(ini, os.path.join(seq, "seqinfo.ini"))
        names.append(name)
    return names


def frames_of(stderr):
    return int(re.search(r"^frames (\d+), detections (\d+)", stderr, re.M).group(1))


def frames_section(tool, mot15, work):
    root = os.path.join(work, "mot15-det")
    det_only_tree(mot15, root)
    plain = os.path.join(work, "plain")
    frames = frames_of(run([tool, "--mot-root", root, "--out", plain, "--jobs", "1"]).stderr)
    counted = os.path.join(work, "counted")
    ir, profile = callgrind([tool, "--mot-root", root, "--out", counted, "--jobs", "1"], work)
    same = all(open(os.path.join(plain, n), "rb").read() == open(os.path.join(counted, n), "rb")
               .read() for n in os.listdir(plain))
    update = inclusive(profile, "vqsort_update")
    print(f"Whole runs (callgrind): vqsort-track --mot-root {mot15} --jobs 1, {frames} frames")
    print(f"  files in, results out:   {ir:>13,} instructions, {ir / frames:>8.0f} per frame "
          f"(vqsort_update {update / frames:.0f}, the rest {(ir - update) / frames:.0f})")
    scored = os.path.join(work, "scored")
    ir_gt, _ = callgrind([tool, "--mot-root", mot15, "--out", scored, "--jobs", "1"], work)
    print(f"  with scoring (gt.txt):   {ir_gt:>13,} instructions, {ir_gt / frames:>8.0f} per frame")
    print(f"  results of the counted run equal a plain run's: {'yes' if same else 'NO'}")


def jobs_section(tool, mot15, work):
    root = os.path.join(work, "mot15-copies")
    det_only_tree(mot15, root, JOB_COPIES)
    sequences = len(os.listdir(root))
    print(f"--mot-root over {sequences} sequences (MOTChallenge x{JOB_COPIES}), wall time, best "
          f"of {JOB_REPEATS}, {os.cpu_count()} cores")
    base = None
    for jobs in JOBS:
        best = float("inf")
        for _ in range(JOB_REPEATS):
            out = os.path.join(work, f"jobs-{jobs}")
            start = time.perf_counter()
            run([tool, "--mot-root", root, "--out", out, "--jobs", str(jobs)])
            best = min(best, time.perf_counter() - start)
            shutil.rmtree(out)
        base = base or best
        print(f"  --jobs {jobs}: {best:7.3f} s  ({base / best:4.2f}x of --jobs 1)")


def tree_section(tool, mot15, work):
    root = os.path.join(work, "tuning-tree")
    lines = 0
    for name in TUNING_SIX:
        src = os.path.join(mot15, name)
        files = {f: os.path.join(src, f) for f in ("det.txt", "gt.txt", "seqinfo.ini")}
        for f in ("det.txt", "gt.txt"):
            if not os.path.exists(files[f]):
                files[f] = os.path.join(src, f[:-4], f)
        with open(files["det.txt"]) as f:
            lines += TREE_COPIES * sum(1 for _ in f)
        for c in range(TREE_COPIES):
            seq = os.path.join(root, f"{name}-{c:02d}")
            os.makedirs(seq)
            for f, path in files.items():
                if os.path.exists(path):
                    os.symlink(path, os.path.join(seq, f))
    sequences = len(os.listdir(root))
    print(f"--mot-root over {sequences} sequences (the MOT15 tuning six x{TREE_COPIES}, {lines:,} "
          f"detection lines, scored), peak resident memory and wall time of {TREE_REPEATS} runs")
    for jobs in TREE_JOBS:
        peaks, walls = [], []
        for _ in range(TREE_REPEATS):
            out = os.path.join(work, f"tree-{jobs}")
            start = time.perf_counter()
            peaks.append(peak_rss_kib([tool, "--mot-root", root, "--out", out, "--jobs",
                                       str(jobs)]))
            walls.append(time.perf_counter() - start)
            shutil.rmtree(out)
        print(f"  --jobs {jobs}: {min(peaks) / 1024:6.1f} to {max(peaks) / 1024:6.1f} MiB, "
              f"{min(walls):.3f} to {max(walls):.3f} s; within {TREE_PEAK_LIMIT_KIB // 1024} MiB: "
              f"{'yes' if max(peaks) <= TREE_PEAK_LIMIT_KIB else 'NO'}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--mot15", default=os.environ.get("VQSORT_MOT15", "/work/shared/data/mot15"))
    p.add_argument("--sections", default="reader,frames,jobs,tree")
    a = p.parse_args()
    sections = a.sections.split(",")
    if shutil.which("valgrind") is None:
        print("count_tool: valgrind is not installed; nothing counted")
        return 0
    with tempfile.TemporaryDirectory(prefix="vqsort-count-tool-") as work:
        if "reader" in sections:
            reader_section(a.tool, work)
        if not os.path.isdir(a.mot15):
            print(f"count_tool: no MOTChallenge tree at {a.mot15} (--mot15 DIR or $VQSORT_MOT15)")
            return 0
        if "frames" in sections:
            frames_section(a.tool, a.mot15, work)
        if "jobs" in sections:
            jobs_section(a.tool, a.mot15, work)
        if "tree" in sections:
            tree_section(a.tool, a.mot15, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
