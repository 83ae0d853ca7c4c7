"""Reading MOTChallenge files: detection and result rows, seqinfo.ini.

A line is ``frame,id,left,top,width,height,conf[,x,y,z]`` (1-based pixels, the top-left corner
and the size). The reading is vqsort-track's own, in libVqSORTmot (vqsort._motlib): the same
numbers accepted, the same lines refused with the same message, ``PATH:LINE: what is wrong``.
This module reads the file's bytes (so that a file that cannot be read raises the system's own
OSError) and hands them to the library.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Iterator, List, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _motlib as M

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
# Ids up to this magnitude are exact in the float64 rows of read_rows.
_MAX_EXACT_ID = 2**53
# Files are read as bytes; messages show them as Latin-1, one character per byte.
_TEXT = "latin-1"
# The column of a row's line number in the library's rows.
_LINE_COLUMN = 7


class MotFormatError(ValueError):
    """A malformed line of a MOTChallenge file or of seqinfo.ini: ``PATH:LINE: what``."""


@dataclass(frozen=True)
class SeqInfo:
    """What seqinfo.ini tells about a sequence; 0 (or "") where the file is silent."""

    name: str = ""
    length: int = 0  # seqLength: frames
    width: int = 0  # imWidth
    height: int = 0  # imHeight
    # frameRate; 0 when absent or no positive finite number. Not compared: two files that
    # describe the same frames are the same sequence.
    frame_rate: float = field(default=0.0, compare=False)


def _read_bytes(path: PathLike) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _name(path: PathLike) -> str:
    return os.fspath(path)


def _rows_of(path: PathLike, data: Optional[bytes] = None) -> Tuple[M.Rows, bytes]:
    """The library's rows of a file (its bytes read here unless given) and the bytes."""
    if data is None:
        data = _read_bytes(path)
    return M.read_bytes(_name(path), data, M.DETECTIONS, MotFormatError), data


def _token(data: bytes, line: int, field_index: int) -> str:
    """A field's text on a line of the file, as the file wrote it (messages only)."""
    raw = data.split(b"\n")[line - 1]
    if line == 1 and raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    return raw.split(b",")[field_index].strip(b" \t\r").decode(_TEXT)


@overload
def read_rows(path: PathLike) -> np.ndarray: ...


@overload
def read_rows(path: PathLike, *, return_ids: bool) -> Union[np.ndarray,
                                                             Tuple[np.ndarray, np.ndarray]]: ...


def read_rows(
    path: PathLike, *, return_ids: bool = False
) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
    """Every line of a MOTChallenge file (detections, ground truth or results), in file order,
    as a ``(K, 7)`` float64 array of ``frame, id, left, top, width, height, conf``. Blank lines
    are skipped; x, y, z are checked and dropped. Numbers are decimals (no hexadecimal, inf or
    nan); frame and id are whole numbers, read exactly as 64-bit integers. Raises
    MotFormatError for a malformed line and OSError when the file cannot be read.

    float64 holds every id up to 2**53 exactly; a file with a larger id raises MotFormatError
    unless ``return_ids=True``, which returns ``(rows, ids)``: the ids as an int64 array, exact
    over all 64-bit integers (the id column then holds them rounded to float64)."""
    rows, data = _rows_of(path)
    values = rows.values()
    _, ids = rows.ids()
    assert ids is not None
    if return_ids:
        return values, ids
    inexact = np.flatnonzero((ids > _MAX_EXACT_ID) | (ids < -_MAX_EXACT_ID))
    if len(inexact):
        k = int(inexact[0])
        line = int(rows.values(M.COLUMNS_MAX, k, 1)[0, _LINE_COLUMN])
        raise MotFormatError(
            f"{_name(path)}:{line}: id {_token(data, line, 1)} is beyond 2**53, which float64 "
            "rows would round; read_rows(path, return_ids=True) gives the ids exactly"
        )
    return values


def _seqinfo_of(path: PathLike, data: Optional[bytes] = None) -> SeqInfo:
    if data is None:
        data = _read_bytes(path)
    info = M.read_seqinfo_bytes(_name(path), data, MotFormatError)
    return SeqInfo(name=info.name.decode(_TEXT), length=int(info.length), width=int(info.width),
                   height=int(info.height), frame_rate=float(info.frame_rate))


