"""vqsort-video: the pipeline with a scripted detector (tracking, drawing, outputs, bad input),
then on a clip of the sample video with OpenCV's people detector (the outputs decode, the tool
re-runs det.txt into result.txt, the replay of det.txt gives the detector run's result)."""

from __future__ import annotations

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2", reason="OpenCV for Python is missing (apt-get install python3-opencv)")

import vqsort  # noqa: E402
from vqsort import mot, video  # noqa: E402
from vqsort.video_detect import as_boxes, non_max_suppression  # noqa: E402
from vqsort.video_draw import COAST_FRAMES, TrackPainter, colour  # noqa: E402
from vqsort.video_sample import SampleUnavailable, fetch_sample  # noqa: E402

PYTHON_DIR = Path(vqsort.__file__).resolve().parents[1]
# Frames of the sample video that the clip keeps.
CLIP_FRAMES = 60

# The scripted scene: a small grey video and people walking in straight lines.
SCENE_SIZE = (320, 240)
SCENE_FRAMES = 30
# Frames (1-based) in which walker 1 is not detected: long enough to be drawn predicted, short
# enough to be paired again afterwards.
MISSED = range(12, 15)
FALSE_ALARM_FRAME = 8


def walker_box(k: int, frame: int):
    x = 20.0 + 60 * k + 3.0 * frame
    y = 40.0 + 50 * k + 1.0 * frame
    return [x, y, x + 24.0, y + 60.0]


class ScriptedDetector:
    """Three walkers, walker 1 missed in MISSED, one false alarm for a single frame. Counts its
    calls (the pipeline calls it once per frame, in order) and records the frames' shapes."""

    name = "scripted"

    def __init__(self):
        self.calls = 0
        self.shapes = []

    def boxes(self, frame: int) -> np.ndarray:
        rows = [walker_box(k, frame) + [0.9 - 0.1 * k] for k in range(3)
                if not (k == 1 and frame in MISSED)]
        if frame == FALSE_ALARM_FRAME:
            rows.append([250.0, 10.0, 270.0, 30.0, 0.5])
        return np.array(rows)

    def __call__(self, img):
        self.calls += 1
        self.shapes.append(img.shape)
        return self.boxes(self.calls)


def write_video(path: Path, frames: int, size=SCENE_SIZE, fps=10.0) -> Path:
    w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"XVID"), fps, size)
    assert w.isOpened()
    rng = np.random.default_rng(7)
    for _ in range(frames):
        w.write(rng.integers(90, 110, (size[1], size[0], 3), dtype=np.uint8))
    w.release()
    return path


def decoded_frames(path: Path):
    cap = cv2.VideoCapture(str(path))
    shapes = []
    while True:
        ok, img = cap.read()
        if not ok:
            break
        shapes.append(img.shape)
    return shapes


