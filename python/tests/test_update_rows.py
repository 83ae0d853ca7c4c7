"""Tracker.update's fast path (C-contiguous float64 rows through vqsort_update_rows) against the
records of update_raw and against update's general path, value for value and refusal for
refusal."""

from __future__ import annotations

from typing import Any, Callable, List

import numpy as np
import pytest

import vqsort

from scenes import walkers


def _from_records(r: np.ndarray) -> np.ndarray:
    """update's (M, 8) result built from update_raw's records."""
    return np.column_stack(
        [r["left"], r["top"], r["right"], r["bottom"], r["uid"], r["confidence"],
         r["class_id"], r["detection"]]
    ).astype(np.float64).reshape(-1, 8)


def _frames(seed: int, width: int) -> List[np.ndarray]:
    """Walkers as (N, width) float64 rows, with values float32 cannot hold exactly, values beyond
    float32, NaN coordinates, whole int32 classes and frames past the 100-detection cap."""
    rng = np.random.default_rng(seed)
    out = []
    for f, d in enumerate(walkers(seed, frames=120, objects=12)):
        d = np.column_stack([d, rng.integers(-3, 3, len(d))]).astype(np.float64)
        d[:, :4] += rng.choice([0.0, 1e-9, 3e-6], d[:, :4].shape)
        d[:, 4] = np.round(d[:, 4] * 4) / 4  # ties at the cap
        if f % 17 == 5:
            crowd = rng.uniform(0, 600, (130, 6))
            crowd[:, 2:4] = crowd[:, 0:2] + 20.5
            crowd[:, 4] = rng.integers(0, 4, 130) / 4
            crowd[:, 5] = 2**31 - 1
            d = np.vstack([d, crowd])
        if f % 23 == 7 and len(d):
            d[0, 2] = 1e300  # an infinity as float32
            d[-1, 1] = np.nan
        out.append(np.ascontiguousarray(d[:, :width]))
    return out


class _Counted:
    """vqsort_update_rows wrapped to count the calls update makes of it."""

    def __init__(self, fn: Callable[..., int]) -> None:
        self.fn, self.calls = fn, 0

    def __call__(self, *args: Any) -> int:
        self.calls += 1
        return self.fn(*args)


@pytest.mark.parametrize("width", [4, 5, 6])
@pytest.mark.parametrize("options", [{}, {"min_confidence": 0.5, "motion": True},
                                     {"class_aware": True, "max_age": 3}])
def test_fast_path_is_update_raw_and_the_general_path_bit_for_bit(width, options):
    fast, raw, general = (vqsort.Tracker(**options) for _ in range(3))
    assert fast._update_rows_fn is not None, "the built library has vqsort_update_rows"
    counted = fast._update_rows_fn = _Counted(fast._update_rows_fn)
    listed = 0
    for f, d in enumerate(_frames(7 + width, width)):
        got = fast.update(d)
        want = _from_records(raw.update_raw(d))
        slow = general.update(d.tolist())  # a list: the general path
        assert got.dtype == np.float64 and got.shape == want.shape, f
        assert got.flags.owndata and got.flags.c_contiguous, f
        assert got.view(np.uint64).tobytes() == want.view(np.uint64).tobytes(), f
        assert got.view(np.uint64).tobytes() == slow.view(np.uint64).tobytes(), f
        listed += len(got)
    assert counted.calls == f + 1
    assert listed > 500
    assert fast.next_uid == raw.next_uid == general.next_uid


@pytest.mark.parametrize(
    "bad, message",
    [
        ((1, 4, np.nan), "detection 1: confidence is NaN"),
        ((0, 5, 0.5), "detection 0: class is 0.5"),
        ((1, 5, 2.0**31), "detection 1: class is 2147483648.0"),
        ((1, 5, np.inf), "detection 1: class is inf"),
    ],
)
def test_refusals_are_the_general_paths_and_change_nothing(bad, message):
    good = np.array([[0, 0, 10, 10, 0.9, 1], [50, 50, 60, 60, 0.8, 2]], dtype=np.float64)
    spoilt = good.copy()
    spoilt[bad[0], bad[1]] = bad[2]
    fast, twin = vqsort.Tracker(), vqsort.Tracker()
    fast.update(good)
    twin.update(good)
    with pytest.raises(ValueError) as fast_error:
        fast.update(spoilt)
    with pytest.raises(ValueError) as general_error:
        twin.update(np.asfortranarray(spoilt))
    assert str(fast_error.value) == str(general_error.value)
    assert str(fast_error.value).startswith(message)
    assert fast.next_uid == twin.next_uid
    np.testing.assert_array_equal(fast.update(good), twin.update(good))


@pytest.mark.parametrize(
    "rows, dtype, kind",
    [
        (2**32 + 3, np.float64, np.ndarray),  # the fast path; an int of the count would be 3
        (2**31, np.float64, np.ndarray),  # the fast path; an int of the count would be negative
        (2**32 - 1, np.float64, np.ndarray),
        (2**32 + 3, np.float64, np.memmap),  # the general path (an ndarray subclass)
        (2**31, np.float32, np.ndarray),  # the general path
    ],
)
def test_more_rows_than_a_frame_takes_are_refused_before_any_is_read(tmp_path, rows, dtype,
                                                                     kind):
    # A sparse file mapped as the rows: no memory is needed until a row is read. Removed at
    # the end, so that no file of that apparent size stays behind.
    path = tmp_path / "rows"
    mapped = np.memmap(path, dtype=dtype, mode="w+", shape=(rows, 4))
    try:
        big = mapped if kind is np.memmap else np.asarray(mapped)
        assert type(big) is kind and big.flags.c_contiguous
        with vqsort.Tracker() as t:
            t.update([[0, 0, 10, 10]])
            with pytest.raises(ValueError, match=rf"detections: {rows} rows, more than the "
                                                 rf"{2**31 - 1} one frame takes"):
                t.update(big)
            assert t.next_uid == 2
            np.testing.assert_array_equal(t.update([[0, 0, 10, 10]])[:, 4], [1])
        del big
    finally:
        del mapped
        path.unlink()
