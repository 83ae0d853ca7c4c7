"""MOTChallenge files: detections in, tracker results out.

A MOTChallenge line is ``frame,id,left,top,width,height,conf[,x,y,z]`` (1-based pixels, the
top-left corner and the size). :func:`track_file` runs a whole detection file through a
:class:`vqsort.Tracker` and writes exactly the bytes that ``vqsort-track --det DET --out OUT``
writes: the same frame range, the same choice of detections, ids numbered from 1 in order of
first appearance, and each box and confidence in its detection line's own text.

Reading is as strict as the tool: a malformed line raises :class:`MotFormatError` with the
message ``PATH:LINE: what is wrong``.
"""

from __future__ import annotations

import errno
import math
import os
import re
import stat
import warnings
from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Tuple, Union

import numpy as np

__all__ = [
    "MotFormatError",
    "MotWarning",
    "SeqInfo",
    "TrackFileResult",
    "ROW_COLUMNS",
    "read_rows",
    "read_det",
    "read_seqinfo",
    "find_seqinfo",
    "rows_from_tracks",
    "format_rows",
    "write_results",
    "track_file",
]

PathLike = Union[str, "os.PathLike[str]"]

# Columns of the row arrays that read_rows returns and write_results takes.
ROW_COLUMNS = ("frame", "id", "left", "top", "width", "height", "conf")

# Fields a line must carry (frame through conf) and may carry (x, y, z after them).
MIN_FIELDS = 7
MAX_FIELDS = 10
_FIELD_NAMES = ("frame", "id", "left", "top", "width", "height", "conf", "x", "y", "z")
# Frames beyond this are refused: every frame from 1 to the last one is run, so a stray huge
# frame number would cost that many empty tracker calls.
MAX_FRAME = 10_000_000
# Bounds of seqinfo.ini's image size.
MAX_IMAGE_SIDE = 65535
# Largest magnitude of a frame or id field: every whole double up to here is exact.
_MAX_WHOLE = 2.0**53
# A bad token is quoted in messages up to this many characters.
_QUOTE_MAX = 32

# Blanks trimmed around every field and line (not the rest of C's whitespace).
_TRIM = " \t\r"
# The decimal forms that MOTChallenge files use: an optional sign, digits with an optional
# fraction (or a fraction alone), an optional exponent. Nothing else is a number: no
# hexadecimal, no inf or nan, no spaces or other bytes inside.
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
# inf, infinity or nan in any case with an optional sign: named as what they are.
_NON_FINITE = re.compile(r"[+-]?(?:inf|infinity|nan)", re.IGNORECASE)
# UTF-8's byte-order mark (as Latin-1 text), which some editors put at the start of a file.
_BOM = "\xef\xbb\xbf"
_OUT_TAIL = ",-1,-1,-1\n"


class MotFormatError(ValueError):
    """A malformed line of a MOTChallenge file or of seqinfo.ini: ``PATH:LINE: what``."""


@dataclass(frozen=True)
class SeqInfo:
    """What seqinfo.ini tells about a sequence; 0 (or "") where the file is silent."""

    name: str = ""
    length: int = 0  # seqLength: frames
    width: int = 0  # imWidth
    height: int = 0  # imHeight


@dataclass(frozen=True)
class TrackFileResult:
    """What :func:`track_file` did."""

    frames: int  # frames run, empty ones included
    detections: int  # rows read
    boxes: int  # rows written
    tracks: int  # distinct ids written


class _NotFinite(Exception):
    pass


def _parse_number(token: str) -> Optional[float]:
    """The value of a decimal token (an infinity when it overflows, which the finiteness checks
    then name), or None when it is no number. Raises _NotFinite for inf and nan words."""
    if _NON_FINITE.fullmatch(token):
        raise _NotFinite
    if not _DECIMAL.fullmatch(token):
        return None
    return float(token)  # correctly rounded, as the C library's strtod


