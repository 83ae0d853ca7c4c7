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
from array import array
from typing import Callable, Iterator, List, Optional, Sequence, Tuple, Union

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
# Frames and ids are whole numbers read exactly, as 64-bit integers: from -2^63 to 2^63 - 1.
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_INT64_DIGITS = 19  # 10^19 > 2^63: a whole number of more digits is beyond the 64-bit integers
# Exponents beyond this many digits are all alike here: far past any 64-bit integer.
_EXPONENT_DIGITS = 10
# Ids up to this magnitude are exact in the float64 rows of read_rows.
_MAX_EXACT_ID = 2**53
# A bad token is quoted in messages up to this many characters.
_QUOTE_MAX = 32
# Bytes of the file split into lines at a time: the lines of one piece exist as objects at
# once, not those of the whole file.
_PIECE = 1 << 16

# Files are read as bytes; messages show them as Latin-1, one character per byte, so that
# nothing fails to decode and quoted tokens are the file's own.
_TEXT = "latin-1"
# Blanks trimmed around every field and line (not the rest of C's whitespace).
_TRIM = b" \t\r"
_TRIM_TEXT = " \t\r"
# The decimal forms that MOTChallenge files use: an optional sign, digits with an optional
# fraction (or a fraction alone), an optional exponent. Nothing else is a number: no
# hexadecimal, no inf or nan, no spaces or other bytes inside.
_DECIMAL_TEXT = rb"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
_DECIMAL = re.compile(_DECIMAL_TEXT)
# inf, infinity or nan in any case with an optional sign: named as what they are.
_NON_FINITE = re.compile(rb"[+-]?(?:inf|infinity|nan)", re.IGNORECASE)
# The parts of a decimal that _DECIMAL took: sign, integer digits, fraction digits, exponent.
_DECIMAL_PARTS = re.compile(rb"([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?)([0-9]+))?")
# A line as nearly every file writes it: frame and id as integers of at most 18 digits (whole,
# and within 64 bits), then five to eight decimals. Such a line is read by one match; any other line goes
# through the field-by-field reading that names what is wrong.
_SHORT_WHOLE_DIGITS = 18  # 10^18 - 1 < 2^63
_B = rb"[ \t\r]*"
_WHOLE_FIELD = _B + rb"([+-]?[0-9]{1,%d})" % _SHORT_WHOLE_DIGITS + _B
_DECIMAL_FIELD = _B + b"(" + _DECIMAL_TEXT + b")" + _B
_PLAIN_LINE = re.compile(
    _WHOLE_FIELD + b"," + _WHOLE_FIELD + (b"," + _DECIMAL_FIELD) * 5
    + b"(?:," + _DECIMAL_FIELD + b"(?:," + _DECIMAL_FIELD + b"(?:," + _DECIMAL_FIELD
    + b")?)?)?"
)
# UTF-8's byte-order mark, which some editors put at the start of a file.
_BOM = b"\xef\xbb\xbf"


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


def _parse_number(token: bytes) -> Optional[float]:
    """The value of a decimal token (an infinity when it overflows, which the finiteness checks
    then name), or None when it is no number. Raises _NotFinite for inf and nan words."""
    if _DECIMAL.fullmatch(token):
        return float(token)  # correctly rounded, as the C library's strtod
    if _NON_FINITE.fullmatch(token):
        raise _NotFinite
    return None


def _quote(token: Union[bytes, str]) -> str:
    """A token as messages show it: in quotes, cut after 32 bytes, with every byte that a
    terminal would not show plainly (control bytes, non-ASCII bytes) and the backslash as \\xHH."""
    text = token.decode(_TEXT) if isinstance(token, bytes) else token
    shown = "".join(
        f"\\x{ord(c):02x}" if ord(c) < 0x20 or ord(c) >= 0x7F or c == "\\" else c
        for c in text[:_QUOTE_MAX]
    )
    return f'"{shown}..."' if len(text) > _QUOTE_MAX else f'"{shown}"'


_NO, _LARGE = "no", "large"


def _whole(token: bytes) -> Union[int, str]:
    """A decimal token's value when it is a whole number within 64 bits, exactly, whatever its
    form (1.0, 1e3 and 25E-1 are 1, 1000 and no whole number, however many digits they have);
    else _NO, or _LARGE for a whole number beyond 64 bits."""
    m = _DECIMAL_PARTS.fullmatch(token)
    assert m is not None  # only decimals come here
    sign, integer, fraction, exp_sign, exp_digits = m.groups()
    fraction = fraction or b""
    digits = (integer + fraction).lstrip(b"0")
    if not digits:
        return 0
    significant = digits.rstrip(b"0")
    # value = significant * 10^shift, with significant ending in a digit other than 0.
    shift = len(digits) - len(significant) - len(fraction)
    if exp_digits is not None:
        e = exp_digits.lstrip(b"0") or b"0"
        e_value = int(e) if len(e) <= _EXPONENT_DIGITS else 10**_EXPONENT_DIGITS
        shift += -e_value if exp_sign == b"-" else e_value
    if shift < 0:
        return _NO
    if len(significant) + shift > _INT64_DIGITS:
        return _LARGE
    v = int(significant) * 10**shift
    v = -v if sign == b"-" else v
    return v if _INT64_MIN <= v <= _INT64_MAX else _LARGE


