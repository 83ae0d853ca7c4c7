"""MOTChallenge files: detections in, tracker results out, and their scores.

A MOTChallenge line is ``frame,id,left,top,width,height,conf[,x,y,z]`` (1-based pixels, the
top-left corner and the size). :func:`track_file` runs a whole detection file through the
tracker and writes exactly the bytes that ``vqsort-track --det DET --out OUT`` writes: the same
frame range, the same choice of detections, ids numbered from 1 in order of first appearance,
and each box and confidence in its detection line's own text. :func:`score` and
:func:`score_tree` give the numbers of ``vqsort-track --metrics-json``.

The reading, writing, interpolation, tracking of a whole sequence and scoring are the tool's
own, in libVqSORTmot, called through ctypes (which releases the interpreter lock): a malformed
line raises :class:`MotFormatError` with the tool's message ``PATH:LINE: what is wrong``.
"""

from __future__ import annotations

import json
import math
import operator
import os
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from . import _motlib as M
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
    _read_bytes,
    _rows_of,
    _seqinfo_of,
    find_seqinfo,
    read_det,
    read_rows,
    read_seqinfo,
)
from ._mot_write import (
    _check_output,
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
    "RULES",
    "read_rows",
    "read_det",
    "read_seqinfo",
    "find_seqinfo",
    "rows_from_tracks",
    "format_rows",
    "write_results",
    "track_file",
    "score",
    "score_tree",
]

# Where a sequence's ground truth lies below a MOTChallenge root, in the order the tool looks.
GT_NAMES = (os.path.join("gt", "gt.txt"), "gt.txt")
# The ground-truth rules score() takes, by name.
RULES = {"mot15": M.RULE_MOT15, "mot17": M.RULE_MOT17}
# A sequence scored from arrays, or from files whose name says nothing, is named this.
DEFAULT_NAME = "sequence"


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


class MotWarning(UserWarning):
    """Something in a MOTChallenge file that is read as it is but may not be what was meant."""


def _warn_past_length(det: str, ini: str, length: int, rows: M.Rows) -> None:
    # seqLength is how long the sequence is for the evaluators too: result rows past it are not
    # theirs. Such detections are tracked as ever, with a warning naming the first of them.
    if length <= 0 or not len(rows):
        return
    frames, _ = rows.ids(frames=True, ids=False)
    assert frames is not None
    past = np.flatnonzero(frames > length)
    if not len(past):
        return
    first = int(past[0])
    line = int(rows.values(M.COLUMNS_MAX, first, 1)[0, 7])
    count = len(past)
    warnings.warn(
        f"{det}:{line}: warning: frame {int(frames[first])} is beyond seqLength "
        f"{length} of {ini} ({count} {'detection' if count == 1 else 'detections'} in frames "
        f"up to {int(frames[past].max())}); they are tracked, but evaluators expect no frame "
        "past seqLength",
        MotWarning,
        stacklevel=3,
    )


# Tracker options that the MOT library's options carry under the same names; the floats are
# taken as the tracker takes them (float32), which is how the library checks and uses them.
_LIBRARY_FLAGS = ("quiet", "motion", "scaled_noise")
_LIBRARY_INTS = ("max_age", "confirm_hits", "cascade", "recover_frames")
_LIBRARY_FLOATS = ("min_score", "low_confidence", "start_confidence", "frame_rate",
                   "max_age_seconds", "recover_seconds", "recover_min_score",
                   "recover_size_ratio", "coast_damping", "direction_weight")
# Tracker options without a counterpart there: a file tracked with one of them goes through
# vqsort.Tracker.track_sequence instead (docs/fast-paths.md). first_uid changes no byte of a
# result (ids are numbered from 1 in it), so it needs neither.
_TRACKER_ONLY = ("class_aware", "min_confidence")
_IGNORED = ("first_uid",)
_EMITS = {"all": M.EMIT_ALL, "confirmed": M.EMIT_CONFIRMED}
# The largest detect_every, as vqsort-track --detect-every takes it.
_DETECT_EVERY_MAX = 1000


class _PresetsValue:
    """The default of track_file's interpolate: the preset's value (0 without a preset)."""

    def __repr__(self) -> str:
        return "<the preset's (0 without one)>"


PRESETS_VALUE: Any = _PresetsValue()


