"""Frames the detector did not see, and the options of time, noise and recovery, through
vqsort.Tracker against the C interface driven directly: Tracker.predict and predict_raw against
vqsort_predict, track_sequence(detected=...) against update and predict frame by frame, and each
new option against the same option set in the C record."""

from __future__ import annotations

import ctypes
import math
from typing import Any, List, Optional

import numpy as np
import pytest

import vqsort
from vqsort import _library as L
from scenes import walkers

_RECORD_ROOM = L.MAX_TRACKS


class CTracker:
    """One handle of the C interface through ctypes alone: the plain reference the binding's
    results are held to."""

    def __init__(self, clib: ctypes.CDLL, preset: Optional[str] = None, **options: Any) -> None:
        vp, i32, u32 = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32
        clib.vqsort_options_init_sized.argtypes = [vp, u32]
        clib.vqsort_options_preset_sized.argtypes = [vp, ctypes.c_char_p, u32]
        clib.vqsort_options_preset_sized.restype = i32
        clib.vqsort_create.argtypes = [vp]
        clib.vqsort_create.restype = vp
        clib.vqsort_update.argtypes = [vp, vp, i32, vp, i32]
        clib.vqsort_predict.argtypes = [vp, vp, i32]
        clib.vqsort_destroy.argtypes = [vp]
        self.lib = clib
        opts = L.Options()
        if preset is None:
            clib.vqsort_options_init_sized(ctypes.byref(opts), ctypes.sizeof(opts))
        else:
            code = clib.vqsort_options_preset_sized(
                ctypes.byref(opts), preset.encode(), ctypes.sizeof(opts))
            assert code == 0
        for name, value in options.items():
            setattr(opts, name, value)
        self.handle = clib.vqsort_create(ctypes.byref(opts))
        assert self.handle, options
        self.out = (L.TrackRecord * _RECORD_ROOM)()

    def _records(self, m: int) -> np.ndarray:
        assert m >= 0, m
        return np.frombuffer(self.out, vqsort.TRACK_DTYPE)[:m].copy()

    def update(self, dets: np.ndarray) -> np.ndarray:
        n = len(dets)
        d = (L.Detection * max(n, 1))()
        for i, row in enumerate(dets):
            box = [float(v) for v in row[:5]]
            d[i].left, d[i].top, d[i].right, d[i].bottom, d[i].confidence = box
            d[i].class_id = int(row[5]) if len(row) > 5 else 0
        return self._records(self.lib.vqsort_update(self.handle, d, n, self.out, _RECORD_ROOM))

    def predict(self) -> np.ndarray:
        return self._records(self.lib.vqsort_predict(self.handle, self.out, _RECORD_ROOM))

    def close(self) -> None:
        self.lib.vqsort_destroy(self.handle)


def detector_frames(seed: int, frames: int, share: float) -> List[bool]:
    """Which frames the detector ran on: the first, and about `share` of the rest."""
    rng = np.random.default_rng(seed)
    return [True] + list(rng.random(frames - 1) < share)


