"""vqsort.mot: MOTChallenge files, and track_file against vqsort-track on the same files."""

from __future__ import annotations

import json
import os
import re
import shutil
import stat
import subprocess
import threading
import tracemalloc
import warnings
from pathlib import Path

import numpy as np
import pytest

import vqsort
from vqsort import mot
from scenes import walkers

# Ways a detection file writes a number; each must read as the tool reads it.
NUMBER_TEXTS = [
    lambda v: "%.2f" % v,
    lambda v: "%.6g" % v,
    lambda v: "%.17g" % v,
    lambda v: "%d" % round(v),
    lambda v: "%.3e" % v,
    lambda v: "%.3E" % v,
    lambda v: " %.4f\t" % v,
    lambda v: "+%.1f" % v if v >= 0 else "%.1f" % v,
    lambda v: "%09.3f" % v,
    lambda v: ("%.3f" % v).replace("0.", ".", 1) if 0 <= v < 1 else "%d." % round(v),
]


def det_text(frames, seed: int, crowd_at=(), shuffle_lines=False, crlf=False, bom=False) -> str:
    """A det.txt of per-frame (N, 5) x1, y1, x2, y2, conf rows (frames from 1), with numbers in
    every form above, optional x,y,z fields and blank lines. `crowd_at` frames get 130 extra
    boxes with tied confidences (beyond the 100-detection cap)."""
    rng = np.random.default_rng(seed)
    lines = []
    for f, dets in enumerate(frames, 1):
        rows = [list(r) for r in dets]
        if f in crowd_at:
            for k in range(130):
                x, y = 40.0 * (k % 16), 40.0 * (k // 16)
                rows.append([x, y, x + 30, y + 30, [0.5, 0.75, 0.25][k % 3]])
        for x1, y1, x2, y2, conf in rows:
            w, h = max(x2 - x1, 0.0), max(y2 - y1, 0.0)
            fmt = [NUMBER_TEXTS[int(i)] for i in rng.integers(0, len(NUMBER_TEXTS), 5)]
            fields = [str(f), "-1"] + [g(v) for g, v in zip(fmt, (x1, y1, w, h, conf))]
            if rng.random() < 0.5:
                fields += ["-1", "-1", "-1"]
            lines.append(",".join(fields))
            if rng.random() < 0.02:
                lines.append("  ")
    if shuffle_lines:
        lines = [lines[i] for i in rng.permutation(len(lines))]
    end = "\r\n" if crlf else "\n"
    return ("\ufeff" if bom else "") + end.join(lines) + end


def seqinfo_text(length: int) -> str:
    return (f"[Sequence]\nname=gen\nimDir=img1\nframeRate=30\nseqLength={length}\n"
            "imWidth=640\nimHeight=360\n")


def run_tool(tool: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=120)


SEQUENCES = {
    # name: (seed, frames, objects, layout, seqLength or None, extra)
    "walkers flat": (1, 120, 10, "flat", 150, {}),
    "MOT layout, seqLength shorter": (2, 90, 14, "mot", 40, {}),
    "no seqinfo, lines shuffled": (3, 80, 8, "none", None, dict(shuffle_lines=True)),
    "crowded frames, CRLF, BOM": (4, 60, 20, "flat", None,
                                  dict(crowd_at=(5, 6, 30), crlf=True, bom=True)),
    "long, ring wraps": (5, 400, 25, "mot", 420, {}),
}


def write_sequence(root: Path, name: str):
    seed, frames, objects, layout, length, extra = SEQUENCES[name]
    scene = walkers(seed, frames=frames, objects=objects, false_alarms=0.6)
    # Leading empty frames and a gap: tracks age through frames without detections.
    scene = [np.empty((0, 5))] * 3 + scene[:20] + [np.empty((0, 5))] * 4 + scene[20:]
    seq = root / "SEQ"
    det = seq / "det" / "det.txt" if layout == "mot" else seq / "det.txt"
    det.parent.mkdir(parents=True)
    det.write_text(det_text(scene, seed, **extra), encoding="utf-8")
    if length is not None:
        (seq / "seqinfo.ini").write_text(seqinfo_text(length))
    return det


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_track_file_writes_what_the_tool_writes(name, tool, tmp_path):
    det = write_sequence(tmp_path, name)
    ours, theirs = tmp_path / "ours" / "result.txt", tmp_path / "tool.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs))
    assert done.returncode == 0, done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = mot.track_file(str(det), str(ours))
    # The tool's warnings on standard error (among its summary lines there) are the package's
    # MotWarnings, word for word; its standard output is empty.
    assert done.stdout == ""
    warned = [line for line in done.stderr.splitlines() if ": warning: " in line]
    assert [str(w.message) for w in caught] == warned
    assert all(w.category is mot.MotWarning for w in caught)
    want = theirs.read_bytes()
    got = ours.read_bytes()
    assert got.decode().splitlines() == want.decode().splitlines()  # row for row, readable
    assert got == want
    assert result.boxes == len(want.splitlines()) > 0
    # The tool's summary line: frames run (seqLength or the last detection's frame), lines
    # read, ids written.
    summary = re.search(r"^frames (\d+), detections (\d+), tracks (\d+),", done.stderr, re.M)
    assert (result.frames, result.detections, result.tracks) == tuple(map(int, summary.groups()))


@pytest.mark.parametrize("min_conf", [0.3, 0.5])
def test_min_conf_and_an_explicit_seqinfo_as_the_tool_does(min_conf, tool, tmp_path):
    det = write_sequence(tmp_path, "crowded frames, CRLF, BOM")
    ini = tmp_path / "other.ini"
    ini.write_text(seqinfo_text(100))
    theirs, ours = tmp_path / "tool.txt", tmp_path / "ours.txt"
    args = ["--det", str(det), "--out", str(theirs), "--seqinfo", str(ini),
            "--min-conf", str(min_conf)]
    done = run_tool(tool, *args)
    assert done.returncode == 0, done.stderr
    result = mot.track_file(det, ours, seqinfo=ini, min_conf=min_conf)
    assert ours.read_bytes() == theirs.read_bytes()
    assert result.frames == max(100, len(mot.read_det(det, frames=0)))


MALFORMED = [
    ("too few fields", b"1,-1,1,2,3,4\n"),
    ("too many fields", b"1,-1,1,2,3,4,5,6,7,8,9\n"),
    ("empty field", b"1,-1,1,,3,4,0.5\n"),
    ("not a number", b"1,-1,1,2,3,4,high\n"),
    ("trailing garbage", b"1,-1,1,2,3px,4,0.5\n"),
    ("hexadecimal", b"1,-1,0x10,2,3,4,0.5\n"),
    ("underscore", b"1,-1,1_0,2,3,4,0.5\n"),
    ("bare exponent", b"1,-1,1e,2,3,4,0.5\n"),
    ("a point alone", b"1,-1,.,2,3,4,0.5\n"),
    ("space inside", b"1,-1,1 0,2,3,4,0.5\n"),
    ("form feed before", b"1,-1,\f10,2,3,4,0.5\n"),
    ("NUL inside", b"1,-1,10\x00,2,3,4,0.5\n"),
    ("non-ASCII bytes", "1,-1,10\u00a0,2,3,4,0.5\n".encode()),
    ("fractional frame", b"1.5,-1,1,2,3,4,0.5\n"),
    ("fractional id", b"1,2.5,1,2,3,4,0.5\n"),
    ("frame 0", b"0,-1,1,2,3,4,0.5\n"),
    ("huge frame", b"10000001,-1,1,2,3,4,0.5\n"),
    ("id beyond 64 bits", b"1,1e19,1,2,3,4,0.5\n"),
    # Frames and ids are whole or not by their exact value, whatever the double nearest them.
    ("id one past 2^63 - 1", b"1,9223372036854775808,1,2,3,4,0.5\n"),
    ("id one below -2^63", b"1,-9223372036854775809,1,2,3,4,0.5\n"),
    ("id fractional in its 20th digit", b"1,12345678901234567891e-1,1,2,3,4,0.5\n"),
    ("frame fractional in its 21st digit", b"1.00000000000000000001,-1,1,2,3,4,0.5\n"),
    ("frame a tiny fraction", b"1e-999,-1,1,2,3,4,0.5\n"),
    ("frame beyond 64 bits", b"1e999,-1,1,2,3,4,0.5\n"),
    ("frame hugely negative", b"-1e999,-1,1,2,3,4,0.5\n"),
    ("frame negative zero", b"-0.0e5,-1,1,2,3,4,0.5\n"),
    ("infinite left", b"1,-1,inf,2,3,4,0.5\n"),
    ("NaN confidence", b"1,-1,1,2,3,4,-NaN\n"),
    ("infinite frame", b"Infinity,-1,1,2,3,4,0.5\n"),
    ("overflowing height", b"1,-1,1,2,3,1e999,0.5\n"),
    ("negative width", b"1,-1,1,2,-3,4,0.5\n"),
    ("bad x field", b"1,-1,1,2,3,4,0.5,-1,what,-1\n"),
    ("infinite z", b"1,-1,1,2,3,4,0.5,-1,-1,1e400\n"),
    ("a long token", b"1,-1," + b"7" * 40 + b"x,2,3,4,0.5\n"),
    ("a long token with a backslash", b"1,-1,\\" + b"7" * 40 + b",2,3,4,0.5\n"),
    ("on a later line", b"1,-1,1,2,3,4,0.5\n\n2,-1,1,2,3,4,0.5,\n"),
    ("CR inside a line", b"1,-1,1,2,3,4,0.5\r\n2,-1,1\r,2,3,4,0.5\r\n"),
    ("CR-only line ends", b"1,-1,1,2,3,4,0.5\r2,-1,1,2,3,4,0.5\r"),
    ("BOM not at the start", b"1,-1,1,2,3,4,0.5\n\xef\xbb\xbf2,-1,1,2,3,4,0.5\n"),
]


@pytest.mark.parametrize("text", [m[1] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_a_malformed_line_is_refused_with_the_tools_message(text, tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_bytes(text)
    out = tmp_path / "out.txt"
    done = subprocess.run([tool, "--det", str(det), "--out", str(out)], capture_output=True,
                          timeout=60)
    assert done.returncode == 2
    with pytest.raises(mot.MotFormatError) as e:
        mot.track_file(det, out)
    assert str(e.value).encode("latin-1") == done.stderr.strip()
    assert str(e.value).startswith(f"{det}:")
    assert not out.exists()


@pytest.mark.parametrize("text", [
    "[Sequence]\nseqLength=0\n",
    "seqLength = 2.5\n",
    "imWidth=65536\n",
    "; comment\nimHeight=tall\n",
    "seqLength=0x20\n",
    "[Sequence]\nname=other\nseqlength=20\n",
    "seqLength=20\rimWidth=640\r",
    "seqLength=20.000000000000000000001\n",  # whole as the nearest double, not exactly
])
def test_a_bad_seqinfo_is_refused_with_the_tools_message(text, tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text("1,-1,1,2,3,4,0.5\n")
    (tmp_path / "seqinfo.ini").write_text(text)
    out = tmp_path / "out.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(out))
    assert done.returncode == 2
    with pytest.raises(mot.MotFormatError) as e:
        mot.track_file(det, out)
    assert str(e.value) == done.stderr.strip()


def test_decimal_numbers_in_every_form_are_read(tmp_path):
    det = tmp_path / "det.txt"
    det.write_bytes(
        b"\xef\xbb\xbf3,-1, +12.0 ,+.5,5.,1E2,0.1\n"
        b"1,7,-0,1e-320,016,00012,1\r\n"
        b"\n"
        b"2,8,1e308,-2.5,0,0,-0.0,-1,-1,-1"
    )
    rows = mot.read_rows(det)
    assert rows.tolist() == [
        [3, -1, 12.0, 0.5, 5.0, 100.0, 0.1],
        [1, 7, -0.0, 1e-320, 16.0, 12.0, 1.0],
        [2, 8, 1e308, -2.5, 0.0, 0.0, -0.0],
    ]


# Frames and ids in forms whose value is whole, and the exact value each stands for.
EXACT_WHOLES = [
    (b"1.0", b"9007199254740993", 9007199254740993),  # 2^53 + 1: no double holds it
    (b"1e1", b"9007199254740992", 2**53),
    (b"20E-1", b"-9007199254740993", -(2**53) - 1),
    (b"3.000000000000000000000", b"9223372036854775807", 2**63 - 1),
    (b"+4", b"-9223372036854775808", -(2**63)),
    (b"5", b"12345678901234567890e-1", 1234567890123456789),
    (b"0006", b"1e18", 10**18),
    (b"7", b"-0.00", 0),
    (b"80e-1", b"1234567890123456788000000000000e-12", 1234567890123456788),
]


def test_frames_and_ids_are_read_exactly_as_64_bit_integers(tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_bytes(b"".join(f + b"," + i + b",10,20,30,40,0.9\n" for f, i, _ in EXACT_WHOLES))
    rows, ids = mot.read_rows(det, return_ids=True)
    assert ids.dtype == np.int64 and ids.tolist() == [v for _, _, v in EXACT_WHOLES]
    assert rows[:, 0].tolist() == [1, 10, 2, 3, 4, 5, 6, 7, 8]
    assert rows[:, 1].tolist() == [float(v) for _, _, v in EXACT_WHOLES]
    # Distinct ids stay distinct, where float64 would make 2^53 and 2^53 + 1 one id.
    assert len(set(ids.tolist())) == len(EXACT_WHOLES)
    # float64 rows alone would round the first id: refused, with the way to the exact ids.
    with pytest.raises(mot.MotFormatError, match=(
            rf"^{re.escape(str(det))}:1: id 9007199254740993 is beyond 2\*\*53, which float64 "
            r"rows would round; read_rows\(path, return_ids=True\) gives the ids exactly$")):
        mot.read_rows(det)
    # The tool takes the file as well, and the result is the same.
    theirs, ours = tmp_path / "tool.txt", tmp_path / "ours.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs))
    assert done.returncode == 0, done.stderr
    mot.track_file(det, ours)
    assert ours.read_bytes() == theirs.read_bytes() != b""
    assert len(mot.read_det(det)) == 10


def test_read_det_gives_each_frame_its_rows_in_file_order(tmp_path):
    seq = tmp_path / "SEQ"
    (seq / "det").mkdir(parents=True)
    (seq / "seqinfo.ini").write_text(seqinfo_text(6))
    det = seq / "det" / "det.txt"
    det.write_text("2,-1,10,20,5,6,0.5\n4,-1,1,1,1,1,1\n2,-1,0.1,0.2,0.3,0.4,0.9\n")
    frames = mot.read_det(det)
    assert len(frames) == 6
    assert [len(f) for f in frames] == [0, 2, 0, 1, 0, 0]
    assert all(f.shape[1] == 5 and f.dtype == np.float64 for f in frames)
    assert frames[1].tolist() == [[10, 20, 15, 26, 0.5], [0.1, 0.2, 0.1 + 0.3, 0.2 + 0.4, 0.9]]
    assert len(mot.read_det(det, frames=0)) == 4
    assert len(mot.read_det(det, frames=9)) == 9
    assert mot.find_seqinfo(det) == str(seq / "seqinfo.ini")
    assert mot.read_seqinfo(seq / "seqinfo.ini") == mot.SeqInfo("gen", 6, 640, 360)


def test_results_written_read_back_and_a_loop_of_update_writes_the_same(tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(det_text(walkers(9, frames=40), 9))
    frames = mot.read_det(det)
    rows = []
    with vqsort.Tracker() as t:
        for f, dets in enumerate(frames, 1):
            rows.append(mot.rows_from_tracks(f, t.update(dets)))
    rows = np.concatenate(rows)
    out = tmp_path / "deep" / "er" / "res.txt"
    mot.write_results(out, rows)
    back = mot.read_rows(out)
    assert back.shape == rows.shape and np.array_equal(back[:, :2], rows[:, :2])
    # Float32 boxes and double widths keep at most 15 significant digits.
    assert np.allclose(back[:, 2:], rows[:, 2:], rtol=1e-14, atol=0)
    assert out.read_text().splitlines()[0].endswith(",-1,-1,-1")
    assert [p.name for p in out.parent.iterdir()] == ["res.txt"]  # no temporary left


def test_format_rows_writes_whole_numbers_without_a_point_and_no_negative_zero():
    text = mot.format_rows([[1, 2, -0.0, 10.5, 1e20, 1 / 3, 0.1], [12, 3, 1e-5, 2, 3, 4, -1]])
    assert text == (
        "1,2,0,10.5,1e+20,0.333333333333333,0.1,-1,-1,-1\n"
        "12,3,1e-05,2,3,4,-1,-1,-1,-1\n"
    )
    with pytest.raises(ValueError, match="whole numbers"):
        mot.format_rows([[1.5, 2, 0, 0, 1, 1, 1]])


def test_an_output_path_that_is_a_directory_is_refused(tmp_path):
    det = tmp_path / "det.txt"
    det.write_text("1,-1,1,2,3,4,0.5\n")
    with pytest.raises(IsADirectoryError):
        mot.track_file(det, tmp_path)
    with pytest.raises(FileNotFoundError):
        mot.track_file(tmp_path / "missing.txt", tmp_path / "o.txt")


def output_setup(kind: str, where: Path) -> Path:
    """An output name of the given kind in `where`; returns the name handed to the writer."""
    where.mkdir()
    out = where / "out.txt"
    if kind == "link to a file":
        (where / "real.txt").write_text("old\n")
        out.symlink_to("real.txt")
    elif kind == "dangling link":
        (where / "sub").mkdir()
        out.symlink_to("sub/new.txt")
    elif kind == "file with mode 600":
        out.write_text("old\n")
        out.chmod(0o600)
    elif kind == "fifo":
        os.mkfifo(out)
    elif kind == "link to a fifo":
        os.mkfifo(where / "pipe")
        out.symlink_to("pipe")
    return out


def output_state(where: Path) -> list:
    state = []
    for p in sorted(where.rglob("*")):
        st = os.lstat(p)
        if p.is_symlink():
            state.append((p.relative_to(where).as_posix(), "link", os.readlink(p)))
        elif p.is_file():
            state.append((p.relative_to(where).as_posix(), oct(st.st_mode & 0o777), p.read_bytes()))
        else:
            state.append((p.relative_to(where).as_posix(), oct(st.st_mode)))
    return state


@pytest.mark.parametrize("kind", ["link to a file", "dangling link", "file with mode 600"])
def test_the_result_lands_where_the_tool_puts_it(kind, tool, tmp_path):
    det = write_sequence(tmp_path, "walkers flat")
    theirs = output_setup(kind, tmp_path / "tool")
    ours = output_setup(kind, tmp_path / "ours")
    done = run_tool(tool, "--det", str(det), "--out", str(theirs))
    assert done.returncode == 0, done.stderr
    mot.track_file(det, ours)
    assert output_state(tmp_path / "ours") == output_state(tmp_path / "tool")


@pytest.mark.parametrize("kind", ["fifo", "link to a fifo"])
def test_a_fifo_takes_the_result_in_place(kind, tmp_path):
    det = write_sequence(tmp_path, "walkers flat")
    out = output_setup(kind, tmp_path / "o")
    plain = tmp_path / "plain.txt"
    mot.track_file(det, plain)
    got = []

    def read():
        with open(out, "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=read)
    reader.start()
    mot.track_file(det, out)
    reader.join(timeout=30)
    assert got == [plain.read_bytes()]
    assert stat.S_ISFIFO(os.stat(out).st_mode)
    assert sorted(p.name for p in out.parent.iterdir()) == sorted(
        ["out.txt"] + (["pipe"] if kind != "fifo" else []))


def test_a_result_over_its_own_input_is_refused_like_the_tool(tool, tmp_path):
    det = write_sequence(tmp_path, "walkers flat")
    alias = tmp_path / "alias.txt"
    alias.symlink_to(det)
    before = det.read_bytes()
    done = run_tool(tool, "--det", str(det), "--out", str(alias))
    assert done.returncode == 1 and "is the input" in done.stderr
    with pytest.raises(ValueError, match="is the input"):
        mot.track_file(det, alias)
    assert det.read_bytes() == before


@pytest.mark.parametrize("flags,options", [
    (["--motion"], dict(motion=True)),
    (["--max-age", "5", "--confirm-hits", "2"], dict(max_age=5, confirm_hits=2)),
    (["--motion", "--confirm-hits", "1", "--min-conf", "0.4"],
     dict(motion=True, confirm_hits=1, min_conf=0.4)),
])
def test_tracking_options_give_what_the_tools_flags_give(flags, options, tool, tmp_path):
    det = write_sequence(tmp_path, "long, ring wraps")
    theirs, ours = tmp_path / "tool.txt", tmp_path / "ours.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs), *flags)
    assert done.returncode == 0, done.stderr
    mot.track_file(det, ours, **options)
    assert ours.read_bytes() == theirs.read_bytes()
    # The options do change the result.
    plain = tmp_path / "plain.txt"
    mot.track_file(det, plain)
    assert plain.read_bytes() != ours.read_bytes()


@pytest.mark.parametrize("value,word", [
    (float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf"), (10**400, "1e400"),
], ids=["nan", "inf", "-inf", "10**400"])
def test_a_min_conf_that_is_no_finite_number_is_refused_as_the_tool_refuses_it(
        value, word, tool, tmp_path):
    det = write_sequence(tmp_path, "walkers flat")
    out = tmp_path / "out.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(out), "--min-conf", word)
    assert done.returncode != 0 and not out.exists()
    with pytest.raises(ValueError) as e:
        mot.track_file(det, out, min_conf=value)
    # The tool's words, with the keyword for the flag (and Python's spelling of the value).
    want = done.stderr.strip().replace("vqsort-track: --min-conf", "min_conf")
    assert str(e.value) == want.replace(f"'{word}'", f"'{value}'")
    assert not out.exists()


def test_boxes_beyond_float32_or_float64_are_tracked_as_the_tool_does_without_a_warning(
        tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text("1,-1,1e308,2,1e308,4,0.5\n1,-1,1e300,1e39,1,4,0.5\n1,-1,5,5,1,1,0.9\n"
                   "2,-1,-3e38,0,6e38,1,0.5\n2,-1,5,5,1,1,0.9\n")
    theirs, ours = tmp_path / "tool.txt", tmp_path / "ours.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs))
    assert done.returncode == 0, done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames = mot.read_det(det)
        mot.track_file(det, ours)
        mot.format_rows(mot.rows_from_tracks(1, [[-3e38, 0, 1.7e308, 1, 1, 1, 0, 0]]))
    assert [str(w.message) for w in caught] == []
    assert ours.read_bytes() == theirs.read_bytes()
    assert frames[0][0, 2] == np.inf


# Rows the readers would refuse, by what is wrong; format_rows refuses each before writing.
UNREADABLE_ROWS = [
    ("frame 0", [[0, 1, 1, 2, 3, 4, 1]], r"^row 0: frame and id must be whole numbers"),
    ("negative frame", [[1, 1, 1, 2, 3, 4, 1], [-2, 1, 1, 2, 3, 4, 1]], r"^row 1: frame and id"),
    ("frame past the largest", [[mot.MAX_FRAME + 1, 1, 1, 2, 3, 4, 1]], r"^row 0: frame and id"),
    ("NaN frame", [[np.nan, 1, 1, 2, 3, 4, 1]], r"^row 0: frame and id"),
    ("fractional id", [[1, 2.5, 1, 2, 3, 4, 1]], r"^row 0: frame and id"),
    ("id past 2**53", [[1, 2.0**53 + 2, 1, 2, 3, 4, 1]], r"^row 0: frame and id"),
    ("int64 id past 2**53", np.array([[1, 2**53 + 1, 1, 2, 3, 4, 1]], np.int64),
     r"^row 0: frame and id"),
    ("NaN left", [[1, 1, np.nan, 2, 3, 4, 1]], r"^row 0: left is not a finite number"),
    ("infinite conf", [[1, 1, 1, 2, 3, 4, np.inf]], r"^row 0: conf is not a finite number"),
    ("rounds up to an infinity", [[1, 1, 1, 2, 3, 1.7976931348623157e308, 1]],
     r"^row 0: height is not a finite number that can be written"),
    ("negative width", [[1, 1, 1, 2, -3, 4, 1]], r"^row 0: width is negative: -3\.0$"),
    ("negative height", [[1, 1, 1, 2, 3, -1e-300, 1]], r"^row 0: height is negative"),
    ("an int too large for a float", [[1, 1, 10**400, 2, 3, 4, 1]],
     r"^result rows hold an integer too large for a float$"),
    ("masked", np.ma.array([[1.0, 1, 1, 2, 3, 4, 1]], mask=[[0, 0, 1, 0, 0, 0, 0]]),
     r"^result rows must not be a masked array"),
]


@pytest.mark.parametrize("rows,message", [r[1:] for r in UNREADABLE_ROWS],
                         ids=[r[0] for r in UNREADABLE_ROWS])
def test_format_rows_refuses_rows_that_would_not_read_back(rows, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        mot.format_rows(rows)
    out = tmp_path / "res.txt"
    with pytest.raises(ValueError, match=message):
        mot.write_results(out, rows)
    assert not out.exists()


@pytest.mark.parametrize("frame", [0, -1, 1.5, mot.MAX_FRAME + 1, 10**400, float("nan"), "1"])
def test_rows_from_tracks_refuses_a_frame_the_readers_would_refuse(frame):
    with pytest.raises(ValueError, match=r"^frame must be a whole number from 1 to 10000000"):
        mot.rows_from_tracks(frame, [[1, 2, 3, 4, 5, 0.5, 0, 0]])
    assert mot.rows_from_tracks(np.int64(7), [[1, 2, 3, 4, 5, 0.5, 0, 0]])[0, 0] == 7


def test_rows_at_every_edge_the_readers_take_are_written_and_read_back(tmp_path):
    rows = [
        [1, -(2.0**53), -1.79769313486231e308, 1.79769313486231e308, 0, -0.0, -1e-300],
        [mot.MAX_FRAME, 2.0**53, 5e-324, 0, 1e308, 0, 1],
    ]
    out = tmp_path / "res.txt"
    mot.write_results(out, rows)
    back = mot.read_rows(out)
    assert back[:, :2].tolist() == [[1, -(2.0**53)], [mot.MAX_FRAME, 2.0**53]]
    assert np.allclose(back[:, 2:], np.array(rows)[:, 2:], rtol=1e-14, atol=0)


def test_read_det_refuses_more_frames_than_it_can_run(tmp_path):
    det = tmp_path / "det.txt"
    det.write_text("1,-1,1,2,3,4,0.5\n")
    assert len(mot.read_det(det, frames=mot.MAX_FRAME // 1000)) == mot.MAX_FRAME // 1000
    for frames in (mot.MAX_FRAME + 1, 10**400):
        with pytest.raises(ValueError, match="beyond the largest supported frame"):
            mot.read_det(det, frames=frames)


def test_reading_keeps_little_beyond_the_files_own_bytes_per_line(tmp_path):
    # A line's numbers take 56 bytes as float64; each Python float or string a reader kept per
    # field would add 24 to 60 more. The reader keeps the file's bytes and flat arrays of
    # numbers: the peak while reading stays within the file's size and 150 bytes a line.
    lines = 10_000
    det = tmp_path / "det.txt"
    det.write_text("".join(
        f"{1 + i // 20},-1,{100.5 + i % 97:.3f},{200.25 + i % 13:.3f},{30 + i % 7:.2f},"
        f"{60 + i % 5:.2f},{0.5 + (i % 50) / 100:.4f},-1,-1,-1\n" for i in range(lines)))
    size = det.stat().st_size
    for read in (mot.read_rows, mot.read_det):
        tracemalloc.start()
        try:
            got = read(det)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert len(np.concatenate(got) if read is mot.read_det else got) == lines
        assert peak - size < 150 * lines, f"{read.__name__}: {(peak - size) / lines:.0f} B/line"
    # Tracking the file keeps its result's rows and text beside that.
    out = tmp_path / "out.txt"
    tracemalloc.start()
    try:
        result = mot.track_file(det, out)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert result.boxes > lines // 2
    assert peak < 500 * lines, f"track_file: {peak / lines:.0f} B/line"


# -- one toolkit through every door: fallback, empty frames, threads, scores ------------------


@pytest.mark.parametrize("options,flags", [
    (dict(class_aware=False), []),
    (dict(min_confidence=0.0, interpolate=5), ["--interpolate", "5"]),
    (dict(class_aware=False, motion=True, min_conf=0.4), ["--motion", "--min-conf", "0.4"]),
])
def test_tracker_options_the_mot_library_lacks_still_write_the_tools_bytes(options, flags,
                                                                           tool, tmp_path):
    """class_aware and min_confidence go through Tracker.track_sequence; the bytes are the
    same."""
    det = write_sequence(tmp_path, "MOT layout, seqLength shorter")
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs), *flags)
    assert done.returncode == 0, done.stderr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mot.MotWarning)
        mot.track_file(det, ours, **options)
    assert ours.read_bytes() == theirs.read_bytes()
    with pytest.raises(ValueError, match="do not go together"):
        mot.track_file(det, ours, preset="mot", class_aware=False)


def test_memory_goes_with_the_lines_not_with_the_empty_frames(tmp_path):
    """One line at the last frame there may be: 10^7 frames, all but one empty."""
    det = tmp_path / "det.txt"
    det.write_text(f"{mot.MAX_FRAME},-1,10,20,30,40,0.9\n")
    tracemalloc.start()
    try:
        frames = mot.read_det(det)
        peak = tracemalloc.get_traced_memory()[1]
        assert len(frames) == mot.MAX_FRAME
        assert frames[-1].tolist() == [[10, 20, 40, 60, 0.9]]
        assert frames[0].shape == (0, 5) and frames[mot.MAX_FRAME // 2].shape == (0, 5)
        assert [len(f) for f in frames[-3:]] == [0, 0, 1]
        result = mot.track_file(det, tmp_path / "out.txt")
        peak = max(peak, tracemalloc.get_traced_memory()[1])
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20, f"{peak} bytes for one line"
    assert result == mot.TrackFileResult(frames=mot.MAX_FRAME, detections=1, boxes=1, tracks=1)
    assert (tmp_path / "out.txt").read_text() == f"{mot.MAX_FRAME},1,10,20,30,40,0.9,-1,-1,-1\n"
    # Iterating walks the frames without a list of them.
    assert sum(len(f) for f in mot.read_det(det, frames=mot.MAX_FRAME)) == 1


def gt_and_det(seed: int, frames: int, objects: int):
    """(gt text, det text) of objects walking across the picture: the ground truth with ids
    (some rows with conf 0, which the mot15 rule does not count), the detections of it jittered,
    with misses and false alarms."""
    rng = np.random.default_rng(seed)
    pos = rng.uniform([0, 0], [560, 280], (objects, 2))
    vel = rng.uniform(-4, 4, (objects, 2))
    size = rng.uniform([20, 40], [60, 120], (objects, 2))
    start = rng.integers(1, frames // 2, objects)
    gt, det = [], []
    for f in range(1, frames + 1):
        for k in range(objects):
            if f < start[k]:
                continue
            x, y = pos[k] + vel[k] * (f - start[k])
            w, h = size[k]
            gt.append(f"{f},{k + 1},{x:.2f},{y:.2f},{w:.2f},{h:.2f},{int(k % 5 != 4)},1,1\n")
            if rng.random() < 0.1:
                continue
            jx, jy = rng.normal(0, 2, 2)
            det.append(f"{f},-1,{x + jx:.2f},{y + jy:.2f},{w:.2f},{h:.2f},"
                       f"{rng.uniform(0.4, 1):.3f}\n")
        if rng.random() < 0.3:
            det.append(f"{f},-1,{rng.uniform(0, 600):.1f},{rng.uniform(0, 300):.1f},25,50,0.35\n")
    return "".join(gt), "".join(det)


@pytest.fixture(scope="module")
def scored_tree(tool, tmp_path_factory):
    """A tree of three sequences with ground truth, tracked and scored by the tool."""
    root = tmp_path_factory.mktemp("scored")
    tree, out = root / "train", root / "out"
    for name, (seed, frames, objects, length) in {
            "ALPHA": (1, 60, 6, 60), "BETA": (2, 90, 10, None), "GAMMA": (3, 40, 4, 50)}.items():
        gt, det = gt_and_det(seed, frames, objects)
        (tree / name / "gt").mkdir(parents=True)
        (tree / name / "det").mkdir()
        (tree / name / "gt" / "gt.txt").write_text(gt)
        (tree / name / "det" / "det.txt").write_text(det)
        if length is not None:
            (tree / name / "seqinfo.ini").write_text(seqinfo_text(length))
    done = run_tool(tool, "--mot-root", str(tree), "--out", str(out), "--motion",
                    "--metrics-json", str(root / "metrics.json"))
    assert done.returncode == 0, done.stderr
    return tree, out, json.loads((root / "metrics.json").read_text())


SCORE_KEYS = {"HOTA", "DetA", "AssA", "LocA", "MOTA", "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP",
              "FN", "MT", "PT", "ML", "Frag"}


def test_scores_are_the_tools_from_paths_and_from_arrays(scored_tree):
    tree, out, want = scored_tree
    assert SCORE_KEYS <= set(want["overall"]) and len(want["sequences"]) == 3
    assert mot.score_tree(tree, out) == want
    assert want["overall"]["MOTA"] != want["sequences"]["ALPHA"]["MOTA"]
    for name, scores in want["sequences"].items():
        gt, result = tree / name / "gt" / "gt.txt", out / f"{name}.txt"
        ini = tree / name / "seqinfo.ini"
        seqinfo = ini if ini.exists() else None
        one = {"sequences": {name: scores}, "overall": scores}
        assert mot.score(gt, result, seqinfo=seqinfo) == one
        # Another tracker's rows as arrays, in any order, and the seqinfo as a number.
        rows = mot.read_rows(result)
        rows = rows[np.random.default_rng(0).permutation(len(rows))]
        length = mot.read_seqinfo(ini).length if seqinfo else 0
        assert mot.score(mot.read_rows(gt), rows, "mot15", length, name=name) == one


def test_scores_refuse_what_cannot_be_scored(scored_tree, tmp_path):
    tree, out, _ = scored_tree
    gt = tree / "ALPHA" / "gt" / "gt.txt"
    twice = np.array([[1, 1, 10, 10, 5, 5, 1], [1, 1, 30, 30, 5, 5, 1]], float)
    cases = [
        (lambda: mot.score(gt, out / "ALPHA.txt", rule="mot16"), ValueError, "rule must be"),
        (lambda: mot.score(gt, twice), ValueError, "id 1 twice in frame 1"),
        (lambda: mot.score(gt, np.zeros((2, 3))), ValueError, r"shape \(K, 7\)"),
        (lambda: mot.score(gt, [[0, 1, 1, 1, 1, 1, 1]]), mot.MotFormatError, "^result row 0: "),
        (lambda: mot.score(gt, out / "ALPHA.txt", seqinfo=-1), ValueError, "from 0 to"),
        (lambda: mot.score(tmp_path / "none.txt", twice), FileNotFoundError, "none.txt"),
        (lambda: mot.score_tree(tree, tmp_path), FileNotFoundError, "ALPHA.txt: no result"),
        (lambda: mot.score_tree(out, out), ValueError, "no sequences with ground truth"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    bad = tmp_path / "bad.txt"
    bad.write_text("1,1,10,10,5,5,1\n2,1,10,x,5,5,1\n")
    with pytest.raises(mot.MotFormatError, match=f"^{re.escape(str(bad))}:2: top is not a number"):
        mot.score(gt, bad)


def test_threads_each_reading_tracking_and_scoring_get_what_one_thread_gets(scored_tree,
                                                                             tmp_path):
    tree, _, _ = scored_tree
    names = ["ALPHA", "BETA", "GAMMA"] * 4

    def work(k: int, name: str):
        det = tree / name / "det" / "det.txt"
        out = tmp_path / f"{k}.txt"
        mot.track_file(det, out, motion=True)
        rows = mot.read_rows(out)
        frames = mot.read_det(det)
        return (out.read_bytes(), rows.tobytes(), sum(len(f) for f in frames),
                mot.score(tree / name / "gt" / "gt.txt", out, name=name))

    alone = {name: work(100 + i, name) for i, name in enumerate(sorted(set(names)))}
    got: dict = {}
    barrier = threading.Barrier(len(names))

    def run(k: int, name: str) -> None:
        barrier.wait()
        for _ in range(3):
            got.setdefault(k, []).append(work(k, name))

    threads = [threading.Thread(target=run, args=(k, n)) for k, n in enumerate(names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, name in enumerate(names):
        assert got[k] == [alone[name]] * 3, name


@pytest.mark.parametrize("options,flags", [
    (dict(preset="mot"), ["--preset", "mot"]),
    (dict(preset="general"), ["--preset", "general"]),
    (dict(motion=True, max_age_seconds=0.5), ["--motion", "--max-age-s", "0.5"]),
    (dict(preset="mot", frame_rate=10), ["--preset", "mot", "--frame-rate", "10"]),
])
def test_seqinfos_frame_rate_is_taken_as_the_tool_takes_it(options, flags, tool, tmp_path):
    """seqinfo.ini says frameRate=30: the lifetimes in seconds count with it, in every door,
    unless a frame rate is given."""
    from vqsort import batch

    det = write_sequence(tmp_path, "long, ring wraps")
    assert mot.read_seqinfo(det.parent.parent / "seqinfo.ini").frame_rate == 30
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs), *flags)
    assert done.returncode == 0, done.stderr
    mot.track_file(det, ours, **options)
    assert ours.read_bytes() == theirs.read_bytes()
    given = dict(options)
    preset = given.pop("preset", None)
    report = batch.track_many([det], tmp_path / "many", preset=preset, options=given,
                              scheduler="threads", progress=False)
    assert report.ok, report.summary()
    assert (tmp_path / "many" / "SEQ.txt").read_bytes() == theirs.read_bytes()
    if "max_age_seconds" in options:
        # Without the frame rate the lifetime counts otherwise: the case is not blind to it.
        ini = det.parent.parent / "seqinfo.ini"
        ini.write_text(seqinfo_text(420).replace("frameRate=30\n", ""))
        mot.track_file(det, ours, **options)
        assert ours.read_bytes() != theirs.read_bytes()


def test_the_mot17_rule_scores_as_the_tool_scores_it(scored_tree, tool, tmp_path):
    """Distractors (class 8) whose result boxes are left out, and class 1 only scored."""
    tree, _, _ = scored_tree
    root = tmp_path / "train"
    shutil.copytree(tree, root)
    for gt in root.glob("*/gt/gt.txt"):
        lines = gt.read_text().splitlines()
        gt.write_text("".join(
            line.rsplit(",", 2)[0] + (",8,1\n" if int(line.split(",")[1]) % 3 == 0 else ",1,1\n")
            for line in lines))
    out = tmp_path / "out"
    done = run_tool(tool, "--mot-root", str(root), "--out", str(out), "--gt-rule", "mot17",
                    "--metrics-json", str(tmp_path / "m.json"))
    assert done.returncode == 0, done.stderr
    want = json.loads((tmp_path / "m.json").read_text())
    assert want["gt_rule"] == "mot17" and want["overall"]["Dropped"] > 0
    assert mot.score_tree(root, out, rule="mot17") == want
    assert mot.score_tree(root, out) != want
    name = "BETA"
    rows = np.loadtxt(root / name / "gt" / "gt.txt", delimiter=",")
    one = mot.score(rows, out / f"{name}.txt", rule="mot17")
    assert one["sequences"][name] == want["sequences"][name]