def _read_bytes(path: PathLike) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _lines(name: str, data: bytes) -> Iterator[Tuple[int, int, bytes]]:
    """(1-based number, offset in `data`, line without its end) for every line; lines end in LF
    or CR LF, a final line end ends the last line rather than starting an empty one, and a UTF-8
    byte-order mark at the start is skipped. Any other carriage return is an error: a file with
    CR-only line ends would otherwise read as one long line."""
    start = len(_BOM) if data.startswith(_BOM) else 0
    end = len(data)
    number = 0
    while start < end:
        # A piece of whole lines (or one line longer than a piece), split at once.
        stop = data.rfind(b"\n", start, start + _PIECE)
        if stop < 0:
            stop = data.find(b"\n", start + _PIECE)
        stop = end if stop < 0 else stop + 1
        lines = data[start:stop].split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        offset = start
        for line in lines:
            number += 1
            at = offset
            offset += len(line) + 1
            if line.endswith(b"\r"):
                line = line[:-1]
            if b"\r" in line:
                if b"\n" not in data:
                    what = (
                        "the lines end in a carriage return alone (CR, old Mac line ends); "
                        "use LF or CR LF line ends"
                    )
                else:
                    what = "a carriage return (CR) inside the line"
                raise MotFormatError(f"{name}:{number}: {what}")
            yield number, at, line
        start = stop


def _fields(line: bytes) -> List[bytes]:
    return [f.strip(_TRIM) for f in line.split(b",")]


def _parse_line(name: str, number: int, raw: bytes) -> Tuple[Tuple[float, ...], int]:
    """The line's seven values (frame through conf) and its exact id, each field read on its
    own so that a malformed one is named."""
    fields = _fields(raw)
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
    # frame and id are whole numbers, read exactly as 64-bit integers; frame counts from 1.
    whole = [_whole(fields[0]), _whole(fields[1])]
    for i in (0, 1):
        if whole[i] is _NO:
            raise MotFormatError(
                f"{at}{_FIELD_NAMES[i]} is not a whole number: {_quote(fields[i])}"
            )
    # An id beyond the 64-bit integers is no whole number the files can hold.
    if whole[1] is _LARGE:
        raise MotFormatError(f"{at}id is not a whole number: {_quote(fields[1])}")
    frame = whole[0]
    if (frame is _LARGE and fields[0].startswith(b"-")) or (frame is not _LARGE and frame < 1):
        raise MotFormatError(f"{at}frame must be 1 or more, found {_quote(fields[0])}")
    if frame is _LARGE or frame > MAX_FRAME:
        raise MotFormatError(
            f"{at}frame {fields[0].decode(_TEXT)} is beyond the largest supported frame "
            f"{MAX_FRAME}"
        )
    for i in range(2, count):
        if not math.isfinite(values[i]):
            raise MotFormatError(
                f"{at}{_FIELD_NAMES[i]} is not a finite number: {_quote(fields[i])}"
            )
    for i in (4, 5):
        if values[i] < 0:
            raise MotFormatError(f"{at}{_FIELD_NAMES[i]} is negative: {_quote(fields[i])}")
    ident = whole[1]
    assert isinstance(frame, int) and isinstance(ident, int)
    return (float(frame), float(ident), *values[2:7]), ident


def _plain_line(raw: bytes) -> Optional[Tuple[Tuple[float, ...], int]]:
    """What _parse_line gives for a line in the common form that reads without a fault, else
    None (the line is then read field by field)."""
    m = _PLAIN_LINE.fullmatch(raw)
    if m is None:
        return None
    frame, id_, left, top, width, height, conf, x, y, z = m.groups()
    f = int(frame)
    ident = int(id_)
    v = (float(f), float(ident), float(left), float(top), float(width), float(height),
         float(conf))
    if not (1 <= f <= MAX_FRAME and v[4] >= 0 and v[5] >= 0):
        return None
    # A sum of values is finite only when each is; one that is not (a value that overflowed
    # to an infinity, or a sum past the largest double) sends the line the long way.
    total = v[2] + v[3] + v[4] + v[5] + v[6]
    for extra in (x, y, z):
        if extra is not None:
            total += float(extra)
    return (v, ident) if math.isfinite(total) else None