def _quote(token: str) -> str:
    """A token as messages show it: in quotes, cut after 32 bytes, with every byte that a
    terminal would not show plainly (control bytes, non-ASCII bytes) and the backslash as \\xHH.
    Text is Latin-1 here, so one character is one byte of the file."""
    shown = "".join(
        f"\\x{ord(c):02x}" if ord(c) < 0x20 or ord(c) >= 0x7F or c == "\\" else c
        for c in token[:_QUOTE_MAX]
    )
    return f'"{shown}..."' if len(token) > _QUOTE_MAX else f'"{shown}"'


def _is_whole(v: float) -> bool:
    return math.isfinite(v) and v == math.floor(v) and abs(v) <= _MAX_WHOLE


def _read_text(path: PathLike) -> str:
    with open(path, "rb") as f:
        # Latin-1 keeps every byte as one character, so nothing fails to decode and line
        # numbers and quoted tokens are the file's own.
        return f.read().decode("latin-1")


def _lines(name: str, text: str) -> Iterable[Tuple[int, str]]:
    """(1-based number, line without its end) for every line; lines end in LF or CR LF, a final
    line end ends the last line rather than starting an empty one, and a UTF-8 byte-order mark
    at the start is skipped. Any other carriage return is an error: a file with CR-only line
    ends would otherwise read as one long line."""
    if text.startswith(_BOM):
        text = text[len(_BOM) :]
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    for number, line in enumerate(parts, 1):
        if line.endswith("\r"):
            line = line[:-1]
        if "\r" in line:
            if "\n" not in text:
                what = (
                    "the lines end in a carriage return alone (CR, old Mac line ends); "
                    "use LF or CR LF line ends"
                )
            else:
                what = "a carriage return (CR) inside the line"
            raise MotFormatError(f"{name}:{number}: {what}")
        yield number, line


def _parse_line(name: str, number: int, raw: str) -> Tuple[List[float], str, str]:
    """The line's seven values, and the text of its box (left to height) and of its conf."""
    fields = [f.strip(_TRIM) for f in raw.split(",")]
    at = f"{name}:{number}: "
    count = len(fields)
    if count < MIN_FIELDS or count > MAX_FIELDS:
        raise MotFormatError(
            f"{at}expected {MIN_FIELDS} to {MAX_FIELDS} comma-separated fields, found {count}"
        )
    values: List[float] = []
    for i, token in enumerate(fields):
        if not token:
            raise MotFormatError(f"{at}{_FIELD_NAMES[i]} is empty")
        try:
            v = _parse_number(token)
        except _NotFinite:
            raise MotFormatError(
                f"{at}{_FIELD_NAMES[i]} is not a finite number: {_quote(token)}"
            ) from None
        if v is None:
            raise MotFormatError(f"{at}{_FIELD_NAMES[i]} is not a number: {_quote(token)}")
        values.append(v)
    for i in (0, 1):
        if not _is_whole(values[i]):
            raise MotFormatError(
                f"{at}{_FIELD_NAMES[i]} is not a whole number: {_quote(fields[i])}"
            )
    if values[0] < 1:
        raise MotFormatError(f"{at}frame must be 1 or more, found {_quote(fields[0])}")
    if values[0] > MAX_FRAME:
        raise MotFormatError(
            f"{at}frame {fields[0]} is beyond the largest supported frame {MAX_FRAME}"
        )
    for i in range(2, count):
        if not math.isfinite(values[i]):
            raise MotFormatError(
                f"{at}{_FIELD_NAMES[i]} is not a finite number: {_quote(fields[i])}"
            )
    for i in (4, 5):
        if values[i] < 0:
            raise MotFormatError(f"{at}{_FIELD_NAMES[i]} is negative: {_quote(fields[i])}")
    return values[:7], ",".join(fields[2:6]), fields[6]


def _read_rows_text(path: PathLike) -> Tuple[np.ndarray, List[str], List[str], List[int]]:
    """read_rows, with each row's box text, conf text and line number."""
    name = os.fspath(path)
    values, boxes, confs, lines = [], [], [], []
    for number, line in _lines(name, _read_text(path)):
        if not line.strip(_TRIM):
            continue
        v, box, conf = _parse_line(name, number, line)
        values.append(v)
        boxes.append(box)
        confs.append(conf)
        lines.append(number)
    rows = np.array(values, dtype=np.float64) if values else np.zeros((0, 7))
    return rows, boxes, confs, lines


