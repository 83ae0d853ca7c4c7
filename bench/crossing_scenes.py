#!/usr/bin/python3
"""Generated scenes of objects crossing on curved paths, as MOTChallenge sequences.

    bench/crossing_scenes.py OUT_DIR [--scenes N] [--seed S] [--frames F] [--objects K]

writes OUT_DIR/crossing-NN/{det/det.txt, gt/gt.txt, seqinfo.ini} for N scenes, which
`vqsort-track --mot-root OUT_DIR --out RESULTS` tracks and scores. Each object walks a curved
path (a quadratic Bezier curve between two points on the picture's border, through a point near
its middle, so that paths cross), at its own speed, sometimes standing; the simulated detector
jitters the box, misses it now and then, loses it for a run of frames (an occlusion), and gives
every box a confidence drawn at random, which says nothing about the box. There are no false
alarms. Objects enter and leave the picture along their paths.

The scenes depend on the seed alone (Python's own generator, no other package), so that the
figures in docs/tracking-options.md can be made again: the `general` preset was tuned on
--seed 1 (the default) and the tool's demo scene.
"""

from __future__ import annotations

import argparse
import math
import random
from pathlib import Path

WIDTH, HEIGHT = 1280, 720
# The simulated detector.
MISS_RATE = 0.15          # a single frame without the object's box
OCCLUSION_RATE = 0.012    # a run of missed frames starts
OCCLUSION_FRAMES = (3, 12)
JITTER = 0.08             # of the box's width and height, each edge, at most (uniform)


def bezier(p0, p1, p2, t):
    u = 1.0 - t
    return (u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
            u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1])


def border_point(rng: random.Random):
    """A point just outside the picture, on a random side."""
    side = rng.randrange(4)
    if side == 0:
        return (-40.0, rng.uniform(0, HEIGHT))
    if side == 1:
        return (WIDTH + 40.0, rng.uniform(0, HEIGHT))
    if side == 2:
        return (rng.uniform(0, WIDTH), -80.0)
    return (rng.uniform(0, WIDTH), HEIGHT + 80.0)


class Walker:
    def __init__(self, rng: random.Random, frames: int, oid: int) -> None:
        self.id = oid
        self.p0 = border_point(rng)
        self.p2 = border_point(rng)
        # Through the middle of the picture, bent away from the straight line.
        self.p1 = (WIDTH / 2 + rng.uniform(-0.3, 0.3) * WIDTH,
                   HEIGHT / 2 + rng.uniform(-0.3, 0.3) * HEIGHT)
        self.w = rng.uniform(28, 60)
        self.h = self.w * rng.uniform(2.0, 2.6)
        self.start = rng.randrange(0, max(1, frames * 2 // 3))
        length = math.dist(self.p0, self.p1) + math.dist(self.p1, self.p2)
        speed = rng.uniform(4.0, 14.0)  # pixels per frame
        self.duration = max(20, int(length / speed))
        # Stands still for a while, once, on some paths.
        self.stand_at = rng.uniform(0.3, 0.7) if rng.random() < 0.3 else None
        self.stand_for = rng.randrange(10, 40)

    def centre(self, frame: int):
        """The centre at `frame`, or None before the start and after the end."""
        k = frame - self.start
        if k < 0:
            return None
        if self.stand_at is not None:
            stand_frame = int(self.stand_at * self.duration)
            if k >= stand_frame:
                k = max(stand_frame, k - self.stand_for)
        if k > self.duration:
            return None
        return bezier(self.p0, self.p1, self.p2, k / self.duration)


def scene(seed: int, frames: int, objects: int):
    """(detection rows, ground-truth rows) of one scene, MOTChallenge columns."""
    rng = random.Random(seed)
    walkers = [Walker(rng, frames, i + 1) for i in range(objects)]
    occluded_until = {w.id: 0 for w in walkers}
    det, gt = [], []
    for f in range(1, frames + 1):
        for w in walkers:
            c = w.centre(f)
            if c is None:
                continue
            left, top = c[0] - w.w / 2, c[1] - w.h / 2
            right, bottom = left + w.w, top + w.h
            # Only what lies in the picture is seen (and scored).
            if right < 0 or bottom < 0 or left > WIDTH or top > HEIGHT:
                continue
            gt.append((f, w.id, left, top, w.w, w.h, 1, 1, 1.0))
            if f < occluded_until[w.id]:
                continue
            if rng.random() < OCCLUSION_RATE:
                occluded_until[w.id] = f + rng.randint(*OCCLUSION_FRAMES)
                continue
            if rng.random() < MISS_RATE:
                continue
            jl, jt, jr, jb = (rng.uniform(-JITTER, JITTER) for _ in range(4))
            dl, dt = left + jl * w.w, top + jt * w.h
            dw = w.w * (1 + jr - jl)
            dh = w.h * (1 + jb - jt)
            det.append((f, -1, dl, dt, dw, dh, rng.random()))
    return det, gt


def write_scene(root: Path, name: str, frames: int, det, gt) -> None:
    seq = root / name
    (seq / "det").mkdir(parents=True, exist_ok=True)
    (seq / "gt").mkdir(parents=True, exist_ok=True)
    with open(seq / "det" / "det.txt", "w") as out:
        for f, i, l, t, w, h, c in det:
            out.write(f"{f},{i},{l:.2f},{t:.2f},{w:.2f},{h:.2f},{c:.4f},-1,-1,-1\n")
    with open(seq / "gt" / "gt.txt", "w") as out:
        for f, i, l, t, w, h, active, cls, vis in gt:
            out.write(f"{f},{i},{l:.2f},{t:.2f},{w:.2f},{h:.2f},{active},{cls},{vis}\n")
    (seq / "seqinfo.ini").write_text(
        f"[Sequence]\nname={name}\nseqLength={frames}\nimWidth={WIDTH}\nimHeight={HEIGHT}\n")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--scenes", type=int, default=6)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--frames", type=int, default=600)
    ap.add_argument("--objects", type=int, default=40)
    a = ap.parse_args()
    for k in range(a.scenes):
        det, gt = scene(a.seed * 1000 + k, a.frames, a.objects)
        write_scene(a.out, f"crossing-{k + 1:02d}", a.frames, det, gt)


if __name__ == "__main__":
    main()
