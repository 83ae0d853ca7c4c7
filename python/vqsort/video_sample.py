"""The sample video: ``vtest.avi`` (795 frames of 768 x 576, people walking), taken out of
Debian's ``opencv-doc`` package without installing it.

    python3 -m vqsort.video_sample CACHE_DIR     # prints the path of CACHE_DIR/vtest.avi

``apt-get download opencv-doc`` fetches the package file (about 95 MB) into a temporary folder
and ``dpkg-deb`` unpacks the one video from it into CACHE_DIR; the package file is deleted and
the package is never installed. A CACHE_DIR that already has the video is used as it is.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

__all__ = ["SAMPLE_NAME", "SAMPLE_PACKAGE", "SampleUnavailable", "fetch_sample"]

SAMPLE_NAME = "vtest.avi"
SAMPLE_PACKAGE = "opencv-doc"
# Where the package keeps the video.
_MEMBER = "./usr/share/doc/opencv-doc/examples/data/vtest.avi"
# The video's size in the package's file list is about 8 MB; a file far smaller than this is a
# cut-off copy, not the video.
_MIN_BYTES = 1_000_000


class SampleUnavailable(RuntimeError):
    """The sample video cannot be had here; the message says why."""


def _run(cmd, cwd: Optional[str] = None, stdout=subprocess.PIPE) -> subprocess.CompletedProcess:
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    except OSError as e:
        raise SampleUnavailable(f"cannot run {cmd[0]}: {e.strerror or e}") from None


def fetch_sample(cache_dir: "os.PathLike[str] | str") -> Path:
    """CACHE_DIR/vtest.avi, fetched when missing. Raises SampleUnavailable (apt-get or dpkg-deb
    missing, the package not in the package lists, no network) with the reason."""
    cache = Path(cache_dir)
    target = cache / SAMPLE_NAME
    if target.is_file() and target.stat().st_size >= _MIN_BYTES:
        return target
    for tool in ("apt-get", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise SampleUnavailable(f"{tool} is not here (a Debian system is needed)")
    try:
        cache.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SampleUnavailable(f"{cache}: cannot create: {e.strerror or e}") from None
    with tempfile.TemporaryDirectory(prefix="vqsort-sample-", dir=cache) as tmp:
        # apt-get drops its privileges to fetch when it can; a folder it may write keeps it
        # from warning that it fetched as root.
        os.chmod(tmp, 0o777)
        got = _run(["apt-get", "download", "-q", SAMPLE_PACKAGE], cwd=tmp)
        debs = sorted(Path(tmp).glob(f"{SAMPLE_PACKAGE}_*.deb"))
        if got.returncode != 0 or not debs:
            why = got.stderr.decode(errors="replace").strip().splitlines()
            raise SampleUnavailable(
                f"apt-get download {SAMPLE_PACKAGE} failed"
                + (f": {why[-1]}" if why else "")
                + " (run apt-get update first, or no network)"
            )
        part = Path(tmp) / SAMPLE_NAME
        with open(part, "wb") as sink:
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(debs[0])],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pick = subprocess.run(["tar", "-xO", _MEMBER], stdin=tar.stdout, stdout=sink,
                                  stderr=subprocess.PIPE)
            tar.stdout.close()
            tar.wait()
        if tar.returncode != 0 or pick.returncode != 0 or part.stat().st_size < _MIN_BYTES:
            raise SampleUnavailable(
                f"{debs[0].name} holds no {_MEMBER}: "
                + pick.stderr.decode(errors="replace").strip()
            )
        os.replace(part, target)
    return target


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if len(args) != 1:
        print("usage: python3 -m vqsort.video_sample CACHE_DIR", file=sys.stderr)
        return 2
    try:
        print(fetch_sample(args[0]))
    except SampleUnavailable as e:
        print(f"vqsort.video_sample: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
