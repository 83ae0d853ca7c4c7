"""Finding and loading libVqSORTmot, the MOTChallenge toolkit of vqsort-track (vqsort_mot.h),
and thin wrappers of its calls: reading rows and seqinfo.ini, writing result text, interpolation,
tracking a whole sequence and scoring. Every call goes through ctypes, which releases the
interpreter lock for its duration, so threads that read, track and score run at once.

The library links libVqSORTtracking, which is loaded first (vqsort._library), so that the one
this package uses is the one the toolkit calls too.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional, Sequence, Tuple

import numpy as np

from . import _library as L

# File names of the library: the unversioned development link and the soname.
LIBRARY_FILE = "libVqSORTmot.so"
LIBRARY_SONAME = "libVqSORTmot.so.0"
# Environment variable that names the library file to load, ahead of every other place.
LIBRARY_ENV = "VQSORT_MOT_LIBRARY"

# Status codes and constants of vqsort_mot.h.
OK = 0
E_UNREADABLE = -1
E_MALFORMED = -2
E_ARGUMENT = -3
E_NOMEM = -4
E_TRACKER = -5
E_SCORE = -6
DETECTIONS = 0
GROUND_TRUTH = 1
RESULTS = 2
COLUMNS_MIN = 7
COLUMN_LINE = 7
COLUMN_X = 8  # the 8th field: MOT17's class (-1 where the line has none)
COLUMN_Y = 9  # the 9th field: MOT17's visibility
COLUMNS_MAX = 10
EMIT_ALL = 0
EMIT_CONFIRMED = 1
RULE_MOT15 = 0
RULE_MOT17 = 1
HOTA_ALPHAS = 19
NAME_CAPACITY = 256
# Room for a call's message: the library cuts longer ones (a message quotes at most a short
# token of the input, so this holds any whole).
_ERROR_ROOM = 1024

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int64_p = ctypes.POINTER(ctypes.c_int64)


class Options(ctypes.Structure):
    """vqsort_mot_options."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("quiet", ctypes.c_int32),
        ("motion", ctypes.c_int32),
        ("max_age", ctypes.c_int32),
        ("confirm_hits", ctypes.c_int32),
        ("cascade", ctypes.c_int32),
        ("min_score", ctypes.c_double),
        ("low_confidence", ctypes.c_double),
        ("start_confidence", ctypes.c_double),
        ("min_confidence", ctypes.c_double),
        ("emit", ctypes.c_int32),
        ("smooth", ctypes.c_int32),
        ("interpolate", ctypes.c_int32),
        ("detect_every", ctypes.c_int32),
        ("frame_rate", ctypes.c_double),
        ("max_age_seconds", ctypes.c_double),
        ("scaled_noise", ctypes.c_int32),
        ("recover_frames", ctypes.c_int32),
        ("recover_seconds", ctypes.c_double),
        ("recover_min_score", ctypes.c_double),
        ("recover_size_ratio", ctypes.c_double),
        ("coast_damping", ctypes.c_double),
        ("direction_weight", ctypes.c_double),
    ]


class SeqInfoRecord(ctypes.Structure):
    """vqsort_mot_seqinfo."""

    _fields_ = [
        ("name", ctypes.c_char * NAME_CAPACITY),
        ("name_truncated", ctypes.c_int32),
        ("length", ctypes.c_int64),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("frame_rate", ctypes.c_double),
    ]


class Stats(ctypes.Structure):
    """vqsort_mot_stats."""

    _fields_ = [(n, ctypes.c_int64) for n in (
        "frames", "detections", "below_conf", "capped_frames", "capped_detections",
        "skipped_frames", "tracks", "confirmed_tracks", "boxes")] + [
        ("tracking_seconds", ctypes.c_double)]