def read_rows(path: PathLike) -> np.ndarray:
    """Every line of a MOTChallenge file (detections, ground truth or results), in file order,
    as a ``(K, 7)`` float64 array of ``frame, id, left, top, width, height, conf``. Blank lines
    are skipped; x, y, z are checked and dropped. Numbers are decimals (no hexadecimal, inf or
    nan). Raises MotFormatError for a malformed line and OSError when the file cannot be read."""
    return _read_rows_text(path)[0]


def _parse_whole(token: str, lo: int, hi: int) -> Optional[int]:
    try:
        v = _parse_number(token)
    except _NotFinite:
        return None
    if v is None or not _is_whole(v) or v < lo or v > hi:
        return None
    return int(v)


def read_seqinfo(path: PathLike) -> SeqInfo:
    """Reads seqinfo.ini: ``name``, ``seqLength``, ``imWidth``, ``imHeight`` (other keys are
    ignored). A known key with a bad value, or a file that sets none of the last three, raises
    MotFormatError."""
    name = os.fspath(path)
    info = {"name": "", "length": 0, "width": 0, "height": 0}
    known_key = False
    for number, raw in _lines(name, _read_text(path)):
        line = raw.strip(_TRIM)
        if not line or line[0] in "[;#" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        key, value = key.strip(_TRIM), value.strip(_TRIM)
        if key == "name":
            info["name"] = value
        elif key == "seqLength":
            v = _parse_whole(value, 1, MAX_FRAME)
            if v is None:
                raise MotFormatError(
                    f"{name}:{number}: seqLength is not a whole number from 1 to {MAX_FRAME}: "
                    f"{_quote(value)}"
                )
            info["length"] = v
            known_key = True
        elif key in ("imWidth", "imHeight"):
            v = _parse_whole(value, 1, MAX_IMAGE_SIDE)
            if v is None:
                raise MotFormatError(
                    f"{name}:{number}: {key} is not a whole number from 1 to {MAX_IMAGE_SIDE}: "
                    f"{_quote(value)}"
                )
            info["width" if key == "imWidth" else "height"] = v
            known_key = True
    if not known_key:
        # Most likely another file given by mistake, or keys spelt in another case.
        raise MotFormatError(
            f"{name}: none of seqLength, imWidth and imHeight is set (the key names are "
            "case-sensitive); is this a seqinfo.ini?"
        )
    return SeqInfo(**info)


def _dirname(path: str) -> str:
    slash = path.rfind("/")
    if slash < 0:
        return "."
    if slash == 0:
        return "/"
    return path[:slash]


def _join(directory: str, name: str) -> str:
    if not directory:
        return name
    return directory + name if directory.endswith("/") else directory + "/" + name


def find_seqinfo(det_path: PathLike) -> Optional[str]:
    """The seqinfo.ini that describes a detection file, where vqsort-track looks for it: beside
    the file (a flat layout), or in the parent of its folder (``SEQ/det/det.txt``). None when
    there is none."""
    det = os.fspath(det_path)
    directory = _dirname(det)
    beside = _join(directory, "seqinfo.ini")
    if os.path.isfile(beside):
        return beside
    parent = _join(_dirname(directory), "seqinfo.ini")
    if directory not in (".", "/") and os.path.isfile(parent):
        return parent
    return None


def _frame_range(rows: np.ndarray, frames: int) -> int:
    last = max(int(frames), 0)
    if len(rows):
        last = max(last, int(rows[:, 0].max()))
    return last


def _rows_by_frame(rows: np.ndarray, last: int) -> List[np.ndarray]:
    """For frames 1..last, the indices of that frame's rows in file order."""
    frame = rows[:, 0].astype(np.int64)
    order = np.argsort(frame, kind="stable")
    bounds = np.searchsorted(frame[order], np.arange(1, last + 2))
    return [order[bounds[f] : bounds[f + 1]] for f in range(last)]


