"""The Tracker: one handle of the C interface, numpy arrays in and out."""

from __future__ import annotations

import ctypes
import functools
import math
import sys
import threading
import weakref
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _library as L
from ._options import (
    _INT32_MAX,
    _FLAG_OPTIONS,
    _INT32_MIN,
    TrackerError,
    _build_options,
    _error,
    preset_names,
)
from ._sequence import (
    MAX_SEQUENCE_FRAMES,
    SEQUENCE_COLUMNS,
    _SEQUENCE_KEEP,
    _E_CLASS,
    _detected_mask,
    _exact_in_double,
    _FloatErrorsIgnored,
    _geterrobj,
    _seterrobj,
    _sequence_array,
    _sequence_frames,
    _sequence_length,
    _sequence_refused,
    _track_frames,
    _track_rows,
    _track_rows_detected,
)

__all__ = [
    "Tracker",
    "TrackerError",
    "TRACK_DTYPE",
    "COLUMNS",
    "PREDICT_COLUMNS",
    "SEQUENCE_COLUMNS",
    "MAX_SEQUENCE_FRAMES",
    "MAX_FRAME_ROWS",
    "preset_names",
]

# Columns of Tracker.update's result, and of Tracker.predict's (det_index -1 there).
COLUMNS = ("x1", "y1", "x2", "y2", "uid", "conf", "class", "det_index")
PREDICT_COLUMNS = COLUMNS + ("state",)

# The full per-track record (vqsort_track) as numpy sees it; update_raw returns arrays of it.
TRACK_DTYPE: np.dtype = np.dtype(L.TrackRecord)
_DETECTION_DTYPE: np.dtype = np.dtype(L.Detection)

# Rows the detection buffer holds at first; it grows (doubling) for larger frames.
_INITIAL_ROWS = L.MAX_DETECTIONS
# Output records per frame: at most one per kept detection.
_OUT_CAPACITY = L.MAX_DETECTIONS
# Most rows one frame takes: the C interface counts a frame's detections in an int. A larger
# array is refused rather than handed over with its count wrapped.
MAX_FRAME_ROWS = _INT32_MAX
# Confidence and class given to rows that do not carry them.
DEFAULT_CONFIDENCE = 1.0
DEFAULT_CLASS = 0


def _offset_words(struct: type, field: str, width: int) -> int:
    """Index of `field` in a view of `struct` records as `width`-byte words."""
    offset = getattr(struct, field).offset
    assert offset % width == 0
    return offset // width


# Word positions of the fields the (M, 8) result reads, in a view of the output records as
# 4-byte and 8-byte words.
_TRACK_WORDS4 = L.ctypes.sizeof(L.TrackRecord) // 4
_TRACK_WORDS8 = L.ctypes.sizeof(L.TrackRecord) // 8
_W_LEFT = _offset_words(L.TrackRecord, "left", 4)
_W_BOTTOM = _offset_words(L.TrackRecord, "bottom", 4)
_W_UID = _offset_words(L.TrackRecord, "uid", 8)
_W_DET = _offset_words(L.TrackRecord, "detection", 4)
_W_CONF = _offset_words(L.TrackRecord, "confidence", 4)
_W_CLASS = _offset_words(L.TrackRecord, "class_id", 4)
_W_STATE = _offset_words(L.TrackRecord, "state", 4)
_DET_WORDS = L.ctypes.sizeof(L.Detection) // 4
_D_CLASS = _offset_words(L.Detection, "class_id", 4)
assert _W_BOTTOM == _W_LEFT + 3 and _offset_words(L.Detection, "left", 4) == 0
assert _W_CLASS > _W_DET  # the pair of ints the result reads as one strided view
assert _offset_words(L.Detection, "confidence", 4) == 4 and _D_CLASS == 5


# The data address of an array, read from the array object itself: numpy's array object starts
# with the object header and then the data pointer (what PyArray_DATA reads), and CPython's id()
# is the object's address. arr.ctypes.data builds a ctypes object per call, which costs ten
# times as much; _update_rows_function checks the reading against it before update uses it.
_FLOAT64 = np.dtype(np.float64)
_ndarray = np.ndarray
_empty = np.empty
_ARRAY_DATA_OFFSET = object.__basicsize__
_address_word = ctypes.c_void_p.from_address
# The (M, 8) shapes of update's results, made once.
_RESULT_SHAPES = tuple((m, len(COLUMNS)) for m in range(_OUT_CAPACITY + 1))