@dataclass
class _Setup:
    """How a sequence is tracked: the MOT library's options, and for tracker options it does
    not carry, the Tracker's keyword arguments, the min_conf and the longest gap filled."""

    options: M.Options
    tracker: Optional[Dict[str, Any]]  # None: the library tracks the whole sequence
    threshold: float
    max_gap: int
    frame_rate_given: bool = False  # else seqinfo.ini's frameRate, as the tool takes it

    def for_sequence(self, info: Optional[SeqInfo]) -> M.Options:
        """The options for one sequence: seqinfo.ini's frameRate where none was given."""
        if self.frame_rate_given or info is None or not info.frame_rate > 0:
            return self.options
        o = M.Options.from_buffer_copy(self.options)
        o.frame_rate = info.frame_rate
        return o


def _setup(preset: Optional[str], min_conf: Any, interpolate: Any, emit: Any, smooth: Any,
           detect_every: Any, options: Dict[str, Any]) -> _Setup:
    """Checks every option (each with the message it has always had) and says how the
    sequence is tracked: a preset means what it means in every door, its offline part (emit,
    smooth, interpolate) included; the options given replace the preset's."""
    from ._options import _build_options
    from ._tracker import Tracker

    given = dict(options)
    with Tracker(**given, **({} if preset is None else {"preset": preset})):
        pass  # the Tracker's own checks and messages, unknown names and presets too
    record = _build_options({k: v for k, v in given.items() if k != "preset"}, preset)
    o = M.options(preset)
    for name in _LIBRARY_FLAGS + _LIBRARY_INTS:
        if name in given:
            setattr(o, name, int(getattr(record, name)))
    for name in _LIBRARY_FLOATS:
        if name in given:
            setattr(o, name, float(getattr(record, name)))
    if min_conf is not None:
        o.min_confidence = _threshold(min_conf)
    if interpolate is not PRESETS_VALUE:
        o.interpolate = check_max_gap(interpolate)
    if emit is not None:
        if emit not in _EMITS:
            raise ValueError(f"emit must be 'all' or 'confirmed', not {emit!r}")
        o.emit = _EMITS[emit]
    if smooth is not None:
        if not isinstance(smooth, (bool, np.bool_)):
            raise ValueError(f"smooth must be True or False, got {smooth!r}")
        o.smooth = int(smooth)
    if detect_every is not None:
        try:
            k = operator.index(detect_every)
        except TypeError:
            k = 0
        if isinstance(detect_every, bool) or not 1 <= k <= _DETECT_EVERY_MAX:
            raise ValueError(f"detect_every needs a whole number from 1 to {_DETECT_EVERY_MAX}, "
                             f"not {detect_every!r}")
        o.detect_every = k
    M.check_options(o)
    tracker_only = [n for n in _TRACKER_ONLY if n in given]
    rate = "frame_rate" in given
    if not tracker_only:
        return _Setup(o, None, o.min_confidence, o.interpolate, rate)
    offline = [what for what, on in (("emit='confirmed'", o.emit == M.EMIT_CONFIRMED),
                                     ("smooth", o.smooth), ("detect_every", o.detect_every != 1))
               if on]
    if offline:
        raise ValueError(
            f"{', '.join(tracker_only)} and {', '.join(offline)} do not go together: the MOT "
            "library, which does the latter, has no option for the former (a preset may have "
            "turned the latter on; pass emit='all', smooth=False)"
        )
    tracker = {k: v for k, v in given.items() if k not in _IGNORED}
    if preset is not None:
        tracker["preset"] = preset
    return _Setup(o, tracker, o.min_confidence, o.interpolate, rate)


