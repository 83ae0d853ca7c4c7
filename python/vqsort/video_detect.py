"""Detectors for :mod:`vqsort.video`: the interface, the built-in people detector and the replay
of a detection file.

A detector is any callable that takes one video frame and returns that frame's boxes::

    boxes = detector(frame)   # frame: (H, W, 3) uint8, BGR (as OpenCV decodes it)
                              # boxes: (N, 5) float: x1, y1, x2, y2, score (N may be 0)

It is called once per frame, in frame order, one call at a time, so a detector may count its
calls (the replay does); the pipeline may call it from a thread of its own. A detector whose
``concurrent`` attribute is true is instead called from several threads at once, for frames in
any order: each frame must get the boxes it would get alone (the built-in one is such). Coordinates are pixels of the frame as given; ``score`` is the detector's own confidence,
any scale, higher is surer. An optional ``name`` attribute is shown in the summary. A detector
of an app's own (a network, a motion detector, ...) drops in through
:func:`vqsort.video.run`'s ``detector`` argument.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Optional, Sequence, Tuple

import numpy as np

__all__ = [
    "Detector",
    "DETECTION_COLUMNS",
    "HogPeopleDetector",
    "DetectionReplay",
    "non_max_suppression",
    "as_boxes",
]

try:  # Protocol is in typing from Python 3.8
    from typing import Protocol
except ImportError:  # pragma: no cover
    Protocol = object  # type: ignore[assignment,misc]

# Columns of a detector's result.
DETECTION_COLUMNS = ("x1", "y1", "x2", "y2", "score")


class Detector(Protocol):
    """One frame in, ``(N, 5)`` boxes ``x1, y1, x2, y2, score`` out (see the module's text)."""

    def __call__(self, frame: np.ndarray) -> np.ndarray: ...


def as_boxes(result: Any, who: str = "the detector") -> np.ndarray:
    """A detector's result as a (N, 5) float64 array; ValueError naming `who` for anything that
    is not (N, 5) finite real numbers (an empty result may also be None or [])."""
    if result is None:
        return np.zeros((0, 5))
    a = np.asarray(result, dtype=np.float64)
    if a.size == 0:
        return np.zeros((0, 5))
    if a.ndim != 2 or a.shape[1] != 5:
        raise ValueError(
            f"{who} must return (N, 5) rows of x1, y1, x2, y2, score; got shape {a.shape}"
        )
    bad = ~np.isfinite(a).all(axis=1)
    if bad.any():
        raise ValueError(f"{who} returned a value that is not finite: row {a[bad][0].tolist()}")
    return a


def non_max_suppression(boxes: np.ndarray, scores: np.ndarray, iou_threshold: float) -> np.ndarray:
    """Indices of the boxes kept, most confident first: a box is dropped when it overlaps a more
    confident kept box with an intersection over union above `iou_threshold`. Equal scores
    keep the earlier box."""
    b = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    order = np.argsort(-np.asarray(scores, dtype=np.float64), kind="stable")
    x1, y1, x2, y2 = b[:, 0], b[:, 1], b[:, 2], b[:, 3]
    area = np.clip(x2 - x1, 0, None) * np.clip(y2 - y1, 0, None)
    keep = []
    while len(order):
        i = order[0]
        keep.append(i)
        rest = order[1:]
        w = np.clip(np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]), 0, None)
        h = np.clip(np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]), 0, None)
        inter = w * h
        union = area[i] + area[rest] - inter
        with np.errstate(divide="ignore", invalid="ignore"):
            iou = np.where(union > 0, inter / union, 0.0)
        order = rest[iou <= iou_threshold]
    return np.asarray(keep, dtype=np.int64)


