"""vqsort-video: people found, tracked and drawn on a real video, and scored against ground truth.

    vqsort-video VIDEO --out DIR [--preset NAME] [--det det.txt] [--gt gt.txt]
                 [--gt-rule RULE] [--frames N] [--detect-every K] [--flow lk|none]
                 [--threads N] [--pipeline on|off] [--tool PATH] [--emit confirmed|all]

(also ``python3 -m vqsort.video``). Each frame goes through a detector (OpenCV's built-in
people detector, or ``--det`` replaying a detection file), then through a
:class:`vqsort.Tracker`, then onto the annotated video. With ``--detect-every K`` the detector
sees frames 1, 1 + K, ... only, and an optical-flow step (:mod:`vqsort.video_flow`) carries the
tracks' boxes over the frames between, as observations of those frames (or, with ``--flow
none``, the tracker predicts them). Decoding, the detector (on several frames at once) and
drawing with encoding run in threads beside the tracking (:mod:`vqsort.video_pipe`; ``--pipeline
off``: one frame after the other, the same outputs). DIR gets:

- ``result.txt``: the MOTChallenge result, exactly what ``vqsort-track --det DIR/det.txt`` with
  the options in ``summary.json`` writes;
- ``det.txt`` (and ``seqinfo.ini``): the detections the tracker was given, in the text it was
  given them, so that ``vqsort-track`` (or ``--det``) re-runs them;
- ``annotated.mp4``: the video at its own size and frame count, the tracks drawn on it;
- ``contact_sheet.png``: 12 annotated frames spread over the video;
- ``summary.json``: frames, detector milliseconds and tracker microseconds per frame, the
  tracker's share of the frame time, and with ``--gt`` the scores. The scores come from
  ``vqsort-track`` itself, run on ``det.txt`` with the same options and ``--gt``, so they are
  the tool's CLEAR, identity and HOTA figures computed by the same code; its result is checked
  to equal ``result.txt`` byte for byte.

Every output is written under a temporary name and renamed once all are whole: a failed write
(exit status 1, naming the file) leaves DIR as it was. Bad input (a file that is not a video, a
video that stops before its end, a ``--det`` with frames past the video's end, a DIR that
cannot be written, an output that would land on an input, OpenCV missing) gives a message on
standard error and exit status 2. :func:`run` is the same pipeline for a program, with a
detector of its own (:mod:`vqsort.video_detect` describes the interface).
"""

from __future__ import annotations

import argparse
import inspect
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO

import numpy as np

from .video_files import CvNames, OutputError, Staging, ini_value, overwritten_input, shown

__all__ = ["run", "main", "VideoInputError", "ScoringError", "OutputError", "DEFAULT_PRESET",
           "tool_arguments", "find_tool", "default_threads", "MAX_DETECT_EVERY"]

# Exit statuses: bad input (the video, the files given, the output folder, OpenCV missing), and
# a run that could not finish its own work (the scoring tool missing or failing).
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_BAD_INPUT = 2

# The tracker's preset for a video, unless --preset names another: the library's preset for
# detectors whose confidences carry little (the people detector's scores are distances from
# its classifier's plane, not probabilities): motion-aware pairing, all Confirmed tracks in one
# solve, a pairing floor. Presets are tuned on the MOT15 tuning sequences.
DEFAULT_PRESET = "general"
DEFAULT_EMIT = "confirmed"

# Text of the detection numbers in det.txt: pixels to 1/100, the score to 1/10000. The tracker
# is given the numbers as read back from this text, so that det.txt re-runs exactly.
_BOX_FORMAT = "%.2f"
_SCORE_FORMAT = "%.4f"
# A predicted box's numbers in result.txt, as vqsort-track writes the boxes it computes: to
# 1/1000 pixel, with the confidence of a row that comes from no detection.
_COMPUTED_ROUNDING = 1000.0
_PREDICTED_CONF = "-1"
# FFmpeg's log level that prints nothing (AV_LOG_QUIET).
_FFMPEG_QUIET = -8
# Frames per second written into the annotated video when the input does not say; such a
# video's frame rate is unknown to the tracker and to seqinfo.ini.
_FALLBACK_FPS = 25.0
# A frame rate above this in a video's header is taken as not given (a broken header): the
# tracker takes frame rates up to its own limit, VQSORT_FRAME_RATE_MAX.
MAX_FPS = 1000.0
# The detector's longest stride, frames: past a few seconds of video the flow has carried the
# boxes far from anything the detector saw.
MAX_DETECT_EVERY = 100
# Seconds between two redraws of the progress bar, and its width in characters.
_PROGRESS_EVERY = 0.2
_PROGRESS_WIDTH = 30

_OPENCV_MISSING = (
    "OpenCV for Python is missing (import cv2 failed: {reason}); install Debian's package: "
    "apt-get install python3-opencv"
)


class VideoInputError(Exception):
    """Input that vqsort-video cannot work with: the message says what and why (exit status
    2)."""


class ScoringError(Exception):
    """The ground truth was given but the scores could not be had (exit status 1)."""