def _tracked_by_tracker(det: M.Rows, length: int, setup: _Setup,
                        info: Optional[SeqInfo]) -> Tuple[bytes, int, int]:
    """A sequence tracked through vqsort.Tracker.track_sequence (tracker options the MOT
    library lacks), written as the library writes it: (the result text, its rows, the ids)."""
    from ._tracker import Tracker

    assert setup.tracker is not None
    rows = det.values()
    last = _frame_range(rows, length)
    boxes = _boxes(rows)
    kept = _select(rows[:, 6], setup.threshold)
    seq = np.empty((len(kept), 6))
    seq[:, 0] = rows[kept, 0]
    seq[:, 1:] = boxes[kept]
    options = dict(setup.tracker)
    if not setup.frame_rate_given and info is not None and info.frame_rate > 0:
        options["frame_rate"] = info.frame_rate  # seqinfo.ini's, as the tool takes it
    with Tracker(**options) as tracker:
        tracks = tracker.track_sequence(seq, length=last)
    source = kept[tracks[:, 8].astype(np.int64)]
    # Per result row: frame, id, left, top, width, height, conf, the source row. The box is the
    # source's own unless the tracker moved it (its text is then the number's).
    result = np.empty((len(tracks), 8))
    result[:, :7] = rows[source]
    result[:, 0] = tracks[:, 0]
    result[:, 1] = tracks[:, 5]
    result[:, 7] = source
    with np.errstate(over="ignore"):  # beyond float32 is an infinity, as in the tracker
        own = boxes[source, :4].astype(np.float32)
    moved = np.any(tracks[:, 1:5] != own, axis=1)
    if moved.any():
        corners = tracks[moved, 1:5]
        result[moved, 2:4] = corners[:, 0:2]
        result[moved, 4:6] = corners[:, 2:4] - corners[:, 0:2]
    ids = _compact_ids(result)
    data = M.format_values(result[:, :7], result[:, 7].astype(np.int64), det)
    count = len(result)
    if setup.max_gap:
        data, count = with_gaps_filled(result, data, setup.max_gap)
    return data, count, ids


def _sequence_text(det_name: str, det_data: bytes, seqinfo_name: Optional[str],
                   seqinfo_data: Optional[bytes], setup: _Setup) -> Any:
    """The result file of one sequence from its files' bytes, as ``vqsort-track --det`` writes
    it (bytes, or the library's buffer of them: bytes-like either way); in one call into the
    library (no interpreter lock held) unless the options need the Tracker. Messages name the
    files by the names given."""
    info = _seqinfo_of(seqinfo_name, seqinfo_data) if seqinfo_name is not None else None
    length = info.length if info is not None else 0
    if setup.tracker is None:
        text, _ = M.track_bytes(det_name, det_data, length, setup.for_sequence(info),
                                MotFormatError)
        return text
    det, _ = _rows_of(det_name, det_data)
    return _tracked_by_tracker(det, length, setup, info)[0]


def track_file(
    det: PathLike,
    out: PathLike,
    *,
    seqinfo: Optional[PathLike] = None,
    min_conf: Optional[float] = None,
    interpolate: int = PRESETS_VALUE,
    emit: Optional[str] = None,
    smooth: Optional[bool] = None,
    detect_every: Optional[int] = None,
    **options: Any,
) -> TrackFileResult:
    """Tracks a MOTChallenge detection file into a result file, as
    ``vqsort-track --det DET --out OUT [--seqinfo FILE] [--min-conf X] [--preset NAME] ...``
    does, byte for byte.

    Frames run from 1 to the sequence length of ``seqinfo`` (by default the seqinfo.ini that
    :func:`find_seqinfo` finds) or to the last detection's frame, whichever is larger, empty
    frames included; detections past seqLength give a :class:`MotWarning`. Detections below
    ``min_conf`` are dropped first; of a frame with more than 100 left the tracker keeps its 100
    most confident. The result lists every box of every track started or updated in a frame, by
    frame and then id, ids from 1 in order of first appearance, the box and confidence in the
    detection line's own text. ``interpolate=N`` (``--interpolate N``) fills each track's gaps
    of at most N frames (:mod:`vqsort.interpolate`; those rows have confidence -1);
    ``emit="confirmed"``, ``smooth=True`` and ``detect_every=K`` are the tool's ``--emit
    confirmed``, ``--smooth`` and ``--detect-every K``. Further keyword ``options`` go to the
    tracker (those of :class:`vqsort.Tracker`); ``preset=NAME`` is the tool's ``--preset
    NAME``, offline options included (``"mot"``: confirmed tracks only, smoothed, gaps
    filled: ``vqsort-track --help`` lists each preset's), which the arguments given replace.
    seqinfo.ini's frameRate is the frame rate of the lifetimes in seconds
    (``max_age_seconds``, ``recover_seconds``, and the presets that set them) unless
    ``frame_rate`` is given, as the tool takes it.
    """
    det_path = os.fspath(det)
    out_path = os.fspath(out)
    preset = options.pop("preset", None)
    setup = _setup(preset, min_conf, interpolate, emit, smooth, detect_every, options)
    rows, _ = _rows_of(det_path)
    ini = os.fspath(seqinfo) if seqinfo is not None else find_seqinfo(det_path)
    info = read_seqinfo(ini) if ini is not None else None
    length = info.length if info is not None else 0
    if ini is not None:
        _warn_past_length(det_path, ini, length, rows)
    if os.path.isdir(out_path):
        raise IsADirectoryError(f"{out_path}: is a directory; the result is a file")
    _check_output(out_path)
    # A result written over an input would destroy it, whatever name either goes by.
    for source in (det_path, ini):
        if source is not None and _same_file(source, out_path):
            raise ValueError(
                f"{out_path}: is the input {source}; the result must go to another file"
            )
    detections = len(rows)
    if setup.tracker is None:
        result, stats = M.track(rows, length, setup.for_sequence(info))
        del rows
        data = M.format_rows(result)
        boxes, tracks, frames = len(result), int(stats.tracks), int(stats.frames)
        del result
    else:
        data, boxes, tracks = _tracked_by_tracker(rows, length, setup, info)
        frames = _frame_range(rows.values(), length)
    _write_atomic(out_path, data)
    return TrackFileResult(frames=frames, detections=detections, boxes=boxes, tracks=tracks)