def rows_of(recs: np.ndarray, predicted: bool) -> np.ndarray:
    """update's (M, 8) rows, or predict's (M, 9), built from records."""
    cols = [recs["left"], recs["top"], recs["right"], recs["bottom"], recs["uid"],
            recs["confidence"], recs["class_id"], recs["detection"]]
    if predicted:
        cols.append(recs["state"] & ~vqsort.PREDICTED)
    return np.column_stack(cols).astype(np.float64).reshape(len(recs), len(cols))


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal shapes and values bit for bit; records field by field (not their padding)."""
    if a.dtype.names is not None:
        return a.shape == b.shape and all(same_bits(a[f], b[f]) for f in a.dtype.names)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# Option sets: the defaults, motion, and each new option with what it needs beside it.
OPTION_SETS = {
    "defaults": {},
    "motion": dict(motion=True),
    "scaled noise": dict(motion=True, scaled_noise=True),
    "lifetime in seconds": dict(motion=True, frame_rate=10.0, max_age_seconds=0.5),
    "recovery in frames": dict(motion=True, recover_frames=12, recover_min_score=-0.5,
                               recover_size_ratio=2.0),
    "recovery in seconds": dict(frame_rate=25.0, recover_seconds=0.4),
    # The preset's floors (0.95, 0.97) lowered to suit the scene's confidences (0.3 to 1).
    "mot at 25 fps": dict(preset="mot", frame_rate=25.0, min_confidence=0.5,
                          start_confidence=0.6),
    "coasting and direction": dict(motion=True, coast_damping=0.8, direction_weight=0.4),
}


@pytest.mark.parametrize("name", sorted(OPTION_SETS))
def test_update_and_predict_are_the_c_interfaces_bit_for_bit(clib, name):
    options = dict(OPTION_SETS[name])
    frames = walkers(40, frames=160, objects=14, miss=0.2)
    detected = detector_frames(41, len(frames), 0.5)
    c = CTracker(clib, **options)
    listed = predicted = 0
    with vqsort.Tracker(**options) as fast, vqsort.Tracker(**options) as raw:
        for f, (dets, seen) in enumerate(zip(frames, detected)):
            if seen:
                want = c.update(dets)
                got_raw = raw.update_raw(dets)
                got = fast.update(dets)
                assert same_bits(got, rows_of(want, False)), f
            else:
                want = c.predict()
                got_raw = raw.predict_raw()
                got = fast.predict()
                assert same_bits(got, rows_of(want, True)), f
                assert (want["state"] & vqsort.PREDICTED).all() and (want["detection"] == -1).all()
                predicted += len(got)
            assert same_bits(got_raw, want), f
            listed += len(got)
        assert fast.next_uid == raw.next_uid
    c.close()
    assert listed > 250 and predicted > 100


# Each new option changes this scene's tracks (the C interface with it against without it), and
# the binding gives the C interface's tracks with it: an option the binding dropped or
# misplaced would give the tracks without it.
NEW_OPTIONS = {
    "scaled_noise": (dict(motion=True, scaled_noise=True), dict(motion=True)),
    "frame_rate, max_age_seconds": (dict(frame_rate=10.0, max_age_seconds=0.2), {}),
    "recover_frames": (dict(recover_frames=10, recover_min_score=-0.9,
                            recover_size_ratio=math.inf), {}),
    "recover_seconds": (dict(frame_rate=10.0, recover_seconds=1.0, recover_min_score=-0.9),
                        dict(frame_rate=10.0)),
    "recover_size_ratio": (dict(recover_frames=10, recover_min_score=-0.9,
                                recover_size_ratio=1.01),
                           dict(recover_frames=10, recover_min_score=-0.9)),
    "coast_damping": (dict(motion=True, coast_damping=0.5), dict(motion=True)),
    "direction_weight": (dict(motion=True, direction_weight=1.0), dict(motion=True)),
}


def _c_run(clib, frames, options) -> List[np.ndarray]:
    c = CTracker(clib, **options)
    try:
        return [c.update(d) for d in frames]
    finally:
        c.close()


@pytest.mark.parametrize("name", sorted(NEW_OPTIONS))
def test_each_new_option_reaches_the_tracker(clib, name):
    with_it, without = NEW_OPTIONS[name]
    frames = walkers(50, frames=200, objects=20, miss=0.35)
    want = _c_run(clib, frames, with_it)
    other = _c_run(clib, frames, without)
    assert any(not same_bits(a, b) for a, b in zip(want, other)), "the scene shows the option"
    with vqsort.Tracker(**with_it) as t:
        got = [t.update_raw(d) for d in frames]
        assert all(same_bits(a, b) for a, b in zip(got, want))
        for name_, value in with_it.items():
            assert t.options[name_] == np.float32(value)  # as the record holds it


@pytest.mark.parametrize("kwargs, message", [
    (dict(scaled_noise=True), "invalid or unsupported options"),  # needs motion
    (dict(scaled_noise=2, motion=True), "True or False"),
    (dict(frame_rate=-1.0), "invalid or unsupported options"),
    (dict(frame_rate=math.nan), "invalid or unsupported options"),
    (dict(frame_rate=1e39), "beyond a 32-bit float"),
    (dict(max_age_seconds=-0.5, frame_rate=10.0), "invalid or unsupported options"),
    (dict(recover_frames=-1), "invalid or unsupported options"),
    (dict(recover_frames=2.5), "must be a whole number"),
    (dict(recover_seconds=1e39), "beyond a 32-bit float"),
    (dict(recover_min_score=1.0, recover_frames=5), "invalid or unsupported options"),
    (dict(recover_size_ratio=0.5, recover_frames=5), "invalid or unsupported options"),
    (dict(coast_damping=0.5), "invalid or unsupported options"),  # needs motion
    (dict(coast_damping=0.0, motion=True), "invalid or unsupported options"),
    (dict(coast_damping=1.5, motion=True), "invalid or unsupported options"),
    (dict(direction_weight=0.5), "invalid or unsupported options"),  # needs motion
    (dict(direction_weight=-0.5, motion=True), "invalid or unsupported options"),
    (dict(direction_weight=math.nan, motion=True), "invalid or unsupported options"),
])
def test_new_options_are_range_checked(kwargs, message):
    with pytest.raises(ValueError, match=message):
        vqsort.Tracker(**kwargs)


def test_a_tentative_track_lives_through_predicted_frames_and_is_confirmed_after():
    box = np.array([[100.0, 100.0, 140.0, 180.0, 0.9]])
    with vqsort.Tracker(motion=True) as t:
        first = t.update_raw(box)
        assert first["state"].tolist() == [vqsort.TENTATIVE]
        p = t.predict()
        assert p.shape == (1, len(vqsort.PREDICT_COLUMNS))
        assert p[0, 4] == first["uid"][0] and p[0, 7] == -1 and p[0, 8] == vqsort.TENTATIVE
        assert t.predict_raw()["time_since_update"].tolist() == [2]
        # Confirmation counts frames with detections: the second and third boxes confirm it.
        assert t.update_raw(box + [2, 0, 2, 0, 0])["state"].tolist() == [vqsort.TENTATIVE]
        third = t.update_raw(box + [4, 0, 4, 0, 0])
        assert third["state"].tolist() == [vqsort.CONFIRMED]
        assert third["uid"].tolist() == first["uid"].tolist()
    with vqsort.Tracker() as t:
        # An update without detections is still a miss: the Tentative track is gone.
        t.update(box)
        t.update(None)
        assert len(t.predict()) == 0


def sequence_of(frames, detected) -> np.ndarray:
    """The (K, 6) rows of the detector's frames (frames from 1)."""
    parts = [np.column_stack([np.full(len(d), f), d]) for f, (d, seen)
             in enumerate(zip(frames, detected), 1) if seen and len(d)]
    return np.concatenate(parts) if parts else np.zeros((0, 6))


