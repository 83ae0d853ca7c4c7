"""The stages of :mod:`vqsort.video` around the tracker, one frame at a time or overlapped.

The tracker and the flow step run in frame order on the calling thread either way; what may run
beside them is decoding, the detector and drawing with encoding:

- :class:`SerialFrames` decodes a frame and runs the detector on it when the frame is asked for,
  on the calling thread; :class:`SerialDrawing` draws and encodes a frame when it is handed over.
- :class:`AheadFrames` decodes in a thread of its own, up to :data:`AHEAD_FRAMES_MAX` frames
  ahead, and hands the detector's frames to worker threads as soon as they are decoded, so
  that several detector frames are in work while the tracker and the flow go through the
  frames before them. :class:`DrawingThread` draws in a thread of its own and encodes in
  another, each in frame order.

OpenCV releases the interpreter's lock inside its calls (decoding, the detector, the flow,
drawing, encoding), so these threads run at once on several cores. Every stage sees the same
frames and gives the same results in the same order whichever classes run it: the outputs are
the same bytes.

A detector is called from one worker thread at a time, in frame order (it may count its calls,
and :meth:`skip` goes in the same order), unless it has a true ``concurrent`` attribute: it is
then called from up to `workers` threads at once, for frames in any order, and must give each
frame the boxes it would give it alone.
"""

from __future__ import annotations

import queue
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

__all__ = ["SerialFrames", "AheadFrames", "SerialDrawing", "DrawingThread",
           "AHEAD_FRAMES_MAX", "AHEAD_BYTES", "DRAW_QUEUE_FRAMES"]

# Frames decoded but not yet tracked, at most: with K frames from one detector frame to the
# next, W detector workers are all busy only when W * K frames are held, and this bounds that
# for a long stride.
AHEAD_FRAMES_MAX = 64
# The memory those frames may take, bytes: a large video holds fewer frames ahead (at least
# two, so that one detector frame is in work while the one before is tracked).
AHEAD_BYTES = 256 << 20
AHEAD_FRAMES_MIN = 2
# Frames waiting to be drawn, and frames waiting to be encoded: each stage keeps pace with the
# tracking, so a few absorb the difference from frame to frame.
DRAW_QUEUE_FRAMES = 4
# Seconds a thread waits on a full or empty queue before it looks whether the run was stopped.
_POLL_S = 0.1


class _Detection:
    """A detector frame's result to come: the detector's return value (or the exception it
    raised) and the seconds its call took."""

    def __init__(self, future: Future) -> None:
        self._future = future

    def result(self) -> Tuple[Any, float]:
        return self._future.result()


class _Done:
    """A detector frame's result that is already there."""

    def __init__(self, value: Any, seconds: float) -> None:
        self._value = (value, seconds)

    def result(self) -> Tuple[Any, float]:
        return self._value


def _timed(detector: Callable[[np.ndarray], Any], img: np.ndarray) -> Tuple[Any, float]:
    t0 = time.perf_counter()
    boxes = detector(img)
    return boxes, time.perf_counter() - t0


class SerialFrames:
    """The frames 1, 2, ... of `cap` (the first one, `first`, already read), up to `frames` of
    them (None: all), each with its detection when it is a detector frame (1, 1 + K, ...): both
    done when :meth:`next` is called, on the calling thread. Frames the detector does not see
    are passed to the detector's ``skip`` when it has one."""

    def __init__(self, cap, first: np.ndarray, frames: Optional[int], detect_every: int,
                 detector: Callable[[np.ndarray], Any]) -> None:
        self._cap = cap
        self._img: Optional[np.ndarray] = first
        self._frames = frames
        self._every = detect_every
        self._detector = detector
        self._skip = getattr(detector, "skip", None)
        self._done = 0

    def next(self):
        """(frame number, image, detection or None), or None after the last frame. The
        detection's result() is (the detector's return value, seconds of its call)."""
        if self._img is None:
            return None
        if self._done:
            if self._frames is not None and self._done >= self._frames:
                return None
            ok, img = self._cap.read()
            if not ok:
                self._img = None
                return None
            self._img = img
        self._done += 1
        img = self._img
        if (self._done - 1) % self._every == 0:
            return self._done, img, _Done(*_timed(self._detector, img))
        if self._skip is not None:
            self._skip()
        return self._done, img, None

    def close(self) -> None:
        pass


