"""Where the package finds the shared library, and the package installed into a fresh venv."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import vqsort
from vqsort import mot
from scenes import walkers

PACKAGE_SRC = Path(__file__).resolve().parents[1]
# Debian's interpreter (it has numpy); the suite itself may run under it or under a venv of it.
PYTHON = "/usr/bin/python3"
LIB_NAME = "libVqSORTtracking.so"
MOT_LIB_NAME = "libVqSORTmot.so"


def copy_package(dest: Path) -> Path:
    """The package's source tree without build leftovers."""
    shutil.copytree(
        PACKAGE_SRC, dest,
        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", LIB_NAME,
                                      MOT_LIB_NAME),
    )
    return dest


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("VQSORT_LIBRARY", "VQSORT_MOT_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH",
                        "VIRTUAL_ENV")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def python(interpreter: str, code: str, cwd: Path, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([interpreter, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


PROBE = """
    import json, numpy as np, vqsort, vqsort._motlib
    frames = [np.array(f) for f in json.loads(open("frames.json").read())]
    with vqsort.Tracker() as t:
        rows = [t.update(d).tolist() for d in frames]
    vqsort.mot.track_file("det.txt", "result.txt")
    print(json.dumps(dict(file=vqsort.__file__, library=vqsort.library_path(),
                          mot_library=vqsort._motlib.library_path(),
                          version=vqsort.__version__, rows=rows)))
"""


def write_probe_inputs(where: Path) -> list:
    frames = walkers(31, frames=30)
    (where / "frames.json").write_text(json.dumps([f.tolist() for f in frames]))
    (where / "det.txt").write_text(
        "".join(f"{f},-1,{x1!r},{y1!r},{x2 - x1!r},{y2 - y1!r},{c!r}\n"
                for f, d in enumerate(frames, 1) for x1, y1, x2, y2, c in d))
    with vqsort.Tracker() as t:
        return [t.update(d).tolist() for d in frames]


def test_installed_into_a_fresh_venv_it_works_from_another_directory(tmp_path):
    src = copy_package(tmp_path / "src")
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   timeout=300)
    pip = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
         "--no-index", str(src)],
        env=clean_env(VQSORT_LIBRARY=os.path.abspath(vqsort.library_path())),
        capture_output=True, text=True,
        timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    shutil.rmtree(src)  # the installed package needs nothing of its source or of the build

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    want = write_probe_inputs(elsewhere)
    done = python(str(venv / "bin" / "python"), PROBE, elsewhere, clean_env())
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    got = json.loads(done.stdout)
    package_dir = Path(got["file"]).parent
    assert venv in package_dir.parents
    assert got["library"] == str(package_dir / LIB_NAME)
    assert Path(got["library"]).is_file() and not Path(got["library"]).is_symlink()
    # The MOT toolkit that track_file calls: the package's own copy too.
    assert got["mot_library"] == str(package_dir / MOT_LIB_NAME)
    assert not Path(got["mot_library"]).is_symlink()
    assert got["version"] == vqsort.__version__
    assert got["rows"] == want
    here = tmp_path / "here.txt"
    mot.track_file(elsewhere / "det.txt", here)
    assert (elsewhere / "result.txt").read_bytes() == here.read_bytes()


def loader_has_library() -> bool:
    done = python(PYTHON, "import ctypes; ctypes.CDLL('libVqSORTtracking.so.0')", Path("/"),
                  clean_env())
    return done.returncode == 0


def checkout(root: Path, package_copy: bool, build_copy: bool) -> Path:
    """A source checkout's shape: root/CMakeLists.txt, root/python/vqsort, root/build/."""
    copy_package(root / "python")
    (root / "CMakeLists.txt").write_text("project(VqSORTtracking)\n")
    lib = vqsort.library_path()
    if package_copy:
        shutil.copyfile(lib, root / "python" / "vqsort" / LIB_NAME)
    if build_copy:
        (root / "build").mkdir()
        shutil.copyfile(lib, root / "build" / LIB_NAME)
    return root


@pytest.mark.parametrize("env_named,package_copy,build_copy,expected", [
    (True, True, True, "env"),
    (False, True, True, "package"),
    (False, False, True, "build"),
])
def test_the_library_is_looked_for_in_order(env_named, package_copy, build_copy, expected,
                                             tmp_path):
    if expected == "build" and loader_has_library():
        pytest.skip("a library installed on the loader's path comes before the build tree")
    root = checkout(tmp_path / "repo", package_copy, build_copy)
    named = tmp_path / "named" / LIB_NAME
    named.parent.mkdir()
    shutil.copyfile(vqsort.library_path(), named)
    env = clean_env(PYTHONPATH=str(root / "python"))
    if env_named:
        env["VQSORT_LIBRARY"] = str(named)
    done = python(PYTHON, "import vqsort; print(vqsort.library_path())", tmp_path, env)
    assert done.returncode == 0, done.stderr
    where = {"env": named, "package": root / "python" / "vqsort" / LIB_NAME,
             "build": root / "build" / LIB_NAME}[expected]
    assert done.stdout.strip() == str(where)


def test_a_missing_library_names_every_place_searched(tmp_path):
    root = checkout(tmp_path / "repo", package_copy=False, build_copy=False)
    env = clean_env(PYTHONPATH=str(root / "python"))
    # Importing works without the library; the first use needs it: a Tracker, and reading a
    # file too (the reader is the MOT toolkit's, which links the tracker library).
    code = """
        import vqsort
        for use in (vqsort.Tracker, lambda: vqsort.mot.read_rows("det.txt")):
            try:
                use()
            except OSError as e:
                print(e)
    """
    (tmp_path / "det.txt").write_text("1,-1,1,2,3,4,0.5\n")
    if loader_has_library():
        pytest.skip("a library is installed on the loader's path")
    done = python(PYTHON, code, tmp_path, env)
    assert done.returncode == 0, done.stderr
    message = done.stdout
    assert "cannot find libVqSORTtracking" in message
    assert "$VQSORT_LIBRARY: not set" in message
    assert str(root / "python" / "vqsort" / LIB_NAME) in message
    assert "the dynamic loader's search path: libVqSORTtracking.so.0" in message
    assert str(root / "build" / LIB_NAME) in message

    env["VQSORT_LIBRARY"] = str(tmp_path / "nowhere" / LIB_NAME)
    done = python(PYTHON, code.replace("vqsort.Tracker()", "vqsort.__version__"), tmp_path, env)
    assert done.returncode == 0, done.stderr
    assert f"$VQSORT_LIBRARY: {tmp_path / 'nowhere' / LIB_NAME}" in done.stdout


def test_a_library_that_lacks_functions_is_an_os_error_naming_it(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler to build a library without the whole C interface")
    # A library of the right name with part of the C interface (an older or foreign build).
    source = tmp_path / "partial.c"
    source.write_text("int vqsort_update(void) { return 0; }\n"
                      "const char* vqsort_version(void) { return \"0.0.1\"; }\n")
    partial = tmp_path / "old" / LIB_NAME
    partial.parent.mkdir()
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(partial), str(source)], check=True,
                   timeout=60)
    env = clean_env(PYTHONPATH=str(PACKAGE_SRC), VQSORT_LIBRARY=str(partial))
    code = """
        import vqsort
        for use in (lambda: vqsort.__version__, vqsort.Tracker):
            try:
                use()
            except OSError as e:
                print(type(e).__name__, e)
    """
    done = python(PYTHON, code, tmp_path, env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert str(partial) in lines[0]
    assert "lacks vqsort_options_init, vqsort_options_check, vqsort_create" in lines[0]
    assert "vqsort_update" not in lines[0].split("lacks")[1]