class HogPeopleDetector:
    """OpenCV's built-in people detector (a histogram-of-gradients window classifier with its
    default people model, no download), set up for pedestrians seen from above the street.

    - The frame is enlarged by `upscale` first: the model's window is 64 x 128 with the person
      about 96 px tall inside it, so people smaller than that are never found at scale 1.
    - Windows are searched over a pyramid of `pyramid_scale` steps, `win_stride` pixels apart,
      and OpenCV's own grouping merges the hits of one person (`group_threshold`). The pyramid
      stops after `levels` levels: with the defaults the largest person searched for is about
      96 x 1.1^9 / 1.3 = 175 px tall (raise it for footage of people closer to the camera);
      the levels above would find only false alarms, at a tenth of the time.
    - Each window is trimmed to the body inside it (`body_x`, `body_y`: fractions of the
      window's width and height): the window has a margin of background all round, which would
      make every box overlap the person too little.
    - Non-maximum suppression at `nms_iou` removes what the grouping left overlapping, and
      windows scoring below `min_score` are dropped.

    `threads` sets OpenCV's worker threads (None: OpenCV's default, one per core). On one
    thread a frame gets the same boxes on every call; on several, the pyramid's levels reach
    OpenCV's grouping in the order they finish, which now and then changes a grouped box's
    score. :func:`vqsort.video.run` gives it one thread and runs whole frames at once instead.

    It may be called from several threads at once (`concurrent`): each thread gets a window
    classifier of its own.

    A frame smaller than the window once enlarged (under 50 x 99 pixels with the defaults) gives
    no detections.
    """

    name = "hog-people"
    concurrent = True
    # The people model's window, width x height: a frame smaller than this once enlarged gives
    # no detections.
    window = (64, 128)

    def __init__(
        self,
        *,
        upscale: float = 1.3,
        win_stride: int = 8,
        pyramid_scale: float = 1.1,
        hit_threshold: float = 0.0,
        group_threshold: int = 2,
        levels: int = 10,
        body_x: Tuple[float, float] = (0.28, 0.72),
        body_y: Tuple[float, float] = (0.1, 0.9),
        nms_iou: float = 0.3,
        min_score: float = 0.0,
        threads: Optional[int] = None,
    ) -> None:
        import cv2  # the caller reports a missing OpenCV

        self._cv2 = cv2
        if threads is not None:
            cv2.setNumThreads(int(threads))
        self.upscale = float(upscale)
        self.win_stride = int(win_stride)
        self.pyramid_scale = float(pyramid_scale)
        self.hit_threshold = float(hit_threshold)
        self.group_threshold = int(group_threshold)
        self.body_x = tuple(float(v) for v in body_x)
        self.body_y = tuple(float(v) for v in body_y)
        self.nms_iou = float(nms_iou)
        self.min_score = float(min_score)
        self.levels = int(levels)
        # Each thread's window classifier (:meth:`_descriptor`).
        self._local = threading.local()

    def _descriptor(self):
        """This thread's window classifier, made on its first call here."""
        hog = getattr(self._local, "hog", None)
        if hog is None:
            cv2 = self._cv2
            # OpenCV's default window, block, cell and histogram settings (those the people
            # model was trained with), with the pyramid's depth.
            hog = cv2.HOGDescriptor(self.window, (16, 16), (8, 8), (8, 8), 9, 1, -1.0,
                                    cv2.HOGDescriptor_L2Hys, 0.2, True, self.levels, False)
            hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
            self._local.hog = hog
        return hog

    def windows(self, frame: np.ndarray) -> np.ndarray:
        """The model's raw windows in frame pixels, (N, 5) x1, y1, x2, y2, score, before
        trimming, suppression and the score floor."""
        cv2 = self._cv2
        s = self.upscale
        img = frame if s == 1.0 else cv2.resize(frame, None, fx=s, fy=s,
                                                interpolation=cv2.INTER_LINEAR)
        # An image smaller than the model's window holds no window to classify, and OpenCV's
        # detectMultiScale does not check: it reads and writes past its buffers (a crash, or a
        # corrupted heap that aborts later).
        if img.shape[1] < self.window[0] or img.shape[0] < self.window[1]:
            return np.zeros((0, 5))
        stride = (self.win_stride, self.win_stride)
        rects, weights = self._descriptor().detectMultiScale(
            img,
            hitThreshold=self.hit_threshold,
            winStride=stride,
            padding=stride,
            scale=self.pyramid_scale,
            groupThreshold=self.group_threshold,
        )
        if len(rects) == 0:
            return np.zeros((0, 5))
        r = np.asarray(rects, dtype=np.float64).reshape(-1, 4) / s
        out = np.empty((len(r), 5))
        out[:, 0] = r[:, 0]
        out[:, 1] = r[:, 1]
        out[:, 2] = r[:, 0] + r[:, 2]
        out[:, 3] = r[:, 1] + r[:, 3]
        out[:, 4] = np.asarray(weights, dtype=np.float64).ravel()
        return out

    def __call__(self, frame: np.ndarray) -> np.ndarray:
        return trim_and_suppress(
            self.windows(frame), self.body_x, self.body_y, self.nms_iou, self.min_score
        )


def trim_and_suppress(
    windows: np.ndarray,
    body_x: Sequence[float],
    body_y: Sequence[float],
    nms_iou: float,
    min_score: float,
) -> np.ndarray:
    """Raw windows (N, 5) trimmed to the body, below-floor ones dropped, then suppressed: the
    boxes kept, most confident first."""
    w = windows[windows[:, 4] >= min_score] if len(windows) else windows
    if not len(w):
        return np.zeros((0, 5))
    width = w[:, 2] - w[:, 0]
    height = w[:, 3] - w[:, 1]
    out = np.empty_like(w)
    out[:, 0] = w[:, 0] + body_x[0] * width
    out[:, 2] = w[:, 0] + body_x[1] * width
    out[:, 1] = w[:, 1] + body_y[0] * height
    out[:, 3] = w[:, 1] + body_y[1] * height
    out[:, 4] = w[:, 4]
    return out[non_max_suppression(out[:, :4], out[:, 4], nms_iou)]


class DetectionReplay:
    """The detections of a MOTChallenge ``det.txt`` (``frame,id,left,top,width,height,conf``),
    handed out frame by frame: the k-th call returns frame k's rows, in file order, whatever
    image it is given, and :meth:`skip` passes over a frame. `frames` is the file's last frame."""

    name = "replay"

    def __init__(self, path: "os.PathLike[str] | str") -> None:
        from . import mot

        self.path = os.fspath(path)
        self._frames = mot.read_det(self.path, frames=0)
        self.frames = len(self._frames)
        self._next = 0

    def skip(self) -> None:
        """Passes over the next frame's rows: the pipeline calls it for each frame it does not
        hand to the detector (``--detect-every``), so that frame k's rows stay with frame k."""
        self._next += 1

    def __call__(self, frame: np.ndarray) -> np.ndarray:
        k = self._next
        self._next += 1
        if k >= self.frames:
            return np.zeros((0, 5))
        return self._frames[k]
