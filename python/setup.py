"""Build step of the vqsort package: copies the built shared libraries into the package, so that
an installed package works on its own: the tracker (libVqSORTtracking) and the MOTChallenge
toolkit over it (libVqSORTmot, which vqsort.mot and vqsort.batch call).

The tracker is taken from $VQSORT_LIBRARY when set, else from ../build/ of the source checkout
this file lies in; the toolkit from $VQSORT_MOT_LIBRARY, else from beside the tracker. Without
them the package is installed without copies and finds the libraries at run time.
"""

import ctypes
import json
import os
import re
import shutil
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARY_FILE = "libVqSORTtracking.so"
MOT_LIBRARY_FILE = "libVqSORTmot.so"


def built_library():
    env = os.environ.get("VQSORT_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            sys.exit(f"vqsort setup: $VQSORT_LIBRARY names {env}, which is not a file")
        return path
    build = HERE.parent / "build" / LIBRARY_FILE
    return build if build.is_file() else None


def version(library):
    # The package carries the version of the library it ships, or of the checkout around it.
    if library is not None:
        try:
            lib = ctypes.CDLL(str(library))
            lib.vqsort_version.restype = ctypes.c_char_p
            return lib.vqsort_version().decode("ascii")
        except (OSError, AttributeError):
            pass  # built for another machine
    cmake = HERE.parent / "CMakeLists.txt"
    if cmake.is_file():
        m = re.search(r"project\(\s*VqSORTtracking\s+VERSION\s+([0-9.]+)", cmake.read_text())
        if m:
            return m.group(1)
    return "0.0.0"


def built_mot_library(library):
    env = os.environ.get("VQSORT_MOT_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            sys.exit(f"vqsort setup: $VQSORT_MOT_LIBRARY names {env}, which is not a file")
        return path
    if library is None:
        return None
    beside = library.resolve().parent / MOT_LIBRARY_FILE
    return beside if beside.is_file() else None


LIBRARY = built_library()
MOT_LIBRARY = built_mot_library(LIBRARY)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        # Where the package was installed from, for the programs in it that look for the
        # checkout's tools (vqsort-video's vqsort-track): the checkout, and the build tree of the
        # library it carries.
        origin = {"checkout": str(HERE.parent),
                  "build": str(LIBRARY.resolve().parent) if LIBRARY is not None else None}
        record = Path(self.build_lib) / "vqsort" / "_origin.json"
        record.parent.mkdir(parents=True, exist_ok=True)
        record.write_text(json.dumps(origin) + "\n")
        if LIBRARY is None:
            print("vqsort setup: no built library found (set VQSORT_LIBRARY); the package will "
                  "look for it at run time")
            return
        target = Path(self.build_lib) / "vqsort" / LIBRARY_FILE
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(LIBRARY.resolve(), target)  # the file itself, not a link to it
        print(f"vqsort setup: copied {LIBRARY} into the package")
        if MOT_LIBRARY is None:
            print("vqsort setup: no built libVqSORTmot found beside it (set VQSORT_MOT_LIBRARY); "
                  "vqsort.mot will look for it at run time")
            return
        shutil.copyfile(MOT_LIBRARY.resolve(), target.parent / MOT_LIBRARY_FILE)
        print(f"vqsort setup: copied {MOT_LIBRARY} into the package")


class PlatformDistribution(Distribution):
    # A package that carries a shared library is specific to its platform.
    def has_ext_modules(self):
        return LIBRARY is not None


setup(
    version=version(LIBRARY),
    cmdclass={"build_py": BuildWithLibrary},
    distclass=PlatformDistribution,
)