class Counts(ctypes.Structure):
    """vqsort_mot_counts."""

    _fields_ = [(n, ctypes.c_int64) for n in (
        "gt", "boxes", "tp", "fp", "fn", "idsw", "frag", "gt_ids", "mt", "pt", "ml", "idtp",
        "idfp", "idfn")] + [
        ("iou_sum", ctypes.c_double),
        ("gt_outside", ctypes.c_int64),
        ("boxes_outside", ctypes.c_int64),
        ("hota_tp", ctypes.c_int64 * HOTA_ALPHAS),
        ("hota_ass", ctypes.c_double * HOTA_ALPHAS),
        ("hota_loc", ctypes.c_double * HOTA_ALPHAS),
    ]


# Every function of vqsort_mot.h this package calls: (name, result, arguments).
_vp, _sz, _i32, _i64, _cp = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_int64,
                             ctypes.c_char_p)
_PP = ctypes.POINTER(ctypes.c_void_p)
_SIGNATURES = (
    ("vqsort_mot_buffer_data", ctypes.c_void_p, [_vp]),
    ("vqsort_mot_buffer_size", _sz, [_vp]),
    ("vqsort_mot_buffer_free", None, [_vp]),
    ("vqsort_mot_read_bytes", ctypes.c_int, [_cp, _vp, _sz, _i32, _PP, _vp, _sz]),
    ("vqsort_mot_rows_from_values", ctypes.c_int, [_vp, _i64, _i32, _PP, _vp, _sz]),
    ("vqsort_mot_rows_count", _i64, [_vp]),
    ("vqsort_mot_rows_values", ctypes.c_int, [_vp, _i64, _i64, _i32, _vp]),
    ("vqsort_mot_rows_ids", ctypes.c_int, [_vp, _i64, _i64, _vp, _vp]),
    ("vqsort_mot_rows_free", None, [_vp]),
    ("vqsort_mot_rows_format", ctypes.c_int, [_vp, _PP, _vp, _sz]),
    ("vqsort_mot_format_values", ctypes.c_int, [_vp, _i64, _i32, _vp, _vp, _PP, _vp, _sz]),
    ("vqsort_mot_rows_interpolate", ctypes.c_int, [_vp, _i32, _vp, _sz]),
    ("vqsort_mot_rows_smooth", ctypes.c_int, [_vp, _vp, _sz]),
    ("vqsort_mot_seqinfo_read_bytes", ctypes.c_int, [_cp, _vp, _sz, _vp, _vp, _sz]),
    ("vqsort_mot_options_init_sized", None, [_vp, _sz]),
    ("vqsort_mot_options_preset_sized", ctypes.c_int, [_vp, _sz, _cp, _vp, _sz]),
    ("vqsort_mot_options_check", ctypes.c_int, [_vp, _vp, _sz]),
    ("vqsort_mot_track", ctypes.c_int, [_vp, _i64, _vp, _PP, _vp, _vp, _sz]),
    ("vqsort_mot_track_bytes", ctypes.c_int, [_cp, _vp, _sz, _i64, _vp, _PP, _vp, _vp, _sz]),
    ("vqsort_mot_score", ctypes.c_int, [_vp, _vp, _i64, _i32, _vp, _vp, _sz]),
    ("vqsort_mot_counts_add", None, [_vp, _vp]),
    ("vqsort_mot_metrics_json", ctypes.c_int, [_vp, _vp, _i64, _PP, _vp, _sz]),
    ("vqsort_mot_score_with_dropped", ctypes.c_int, [_vp, _vp, _i64, _i32, _vp, _vp, _vp, _sz]),
    ("vqsort_mot_metrics_json_rule", ctypes.c_int, [_vp, _vp, _vp, _i64, _i32, _PP, _vp, _sz]),
    ("vqsort_mot_strerror", _cp, [ctypes.c_int]),
    ("vqsort_mot_version", _cp, []),
)


class MotLibraryError(RuntimeError):
    """The MOT library failed for a reason that is not the caller's input."""