# -- scores ------------------------------------------------------------------------------------

Rowsish = Union[PathLike, np.ndarray, List[Any]]


def _rule(rule: Any) -> int:
    if rule not in RULES:
        raise ValueError(f"rule must be one of {', '.join(repr(r) for r in RULES)}, not {rule!r}")
    return RULES[rule]


def _rows_given(what: str, given: Any, kind: int) -> M.Rows:
    """Rows of a path (read as the tool reads it) or of a (K, 7 or more) array."""
    if isinstance(given, (str, os.PathLike)):
        name = os.fspath(given)
        return M.read_bytes(name, _read_bytes(name), kind, MotFormatError)
    if isinstance(given, np.ma.MaskedArray):
        raise ValueError(f"{what} must not be a masked array")
    a = np.asarray(given, dtype=np.float64)
    if a.size == 0:
        a = np.zeros((0, 7))
    if a.ndim != 2 or a.shape[1] < 7:
        raise ValueError(f"{what} rows must have shape (K, 7) (frame, id, left, top, width, "
                         f"height, conf[, class, visibility]), got {a.shape}")
    # The 8th and 9th columns, where given, are MOT17's class and visibility (the mot17 rule
    # reads the class); the library's rows hold them after the line's column.
    values = np.full((len(a), M.COLUMNS_MAX), -1.0)
    values[:, :7] = a[:, :7]
    values[:, M.COLUMN_LINE] = 0
    extra = min(a.shape[1], 9) - 7
    values[:, M.COLUMN_X:M.COLUMN_X + extra] = a[:, 7:7 + extra]
    try:
        return M.rows_from_values(values, MotFormatError)
    except MotFormatError as e:
        raise MotFormatError(f"{what} {e}") from None


def _last_frame(seqinfo: Any) -> int:
    """Frames scored: seqLength of a seqinfo.ini path or a SeqInfo, a number of frames, or 0
    (the last frame either side reaches)."""
    if seqinfo is None:
        return 0
    if isinstance(seqinfo, SeqInfo):
        return seqinfo.length
    if isinstance(seqinfo, (str, os.PathLike)):
        return read_seqinfo(seqinfo).length
    if isinstance(seqinfo, bool):
        raise ValueError(f"seqinfo must be a path, a SeqInfo or a number of frames, not {seqinfo!r}")
    try:
        n = operator.index(seqinfo)
    except TypeError:
        raise ValueError(f"seqinfo must be a path, a SeqInfo or a number of frames, not "
                         f"{seqinfo!r}") from None
    if not 0 <= n <= MAX_FRAME:
        raise ValueError(f"seqinfo's number of frames must be from 0 to {MAX_FRAME}, not {n}")
    return n


def _scores_of(names: List[str], scored: List[Tuple[M.Counts, int]], rule: int) -> Dict[str, Any]:
    text = M.metrics_json(names, [c for c, _ in scored], [d for _, d in scored], rule)
    return json.loads(text.decode("utf-8", "surrogateescape"))


