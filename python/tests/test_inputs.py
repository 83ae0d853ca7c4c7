"""What Tracker.update accepts as one frame, and what it refuses."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

import vqsort
from scenes import run, walkers


def scene(width: int):
    """A short scene with whole-number classes; every form below holds the same values."""
    frames = walkers(21, frames=30, objects=6)
    rng = np.random.default_rng(8)
    frames = [np.column_stack([d, rng.integers(0, 5, len(d))]) for d in frames]
    return [np.ascontiguousarray(d[:, :width]) for d in frames]


def wide_view(d: np.ndarray) -> np.ndarray:
    """The same values as every other column of a wider array (a strided view)."""
    w = np.zeros((len(d), 2 * d.shape[1]))
    w[:, ::2] = d
    return w[:, ::2]


FORMS = {
    "float64": lambda d: d,
    "float32": lambda d: d.astype(np.float32),
    "fortran": lambda d: np.asfortranarray(d),
    "strided": wide_view,
    "list": lambda d: d.tolist(),
    "tuples": lambda d: [tuple(r) for r in d.tolist()],
    "int32": lambda d: np.rint(d).astype(np.int32),
}


@pytest.mark.parametrize("width", [4, 5, 6])
@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_accepted_form_gives_the_same_tracks(width, form):
    frames = scene(width)
    if form == "int32":
        frames = [np.rint(d) for d in frames]  # ints only carry whole numbers
    elif form == "float32":
        frames = [d.astype(np.float32).astype(np.float64) for d in frames]
    with vqsort.Tracker() as ref, vqsort.Tracker() as t:
        want = run(ref, frames)
        got = run(t, [FORMS[form](d) for d in frames])
    for w, g in zip(want, got):
        assert np.array_equal(w, g)
    # Columns a row does not carry: confidence 1, class 0.
    if width < 5:
        assert all(np.all(g[:, 5] == 1.0) for g in got)
    if width < 6:
        assert all(np.all(g[:, 6] == 0.0) for g in got)


def test_frames_of_different_widths_in_one_tracker_keep_their_own_defaults():
    # A frame without classes (or confidences) after frames with them: the defaults, never the
    # values of an earlier frame.
    frames = scene(6)
    widths = [6, 5, 6, 4, 4, 6, 5, 5] * 4
    full = []
    for d, w in zip(frames, widths):
        f = d.copy()
        if w < 6:
            f[:, 5] = 0
        if w < 5:
            f[:, 4] = 1
        full.append(f)
    with vqsort.Tracker() as ref, vqsort.Tracker() as t:
        want = run(ref, full)
        got = [t.update(d[:, :w]) for d, w in zip(frames, widths)]
    for w, g in zip(want, got):
        assert np.array_equal(w, g)


EMPTY = {
    "None": None,
    "[]": [],
    "()": (),
    "(0, 4)": np.empty((0, 4)),
    "(0, 5) float32": np.empty((0, 5), np.float32),
    "(0, 6)": np.zeros((0, 6)),
    "(0,)": np.empty(0),
}


@pytest.mark.parametrize("empty", sorted(EMPTY))
def test_an_empty_frame_in_any_form_is_a_frame_without_detections(empty):
    frames = scene(5)
    # A frame without detections ages every track: the scene with frame 10 emptied, compared
    # with the same scene whose frame 10 is an explicit (0, 5) array.
    blank = [d if f != 10 else np.empty((0, 5)) for f, d in enumerate(frames)]
    with vqsort.Tracker() as ref, vqsort.Tracker() as t:
        want = run(ref, blank)
        got = [t.update(EMPTY[empty] if f == 10 else d) for f, d in enumerate(frames)]
    assert got[10].shape == (0, 8) and got[10].dtype == np.float64
    for w, g in zip(want, got):
        assert np.array_equal(w, g)
    with vqsort.Tracker() as t:
        assert t.update().shape == (0, 8)


def test_float32_rows_come_back_bit_for_bit():
    rng = np.random.default_rng(1)
    d = rng.uniform(-1e6, 1e6, (40, 5)).astype(np.float32)
    d[:, 2:4] = d[:, 0:2] + np.float32(30.5)
    d[:, 4] = rng.random(40)
    with vqsort.Tracker() as t:
        out = t.update(d)
    back = out[:, :4].astype(np.float32)
    assert np.array_equal(back.view(np.uint32), d[out[:, 7].astype(int), :4].view(np.uint32))


def test_values_beyond_float32_and_not_finite_go_to_the_tracker_as_float32():
    # What the C interface takes, the binding passes on: such boxes start tracks of their own
    # (they overlap nothing) and come back as their float32 values.
    dets = np.array([
        [0.0, 0.0, 10.0, 10.0, 0.9],
        [math.nan, 0.0, 10.0, 10.0, 0.9],
        [-math.inf, 0.0, math.inf, 10.0, 0.9],
        [0.0, 0.0, 1e39, 1e300, 0.9],
        [50.0, 50.0, 60.0, 60.0, math.inf],
        [80.0, 80.0, 90.0, 90.0, -1e300],
    ])
    before = np.geterr()
    with vqsort.Tracker() as t, warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's overflow warning would fail the call
        out = t.update(dets)
        four = t.update(dets[:, :4])
    assert np.geterr() == before  # the caller's error handling is as it was
    idx = out[:, 7].astype(int)
    assert sorted(idx) == list(range(len(dets)))
    assert len(four) == len(dets)
    with np.errstate(over="ignore"):
        want = dets[idx].astype(np.float32)
    assert np.array_equal(out[:, :4], want[:, :4], equal_nan=True)
    assert np.array_equal(out[:, 5], want[:, 4])
    assert out[idx == 3, 2].tolist() == [math.inf]


NAN = math.nan
INF = math.inf
REFUSED = [
    ("3 columns", np.zeros((3, 3)), r"4, 5 or 6 columns .*, got 3$"),
    ("7 columns", np.zeros((2, 7)), r"4, 5 or 6 columns .*, got 7$"),
    ("3-D", np.zeros((2, 2, 4)),
     r"2-D array of shape \(N, 4\), \(N, 5\) or \(N, 6\), got shape \(2, 2, 4\)"),
    ("one row as 1-D", np.zeros(4), r"2-D array .*got shape \(4,\)"),
    ("scalar", 3.0, r"2-D array .*got shape \(\)"),
    ("NaN confidence", [[0, 0, 1, 1, 0.5], [0, 0, 1, 1, NAN]], r"^detection 1: confidence is NaN$"),
    ("NaN confidence, float32", np.array([[INF, 0, 1, 1, NAN, 1]], np.float32),
     r"^detection 0: confidence is NaN$"),
    ("NaN class", [[0, 0, 1, 1, 0.5, NAN]], r"^detection 0: class is nan; classes must be whole"),
    ("infinite class", [[0, 0, 1, 1, 0.5, -INF]], r"^detection 0: class is -inf;"),
    ("fractional class", [[0, 0, 1, 1, 0.5, 1.5]],
     r"^detection 0: class is 1\.5; classes must be whole numbers from -2147483648 to 2147483647$"),
    ("class beyond int32", [[0, 0, 1, 1, 0.5, 2.0**31]], r"^detection 0: class is 2147483648\.0;"),
    ("int class beyond int32", np.array([[0, 0, 1, 1, 1, -(2**31) - 1]], np.int64),
     r"^detection 0: class is -2147483649\.0;"),
    ("strings", [["0", "0", "1", "1"]], r"real numbers .*got dtype <U1$"),
    ("booleans", np.ones((2, 4), bool), r"real numbers .*got dtype bool$"),
    ("complex", np.ones((2, 4), complex), r"real numbers .*got dtype complex128$"),
    ("None inside", [[0, 0, 1, None]], r"real numbers .*got dtype object$"),
    ("ragged", [[0, 0, 1, 1], [0, 0, 1]], r"^detections must be a rectangular array of numbers"),
    # The mask would be dropped and the hidden rows tracked; with nothing masked the rule holds
    # all the same, so that a loop does not fail only on the frames that have a masked value.
    ("masked rows", np.ma.array([[0, 0, 1, 1], [9, 9, 10, 10]], mask=[[0] * 4, [1] * 4]),
     r"^detections must not be a masked array \(its mask would be ignored\)"),
    ("masked, nothing masked", np.ma.array(np.zeros((2, 5))), r"^detections must not be a masked"),
]


@pytest.mark.parametrize("bad,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_frames_raise_and_leave_the_tracker_as_it_was(bad, message):
    frames = scene(5)
    with vqsort.Tracker() as ref, vqsort.Tracker() as t:
        want = run(ref, frames)
        got = []
        for f, d in enumerate(frames):
            if f in (0, 7):  # before the first frame and in the middle of the scene
                with pytest.raises(ValueError, match=message):
                    t.update(bad)
                with pytest.raises(ValueError, match=message):
                    t.update_raw(bad)
            got.append(t.update(d))
        assert t.next_uid == ref.next_uid
    for w, g in zip(want, got):
        assert np.array_equal(w, g)