class _Output:
    """Where the run writes."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.result = folder / "result.txt"
        self.det = folder / "det.txt"
        self.seqinfo = folder / "seqinfo.ini"
        self.video = folder / "annotated.mp4"
        self.sheet = folder / "contact_sheet.png"
        self.summary = folder / "summary.json"

    def all(self) -> List[Path]:
        return [self.result, self.det, self.seqinfo, self.video, self.sheet, self.summary]


def _import_cv2():
    try:
        import cv2
    except ImportError as e:
        raise VideoInputError(_OPENCV_MISSING.format(reason=e)) from None
    return cv2


def _prepare_folder(folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise VideoInputError(
            f"{shown(folder)}: cannot create the output folder: {e.strerror or e}") from None
    if not folder.is_dir():
        raise VideoInputError(f"{shown(folder)}: is not a folder")
    try:
        fd, probe = tempfile.mkstemp(prefix=".vqsort-video-", dir=folder)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise VideoInputError(f"{shown(folder)}: cannot write there: {e.strerror or e}") from None


def _tracker_options(preset: Optional[str], options: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    from ._tracker import Tracker

    if options is not None:
        if preset is not None:
            raise ValueError("give a preset or options, not both")
        return dict(options)
    preset = DEFAULT_PRESET if preset is None else preset
    if "preset" not in inspect.signature(Tracker).parameters:
        raise VideoInputError(f"preset {preset}: this vqsort package has no tracker presets")
    return {"preset": preset}


def _float_text(v: float) -> str:
    # The shortest decimal that reads back as the same float32: the library holds these
    # options as float32, and the tool's flags read decimals.
    return str(np.float32(v))


def tool_arguments(options: Dict[str, Any], emit: str) -> List[str]:
    """The vqsort-track flags that track a det.txt as a Tracker whose options (its `options`
    property) are `options` does, with the result rule `emit` ("all" or "confirmed"). Options
    that the given dict lacks, or that have the library's default value, add no flag."""
    from ._tracker import Tracker

    with Tracker() as plain:
        default = plain.options
    given = {k: v for k, v in options.items() if k in default and v is not None}

    def changed(name: str) -> bool:
        return name in given and given[name] != default[name]

    args: List[str] = []
    if changed("motion") and given["motion"]:
        args.append("--motion")
    for name in ("max_age", "confirm_hits"):
        if changed(name):
            args += ["--" + name.replace("_", "-"), str(int(given[name]))]
    if changed("cascade"):
        args += ["--cascade", "1" if given["cascade"] else "0"]
    if changed("min_score"):
        args += ["--min-score", _float_text(given["min_score"])]
    # The tool drops the rows below its floors before the library sees them, and hands the
    # library the split between the two; the library applies the same floors to the rows it
    # is given.
    low = given.get("low_confidence", default.get("low_confidence", np.inf))
    if changed("min_confidence"):
        args += ["--min-conf", _float_text(given["min_confidence"])]
        if low < given["min_confidence"]:
            args += ["--low-conf", _float_text(low)]
    if changed("start_confidence"):
        args += ["--start-conf", _float_text(given["start_confidence"])]
    if emit != "all":
        args += ["--emit", emit]
    return args


# Where vqsort-track lies in a build tree, and the file the package's installation writes
# beside it with the checkout and the build tree it was installed from (python/setup.py).
_TOOL_IN_BUILD = Path("tools") / "vqsort-track" / "vqsort-track"
_ORIGIN_FILE = "_origin.json"


def _installed_from() -> List[Path]:
    """The build trees to look in for the tool, in order: the one of the source checkout this
    package lies in (run from the checkout itself), then those recorded when it was installed
    (the build tree its library came from, the checkout's build/)."""
    here = Path(__file__).resolve().parent
    # The checkout's root holds CMakeLists.txt beside python/ (an installed copy lies in a
    # site-packages folder, which has none).
    trees = [here.parents[1] / "build"] if (here.parents[1] / "CMakeLists.txt").is_file() else []
    try:
        origin = json.loads((here / _ORIGIN_FILE).read_text())
    except (OSError, ValueError):
        origin = {}
    for key in ("build", "checkout"):
        value = origin.get(key) if isinstance(origin, dict) else None
        if isinstance(value, str) and value:
            trees.append(Path(value) / "build" if key == "checkout" else Path(value))
    return list(dict.fromkeys(trees))


def tool_candidates() -> List[str]:
    """The places find_tool looks in after PATH: each build tree of :func:`_installed_from`."""
    return [str(tree / _TOOL_IN_BUILD) for tree in _installed_from()]


def find_tool(given: Optional[str] = None) -> Optional[str]:
    """vqsort-track: `given`, else $VQSORT_TRACK_BIN, else the first on PATH, else the build
    tree of the source checkout this package lies in or was installed from. None when none of
    them is there."""
    if given:
        return given
    env = os.environ.get("VQSORT_TRACK_BIN")
    if env:
        return env
    on_path = shutil.which("vqsort-track")
    if on_path:
        return on_path
    for candidate in tool_candidates():
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def _tool_missing() -> str:
    looked = ", ".join(tool_candidates())
    return ("no scores: vqsort-track not found (not in $VQSORT_TRACK_BIN, not on PATH, not at "
            f"{looked}); give its path with --tool PATH; the other outputs are written")


