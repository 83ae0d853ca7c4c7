"""vqsort: multi-object tracking with libVqSORTtracking, numpy in and numpy out.

    import vqsort

    with vqsort.Tracker() as tracker:
        for dets in frames:                 # (N, 4..6): x1, y1, x2, y2[, conf[, class]]
            tracks = tracker.update(dets)   # (M, 8): x1, y1, x2, y2, uid, conf, class, det_index

The shared library is loaded on first use, from the first of: the file named by
$VQSORT_LIBRARY, the copy installed inside this package, the dynamic loader's search path (where
``cmake --install`` puts it), the ``build/`` directory of the source checkout this package lies
in. ``vqsort.mot`` reads and writes MOTChallenge files.
"""

from __future__ import annotations

from typing import Any

from . import mot
from ._library import (
    CONFIRM_HITS_MAX,
    CONFIRM_HITS_MIN,
    CONFIRMED,
    MAX_AGE_MAX,
    MAX_AGE_MIN,
    MAX_DETECTIONS,
    MAX_TRACKS,
    PREDICTED,
    TENTATIVE,
)
from ._library import library as _load_library
from ._tracker import (
    COLUMNS,
    MAX_FRAME_ROWS,
    PREDICT_COLUMNS,
    MAX_SEQUENCE_FRAMES,
    SEQUENCE_COLUMNS,
    TRACK_DTYPE,
    Tracker,
    TrackerError,
    preset_names,
)

__all__ = [
    "Tracker",
    "TrackerError",
    "preset_names",
    "TRACK_DTYPE",
    "COLUMNS",
    "PREDICT_COLUMNS",
    "SEQUENCE_COLUMNS",
    "MAX_FRAME_ROWS",
    "MAX_SEQUENCE_FRAMES",
    "CONFIRMED",
    "TENTATIVE",
    "PREDICTED",
    "MAX_DETECTIONS",
    "MAX_TRACKS",
    "MAX_AGE_MIN",
    "MAX_AGE_MAX",
    "CONFIRM_HITS_MIN",
    "CONFIRM_HITS_MAX",
    "library_path",
    "mot",
]


def library_path() -> str:
    """Where the loaded shared library came from (a path, or the soname that the dynamic loader
    resolved). Loads the library if needed; OSError when it cannot be found."""
    return _load_library().path


def __getattr__(name: str) -> Any:
    # __version__ is the library's own version, so it needs the library: asked for lazily, so
    # that importing the package (and vqsort.mot's file handling) works without it.
    if name == "__version__":
        return _load_library().version
    raise AttributeError(f"module 'vqsort' has no attribute {name!r}")