def per_frame(t: vqsort.Tracker, seq: np.ndarray, detected) -> np.ndarray:
    out = []
    for f, seen in enumerate(detected, 1):
        if seen:
            rows = np.flatnonzero(seq[:, 0] == f)
            tracks = t.update(seq[rows, 1:] if len(rows) else None)
            r = np.column_stack([np.full(len(tracks), f), tracks])
            r[:, 8] = rows[tracks[:, 7].astype(np.int64)]
        else:
            tracks = t.predict()
            r = np.column_stack([np.full(len(tracks), f), tracks[:, :8]])
        out.append(r)
    return np.concatenate(out) if out else np.zeros((0, 9))


@pytest.mark.parametrize("options, share, shuffle, dtype", [
    ({}, 0.5, False, np.float64),
    (dict(motion=True, confirm_hits=2), 0.34, True, np.float64),
    (dict(preset="mot", frame_rate=30.0, min_confidence=0.5, start_confidence=0.6), 0.5, True,
     np.float32),
    (dict(motion=True, scaled_noise=True, recover_frames=8), 0.25, False, np.int64),
])
def test_track_sequence_with_detected_is_update_and_predict_per_frame(options, share, shuffle,
                                                                      dtype):
    frames = walkers(60, frames=180, objects=16, miss=0.15)
    detected = detector_frames(61, len(frames) + 7, share)  # the last frames past the rows
    seq = sequence_of(frames + [np.empty((0, 5))] * 7, detected)
    if dtype == np.int64:
        seq = np.round(seq)
    given, order = seq.astype(dtype), np.arange(len(seq))
    if shuffle:
        order = np.argsort(-seq[:, 0], kind="stable")
        given = given[order]
    with vqsort.Tracker(**options) as each, vqsort.Tracker(**options) as whole:
        want = per_frame(each, seq.astype(dtype).astype(np.float64), detected)
        got = whole.track_sequence(given, detected=np.array(detected))
        assert got.shape == want.shape and len(got) > 200
        assert same_bits(got[:, :8], want[:, :8])
        source = got[:, 8].astype(np.int64)
        mapped = np.where(source >= 0, order[np.maximum(source, 0)], -1)
        assert np.array_equal(mapped, want[:, 8])
        assert (got[:, 8] == -1).sum() > 50
        assert whole.next_uid == each.next_uid
        # Every frame detected: the same as without the flags.
        again = sequence_of(frames[:20], [True] * 20)
        assert same_bits(whole.track_sequence(again, detected=[True] * 20),
                         each.track_sequence(again, length=20))


@pytest.mark.parametrize("spoil, detected, length, message", [
    (None, [True, False, True], 4, r"length is 4 but detected holds 3 frames"),
    (None, [[True, False]], None, r"detected must be a 1-D array of booleans.*shape \(1, 2\)"),
    (None, [1, 0, 1], None, r"detected must be a 1-D array of booleans.*dtype int"),
    ((1, 0, 2.0), [True, False, True], None,
     r"row 1: frame 2 has detections but detected\[1\] is False"),
    ((2, 0, 5.0), [True, False, True], None, r"row 2: frame 5 is past the 3 frames of detected"),
    ((0, 0, 0.5), [True, False, True], None, r"row 0: frame is 0\.5"),
    ((0, 5, math.nan), [True, False, True], None, r"row 0 \(frame 1\): confidence is NaN"),
])
def test_track_sequence_with_detected_refuses_and_changes_nothing(spoil, detected, length,
                                                                   message):
    seq = np.array([[1, 0, 0, 10, 10, 0.9], [1, 50, 0, 60, 10, 0.9], [3, 1, 0, 11, 10, 0.9]])
    if spoil is not None:
        seq[spoil[0], spoil[1]] = spoil[2]
    with vqsort.Tracker() as t:
        t.update([[0, 0, 10, 10]])
        with pytest.raises(ValueError, match=message):
            t.track_sequence(seq, detected=detected, length=length)
        assert t.next_uid == 2
        assert len(t.predict()) == 1
