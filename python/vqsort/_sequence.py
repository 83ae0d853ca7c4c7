"""Tracker.track_sequence's module-level parts: its result columns and limits, the declarations
of the whole-sequence C calls (vqsort_track_frames, vqsort_track_rows), and the checks and
conversions of a MOTChallenge-shaped array of detections."""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Optional, Tuple

import numpy as np

from . import _library as L
from ._options import _INT32_MAX, _INT32_MIN, TrackerError, _error, _whole

# numpy 1.x keeps its floating-point error handling in a per-thread object that two C calls
# swap far faster than np.errstate does; numpy 2 has np.errstate only (and a fast one).
_geterrobj = getattr(np, "geterrobj", None)
_seterrobj = getattr(np, "seterrobj", None) if _geterrobj is not None else None

# Columns of Tracker.track_sequence's result (vqsort_track_rows' output rows).
SEQUENCE_COLUMNS = ("frame", "x1", "y1", "x2", "y2", "uid", "conf", "class", "row")
# Largest frame number track_sequence takes: every frame up to the last is tracked, so a stray
# huge number would cost that many empty frames (and a count for each); MOTChallenge files stop
# at the same frame.
MAX_SEQUENCE_FRAMES = 10_000_000  # VQSORT_MAX_FRAME
# vqsort_track_rows' own result codes (vqsort.h): a row's frame, a row's class.
_E_FRAME = -8
_E_CLASS = -9
# Rows (detections or records) up to which a tracker keeps track_sequence's buffers for its next
# sequence: a few MB, more than most sequences need; longer ones get buffers of their own.
_SEQUENCE_KEEP = 1 << 16

_track_frames_lock = threading.Lock()


class _FloatErrorsIgnored:
    """np.errstate(all="ignore") for track_sequence's copies, through numpy 1.x's per-thread
    error object where there is one (a tenth of np.errstate's cost, which counts at a few
    microseconds per frame)."""

    def __enter__(self) -> None:
        if _seterrobj is not None:
            self._saved = _geterrobj()
            _seterrobj([self._saved[0], 0, self._saved[2]])  # error mask 0: ignore every error
        else:
            self._state = np.errstate(all="ignore")
            self._state.__enter__()

    def __exit__(self, *exc: object) -> None:
        if _seterrobj is not None:
            _seterrobj(self._saved)
        else:
            self._state.__exit__(*exc)


def _track_frames(lib: ctypes.CDLL) -> Any:
    """vqsort_track_frames of the loaded library, declared on first use; a library from before
    it raises ``TrackerError``."""
    fn = getattr(lib, "vqsort_track_frames", None)
    if fn is None:
        raise TrackerError(
            L.E_FAILED, f"this library ({L.library().path}) has no vqsort_track_frames"
        )
    if fn.restype is not ctypes.c_int64:
        with _track_frames_lock:
            vp, i64 = ctypes.c_void_p, ctypes.c_int64
            fn.argtypes = [vp, vp, vp, i64, vp, i64, vp]
            fn.restype = i64
    return fn


def _track_rows(lib: ctypes.CDLL) -> Any:
    """vqsort_track_rows of the loaded library, declared on first use; None for a library from
    before it."""
    fn = getattr(lib, "vqsort_track_rows", None)
    if fn is not None and fn.restype is not ctypes.c_int64:
        with _track_frames_lock:
            vp, i64 = ctypes.c_void_p, ctypes.c_int64
            fn.argtypes = [vp, vp, i64, ctypes.c_int32, i64, vp, i64, vp]
            fn.restype = i64
    return fn


def _track_rows_detected(lib: ctypes.CDLL) -> Any:
    """vqsort_track_rows_detected of the loaded library, declared on first use; a library from
    before it raises ``TrackerError``."""
    fn = getattr(lib, "vqsort_track_rows_detected", None)
    if fn is None:
        raise TrackerError(
            L.E_FAILED,
            f"this library ({L.library().path}) has no vqsort_track_rows_detected (detected=)",
        )
    if fn.restype is not ctypes.c_int64:
        with _track_frames_lock:
            vp, i64 = ctypes.c_void_p, ctypes.c_int64
            fn.argtypes = [vp, vp, i64, ctypes.c_int32, i64, vp, vp, i64, vp]
            fn.restype = i64
    return fn


def _detected_mask(detected: Any, length: Optional[int]) -> np.ndarray:
    """track_sequence's `detected` as one uint8 flag per frame from frame 1, or ValueError: a
    1-D array of booleans, as long as `length` when that is given too."""
    if isinstance(detected, np.ma.MaskedArray):
        raise ValueError("detected must not be a masked array")
    mask = np.asarray(detected)
    if mask.ndim != 1 or (mask.dtype != np.bool_ and mask.size):
        got = f"dtype {mask.dtype}" if mask.ndim == 1 else f"shape {mask.shape}"
        raise ValueError(
            "detected must be a 1-D array of booleans, one per frame from frame 1 (True: the "
            f"detector ran on it), got {got}"
        )
    n = len(mask)
    if n > MAX_SEQUENCE_FRAMES:
        raise ValueError(f"detected holds {n} frames, more than {MAX_SEQUENCE_FRAMES}")
    if length is not None and _sequence_length(length) != n:
        raise ValueError(
            f"length is {length} but detected holds {n} frames; give one of them, or both alike"
        )
    return np.ascontiguousarray(mask, dtype=np.uint8)


