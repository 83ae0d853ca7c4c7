"""The library's presets and the newer tracking options through vqsort.Tracker: the same values
as the C table and the tool's --preset, the same frames as the options spelled out, overrides,
and the range checks."""

from __future__ import annotations

import ctypes
import math
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vqsort
from vqsort import _library as L
from scenes import run, walkers

TRACKING_FIELDS = (
    "motion", "max_age", "confirm_hits", "class_aware", "min_confidence", "cascade",
    "min_score", "low_confidence", "start_confidence", "frame_rate", "max_age_seconds",
    "scaled_noise", "recover_frames", "recover_seconds", "recover_min_score", "recover_size_ratio",
    "coast_damping", "direction_weight",
)


def c_preset(clib, name):
    """The preset as the C interface fills a vqsort_options, field by field (the header's
    vqsort_options_preset: the sized call with the record's size)."""
    clib.vqsort_options_preset_sized.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
    clib.vqsort_options_preset_sized.restype = ctypes.c_int
    opts = L.Options()
    assert clib.vqsort_options_preset_sized(
        ctypes.byref(opts), name.encode(), ctypes.sizeof(opts)) == 0
    return {f: getattr(opts, f) for f in TRACKING_FIELDS}


def test_names_are_the_librarys():
    assert vqsort.preset_names() == ("default", "mot", "general")


@pytest.mark.parametrize("name", ["default", "mot", "general"])
def test_preset_options_are_the_c_table(clib, name):
    want = c_preset(clib, name)
    with vqsort.Tracker(preset=name) as t:
        got = {f: t.options[f] for f in TRACKING_FIELDS}
    assert got == {f: (bool(v) if f in ("motion", "class_aware", "cascade", "scaled_noise") else v)
                   for f, v in want.items()}
    if name == "default":
        with vqsort.Tracker() as plain:
            assert {f: plain.options[f] for f in TRACKING_FIELDS} == got


@pytest.mark.parametrize("name", ["mot", "general"])
def test_preset_tracks_as_its_options_spelled_out(clib, name):
    spelled = c_preset(clib, name)
    frames = walkers(31, frames=120, objects=12, miss=0.2)
    # Confidences spread over the floors, so that every rule of the preset takes part.
    rng = np.random.default_rng(3)
    for d in frames:
        d[:, 4] = rng.uniform(0.3, 1.0, len(d))
    kwargs = {f: (bool(v) if f in ("motion", "class_aware", "cascade", "scaled_noise") else v)
              for f, v in spelled.items()}
    with vqsort.Tracker(preset=name) as a, vqsort.Tracker(**kwargs) as b:
        for x, y in zip(run(a, frames), run(b, frames)):
            assert np.array_equal(x, y)


def test_options_given_with_a_preset_override_it(clib):
    mot = c_preset(clib, "mot")
    with vqsort.Tracker(preset="mot", min_score=0.3, cascade=True, first_uid=9) as t:
        assert t.options["min_score"] == pytest.approx(0.3)
        assert t.options["cascade"] is True
        assert t.options["first_uid"] == 9
        for f in ("motion", "confirm_hits", "min_confidence", "low_confidence"):
            assert t.options[f] == (bool(mot[f]) if f == "motion" else mot[f])


@pytest.mark.parametrize("bad", ["", "MOT", "fast", "mot "])
def test_unknown_preset_names_the_known_ones(bad):
    with pytest.raises(ValueError, match="unknown preset .*'default', 'mot', 'general'"):
        vqsort.Tracker(preset=bad)
    with pytest.raises(ValueError, match="preset must be a name"):
        vqsort.Tracker(preset=1)


@pytest.mark.parametrize("kwargs", [
    dict(min_score=1.0),
    dict(min_score=-0.01),
    dict(min_score=math.nan),
    dict(cascade=2),
    dict(low_confidence=0.3),  # no min_confidence above it
    dict(low_confidence=0.6, min_confidence=0.6),
    dict(low_confidence=math.nan, min_confidence=0.6),
    dict(start_confidence=math.nan),
])
def test_new_options_are_range_checked(kwargs):
    with pytest.raises(ValueError, match="invalid or unsupported options|True or False"):
        vqsort.Tracker(**kwargs)


def test_low_confidence_detection_continues_but_never_starts():
    box = [10.0, 10.0, 50.0, 90.0]
    with vqsort.Tracker(min_confidence=0.6, low_confidence=0.2, confirm_hits=2) as t:
        # Alone, a low-confidence box starts nothing.
        assert len(t.update([box + [0.3]])) == 0
        first = t.update([box + [0.9]])
        t.update([box + [0.9]])  # Confirmed now
        kept = t.update([box + [0.3]])
        assert len(kept) == 1 and kept[0, 4] == first[0, 4]
        assert len(t.update([box + [0.1]])) == 0  # below both floors: dropped


