"""Files of :mod:`vqsort.video`: names as OpenCV and the messages take them, the outputs written
whole or not at all, and outputs refused when they would land on an input.

- OpenCV's Python binding takes a path as text and converts it to UTF-8; a name whose bytes are
  not UTF-8 (``caf\\xe9.mp4``, which Python holds with surrogate escapes) crashes it. Such a
  file or folder is reached through a symbolic link of a plain name in a private temporary
  folder instead (:class:`CvNames`), so that every name the file system takes works.
- Every output is written under a temporary name in the output folder and renamed over its own
  name only once all of them are written (:class:`Staging`): a write that fails (a full disk, a
  file-size limit) leaves the folder as it was, never half a file.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Tuple

__all__ = ["shown", "ini_value", "CvNames", "Staging", "OutputError", "overwritten_input"]


class OutputError(Exception):
    """An output that could not be written: the message names it (exit status 1)."""


def shown(path: "os.PathLike[str] | str") -> str:
    """`path` as text for messages, the summary and the report: bytes that are not UTF-8 as
    ``\\xNN``, so that any stream can print it."""
    return os.fsencode(os.fspath(path)).decode("utf-8", "backslashreplace")


def _is_utf8(path: str) -> bool:
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:  # surrogate escapes: bytes that are not UTF-8
        return False
    return True


def ini_value(text: str) -> str:
    """`text` as one value of an ini line that vqsort-track reads back as it is: bytes that are
    not UTF-8 as ``\\xNN``, control characters (a CR or LF would end the line) as ``\\xNN`` too,
    and no space at either end (the reader trims it)."""
    out = []
    for ch in shown(text):
        out.append(f"\\x{ord(ch):02x}" if ord(ch) < 0x20 or ord(ch) == 0x7F else ch)
    value = "".join(out)
    return value.strip() or "video"


class CvNames:
    """Names that OpenCV can take for files whose own names it cannot (see the module's text):
    symbolic links in a temporary folder, removed by :meth:`close`."""

    def __init__(self) -> None:
        self._dir: Optional[str] = None
        self._count = 0

    def __call__(self, path: str) -> str:
        """`path` itself when OpenCV takes it, else a link to it, keeping its suffix (which
        picks OpenCV's reader or writer)."""
        if _is_utf8(path):
            return path
        if self._dir is None:
            self._dir = tempfile.mkdtemp(prefix="vqsort-video-names-")
        self._count += 1
        folder, name = os.path.split(os.path.abspath(path))
        if _is_utf8(name):
            # The folder is linked, not the file: a file still to be written there (a
            # temporary output) lands in the folder itself.
            link = os.path.join(self._dir, f"d{self._count}")
            os.symlink(folder, link)
            return os.path.join(link, name)
        # A file whose own name is not UTF-8 (an input): linked itself, with its suffix.
        suffix = "".join(ch for ch in Path(name).suffix if ch.isascii() and ch.isalnum())
        link = os.path.join(self._dir, f"f{self._count}" + (f".{suffix}" if suffix else ""))
        os.symlink(os.path.abspath(path), link)
        return link

    def close(self) -> None:
        if self._dir is None:
            return
        for entry in os.listdir(self._dir):
            os.unlink(os.path.join(self._dir, entry))
        os.rmdir(self._dir)
        self._dir = None


class Staging:
    """The outputs of one run: each written under a temporary name in its folder (``.NAME-XXXX``
    beside NAME), renamed over NAME by :meth:`commit` once every one of them is written.
    :meth:`discard` (also on leaving a ``with`` block without commit) removes the temporary
    files, and the folder keeps what it held before."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self._temps: Dict[Path, str] = {}  # final name -> its temporary file

    def temp(self, final: Path) -> str:
        """The temporary file for `final` (created empty), as a path of the file system."""
        stem, suffix = os.path.splitext(final.name)
        # The suffix is kept last: OpenCV picks a writer by it.
        fd, name = tempfile.mkstemp(prefix=f".{stem}-", suffix=suffix, dir=final.parent)
        os.close(fd)
        self._temps[final] = name
        return name

    def name(self, final: Path) -> str:
        """The temporary file written for `final`."""
        return self._temps[final]

    def write_text(self, final: Path, text: str) -> str:
        return self.write_bytes(final, text.encode("utf-8", "surrogateescape"))

    def write_bytes(self, final: Path, data: bytes) -> str:
        name = self.temp(final)
        try:
            with open(name, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            raise OutputError(f"{shown(final)}: cannot write: {e.strerror or e}") from None
        return name

    def commit(self) -> None:
        for final, name in list(self._temps.items()):
            try:
                os.replace(name, final)
            except OSError as e:
                raise OutputError(f"{shown(final)}: cannot write: {e.strerror or e}") from None
            del self._temps[final]

    def discard(self) -> None:
        for name in self._temps.values():
            try:
                os.unlink(name)
            except OSError:
                pass  # never created, or gone already
        self._temps.clear()

    def __enter__(self) -> "Staging":
        return self

    def __exit__(self, *exc) -> None:
        self.discard()


def _identity(path: str) -> Tuple[Optional[Tuple[int, int]], str]:
    """The file `path` is (device and inode, when it exists) and the name a write to it lands on
    (its folder resolved through links, with its own name)."""
    try:
        st = os.stat(path)
        file: Optional[Tuple[int, int]] = (st.st_dev, st.st_ino)
    except OSError:
        file = None
    folder, name = os.path.split(os.path.abspath(path))
    return file, os.path.join(os.path.realpath(folder), name)


def overwritten_input(outputs: Iterable[Path], inputs: Iterable[Tuple[str, str]]
                      ) -> Optional[Tuple[Path, str, str]]:
    """The first output that is one of the inputs (the same file, or the same name once links are
    resolved): (output, the input's path, what the input is), or None."""
    known: List[Tuple[Optional[Tuple[int, int]], str, str, str]] = []
    for path, what in inputs:
        file, name = _identity(path)
        known.append((file, name, path, what))
    for out in outputs:
        file, name = _identity(os.fspath(out))
        for in_file, in_name, path, what in known:
            if (file is not None and file == in_file) or name == in_name:
                return out, path, what
    return None