def _computed_number(v: float) -> str:
    """A number the result computes (a predicted box's edge), as vqsort-track writes it:
    rounded to 1/_COMPUTED_ROUNDING, halves away from zero, in 15 significant digits, never
    "-0"."""
    scaled = v * _COMPUTED_ROUNDING
    r = math.copysign(math.floor(abs(scaled) + 0.5), scaled) / _COMPUTED_ROUNDING
    return "%.15g" % (r if r != 0.0 else 0.0)


def _box_text(record) -> str:
    """A predicted record's row text as vqsort-track --detect-every writes it: left, top,
    width and height of its predicted box (width and height from the float edges, in
    double), and the confidence of rows that come from no detection, -1."""
    x1, y1, x2, y2 = (float(record[k]) for k in ("left", "top", "right", "bottom"))
    return ",".join([_computed_number(x1), _computed_number(y1), _computed_number(x2 - x1),
                     _computed_number(y2 - y1), _PREDICTED_CONF])


def _format_detections(boxes: np.ndarray):
    """The text of each detection's left, top, width, height and score as det.txt writes it,
    and the (N, 5) x1, y1, x2, y2, score that the tracker gets: read back from that text, the
    corners computed as vqsort-track computes them (x2 = left + width, in double)."""
    texts: List[str] = []
    given = np.empty((len(boxes), 5))
    for k, (x1, y1, x2, y2, s) in enumerate(boxes.tolist()):
        # + 0.0 turns -0.0 into 0.0, so that no width is written as "-0.00".
        w, h = max(x2 - x1, 0.0) + 0.0, max(y2 - y1, 0.0) + 0.0
        parts = [_BOX_FORMAT % (x1 + 0.0), _BOX_FORMAT % (y1 + 0.0), _BOX_FORMAT % w,
                 _BOX_FORMAT % h, _SCORE_FORMAT % (s + 0.0)]
        left, top, width, height, score = (float(p) for p in parts)
        given[k] = (left, top, left + width, top + height, score)
        texts.append(",".join(parts))
    return texts, given


# Set in the state of a predicted frame's records (vqsort.PREDICTED).
_PREDICTED = 4


class _Results:
    """The result rows, as vqsort-track collects them: every Confirmed track's box, a track's
    boxes from its Tentative frames added once it is confirmed (emit "confirmed"), or every
    box (emit "all"); sorted by frame and uid at the end, uids numbered from 1 in order of
    first appearance.

    That number is known as soon as a track is first written: a track is confirmed by its
    confirm_hits-th box in a row, so tracks are confirmed in the order they started, and
    tracks that start in one frame get rising uids. `ids` holds it, for the drawing."""

    def __init__(self, emit: str) -> None:
        self.emit = emit
        self.rows: List[tuple] = []  # (frame, uid, text)
        self.ids: Dict[int, int] = {}  # uid -> the result's id
        self._held: Dict[int, List[tuple]] = {}  # by slot

    def add(self, frame: int, records: np.ndarray, texts: Sequence[str],
            predicted: bool = False) -> None:
        """A frame's records: of update_raw, with `texts` the text of each detection; or of
        predict_raw (`predicted`), with `texts` the text of each record's box."""
        states = [int(r["state"]) & ~_PREDICTED for r in records]
        written = sorted(int(r["uid"]) for r, st in zip(records, states)
                         if self.emit == "all" or st == 0)
        for uid in written:
            if uid not in self.ids:
                self.ids[uid] = len(self.ids) + 1
        for k, (r, state) in enumerate(zip(records, states)):
            row = (frame, int(r["uid"]), texts[k] if predicted else texts[int(r["detection"])])
            if self.emit == "all":
                self.rows.append(row)
                continue
            slot = int(r["slot"])
            held = self._held.setdefault(slot, [])
            if int(r["hits"]) == 1 and not predicted:
                held.clear()  # a new track in this slot
            if state == 0:  # Confirmed
                self.rows.extend(held)
                held.clear()
                self.rows.append(row)
            else:
                held.append(row)

    def text(self) -> str:
        rows = sorted((f, self.ids[uid], text) for f, uid, text in self.rows)
        self.tracks = len(self.ids)
        return "".join(f"{f},{n},{text},-1,-1,-1\n" for f, n, text in rows)


