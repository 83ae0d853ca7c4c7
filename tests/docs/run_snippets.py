#!/usr/bin/python3
"""Runs every fenced Python and shell snippet of the docs that is marked runnable.

A snippet is marked by the line ``<!-- runnable -->`` right before its opening fence, which
names its language: ``python``, or ``sh``/``bash``/``shell``. The snippets of one page run in
order, in one temporary folder laid out like a fresh clone after the README's build: the
checkout's top-level entries linked in (``python/`` copied, since pip writes into it),
``build`` linked to the build tree, and a generated MOTChallenge tree ``MOT15/train`` (two
sequences of the tool's demo scene, in the downloads' layout ``SEQ/det/det.txt``,
``SEQ/gt/gt.txt``, ``SEQ/seqinfo.ini``). Python runs with ``/usr/bin/python3`` and the package
from ``python/`` on ``PYTHONPATH`` (which finds the library in ``build/``), shell with
``bash -euo pipefail`` and the build's ``vqsort-track`` on ``PATH``; no ``VQSORT_*`` variable
is passed on.

    run_snippets.py --source CHECKOUT --build BUILD [DOC.md ...]   (default: README.md, docs/*.md)
    run_snippets.py --self-test --source CHECKOUT --build BUILD

Exit status 0 when every snippet exits 0; 1 when one fails (each failure is reported with its
page, line, text and output), or when a marker is not followed by such a fence, or when the
pages hold no marked snippet at all.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, NamedTuple, Optional

MARKER = "<!-- runnable -->"
LANGUAGES = {"python": "python", "sh": "shell", "bash": "shell", "shell": "shell"}
# Seconds a snippet may take: the runnable set is meant to be fast (pip installs take a few).
SNIPPET_TIMEOUT = 120
# Sequences of the generated MOTChallenge tree: names the docs use in their examples.
SEQUENCES = ("TUD-Campus", "ETH-Sunnyday")
# Entries of the checkout that are not linked into a page's folder.
NOT_LINKED = {".git", "build", "python"}


class Snippet(NamedTuple):
    page: Path
    line: int  # of the opening fence, 1-based
    language: str  # "python" or "shell"
    text: str


class MarkError(Exception):
    pass


def snippets_of(page: Path) -> List[Snippet]:
    lines = page.read_text(encoding="utf-8").split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != MARKER:
            i += 1
            continue
        fence = lines[i + 1] if i + 1 < len(lines) else ""
        m = re.fullmatch(r"```(\w+)\s*", fence)
        if not m or m.group(1) not in LANGUAGES:
            raise MarkError(f"{page}:{i + 1}: {MARKER} is not followed by a ```python or ```sh fence")
        body = []
        j = i + 2
        while j < len(lines) and lines[j].rstrip() != "```":
            body.append(lines[j])
            j += 1
        if j == len(lines):
            raise MarkError(f"{page}:{i + 2}: the fence is never closed")
        out.append(Snippet(page, i + 2, LANGUAGES[m.group(1)], "\n".join(body) + "\n"))
        i = j + 1
    return out


def make_mot_tree(work: Path, tool: Path) -> None:
    demo = work / ".demo"
    subprocess.run([str(tool), "--demo", str(demo)], check=True, capture_output=True)
    for name in SEQUENCES:
        seq = work / "MOT15" / "train" / name
        (seq / "det").mkdir(parents=True)
        (seq / "gt").mkdir()
        shutil.copyfile(demo / "det.txt", seq / "det" / "det.txt")
        shutil.copyfile(demo / "gt.txt", seq / "gt" / "gt.txt")
        ini = (demo / "seqinfo.ini").read_text()
        (seq / "seqinfo.ini").write_text(re.sub(r"(?m)^name=.*$", f"name={name}", ini))
    shutil.rmtree(demo)


def workspace(source: Path, build: Path, tool: Path, into: Path) -> None:
    for entry in source.iterdir():
        if entry.name not in NOT_LINKED:
            (into / entry.name).symlink_to(entry)
    shutil.copytree(
        source / "python",
        into / "python",
        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"),
    )
    (into / "build").symlink_to(build)
    make_mot_tree(into, tool)


def run_page(snips: List[Snippet], source: Path, build: Path, tool: Path) -> int:
    failed = 0
    with tempfile.TemporaryDirectory(prefix="vqsort-docs-") as tmp:
        work = Path(tmp)
        workspace(source, build, tool, work)
        # As a user's shell after the README's build: no variable of the test harness; the
        # package finds the library in the checkout's build/ beside it.
        env = {k: v for k, v in os.environ.items() if not k.startswith("VQSORT_")}
        env["PYTHONPATH"] = str(work / "python")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["PATH"] = f"{tool.parent}{os.pathsep}{env.get('PATH', '')}"
        for s in snips:
            if s.language == "python":
                cmd = ["/usr/bin/python3", "-"]
            else:
                cmd = ["bash", "-euo", "pipefail", "-s"]
            try:
                r = subprocess.run(
                    cmd, input=s.text, cwd=work, env=env, capture_output=True, text=True,
                    timeout=SNIPPET_TIMEOUT,
                )
                code: Optional[int] = r.returncode
                output = r.stdout + r.stderr
            except subprocess.TimeoutExpired as e:
                code = None
                output = f"(timed out after {SNIPPET_TIMEOUT} s)\n{e.stdout or ''}{e.stderr or ''}"
            where = f"{s.page.relative_to(source) if s.page.is_relative_to(source) else s.page}:{s.line}"
            if code == 0:
                print(f"ok     {where} ({s.language})")
            else:
                failed += 1
                print(f"FAILED {where} ({s.language}, exit {code}):")
                print("".join(f"    | {t}\n" for t in s.text.rstrip("\n").split("\n")))
                print("".join(f"    > {t}\n" for t in output.rstrip("\n").split("\n")))
    return failed


def run(pages: List[Path], source: Path, build: Path) -> int:
    tool = build / "tools" / "vqsort-track" / "vqsort-track"
    try:
        by_page = [(p, snippets_of(p)) for p in pages]
    except MarkError as e:
        print(e)
        return 1
    total = sum(len(s) for _, s in by_page)
    if total == 0:
        print("no runnable snippet in " + ", ".join(str(p) for p in pages))
        return 1
    failed = sum(run_page(s, source, build, tool) for _, s in by_page if s)
    print(f"{total - failed} of {total} runnable snippets passed")
    return 1 if failed else 0


SELF_TEST_PAGE = """# A page