def _boxes(rows: np.ndarray) -> np.ndarray:
    """(N, 5) x1, y1, x2, y2, conf: the corners as the tool computes them (in double, rounded
    to float32 by the tracker)."""
    out = np.empty((len(rows), 5))
    out[:, 0] = rows[:, 2]
    out[:, 1] = rows[:, 3]
    out[:, 2] = rows[:, 2] + rows[:, 4]
    out[:, 3] = rows[:, 3] + rows[:, 5]
    out[:, 4] = rows[:, 6]
    return out


def read_det(path: PathLike, frames: Optional[int] = None) -> List[np.ndarray]:
    """A detection file as one ``(N, 5)`` float64 array per frame, ``x1, y1, x2, y2, conf``
    (``x2 = left + width``, ``y2 = top + height``), rows in file order; element ``k`` is frame
    ``k + 1``. Frames run from 1 to the last detection's frame or to ``frames``, whichever is
    larger; ``frames=None`` takes seqLength from the seqinfo.ini that :func:`find_seqinfo`
    finds (none: 0). Empty frames are ``(0, 5)`` arrays."""
    rows = read_rows(path)
    if frames is None:
        ini = find_seqinfo(path)
        frames = read_seqinfo(ini).length if ini is not None else 0
    last = _frame_range(rows, frames)
    boxes = _boxes(rows)
    return [boxes[idx] for idx in _rows_by_frame(rows, last)]


def rows_from_tracks(frame: int, tracks: np.ndarray) -> np.ndarray:
    """Result rows (``frame, id, left, top, width, height, conf``) of one frame's
    :meth:`vqsort.Tracker.update` output, with the uid as id."""
    t = np.asarray(tracks, dtype=np.float64)
    out = np.empty((len(t), 7))
    out[:, 0] = frame
    out[:, 1] = t[:, 4]
    out[:, 2] = t[:, 0]
    out[:, 3] = t[:, 1]
    out[:, 4] = t[:, 2] - t[:, 0]
    out[:, 5] = t[:, 3] - t[:, 1]
    out[:, 6] = t[:, 5]
    return out


def _number(v: float) -> str:
    # 15 significant digits read back as the same double for every decimal the files carry;
    # "%g" drops trailing zeros. No "-0".
    return "%.15g" % (0.0 if v == 0.0 else v)


def format_rows(rows: Any) -> str:
    """Result text: ``frame,id,left,top,width,height,conf,-1,-1,-1`` per row, in the given order.
    ``frame`` and ``id`` must be whole numbers."""
    a = np.asarray(rows, dtype=np.float64)
    if a.ndim != 2 or a.shape[1] < 7:
        if a.size == 0:
            return ""
        raise ValueError(f"result rows must have shape (K, 7), got {a.shape}")
    parts: List[str] = []
    for r in a.tolist():
        f, i = r[0], r[1]
        if not (_is_whole(f) and _is_whole(i)):
            raise ValueError(f"frame and id must be whole numbers, got {f!r}, {i!r}")
        parts.append(
            f"{int(f)},{int(i)},{_number(r[2])},{_number(r[3])},{_number(r[4])},"
            f"{_number(r[5])},{_number(r[6])}{_OUT_TAIL}"
        )
    return "".join(parts)


# Symbolic links followed on the way to an output's real name, as the kernel's own limit.
_MAX_LINK_HOPS = 40
# Temporary names tried beside an output before giving up.
_MAX_TEMP_NAMES = 100


