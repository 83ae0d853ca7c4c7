"""Shared fixtures: the C library opened on its own (the plain reference for its messages) and
the vqsort-track binary of the same build."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

import pytest

import vqsort

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def clib() -> ctypes.CDLL:
    """The library the package uses, opened directly through ctypes."""
    lib = ctypes.CDLL(vqsort.library_path())
    lib.vqsort_strerror.restype = ctypes.c_char_p
    lib.vqsort_strerror.argtypes = [ctypes.c_int]
    return lib


@pytest.fixture(scope="session")
def strerror(clib):
    return lambda code: clib.vqsort_strerror(code).decode()


@pytest.fixture(scope="session")
def tool() -> str:
    """vqsort-track of the same build: $VQSORT_TRACK_BIN (set by CTest), else the checkout's
    build/ directory."""
    path = os.environ.get("VQSORT_TRACK_BIN") or str(
        REPO / "build" / "tools" / "vqsort-track" / "vqsort-track"
    )
    if not os.access(path, os.X_OK):
        pytest.skip(f"vqsort-track not built ({path})")
    return path