class _Progress:
    """A bar on standard error, redrawn at most every _PROGRESS_EVERY seconds, when it is a
    terminal."""

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.stream = stream
        self.on = stream.isatty()
        self.start = time.monotonic()
        self.last = 0.0

    def __call__(self, done: int, final: bool = False) -> None:
        if not self.on:
            return
        now = time.monotonic()
        if not final and now - self.last < _PROGRESS_EVERY:
            return
        self.last = now
        rate = done / max(now - self.start, 1e-9)
        if self.total:
            filled = min(_PROGRESS_WIDTH, _PROGRESS_WIDTH * done // self.total)
            bar = "#" * filled + "." * (_PROGRESS_WIDTH - filled)
            text = f"\r[{bar}] {done}/{self.total} frames, {rate:.1f} fps"
        else:
            text = f"\r{done} frames, {rate:.1f} fps"
        self.stream.write(text + ("\n" if final else ""))
        self.stream.flush()


def _score(tool: str, det: str, seqinfo: str, result: str, gt: str, args: List[str],
           out: "_Output") -> Dict[str, Any]:
    """vqsort-track's scores of `det` (with `seqinfo`) against gt, after checking that its
    result is `result`'s bytes. `det` and the others are the temporary files of `out`'s
    det.txt, seqinfo.ini and result.txt; messages name those."""
    with tempfile.TemporaryDirectory(prefix="vqsort-video-") as tmp:
        again = Path(tmp) / "result.txt"
        metrics = Path(tmp) / "metrics.json"
        cmd = [tool, "--det", det, "--seqinfo", seqinfo, "--out", str(again), "--gt", gt,
               "--metrics-json", str(metrics), *args]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, errors="backslashreplace")
        except OSError as e:
            raise ScoringError(f"cannot run {shown(tool)}: {e.strerror or e}") from None
        if p.returncode != 0:
            finals = {det: out.det, seqinfo: out.seqinfo}
            named = [shown(finals.get(c, c)) for c in cmd]
            raise ScoringError(
                f"{' '.join(named)} failed with status {p.returncode}: "
                f"{p.stderr.strip().replace(det, shown(out.det))}"
            )
        if again.read_bytes() != Path(result).read_bytes():
            raise ScoringError(
                f"{shown(tool)} tracks det.txt into other rows than result.txt: the scores "
                "would not be those of this result"
            )
        overall = json.loads(metrics.read_text())["overall"]
    return overall