def _update_rows_function(lib: ctypes.CDLL) -> Any:
    """vqsort_update_rows of the loaded library, declared; None for a library from before it, or
    an interpreter whose arrays the address reading above does not fit (update then takes its
    general path)."""
    fn = getattr(lib, "vqsort_update_rows", None)
    if fn is None or sys.implementation.name != "cpython":
        return None
    base = np.arange(24.0).reshape(4, 6)
    for probe in (base, base[1:], np.empty((0, 8))):
        if _address_word(id(probe) + _ARRAY_DATA_OFFSET).value != probe.ctypes.data:
            return None
    if fn.argtypes is None:
        with _update_rows_lock:
            vp, i32 = ctypes.c_void_p, ctypes.c_int
            fn.argtypes = [vp, vp, i32, i32, vp, i32]
            fn.restype = i32
    return fn


_update_rows_lock = threading.Lock()


def _too_many_rows(n: int) -> ValueError:
    return ValueError(
        f"detections: {n} rows, more than the {MAX_FRAME_ROWS} one frame takes; the tracker "
        f"keeps the {L.MAX_DETECTIONS} most confident of a frame, so pass those (or fewer rows)"
    )


def _describe_bad_value(a: np.ndarray) -> str:
    """Names the first value of the (N, 4..6) rows that update refuses (the slow path of a failed
    check): a NaN confidence, or a class that is not a whole int32."""
    width = a.shape[1]
    for i, row in enumerate(a.astype(np.float64)):
        if width >= 5 and math.isnan(row[4]):
            return f"detection {i}: confidence is NaN"
        if width == 6:
            v = row[5]
            if not (math.isfinite(v) and v == math.floor(v) and _INT32_MIN <= v <= _INT32_MAX):
                return (
                    f"detection {i}: class is {v!r}; classes must be whole numbers from "
                    f"{_INT32_MIN} to {_INT32_MAX}"
                )
    return "detections hold a value that cannot be converted"  # not reached