def _counts(gt: Any, result: Any, rule: int, last: int) -> Tuple[M.Counts, int]:
    truth = _rows_given("ground truth", gt, M.GROUND_TRUTH)
    mine = _rows_given("result", result, M.RESULTS)
    if last > 0 and len(mine):
        # The tool scores the frames it ran: to seqLength, or to the last detection beyond it.
        frames, _ = mine.ids(frames=True, ids=False)
        assert frames is not None
        last = max(last, int(frames.max()))
    return M.score(truth, mine, last, rule)


def score(gt: Rowsish, result: Rowsish, rule: str = "mot15", seqinfo: Any = None, *,
          name: Optional[str] = None) -> Dict[str, Any]:
    """Scores a result against ground truth as ``vqsort-track --gt ... --metrics-json`` does:
    ``{"sequences": {NAME: scores}, "overall": scores}``, where scores hold HOTA, DetA, AssA,
    LocA, MOTA, MOTP, IDF1, IDP, IDR (percentages) and IDs, FP, FN, MT, PT, ML, Frag with the
    counts behind them (GT, TP, GT_IDs, Boxes, IDTP, IDFP, IDFN), the tool's numbers.

    ``gt`` and ``result`` are MOTChallenge files (read as the tool reads them: a malformed line
    raises MotFormatError) or ``(K, 7)`` arrays ``frame, id, left, top, width, height, conf``
    (another tracker's rows, for one), with MOT17's class and visibility as 8th and 9th
    columns where the rule needs them. ``rule``: ``"mot15"`` (ground-truth rows whose conf is 0
    are not counted) or ``"mot17"`` (result boxes on distractors left out, then only class 1
    with a non-zero conf scored; the result then also holds ``gt_rule`` and ``Dropped``, as the
    tool's). ``seqinfo``: a seqinfo.ini, a :class:`SeqInfo` or a number
    of frames: frames 1 to its seqLength are scored (by default, or with 0, up to the last frame
    either reaches). ``name``: the sequence's name in the result (by default the result file's
    name without its suffix, as the tool names it, or "sequence" for an array)."""
    r = _rule(rule)
    last = _last_frame(seqinfo)
    if name is None:
        name = DEFAULT_NAME
        if isinstance(result, (str, os.PathLike)):
            name = os.path.splitext(os.path.basename(os.fspath(result)))[0] or DEFAULT_NAME
    return _scores_of([name], [_counts(gt, result, r, last)], r)


def _gt_of(folder: str) -> Optional[str]:
    for gt in GT_NAMES:
        path = os.path.join(folder, gt)
        if os.path.isfile(path):
            return path
    return None


def score_tree(gt_root: PathLike, result_root: PathLike, rule: str = "mot15") -> Dict[str, Any]:
    """Scores every sequence of a MOTChallenge tree: each folder ``SEQ`` of ``gt_root`` with
    ``SEQ/gt/gt.txt`` or ``SEQ/gt.txt`` against ``result_root/SEQ.txt``, frames to the
    seqLength of its ``SEQ/seqinfo.ini`` when there is one; sorted by name. Returns what
    :func:`score` returns, one entry per sequence and ``overall`` the scores of their summed
    counts (as ``vqsort-track --mot-root ... --metrics-json``). A sequence without a result
    raises FileNotFoundError naming the file, before any scoring."""
    r = _rule(rule)
    root, results = os.fspath(gt_root), os.fspath(result_root)
    if not os.path.isdir(root):
        raise ValueError(f"{root}: not a directory (a MOTChallenge root holds SEQ folders)")
    jobs: List[Tuple[str, str, str, int]] = []
    for seq in sorted(os.listdir(root)):
        folder = os.path.join(root, seq)
        gt = _gt_of(folder) if os.path.isdir(folder) else None
        if gt is None:
            continue
        mine = os.path.join(results, seq + ".txt")
        if not os.path.isfile(mine):
            raise FileNotFoundError(f"{mine}: no result for sequence {seq} of {root}")
        ini = os.path.join(folder, "seqinfo.ini")
        jobs.append((seq, gt, mine, read_seqinfo(ini).length if os.path.isfile(ini) else 0))
    if not jobs:
        raise ValueError(f"{root}: no sequences with ground truth (SEQ/gt/gt.txt or SEQ/gt.txt)")
    scored = [_counts(gt, mine, r, last) for _, gt, mine, last in jobs]
    return _scores_of([seq for seq, _, _, _ in jobs], scored, r)