def test_tool_presets_set_the_library_presets(clib, tool):
    """vqsort-track --help lists, for each preset, the options it sets: the library's values."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    lines = text.split("\nPresets (")[1].splitlines()
    flags = {"--motion": "motion", "--max-age": "max_age", "--confirm-hits": "confirm_hits",
             "--min-conf": "min_confidence", "--cascade": "cascade", "--min-score": "min_score",
             "--low-conf": "low_confidence", "--start-conf": "start_confidence",
             "--frame-rate": "frame_rate", "--max-age-s": "max_age_seconds",
             "--recover": "recover_frames", "--recover-s": "recover_seconds",
             "--recover-score": "recover_min_score", "--recover-ratio": "recover_size_ratio",
             "--coast-damping": "coast_damping", "--direction": "direction_weight"}
    for name in vqsort.preset_names():
        line = next(x for x in lines if x.split() and x.split()[0] == name)
        words = line.split()[1:]
        with vqsort.Tracker() as d:
            seen = {f: d.options[f] for f in TRACKING_FIELDS}
        for i, w in enumerate(words):
            if w == "--motion":
                seen["motion"] = True
            elif w == "--scaled-noise":
                seen["scaled_noise"] = True
            elif w in flags:
                seen[flags[w]] = float(words[i + 1])
        want = c_preset(clib, name)
        for f in TRACKING_FIELDS:
            assert seen[f] == pytest.approx(want[f]), (name, f)


def test_general_keeps_ids_on_generated_crossings(tool, tmp_path):
    """bench/crossing_scenes.py writes the same scene for the same seed, and on it the general
    preset keeps far more identities than the defaults (the scenes it was tuned on)."""
    import json
    import sys

    gen = Path(__file__).resolve().parents[2] / "bench" / "crossing_scenes.py"
    for out in ("a", "b"):
        subprocess.run([sys.executable, str(gen), str(tmp_path / out), "--scenes", "1",
                        "--frames", "200", "--objects", "20", "--seed", "7"], check=True)
    det = (tmp_path / "a" / "crossing-01" / "det" / "det.txt").read_bytes()
    assert det == (tmp_path / "b" / "crossing-01" / "det" / "det.txt").read_bytes()
    assert len(det.splitlines()) > 1000
    scores = {}
    for preset in ("default", "general"):
        subprocess.run([tool, "--mot-root", str(tmp_path / "a"), "--out", str(tmp_path / preset),
                        "--metrics-json", str(tmp_path / f"{preset}.json"), "--preset", preset],
                       check=True, capture_output=True)
        scores[preset] = json.loads((tmp_path / f"{preset}.json").read_text())["overall"]
    assert scores["general"]["IDF1"] > scores["default"]["IDF1"] + 10
    assert scores["general"]["IDs"] < scores["default"]["IDs"] / 2


# Every float option of the record, and values at the edge of a C float.
FLOAT_OPTIONS = ("min_confidence", "min_score", "low_confidence", "start_confidence")
_EDGE = float(2**128 - 2**103)  # the first double that rounds to a float infinity


@pytest.mark.parametrize("name", FLOAT_OPTIONS)
@pytest.mark.parametrize("value", [1e39, -1e39, _EDGE, -_EDGE, np.float64(1e39), 10**39,
                                   np.longdouble(10) ** 400])
@pytest.mark.parametrize("preset", [None, "mot"])
def test_float_options_beyond_a_c_float_are_refused_not_taken_as_off(name, value, preset):
    with pytest.raises(ValueError, match=rf"option {name} is out of range: .* is beyond a "
                                         r"32-bit float \(largest 3\.4028234663852886e\+38\)"):
        vqsort.Tracker(**{name: value}, preset=preset)


def test_float_options_up_to_the_largest_c_float_are_taken_as_that_float():
    below = float(np.nextafter(_EDGE, 0))  # rounds down to the largest float
    largest = float(np.finfo(np.float32).max)
    with vqsort.Tracker(start_confidence=below) as t:
        assert t.options["start_confidence"] == largest
        assert len(t.update([[0, 0, 10, 10, 1.0]])) == 0  # no box is that confident
    with vqsort.Tracker(min_confidence=-below) as t:
        assert t.options["min_confidence"] == -largest
    # Infinities are the options' own "no limit" and stay accepted.
    with vqsort.Tracker(low_confidence=math.inf, min_confidence=-math.inf,
                        start_confidence=-math.inf) as t:
        assert t.options["low_confidence"] == math.inf
