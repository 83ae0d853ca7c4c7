"""Finding and loading libVqSORTtracking, and the ctypes view of its C interface (vqsort.h)."""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import List, Optional, Tuple

# File names of the library: the unversioned development link and the soname.
LIBRARY_FILE = "libVqSORTtracking.so"
LIBRARY_SONAME = "libVqSORTtracking.so.0"
# Environment variable that names the library file to load, ahead of every other place.
LIBRARY_ENV = "VQSORT_LIBRARY"

# Limits and codes of vqsort.h.
MAX_DETECTIONS = 100
MAX_TRACKS = 100
CONFIRMED = 0
TENTATIVE = 1
# OR'ed into the state of the records of a frame the detector did not see (vqsort_predict).
PREDICTED = 4
MAX_AGE_MIN = 1
MAX_AGE_MAX = 1000
CONFIRM_HITS_MIN = 1
CONFIRM_HITS_MAX = 100

OK = 0
E_NULL = -1
E_COUNT = -2
E_CAPACITY = -3
E_CONFIDENCE = -4
E_OPTIONS = -5
E_FAILED = -6
E_NOMEM = -7

# A library from before the sized calls (vqsort_options_init_sized) has vqsort_options_init
# write its own struct_size worth of fields. A library newer than this module may know more
# options, so it is handed a buffer this large and the binding then declares the size it knows
# (fields past it take their defaults). The sized calls are told the size of Options instead.
_OPTIONS_INIT_ROOM = 512


