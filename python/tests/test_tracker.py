"""vqsort.Tracker through its public API: what a frame returns, uids, options, the handle's life,
silence and threads."""

from __future__ import annotations

import copy
import ctypes
import gc
import math
import pickle
import re
import threading

import numpy as np
import pytest

import vqsort
from scenes import run, walkers

E_OPTIONS = -5


def with_classes(frames, seed=5):
    rng = np.random.default_rng(seed)
    return [np.column_stack([d, rng.integers(-3, 40, len(d))]) for d in frames]


def test_each_row_is_its_detection_bit_for_bit():
    frames = with_classes(walkers(1, frames=80, objects=10))
    with vqsort.Tracker() as tracker:
        started = 0
        for dets in frames:
            out = tracker.update(dets)
            assert out.dtype == np.float64 and out.shape == (len(out), 8)
            idx = out[:, 7].astype(np.int64)
            assert np.array_equal(idx, out[:, 7]) and len(set(idx)) == len(idx)
            src = dets[idx]
            # The box, confidence and class are the detection's own, as float32 values.
            assert np.array_equal(out[:, :4], src[:, :4].astype(np.float32).astype(np.float64))
            assert np.array_equal(out[:, 5], src[:, 4].astype(np.float32).astype(np.float64))
            assert np.array_equal(out[:, 6], src[:, 5])
            # Until 100 tracks have been started, every detection pairs or starts a track.
            if started + len(dets) <= vqsort.MAX_TRACKS:
                assert sorted(idx) == list(range(len(dets)))
            started = int(out[:, 4].max(initial=started))


def test_raw_records_agree_with_the_rows():
    frames = with_classes(walkers(2, frames=50))
    with vqsort.Tracker() as a, vqsort.Tracker() as b:
        for dets in frames:
            rows, raw = a.update(dets), b.update_raw(dets)
            assert raw.dtype == vqsort.TRACK_DTYPE and len(raw) == len(rows)
            for k, name in enumerate(("left", "top", "right", "bottom")):
                assert np.array_equal(raw[name], rows[:, k])
                assert np.array_equal(raw["filtered"][:, k], rows[:, k])  # no motion model
            assert np.array_equal(raw["uid"], rows[:, 4])
            assert np.array_equal(raw["confidence"], rows[:, 5])
            assert np.array_equal(raw["class_id"], rows[:, 6])
            assert np.array_equal(raw["detection"], rows[:, 7])
            assert np.all(np.diff(raw["slot"]) > 0)  # slot order
            assert np.all(raw["time_since_update"] == 0)
            assert set(raw["state"]) <= {vqsort.CONFIRMED, vqsort.TENTATIVE}


def test_a_track_record_over_its_first_frames():
    box = np.array([[100.0, 100.0, 140.0, 180.0, 0.9]])
    with vqsort.Tracker() as tracker:
        recs = [tracker.update_raw(box + [2 * f, 0, 2 * f, 0, 0])[0] for f in range(5)]
    assert [int(r["hits"]) for r in recs] == [1, 2, 3, 4, 5]
    assert [int(r["state"]) for r in recs] == [vqsort.TENTATIVE] * 2 + [vqsort.CONFIRMED] * 3
    assert {int(r["uid"]) for r in recs} == {1}
    assert {int(r["slot"]) for r in recs} == {0}


def churn(frame: int, count: int, offset: float = 0.0) -> np.ndarray:
    """`count` boxes that overlap nothing of any other frame: each starts a track, and the
    tracks of the frame before, missed, are dropped."""
    x = 1000.0 * frame + 60.0 * np.arange(count) + offset
    return np.column_stack([x, np.zeros(count), x + 50, np.full(count, 50.0), np.ones(count)])


