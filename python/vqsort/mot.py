"""MOTChallenge files: detections in, tracker results out.

A MOTChallenge line is ``frame,id,left,top,width,height,conf[,x,y,z]`` (1-based pixels, the
top-left corner and the size). :func:`track_file` runs a whole detection file through a
:class:`vqsort.Tracker` and writes exactly the bytes that ``vqsort-track --det DET --out OUT``
writes: the same frame range, the same choice of detections, ids numbered from 1 in order of
first appearance, and each box and confidence in its detection line's own text.

Reading is as strict as the tool: a malformed line raises :class:`MotFormatError` with the
message ``PATH:LINE: what is wrong``.

This module runs a file through the tracker; the reader (``_mot_read``) and the writer
(``_mot_write``) live beside it, and every public name of both is here.
"""

from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass
from typing import Any, List, Optional

import numpy as np

# Reader and writer, under the names this module has always had.
from ._mot_read import (
    MAX_FIELDS,
    MAX_FRAME,
    MAX_IMAGE_SIDE,
    MIN_FIELDS,
    ROW_COLUMNS,
    MotFormatError,
    PathLike,
    SeqInfo,
    _boxes,
    _frame_range,
    _read_rows_text,
    _rows_by_frame,
    find_seqinfo,
    read_det,
    read_rows,
    read_seqinfo,
)
from ._mot_write import (
    _OUT_TAIL,
    _check_output,
    _number,
    _same_file,
    _write_atomic,
    format_rows,
    rows_from_tracks,
    write_results,
)
from .interpolate import check_max_gap, with_gaps_filled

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


@dataclass(frozen=True)
class TrackFileResult:
    """What :func:`track_file` did."""

    frames: int  # frames run, empty ones included
    detections: int  # rows read
    boxes: int  # rows written
    tracks: int  # distinct ids written


def _select(conf: np.ndarray, min_conf: float) -> np.ndarray:
    """Positions of the detections a frame hands to the tracker: those at or above min_conf,
    compared in double as the file wrote them, in file order. Beyond 100 the tracker itself
    keeps the most confident ones."""
    return np.flatnonzero(conf >= min_conf)


def _threshold(min_conf: Any) -> float:
    """min_conf as the comparison takes it: -inf for None, else a finite number. NaN would drop
    every detection and an infinity every one or none, so they are refused, with the words of
    the tool's --min-conf."""
    if min_conf is None:
        return -math.inf
    try:
        v = float(min_conf)
    except (TypeError, ValueError, OverflowError):
        v = math.nan
    if not math.isfinite(v):
        raise ValueError(f"min_conf needs a number, not '{min_conf}'")
    return v


def _compact_ids(rows: np.ndarray) -> int:
    """Sorts rows by frame, then id, and renumbers the ids from 1 in order of first appearance.
    Returns the number of ids."""
    if not len(rows):
        return 0
    order = np.lexsort((rows[:, 1], rows[:, 0]))
    for c in range(rows.shape[1]):  # a column at a time: one column's copy, not the whole's
        rows[:, c] = rows[order, c]
    ids, first, inverse = np.unique(rows[:, 1], return_index=True, return_inverse=True)
    rank = np.empty(len(ids), dtype=np.int64)
    rank[np.argsort(first, kind="stable")] = np.arange(1, len(ids) + 1)
    rows[:, 1] = rank[inverse]
    return len(ids)


# Result rows turned into text at a time: their Python objects exist at once, not those of
# every row.
_TEXT_CHUNK = 4096


def _result_text(result: np.ndarray, box_text: Any, conf_text: Any) -> bytes:
    """The result file's bytes: each row's box and conf in its detection line's own text, or a
    box the tracker changed through _number."""
    pieces: List[bytes] = []
    for start in range(0, len(result), _TEXT_CHUNK):
        text = []
        for r in result[start : start + _TEXT_CHUNK].tolist():
            src = int(r[7])
            box = ",".join(_number(v) for v in r[2:6]) if r[8] else box_text[src]
            text.append(f"{int(r[0])},{int(r[1])},{box},{conf_text[src]}{_OUT_TAIL}")
        pieces.append("".join(text).encode("latin-1"))
    return b"".join(pieces)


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
    interpolate: int = 0,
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
    detection line's own text. ``interpolate=N`` (``--interpolate N``) fills each track's gaps
    of at most N frames (:mod:`vqsort.interpolate`; those rows have confidence -1). Further
    keyword ``options`` go to :class:`vqsort.Tracker`.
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
    threshold = _threshold(min_conf)
    max_gap = check_max_gap(interpolate)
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
            with np.errstate(over="ignore"):  # beyond float32 is an infinity, as in the tracker
                own = boxes[source, :4].astype(np.float32)
            moved = np.any(tracks[:, :4] != own, axis=1)
            frame_rows[:, 8] = moved
            if moved.any():
                frame_rows[moved, 2:6] = rows_from_tracks(f, tracks[moved])[:, 2:6]
            written.append(frame_rows)
    del boxes, conf
    result = np.concatenate(written) if written else np.zeros((0, 9))
    del written
    tracks_count = _compact_ids(result)
    data, lines = _result_text(result, box_text, conf_text), len(result)
    if max_gap:
        data, lines = with_gaps_filled(result, data, max_gap)
    _write_atomic(out_path, data)
    return TrackFileResult(frames=last, detections=len(rows), boxes=lines, tracks=tracks_count)

