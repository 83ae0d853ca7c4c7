"""Reading MOTChallenge files: the line grammar, detection and result rows, seqinfo.ini.

Twin of the tool's reader; the pairs: docs/fast-paths.md.

A line is ``frame,id,left,top,width,height,conf[,x,y,z]`` (1-based pixels, the top-left corner
and the size). Reading is as strict as vqsort-track's reader (tools/vqsort-track/mot_io.cpp),
whose twin this is: the same numbers accepted, the same lines refused with the same message,
``PATH:LINE: what is wrong``. A change to one is made to the other.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from typing import Iterable, List, Optional, Tuple, Union

import numpy as np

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


class MotFormatError(ValueError):
    """A malformed line of a MOTChallenge file or of seqinfo.ini: ``PATH:LINE: what``."""


@dataclass(frozen=True)
class SeqInfo:
    """What seqinfo.ini tells about a sequence; 0 (or "") where the file is silent."""

    name: str = ""
    length: int = 0  # seqLength: frames
    width: int = 0  # imWidth
    height: int = 0  # imHeight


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
    with np.errstate(over="ignore"):  # a corner past float64 is an infinity, as in the tool
        out[:, 2] = rows[:, 2] + rows[:, 4]
        out[:, 3] = rows[:, 3] + rows[:, 5]
    out[:, 4] = rows[:, 6]
    return out


def read_det(path: PathLike, frames: Optional[int] = None) -> List[np.ndarray]:
    """A detection file as one ``(N, 5)`` float64 array per frame, ``x1, y1, x2, y2, conf``
    (``x2 = left + width``, ``y2 = top + height``), rows in file order; element ``k`` is frame
    ``k + 1``. Frames run from 1 to the last detection's frame or to ``frames``, whichever is
    larger; ``frames=None`` takes seqLength from the seqinfo.ini that :func:`find_seqinfo`
    finds (none: 0). Empty frames are ``(0, 5)`` arrays. ``frames`` beyond MAX_FRAME raises
    ValueError, as a detection in such a frame does."""
    if frames is not None and frames > MAX_FRAME:
        raise ValueError(f"frames {frames} is beyond the largest supported frame {MAX_FRAME}")
    rows = read_rows(path)
    if frames is None:
        ini = find_seqinfo(path)
        frames = read_seqinfo(ini).length if ini is not None else 0
    last = _frame_range(rows, frames)
    boxes = _boxes(rows)
    return [boxes[idx] for idx in _rows_by_frame(rows, last)]