def run_cli(*args, env=None, timeout=120):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([sys.executable, "-m", "vqsort.video", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=e)


def tool_result(tool: str, det: Path, args, tmp: Path) -> bytes:
    out = tmp / "tool-result.txt"
    done = subprocess.run([tool, "--det", str(det), "--out", str(out), *args],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return out.read_bytes()


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    return write_video(tmp_path_factory.mktemp("scene") / "scene.avi", SCENE_FRAMES)


@pytest.fixture(scope="module")
def scripted_run(scene, tmp_path_factory):
    det = ScriptedDetector()
    out = tmp_path_factory.mktemp("scripted")
    summary = video.run(str(scene), str(out), detector=det, stderr=open(os.devnull, "w"))
    return det, out, summary


# -- the scripted detector: tracking, result rows, drawing -----------------------------------


def test_each_frame_goes_to_the_detector_once_and_the_outputs_have_every_frame(scripted_run):
    det, out, summary = scripted_run
    assert det.calls == SCENE_FRAMES
    assert set(det.shapes) == {(SCENE_SIZE[1], SCENE_SIZE[0], 3)}
    assert summary["frames"] == SCENE_FRAMES and summary["detector"] == "scripted"
    assert decoded_frames(out / "annotated.mp4") == [(SCENE_SIZE[1], SCENE_SIZE[0], 3)] * SCENE_FRAMES
    sheet = cv2.imread(str(out / "contact_sheet.png"))
    assert sheet is not None and sheet.shape == (3 * 288, 4 * 384, 3)
    assert json.loads((out / "summary.json").read_text()) == summary
    for key in ("detector_ms_per_frame", "tracker_us_per_frame", "tracker_share_percent"):
        assert summary[key] > 0


def test_the_result_holds_each_walker_under_one_id_and_no_false_alarm(scripted_run):
    _, out, summary = scripted_run
    rows = mot.read_rows(out / "result.txt")
    assert summary["tracks"] == 3 and summary["boxes"] == len(rows)
    for k, uid in enumerate((1, 2, 3)):
        mine = rows[rows[:, 1] == uid]
        frames = [f for f in range(1, SCENE_FRAMES + 1) if not (k == 1 and f in MISSED)]
        assert mine[:, 0].tolist() == frames
        want = np.array([walker_box(k, f) for f in frames])
        got = np.column_stack([mine[:, 2], mine[:, 3], mine[:, 2] + mine[:, 4],
                               mine[:, 3] + mine[:, 5]])
        np.testing.assert_allclose(got, want)
    # det.txt has every detection the detector gave, the false alarm included.
    dets = mot.read_rows(out / "det.txt")
    assert len(dets) == 3 * SCENE_FRAMES - len(MISSED) + 1 == summary["detections"]


def test_the_annotated_video_shows_each_result_box_in_its_ids_colour(scripted_run):
    _, out, _ = scripted_run
    rows = mot.read_rows(out / "result.txt")
    cap = cv2.VideoCapture(str(out / "annotated.mp4"))
    checked = 0
    for f in range(1, SCENE_FRAMES + 1):
        ok, img = cap.read()
        assert ok
        if f < 3 or f % 5:
            continue
        for r in rows[rows[:, 0] == f]:
            box = (r[2], r[3], r[2] + r[4], r[3] + r[5])
            # Compression moves colours a little.
            assert near(img, box, colour(int(r[1])), tol=70, reach=2) > 0.8, (f, r)
            checked += 1
    assert checked >= 10


def test_the_tool_tracks_det_txt_into_result_txt(scripted_run, tool, tmp_path):
    _, out, summary = scripted_run
    assert summary["tracker_options"] == {"preset": video.DEFAULT_PRESET}
    with vqsort.Tracker(preset=video.DEFAULT_PRESET) as t:
        assert summary["vqsort_track_arguments"] == video.tool_arguments(t.options, "confirmed")
    got = tool_result(tool, out / "det.txt", summary["vqsort_track_arguments"], tmp_path)
    assert got == (out / "result.txt").read_bytes()


@pytest.mark.parametrize("emit,preset,options", [
    ("all", None, {}),
    ("confirmed", None, {}),
    ("confirmed", None, {"motion": True, "confirm_hits": 2}),
    ("all", None, {"motion": True, "max_age": 5, "confirm_hits": 4}),
    # Confidence floors and the low-confidence stage: the walkers score 0.9, 0.8, 0.7.
    ("all", None, {"min_confidence": 0.75, "low_confidence": 0.6, "min_score": 0.25}),
    ("confirmed", None, {"cascade": False, "start_confidence": 0.85}),
    ("confirmed", "mot", None),
    ("all", "general", None),
    ("confirmed", "default", None),
])
def test_every_result_rule_option_and_preset_is_what_the_tools_flags_give(
        emit, preset, options, scene, tool, tmp_path):
    out = tmp_path / "out"
    summary = video.run(str(scene), str(out), detector=ScriptedDetector(), emit=emit,
                        preset=preset, options=options, stderr=open(os.devnull, "w"))
    got = tool_result(tool, out / "det.txt", summary["vqsort_track_arguments"], tmp_path)
    assert got == (out / "result.txt").read_bytes()
    rows = mot.read_rows(out / "result.txt")
    # The false alarm is a Tentative track's single box: in the result only with every box
    # (when no floor drops it).
    false_alarm = bool((rows[:, 2] == 250).any())
    assert not false_alarm if emit == "confirmed" else false_alarm or options != {}


def near(img, box, col, tol=40, reach=1):
    """The share of the pixels on box's outline that have a pixel within tol of col at most
    `reach` pixels away."""
    x1, y1, x2, y2 = (int(round(v)) for v in box)
    h, w = img.shape[:2]
    pts = [(x, y) for x in range(x1, x2 + 1) for y in (y1, y2)]
    pts += [(x, y) for y in range(y1, y2 + 1) for x in (x1, x2)]
    hits = total = 0
    for x, y in pts:
        if not (0 <= x < w and 0 <= y < h):
            continue
        total += 1
        patch = img[max(y - reach, 0): y + reach + 1, max(x - reach, 0): x + reach + 1].reshape(-1, 3).astype(int)
        hits += bool((np.abs(patch - col).max(axis=1) <= tol).any())
    return hits / max(total, 1)


def coloured(img, box, col, reach=3, tol=40):
    """Pixels within tol of col in a band `reach` pixels either side of box's outline, below
    its top edge (where the label sits)."""
    x1, y1, x2, y2 = (int(round(v)) for v in box)
    band = np.zeros(img.shape[:2], bool)
    band[max(y1 + reach + 1, 0): y2 + reach + 1, max(x1 - reach, 0): x2 + reach + 1] = True
    band[y1 + reach + 1: y2 - reach, x1 + reach + 1: x2 - reach] = False
    match = (np.abs(img.astype(int) - col).max(axis=2) <= tol)
    return int((band & match).sum())


def test_drawing_confirmed_solid_missed_dashed_at_the_prediction_then_gone():
    det = ScriptedDetector()
    painter = TrackPainter()
    with vqsort.Tracker(preset=video.DEFAULT_PRESET) as tracker:
        seen = {}
        solid_pixels = 0  # walker 1's outline drawn solid, just before it is missed
        for f in range(1, SCENE_FRAMES + 1):
            boxes = det.boxes(f)
            recs = tracker.update_raw(boxes)
            img = np.zeros((SCENE_SIZE[1], SCENE_SIZE[0], 3), np.uint8)
            counts = painter.draw(img, f, recs, len(boxes), SCENE_FRAMES)
            confirmed = recs[recs["state"] == vqsort.CONFIRMED]
            assert counts.detections == len(boxes)
            if f == 1:
                # Tentative tracks are not drawn: nothing but the legend.
                assert counts.drawn == 0
                assert not img[80:].any()
            for r in confirmed:
                k = int(round((r["left"] - 20.0 - 3.0 * f) / 60))
                seen[k] = int(r["uid"])
                solid = near(img, (r["left"], r["top"], r["right"], r["bottom"]), colour(r["uid"]))
                assert solid > 0.9, (f, k, solid)
            if f in MISSED:
                # Walker 1 coasts: dashed (partly drawn) where it would have been, about.
                uid = seen[1]
                assert near(img, walker_box(1, f), colour(uid), reach=3) > 0.9
                dashes = coloured(img, walker_box(1, f), colour(uid))
                assert 0.3 * solid_pixels < dashes < 0.8 * solid_pixels, (f, dashes, solid_pixels)
                assert counts.predicted == 1 and counts.drawn == 3
            elif f == MISSED[0] - 1:
                solid_pixels = coloured(img, walker_box(1, f), colour(seen[1]))
            if f > 2 and f not in MISSED:
                assert counts.predicted == 0 and counts.drawn == len(confirmed) == 3
        # Without detections, tracks are drawn predicted for COAST_FRAMES frames, then no more.
        drawn = []
        for f in range(SCENE_FRAMES + 1, SCENE_FRAMES + COAST_FRAMES + 3):
            img = np.zeros((SCENE_SIZE[1], SCENE_SIZE[0], 3), np.uint8)
            c = painter.draw(img, f, tracker.update_raw(None), 0)
            drawn.append((c.drawn, c.predicted))
        assert drawn == [(3, 3)] * COAST_FRAMES + [(0, 0)] * 2


def test_colours_are_stable_per_uid_and_neighbours_differ():
    assert [colour(u) for u in range(1, 50)] == [colour(u) for u in range(1, 50)]
    for u in range(1, 200):
        a, b = np.array(colour(u)), np.array(colour(u + 1))
        assert np.abs(a - b).max() > 60, u


def test_non_max_suppression_keeps_the_most_confident_of_each_overlapping_group():
    boxes = np.array([[0, 0, 10, 10], [1, 0, 11, 10], [20, 0, 30, 10], [0, 0, 10, 10.5],
                      [21, 0, 31, 10]], float)
    scores = np.array([0.5, 0.9, 0.3, 0.9, 0.7])
    assert non_max_suppression(boxes, scores, 0.5).tolist() == [1, 4]
    # Equal scores keep the earlier box; nothing overlapping enough, nothing dropped.
    assert non_max_suppression(boxes[[0, 3]], np.array([1.0, 1.0]), 0.5).tolist() == [0]
    assert sorted(non_max_suppression(boxes, scores, 0.99).tolist()) == [0, 1, 2, 3, 4]


def test_a_detectors_result_is_taken_as_n_by_5_finite_numbers_or_refused_by_name():
    assert as_boxes(None).shape == as_boxes([]).shape == as_boxes(np.zeros((0, 4))).shape == (0, 5)
    assert as_boxes([(1, 2, 3, 4, 0.5)]).tolist() == [[1, 2, 3, 4, 0.5]]
    for bad, says in (([(1, 2, 3, 4)], "got shape (1, 4)"), ([1, 2, 3, 4, 5], "got shape (5,)"),
                      ([(1, 2, 3, 4, float("nan"))], "not finite"),
                      ([(1, 2, float("inf"), 4, 0.5)], "not finite")):
        with pytest.raises(ValueError, match=r"^my-net .*" + re.escape(says)):
            as_boxes(bad, "my-net")


# -- bad input ---------------------------------------------------------------------------------


def test_a_video_that_stops_midway_gives_its_results_a_warning_and_status_2(scene, tmp_path):
    data = scene.read_bytes()
    cut = tmp_path / "cut.avi"
    cut.write_bytes(data[: len(data) // 2])
    det = tmp_path / "det.txt"
    det.write_text("".join(f"{f},-1,10,10,20,40,0.9,-1,-1,-1\n" for f in range(1, 11)))
    out = tmp_path / "out"
    done = run_cli(cut, "--out", out, "--det", det)
    assert done.returncode == 2, done.stderr
    assert "stops at frame" in done.stderr and f"of {SCENE_FRAMES}" in done.stderr
    summary = json.loads((out / "summary.json").read_text())
    read = summary["frames"]
    assert 0 < read < SCENE_FRAMES
    assert summary["stopped_early"] == {"frames_read": read, "frames_expected": SCENE_FRAMES}
    assert len(decoded_frames(out / "annotated.mp4")) == read
    assert mot.read_rows(out / "result.txt")[:, 0].max() <= read


@pytest.mark.parametrize("case,expect", [
    ("not-a-video", "not a video that OpenCV can read"),
    ("no-such-file", "no such file"),
    ("det-past-the-end", f"has detections up to frame {SCENE_FRAMES + 5}, but"),
    ("out-under-a-file", "cannot create the output folder"),
    ("bad-det-line", "det.txt:2:"),
    ("no-opencv", "apt-get install python3-opencv"),
    ("frames-0", "--frames must be at least 1"),
    ("bad-preset", "unknown preset 'fast'; the presets are"),
])
def test_bad_input_is_refused_with_a_message_and_status_2(case, expect, scene, tmp_path):
    video_path, out, extra, env = scene, tmp_path / "out", [], {}
    det = tmp_path / "det.txt"
    det.write_text("1,-1,10,10,20,40,0.9,-1,-1,-1\n")
    if case == "not-a-video":
        video_path = tmp_path / "notes.avi"
        video_path.write_text("these are not frames\n" * 100)
    elif case == "no-such-file":
        video_path = tmp_path / "missing.avi"
    elif case == "det-past-the-end":
        det.write_text(f"{SCENE_FRAMES + 5},-1,10,10,20,40,0.9,-1,-1,-1\n")
    elif case == "out-under-a-file":
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / "out"
    elif case == "bad-det-line":
        det.write_text("1,-1,10,10,20,40,0.9\n2,-1,10,10,-20,40,0.9\n")
    elif case == "no-opencv":
        fake = tmp_path / "shadow" / "cv2"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text("raise ImportError('No module named cv2')\n")
        env["PYTHONPATH"] = os.pathsep.join([str(fake.parent), str(PYTHON_DIR)])
    elif case == "frames-0":
        extra = ["--frames", "0"]
    elif case == "bad-preset":
        extra = ["--preset", "fast"]
    done = run_cli(video_path, "--out", out, "--det", det, *extra, env=env)
    assert done.returncode == 2, (done.returncode, done.stderr)
    assert expect in done.stderr, done.stderr
    assert done.stderr.startswith("vqsort-video: ")
    assert not (out / "result.txt").exists()


def test_scores_without_the_tool_leave_the_outputs_and_say_so(scene, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text("".join(f"{f},-1,10,10,20,40,0.9,-1,-1,-1\n" for f in range(1, 11)))
    out = tmp_path / "out"
    done = run_cli(scene, "--out", out, "--det", det, "--gt", det, "--tool",
                   tmp_path / "no-such-tool")
    assert done.returncode == 1, done.stderr
    assert "cannot run" in done.stderr and "no-such-tool" in done.stderr
    for name in ("result.txt", "det.txt", "annotated.mp4", "contact_sheet.png", "summary.json"):
        assert (out / name).is_file(), name
    assert "scores" not in json.loads((out / "summary.json").read_text())


# -- small frames, failed writes, names, outputs over inputs ----------------------------------


def detections_text(frames: int, per_frame: int = 1) -> str:
    return "".join(f"{f},-1,{10 + 30 * k},{10 + 3 * k},20,40,0.9,-1,-1,-1\n"
                   for f in range(1, frames + 1) for k in range(per_frame))


def folder_bytes(folder: Path) -> dict:
    """Every file in `folder` (temporary ones included) and its bytes."""
    return {p.name: p.read_bytes() for p in sorted(Path(folder).iterdir()) if p.is_file()}


def test_frames_smaller_than_the_people_window_give_no_detections_not_a_crash(tmp_path):
    # In a child: below the window, OpenCV's detectMultiScale corrupts the heap or segfaults.
    code = textwrap.dedent("""
        import numpy as np, sys
        from vqsort.video_detect import HogPeopleDetector
        rng = np.random.default_rng(1)
        for upscale in (1.0, 1.3):
            d = HogPeopleDetector(upscale=upscale)
            for w, h in ((16, 16), (100, 60), (64, 64), (64, 32), (200, 40), (300, 60),
                         (1000, 1), (1, 1000), (32, 128), (49, 98)):
                for _ in range(3):
                    got = d(rng.integers(0, 255, (h, w, 3), dtype=np.uint8))
                    assert got.shape == (0, 5), (w, h, got)
            # Frames the size of the window, and larger, are still searched.
            assert d.windows(np.zeros((200, 100, 3), np.uint8)).shape[1] == 5
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout == "ok\n", (done.returncode, done.stderr)
    for size in ((100, 60), (16, 16)):
        clip = write_video(tmp_path / f"small-{size[0]}x{size[1]}.avi", 5, size=size)
        out = tmp_path / f"out-{size[0]}x{size[1]}"
        done = run_cli(clip, "--out", out, "--threads", "1")
        assert done.returncode == 0, (size, done.returncode, done.stderr)
        summary = json.loads((out / "summary.json").read_text())
        assert summary["frames"] == 5 and summary["detections"] == 0
        assert decoded_frames(out / "annotated.mp4") == [(size[1], size[0], 3)] * 5


def file_size_limited(limit: int):
    def cap():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return cap


@pytest.mark.parametrize("failing", ["annotated.mp4", "det.txt"])
def test_a_failed_write_is_status_1_naming_the_file_and_the_folder_keeps_the_last_run(
        failing, tmp_path):
    if failing == "annotated.mp4":
        # A noisy video is large, its detections small: the video is the file that fails.
        clip = write_video(tmp_path / "clip.avi", SCENE_FRAMES)
        det_text = detections_text(SCENE_FRAMES)
    else:
        # A flat grey video compresses to little; 90 detections a frame make det.txt large.
        clip = tmp_path / "clip.avi"
        w = cv2.VideoWriter(str(clip), cv2.VideoWriter_fourcc(*"XVID"), 10.0, (160, 120))
        for _ in range(SCENE_FRAMES):
            w.write(np.full((120, 160, 3), 100, np.uint8))
        w.release()
        det_text = "".join(f"{f},-1,{3 * k},{k % 7},2,4,0.9,-1,-1,-1\n"
                           for f in range(1, SCENE_FRAMES + 1) for k in range(90))
    det = tmp_path / "det.txt"
    det.write_text(det_text)
    whole = tmp_path / "whole"
    assert run_cli(clip, "--out", whole, "--det", det).returncode == 0
    size = (whole / failing).stat().st_size
    # The video is written first, then det.txt: the limit must let the files before through.
    if failing == "det.txt":
        assert (whole / "annotated.mp4").stat().st_size < size - 1

    # The previous run in the folder: the first 10 frames, whole.
    out = tmp_path / "out"
    assert run_cli(clip, "--out", out, "--det", det, "--frames", "10").returncode == 0
    before = folder_bytes(out)
    done = subprocess.run([sys.executable, "-m", "vqsort.video", str(clip), "--out", str(out),
                           "--det", str(det)], capture_output=True, text=True, timeout=120,
                          preexec_fn=file_size_limited(size - 1))
    assert done.returncode == 1, (done.returncode, done.stderr)
    assert done.stderr.startswith(f"vqsort-video: {out / failing}: cannot write"), done.stderr
    assert "wrote" not in done.stdout
    assert folder_bytes(out) == before


NOT_UTF8 = b"caf\xe9"


def test_names_that_are_not_utf8_or_hold_a_cr_are_read_and_seqinfo_stays_readable(
        scene, tool, tmp_path):
    base = os.fsencode(tmp_path)
    clip = base + b"/" + NOT_UTF8 + b".avi"
    shutil.copyfile(scene, clip)
    det = base + b"/d\xe9t.txt"
    Path(os.fsdecode(det)).write_text(detections_text(SCENE_FRAMES))
    carriage = base + b"/a\rb\x1b.avi"
    shutil.copyfile(scene, carriage)
    for video_name, out in ((clip, base + b"/r\xe9s"), (carriage, base + b"/cr")):
        done = subprocess.run([sys.executable, "-m", "vqsort.video", video_name, "--out", out,
                               "--det", det, "--gt", det, "--tool", tool],
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        folder = Path(os.fsdecode(out))
        shown = os.fsencode(folder).decode("utf-8", "backslashreplace")
        assert f"wrote {shown}/result.txt" in done.stdout.decode()
        summary = json.loads((folder / "summary.json").read_text())
        assert summary["frames"] == SCENE_FRAMES and "scores" in summary
        # The tool reads the seqinfo.ini beside det.txt, and tracks det.txt into result.txt.
        ini = (folder / "seqinfo.ini").read_text()
        assert ini.count("\n") == 6 and "\r" not in ini, ini
        assert f"seqLength={SCENE_FRAMES}" in ini
        again = tmp_path / "again.txt"
        p = subprocess.run([tool, "--det", folder / "det.txt", "--out", again,
                            *summary["vqsort_track_arguments"]], capture_output=True,
                           text=True, timeout=120)
        assert p.returncode == 0, p.stderr
        assert again.read_bytes() == (folder / "result.txt").read_bytes()
        link = tmp_path / "annotated.mp4"
        link.unlink(missing_ok=True)
        link.symlink_to(folder / "annotated.mp4")
        assert len(decoded_frames(link)) == SCENE_FRAMES
    assert "name=caf\\xe9" in (Path(os.fsdecode(base + b"/r\xe9s")) / "seqinfo.ini").read_text()
    assert "name=a\\x0db\\x1b" in (tmp_path / "cr" / "seqinfo.ini").read_text()


@pytest.mark.parametrize("case", ["video", "det", "gt", "det-through-a-link", "gt-hard-link"])
def test_outputs_over_inputs_are_refused_before_any_work(case, scene, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    video_path, det, gt = scene, tmp_path / "det.txt", None
    det.write_text(detections_text(SCENE_FRAMES))
    if case == "video":
        video_path = out / "annotated.mp4"
        shutil.copyfile(scene, video_path)
    elif case == "det":
        det = out / "det.txt"
        det.write_text(detections_text(SCENE_FRAMES))
    elif case == "gt":
        gt = out / "result.txt"
        gt.write_text(detections_text(SCENE_FRAMES))
    elif case == "det-through-a-link":
        (tmp_path / "alias").symlink_to(out)
        det = tmp_path / "alias" / "det.txt"
        det.write_text(detections_text(SCENE_FRAMES))
    elif case == "gt-hard-link":
        gt = tmp_path / "gt.txt"
        gt.write_text(detections_text(SCENE_FRAMES))
        os.link(gt, out / "summary.json")
    before = folder_bytes(out)
    extra = ["--gt", gt] if gt is not None else []
    done = run_cli(video_path, "--out", out, "--det", det, *extra)
    assert done.returncode == 2, (done.returncode, done.stderr)
    assert re.match(r"vqsort-video: .*: is the input .*; --out must name a folder", done.stderr)
    assert folder_bytes(out) == before


def test_the_tool_is_found_on_path_then_in_the_checkout_it_was_installed_from(
        scene, tool, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(detections_text(SCENE_FRAMES))
    env = {k: v for k, v in os.environ.items()
           if k not in ("VQSORT_TRACK_BIN", "PYTHONPATH", "VQSORT_LIBRARY", "VIRTUAL_ENV")}
    env["PATH"] = "/usr/bin:/bin"

    # A checkout's shape: the package's source, the library and the tool in its build tree.
    root = tmp_path / "checkout"
    shutil.copytree(PYTHON_DIR, root / "python", ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "libVqSORTtracking.so", "tests"))
    (root / "build" / "tools" / "vqsort-track").mkdir(parents=True)
    shutil.copyfile(vqsort.library_path(), root / "build" / "libVqSORTtracking.so")
    built = root / "build" / "tools" / "vqsort-track" / "vqsort-track"
    built.symlink_to(tool)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=300)
    pip = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q",
                          "--no-build-isolation", "--no-index", "--no-deps", str(root / "python")],
                         env={**env,
                              "VQSORT_LIBRARY": str(root / "build" / "libVqSORTtracking.so")},
                         capture_output=True, text=True, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    shutil.rmtree(root / "python")  # the source is gone; the build tree stays

    def scored(out_name: str, path: str):
        out = tmp_path / out_name
        done = subprocess.run([str(venv / "bin" / "vqsort-video"), str(scene), "--out", str(out),
                               "--det", str(det), "--gt", str(det)], cwd=tmp_path,
                              env={**env, "PATH": path}, capture_output=True, text=True,
                              timeout=120)
        return done, json.loads((out / "summary.json").read_text())

    done, summary = scored("from-checkout", env["PATH"])
    assert done.returncode == 0, done.stderr
    assert summary["scored_by"] == str(built) and "HOTA" in summary["scores"]
    # PATH comes first.
    on_path = tmp_path / "bin"
    on_path.mkdir()
    (on_path / "vqsort-track").symlink_to(tool)
    done, summary = scored("from-path", f"{on_path}:{env['PATH']}")
    assert done.returncode == 0, done.stderr
    assert summary["scored_by"] == str(on_path / "vqsort-track")
    # Nowhere: status 1, a message that names --tool and where it looked.
    built.unlink()
    done, summary = scored("nowhere", env["PATH"])
    assert done.returncode == 1 and "scores" not in summary
    assert "give its path with --tool PATH" in done.stderr and str(built) in done.stderr
    assert "site-packages" not in done.stderr  # only places a tool could be


# -- the sample video's clip with the built-in detector -------------------------------------


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """The first CLIP_FRAMES frames of vtest.avi, re-encoded into a temporary folder. The video
    comes from $VQSORT_VIDEO_CACHE (CTest sets it to a folder of the build) or is fetched out
    of opencv-doc there."""
    cache = os.environ.get("VQSORT_VIDEO_CACHE") or str(tmp_path_factory.mktemp("cache"))
    try:
        sample = fetch_sample(cache)
    except SampleUnavailable as e:
        pytest.skip(f"the sample video is unavailable: {e}")
    cap = cv2.VideoCapture(str(sample))
    path = tmp_path_factory.mktemp("clip") / "clip.avi"
    w = None
    for _ in range(CLIP_FRAMES):
        ok, img = cap.read()
        assert ok
        if w is None:
            w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"XVID"), 10.0,
                                (img.shape[1], img.shape[0]))
        w.write(img)
    w.release()
    return path


@pytest.fixture(scope="module")
def detector_run(clip, tmp_path_factory):
    out = tmp_path_factory.mktemp("hog")
    done = run_cli(clip, "--out", out)
    assert done.returncode == 0, done.stderr
    return out, json.loads((out / "summary.json").read_text()), done.stdout


def test_the_detector_run_writes_every_output_and_they_decode(clip, detector_run):
    out, summary, stdout = detector_run
    assert summary["frames"] == CLIP_FRAMES and summary["detector"] == "hog-people"
    assert decoded_frames(out / "annotated.mp4") == decoded_frames(clip) == [(576, 768, 3)] * CLIP_FRAMES
    assert cv2.imread(str(out / "contact_sheet.png")).shape == (3 * 288, 4 * 384, 3)
    dets = mot.read_rows(out / "det.txt")
    rows = mot.read_rows(out / "result.txt")
    # People walk through every frame of the clip: found in most, tracked in most.
    assert len(set(dets[:, 0])) > 0.9 * CLIP_FRAMES and len(dets) == summary["detections"]
    assert len(set(rows[:, 0])) > 0.8 * CLIP_FRAMES and summary["tracks"] >= 3
    assert "% of the frame time" in stdout and summary["tracker_share_percent"] < 100
    # The detector's threads default to the cores this process may run on.
    assert summary["threads"] == len(os.sched_getaffinity(0))


def test_the_tool_reruns_det_txt_into_the_same_rows(detector_run, tool, tmp_path):
    out, summary, _ = detector_run
    got = tool_result(tool, out / "det.txt", summary["vqsort_track_arguments"], tmp_path)
    assert got == (out / "result.txt").read_bytes()


def test_replaying_det_txt_gives_the_detector_runs_result(clip, detector_run, tmp_path):
    out, summary, _ = detector_run
    again = tmp_path / "again"
    done = run_cli(clip, "--out", again, "--det", out / "det.txt")
    assert done.returncode == 0, done.stderr
    for name in ("result.txt", "det.txt"):
        assert (again / name).read_bytes() == (out / name).read_bytes(), name
    assert len(decoded_frames(again / "annotated.mp4")) == CLIP_FRAMES
    replay = json.loads((again / "summary.json").read_text())
    assert replay["detector"] == "replay" and replay["tracks"] == summary["tracks"]


# -- the detector on every K-th frame, optical flow between -------------------------------------

# The textured square of the flow clip: its corner on frame 1, side, and shift per frame in
# pixels (not whole, so that the flow is measured between pixels).
SQUARE_AT = (60.0, 80.0)
SQUARE_SIDE = 48
SQUARE_SHIFT = (2.6, -1.4)
FLOW_FRAMES = 16


def square_box(frame: int):
    x = SQUARE_AT[0] + SQUARE_SHIFT[0] * (frame - 1)
    y = SQUARE_AT[1] + SQUARE_SHIFT[1] * (frame - 1)
    return [x, y, x + SQUARE_SIDE, y + SQUARE_SIDE]


def square_frames():
    """The clip's frames: smoothed noise in the square, moved by SQUARE_SHIFT each frame (to the
    sub-pixel, by an affine warp), on a flat grey ground."""
    rng = np.random.default_rng(3)
    sprite = np.full((SCENE_SIZE[1], SCENE_SIZE[0], 3), 110, np.uint8)
    texture = cv2.GaussianBlur(rng.integers(0, 255, (SQUARE_SIDE, SQUARE_SIDE, 3), np.uint8),
                               (5, 5), 1.2)
    x, y = int(SQUARE_AT[0]), int(SQUARE_AT[1])
    sprite[y:y + SQUARE_SIDE, x:x + SQUARE_SIDE] = texture
    frames = []
    for f in range(1, FLOW_FRAMES + 1):
        dx, dy = (SQUARE_SHIFT[0] * (f - 1), SQUARE_SHIFT[1] * (f - 1))
        m = np.float32([[1, 0, dx], [0, 1, dy]])
        frames.append(cv2.warpAffine(sprite, m, SCENE_SIZE, flags=cv2.INTER_LINEAR,
                                     borderValue=(110, 110, 110)))
    return frames


def test_the_flow_step_moves_a_box_with_its_textured_square_within_a_pixel():
    from vqsort.video_flow import LucasKanadeFlow

    frames = square_frames()
    flow = LucasKanadeFlow()
    box = np.array([square_box(1)])
    # A box on the flat ground has no texture to follow: it keeps its place.
    still = np.array([[220.0, 20.0, 260.0, 60.0]])
    for f in range(2, FLOW_FRAMES + 1):
        moved = flow(frames[f - 2], frames[f - 1], np.vstack([box, still]))
        box, kept = moved[:1], moved[1:]
        np.testing.assert_allclose(box[0], square_box(f), atol=1.0, err_msg=f"frame {f}")
        assert kept.tolist() == still.tolist()
    assert flow(frames[0], frames[1], np.zeros((0, 4))).shape == (0, 4)


@pytest.mark.parametrize("every", [2, 3, FLOW_FRAMES])
def test_detect_every_k_runs_the_detector_on_frames_1_1_plus_k_and_the_flow_between(
        every, tool, tmp_path):
    clip = tmp_path / "square.avi"
    w = cv2.VideoWriter(str(clip), cv2.VideoWriter_fourcc(*"FFV1"), 10.0, SCENE_SIZE)
    assert w.isOpened()
    for img in square_frames():
        w.write(img)
    w.release()
    calls = []

    def detector(img):
        f = len(calls) * every + 1  # the frame this call is for, if it is called as it should
        calls.append(img.copy())
        return np.array([square_box(f) + [0.9]])

    out = tmp_path / "out"
    summary = video.run(str(clip), str(out), detector=detector, detect_every=every, emit="all",
                        stderr=open(os.devnull, "w"))
    detector_frames = len(range(1, FLOW_FRAMES + 1, every))
    assert len(calls) == detector_frames
    frames = square_frames()
    for k, img in enumerate(calls):
        # Each call got the frame 1 + k * every (decoded losslessly).
        assert np.abs(img.astype(int) - frames[k * every]).max() <= 2
    assert summary["detect_every"] == every and summary["detector_frames"] == detector_frames
    assert summary["flow"] == "lucas-kanade"
    assert summary["flow_frames"] == FLOW_FRAMES - detector_frames
    assert summary["processed_fps"] > 0 and summary["fps"] == 10.0
    assert summary["tracker_frame_rate"] == 10.0 and "frameRate=10\n" in (
        out / "seqinfo.ini").read_text()
    rows = mot.read_rows(out / "result.txt")
    # One track, a box on every frame, each within a pixel of the square.
    assert set(rows[:, 1]) == {1} and rows[:, 0].tolist() == list(range(1, FLOW_FRAMES + 1))
    got = np.column_stack([rows[:, 2], rows[:, 3], rows[:, 2] + rows[:, 4],
                           rows[:, 3] + rows[:, 5]])
    np.testing.assert_allclose(got, [square_box(f) for f in range(1, FLOW_FRAMES + 1)], atol=1.0)
    # det.txt holds what the tracker was given, the flow's boxes included, so the tool re-runs it.
    assert mot.read_rows(out / "det.txt")[:, 0].tolist() == list(range(1, FLOW_FRAMES + 1))
    assert tool_result(tool, out / "det.txt", summary["vqsort_track_arguments"],
                       tmp_path) == (out / "result.txt").read_bytes()


def test_a_replayed_det_txt_keeps_frame_ks_rows_with_frame_k_under_detect_every(scene, tmp_path):
    det = tmp_path / "det.txt"
    # One box a frame, its left edge the frame's number: which frame's rows were used shows.
    det.write_text("".join(f"{f},-1,{f},10,20,40,0.9,-1,-1,-1\n"
                           for f in range(1, SCENE_FRAMES + 1)))
    out = tmp_path / "out"
    done = run_cli(scene, "--out", out, "--det", det, "--detect-every", "3", "--emit", "all")
    assert done.returncode == 0, done.stderr
    rows = mot.read_rows(out / "det.txt")
    detected = rows[(rows[:, 0] - 1) % 3 == 0]
    assert detected[:, 2].tolist() == detected[:, 0].tolist()
    assert "on 1 frame in 3" in done.stdout


def test_without_flow_the_tracker_predicts_the_frames_between_and_tentative_tracks_live(
        scene, tmp_path):
    det = ScriptedDetector()
    calls = []

    def every_third(img):
        calls.append(len(calls) * 3 + 1)
        return det.boxes(calls[-1])

    summary = video.run(str(scene), str(tmp_path), detector=every_third, detect_every=3,
                        flow="none", stderr=open(os.devnull, "w"))
    rows = mot.read_rows(tmp_path / "result.txt")
    det_rows = mot.read_rows(tmp_path / "det.txt")
    assert calls == list(range(1, SCENE_FRAMES + 1, 3))
    assert summary["flow"] is None and summary["detector_frames"] == len(calls)
    assert summary["vqsort_track_arguments"][-2:] == ["--detect-every", "3"]
    # det.txt has the detector's frames only.
    assert set(det_rows[:, 0].astype(int)) == set(calls)
    # Each walker is confirmed at the detector's second frame, its Tentative frames and the
    # predicted ones between written once it is: one id, a box on every frame but those of a
    # detector frame that missed it (walker 1 on frame 13) and the predicted frames after it,
    # as vqsort-track --detect-every writes them.
    assert summary["tracks"] == 3
    for uid in (1, 2, 3):
        mine = rows[rows[:, 1] == uid]
        k = uid - 1
        missed = [f for f in calls if k == 1 and f in MISSED]
        assert mine[:, 0].tolist() == [f for f in range(1, SCENE_FRAMES + 1)
                                       if f - (f - 1) % 3 not in missed], uid
        want = np.array([walker_box(k, f) for f in mine[:, 0].astype(int)])
        got = np.column_stack([mine[:, 2], mine[:, 3], mine[:, 2] + mine[:, 4],
                               mine[:, 3] + mine[:, 5]])
        # Frames with detections are exact; walker 1's missed detector frame and the
        # predicted ones follow the straight walk once the motion filter has its velocity.
        late = mine[:, 0] > 10
        assert np.abs(got[late] - want[late]).max() < 3.0, uid
        detected = np.isin(mine[:, 0], calls) & ~((k == 1) & np.isin(mine[:, 0], MISSED))
        np.testing.assert_allclose(got[detected], want[detected])


@pytest.mark.parametrize("args,expect", [
    (["--detect-every", "0"], "--detect-every must be a whole number from 1 to"),
    (["--detect-every", "101"], "--detect-every must be a whole number from 1 to 100"),
])
def test_detect_every_refuses_what_it_cannot_do(args, expect, scene, tmp_path):
    det = tmp_path / "det.txt"
    det.write_text(detections_text(SCENE_FRAMES))
    done = run_cli(scene, "--out", tmp_path / "out", "--det", det, *args)
    assert done.returncode == 2 and expect in done.stderr, done.stderr


def test_gt_rule_reaches_the_scoring_tool(scripted_run, scene, tool, tmp_path):
    _, first, _ = scripted_run
    det = tmp_path / "det.txt"
    det.write_bytes((first / "det.txt").read_bytes())
    # Walkers 1 and 2 are people (class 1); walker 3 is a distractor (class 7), which the mot17
    # rule drops from both sides and the mot15 rule scores as a person.
    gt = tmp_path / "gt.txt"
    gt.write_text("".join(
        f"{f},{k + 1},{x1},{y1},{x2 - x1},{y2 - y1},1,{1 if k < 2 else 7},1\n"
        for f in range(1, SCENE_FRAMES + 1) for k in range(3)
        for x1, y1, x2, y2 in [walker_box(k, f)]))
    scores = {}
    for rule in ("mot15", "mot17"):
        out = tmp_path / rule
        done = run_cli(scene, "--out", out, "--det", det, "--gt", gt, "--gt-rule", rule,
                       "--tool", tool)
        assert done.returncode == 0, done.stderr
        summary = json.loads((out / "summary.json").read_text())
        assert summary["gt_rule"] == rule and f"--gt-rule {rule}" in done.stdout
        scores[rule] = summary["scores"]
    assert scores["mot15"]["GT"] == 3 * SCENE_FRAMES
    assert scores["mot17"]["GT"] == 2 * SCENE_FRAMES and scores["mot17"]["FP"] == 0
    done = run_cli(scene, "--out", tmp_path / "bad", "--det", det, "--gt", gt, "--gt-rule",
                   "mot99", "--tool", tool)
    assert done.returncode == 1 and "--gt-rule" in done.stderr and "mot99" in done.stderr


def test_a_flow_step_of_ones_own_carries_the_boxes_and_a_bad_result_is_refused_by_name(
        scene, tmp_path):
    seen = []

    class Nudge:
        """Moves every box 5 px right, and records what it was given."""

        name = "nudge"

        def __call__(self, previous, current, boxes):
            seen.append((previous.shape, current.shape, np.array(boxes)))
            return np.asarray(boxes) + (5.0, 0.0, 5.0, 0.0)

    det = ScriptedDetector()
    summary = video.run(str(scene), str(tmp_path / "out"), detector=det, detect_every=2,
                        flow=Nudge(), emit="all", stderr=open(os.devnull, "w"))
    assert summary["flow"] == "nudge" and len(seen) == SCENE_FRAMES // 2
    assert det.calls == SCENE_FRAMES // 2
    frame_shape = (SCENE_SIZE[1], SCENE_SIZE[0], 3)
    assert all(p == c == frame_shape for p, c, _ in seen)
    rows = mot.read_rows(tmp_path / "out" / "det.txt")
    # On frame 2 the step got frame 1's three walkers (their boxes as given, the filter's
    # first estimate) and det.txt has them 5 px on.
    first = np.array([walker_box(k, 1) for k in range(3)])
    np.testing.assert_allclose(np.sort(seen[0][2], axis=0), np.sort(first, axis=0), atol=1e-4)
    on2 = rows[rows[:, 0] == 2]
    np.testing.assert_allclose(np.sort(on2[:, 2]), np.sort(first[:, 0] + 5.0), atol=0.01)

    def broken(previous, current, boxes):
        return np.zeros((len(boxes), 3))

    with pytest.raises(ValueError, match=r"the flow step broken must return \(3, 4\)"):
        video.run(str(scene), str(tmp_path / "bad"), detector=ScriptedDetector(),
                  detect_every=2, flow=broken, stderr=open(os.devnull, "w"))


# -- the pipeline: decoding, the detector and drawing in threads beside the tracking ----------

# The frame's number is written into a corner block of each frame of the pipeline's clip (the
# clip is lossless), so that a detector called for frames in any order knows which one it got.
NUMBER_BLOCK = 8
# Seconds a call of the concurrent detector takes: long enough that several are in work at
# once when the pipeline runs them so.
DETECTOR_CALL_S = 0.02


def numbered_clip(path: Path) -> Path:
    w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"FFV1"), 10.0, SCENE_SIZE)
    assert w.isOpened()
    for f, img in enumerate(square_frames(), start=1):
        img[-NUMBER_BLOCK:, -NUMBER_BLOCK:] = f
        w.write(img)
    w.release()
    return path


class NumberedDetector:
    """Boxes from the frame's own number: the textured square, two walkers (walker 2 missed on
    frames 9 and 10, so that it is drawn coasting), a false alarm on frame 5. Safe to call
    from several threads at once; records the frames it got, the threads it ran on and the
    most calls in work at once."""

    name = "numbered"
    concurrent = True

    def __init__(self):
        import threading

        self._lock = threading.Lock()
        self.frames = []
        self.threads = set()
        self.in_work = self.most_in_work = 0

    def __call__(self, img):
        import threading
        import time

        with self._lock:
            self.in_work += 1
            self.most_in_work = max(self.most_in_work, self.in_work)
            self.threads.add(threading.get_ident())
        time.sleep(DETECTOR_CALL_S)
        f = int(img[-1, -1, 0])
        rows = [square_box(f) + [0.9], walker_box(0, f) + [0.8]]
        if f not in (9, 10):
            rows.append(walker_box(2, f) + [0.7])
        if f == 5:
            rows.append([250.0, 10.0, 270.0, 30.0, 0.5])
        with self._lock:
            self.in_work -= 1
            self.frames.append(f)
        return np.array(rows)


def annotated_frames(path: Path) -> list:
    cap = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, img = cap.read()
        if not ok:
            return frames
        frames.append(img)


# Outputs that a run writes the same whatever runs it (summary.json holds timings besides).
SAME_FILES = ("result.txt", "det.txt", "seqinfo.ini", "contact_sheet.png")
SAME_SUMMARY = ("frames", "detections", "detector_frames", "flow_frames", "tracks", "boxes",
                "vqsort_track_arguments")


@pytest.mark.parametrize("every,flow", [(1, "auto"), (2, "lk"), (3, "lk"), (3, "none")])
def test_the_pipeline_writes_what_one_frame_at_a_time_writes_for_any_thread_count(
        every, flow, tmp_path):
    clip = numbered_clip(tmp_path / "numbered.avi")
    runs = {}
    for pipeline, threads in ((False, None), (True, 1), (True, 3)):
        det = NumberedDetector()
        out = tmp_path / f"{pipeline}-{threads}"
        summary = video.run(str(clip), str(out), detector=det, detect_every=every, flow=flow,
                            threads=threads, pipeline=pipeline, emit="all",
                            stderr=open(os.devnull, "w"))
        runs[pipeline, threads] = det, out, summary
    plain_det, plain, plain_summary = runs[False, None]
    detector_frames = list(range(1, FLOW_FRAMES + 1, every))
    assert plain_det.frames == detector_frames and plain_det.most_in_work == 1
    assert plain_summary["pipeline"] is False and plain_summary["detector_workers"] == 1
    # The result has the square, both walkers and, under emit all, the false alarm's track.
    assert plain_summary["tracks"] >= 3
    want_video = annotated_frames(plain / "annotated.mp4")
    assert len(want_video) == FLOW_FRAMES
    for (pipeline, threads), (det, out, summary) in runs.items():
        where = f"pipeline {pipeline}, {threads} threads"
        assert sorted(det.frames) == detector_frames, where
        for name in SAME_FILES:
            assert (out / name).read_bytes() == (plain / name).read_bytes(), (name, where)
        assert {k: summary[k] for k in SAME_SUMMARY} == {
            k: plain_summary[k] for k in SAME_SUMMARY}, where
        got_video = annotated_frames(out / "annotated.mp4")
        assert len(got_video) == FLOW_FRAMES and all(
            np.array_equal(a, b) for a, b in zip(got_video, want_video)), where
    # With three threads the detector frames were in work three at a time, on threads of their
    # own (K = 1 has the most detector frames to overlap).
    det, _, summary = runs[True, 3]
    assert summary["pipeline"] is True and summary["detector_workers"] == 3
    assert len(det.threads) > 1 and det.most_in_work > 1
    if every == 1:
        assert det.most_in_work == 3


def test_a_detector_that_is_not_concurrent_gets_its_frames_in_order_one_at_a_time(tmp_path):
    clip = numbered_clip(tmp_path / "numbered.avi")
    det = NumberedDetector()
    det.concurrent = False
    summary = video.run(str(clip), str(tmp_path / "out"), detector=det, threads=4,
                        stderr=open(os.devnull, "w"))
    assert det.frames == list(range(1, FLOW_FRAMES + 1)) and det.most_in_work == 1
    assert summary["detector_workers"] == 1


@pytest.mark.parametrize("stage", ["detector", "flow"])
def test_a_failure_inside_the_pipeline_stops_its_threads_and_leaves_the_folder_empty(
        stage, tmp_path):
    import threading

    clip = numbered_clip(tmp_path / "numbered.avi")
    out = tmp_path / "out"
    det = NumberedDetector()

    class Breaks(NumberedDetector):
        def __call__(self, img):
            boxes = super().__call__(img)
            return boxes[:, :3] if int(img[-1, -1, 0]) == 7 else boxes

    def flow_breaks_on_frame_6(previous, current, boxes):
        if int(current[-1, -1, 0]) == 6:
            raise RuntimeError("the flow step gave up")
        return np.asarray(boxes)

    before = {t.ident for t in threading.enumerate()}
    if stage == "detector":
        with pytest.raises(ValueError, match=r"the detector numbered must return \(N, 5\)"):
            video.run(str(clip), str(out), detector=Breaks(), threads=3,
                      stderr=open(os.devnull, "w"))
    else:
        with pytest.raises(RuntimeError, match="the flow step gave up"):
            video.run(str(clip), str(out), detector=det, threads=3, detect_every=2,
                      flow=flow_breaks_on_frame_6, stderr=open(os.devnull, "w"))
    # Every thread the run started has ended, and no output or temporary file is left.
    assert {t.ident for t in threading.enumerate()} <= before
    assert folder_bytes(out) == {}


def test_the_people_detector_gives_the_same_outputs_on_any_thread_count(clip, detector_run,
                                                                        tmp_path):
    out, summary, _ = detector_run
    assert summary["pipeline"] is True and summary["detector_workers"] == summary["threads"]
    for args in (["--pipeline", "off", "--threads", "1"], ["--threads", "2"]):
        again = tmp_path / "-".join(args)
        done = run_cli(clip, "--out", again, *args)
        assert done.returncode == 0, done.stderr
        for name in ("det.txt", "result.txt"):
            assert (again / name).read_bytes() == (out / name).read_bytes(), (name, args)
