"""Seeded synthetic scenes for the tests."""

from __future__ import annotations

from typing import List

import numpy as np

import vqsort


def walkers(
    seed: int,
    frames: int = 60,
    objects: int = 8,
    miss: float = 0.1,
    false_alarms: float = 0.3,
) -> List[np.ndarray]:
    """Per-frame (N, 5) x1, y1, x2, y2, conf of objects that walk across a 640 x 360 picture,
    enter and leave, with jitter, misses and false alarms, in shuffled order."""
    rng = np.random.default_rng(seed)
    start = rng.integers(0, frames // 2, objects)
    life = rng.integers(frames // 4, frames, objects)
    pos = rng.uniform([0, 0], [560, 280], (objects, 2))
    vel = rng.uniform(-6, 6, (objects, 2))
    size = rng.uniform([20, 40], [60, 120], (objects, 2))
    out = []
    for f in range(frames):
        rows = []
        for k in range(objects):
            if not start[k] <= f < start[k] + life[k] or rng.random() < miss:
                continue
            x, y = pos[k] + vel[k] * (f - start[k]) + rng.normal(0, 1.5, 2)
            w, h = size[k] + rng.normal(0, 1, 2)
            rows.append([x, y, x + w, y + h, rng.uniform(0.3, 1.0)])
        while rng.random() < false_alarms:
            x, y = rng.uniform(0, 600), rng.uniform(0, 320)
            rows.append([x, y, x + rng.uniform(5, 40), y + rng.uniform(5, 40), rng.uniform(0, 0.5)])
        a = np.array(rows, dtype=np.float64).reshape(-1, 5)
        out.append(a[rng.permutation(len(a))])
    return out


def run(tracker: vqsort.Tracker, frames) -> List[np.ndarray]:
    return [tracker.update(d) for d in frames]