class Options(ctypes.Structure):
    """vqsort_options."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("first_uid", ctypes.c_uint64),
        ("quiet", ctypes.c_int32),
        ("motion", ctypes.c_int32),
        ("max_age", ctypes.c_int32),
        ("confirm_hits", ctypes.c_int32),
        ("class_aware", ctypes.c_int32),
        ("min_confidence", ctypes.c_float),
        ("cascade", ctypes.c_int32),
        ("min_score", ctypes.c_float),
        ("low_confidence", ctypes.c_float),
        ("start_confidence", ctypes.c_float),
        ("frame_rate", ctypes.c_float),
        ("max_age_seconds", ctypes.c_float),
        ("scaled_noise", ctypes.c_int32),
        ("recover_frames", ctypes.c_int32),
        ("recover_seconds", ctypes.c_float),
        ("recover_min_score", ctypes.c_float),
        ("recover_size_ratio", ctypes.c_float),
        # The padding of the 88-byte record before the two fields below: never read.
        ("reserved_84", ctypes.c_uint32),
        ("coast_damping", ctypes.c_float),
        ("direction_weight", ctypes.c_float),
    ]


class Detection(ctypes.Structure):
    """vqsort_detection."""

    _fields_ = [
        ("left", ctypes.c_float),
        ("top", ctypes.c_float),
        ("right", ctypes.c_float),
        ("bottom", ctypes.c_float),
        ("confidence", ctypes.c_float),
        ("class_id", ctypes.c_int32),
    ]


class TrackRecord(ctypes.Structure):
    """vqsort_track."""

    _fields_ = [
        ("left", ctypes.c_float),
        ("top", ctypes.c_float),
        ("right", ctypes.c_float),
        ("bottom", ctypes.c_float),
        ("uid", ctypes.c_uint64),
        ("slot", ctypes.c_int32),
        ("detection", ctypes.c_int32),
        ("state", ctypes.c_int32),
        ("hits", ctypes.c_int32),
        ("time_since_update", ctypes.c_int32),
        ("confidence", ctypes.c_float),
        ("class_id", ctypes.c_int32),
        ("filtered", ctypes.c_float * 4),
    ]


class _Room(ctypes.Structure):
    _fields_ = [("options", Options), ("room", ctypes.c_ubyte * _OPTIONS_INIT_ROOM)]


def _package_copy() -> Path:
    return Path(__file__).resolve().parent / LIBRARY_FILE


def _build_tree_copy() -> Optional[Path]:
    """The library of a source checkout's build/ directory, when this file lies in python/vqsort/
    of one."""
    here = Path(__file__).resolve().parent
    root = here.parent.parent
    if here.parent.name != "python" or not (root / "CMakeLists.txt").is_file():
        return None
    return root / "build" / LIBRARY_FILE


# Every function of the C interface the package calls. A library that lacks any of them is not
# one this package can drive (another library of the same name, or one older than the C
# interface), and is refused when it is loaded rather than at its first call.
_FUNCTIONS = (
    "vqsort_options_init",
    "vqsort_options_check",
    "vqsort_create",
    "vqsort_update",
    "vqsort_reset",
    "vqsort_destroy",
    "vqsort_next_uid",
    "vqsort_strerror",
    "vqsort_version",
)


def _declare(lib: ctypes.CDLL) -> None:
    vp, i32 = ctypes.c_void_p, ctypes.c_int
    lib.vqsort_options_init.argtypes = [vp]
    lib.vqsort_options_init.restype = None
    lib.vqsort_options_check.argtypes = [vp]
    lib.vqsort_options_check.restype = i32
    lib.vqsort_create.argtypes = [vp]
    lib.vqsort_create.restype = vp
    lib.vqsort_update.argtypes = [vp, vp, i32, vp, i32]
    lib.vqsort_update.restype = i32
    lib.vqsort_reset.argtypes = [vp]
    lib.vqsort_reset.restype = i32
    lib.vqsort_destroy.argtypes = [vp]
    lib.vqsort_destroy.restype = None
    lib.vqsort_next_uid.argtypes = [vp]
    lib.vqsort_next_uid.restype = ctypes.c_uint64
    lib.vqsort_strerror.argtypes = [i32]
    lib.vqsort_strerror.restype = ctypes.c_char_p
    lib.vqsort_version.argtypes = []
    lib.vqsort_version.restype = ctypes.c_char_p
    # The sized fills came later: the unsized symbols write the oldest record only.
    if hasattr(lib, "vqsort_options_init_sized"):
        lib.vqsort_options_init_sized.argtypes = [vp, ctypes.c_uint32]
        lib.vqsort_options_init_sized.restype = None
    if hasattr(lib, "vqsort_options_preset_sized"):
        lib.vqsort_options_preset_sized.argtypes = [vp, ctypes.c_char_p, ctypes.c_uint32]
        lib.vqsort_options_preset_sized.restype = i32
    # The presets came later than the rest: a library without them still tracks.
    if hasattr(lib, "vqsort_options_preset") and hasattr(lib, "vqsort_preset_name"):
        lib.vqsort_options_preset.argtypes = [vp, ctypes.c_char_p]
        lib.vqsort_options_preset.restype = i32
        lib.vqsort_preset_name.argtypes = [i32]
        lib.vqsort_preset_name.restype = ctypes.c_char_p
    if hasattr(lib, "vqsort_predict"):
        lib.vqsort_predict.argtypes = [vp, vp, i32]
        lib.vqsort_predict.restype = i32


def _try_load(candidate: str) -> Tuple[Optional[ctypes.CDLL], str]:
    """Loads `candidate` (a path, or a bare name for the dynamic loader); on failure returns the
    reason."""
    try:
        lib = ctypes.CDLL(candidate)
    except OSError as e:
        return None, str(e)
    missing = [name for name in _FUNCTIONS if not hasattr(lib, name)]
    if len(missing) == len(_FUNCTIONS):
        return None, "it has no vqsort_update (a library without the C interface)"
    if missing:
        return None, (
            f"it lacks {', '.join(missing)} of the C interface (another library of that "
            "name, or an older one)"
        )
    _declare(lib)
    return lib, ""


class Library:
    """The loaded library and where it came from."""

    def __init__(self, lib: ctypes.CDLL, path: str) -> None:
        self.lib = lib
        self.path = path
        self.version = lib.vqsort_version().decode("ascii")

    def strerror(self, code: int) -> str:
        return self.lib.vqsort_strerror(code).decode("utf-8", "replace")


def find_library() -> Library:
    """Loads the library from the first place that has it: $VQSORT_LIBRARY, the copy inside this
    package, the dynamic loader's search path (where `cmake --install` puts it), the build tree of
    a source checkout. Raises OSError naming every place it looked."""
    tried: List[str] = []
    env = os.environ.get(LIBRARY_ENV)
    if env:
        # An explicit choice is never silently replaced by another copy.
        lib, why = _try_load(env)
        if lib is not None:
            return Library(lib, env)
        raise OSError(
            f"vqsort: cannot load the library named by ${LIBRARY_ENV}: {env}: {why}"
        )
    tried.append(f"${LIBRARY_ENV}: not set")

    candidates: List[Tuple[str, str]] = []
    candidates.append((str(_package_copy()), "the copy inside the package"))
    candidates.append((LIBRARY_SONAME, "the dynamic loader's search path"))
    build = _build_tree_copy()
    if build is not None:
        candidates.append((str(build), "the source checkout's build tree"))
    for candidate, where in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(f"{where}: {candidate}: no such file")
            continue
        lib, why = _try_load(candidate)
        if lib is not None:
            return Library(lib, candidate)
        tried.append(f"{where}: {candidate}: {why}")
    raise OSError(
        "vqsort: cannot find libVqSORTtracking; looked in:\n  "
        + "\n  ".join(tried)
        + f"\nBuild the library with CMake, then set ${LIBRARY_ENV} to its path "
        "(e.g. build/libVqSORTtracking.so) or reinstall the package from that build."
    )


_loaded: Optional[Library] = None
_load_lock = threading.Lock()


def library() -> Library:
    """The library, loaded on first use."""
    global _loaded
    if _loaded is None:
        with _load_lock:
            if _loaded is None:
                _loaded = find_library()
    return _loaded
