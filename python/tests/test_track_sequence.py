"""Tracker.track_sequence: a whole sequence in one call is the per-frame update calls, row for
row; a malformed array is refused by row before anything is tracked."""

from __future__ import annotations

import numpy as np
import pytest

import vqsort
from scenes import walkers


def sequence_of(frames, classes: bool = False) -> np.ndarray:
    """The (K, 6) or (K, 7) sequence array of per-frame (N, 5) rows, frames from 1."""
    parts = []
    for f, d in enumerate(frames, 1):
        part = np.column_stack([np.full(len(d), f), d]) if len(d) else np.zeros((0, 6))
        if classes:
            part = np.column_stack([part, np.arange(len(part)) % 3])
        parts.append(part)
    return np.concatenate(parts)


def per_frame(tracker: vqsort.Tracker, frames, seq: np.ndarray, length: int) -> np.ndarray:
    """What track_sequence must return, from one update per frame: frame, update's columns, and
    det_index turned into the row of `seq`."""
    out = []
    for f in range(1, length + 1):
        rows = np.flatnonzero(seq[:, 0] == f)
        tracks = tracker.update(seq[rows, 1:] if len(rows) else None)
        r = np.column_stack([np.full(len(tracks), f), tracks])
        r[:, 8] = rows[tracks[:, 7].astype(np.int64)]
        out.append(r)
    return np.concatenate(out) if out else np.zeros((0, 9))


