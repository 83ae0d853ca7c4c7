"""Optical flow for :mod:`vqsort.video`: boxes carried from one frame to the next on the frames
the detector does not see (``--detect-every K``).

A flow step is any callable that takes the previous frame, the current frame and boxes on the
previous frame, and returns those boxes moved onto the current frame::

    moved = flow(previous, current, boxes)   # frames: (H, W, 3) uint8 BGR
                                             # boxes, moved: (N, 4) float x1, y1, x2, y2

``moved`` has a row per box, in the same order; a box the step cannot follow keeps its place.
An optional ``name`` attribute is shown in the summary. :class:`LucasKanadeFlow` is the
built-in step; an app's own (a phone's motion vectors, a tracker of its own) drops in through
:func:`vqsort.video.run`'s ``flow`` argument.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

__all__ = ["FlowStep", "LucasKanadeFlow", "grid_points", "as_moved"]

try:  # Protocol is in typing from Python 3.8
    from typing import Protocol
except ImportError:  # pragma: no cover
    Protocol = object  # type: ignore[assignment,misc]


class FlowStep(Protocol):
    """Boxes on the previous frame in, the same boxes on the current frame out."""

    def __call__(self, previous: np.ndarray, current: np.ndarray,
                 boxes: np.ndarray) -> np.ndarray: ...


def grid_points(boxes: np.ndarray, fractions: Tuple[float, ...]) -> np.ndarray:
    """The points followed in each box: a grid at `fractions` of its width and height, box by
    box, row by row, as (N * len(fractions)**2, 1, 2) float32 (the layout OpenCV's flow takes)."""
    b = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    f = np.asarray(fractions, dtype=np.float64)
    fx, fy = np.meshgrid(f, f)
    x = b[:, 0:1] + fx.ravel()[None, :] * (b[:, 2:3] - b[:, 0:1])
    y = b[:, 1:2] + fy.ravel()[None, :] * (b[:, 3:4] - b[:, 1:2])
    return np.stack([x, y], axis=-1).reshape(-1, 1, 2).astype(np.float32)


def as_moved(result, boxes: np.ndarray, who: str = "the flow step") -> np.ndarray:
    """A flow step's result as (N, 4) float64 with a row per given box; ValueError naming `who`
    for any other shape or a value that is not finite."""
    a = np.asarray(result, dtype=np.float64)
    n = len(boxes)
    if n == 0 and a.size == 0:
        return np.zeros((0, 4))
    if a.shape != (n, 4):
        raise ValueError(f"{who} must return ({n}, 4) moved boxes for {n} boxes; got shape "
                         f"{a.shape}")
    if not np.isfinite(a).all():
        raise ValueError(f"{who} returned a value that is not finite")
    return a


class LucasKanadeFlow:
    """Each box moved by the median pyramidal Lucas-Kanade flow (``cv2.calcOpticalFlowPyrLK``)
    of a grid of points inside it; its size is kept.

    - The points sit at `fractions` of the box's width and height (3 x 3 by default), inside
      the box so that they lie on the object rather than on the background around it.
    - Each point is followed forward, then back again; a point that does not come back within
      `max_error` pixels of where it started is dropped (it slid off its texture, or was
      covered). The median of the rest moves the box: a few points on the background or on a
      passer-by do not carry it off.
    - A box with no point left keeps its place.

    `window` is the side of the flow's search window in pixels and `levels` its pyramid's depth
    (OpenCV's defaults are 21 and 3): a person walks a few pixels a frame, so the pyramid's top
    level covers several times that.
    """

    name = "lucas-kanade"

    def __init__(self, *, fractions: Tuple[float, ...] = (0.25, 0.5, 0.75), window: int = 21,
                 levels: int = 3, max_error: float = 1.0, iterations: int = 30,
                 epsilon: float = 0.01) -> None:
        import cv2  # the caller reports a missing OpenCV

        self._cv2 = cv2
        self.fractions = tuple(float(f) for f in fractions)
        self.window = int(window)
        self.levels = int(levels)
        self.max_error = float(max_error)
        self._criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, int(iterations),
                          float(epsilon))
        # The grey image of the last `current` frame, kept for the next call's `previous`: the
        # pipeline hands each frame over once as current and once as previous.
        self._last = None  # (the frame given, its grey image)

    def _grey(self, frame: np.ndarray) -> np.ndarray:
        last = self._last
        if last is not None and last[0] is frame:
            return last[1]
        if frame.ndim == 2:
            return frame
        return self._cv2.cvtColor(frame, self._cv2.COLOR_BGR2GRAY)

    def __call__(self, previous: np.ndarray, current: np.ndarray,
                 boxes: np.ndarray) -> np.ndarray:
        cv2 = self._cv2
        b = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
        a = self._grey(previous)
        c = self._grey(current)
        self._last = (current, c)
        if not len(b):
            return b.copy()
        per_box = len(self.fractions) ** 2
        p0 = grid_points(b, self.fractions)
        lk = dict(winSize=(self.window, self.window), maxLevel=self.levels,
                  criteria=self._criteria)
        p1, st1, _ = cv2.calcOpticalFlowPyrLK(a, c, p0, None, **lk)
        back, st2, _ = cv2.calcOpticalFlowPyrLK(c, a, p1, None, **lk)
        good = (st1.ravel() == 1) & (st2.ravel() == 1)
        good &= np.linalg.norm((back - p0).reshape(-1, 2), axis=1) <= self.max_error
        shift = (p1 - p0).reshape(-1, 2).astype(np.float64)
        moved = b.copy()
        good = good.reshape(-1, per_box)
        shift = shift.reshape(-1, per_box, 2)
        for k in range(len(b)):
            if good[k].any():
                dx, dy = np.median(shift[k][good[k]], axis=0)
                moved[k] += (dx, dy, dx, dy)
        return moved