class AheadFrames:
    """What :class:`SerialFrames` gives, with the decoding in a thread of its own and the
    detector on `workers` threads (one when the detector is not ``concurrent`` or has a
    ``skip``). The decoding thread hands each detector frame to the workers as soon as it is
    decoded, so that they keep busy whatever the tracking does, and holds the frames decoded
    but not yet tracked (at most :data:`AHEAD_FRAMES_MAX`, and :data:`AHEAD_BYTES` of them).
    :meth:`close` stops it all: it is to be called whatever happens."""

    def __init__(self, cap, first: np.ndarray, frames: Optional[int], detect_every: int,
                 detector: Callable[[np.ndarray], Any], workers: int) -> None:
        self._every = detect_every
        self._detector = detector
        self._skip = getattr(detector, "skip", None)
        concurrent = bool(getattr(detector, "concurrent", False)) and self._skip is None
        self.workers = max(int(workers), 1) if concurrent else 1
        ahead = max(AHEAD_FRAMES_MIN, min(AHEAD_FRAMES_MAX, AHEAD_BYTES // max(first.nbytes, 1)))
        self._pool = ThreadPoolExecutor(max_workers=self.workers,
                                        thread_name_prefix="vqsort-detector")
        # (frame number, image, detection or None), then None after the last frame.
        self._ready: "queue.Queue[Optional[tuple]]" = queue.Queue(ahead)
        self._stop = threading.Event()
        self._error: Optional[BaseException] = None
        self._ended = False
        self._reader = threading.Thread(target=self._read, args=(cap, first, frames),
                                        name="vqsort-decoder", daemon=True)
        self._reader.start()

    def _put(self, item) -> bool:
        while not self._stop.is_set():
            try:
                self._ready.put(item, timeout=_POLL_S)
                return True
            except queue.Full:
                continue
        return False

    def _take(self, n: int, img: np.ndarray) -> tuple:
        if (n - 1) % self._every == 0:
            return n, img, _Detection(self._pool.submit(_timed, self._detector, img))
        if self._skip is not None:
            self._pool.submit(self._skip)  # in the detector calls' order
        return n, img, None

    def _read(self, cap, first, frames) -> None:
        try:
            img, n = first, 1
            while self._put(self._take(n, img)):
                if frames is not None and n >= frames:
                    break
                ok, img = cap.read()
                if not ok:
                    break
                n += 1
        except BaseException as e:  # handed to the pipeline's thread, raised there
            self._error = e
        finally:
            self._put(None)

    def next(self):
        """As :meth:`SerialFrames.next`."""
        if self._ended:
            return None
        item = self._ready.get()
        if item is None:
            self._ended = True
            if self._error is not None:
                raise self._error
        return item

    def close(self) -> None:
        self._stop.set()
        while self._reader.is_alive():
            try:
                self._ready.get(timeout=_POLL_S)
            except queue.Empty:
                pass
        self._reader.join()
        try:
            self._pool.shutdown(wait=True, cancel_futures=True)
        except TypeError:  # Python 3.8: the detector frames queued run to their end first
            self._pool.shutdown(wait=True)


class SerialDrawing:
    """Draws each frame handed over with `painter`, writes it to `writer` and offers it to
    `sheet`, on the calling thread."""

    def __init__(self, painter, writer, sheet, total: Optional[int]) -> None:
        self._painter = painter
        self._writer = writer
        self._sheet = sheet
        self._total = total

    def _draw(self, frame: int, img: np.ndarray, records: np.ndarray, detections: int,
              ids: Dict[int, int]) -> None:
        self._painter.draw(img, frame, records, detections, self._total, ids)
        self._writer.write(img)
        self._sheet.offer(frame, img)

    def put(self, frame: int, img: np.ndarray, records: np.ndarray, detections: int,
            ids: Dict[int, int]) -> None:
        """Frame `frame`'s image (drawn on in place), its records and detection count, and the
        result's ids as they are after the frame (kept as given)."""
        self._draw(frame, img, records, detections, ids)

    def close(self) -> None:
        """Waits until every frame handed over is written; raises what drawing raised."""


class _Stage:
    """A thread that calls `work` on each item put, in order. An exception there is raised by
    the next :meth:`put` or by :meth:`close`; :meth:`abort` stops the thread without doing the
    rest."""

    def __init__(self, work: Callable[..., None], name: str) -> None:
        self._work = work
        self._queue: "queue.Queue[Optional[tuple]]" = queue.Queue(DRAW_QUEUE_FRAMES)
        self._error: Optional[BaseException] = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        while True:
            try:
                item = self._queue.get(timeout=_POLL_S)
            except queue.Empty:
                if self._stop.is_set():
                    return
                continue
            if item is None or self._stop.is_set():
                return
            try:
                self._work(*item)
            except BaseException as e:  # raised on the thread that puts
                self._error = e
                return

    def _check(self) -> None:
        if self._error is not None:
            error, self._error = self._error, None
            raise error

    def put(self, *item) -> None:
        while True:
            self._check()
            if not self._thread.is_alive():
                return
            try:
                self._queue.put(item, timeout=_POLL_S)
                return
            except queue.Full:
                continue

    def close(self) -> None:
        while self._thread.is_alive():
            try:
                self._queue.put(None, timeout=_POLL_S)
                break
            except queue.Full:
                continue
        self._thread.join()
        self._check()

    def abort(self) -> None:
        self._stop.set()
        self._thread.join()


class DrawingThread(SerialDrawing):
    """:class:`SerialDrawing` in two threads of their own, one that draws (and offers the
    frame to the sheet), one that encodes, each frame by frame in the order handed over: the
    two take about as long as each other, so that each alone keeps pace with the tracking. An
    exception in either is raised by the next :meth:`put` or by :meth:`close`; :meth:`abort`
    stops them without writing the rest."""

    def __init__(self, painter, writer, sheet, total: Optional[int]) -> None:
        super().__init__(painter, writer, sheet, total)
        self._encoding = _Stage(self._writer.write, "vqsort-encoding")
        self._drawing = _Stage(self._paint, "vqsort-drawing")

    def _paint(self, frame: int, img: np.ndarray, records: np.ndarray, detections: int,
               ids: Dict[int, int]) -> None:
        self._painter.draw(img, frame, records, detections, self._total, ids)
        self._sheet.offer(frame, img)
        self._encoding.put(img)

    def put(self, frame: int, img: np.ndarray, records: np.ndarray, detections: int,
            ids: Dict[int, int]) -> None:
        self._drawing.put(frame, img, records, detections, ids)

    def close(self) -> None:
        try:
            self._drawing.close()
        finally:
            self._encoding.close()

    def abort(self) -> None:
        self._drawing.abort()
        self._encoding.abort()