class _Rows:
    """What reading a file keeps: the values in flat arrays of machine numbers (8 bytes each,
    none an object of its own) and the file's bytes, from which a row's own text is cut again
    when it is needed. Memory per line is the line's bytes and 72 bytes of numbers."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.values = array("d")  # 7 per row: frame, id, left, top, width, height, conf
        self.ids = array("q")  # the exact id
        self.lines = array("q")  # the row's line number
        self.starts = array("q")  # where the row's line starts in `data`

    def array(self) -> np.ndarray:
        """The (K, 7) float64 rows, on the same memory as `values` (no copy)."""
        if not len(self.values):
            return np.zeros((0, 7))
        return np.frombuffer(self.values, dtype=np.float64).reshape(-1, 7)

    def fields(self, row: int) -> List[bytes]:
        start = self.starts[row]
        end = self.data.find(b"\n", start)
        return _fields(self.data[start : end if end >= 0 else len(self.data)])

    def box_text(self, row: int) -> str:
        """The row's "left,top,width,height" as the file wrote them, without blanks around."""
        return b",".join(self.fields(row)[2:6]).decode(_TEXT)

    def conf_text(self, row: int) -> str:
        return self.fields(row)[6].decode(_TEXT)


class _Texts:
    """One text of every row (its box or its conf), cut from the file when asked for."""

    def __init__(self, rows: _Rows, which: Callable[[int], str]) -> None:
        self._rows = rows
        self._which = which

    def __len__(self) -> int:
        return len(self._rows.lines)

    def __getitem__(self, row: int) -> str:
        return self._which(row)


def _read(path: PathLike) -> _Rows:
    name = os.fspath(path)
    data = _read_bytes(path)
    rows = _Rows(data)
    values, ids, lines, starts = rows.values, rows.ids, rows.lines, rows.starts
    for number, start, line in _lines(name, data):
        read = _plain_line(line)
        if read is None:
            if not line.strip(_TRIM):
                continue
            read = _parse_line(name, number, line)
        values.extend(read[0])
        ids.append(read[1])
        lines.append(number)
        starts.append(start)
    return rows


def _read_rows_text(path: PathLike) -> Tuple[np.ndarray, _Texts, _Texts, Sequence[int]]:
    """read_rows, with each row's box text, conf text (both cut from the file when asked for)
    and line number."""
    rows = _read(path)
    return rows.array(), _Texts(rows, rows.box_text), _Texts(rows, rows.conf_text), rows.lines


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
    rows = _read(path)
    ids = np.frombuffer(rows.ids, dtype=np.int64) if len(rows.ids) else np.zeros(0, np.int64)
    if return_ids:
        return rows.array(), ids
    inexact = np.flatnonzero((ids > _MAX_EXACT_ID) | (ids < -_MAX_EXACT_ID))
    if len(inexact):
        k = int(inexact[0])
        token = rows.fields(k)[1].decode(_TEXT)
        raise MotFormatError(
            f"{os.fspath(path)}:{rows.lines[k]}: id {token} is beyond 2**53, which float64 "
            "rows would round; read_rows(path, return_ids=True) gives the ids exactly"
        )
    return rows.array()


def _parse_whole(token: str, lo: int, hi: int) -> Optional[int]:
    t = token.encode(_TEXT)
    if not _DECIMAL.fullmatch(t):
        return None
    v = _whole(t)
    if isinstance(v, str) or v < lo or v > hi:
        return None
    return v


def read_seqinfo(path: PathLike) -> SeqInfo:
    """Reads seqinfo.ini: ``name``, ``seqLength``, ``imWidth``, ``imHeight`` (other keys are
    ignored). A known key with a bad value, or a file that sets none of the last three, raises
    MotFormatError."""
    name = os.fspath(path)
    info = {"name": "", "length": 0, "width": 0, "height": 0}
    known_key = False
    for number, _, raw in _lines(name, _read_bytes(path)):
        line = raw.strip(_TRIM).decode(_TEXT)
        if not line or line[0] in "[;#" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        key, value = key.strip(_TRIM_TEXT), value.strip(_TRIM_TEXT)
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
    rows = _read(path).array()  # ids are not needed: any 64-bit id is taken
    if frames is None:
        ini = find_seqinfo(path)
        frames = read_seqinfo(ini).length if ini is not None else 0
    last = _frame_range(rows, frames)
    boxes = _boxes(rows)
    return [boxes[idx] for idx in _rows_by_frame(rows, last)]
