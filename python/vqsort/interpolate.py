"""A track's short gaps filled after tracking, as ``vqsort-track --interpolate N`` fills them.

For every track and every two of its boxes at frames a and b with at most N frames between
them, each frame a + k in between gets a box whose left, top, width and height are each
``x_a + (x_b - x_a) * (k / (b - a))``, rounded to a thousandth of a pixel (halves away from
zero), with confidence :data:`INTERPOLATED_CONF`. The arithmetic is the tool's, step for step
in double precision, so the rows written are the same bytes.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Tuple

import numpy as np

from ._mot_write import _OUT_TAIL, _number

__all__ = ["MAX_GAP", "INTERPOLATED_CONF", "check_max_gap", "interpolate_gaps", "with_gaps_filled"]

# The longest gap that may be filled: as many frames as a track can be missed at all.
MAX_GAP = 1000
# The confidence of interpolated rows, so that they can be told from the detections' own.
INTERPOLATED_CONF = -1.0
# Interpolated coordinates are rounded to 1 / _ROUNDING pixel, as the tool rounds them.
_ROUNDING = 1000.0


def check_max_gap(value: Any) -> int:
    """``value`` as a gap length: a whole number from 0 (fill nothing) to MAX_GAP, else a
    ValueError in the words of the tool's --interpolate (TypeError for a non-integer type)."""
    if isinstance(value, bool):
        raise TypeError(f"interpolate needs a whole number, not {value!r}")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"interpolate needs a whole number, not {value!r}") from None
    if not 0 <= n <= MAX_GAP:
        raise ValueError(f"interpolate needs a whole number from 0 to {MAX_GAP}, not '{n}'")
    return n


def _round(v: float) -> float:
    # C's round(): halves away from zero, exactly (x - floor(x) is exact for a double).
    x = v * _ROUNDING
    if not math.isfinite(x):
        return v
    a = abs(x)
    f = math.floor(a)
    r = f + 1.0 if a - f >= 0.5 else f
    return math.copysign(r, x) / _ROUNDING


def interpolate_gaps(rows: np.ndarray, max_gap: int) -> np.ndarray:
    """The rows that fill the gaps of at most ``max_gap`` frames of each track of ``rows``
    (frame, id, left, top, width, height in its first six columns, any row order), as an
    array of the columns frame, id, left, top, width, height, conf; empty when there are none."""
    max_gap = check_max_gap(max_gap)
    out = []
    if max_gap > 0 and len(rows) > 1:
        order = np.lexsort((rows[:, 0], rows[:, 1]))
        r = rows[order, :6].tolist()
        for a, b in zip(r, r[1:]):
            steps = int(b[0]) - int(a[0])
            if a[1] != b[1] or steps < 2 or steps - 1 > max_gap:
                continue
            for k in range(1, steps):
                t = k / steps
                box = [_round(x + (y - x) * t) for x, y in zip(a[2:6], b[2:6])]
                out.append([a[0] + k, a[1], *box, INTERPOLATED_CONF])
    return np.array(out, dtype=np.float64).reshape(-1, 7)


def with_gaps_filled(result: np.ndarray, data: bytes, max_gap: int) -> Tuple[bytes, int]:
    """A result file's bytes (``data``, one line per row of ``result``, in its order) with the
    interpolated rows among its own, by frame and then id, as the tool writes them (numbers as
    ``--smooth`` writes its own); and the number of lines."""
    added = interpolate_gaps(result, max_gap)
    lines = data.splitlines(keepends=True)
    keyed = [(int(r[0]), int(r[1]), line) for r, line in zip(result.tolist(), lines)]
    for r in added.tolist():
        frame, track = int(r[0]), int(r[1])
        box = ",".join(_number(v) for v in r[2:6])
        line = f"{frame},{track},{box},{_number(r[6])}{_OUT_TAIL}"
        keyed.append((frame, track, line.encode("latin-1")))
    keyed.sort(key=lambda e: (e[0], e[1]))
    return b"".join(line for _, _, line in keyed), len(keyed)
