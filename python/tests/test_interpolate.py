"""vqsort.mot.track_file(interpolate=N) against vqsort-track --interpolate N, and the gaps it
fills on a hand-made file."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest

from vqsort import interpolate, mot
from scenes import walkers


def run_tool(tool: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=120)


def det_text(frames) -> str:
    lines = []
    for f, dets in enumerate(frames, 1):
        for x1, y1, x2, y2, conf in dets:
            lines.append(f"{f},-1,{x1!r},{y1!r},{x2 - x1!r},{y2 - y1!r},{conf!r}")
    return "\n".join(lines) + "\n"


# Track 1 (x 10 -> 16) is missed in frames 5-6, track 2 (far off) in frames 5-9. The tracker
# keeps both (30 frames without a detection are allowed); with N = 3 only the first gap is
# short enough to fill.
HAND = "".join(
    [f"{f},-1,10,20,30,60,0.9\n{f},-1,300,20,30,60,0.8\n" for f in (1, 2, 3, 4)]
    + ["7,-1,16,20,30,60,0.9\n", "8,-1,16,20,30,60,0.9\n"]
    + ["10,-1,300,20,30,60,0.8\n", "11,-1,300,20,30,60,0.8\n"]
)


@pytest.mark.parametrize(
    "n, first, second", [(0, False, False), (1, False, False), (2, True, False),
                         (4, True, False), (5, True, True)]
)
def test_a_short_gap_is_filled_and_a_long_one_is_not(n, first, second, tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(HAND)
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs), "--interpolate", str(n))
    assert done.returncode == 0, done.stderr
    result = mot.track_file(str(det), str(ours), interpolate=n)
    assert ours.read_bytes() == theirs.read_bytes()
    lines = ours.read_text().splitlines()
    assert result.boxes == len(lines) == 12 + 2 * first + 5 * second
    want = []
    if first:  # track 1's two frames, a third and two thirds of the way from x 10 to 16
        want += ["5,1,12,20,30,60,-1,-1,-1,-1", "6,1,14,20,30,60,-1,-1,-1,-1"]
    if second:  # track 2's five frames, on the spot
        want += [f"{f},2,300,20,30,60,-1,-1,-1,-1" for f in range(5, 10)]
    frame_then_id = lambda line: tuple(map(int, line.split(",")[:2]))  # noqa: E731
    assert [line for line in lines if line.split(",")[6] == "-1"] == sorted(want, key=frame_then_id)


@pytest.mark.parametrize("seed, n", [(11, 1), (12, 3), (13, 8), (14, 1000)])
def test_track_file_interpolates_what_the_tool_interpolates(seed, n, tool, tmp_path):
    # Walkers missed often, with jittered sizes: many gaps of every length, fractional boxes.
    scene = walkers(seed, frames=150, objects=12, miss=0.35, false_alarms=0.4)
    scene = scene[:40] + [np.empty((0, 5))] * 3 + scene[40:]
    det = tmp_path / "det.txt"
    det.write_text(det_text(scene))
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    done = run_tool(tool, "--det", str(det), "--out", str(theirs), "--interpolate", str(n))
    assert done.returncode == 0, done.stderr
    plain = tmp_path / "plain.txt"
    mot.track_file(str(det), str(plain))
    result = mot.track_file(str(det), str(ours), interpolate=n)
    got, want = ours.read_bytes(), theirs.read_bytes()
    assert got.decode().splitlines() == want.decode().splitlines()
    assert got == want
    # Interpolation only adds rows: without them the file is the plain result.
    kept = [line for line in got.decode().splitlines() if line.split(",")[6] != "-1"]
    assert kept == plain.read_text().splitlines()
    assert result.boxes > len(kept)


@pytest.mark.parametrize("value", [-1, 1001, 10**6])
def test_an_out_of_range_gap_is_refused_in_the_tools_words(value, tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(HAND)
    done = run_tool(tool, "--det", str(det), "--out", str(tmp_path / "o.txt"),
                    "--interpolate", str(value))
    assert done.returncode != 0
    with pytest.raises(ValueError) as raised:
        mot.track_file(str(det), str(tmp_path / "p.txt"), interpolate=value)
    # The same sentence, the flag's name without its dashes.
    assert done.stderr.strip() == "vqsort-track: --" + str(raised.value)
    assert not (tmp_path / "p.txt").exists()


@pytest.mark.parametrize("value", [1.5, "3", True, None])
def test_a_gap_that_is_no_whole_number_is_refused(value, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(HAND)
    with pytest.raises(TypeError):
        mot.track_file(str(det), str(tmp_path / "p.txt"), interpolate=value)


def test_interpolate_gaps_rounds_halves_away_from_zero_as_c_does():
    rows = np.array([[1, 3, -0.001, 0.001, 1, 1], [3, 3, 0, 0, 1, 1]], dtype=np.float64)
    added = interpolate.interpolate_gaps(rows, 5)
    assert added.tolist() == [[2, 3, -0.001, 0.001, 1, 1, -1]]
