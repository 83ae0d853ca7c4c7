"""Writing MOTChallenge result files: the row text (the tool's writer, in libVqSORTmot), and
putting it where vqsort-track puts its results (missing folders made, links followed, a
temporary renamed over the file, FIFOs and character devices written in place)."""

from __future__ import annotations

import errno
import math
import os
import stat
from typing import Any, Optional

import numpy as np

from . import _motlib as M
from ._mot_read import _FIELD_NAMES, MAX_FRAME, PathLike, _dirname, _join


# The largest magnitude written: numbers are written with 15 significant digits, and above this
# one the rounded text ("1.79769313486232e+308") reads back as an infinity, which the readers
# refuse.
_MAX_WRITTEN = 1.79769313486231e308
# Largest magnitude of an id in float64 rows: every whole number up to here is exact.
_MAX_EXACT_ID = 2**53


def _float_rows(rows: Any, what: str) -> np.ndarray:
    """`rows` as a float64 array; ValueError for what it cannot be, a masked array included
    (np.asarray would drop the mask and write the hidden rows)."""
    if isinstance(rows, np.ma.MaskedArray):
        raise ValueError(
            f"{what} must not be a masked array (its mask would be ignored); pass the rows to "
            "write, e.g. rows[~np.ma.getmaskarray(rows).any(axis=1)].data"
        )
    try:
        return np.asarray(rows, dtype=np.float64)
    except OverflowError:  # an int beyond any float (10**400)
        raise ValueError(f"{what} hold an integer too large for a float") from None


def rows_from_tracks(frame: int, tracks: np.ndarray) -> np.ndarray:
    """Result rows (``frame, id, left, top, width, height, conf``) of one frame's
    :meth:`vqsort.Tracker.update` output, with the uid as id. ``frame`` is a whole number from
    1 to MAX_FRAME, as the readers take it."""
    f = math.nan
    if isinstance(frame, (int, float, np.integer, np.floating)) and not isinstance(
        frame, (bool, np.bool_)
    ):
        try:
            f = float(frame)
        except OverflowError:  # an int beyond any float (10**400)
            pass
    if not (1 <= f <= MAX_FRAME and f == math.floor(f)):
        raise ValueError(f"frame must be a whole number from 1 to {MAX_FRAME}, got {frame!r:.40}")
    t = _float_rows(tracks, "tracks")
    out = np.empty((len(t), 7))
    out[:, 0] = frame
    out[:, 1] = t[:, 4]
    out[:, 2] = t[:, 0]
    out[:, 3] = t[:, 1]
    with np.errstate(over="ignore"):  # boxes from edge to edge of float64 are infinitely wide
        out[:, 4] = t[:, 2] - t[:, 0]
        out[:, 5] = t[:, 3] - t[:, 1]
    out[:, 6] = t[:, 5]
    return out


def _refused_row(a: np.ndarray, exact_ids: Optional[np.ndarray]) -> Optional[str]:
    """Why the first row that a reader would refuse is refused, or None when every row reads
    back: frame whole from 1 to MAX_FRAME, id whole and exact, left to conf finite (and so
    after rounding to 15 digits), width and height not negative."""
    frame, ids = a[:, 0], a[:, 1]
    good_frame = (frame >= 1) & (frame <= MAX_FRAME) & (frame == np.floor(frame))
    good_id = (np.abs(ids) <= _MAX_EXACT_ID) & (ids == np.floor(ids))
    if exact_ids is not None:  # an integer array: its ids before float64 rounded them
        good_id &= np.abs(exact_ids) <= _MAX_EXACT_ID
    values = a[:, 2:7]
    good_values = (np.abs(values) <= _MAX_WRITTEN).all(axis=1) & (values[:, 2:4] >= 0).all(axis=1)
    bad = np.flatnonzero(~(good_frame & good_id & good_values))
    if not len(bad):
        return None
    k = int(bad[0])
    r = a[k].tolist()
    if not (good_frame[k] and good_id[k]):
        return (
            f"row {k}: frame and id must be whole numbers (frame from 1 to {MAX_FRAME}, id "
            f"within 2**53), got {r[0]!r}, {r[1]!r}"
        )
    for i, name in enumerate(_FIELD_NAMES[2:7], 2):
        if not abs(r[i]) <= _MAX_WRITTEN:
            return f"row {k}: {name} is not a finite number that can be written: {r[i]!r}"
    name, v = (_FIELD_NAMES[4], r[4]) if r[4] < 0 else (_FIELD_NAMES[5], r[5])
    return f"row {k}: {name} is negative: {v!r}"


def format_rows(rows: Any) -> str:
    """Result text: ``frame,id,left,top,width,height,conf,-1,-1,-1`` per row, in the given order.
    Raises ValueError for a row that the readers would refuse: ``frame`` a whole number from 1
    to MAX_FRAME, ``id`` a whole number within 2**53 (exact in float64), left to conf finite,
    width and height not negative."""
    a = _float_rows(rows, "result rows")
    if a.ndim != 2 or a.shape[1] < 7:
        if a.size == 0:
            return ""
        raise ValueError(f"result rows must have shape (K, 7), got {a.shape}")
    given = np.asarray(rows)
    exact_ids = given[:, 1] if given.dtype.kind in "iu" else None
    refused = _refused_row(a, exact_ids)
    if refused is not None:
        raise ValueError(refused)
    # The numbers as the tool writes them: 15 significant digits, no "-0".
    return M.format_values(a[:, :7]).decode("latin-1")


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


def _write_all(fd: int, data: Any) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_atomic(path: str, text: Any) -> None:
    """Writes `text` to `path` as vqsort-track writes its results: missing parent directories
    are created and the name is followed as the kernel follows it. A FIFO or character device
    (/dev/stdout too) is written in place. A regular file, or a missing one (a dangling link
    names the file to create), gets a temporary beside it that is then renamed over it, so that
    a reader never sees a half-written file under the final name and a failed write leaves the
    old one as it was; a file that existed keeps its mode (and, for root, its owner)."""
    # A str, any bytes-like, or the library's buffer (written in place; the caller holds it).
    data = text.encode("latin-1") if isinstance(text, str) else getattr(text, "view", text)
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