@pytest.mark.parametrize("first_uid", [1, 0, 2**40])
def test_uids_run_on_across_the_ring_and_restart_after_reset(first_uid):
    per_frame = 5  # divides the ring: every frame starts at a slot that is a multiple of 5
    frames = 3 * vqsort.MAX_TRACKS // per_frame
    with vqsort.Tracker(first_uid=first_uid) as tracker:
        assert tracker.next_uid == first_uid
        for f in range(frames):
            raw = tracker.update_raw(churn(f, per_frame))
            uids = [first_uid + per_frame * f + k for k in range(per_frame)]
            assert raw["uid"].tolist() == uids
            assert raw["slot"].tolist() == [(u - first_uid) % vqsort.MAX_TRACKS for u in uids]
            assert np.array_equal(tracker.update_raw(churn(f, per_frame))["uid"], raw["uid"])
        assert tracker.next_uid == first_uid + frames * per_frame
        tracker.reset()
        assert tracker.next_uid == first_uid
        raw = tracker.update_raw(churn(0, 3))
        assert raw["uid"].tolist() == [first_uid, first_uid + 1, first_uid + 2]
        assert raw["slot"].tolist() == [0, 1, 2]


def test_a_live_track_keeps_its_uid_while_the_ring_turns_and_new_uids_only_rise():
    person = np.array([[300.0, -500.0, 340.0, -420.0, 1.0]])
    seen = {}
    highest = 0
    with vqsort.Tracker() as tracker:
        for f in range(60):
            out = tracker.update(np.vstack([person, churn(f, 4, offset=5000.0)]))
            uids = out[:, 4].astype(int).tolist()
            assert len(set(uids)) == len(uids)
            for u in uids:
                if u not in seen:
                    assert u > highest
                    highest = u
                    seen[u] = f
            mine = out[out[:, 7] == 0]
            if f < 20:  # before the ring comes round to the person's slot
                assert mine[:, 4].tolist() == [1.0]
    assert highest == len(seen) >= 60 * 4


def test_min_confidence_drops_detections_below_it():
    dets = churn(0, 5)
    dets[:, 4] = [0.2, 0.5, 0.7, 0.49999, 1.0]
    with vqsort.Tracker(min_confidence=0.5) as tracker:
        out = tracker.update(dets)
    assert out[:, 7].tolist() == [1.0, 2.0, 4.0]
    assert out[:, 4].tolist() == [1.0, 2.0, 3.0]


def test_above_the_cap_the_most_confident_are_tracked_in_their_order():
    n = 137
    dets = churn(0, n)
    rng = np.random.default_rng(3)
    conf = rng.choice([0.25, 0.5, 0.75, 0.9, 0.95], n) + rng.choice([0.0, 1e-9], n)
    dets[:, 4] = conf
    # The tracker compares confidences as float32; among equals the earlier row wins.
    c32 = conf.astype(np.float32)
    order = sorted(range(n), key=lambda i: (-c32[i], i))
    kept = sorted(order[: vqsort.MAX_DETECTIONS])
    with vqsort.Tracker() as tracker:
        out = tracker.update(dets)
    assert out[:, 7].astype(int).tolist() == kept
    assert np.array_equal(out[:, 0], dets[kept, 0])


REFUSED_OPTIONS = [
    (dict(max_age=0), "strerror"),
    (dict(max_age=vqsort.MAX_AGE_MAX + 1), "strerror"),
    (dict(confirm_hits=0), "strerror"),
    (dict(confirm_hits=vqsort.CONFIRM_HITS_MAX + 1), "strerror"),
    (dict(min_confidence=math.nan), "strerror"),
    (dict(quiet=2), "option quiet must be True or False, got 2"),
    (dict(class_aware="yes"), "option class_aware must be True or False, got 'yes'"),
    (dict(first_uid=-1), "option first_uid must be from 0 to 2**64 - 1, got -1"),
    (dict(first_uid=2**64), "option first_uid must be from 0 to 2**64 - 1"),
    (dict(max_age=2.5), "option max_age must be a whole number, got 2.5"),
    (dict(max_age=True), "option max_age must be a whole number, got True"),
    (dict(confirm_hits=2**31), "option confirm_hits is out of range"),
    (dict(min_confidence="0.5"), "option min_confidence must be a number, got '0.5'"),
    (dict(min_confidence=10**400), "option min_confidence is out of range"),
    (dict(max_age=10**400), "option max_age is out of range"),
    (dict(first_uid=10**400), "option first_uid must be from 0 to 2**64 - 1"),
]