def _try_load(candidate: str) -> Tuple[Optional[ctypes.CDLL], str]:
    try:
        lib = ctypes.CDLL(candidate)
    except OSError as e:
        return None, str(e)
    missing = [name for name, _, _ in _SIGNATURES if not hasattr(lib, name)]
    if missing:
        return None, f"it lacks {', '.join(missing[:3])} of vqsort_mot.h (an older library?)"
    for name, result, args in _SIGNATURES:
        f = getattr(lib, name)
        f.restype = result
        f.argtypes = args
    return lib, ""


def find_library() -> Tuple[ctypes.CDLL, str]:
    """Loads the MOT library from the first place that has it: $VQSORT_MOT_LIBRARY, beside the
    tracker library the package loaded (the package's own copy, or a build tree), the dynamic
    loader's search path. Raises OSError naming every place it looked."""
    tracker = L.library()  # first: the MOT library then links this very one
    env = os.environ.get(LIBRARY_ENV)
    if env:
        lib, why = _try_load(env)
        if lib is None:
            raise OSError(f"vqsort: cannot load the library named by ${LIBRARY_ENV}: {env}: {why}")
        return lib, env
    tried = [f"${LIBRARY_ENV}: not set"]
    candidates = []
    if os.sep in tracker.path:
        beside = os.path.join(os.path.dirname(os.path.realpath(tracker.path)), LIBRARY_FILE)
        candidates.append((beside, "beside the tracker library"))
    candidates.append((LIBRARY_SONAME, "the dynamic loader's search path"))
    for candidate, where in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(f"{where}: {candidate}: no such file")
            continue
        lib, why = _try_load(candidate)
        if lib is not None:
            return lib, candidate
        tried.append(f"{where}: {candidate}: {why}")
    raise OSError(
        "vqsort: cannot find libVqSORTmot (the MOTChallenge toolkit); looked in:\n  "
        + "\n  ".join(tried)
        + f"\nBuild it with CMake (it lies beside libVqSORTtracking in the build tree), then set "
        f"${LIBRARY_ENV} to its path or reinstall the package from that build."
    )


_loaded: Optional[Tuple[ctypes.CDLL, str]] = None
_load_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        with _load_lock:
            if _loaded is None:
                _loaded = find_library()
    return _loaded[0]


def library_path() -> str:
    lib()
    assert _loaded is not None
    return _loaded[1]


class _Error:
    """A call's message buffer."""

    def __init__(self) -> None:
        self.buffer = ctypes.create_string_buffer(_ERROR_ROOM)

    @property
    def text(self) -> str:
        return self.buffer.value.decode("latin-1")


def _raise(code: int, error: _Error, malformed: type = ValueError) -> None:
    """The exception a status becomes: the library's message, as the tool prints it."""
    text = error.text or lib().vqsort_mot_strerror(code).decode("latin-1")
    if code == E_MALFORMED:
        raise malformed(text)
    if code in (E_ARGUMENT, E_SCORE):
        raise ValueError(text)
    if code == E_NOMEM:
        raise MemoryError(text)
    if code == E_UNREADABLE:
        raise OSError(text)
    raise MotLibraryError(text)


class Rows:
    """A vqsort_mot_rows handle, freed with this object."""

    __slots__ = ("handle",)

    def __init__(self, handle: int) -> None:
        self.handle = handle

    def __del__(self) -> None:
        h, self.handle = getattr(self, "handle", None), None
        if h:
            lib().vqsort_mot_rows_free(h)

    def __len__(self) -> int:
        return int(lib().vqsort_mot_rows_count(self.handle))

    def values(self, columns: int = COLUMNS_MIN, first: int = 0,
               count: Optional[int] = None) -> np.ndarray:
        """Rows first .. first + count - 1 as a (count, columns) float64 array."""
        n = len(self) - first if count is None else count
        out = np.empty((n, columns))
        if n:
            code = lib().vqsort_mot_rows_values(self.handle, first, n, columns,
                                                out.ctypes.data)
            if code != OK:
                raise MotLibraryError(lib().vqsort_mot_strerror(code).decode("latin-1"))
        return out

    def ids(self, first: int = 0, count: Optional[int] = None, frames: bool = False,
            ids: bool = True) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
        """The exact frames and ids of rows first .. first + count - 1 (int64)."""
        n = len(self) - first if count is None else count
        f = np.empty(n, np.int64) if frames else None
        i = np.empty(n, np.int64) if ids else None
        if n:
            code = lib().vqsort_mot_rows_ids(self.handle, first, n,
                                             f.ctypes.data if f is not None else None,
                                             i.ctypes.data if i is not None else None)
            if code != OK:
                raise MotLibraryError(lib().vqsort_mot_strerror(code).decode("latin-1"))
        return f, i