def default_threads() -> int:
    """The detector's threads when none are given: one per core this process may run on."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):  # not on Linux
        return max(os.cpu_count() or 1, 1)


# The top-level boxes that every MPEG-4 file written here holds: the file type, the frames and
# the index (written last, when the writer is released).
_MP4_BOXES = {b"ftyp", b"mdat", b"moov"}
# Bytes of a box's header: its size and type, and the 64-bit size that follows when the first
# size is 1.
_BOX_HEADER = 8
_BOX_LARGE = 16


def _mp4_whole(path: str) -> bool:
    """Whether the MPEG-4 file's top-level boxes fill it exactly, the file type, the frames and
    the index among them: a write cut short anywhere leaves a box that runs past the end, or no
    index."""
    seen = set()
    try:
        with open(path, "rb") as f:
            end = os.fstat(f.fileno()).st_size
            at = 0
            while at < end:
                f.seek(at)
                head = f.read(_BOX_LARGE)
                if len(head) < _BOX_HEADER:
                    return False
                size = int.from_bytes(head[:4], "big")
                if size == 1:
                    if len(head) < _BOX_LARGE:
                        return False
                    size = int.from_bytes(head[8:16], "big")
                elif size == 0:  # the last box, to the end of the file
                    size = end - at
                if size < _BOX_HEADER or at + size > end:
                    return False
                seen.add(head[4:8])
                at += size
    except OSError:
        return False
    return _MP4_BOXES <= seen


def _check_video_written(cv2, name: str, shown_name: str, frames: int) -> None:
    """Refuses a video file that is cut short or does not read back with its `frames` frames,
    the last one included: OpenCV's writer does not report a failed write (a full disk, a
    file-size limit)."""
    cap = cv2.VideoCapture(name, cv2.CAP_FFMPEG)
    try:
        count = int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) if cap.isOpened() else 0
        ok = count == frames and _mp4_whole(name)
        if ok:
            cap.set(cv2.CAP_PROP_POS_FRAMES, frames - 1)
            ok, _ = cap.read()
    finally:
        cap.release()
    if not ok:
        raise OutputError(
            f"{shown_name}: cannot write: the file does not read back with its {frames} frames "
            "(a full disk or a file-size limit?)"
        )


def _tracker_kwargs(options: Dict[str, Any], fps: Optional[float]) -> Dict[str, Any]:
    """The tracker's keyword arguments with the video's frame rate, when the library takes one
    and the options do not set it."""
    from ._tracker import Tracker

    if fps and "frame_rate" not in options:
        with Tracker() as plain:
            if "frame_rate" in plain.options:
                return {**options, "frame_rate": float(fps)}
    return options


def run(
    video: "os.PathLike[str] | str",
    out_dir: "os.PathLike[str] | str",
    *,
    detector: Optional[Callable[[np.ndarray], Any]] = None,
    det: "Optional[os.PathLike[str] | str]" = None,
    gt: "Optional[os.PathLike[str] | str]" = None,
    frames: Optional[int] = None,
    threads: Optional[int] = None,
    preset: Optional[str] = None,
    options: Optional[Dict[str, Any]] = None,
    tool: Optional[str] = None,
    emit: str = DEFAULT_EMIT,
    detect_every: int = 1,
    flow: Any = "auto",
    gt_rule: Optional[str] = None,
    pipeline: bool = True,
    stderr: TextIO = sys.stderr,
) -> Dict[str, Any]:
    """Detects, tracks and draws `video` into `out_dir`; returns the summary (also written as
    summary.json). `detector` is any callable of :mod:`vqsort.video_detect`'s interface (the
    default: the built-in people detector with `threads` OpenCV threads, default one per
    core); `det` replays a detection file instead. The detector runs on frames 1, 1 + K,
    1 + 2K, ... (K = `detect_every`); on the frames between, the flow step `flow` (a callable of
    :mod:`vqsort.video_flow`'s interface; "auto": Lucas-Kanade flow when K > 1) carries the
    tracks' boxes over. The tracker takes the preset `preset` (default DEFAULT_PRESET), or the
    Tracker keyword arguments `options` instead, and the video's frame rate when the library
    takes one. `gt_rule` is passed to the scoring tool as ``--gt-rule``. With `pipeline` (the
    default), decoding, the detector and drawing with encoding run in threads beside the
    tracking (:mod:`vqsort.video_pipe`; a ``concurrent`` detector, as the built-in one is, on
    `threads` threads at once); without it, all on the calling thread, one frame after the
    other. The outputs are the same bytes either way. Raises
    VideoInputError for bad input, OutputError when an output cannot be written (the folder
    then keeps what it held), ScoringError when `gt` is given and the scores cannot be had
    (every other output is written by then). A video that stops before its end is tracked up
    to there: the outputs are written, the summary says so (``"stopped_early"``), and
    VideoInputError follows."""
    video = os.fsdecode(os.fspath(video))
    out_dir = os.fsdecode(os.fspath(out_dir))
    det = None if det is None else os.fsdecode(os.fspath(det))
    gt = None if gt is None else os.fsdecode(os.fspath(gt))
    names = CvNames()
    try:
        return _run(video, out_dir, names, detector=detector, det=det, gt=gt, frames=frames,
                    threads=threads, preset=preset, options=options, tool=tool, emit=emit,
                    detect_every=detect_every, flow=flow, gt_rule=gt_rule, pipeline=pipeline,
                    stderr=stderr)
    finally:
        names.close()


def _run(video: str, out_dir: str, names: CvNames, *, detector, det, gt, frames, threads,
         preset, options, tool, emit, detect_every, flow, gt_rule, pipeline,
         stderr) -> Dict[str, Any]:
    cv2 = _import_cv2()
    from ._tracker import Tracker
    from .video_detect import DetectionReplay, HogPeopleDetector, as_boxes
    from .video_draw import ContactSheet, TrackPainter
    from .video_flow import LucasKanadeFlow, as_moved
    from . import mot

    if frames is not None and frames < 1:
        raise VideoInputError(f"--frames must be at least 1, got {frames}")
    if threads is not None and threads < 1:
        raise VideoInputError(f"--threads must be at least 1, got {threads}")
    if not isinstance(detect_every, int) or not 1 <= detect_every <= MAX_DETECT_EVERY:
        raise VideoInputError(
            f"--detect-every must be a whole number from 1 to {MAX_DETECT_EVERY}, got "
            f"{detect_every}")
    if not os.path.isfile(video):
        raise VideoInputError(f"{shown(video)}: no such file")
    if gt is not None and not os.path.isfile(gt):
        raise VideoInputError(f"{shown(gt)}: no such file (the ground truth)")
    if det is not None and not os.path.isfile(det):
        raise VideoInputError(f"{shown(det)}: no such file (the detections)")
    if emit not in ("all", "confirmed"):
        raise ValueError(f"emit must be 'all' or 'confirmed', got {emit!r}")
    if isinstance(flow, str):
        if flow not in ("auto", "lk", "none"):
            raise ValueError(f"flow must be 'auto', 'lk', 'none' or a flow step, got {flow!r}")
        flow = LucasKanadeFlow() if flow != "none" else None
    if detect_every == 1:
        flow = None  # the detector sees every frame: nothing to carry over
    if detect_every > 1 and flow is None and not hasattr(Tracker, "predict_raw"):
        raise VideoInputError(
            "--detect-every above 1 with --flow none needs a vqsort package with "
            "Tracker.predict (this one has none); use --flow lk")
    out = _Output(Path(out_dir))
    # Outputs over inputs are refused before any work, as vqsort-track refuses them: a result
    # renamed over its own detections, or over the ground truth that scores it, would be
    # scored against itself.
    inputs = [(video, "the video")]
    inputs += [(det, "--det")] if det is not None else []
    inputs += [(gt, "--gt")] if gt is not None else []
    clash = overwritten_input(out.all(), inputs)
    if clash is not None:
        where, path, what = clash
        raise VideoInputError(
            f"{shown(where)}: is the input {shown(path)} ({what}); --out must name a folder "
            "that holds none of the inputs")

    # FFmpeg alone reads and writes: the other back-ends would only add their own complaints
    # about a file that is no video.
    cap = cv2.VideoCapture(names(video), cv2.CAP_FFMPEG)
    ok, first = cap.read() if cap.isOpened() else (False, None)
    if not ok or first is None:
        raise VideoInputError(f"{shown(video)}: not a video that OpenCV can read")
    height, width = first.shape[:2]
    total = max(int(cap.get(cv2.CAP_PROP_FRAME_COUNT)), 0)
    known_fps = cap.get(cv2.CAP_PROP_FPS) or 0.0
    if not (np.isfinite(known_fps) and 0 < known_fps <= MAX_FPS):
        known_fps = 0.0
    fps = known_fps or _FALLBACK_FPS
    wanted = min(total, frames) if total and frames else (frames or total)

    if det is not None:
        try:
            detector = DetectionReplay(det)
        except (OSError, mot.MotFormatError) as e:
            raise VideoInputError(shown(str(e))) from None
        if total and detector.frames > total:
            raise VideoInputError(
                f"{shown(det)}: has detections up to frame {detector.frames}, but "
                f"{shown(video)} has {total} frames"
            )
    elif detector is None:
        threads = default_threads() if threads is None else threads
        # With the pipeline the threads go to whole frames, each detected on one OpenCV
        # thread: OpenCV's threads inside one frame hand its windows to the grouping in the
        # order they finish, which now and then changes a box's score from run to run, and
        # whole frames keep every core busy without that.
        detector = HogPeopleDetector(threads=1 if pipeline else threads)
    options = _tracker_options(preset, options)
    given = _tracker_kwargs(options, known_fps)
    try:
        tracker = Tracker(**given)
    except ValueError as e:  # an unknown preset, options this library refuses
        raise VideoInputError(str(e)) from None
    args = tool_arguments(tracker.options, emit)
    if detect_every > 1 and flow is None:
        # det.txt holds the detector's frames only: the tool predicts the frames between.
        args += ["--detect-every", str(detect_every)]
    _prepare_folder(out.folder)

    staging = Staging(out.folder)
    try:
        summary, error = _track(
            cv2, cap, first, tracker, detector, flow, staging, names, out, video=video,
            det=det, width=width, height=height, fps=fps, known_fps=known_fps, wanted=wanted,
            frames=frames, detect_every=detect_every, emit=emit, stderr=stderr,
            as_boxes=as_boxes, as_moved=as_moved, painter=TrackPainter(),
            sheet=ContactSheet(wanted or 1, width, height), replay=DetectionReplay,
            pipeline=bool(pipeline), workers=default_threads() if threads is None else threads)
        summary.update({"tracker_options": options, "emit": emit,
                        "vqsort_track_arguments": args})
        if threads is not None:
            summary["threads"] = threads
        if "frame_rate" in given and "frame_rate" not in options:
            summary["tracker_frame_rate"] = given["frame_rate"]
        if gt is not None:
            where = find_tool(tool)
            summary["gt"] = shown(gt)
            score_args = args + (["--gt-rule", gt_rule] if gt_rule else [])
            if gt_rule:
                summary["gt_rule"] = gt_rule
            if where is None:
                error = error or ScoringError(_tool_missing())
            else:
                try:
                    summary["scores"] = _score(where, staging.name(out.det),
                                               staging.name(out.seqinfo),
                                               staging.name(out.result), gt, score_args,
                                               out)
                    summary["scored_by"] = shown(where)
                except ScoringError as e:
                    error = error or e
        staging.write_text(out.summary, json.dumps(summary, indent=2) + "\n")
        staging.commit()
    finally:
        staging.discard()
    if error is not None:
        error.summary = summary  # type: ignore[attr-defined]
        raise error
    return summary


def _tracker_clock() -> float:
    """Seconds of processor time of the calling thread: the tracker's calls are timed by it, so
    that their time leaves out the waits for the interpreter's lock while the pipeline's other
    threads hold it (and the slices of other processes), which are not the tracker's cost."""
    return time.thread_time()


def _track(cv2, cap, first, tracker, detector, flow, staging, names, out, *, video, det, width,
           height, fps, known_fps, wanted, frames, detect_every, emit, stderr, as_boxes,
           as_moved, painter, sheet, replay, pipeline, workers):
    """The frame loop: every output but summary.json written under its temporary name. Returns
    the summary so far and the error to raise once it is written (or None). With `pipeline`,
    decoding, the detector (on `workers` threads when it is concurrent) and drawing with
    encoding run in threads of their own beside the tracking (:mod:`vqsort.video_pipe`)."""
    from .video_pipe import AheadFrames, DrawingThread, SerialDrawing, SerialFrames

    video_temp = staging.temp(out.video)
    writer = cv2.VideoWriter(names(video_temp), cv2.CAP_FFMPEG,
                             cv2.VideoWriter_fourcc(*"mp4v"), fps, (width, height))
    if not writer.isOpened():
        raise VideoInputError(f"{shown(out.video)}: OpenCV cannot write an MPEG-4 video there")
    results = _Results(emit)
    det_lines: List[str] = []
    progress = _Progress(wanted, stderr)
    detector_s = tracker_s = flow_s = 0.0
    detections = detector_frames = flow_frames = 0
    done = 0
    start = time.perf_counter()
    who = f"the detector {getattr(detector, 'name', type(detector).__name__)}"
    flow_name = getattr(flow, "name", getattr(flow, "__name__", type(flow).__name__))
    flow_who = f"the flow step {flow_name}"
    previous: Optional[np.ndarray] = None
    last_detected = 1
    carried = np.zeros((0, 5))  # the boxes the last frame's records hold, with confidences
    if pipeline:
        source: Any = AheadFrames(cap, first, frames, detect_every, detector, workers)
        drawing: Any = DrawingThread(painter, writer, sheet, wanted or None)
        workers = source.workers
    else:
        source = SerialFrames(cap, first, frames, detect_every, detector)
        drawing = SerialDrawing(painter, writer, sheet, wanted or None)
        workers = 1
    finished = False
    try:
        with tracker:
            while True:
                item = source.next()
                if item is None:
                    break
                done, img, detection = item
                t0 = time.perf_counter()
                detected = detection is not None
                if detected:
                    last_detected = done
                    result, seconds = detection.result()
                    boxes = as_boxes(result, who)
                    detector_s += seconds
                    detector_frames += 1
                    detections += len(boxes)
                elif flow is None:
                    # The tracker predicts the frame: its tracks move on by their motion model.
                    t2 = _tracker_clock()
                    records = tracker.predict_raw()
                    tracker_s += _tracker_clock() - t2
                    # Written are the tracks that the last detector frame updated, as the tool
                    # writes them: tracks that were coasting already stay unwritten.
                    records = records[records["time_since_update"] == done - last_detected]
                    records = records[np.argsort(records["uid"], kind="stable")]
                    results.add(done, records, [_box_text(r) for r in records], predicted=True)
                    # Drawn as coasting: the painter moves the missed tracks on itself. The
                    # ids are copied: the drawing may run behind the tracking.
                    drawing.put(done, img, records[:0], 0, dict(results.ids))
                    progress(done)
                    continue
                else:
                    moved = as_moved(flow(previous, img, carried[:, :4]), carried, flow_who)
                    boxes = np.column_stack([moved, carried[:, 4]]) if len(moved) else carried
                    flow_s += time.perf_counter() - t0
                    flow_frames += 1
                texts, given = _format_detections(boxes)
                t2 = _tracker_clock()
                records = tracker.update_raw(given)
                tracker_s += _tracker_clock() - t2
                det_lines.extend(f"{done},-1,{t},-1,-1,-1\n" for t in texts)
                results.add(done, records, texts)
                drawn = img
                if detect_every > 1:
                    # What the flow carries onto the next frame: each track's filtered box
                    # (with motion, the tracker's estimate after this frame, steadier than the
                    # box it was given) and the confidence of its last detection.
                    carried = np.column_stack([records["filtered"].astype(np.float64),
                                               records["confidence"].astype(np.float64)]
                                              ) if len(records) else np.zeros((0, 5))
                    # The flow gets the frame as decoded; the drawing goes on a copy.
                    previous = img
                    drawn = img.copy()
                drawing.put(done, drawn, records, len(boxes) if detected else 0,
                            dict(results.ids))
                progress(done)
            drawing.close()
            finished = True
    finally:
        if not finished and pipeline:
            drawing.abort()
        source.close()
    elapsed = time.perf_counter() - start
    progress(done, final=True)
    writer.release()
    cap.release()
    _check_video_written(cv2, names(video_temp), shown(out.video), done)

    staging.write_text(out.det, "".join(det_lines))
    frame_rate = f"frameRate={known_fps:g}\n" if known_fps else ""
    staging.write_text(out.seqinfo, f"[Sequence]\nname={ini_value(Path(video).stem)}\n"
                       f"{frame_rate}seqLength={done}\nimWidth={width}\nimHeight={height}\n")
    staging.write_text(out.result, results.text())
    encoded, png = cv2.imencode(".png", sheet.image())
    if not encoded:
        raise OutputError(f"{shown(out.sheet)}: cannot write: OpenCV cannot encode it")
    staging.write_bytes(out.sheet, png.tobytes())

    summary: Dict[str, Any] = {
        "video": shown(video),
        "frames": done,
        "width": width,
        "height": height,
        "fps": fps,
        "detect_every": detect_every,
        "pipeline": bool(pipeline),
        "detector_workers": workers,
        "detector": getattr(detector, "name", type(detector).__name__),
        "detector_frames": detector_frames,
        "flow": None if flow is None else flow_name,
        "flow_frames": flow_frames,
        "detections": detections,
        "tracks": results.tracks,
        "boxes": len(results.rows),
        "detector_ms_per_frame": 1e3 * detector_s / max(detector_frames, 1),
        "flow_ms_per_frame": 1e3 * flow_s / max(flow_frames, 1),
        "tracker_us_per_frame": 1e6 * tracker_s / done,
        "frame_ms": 1e3 * elapsed / done,
        "processed_fps": done / elapsed if elapsed > 0 else 0.0,
        "real_time": done / elapsed / fps if elapsed > 0 else 0.0,
        "tracker_share_percent": 100.0 * tracker_s / elapsed if elapsed > 0 else 0.0,
    }
    stopped = bool(wanted) and done < wanted
    error: Optional[Exception] = None
    if stopped:
        summary["stopped_early"] = {"frames_read": done, "frames_expected": wanted}
        error = VideoInputError(
            f"{shown(video)}: the video stops at frame {done} of {wanted}; the results go up "
            "to there"
        )
    elif isinstance(detector, replay) and detector.frames > done and frames is None:
        error = VideoInputError(
            f"{shown(det)}: has detections up to frame {detector.frames}, but {shown(video)} "
            f"has {done} frames"
        )
    return summary, error


# Scores printed, in this order, when the tool's JSON has them.
_SHOWN = ("HOTA", "MOTA", "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP", "FN", "GT", "MT", "PT", "ML")


def _report(summary: Dict[str, Any], out: _Output, stream: TextIO) -> None:
    s = summary
    every = s.get("detect_every", 1)
    print(
        f"{s['frames']} frames of {s['width']}x{s['height']}, {s['detections']} detections "
        f"({s['detector']}" + (f" on 1 frame in {every}, {s['flow']} flow between"
                               if every > 1 else "") +
        f"), {s['tracks']} tracks, {s['boxes']} boxes",
        file=stream,
    )
    print(
        f"detector {s['detector_ms_per_frame']:.1f} ms/frame" +
        (f", flow {s['flow_ms_per_frame']:.2f} ms/frame" if every > 1 else "") +
        f", tracker {s['tracker_us_per_frame']:.1f} us/frame: "
        f"{s['tracker_share_percent']:.4f} % of the frame time ({s['frame_ms']:.1f} ms a frame, "
        f"decoding, drawing and encoding included; {s['processed_fps']:.1f} fps, "
        f"{s['real_time']:.2f}x real time)",
        file=stream,
    )
    scores = s.get("scores")
    if scores:
        keys = [k for k in _SHOWN if k in scores]
        print("  ".join(f"{k:>6}" for k in keys), file=stream)
        print("  ".join(
            f"{scores[k]:>6.1f}" if isinstance(scores[k], float) else f"{scores[k]:>6}"
            for k in keys), file=stream)
        rule = f" --gt-rule {s['gt_rule']}" if s.get("gt_rule") else ""
        print(f"scores by {s['scored_by']} {' '.join(s['vqsort_track_arguments'])} --gt "
              f"{s['gt']}{rule}", file=stream)
    for name in ("result", "det", "video", "sheet", "summary"):
        print(f"wrote {shown(getattr(out, name))}", file=stream)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vqsort-video",
        description="Detects people in a video, tracks them with vqsort and draws them; with "
        "--gt, scores the result with vqsort-track's metrics.",
    )
    p.add_argument("video", metavar="VIDEO", help="the input video (any file OpenCV decodes)")
    p.add_argument("--out", required=True, metavar="DIR", help="the output folder")
    p.add_argument("--preset", metavar="NAME", help="the tracker's preset: default, mot, "
                   f"general (default: {DEFAULT_PRESET})")
    p.add_argument("--det", metavar="FILE", help="replay these detections (MOTChallenge det.txt) "
                   "instead of detecting")
    p.add_argument("--gt", metavar="FILE", help="ground truth (MOTChallenge gt.txt) to score "
                   "the result against")
    p.add_argument("--gt-rule", metavar="RULE", help="the scoring rule, passed to vqsort-track "
                   "--gt-rule (mot15, mot17)")
    p.add_argument("--frames", type=int, metavar="N", help="only the first N frames")
    p.add_argument("--detect-every", type=int, default=1, metavar="K",
                   help="run the detector on frames 1, 1+K, 1+2K, ... and carry the tracks' "
                   "boxes over the frames between by optical flow (default: 1, every frame)")
    p.add_argument("--flow", choices=("lk", "none"), default=None,
                   help="the flow step of --detect-every: lk (Lucas-Kanade, the default when K "
                   "is above 1) or none")
    p.add_argument("--threads", type=int, metavar="N", help="the detector's threads: with the "
                   "pipeline, the frames it detects at once, each on one OpenCV thread; without, "
                   "OpenCV's threads for each frame (default: one per core this process may run "
                   "on)")
    p.add_argument("--pipeline", choices=("on", "off"), default="on",
                   help="on (default): decoding, the detector and drawing with encoding run in "
                   "threads beside the tracking; off: one frame after the other on one thread "
                   "(the same outputs)")
    p.add_argument("--tool", metavar="PATH", help="the vqsort-track that scores (default: "
                   "$VQSORT_TRACK_BIN, PATH, the build tree of the checkout the package was "
                   "installed from)")
    p.add_argument("--emit", choices=("confirmed", "all"), default=DEFAULT_EMIT,
                   help="result rows of Confirmed tracks only (default), or of every track")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    # OpenCV's and FFmpeg's own log lines (a damaged frame, a back-end that gave up) would come
    # before this program's message on standard error and bury it; it says what went wrong.
    os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")
    os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", str(_FFMPEG_QUIET))
    try:
        summary = run(
            args.video,
            args.out,
            det=args.det,
            gt=args.gt,
            frames=args.frames,
            threads=args.threads,
            preset=args.preset,
            tool=args.tool,
            emit=args.emit,
            detect_every=args.detect_every,
            flow="auto" if args.flow is None else args.flow,
            gt_rule=args.gt_rule,
            pipeline=args.pipeline == "on",
        )
    except (VideoInputError, ScoringError, OutputError) as e:
        partial = getattr(e, "summary", None)
        if partial is not None:
            _report(partial, _Output(Path(args.out)), sys.stdout)
            print(f"vqsort-video: warning: {e}", file=sys.stderr)
        else:
            print(f"vqsort-video: {e}", file=sys.stderr)
        return EXIT_BAD_INPUT if isinstance(e, VideoInputError) else EXIT_FAILED
    _report(summary, _Output(Path(args.out)), sys.stdout)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
