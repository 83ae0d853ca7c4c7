"""The options of a Tracker: the C record vqsort_options built from keyword values, over the
library's defaults or one of its presets, each value checked before the library sees it; and the
exceptions the library's result codes become."""

from __future__ import annotations

import ctypes
import math
import operator
from typing import Any, Dict, Optional, Tuple

import numpy as np

from . import _library as L

__all__ = ["TrackerError", "preset_names"]

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_UINT64_MAX = 2**64 - 1
# The largest finite value of the C record's float fields.
_FLOAT32_MAX = float(np.finfo(np.float32).max)

# Options a Tracker takes, each with the type the C record holds.
_FLAG_OPTIONS = ("quiet", "motion", "class_aware", "cascade", "scaled_noise")
_INT_OPTIONS = ("max_age", "confirm_hits", "recover_frames")
_FLOAT_OPTIONS = (
    "min_confidence",
    "min_score",
    "low_confidence",
    "start_confidence",
    "frame_rate",
    "max_age_seconds",
    "recover_seconds",
    "recover_min_score",
    "recover_size_ratio",
    "coast_damping",
    "direction_weight",
)


class TrackerError(RuntimeError):
    """The library refused a call for a reason that is not the caller's input (the tracker
    failed inside, for example). `code` is the library's result code."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


def _error(code: int, what: str) -> Exception:
    message = f"{what}: {L.library().strerror(code)}"
    if code in (L.E_OPTIONS, L.E_CONFIDENCE):
        return ValueError(message)
    if code == L.E_NOMEM:
        return MemoryError(message)
    return TrackerError(code, message)


def preset_names() -> Tuple[str, ...]:
    """The names ``Tracker(preset=...)`` takes, from the library's own table: ``default``,
    ``mot``, ``general``."""
    lib = L.library().lib
    if not hasattr(lib, "vqsort_preset_name"):
        return ()
    names = []
    while True:
        name = lib.vqsort_preset_name(len(names))
        if name is None:
            return tuple(names)
        names.append(name.decode("ascii"))


def _build_options(given: Dict[str, Any], preset: Optional[str] = None) -> L.Options:
    """A vqsort_options with the library's defaults, or its preset `preset`, and the given values
    over them."""
    lib = L.library().lib
    room = L._Room()
    # The sized calls write at most the record this module declares; the older ones their
    # library's own record, into the room behind it.
    sized = hasattr(lib, "vqsort_options_init_sized") and hasattr(
        lib, "vqsort_options_preset_sized"
    )
    size = ctypes.sizeof(L.Options)
    if preset is None:
        if sized:
            lib.vqsort_options_init_sized(ctypes.byref(room), size)
        else:
            lib.vqsort_options_init(ctypes.byref(room))
    else:
        if not isinstance(preset, str):
            raise ValueError(f"preset must be a name (a str), got {preset!r}")
        names = preset_names()
        if preset not in names:
            known = ", ".join(repr(n) for n in names) or "none in this library"
            raise ValueError(f"unknown preset {preset!r}; the presets are {known}")
        name = preset.encode("ascii")
        if sized:
            code = lib.vqsort_options_preset_sized(ctypes.byref(room), name, size)
        else:
            code = lib.vqsort_options_preset(ctypes.byref(room), name)
        if code != L.OK:
            raise _error(code, f"vqsort.Tracker(preset={preset!r})")
    opts = room.options
    # The library may be older or newer than this module: declare the smaller record, and
    # refuse an option that the library would not read.
    known = min(int(opts.struct_size), ctypes.sizeof(L.Options))
    opts.struct_size = known
    for name, value in given.items():
        if value is None:
            continue
        field = getattr(L.Options, name)
        if field.offset + field.size > known:
            raise ValueError(f"option {name}: this library ({L.library().path}) does not have it")
        if name in _FLAG_OPTIONS:
            if not isinstance(value, (bool, int, np.bool_, np.integer)) or value not in (0, 1):
                raise ValueError(f"option {name} must be True or False, got {value!r}")
            setattr(opts, name, int(value))
        elif name in _INT_OPTIONS:
            v = _whole(name, value)
            if not _INT32_MIN <= v <= _INT32_MAX:
                raise ValueError(f"option {name} is out of range: {v}")
            setattr(opts, name, v)
        elif name == "first_uid":
            v = _whole(name, value)
            if not 0 <= v <= _UINT64_MAX:
                raise ValueError(f"option first_uid must be from 0 to 2**64 - 1, got {v}")
            opts.first_uid = v
        elif name in _FLOAT_OPTIONS:
            if isinstance(value, (bool, np.bool_)) or not isinstance(
                value, (int, float, np.integer, np.floating)
            ):
                raise ValueError(f"option {name} must be a number, got {value!r}")
            try:
                v = float(value)
            except OverflowError:  # an int beyond any float (10**400)
                raise ValueError(
                    f"option {name} is out of range: an integer too large for a float"
                ) from None
            # The record holds a C float: a finite value beyond its range would become an
            # infinity, which for most of these options means "off". The value is refused when
            # the record's own conversion (round to nearest) makes it one.
            # (A numpy long double may even be finite where its float is not.)
            finite = bool(np.isfinite(value)) if isinstance(value, np.floating) else not (
                math.isinf(v)
            )
            if finite and math.isinf(ctypes.c_float(v).value):
                raise ValueError(
                    f"option {name} is out of range: {value!r} is beyond a 32-bit float "
                    f"(largest {_FLOAT32_MAX!r}); use inf or -inf for no limit"
                )
            setattr(opts, name, v)
    return opts


def _whole(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"option {name} must be a whole number, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise ValueError(f"option {name} must be a whole number, got {value!r}") from None