class Buffer:
    """A vqsort_mot_buffer, freed with this object; its bytes are read in place (a memoryview
    of them is written to a file without a copy made under the interpreter lock)."""

    __slots__ = ("handle", "view")

    def __init__(self, handle: int) -> None:
        self.handle = handle
        m = lib()
        size = m.vqsort_mot_buffer_size(handle)
        data = m.vqsort_mot_buffer_data(handle) if size else None
        self.view = (memoryview((ctypes.c_char * size).from_address(data)).cast("B") if size
                     else memoryview(b""))

    def __del__(self) -> None:
        h, self.handle = getattr(self, "handle", None), None
        if h:
            self.view.release()
            lib().vqsort_mot_buffer_free(h)

    def __len__(self) -> int:
        return len(self.view)

    def __bytes__(self) -> bytes:
        return self.view.tobytes()


def _take_buffer(handle: ctypes.c_void_p) -> bytes:
    m = lib()
    try:
        size = m.vqsort_mot_buffer_size(handle)
        return ctypes.string_at(m.vqsort_mot_buffer_data(handle), size) if size else b""
    finally:
        m.vqsort_mot_buffer_free(handle)


def read_bytes(name: str, data: bytes, kind: int = DETECTIONS,
               malformed: type = ValueError) -> Rows:
    """Rows of a MOTChallenge file's bytes; `name` stands for the file in messages."""
    handle = ctypes.c_void_p()
    error = _Error()
    code = lib().vqsort_mot_read_bytes(name.encode("utf-8", "surrogateescape"), data, len(data),
                                       kind, ctypes.byref(handle), error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error, malformed)
    return Rows(handle.value)


def rows_from_values(values: np.ndarray, malformed: type = ValueError) -> Rows:
    """Rows made from a (K, 7) float64 array (checked by the library)."""
    a = np.ascontiguousarray(values, dtype=np.float64)
    handle = ctypes.c_void_p()
    error = _Error()
    code = lib().vqsort_mot_rows_from_values(a.ctypes.data, len(a), a.shape[1],
                                             ctypes.byref(handle), error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error, malformed)
    return Rows(handle.value)