@pytest.mark.parametrize("options,message", REFUSED_OPTIONS)
def test_refused_options(options, message, strerror):
    with pytest.raises(ValueError) as e:
        vqsort.Tracker(**options)
    if message == "strerror":
        # The library's own message, and the option that was given.
        assert strerror(E_OPTIONS) in str(e.value)
        name, value = next(iter(options.items()))
        assert f"{name}={value!r}" in str(e.value)
    else:
        assert message in str(e.value)


def walk(frame: int, cls: int = 0) -> np.ndarray:
    return np.array([[100.0 + 3 * frame, 100.0, 140.0 + 3 * frame, 180.0, 0.9, cls]])


def summary(recs):
    return [[(int(r["uid"]), int(r["state"]), int(r["hits"])) for r in frame] for frame in recs]


# One box walking right; each scene shows one option at work, against the same scene with the
# defaults.
OPTION_SCENES = {
    # Confirmed from its first box.
    "confirm_hits": (dict(confirm_hits=1), [walk(0), walk(1)],
                     [[(1, 0, 1)], [(1, 0, 2)]], [[(1, 1, 1)], [(1, 1, 2)]]),
    # Two frames unseen are one more than a max_age of 1: the box comes back as a new track.
    "max_age": (dict(max_age=1), [walk(0), walk(1), walk(2), None, None, walk(5)],
                [[(1, 1, 1)], [(1, 1, 2)], [(1, 0, 3)], [], [], [(2, 1, 1)]],
                [[(1, 1, 1)], [(1, 1, 2)], [(1, 0, 3)], [], [], [(1, 0, 4)]]),
    # A box of another class is another object.
    "class_aware": (dict(class_aware=True), [walk(0), walk(1, cls=4)],
                    [[(1, 1, 1)], [(2, 1, 1)]], [[(1, 1, 1)], [(1, 1, 2)]]),
}


@pytest.mark.parametrize("name", sorted(OPTION_SCENES))
def test_each_tracking_option_reaches_the_tracker(name):
    options, frames, with_option, by_default = OPTION_SCENES[name]
    with vqsort.Tracker(**options) as t, vqsort.Tracker() as d:
        assert summary([t.update_raw(f) for f in frames]) == with_option
        assert summary([d.update_raw(f) for f in frames]) == by_default


def test_motion_gives_filtered_boxes_and_keeps_the_detections_own():
    frames = [walk(f) for f in range(6)]
    with vqsort.Tracker(motion=True) as t:
        recs = [t.update_raw(f)[0] for f in frames]
    boxes = np.array([[r[k] for k in ("left", "top", "right", "bottom")] for r in recs])
    assert np.array_equal(boxes, np.array([f[0, :4] for f in frames], np.float32))
    filtered = np.array([r["filtered"] for r in recs])
    assert np.array_equal(filtered[0], boxes[0])
    assert not np.array_equal(filtered[1:], boxes[1:])
    assert np.all(np.abs(filtered - boxes) < 1.0)  # close to the boxes it follows


def test_unknown_option_and_positional_arguments_are_type_errors():
    with pytest.raises(TypeError):
        vqsort.Tracker(max_ages=3)
    with pytest.raises(TypeError):
        vqsort.Tracker(5)


def test_defaults_come_from_the_library():
    with vqsort.Tracker() as t:
        assert t.options == dict(
            first_uid=1, quiet=True, motion=False, max_age=30, confirm_hits=3,
            class_aware=False, min_confidence=-math.inf, cascade=True, min_score=0.0,
            low_confidence=math.inf, start_confidence=-math.inf, frame_rate=0.0,
            max_age_seconds=0.0, scaled_noise=False, recover_frames=0, recover_seconds=0.0,
            recover_min_score=0.0, recover_size_ratio=1.5, coast_damping=1.0,
            direction_weight=0.0,
        )
    with vqsort.Tracker(first_uid=7, min_confidence=0.25, quiet=False, max_age=30) as t:
        assert t.options["first_uid"] == 7 and t.options["min_confidence"] == 0.25
        assert t.options["quiet"] is False