<!-- runnable -->
```python
from vqsort import mot
assert len(mot.read_det("MOT15/train/TUD-Campus/det/det.txt")) > 0
open("made.txt", "w").write("x")
```

Unmarked, never run:

```sh
exit 7
```

<!-- runnable -->
```sh
test -f made.txt && vqsort-track --det MOT15/train/ETH-Sunnyday/det/det.txt --out r/ETH.txt
```

<!-- runnable -->
```bash
echo "about to fail" && false
```
"""


def self_test(source: Path, build: Path) -> int:
    """The runner on a page of its own: the marked snippets run in order in one folder, the
    unmarked one does not, a failing one fails the run and is named; a marker without a fence
    and a page without markers are errors."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="vqsort-docs-self-") as tmp:
        page = Path(tmp) / "page.md"
        page.write_text(SELF_TEST_PAGE)
        r = subprocess.run(
            [sys.executable, __file__, "--source", str(source), "--build", str(build), str(page)],
            capture_output=True, text=True,
        )
        if r.returncode != 1:
            problems.append(f"a failing snippet gave exit {r.returncode}")
        if "ok     " + str(page) + ":4 (python)" not in r.stdout:
            problems.append("the Python snippet did not pass")
        if "ok     " + str(page) + ":17 (shell)" not in r.stdout:
            problems.append("the shell snippet, which needs the Python one's file, did not pass")
        if f"FAILED {page}:22 (shell, exit 1)" not in r.stdout or "> about to fail" not in r.stdout:
            problems.append("the failing snippet is not reported with its output")
        if "2 of 3 runnable snippets passed" not in r.stdout:
            problems.append("the unmarked snippet was counted")
        print(r.stdout, end="")
        for text, expect in (
            (f"{MARKER}\n    indented\n", "is not followed by"),
            ("```sh\ntrue\n```\n", "no runnable snippet"),
        ):
            page.write_text(text)
            r = subprocess.run(
                [sys.executable, __file__, "--source", str(source), "--build", str(build), str(page)],
                capture_output=True, text=True,
            )
            if r.returncode != 1 or expect not in r.stdout:
                problems.append(f"{text!r}: exit {r.returncode}, {r.stdout!r}")
    for p in problems:
        print("self-test: " + p)
    print("self-test: " + ("FAILED" if problems else "ok"))
    return 1 if problems else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", type=Path, required=True)
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("pages", nargs="*", type=Path)
    args = ap.parse_args()
    source, build = args.source.resolve(), args.build.resolve()
    if args.self_test:
        return self_test(source, build)
    pages = [p.resolve() for p in args.pages] or [source / "README.md"] + sorted(
        (source / "docs").glob("*.md")
    )
    return run(pages, source, build)


if __name__ == "__main__":
    sys.exit(main())