def format_values(values: np.ndarray, source: Optional[np.ndarray] = None,
                  texts: Optional[Rows] = None) -> bytes:
    """Result text of (K, 7 or more) float64 rows; with `source` and `texts`, a row keeps its
    source row's own box and conf text where it has that row's values."""
    a = np.ascontiguousarray(values, dtype=np.float64)
    src = None if source is None else np.ascontiguousarray(source, dtype=np.int64)
    out = ctypes.c_void_p()
    error = _Error()
    code = lib().vqsort_mot_format_values(
        a.ctypes.data, len(a), a.shape[1], src.ctypes.data if src is not None else None,
        texts.handle if texts is not None else None, ctypes.byref(out), error.buffer,
        _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return _take_buffer(out)


def format_rows(rows: Rows) -> bytes:
    out = ctypes.c_void_p()
    error = _Error()
    code = lib().vqsort_mot_rows_format(rows.handle, ctypes.byref(out), error.buffer,
                                        _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return _take_buffer(out)


def interpolate(rows: Rows, max_gap: int) -> None:
    error = _Error()
    code = lib().vqsort_mot_rows_interpolate(rows.handle, max_gap, error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)


def smooth(rows: Rows) -> None:
    error = _Error()
    code = lib().vqsort_mot_rows_smooth(rows.handle, error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)


def read_seqinfo_bytes(name: str, data: bytes, malformed: type = ValueError) -> SeqInfoRecord:
    info = SeqInfoRecord()
    error = _Error()
    code = lib().vqsort_mot_seqinfo_read_bytes(name.encode("utf-8", "surrogateescape"), data,
                                               len(data), ctypes.byref(info), error.buffer,
                                               _ERROR_ROOM)
    if code != OK:
        _raise(code, error, malformed)
    return info


def options(preset: Optional[str] = None) -> Options:
    """The defaults, or the preset `name` as every door has it (the tracker's part and the
    offline options that go with it)."""
    o = Options()
    if preset is None:
        lib().vqsort_mot_options_init_sized(ctypes.byref(o), ctypes.sizeof(o))
        return o
    error = _Error()
    code = lib().vqsort_mot_options_preset_sized(ctypes.byref(o), ctypes.sizeof(o),
                                                 preset.encode("utf-8", "surrogateescape"),
                                                 error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return o


def check_options(o: Options) -> None:
    error = _Error()
    code = lib().vqsort_mot_options_check(ctypes.byref(o), error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)


def track(rows: Rows, frames: int, o: Options) -> Tuple[Rows, Stats]:
    """The result rows of a whole sequence, as vqsort-track --det makes them."""
    result = ctypes.c_void_p()
    stats = Stats()
    error = _Error()
    code = lib().vqsort_mot_track(rows.handle, frames, ctypes.byref(o), ctypes.byref(result),
                                  ctypes.byref(stats), error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return Rows(result.value), stats


def track_bytes(name: str, data: bytes, frames: int, o: Options,
                malformed: type = ValueError) -> Tuple[Buffer, Stats]:
    """A det.txt's bytes to the result file's bytes (in the library's memory), in one call."""
    result = ctypes.c_void_p()
    stats = Stats()
    error = _Error()
    code = lib().vqsort_mot_track_bytes(name.encode("utf-8", "surrogateescape"), data,
                                        len(data), frames, ctypes.byref(o),
                                        ctypes.byref(result), ctypes.byref(stats), error.buffer,
                                        _ERROR_ROOM)
    if code != OK:
        _raise(code, error, malformed)
    return Buffer(result.value), stats


def score(truth: Rows, result: Rows, last_frame: int, rule: int) -> Tuple[Counts, int]:
    """The counts, and the result rows the rule left out (on distractors, under mot17)."""
    counts = Counts()
    dropped = ctypes.c_int64(0)
    error = _Error()
    code = lib().vqsort_mot_score_with_dropped(truth.handle, result.handle, last_frame, rule,
                                               ctypes.byref(counts), ctypes.byref(dropped),
                                               error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return counts, int(dropped.value)


def add_counts(add: Counts, total: Counts) -> None:
    lib().vqsort_mot_counts_add(ctypes.byref(add), ctypes.byref(total))


def metrics_json(names: Sequence[str], counts: Sequence[Counts], dropped: Sequence[int],
                 rule: int) -> bytes:
    """vqsort-track's --metrics-json text of the sequences and their sum, under `rule`."""
    n = len(names)
    c_names = (ctypes.c_char_p * max(n, 1))(*[s.encode("utf-8", "surrogateescape")
                                               for s in names])
    c_counts = (Counts * max(n, 1))(*counts)
    c_dropped = (ctypes.c_int64 * max(n, 1))(*dropped)
    out = ctypes.c_void_p()
    error = _Error()
    code = lib().vqsort_mot_metrics_json_rule(c_names, c_counts, c_dropped, n, rule,
                                              ctypes.byref(out), error.buffer, _ERROR_ROOM)
    if code != OK:
        _raise(code, error)
    return _take_buffer(out)


def version() -> str:
    return lib().vqsort_mot_version().decode("ascii")