def crowd(frames, at):
    """Frames with 130 extra boxes of tied confidences at `at`: beyond the 100-detection cap."""
    out = list(frames)
    for f in at:
        k = np.arange(130)
        x, y = 40.0 * (k % 16), 40.0 * (k // 16)
        extra = np.column_stack([x, y, x + 30, y + 30, np.array([0.5, 0.75, 0.25])[k % 3]])
        out[f] = np.concatenate([out[f], extra])
    return out


SCENES = {
    # name: (frames, options, shuffle, classes, extra length)
    "walkers": (walkers(1, frames=150, objects=12), {}, False, False, 0),
    "gaps, crowds, rows of frames interleaved": (
        crowd([np.empty((0, 5))] * 3 + walkers(2, frames=120, objects=20, false_alarms=0.6)
              + [np.empty((0, 5))] * 5 + walkers(3, frames=60), at=(10, 11, 90)),
        {}, True, False, 0),
    "options, classes, frames past the last detection": (
        walkers(4, frames=200, objects=30, miss=0.3),
        dict(motion=True, class_aware=True, max_age=5, confirm_hits=2, min_confidence=0.4,
             first_uid=2**40),
        False, True, 45),
}


@pytest.mark.parametrize("name", sorted(SCENES))
def test_track_sequence_is_update_per_frame(name):
    frames, options, shuffle, classes, extra = SCENES[name]
    seq = sequence_of(frames, classes)
    length = len(frames) + extra
    given = seq
    order = np.arange(len(seq))
    if shuffle:
        # Frames in reverse, each frame's rows in their own order: the rows of one frame are
        # its detections in the order given, wherever they lie in the array.
        order = np.argsort(-seq[:, 0], kind="stable")
        given = seq[order]
    with vqsort.Tracker(**options) as each, vqsort.Tracker(**options) as whole:
        expected = per_frame(each, frames, seq, length)
        got = whole.track_sequence(given, length=length)
        assert got.shape == expected.shape and len(got) > 100
        assert np.array_equal(got[:, :8], expected[:, :8])
        assert np.array_equal(order[got[:, 8].astype(np.int64)], expected[:, 8])
        assert whole.next_uid == each.next_uid
        # The tracker goes on from where the sequence left it, as after the updates: frames
        # without detections at the end (up to `length`) aged the tracks alike.
        again = sequence_of(frames[:30], classes)
        assert np.array_equal(whole.track_sequence(again), per_frame(each, frames, again, 30))
        assert whole.next_uid == each.next_uid


def test_every_input_form_and_an_empty_sequence():
    frames = walkers(5, frames=40)
    seq = sequence_of(frames)
    with vqsort.Tracker() as t:
        expected = t.track_sequence(seq)
    forms = [seq.astype(np.float32), np.asfortranarray(seq), seq.tolist(),
             np.column_stack([seq, np.zeros(len(seq))])]
    for form in forms:
        with vqsort.Tracker() as t:
            got = t.track_sequence(form)
        assert np.array_equal(got[:, [0, 5, 8]], expected[:, [0, 5, 8]])
    # Whole numbers: 32-bit integers go to the library as doubles, 64-bit ones (which a double
    # could round) through the detection records; both as update takes them.
    whole = np.round(seq[:, :5])
    with vqsort.Tracker() as a, vqsort.Tracker() as b, vqsort.Tracker() as c:
        narrow = a.track_sequence(whole.astype(np.int32))
        wide = b.track_sequence(whole.astype(np.int64))
        assert len(narrow) > 50 and np.array_equal(narrow, wide)
        assert np.array_equal(narrow, per_frame(c, frames, whole.astype(np.int64), 40))
    # Without confidences every detection counts 1, as update's (N, 4) rows.
    with vqsort.Tracker() as a, vqsort.Tracker() as b:
        got = a.track_sequence(seq[:, :5])
        assert np.array_equal(got, per_frame(b, frames, seq[:, :5], 40))
        assert (got[:, 6] == 1).all()
    with vqsort.Tracker() as t:
        for empty in ([], np.zeros((0, 6))):
            assert t.track_sequence(empty).shape == (0, 9)
        # An empty sequence of 40 frames still ages the tracks: none is alive afterwards.
        t.track_sequence(seq)
        t.track_sequence([], length=40)
        assert t.update(seq[seq[:, 0] == 40, 1:])[:, 4].min() > expected[:, 5].max()


REFUSED = [
    (lambda s: s.__setitem__((7, 0), 0), r"row 7: frame is 0\.0; frames must be whole numbers"),
    (lambda s: s.__setitem__((3, 0), 2.5), r"row 3: frame is 2\.5"),
    (lambda s: s.__setitem__((5, 0), np.nan), r"row 5: frame is nan"),
    (lambda s: s.__setitem__((9, 0), 1e9), r"row 9: frame is 1000000000\.0.*10000000"),
    (lambda s: s.__setitem__((-1, 5), np.nan), r"row \d+ \(frame 40\): confidence is NaN"),
    (lambda s: s.__setitem__((-2, 6), 1.5), r"row \d+: class is 1\.5; classes must be whole"),
]


@pytest.mark.parametrize("spoil, message", REFUSED)
def test_a_malformed_row_is_refused_by_its_number_and_nothing_is_tracked(spoil, message):
    frames = walkers(6, frames=40)
    seq = sequence_of(frames, classes=True)
    bad = seq.copy()
    spoil(bad)
    with vqsort.Tracker() as t, vqsort.Tracker() as twin:
        t.track_sequence(seq[seq[:, 0] <= 5])
        twin.track_sequence(seq[seq[:, 0] <= 5])
        with pytest.raises(ValueError, match=message):
            t.track_sequence(bad)
        assert t.next_uid == twin.next_uid
        assert np.array_equal(t.track_sequence(seq), twin.track_sequence(seq))


@pytest.mark.parametrize("given, message", [
    (np.zeros((3, 4)), r"5, 6 or 7 columns .* got shape \(3, 4\)"),
    (np.zeros((3, 8)), r"got shape \(3, 8\)"),
    (np.zeros(6), r"got shape \(6,\)"),
    (np.array([["1", "2", "3", "4", "5"]]), r"real numbers .* got dtype <U1"),
    (np.ma.masked_array(np.ones((2, 5)), mask=False), "masked"),
    ([[1, 0, 0, 1, 1], [1, 0, 0]], "rectangular"),
])
def test_arrays_of_another_shape_or_kind_are_refused(given, message):
    with vqsort.Tracker() as t:
        with pytest.raises(ValueError, match=message):
            t.track_sequence(given)
        with pytest.raises(ValueError, match="length must be from 0"):
            t.track_sequence([], length=-1)
        assert t.next_uid == 1


@pytest.mark.parametrize("dtype", [np.int64, np.longdouble])
def test_threads_on_one_tracker_get_results_of_their_own_rows(dtype):
    # Rows that go through the detection records (integers a double could round, floats wider
    # than a double). Each thread's sequence has boxes of its own, so whatever order the calls
    # run in, a result row whose box is not its own row's came from another thread's input.
    import sys
    import threading

    threads, rounds = 6, 40
    seqs = []
    for k in range(threads):
        seq = np.round(sequence_of(walkers(20 + k, frames=60, objects=30)))
        seq[:, 1:5] += 100_000 * (k + 1)
        seqs.append(seq.astype(dtype))
    failures = []
    start = threading.Barrier(threads)

    def run(t: vqsort.Tracker, seq: np.ndarray) -> None:
        start.wait()
        want = seq.astype(np.float32).astype(np.float64)
        for r in range(rounds):
            got = t.track_sequence(seq)
            rows = got[:, 8].astype(np.int64)
            if not (len(got) and np.array_equal(got[:, 1:5], want[rows, 1:5])
                    and np.array_equal(got[:, 0], want[rows, 0])):
                failures.append((r, len(got)))
                return

    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch as often as they can
    try:
        with vqsort.Tracker() as t:
            workers = [threading.Thread(target=run, args=(t, s)) for s in seqs]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
    finally:
        sys.setswitchinterval(saved)
    assert failures == []


def test_a_frame_of_more_rows_than_a_frame_takes_is_refused(monkeypatch):
    # The record path counts each frame's rows in an int32: a count past it is refused, not
    # wrapped (the limit lowered here, so that the check is reached without 2**31 rows).
    import vqsort._tracker as tracker_module

    boxes = [[10 * i, 0, 10 * i + 8, 8] for i in range(6)]
    seq = np.array([[1, *b] for b in boxes[:5]] + [[3, *b] for b in boxes], dtype=np.int64)
    monkeypatch.setattr(tracker_module, "MAX_FRAME_ROWS", 5)
    with vqsort.Tracker() as t:
        with pytest.raises(ValueError, match=r"frame 3: 6 rows, more than the 5 one frame"):
            t.track_sequence(seq)
        assert t.next_uid == 1