def _exact_in_double(dtype: np.dtype) -> bool:
    # A double holds every float32 and float64 value, and every integer of up to 32 bits; wider
    # integers go to float32 directly, as update converts them, not rounded twice.
    return (dtype.kind == "f" and dtype.itemsize <= 8) or (
        dtype.kind in "iu" and dtype.itemsize <= 4
    )


def _sequence_refused(
    code: int, a: np.ndarray, i: int, detected: Optional[np.ndarray] = None
) -> Exception:
    """The ValueError for row `i` of `a` that the library refused with `code` (`detected`: the
    frame flags the call had)."""
    if code == _E_FRAME and detected is not None:
        f = float(a[i, 0])
        if 1 <= f <= MAX_SEQUENCE_FRAMES and f == int(f):  # whole and in range: the flags
            if f > len(detected):
                return ValueError(
                    f"row {i}: frame {int(f)} is past the {len(detected)} frames of detected"
                )
            if not detected[int(f) - 1]:
                return ValueError(
                    f"row {i}: frame {int(f)} has detections but detected[{int(f) - 1}] is "
                    "False (a frame the detector did not see)"
                )
    if code == _E_FRAME:
        return ValueError(
            f"row {i}: frame is {a[i, 0]!r}; frames must be whole numbers from 1 to "
            f"{MAX_SEQUENCE_FRAMES}"
        )
    if code == L.E_CONFIDENCE:
        return ValueError(f"row {i} (frame {int(a[i, 0])}): confidence is NaN")
    if code == L.E_COUNT:
        # The width and the frame count are checked here first: only a frame of more rows than
        # an int counts is left.
        return ValueError(f"a frame has more than the {_INT32_MAX} rows one frame takes")
    if code == _E_CLASS:
        return ValueError(
            f"row {i}: class is {float(a[i, 6])!r}; classes must be whole numbers "
            f"from {_INT32_MIN} to {_INT32_MAX}"
        )
    return _error(code, "vqsort.Tracker.track_sequence")


def _sequence_array(frames: Any) -> np.ndarray:
    """The (K, 5..7) rows of track_sequence as a numpy array, or ValueError."""
    if isinstance(frames, np.ma.MaskedArray):
        raise ValueError("frames must not be a masked array: drop the masked rows first")
    try:
        a = np.asarray(frames)
    except ValueError as e:
        raise ValueError(f"frames must be a rectangular array of numbers: {e}") from None
    if a.dtype.kind not in "fiu":
        raise ValueError(f"frames must be real numbers (float or int arrays), got dtype {a.dtype}")
    if a.ndim == 1 and a.size == 0:
        return np.zeros((0, 5))
    if a.ndim != 2 or not 5 <= a.shape[1] <= 7:
        raise ValueError(
            "frames must be a 2-D array of 5, 6 or 7 columns (frame, x1, y1, x2, y2[, "
            f"confidence[, class]]), got shape {a.shape}"
        )
    return a


def _sequence_length(length: Optional[int]) -> int:
    """track_sequence's `length` as a frame count, or ValueError."""
    if length is None:
        return 0
    last = _whole("length", length)
    if not 0 <= last <= MAX_SEQUENCE_FRAMES:
        raise ValueError(f"length must be from 0 to {MAX_SEQUENCE_FRAMES}, got {last}")
    return last


def _sequence_frames(a: np.ndarray, length: Optional[int]) -> Tuple[np.ndarray, int]:
    """The frame of every row as int64, and the frames to track: the last frame of `a` or
    `length`, whichever is larger. ValueError names the first row whose frame is not a whole
    number from 1 to MAX_SEQUENCE_FRAMES."""
    last = _sequence_length(length)
    if not len(a):
        return np.zeros(0, np.int64), last
    f = a[:, 0]
    with _FloatErrorsIgnored():  # NaN and huge frames cast to anything: caught below
        frame = f.astype(np.int64)
    lo, hi = int(frame.min()), int(frame.max())
    if lo < 1 or hi > MAX_SEQUENCE_FRAMES or not (frame == f).all():
        with np.errstate(all="ignore"):
            ok = (f >= 1) & (f <= MAX_SEQUENCE_FRAMES) & (f == np.floor(f))
        i = int(np.flatnonzero(~ok)[0])
        raise ValueError(
            f"row {i}: frame is {a[i, 0]!r}; frames must be whole numbers from 1 to "
            f"{MAX_SEQUENCE_FRAMES}"
        )
    return frame, max(last, hi)