CALLS = [
    ("update", lambda t: t.update([[0, 0, 1, 1]])),
    ("update_raw", lambda t: t.update_raw(None)),
    ("reset", lambda t: t.reset()),
    ("next_uid", lambda t: t.next_uid),
    ("with", lambda t: t.__enter__()),
]


@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_a_closed_tracker_refuses_every_call(name, call):
    t = vqsort.Tracker()
    t.update(churn(0, 2))
    t.close()
    assert t.closed
    with pytest.raises(ValueError, match="the tracker is closed"):
        call(t)
    t.close()  # twice is harmless
    assert "closed" in repr(t)


COPIES = [
    ("copy.copy", copy.copy),
    ("copy.deepcopy", copy.deepcopy),
    ("copy.deepcopy of a list", lambda t: copy.deepcopy([t])),
] + [(f"pickle protocol {p}", lambda t, p=p: pickle.dumps(t, protocol=p))
     for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("how", [c[1] for c in COPIES], ids=[c[0] for c in COPIES])
def test_a_tracker_is_never_copied_and_says_how_to_make_another(how):
    # A copy would share the native handle: closing one would leave the other on freed memory.
    with vqsort.Tracker(max_age=7, first_uid=40) as t:
        t.update(churn(0, 3))
        with pytest.raises(TypeError, match=r"build a new Tracker with the same options"):
            how(t)
        t.update(churn(1, 3))  # the original is untouched
        with vqsort.Tracker(**t.options) as twin:
            assert twin.options == t.options and twin.next_uid == 40
    with pytest.raises(TypeError):
        how(t)  # closed: refused the same way


def test_the_with_block_closes_on_exit_and_on_error():
    with vqsort.Tracker() as t:
        assert not t.closed
    assert t.closed
    with pytest.raises(KeyError):
        with vqsort.Tracker() as t2:
            raise KeyError("boom")
    assert t2.closed


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20


def test_dropped_trackers_release_their_handles():
    # A handle holds its whole track pool (about 150 KiB): unreleased, thousands of dropped
    # trackers would take hundreds of MiB.
    for _ in range(50):
        vqsort.Tracker().update(churn(0, 3))
    gc.collect()
    before = resident_mib()
    for _ in range(3000):
        t = vqsort.Tracker()
        t.update(churn(0, 3))
        t = None
    gc.collect()
    assert resident_mib() - before < 64


def test_silent_on_both_file_descriptors(capfd):
    libc = ctypes.CDLL(None)
    with vqsort.Tracker() as t:
        run(t, walkers(4, frames=40))
        t.update(np.zeros((200, 5)))
        with pytest.raises(ValueError):
            t.update([[0, 0, 1, 1, math.nan]])
        t.reset()
        t.update(churn(0, 3))
    vqsort.Tracker(first_uid=3).update(None)  # released by the collector
    gc.collect()
    with pytest.raises(ValueError):
        vqsort.Tracker(max_age=0)
    libc.fflush(None)
    assert capfd.readouterr() == ("", "")
    # The same capture sees what a talking tracker writes.
    with vqsort.Tracker(quiet=False) as t:
        t.update(churn(0, 3))
    libc.fflush(None)
    out, err = capfd.readouterr()
    assert out or err


def test_one_tracker_shared_by_threads_serves_each_call_whole():
    errors = []
    tracker = vqsort.Tracker()

    def worker(k: int) -> None:
        # Each thread's boxes lie in a region of their own, so a row from another thread's
        # frame (a torn call) is recognisable.
        base = walkers(10 + k, frames=200, objects=12)
        for dets in base:
            dets = dets + [10000.0 * k, 0, 10000.0 * k, 0, 0]
            out = tracker.update(dets)
            idx = out[:, 7].astype(int)
            if len(out) and (idx.max() >= len(dets) or not np.array_equal(
                out[:, :4], dets[idx, :4].astype(np.float32))):
                errors.append(k)
                return

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    tracker.close()
    assert errors == []


def test_version_is_the_library_version(clib):
    clib.vqsort_version.restype = ctypes.c_char_p
    assert vqsort.__version__ == clib.vqsort_version().decode()
    assert re.fullmatch(r"\d+\.\d+\.\d+", vqsort.__version__)