class Tracker:
    """A multi-object tracker: call :meth:`update` once per video frame, empty frames included,
    and :meth:`predict` instead for a frame the detector did not run on.

    Keyword options mirror the C interface's ``vqsort_options``; ``None`` (the default) keeps the
    library's default:

    - ``first_uid`` (1): the uid of the first track; uids rise by one per new track and are
      unique over the tracker's life until :meth:`reset`.
    - ``quiet`` (True): the tracker writes no log line and nothing on standard output.
    - ``motion`` (False), ``max_age`` (30), ``confirm_hits`` (3), ``class_aware`` (False):
      tracking rules; a library that cannot apply a value refuses it with ``ValueError``.
    - ``min_confidence`` (-inf): detections below it are dropped before anything else.
    - ``cascade`` (True): Confirmed tracks are served level by level, the most recently seen
      first; False: all of them in one solve, before the global stage.
    - ``min_score`` (0): a detection and a track pair only when their Distance-IoU is above it
      (0 to below 1).
    - ``low_confidence`` (inf: off): below ``min_confidence``, the detections from it up to
      ``min_confidence`` are kept for a last stage in which they only continue Confirmed tracks
      left unpaired; they never start a track.
    - ``start_confidence`` (-inf): an unpaired detection starts a track only at or above it.
    - ``frame_rate`` (0: not known) and ``max_age_seconds`` (0): with both above 0 a Confirmed
      track's lifetime unseen is ``max_age_seconds`` of video, in place of ``max_age``.
    - ``scaled_noise`` (False): the motion filter's noise follows each box's height (needs
      ``motion``).
    - ``recover_frames`` (0: off) or ``recover_seconds`` (0, with a ``frame_rate``),
      ``recover_min_score`` (0), ``recover_size_ratio`` (1.5): a last stage that pairs the
      frame's leftover detections with Confirmed tracks unseen for at most that long, by their
      last observed box, when the Distance-IoU is above ``recover_min_score`` and the heights
      are within that ratio.
    - ``coast_damping`` (1: off): with ``motion``, a Confirmed track missed since its last box
      has its filter's velocities multiplied by it at each prediction (above 0, at most 1).
    - ``direction_weight`` (0: off): with ``motion``, a pair with a Confirmed track whose
      Distance-IoU is above ``min_score`` gains this times the cosine of the angle between the
      track's velocity and the way from its last box to the detection (0 to 1).
    - ``preset``: one of :func:`preset_names` (``"default"``, ``"mot"``, ``"general"``), the
      library's named option sets (docs/tracking-options.md); the options given with it
      override the preset's.

    The handle is released by :meth:`close`, by leaving a ``with`` block, or when the tracker is
    garbage collected. Calls on one tracker from several threads are serialised.
    """

    def __init__(
        self,
        *,
        first_uid: Optional[int] = None,
        quiet: Optional[bool] = None,
        motion: Optional[bool] = None,
        max_age: Optional[int] = None,
        confirm_hits: Optional[int] = None,
        class_aware: Optional[bool] = None,
        min_confidence: Optional[float] = None,
        cascade: Optional[bool] = None,
        min_score: Optional[float] = None,
        low_confidence: Optional[float] = None,
        start_confidence: Optional[float] = None,
        frame_rate: Optional[float] = None,
        max_age_seconds: Optional[float] = None,
        scaled_noise: Optional[bool] = None,
        recover_frames: Optional[int] = None,
        recover_seconds: Optional[float] = None,
        recover_min_score: Optional[float] = None,
        recover_size_ratio: Optional[float] = None,
        coast_damping: Optional[float] = None,
        direction_weight: Optional[float] = None,
        preset: Optional[str] = None,
    ) -> None:
        self._handle: Optional[int] = None
        given = dict(
            first_uid=first_uid,
            quiet=quiet,
            motion=motion,
            max_age=max_age,
            confirm_hits=confirm_hits,
            class_aware=class_aware,
            min_confidence=min_confidence,
            cascade=cascade,
            min_score=min_score,
            low_confidence=low_confidence,
            start_confidence=start_confidence,
            frame_rate=frame_rate,
            max_age_seconds=max_age_seconds,
            scaled_noise=scaled_noise,
            recover_frames=recover_frames,
            recover_seconds=recover_seconds,
            recover_min_score=recover_min_score,
            recover_size_ratio=recover_size_ratio,
            coast_damping=coast_damping,
            direction_weight=direction_weight,
        )
        lib = L.library().lib
        opts = _build_options(given, preset)
        code = lib.vqsort_options_check(ctypes.byref(opts))
        if code != L.OK:
            shown = ", ".join(
                f"{k}={v!r}" for k, v in dict(given, preset=preset).items() if v is not None
            )
            raise _error(code, f"vqsort.Tracker({shown})")
        handle = lib.vqsort_create(ctypes.byref(opts))
        if not handle:
            raise MemoryError("vqsort.Tracker: the library could not create a tracker")
        self._lib = lib
        self._handle = handle
        # The options of the record the library reads (an older one has fewer).
        self._options = {
            f: getattr(opts, f)
            for f, _ in L.Options._fields_
            if f not in ("struct_size", "reserved_84")
            and getattr(L.Options, f).offset + getattr(L.Options, f).size <= opts.struct_size
        }
        for f in _FLAG_OPTIONS:
            if f in self._options:
                self._options[f] = bool(self._options[f])
        self._lock = threading.Lock()
        # track_sequence's conversion buffers between calls (a call takes them for itself).
        self._seq_buffers: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None
        # Releases the handle exactly once: on close(), or when the tracker is collected.
        self._finalizer = weakref.finalize(self, lib.vqsort_destroy, handle)
        self._update = lib.vqsort_update
        self._predict_fn = getattr(lib, "vqsort_predict", None)
        self._update_rows_fn = _update_rows_function(lib)
        self._out = np.zeros(_OUT_CAPACITY, TRACK_DTYPE)
        self._out_ptr = self._out.ctypes.data
        self._out4 = self._out.view(np.float32).reshape(_OUT_CAPACITY, _TRACK_WORDS4)
        self._out4i = self._out.view(np.int32).reshape(_OUT_CAPACITY, _TRACK_WORDS4)
        self._out8 = self._out.view(np.uint64).reshape(_OUT_CAPACITY, _TRACK_WORDS8)
        self._grow(_INITIAL_ROWS)

    def _grow(self, rows: int) -> None:
        self._det = np.zeros(rows, _DETECTION_DTYPE)  # every class_id DEFAULT_CLASS
        self._class_rows = 0  # leading rows that may hold other classes
        self._det_ptr = self._det.ctypes.data
        self._det4 = self._det.view(np.float32).reshape(rows, _DET_WORDS)
        self._det4i = self._det.view(np.int32).reshape(rows, _DET_WORDS)

    # -- the handle ---------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once the handle has been released."""
        return self._handle is None

    @property
    def options(self) -> Dict[str, Any]:
        """The options in effect (the library's defaults where none was given)."""
        return dict(self._options)

    @property
    def next_uid(self) -> int:
        """The uid the next new track will get."""
        with self._lock:
            return int(self._lib.vqsort_next_uid(self._live()))

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the tracker is closed")
        return self._handle

    def close(self) -> None:
        """Releases the handle; further calls raise ``ValueError``. Closing twice is harmless."""
        if self._handle is None:
            return
        with self._lock:
            self._handle = None
            self._finalizer()

    # A copy would share the native handle: closing either would leave the other on freed
    # memory. Copies and pickles are refused instead; a tracker's state is not something that
    # can be handed over, only its options.
    def _not_copyable(self, *args: object) -> Any:
        raise TypeError(
            "a vqsort.Tracker cannot be copied or pickled (it owns a native tracker); build a "
            "new Tracker with the same options: vqsort.Tracker(**tracker.options)"
        )

    __copy__ = __deepcopy__ = __reduce__ = __reduce_ex__ = __getstate__ = _not_copyable

    def __enter__(self) -> "Tracker":
        self._live()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"next_uid={self.next_uid}"
        return f"<vqsort.Tracker {state}>"

    def reset(self) -> None:
        """Forgets every track (a new video, a scene cut): uids restart at ``first_uid``. Also
        recovers a tracker that failed inside."""
        with self._lock:
            code = self._lib.vqsort_reset(self._live())
        if code != L.OK:
            raise _error(code, "vqsort.Tracker.reset")

    # -- frames -------------------------------------------------------------------------------

    def _load(self, dets: Any) -> int:
        """Validates one frame's detections and copies them into the C records. Returns their
        number. Raises ValueError (leaving the tracker untouched) for anything it refuses."""
        if dets is None:
            return 0
        if type(dets) is np.ndarray:
            a = dets
        elif isinstance(dets, np.ma.MaskedArray):
            # np.asarray would drop the mask and track the hidden values as well.
            raise ValueError(
                "detections must not be a masked array (its mask would be ignored); pass the "
                "rows to track, e.g. dets[~np.ma.getmaskarray(dets).any(axis=1)].data"
            )
        else:
            try:
                a = np.asarray(dets)
            except ValueError as e:  # ragged rows
                raise ValueError(
                    f"detections must be a rectangular array of numbers: {e}"
                ) from None
        kind = a.dtype.kind
        if kind != "f" and kind not in "iu":
            raise ValueError(
                f"detections must be real numbers (float or int arrays), got dtype {a.dtype}"
            )
        shape = a.shape
        if len(shape) != 2:
            if a.size == 0 and len(shape) == 1:
                return 0  # [] or np.empty(0): a frame without detections
            raise ValueError(
                f"detections must be a 2-D array of shape (N, 4), (N, 5) or (N, 6), "
                f"got shape {shape}"
            )
        n, width = shape
        if width < 4 or width > 6:
            raise ValueError(
                "detections must have 4, 5 or 6 columns (x1, y1, x2, y2[, confidence[, class]]), "
                f"got {width}"
            )
        if n == 0:
            return 0
        if n > MAX_FRAME_ROWS:
            raise _too_many_rows(n)
        if n > self._det.shape[0]:
            self._grow(max(n, 2 * self._det.shape[0]))
        # Values go to the tracker as their float32 values, NaN and infinities included, as the
        # C interface takes them; it refuses a NaN confidence itself (and then changes nothing).
        # A float64 value beyond float32 becomes an infinity and a class that is no int32 casts
        # to something else, which numpy would report as warnings on standard error: floats
        # are converted with floating-point errors ignored (and the classes checked after).
        if kind != "f":
            ok = self._fill(a, n, width)
        elif _seterrobj is not None:
            saved = _geterrobj()
            _seterrobj([saved[0], 0, saved[2]])  # error mask 0: ignore every error
            try:
                ok = self._fill(a, n, width)
            finally:
                _seterrobj(saved)
        else:
            with np.errstate(all="ignore"):
                ok = self._fill(a, n, width)
        if not ok:
            raise ValueError(_describe_bad_value(a))
        return n

    def _fill(self, a: np.ndarray, n: int, width: int) -> bool:
        """Copies the rows into the C records; False when a class is not a whole int32."""
        d4 = self._det4
        if width == 4:
            d4[:n, :4] = a
            d4[:n, 4] = DEFAULT_CONFIDENCE
        else:
            d4[:n, :5] = a[:, :5] if width == 6 else a
        if width == 6:
            # A class that is fractional, NaN, infinite or beyond int32 does not come back
            # from int32 as itself.
            cls = a[:, 5]
            ints = cls.astype(np.int32)
            if not (ints == cls).all():
                return False
            self._det4i[:n, 5] = ints
            self._class_rows = max(self._class_rows, n)
        elif self._class_rows:
            # Rows that held classes are cleared once; the rest still hold the default.
            self._det4i[: self._class_rows, 5] = DEFAULT_CLASS
            self._class_rows = 0
        return True

    @staticmethod
    def _refused(code: int, dets: Any, what: str) -> Exception:
        if code == L.E_CONFIDENCE:
            return ValueError(_describe_bad_value(np.asarray(dets)))
        return _error(code, what)

    def _rows_refused(self, code: int, dets: np.ndarray) -> Exception:
        """The exception of a frame vqsort_update_rows refused: update's general path's."""
        if code == _E_CLASS:
            return ValueError(_describe_bad_value(dets))
        return self._refused(code, dets, "vqsort.Tracker.update")

    def update(self, dets: npt.ArrayLike = None) -> np.ndarray:
        """Tracks one frame.

        ``dets``: ``(N, 4)``, ``(N, 5)`` or ``(N, 6)`` rows of ``x1, y1, x2, y2[, confidence[,
        class]]`` (any array-like of numbers, float32 or float64, C or Fortran order); an empty
        array, ``[]`` or ``None`` for a frame without detections. Confidence defaults to 1 and
        class to 0. Above 100 detections the 100 most confident are tracked.

        Returns an ``(M, 8)`` float64 array, one row per track started or updated in this frame,
        in slot order: ``x1, y1, x2, y2, uid, conf, class, det_index``. The box is the detection's
        own (its values as float32), ``det_index`` the row of ``dets`` it came from.

        Values are converted to float32 as they are: NaN or infinite coordinates and confidences
        (and values beyond float32, which become infinities) go to the tracker as the C
        interface takes them. Raises ``ValueError`` for a malformed frame (wrong shape, a NaN
        confidence, a class that is not a whole int32, anything but real numbers, more than
        :data:`MAX_FRAME_ROWS` rows); the tracker is then unchanged.
        """
        # The lock taken and released by hand: half the cost of a with statement.
        lock = self._lock
        lock.acquire()
        try:
            handle = self._handle
            if handle is None:
                self._live()  # raises
            # C-contiguous, aligned float64 rows, the common case, go to vqsort_update_rows as
            # they are: the library converts them and writes the (M, 8) result itself, so that
            # the frame costs one foreign call and one array. Other input, and a library
            # without that call, take the general path below.
            rows_fn = self._update_rows_fn
            if type(dets) is _ndarray and dets.dtype is _FLOAT64 and rows_fn is not None:
                shape = dets.shape
                rows = _address_word(id(dets) + _ARRAY_DATA_OFFSET).value
                if len(shape) == 2 and 4 <= shape[1] <= 6 and dets.flags.c_contiguous and (
                    rows is not None and not rows & 7
                ):
                    n = shape[0]
                    if n > MAX_FRAME_ROWS:
                        raise _too_many_rows(n)
                    room = n if n < _OUT_CAPACITY else _OUT_CAPACITY
                    res = _empty(_RESULT_SHAPES[room])
                    out = _address_word(id(res) + _ARRAY_DATA_OFFSET).value
                    m = rows_fn(handle, rows, n, shape[1], out, room)
                    if m != room:
                        if m < 0:
                            raise self._rows_refused(m, dets)
                        res.resize(_RESULT_SHAPES[m], refcheck=False)  # nothing else refers to it
                    return res
            n = self._load(dets)
            m = self._update(handle, self._det_ptr if n else None, n, self._out_ptr, _OUT_CAPACITY)
            if m < 0:
                raise self._refused(m, dets, "vqsort.Tracker.update")
            # Four casting copies from views of the records made once per tracker: the box, the
            # uid, the confidence, and the detection index with the class (one strided pair,
            # written to the last two columns in reverse).
            res = np.empty((m, 8))
            if m:
                box, uid, conf, det_class = self._result_views
                res[:, 0:4] = box[:m]
                res[:, 4] = uid[:m]
                res[:, 5] = conf[:m]
                res[:, 7:5:-1] = det_class[:m]
        finally:
            lock.release()
        return res

    @functools.cached_property
    def _result_views(self) -> Tuple[np.ndarray, ...]:
        """Views of the output records by result column, each indexed by record."""
        det_class = np.lib.stride_tricks.as_strided(
            self._out4i[:, _W_DET:],
            shape=(_OUT_CAPACITY, 2),
            strides=(TRACK_DTYPE.itemsize, (_W_CLASS - _W_DET) * 4),
            writeable=False,
        )
        return (
            self._out4[:, _W_LEFT : _W_LEFT + 4],
            self._out8[:, _W_UID],
            self._out4[:, _W_CONF],
            det_class,
        )

    def update_raw(self, dets: npt.ArrayLike = None) -> np.ndarray:
        """Tracks one frame like :meth:`update` and returns the full per-track records: a numpy
        structured array of :data:`TRACK_DTYPE` with the fields ``left, top, right, bottom, uid,
        slot, detection, state, hits, time_since_update, confidence, class_id, filtered``.
        ``state`` is :data:`vqsort.CONFIRMED` or :data:`vqsort.TENTATIVE`."""
        with self._lock:
            handle = self._handle
            if handle is None:
                self._live()  # raises
            n = self._load(dets)
            m = self._update(handle, self._det_ptr if n else None, n, self._out_ptr, _OUT_CAPACITY)
            if m < 0:
                raise self._refused(m, dets, "vqsort.Tracker.update_raw")
            # The records' bytes copied whole: far cheaper than numpy's field-by-field copy of
            # a structured array.
            res = np.empty(m, TRACK_DTYPE)
            res.view(np.uint8)[:] = self._out_bytes[: m * TRACK_DTYPE.itemsize]
            return res

    @functools.cached_property
    def _out_bytes(self) -> np.ndarray:
        """The output records as one run of bytes."""
        return self._out.view(np.uint8)

    # -- frames the detector did not see ------------------------------------------------------

    def _predict_records(self, what: str) -> int:
        """vqsort_predict into the output records, under the lock; their number."""
        fn = self._predict_fn
        if fn is None:
            raise TrackerError(
                L.E_FAILED, f"{what}: this library ({L.library().path}) has no vqsort_predict"
            )
        handle = self._handle
        if handle is None:
            self._live()  # raises
        m = fn(handle, self._out_ptr, _OUT_CAPACITY)
        if m < 0:
            raise _error(m, what)
        return m

    def predict(self) -> np.ndarray:
        """Tracks a frame the detector did not see (``vqsort_predict``): every live track moves
        one frame on by its motion model (without ``motion`` its last box stays). Such a frame
        is no evidence that an object left: no track counts a miss, a Tentative track lives on
        to be confirmed at the next frame with detections, and time passes (a Confirmed track
        unseen for longer than its lifetime is retired, as on any frame). Call it in place of
        :meth:`update` for each frame the detector skipped; ``update`` with no detections
        still means the detector ran and saw nothing.

        Returns an ``(M, 9)`` float64 array, one row per live track in slot order (see
        :data:`PREDICT_COLUMNS`): :meth:`update`'s columns, with the predicted box, the
        confidence and class of the track's last detection, and ``det_index`` -1; then
        ``state``, :data:`vqsort.CONFIRMED` or :data:`vqsort.TENTATIVE`.
        """
        with self._lock:
            m = self._predict_records("vqsort.Tracker.predict")
            res = np.empty((m, len(PREDICT_COLUMNS)))
            if m:
                box, uid, conf, det_class = self._result_views
                res[:, 0:4] = box[:m]
                res[:, 4] = uid[:m]
                res[:, 5] = conf[:m]
                res[:, 7:5:-1] = det_class[:m]
                res[:, 8] = self._out4i[:m, _W_STATE] & ~L.PREDICTED
        return res

    def predict_raw(self) -> np.ndarray:
        """:meth:`predict`, returning the full records as :meth:`update_raw` does: ``state``
        with :data:`vqsort.PREDICTED` set in every record, ``detection`` -1,
        ``time_since_update`` the frames since the track's last box (1 or more), ``filtered``
        the predicted box."""
        with self._lock:
            m = self._predict_records("vqsort.Tracker.predict_raw")
            res = np.empty(m, TRACK_DTYPE)
            res.view(np.uint8)[:] = self._out_bytes[: m * TRACK_DTYPE.itemsize]
            return res

    # -- whole sequences ----------------------------------------------------------------------

    def track_sequence(
        self,
        frames: npt.ArrayLike,
        *,
        length: Optional[int] = None,
        detected: Optional[npt.ArrayLike] = None,
    ) -> np.ndarray:
        """Tracks a whole sequence in one call into the library (``vqsort_track_frames``):
        the same result as one :meth:`update` per frame, without the interpreter's work and lock
        around every frame, so that trackers on separate threads run in parallel.

        ``frames``: ``(K, 5)``, ``(K, 6)`` or ``(K, 7)`` rows of ``frame, x1, y1, x2, y2[,
        confidence[, class]]``, the detections of every frame in one array (MOTChallenge's
        layout, with the box as corners). Frame numbers are whole numbers from 1; the rows of a
        frame are its detections in the order given, and the frames need not be sorted. Frames
        1 to the last frame (or ``length``, when larger) are tracked, empty ones included, each
        as one :meth:`update`; the tracker goes on from where it was, as after those calls.

        Returns an ``(M, 9)`` float64 array, frame by frame, each frame's rows as
        :meth:`update` lists them: ``frame, x1, y1, x2, y2, uid, conf, class, row`` (see
        :data:`SEQUENCE_COLUMNS`), ``row`` the row of ``frames`` the box came from.

        ``detected``: for a detector that ran on some frames only, one boolean per frame from
        frame 1 (``vqsort_track_rows_detected``): a False frame is tracked as one
        :meth:`predict`, its rows (one per live track, the predicted box) with ``row`` -1. The
        sequence is then ``len(detected)`` frames long (``length``, when given, must be the
        same), and a row on a False frame or past the last one is refused.

        Raises ``ValueError`` for a malformed array (the tracker is then unchanged), naming the
        row: a frame that is not a whole number from 1 to :data:`MAX_SEQUENCE_FRAMES`, a NaN
        confidence, a class that is not a whole int32.
        """
        a = _sequence_array(frames)
        if detected is not None:
            return self._track_sequence_detected(a, _detected_mask(detected, length))
        fn = _track_rows(self._lib)
        if fn is None or not _exact_in_double(a.dtype):
            return self._track_sequence_records(a, length)
        k, width = a.shape
        last = _sequence_length(length)
        # The rows go to the library as they are when they are float64 in C order: the whole
        # conversion, the checks and the result rows are the library's, with the interpreter's
        # lock released. Rows of frames out of order are sorted first (stably, so that a frame
        # keeps its rows' order); a row the library refuses is named by its place in `frames`.
        rows = np.ascontiguousarray(a, dtype=np.float64)
        order: Optional[np.ndarray] = None
        if k > 1:
            f = rows[:, 0]
            if not (f[1:] >= f[:-1]).all():  # also when a frame is NaN: the library names it
                order = np.argsort(f, kind="stable")
                rows = rows[order]
        out = np.empty((max(k, 1), len(SEQUENCE_COLUMNS)))
        bad = ctypes.c_int64(-1)
        with self._lock:
            handle = self._live()
            m = fn(handle, rows.ctypes.data, k, width, last, out.ctypes.data, k,
                   ctypes.byref(bad))
        if m < 0:
            i = bad.value
            if order is not None and i >= 0:
                i = int(order[i])
            raise _sequence_refused(int(m), a, i)
        res = out[:m] if 2 * m >= k else out[:m].copy()  # a copy when most rows listed nothing
        if order is not None:
            res[:, 8] = order[res[:, 8].astype(np.int64)]
        return res

    def _track_sequence_detected(self, a: np.ndarray, detected: np.ndarray) -> np.ndarray:
        """track_sequence with frames the detector did not see, through
        vqsort_track_rows_detected."""
        fn = _track_rows_detected(self._lib)
        k, width = a.shape
        rows = np.ascontiguousarray(a, dtype=np.float64)
        if not _exact_in_double(a.dtype):
            # Integers a double could round, and floats wider than one: the box and the
            # confidence as update converts them (straight to float32, whose values a double
            # holds); the frame and the class are whole numbers that a double holds, or refused.
            with _FloatErrorsIgnored():
                rows[:, 1:6] = a[:, 1:6].astype(np.float32)
        order: Optional[np.ndarray] = None
        if k > 1:
            f = rows[:, 0]
            if not (f[1:] >= f[:-1]).all():
                order = np.argsort(f, kind="stable")
                rows = rows[order]
        bad = ctypes.c_int64(-1)
        n = len(detected)
        with self._lock:
            handle = self._live()
            # The room a call needs depends on the tracks alive at its start: asked for, and
            # used, under one hold of the lock.
            need = fn(handle, rows.ctypes.data, k, width, n, detected.ctypes.data, None, 0,
                      ctypes.byref(bad))
            if need >= 0:
                out = np.empty((max(int(need), 1), len(SEQUENCE_COLUMNS)))
                m = fn(handle, rows.ctypes.data, k, width, n, detected.ctypes.data,
                       out.ctypes.data, need, ctypes.byref(bad))
            else:
                m = need
        if m < 0:
            i = bad.value
            if order is not None and i >= 0:
                i = int(order[i])
            raise _sequence_refused(int(m), a, i, detected)
        res = out[:m] if 2 * m >= len(out) else out[:m].copy()
        if order is not None:
            source = res[:, 8]
            listed = source >= 0
            source[listed] = order[source[listed].astype(np.int64)]
        return res

    def _track_sequence_records(self, a: np.ndarray, length: Optional[int]) -> np.ndarray:
        """track_sequence through vqsort_track_frames, the detections converted here: for
        a library without vqsort_track_rows, and for integers that a double would round."""
        k, width = a.shape
        frame, last = _sequence_frames(a, length)
        # Rows of one frame stay in their order: a stable sort, skipped when already sorted.
        order: Optional[np.ndarray] = None
        if k > 1 and not (frame[1:] >= frame[:-1]).all():
            order = np.argsort(frame, kind="stable")
            frame = frame[order]
        rows = a if order is None else a[order]
        counts64 = np.bincount(frame, minlength=last + 1)[1:]
        if len(counts64) and counts64.max() > MAX_FRAME_ROWS:
            f = int(np.argmax(counts64 > MAX_FRAME_ROWS)) + 1
            raise ValueError(f"frame {f}: {int(counts64[f - 1])} rows, more than the "
                             f"{MAX_FRAME_ROWS} one frame takes")
        counts = counts64.astype(np.int32)
        room = int(np.minimum(counts, L.MAX_DETECTIONS).sum())
        buffers = self._sequence_buffers(k, room)
        try:
            return self._track_records(a, rows, order, counts, last, room, *buffers)
        finally:
            self._keep_buffers(buffers)

    def _track_records(
        self,
        a: np.ndarray,
        rows: np.ndarray,
        order: Optional[np.ndarray],
        counts: np.ndarray,
        last: int,
        room: int,
        det: np.ndarray,
        out: np.ndarray,
        out_frame: np.ndarray,
    ) -> np.ndarray:
        """The rows (`a` in frame order) converted into `det`, tracked by vqsort_track_frames
        into `out` and `out_frame`, and the result rows built from those: buffers of this call
        alone."""
        k, width = a.shape
        d4 = det.view(np.float32).reshape(len(det), _DET_WORDS)
        with _FloatErrorsIgnored():  # values beyond float32 become infinities, as in update
            if width == _DET_WORDS and k and rows.flags.c_contiguous:
                # A row of frame, box, conf is as long as a record of box, conf, class: the rows
                # shifted by one value are the records, each with the next row's frame where
                # the class goes (written below). One contiguous copy instead of five columns.
                flat = d4.reshape(-1)
                np.copyto(flat[: k * _DET_WORDS - 1], rows.reshape(-1)[1:], casting="unsafe")
            else:
                d4[:k, :4] = rows[:, 1:5]
                d4[:k, 4] = rows[:, 5] if width >= 6 else DEFAULT_CONFIDENCE
            di = det.view(np.int32).reshape(len(det), _DET_WORDS)
            if width == 7:
                cls = rows[:, 6]
                ints = cls.astype(np.int32)
                bad = np.flatnonzero(ints != cls)
                if len(bad):
                    i = int(bad[0]) if order is None else int(order[bad[0]])
                    raise ValueError(
                        f"row {i}: class is {float(a[i, 6])!r}; classes must be whole numbers "
                        f"from {_INT32_MIN} to {_INT32_MAX}"
                    )
                di[:k, _D_CLASS] = ints
            else:
                di[:k, _D_CLASS] = DEFAULT_CLASS
        fn = _track_frames(self._lib)
        with self._lock:
            handle = self._live()
            m = fn(handle, det.ctypes.data, counts.ctypes.data, last, out.ctypes.data, room,
                   out_frame.ctypes.data)
        if m < 0:
            if m == L.E_CONFIDENCE:
                i = int(np.flatnonzero(np.isnan(a[:, 5]))[0])
                raise ValueError(f"row {i} (frame {int(a[i, 0])}): confidence is NaN")
            raise _error(int(m), "vqsort.Tracker.track_sequence")
        o4 = out.view(np.float32).reshape(len(out), _TRACK_WORDS4)[:m]
        oi = out.view(np.int32).reshape(len(out), _TRACK_WORDS4)[:m]
        f = out_frame[:m]
        # Column by column into contiguous columns (the array is their transpose): each copy
        # then writes one run of memory instead of touching every row.
        res = np.empty((len(SEQUENCE_COLUMNS), m)).T
        np.add(f, 1, out=res[:, 0])
        res[:, 1:5] = o4[:, _W_LEFT : _W_LEFT + 4]
        res[:, 5] = out.view(np.uint64).reshape(len(out), _TRACK_WORDS8)[:m, _W_UID]
        res[:, 6] = o4[:, _W_CONF]
        res[:, 7] = oi[:, _W_CLASS]
        # A record's detection indexes its own frame: the row is the frame's first row plus it.
        starts = np.cumsum(counts, dtype=np.int64)
        starts -= counts
        source = starts[f]
        source += oi[:, _W_DET]
        res[:, 8] = source if order is None else order[source]
        return res

    def _sequence_buffers(self, rows: int, room: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Detection records for `rows` rows, and output records and their frames for `room`,
        owned by the calling track_sequence until it hands them back with _keep_buffers: the
        kept ones when they are large enough and no other call holds them, else new ones. Two
        threads' sequences on one tracker never fill or read the same buffers."""
        with self._lock:
            kept = self._seq_buffers
            if kept is not None and len(kept[0]) >= rows and len(kept[1]) >= room:
                self._seq_buffers = None
                return kept
        size = max(rows, room, 1)
        return (
            np.zeros(size, _DETECTION_DTYPE),
            np.empty(size, TRACK_DTYPE),
            np.empty(size, np.int64),
        )

    def _keep_buffers(self, buffers: Tuple[np.ndarray, np.ndarray, np.ndarray]) -> None:
        """Keeps a finished call's buffers for the next sequence, up to _SEQUENCE_KEEP rows, so
        that sequence after sequence reuses memory the process already has."""
        if len(buffers[0]) <= _SEQUENCE_KEEP:
            with self._lock:
                kept = self._seq_buffers
                if kept is None or len(kept[0]) < len(buffers[0]):
                    self._seq_buffers = buffers
