"""A track's short gaps filled after tracking, as ``vqsort-track --interpolate N`` fills them.

For every track and every two of its boxes at frames a and b with at most N frames between
them, each frame a + k in between gets a box whose left, top, width and height are each
``x_a + (x_b - x_a) * (k / (b - a))``, rounded to a thousandth of a pixel (halves away from
zero), with confidence :data:`INTERPOLATED_CONF`. The filling is the tool's own, in
libVqSORTmot, so the rows written are the same bytes.
"""

from __future__ import annotations

import operator
from typing import Any, Tuple

import numpy as np

from . import _motlib as M

__all__ = ["MAX_GAP", "INTERPOLATED_CONF", "check_max_gap", "interpolate_gaps", "with_gaps_filled"]

# The longest gap that may be filled: as many frames as a track can be missed at all.
MAX_GAP = 1000
# The confidence of interpolated rows, so that they can be told from the detections' own.
INTERPOLATED_CONF = -1.0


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


def interpolate_gaps(rows: np.ndarray, max_gap: int) -> np.ndarray:
    """The rows that fill the gaps of at most ``max_gap`` frames of each track of ``rows``
    (frame, id, left, top, width, height in its first six columns, any row order), as an
    array of the columns frame, id, left, top, width, height, conf, by frame and then id;
    empty when there are none."""
    max_gap = check_max_gap(max_gap)
    given = np.asarray(rows, dtype=np.float64)
    if max_gap == 0 or given.ndim != 2 or len(given) < 2:
        return np.zeros((0, 7))
    # The rows' own conf is no part of the filling: 0 tells them from the rows added, whose
    # conf is INTERPOLATED_CONF.
    own = np.zeros((len(given), 7))
    own[:, :6] = given[:, :6]
    filled = M.rows_from_values(own)
    M.interpolate(filled, max_gap)
    values = filled.values()
    return values[values[:, 6] == INTERPOLATED_CONF]


def with_gaps_filled(result: np.ndarray, data: bytes, max_gap: int) -> Tuple[bytes, int]:
    """A result file's bytes (``data``, one line per row of ``result``, in its order) with the
    interpolated rows among its own, by frame and then id, as the tool writes them; and the
    number of lines."""
    added = interpolate_gaps(result, max_gap)
    lines = data.splitlines(keepends=True)
    keyed = [(int(r[0]), int(r[1]), line) for r, line in zip(result.tolist(), lines)]
    added_lines = M.format_values(added).splitlines(keepends=True) if len(added) else []
    for r, line in zip(added.tolist(), added_lines):
        keyed.append((int(r[0]), int(r[1]), line))
    keyed.sort(key=lambda e: (e[0], e[1]))
    return b"".join(line for _, _, line in keyed), len(keyed)