def read_seqinfo(path: PathLike) -> SeqInfo:
    """Reads seqinfo.ini: ``name``, ``seqLength``, ``imWidth``, ``imHeight`` and ``frameRate``
    (other keys are ignored). A known key with a bad value, or a file that sets none of
    seqLength, imWidth and imHeight, raises MotFormatError."""
    return _seqinfo_of(path)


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


def _boxes(rows: np.ndarray) -> np.ndarray:
    """(N, 5) x1, y1, x2, y2, conf: the corners as the tool computes them (in double, rounded
    to float32 by the tracker)."""
    out = np.empty((len(rows), 5))
    out[:, 0] = rows[:, 2]
    out[:, 1] = rows[:, 3]
    with np.errstate(over="ignore"):  # a corner past float64 is an infinity, as in the tool
        out[:, 2] = rows[:, 2] + rows[:, 4]
        out[:, 3] = rows[:, 3] + rows[:, 5]
    out[:, 4] = rows[:, 6]
    return out


class Frames(Sequence[np.ndarray]):
    """The frames of a detection file, one ``(N, 5)`` array each, made when asked for: memory
    in proportion to the detections, not to the frames (a single line at frame 10^7 is 10^7
    frames, nearly all empty)."""

    def __init__(self, boxes: np.ndarray, frames: np.ndarray, count: int) -> None:
        if len(frames) > 1 and np.any(frames[1:] < frames[:-1]):
            order = np.argsort(frames, kind="stable")  # each frame's rows in file order
            boxes, frames = boxes[order], frames[order]
        self._boxes = boxes
        self._frames = frames
        self._count = count

    def __len__(self) -> int:
        return self._count

    def _frame(self, k: int) -> np.ndarray:
        lo, hi = np.searchsorted(self._frames, [k + 1, k + 2])
        return self._boxes[lo:hi]

    @overload
    def __getitem__(self, index: int) -> np.ndarray: ...

    @overload
    def __getitem__(self, index: slice) -> List[np.ndarray]: ...

    def __getitem__(self, index):  # type: ignore[no-untyped-def]
        if isinstance(index, slice):
            return [self._frame(k) for k in range(*index.indices(self._count))]
        k = index.__index__()
        if k < 0:
            k += self._count
        if not 0 <= k < self._count:
            raise IndexError("frame index out of range")
        return self._frame(k)

    def __iter__(self) -> Iterator[np.ndarray]:
        bounds = 0
        empty = self._boxes[:0]
        n = len(self._frames)
        for k in range(self._count):
            if bounds >= n or self._frames[bounds] != k + 1:
                yield empty
                continue
            end = int(np.searchsorted(self._frames, k + 2))
            yield self._boxes[bounds:end]
            bounds = end

    def __repr__(self) -> str:
        return f"<{self._count} frames, {len(self._frames)} detections>"


def read_det(path: PathLike, frames: Optional[int] = None) -> Frames:
    """A detection file as one ``(N, 5)`` float64 array per frame, ``x1, y1, x2, y2, conf``
    (``x2 = left + width``, ``y2 = top + height``), rows in file order; element ``k`` is frame
    ``k + 1``. Frames run from 1 to the last detection's frame or to ``frames``, whichever is
    larger; ``frames=None`` takes seqLength from the seqinfo.ini that :func:`find_seqinfo`
    finds (none: 0). Empty frames are ``(0, 5)`` arrays. ``frames`` beyond MAX_FRAME raises
    ValueError, as a detection in such a frame does. The frames are a sequence (``len``,
    indexing, iteration) whose arrays are made as they are asked for, so memory goes with the
    detections, not with the frames."""
    if frames is not None and frames > MAX_FRAME:
        raise ValueError(f"frames {frames} is beyond the largest supported frame {MAX_FRAME}")
    rows, _ = _rows_of(path)  # ids are not needed: any 64-bit id is taken
    values = rows.values()
    del rows
    if frames is None:
        ini = find_seqinfo(path)
        frames = read_seqinfo(ini).length if ini is not None else 0
    last = _frame_range(values, frames)
    numbers = values[:, 0].astype(np.int64)
    boxes = _boxes(values)
    del values
    return Frames(boxes, numbers, last)