def _resolve_output(path: str) -> str:
    """The name a write to `path` lands on: `path` itself, or the end of its chain of symbolic
    links (which need not exist: a dangling link names the file to create)."""
    p = path
    for _ in range(_MAX_LINK_HOPS + 1):
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            return p
        if not stat.S_ISLNK(st.st_mode):
            return p
        link = os.readlink(p)
        p = link if link.startswith("/") else _join(_dirname(p), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _refused_kind(mode: int) -> Optional[str]:
    if stat.S_ISDIR(mode):
        return "is a directory"
    if stat.S_ISBLK(mode):
        return "is a block device"
    if stat.S_ISSOCK(mode):
        return "is a socket"
    return None


def _check_output(path: str) -> None:
    """Raises when `path` leads to something a result cannot go to (before any work is done)."""
    try:
        st = os.stat(path)
    except OSError:
        return  # to be created, or the write says why
    kind = _refused_kind(st.st_mode)
    if kind is not None:
        error = IsADirectoryError if stat.S_ISDIR(st.st_mode) else OSError
        raise error(f"{path}: {kind}; results go to a file, a FIFO or a character device")


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_atomic(path: str, text: str) -> None:
    """Writes `text` to `path` as vqsort-track writes its results: missing parent directories
    are created and the name is followed as the kernel follows it. A FIFO or character device
    (/dev/stdout too) is written in place. A regular file, or a missing one (a dangling link
    names the file to create), gets a temporary beside it that is then renamed over it, so that
    a reader never sees a half-written file under the final name and a failed write leaves the
    old one as it was; a file that existed keeps its mode (and, for root, its owner)."""
    data = text.encode("latin-1")
    os.makedirs(_dirname(path), exist_ok=True)
    try:
        old: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        old = None
    if old is not None:
        if stat.S_ISFIFO(old.st_mode) or stat.S_ISCHR(old.st_mode):
            fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
            try:
                _write_all(fd, data)
            finally:
                os.close(fd)
            return
        if not stat.S_ISREG(old.st_mode):
            _check_output(path)
        target = os.path.realpath(path)  # the file's own name, for the temporary and the rename
    else:
        target = _resolve_output(path)
    for attempt in range(_MAX_TEMP_NAMES):
        tmp = f"{target}.tmp-{os.getpid()}-{attempt}"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name", f"{target}.tmp-*")
    try:
        try:
            if old is not None:
                if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
                    try:  # only root may give a file away
                        os.fchown(fd, old.st_uid, old.st_gid)
                    except OSError:
                        pass
                os.fchmod(fd, old.st_mode & 0o7777)  # after the owner: chown clears set-id bits
            _write_all(fd, data)
        finally:
            os.close(fd)
        os.rename(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def write_results(path: PathLike, rows: Any) -> None:
    """Writes result rows (see :func:`format_rows`) to `path`, replacing it as a whole."""
    _write_atomic(os.fspath(path), format_rows(rows))


def _select(conf: np.ndarray, min_conf: float) -> np.ndarray:
    """Positions of the detections a frame hands to the tracker: those at or above min_conf,
    compared in double as the file wrote them, in file order. Beyond 100 the tracker itself
    keeps the most confident ones."""
    return np.flatnonzero(conf >= min_conf)


def _compact_ids(rows: np.ndarray) -> int:
    """Sorts rows by frame, then id, and renumbers the ids from 1 in order of first appearance.
    Returns the number of ids."""
    if not len(rows):
        return 0
    order = np.lexsort((rows[:, 1], rows[:, 0]))
    rows[:] = rows[order]
    ids, first, inverse = np.unique(rows[:, 1], return_index=True, return_inverse=True)
    rank = np.empty(len(ids), dtype=np.int64)
    rank[np.argsort(first, kind="stable")] = np.arange(1, len(ids) + 1)
    rows[:, 1] = rank[inverse]
    return len(ids)


class MotWarning(UserWarning):
    """Something in a MOTChallenge file that is read as it is but may not be what was meant."""


def _warn_past_length(det: str, ini: str, length: int, rows: np.ndarray, lines: List[int]) -> None:
    # seqLength is how long the sequence is for the evaluators too: result rows past it are not
    # theirs. Such detections are tracked as ever, with a warning naming the first of them.
    if length <= 0 or not len(rows):
        return
    past = np.flatnonzero(rows[:, 0] > length)
    if not len(past):
        return
    first = int(past[0])
    count = len(past)
    warnings.warn(
        f"{det}:{lines[first]}: warning: frame {int(rows[first, 0])} is beyond seqLength "
        f"{length} of {ini} ({count} {'detection' if count == 1 else 'detections'} in frames "
        f"up to {int(rows[past, 0].max())}); they are tracked, but evaluators expect no frame "
        "past seqLength",
        MotWarning,
        stacklevel=3,
    )


def track_file(
    det: PathLike,
    out: PathLike,
    *,
    seqinfo: Optional[PathLike] = None,
    min_conf: Optional[float] = None,
    **options: Any,
) -> TrackFileResult:
    """Tracks a MOTChallenge detection file into a result file, as
    ``vqsort-track --det DET --out OUT [--seqinfo FILE] [--min-conf X]`` does, byte for byte.

    Frames run from 1 to the sequence length of ``seqinfo`` (by default the seqinfo.ini that
    :func:`find_seqinfo` finds) or to the last detection's frame, whichever is larger, empty
    frames included; detections past seqLength give a :class:`MotWarning`. Detections below
    ``min_conf`` are dropped first; of a frame with more than 100 left the tracker keeps its 100
    most confident. The result lists every box of every track started or updated in a frame, by
    frame and then id, ids from 1 in order of first appearance, the box and confidence in the
    detection line's own text. Further keyword ``options`` go to :class:`vqsort.Tracker`.
    """
    from ._tracker import Tracker  # the library is needed only from here on

    det_path = os.fspath(det)
    out_path = os.fspath(out)
    rows, box_text, conf_text, lines = _read_rows_text(det_path)
    ini = os.fspath(seqinfo) if seqinfo is not None else find_seqinfo(det_path)
    length = read_seqinfo(ini).length if ini is not None else 0
    if ini is not None:
        _warn_past_length(det_path, ini, length, rows, lines)
    if os.path.isdir(out_path):
        raise IsADirectoryError(f"{out_path}: is a directory; the result is a file")
    _check_output(out_path)
    # A result written over an input would destroy it, whatever name either goes by.
    for source in (det_path, ini):
        if source is not None and _same_file(source, out_path):
            raise ValueError(
                f"{out_path}: is the input {source}; the result must go to another file"
            )
    last = _frame_range(rows, length)
    threshold = -math.inf if min_conf is None else float(min_conf)
    boxes = _boxes(rows)
    conf = rows[:, 6]

    # Per result row: frame, id, left, top, width, height, conf, the source row, and 1 where
    # the box is not the source's own.
    written: List[np.ndarray] = []
    with Tracker(**options) as tracker:
        for f, idx in enumerate(_rows_by_frame(rows, last), 1):
            kept = idx[_select(conf[idx], threshold)]
            tracks = tracker.update(boxes[kept])
            if not len(tracks):
                continue
            source = kept[tracks[:, 7].astype(np.int64)]
            frame_rows = np.empty((len(tracks), 9))
            frame_rows[:, :7] = rows[source]
            frame_rows[:, 0] = f
            frame_rows[:, 1] = tracks[:, 4]
            frame_rows[:, 7] = source
            # The tracker hands back the detection's own box, so the row keeps the file's text;
            # were it another box, that box's corner and size are written.
            moved = np.any(tracks[:, :4] != boxes[source, :4].astype(np.float32), axis=1)
            frame_rows[:, 8] = moved
            if moved.any():
                frame_rows[moved, 2:6] = rows_from_tracks(f, tracks[moved])[:, 2:6]
            written.append(frame_rows)
    result = np.concatenate(written) if written else np.zeros((0, 9))
    tracks_count = _compact_ids(result)
    text = []
    for r in result.tolist():
        src = int(r[7])
        box = (
            ",".join(_number(v) for v in r[2:6]) if r[8] else box_text[src]
        )
        text.append(f"{int(r[0])},{int(r[1])},{box},{conf_text[src]}{_OUT_TAIL}")
    _write_atomic(out_path, "".join(text))
    return TrackFileResult(
        frames=last, detections=len(rows), boxes=len(result), tracks=tracks_count
    )
