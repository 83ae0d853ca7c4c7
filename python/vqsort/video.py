"""vqsort-video: people found, tracked and drawn on a real video, and scored against ground truth.

    vqsort-video VIDEO --out DIR [--preset NAME] [--det det.txt] [--gt gt.txt] [--frames N]
                 [--threads N] [--tool PATH]

(also ``python3 -m vqsort.video``). Each frame goes through a detector (OpenCV's built-in
people detector, or ``--det`` replaying a detection file), then through a
:class:`vqsort.Tracker`, then onto the annotated video. DIR gets:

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

Bad input (a file that is not a video, a video that stops before its end, a ``--det`` with
frames past the video's end, a DIR that cannot be written, OpenCV missing) gives a message on
standard error and exit status 2. :func:`run` is the same pipeline for a program, with a
detector of its own (:mod:`vqsort.video_detect` describes the interface).
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO

import numpy as np

__all__ = ["run", "main", "VideoInputError", "ScoringError", "DEFAULT_PRESET", "tool_arguments",
           "find_tool"]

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
# FFmpeg's log level that prints nothing (AV_LOG_QUIET).
_FFMPEG_QUIET = -8
# Frames per second written into the annotated video when the input does not say.
_FALLBACK_FPS = 25.0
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
        raise VideoInputError(f"{folder}: cannot create the output folder: {e.strerror or e}")
    if not folder.is_dir():
        raise VideoInputError(f"{folder}: is not a folder")
    try:
        fd, probe = tempfile.mkstemp(prefix=".vqsort-video-", dir=folder)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise VideoInputError(f"{folder}: cannot write there: {e.strerror or e}") from None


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


def find_tool(given: Optional[str] = None) -> Optional[str]:
    """vqsort-track: `given`, else $VQSORT_TRACK_BIN, else the first on PATH, else the build/ of
    the source checkout this package lies in. None when none of them is there."""
    if given:
        return given
    env = os.environ.get("VQSORT_TRACK_BIN")
    if env:
        return env
    on_path = shutil.which("vqsort-track")
    if on_path:
        return on_path
    built = Path(__file__).resolve().parents[2] / "build" / "tools" / "vqsort-track" / "vqsort-track"
    return str(built) if os.access(built, os.X_OK) else None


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

    def add(self, frame: int, records: np.ndarray, texts: Sequence[str]) -> None:
        written = sorted(int(r["uid"]) for r in records
                         if self.emit == "all" or int(r["state"]) == 0)
        for uid in written:
            if uid not in self.ids:
                self.ids[uid] = len(self.ids) + 1
        for r in records:
            row = (frame, int(r["uid"]), texts[int(r["detection"])])
            if self.emit == "all":
                self.rows.append(row)
                continue
            slot = int(r["slot"])
            held = self._held.setdefault(slot, [])
            if int(r["hits"]) == 1:
                held.clear()  # a new track in this slot
            if int(r["state"]) == 0:  # Confirmed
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


def _write_text(path: Path, text: str) -> None:
    try:
        path.write_text(text)
    except OSError as e:
        raise VideoInputError(f"{path}: cannot write: {e.strerror or e}") from None


def _score(tool: str, out: _Output, gt: str, args: List[str]) -> Dict[str, Any]:
    """vqsort-track's scores of det.txt against gt, after checking that its result is
    result.txt."""
    with tempfile.TemporaryDirectory(prefix="vqsort-video-") as tmp:
        result = Path(tmp) / "result.txt"
        metrics = Path(tmp) / "metrics.json"
        cmd = [tool, "--det", str(out.det), "--out", str(result), "--gt", gt,
               "--metrics-json", str(metrics), *args]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
        except OSError as e:
            raise ScoringError(f"cannot run {tool}: {e.strerror or e}") from None
        if p.returncode != 0:
            raise ScoringError(
                f"{' '.join(cmd)} failed with status {p.returncode}: {p.stderr.strip()}"
            )
        if result.read_bytes() != out.result.read_bytes():
            raise ScoringError(
                f"{tool} tracks {out.det} into other rows than {out.result}: the scores "
                "would not be those of this result"
            )
        overall = json.loads(metrics.read_text())["overall"]
    return overall


def run(
    video: str,
    out_dir: str,
    *,
    detector: Optional[Callable[[np.ndarray], Any]] = None,
    det: Optional[str] = None,
    gt: Optional[str] = None,
    frames: Optional[int] = None,
    threads: Optional[int] = None,
    preset: Optional[str] = None,
    options: Optional[Dict[str, Any]] = None,
    tool: Optional[str] = None,
    emit: str = DEFAULT_EMIT,
    stderr: TextIO = sys.stderr,
) -> Dict[str, Any]:
    """Detects, tracks and draws `video` into `out_dir`; returns the summary (also written as
    summary.json). `detector` is any callable of :mod:`vqsort.video_detect`'s interface (the
    default: the built-in people detector with `threads` OpenCV threads); `det` replays a
    detection file instead. The tracker takes the preset `preset` (default DEFAULT_PRESET), or
    the Tracker keyword arguments `options` instead. Raises VideoInputError for bad input, ScoringError when `gt` is
    given and the scores cannot be had (every other output is written by then). A video that
    stops before its end is tracked up to there: the outputs are written, the summary says
    so (``"stopped_early"``), and VideoInputError follows."""
    cv2 = _import_cv2()
    from ._tracker import Tracker
    from .video_detect import DetectionReplay, HogPeopleDetector, as_boxes
    from .video_draw import ContactSheet, TrackPainter
    from . import mot

    if frames is not None and frames < 1:
        raise VideoInputError(f"--frames must be at least 1, got {frames}")
    if threads is not None and threads < 1:
        raise VideoInputError(f"--threads must be at least 1, got {threads}")
    if not os.path.isfile(video):
        raise VideoInputError(f"{video}: no such file")
    if gt is not None and not os.path.isfile(gt):
        raise VideoInputError(f"{gt}: no such file (the ground truth)")
    # FFmpeg alone reads and writes: the other back-ends would only add their own complaints
    # about a file that is no video.
    cap = cv2.VideoCapture(video, cv2.CAP_FFMPEG)
    ok, first = cap.read() if cap.isOpened() else (False, None)
    if not ok or first is None:
        raise VideoInputError(f"{video}: not a video that OpenCV can read")
    height, width = first.shape[:2]
    total = max(int(cap.get(cv2.CAP_PROP_FRAME_COUNT)), 0)
    fps = cap.get(cv2.CAP_PROP_FPS) or _FALLBACK_FPS
    wanted = min(total, frames) if total and frames else (frames or total)

    if det is not None:
        try:
            detector = DetectionReplay(det)
        except (OSError, mot.MotFormatError) as e:
            raise VideoInputError(str(e)) from None
        if total and detector.frames > total:
            raise VideoInputError(
                f"{det}: has detections up to frame {detector.frames}, but {video} has "
                f"{total} frames"
            )
    elif detector is None:
        detector = HogPeopleDetector(threads=threads)
    options = _tracker_options(preset, options)
    if emit not in ("all", "confirmed"):
        raise ValueError(f"emit must be 'all' or 'confirmed', got {emit!r}")
    try:
        tracker = Tracker(**options)
    except ValueError as e:  # an unknown preset, options this library refuses
        raise VideoInputError(str(e)) from None
    args = tool_arguments(tracker.options, emit)
    out = _Output(Path(out_dir))
    _prepare_folder(out.folder)

    writer = cv2.VideoWriter(str(out.video), cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"mp4v"),
                             fps, (width, height))
    if not writer.isOpened():
        raise VideoInputError(f"{out.video}: OpenCV cannot write an MPEG-4 video there")
    painter = TrackPainter()
    sheet = ContactSheet(wanted or 1, width, height)
    results = _Results(emit)
    det_lines: List[str] = []
    progress = _Progress(wanted, stderr)
    detector_s = tracker_s = 0.0
    detections = 0
    done = 0
    start = time.perf_counter()
    who = f"the detector {getattr(detector, 'name', type(detector).__name__)}"
    with tracker:
        img: Optional[np.ndarray] = first
        while img is not None:
            done += 1
            t0 = time.perf_counter()
            boxes = as_boxes(detector(img), who)
            t1 = time.perf_counter()
            texts, given = _format_detections(boxes)
            t2 = time.perf_counter()
            records = tracker.update_raw(given)
            t3 = time.perf_counter()
            detector_s += t1 - t0
            tracker_s += t3 - t2
            detections += len(boxes)
            det_lines.extend(f"{done},-1,{t},-1,-1,-1\n" for t in texts)
            results.add(done, records, texts)
            painter.draw(img, done, records, len(boxes), wanted or None, results.ids)
            writer.write(img)
            sheet.offer(done, img)
            progress(done)
            if frames is not None and done >= frames:
                break
            ok, img = cap.read()
            if not ok:
                img = None
    elapsed = time.perf_counter() - start
    progress(done, final=True)
    writer.release()
    cap.release()

    _write_text(out.det, "".join(det_lines))
    _write_text(out.seqinfo, f"[Sequence]\nname={Path(video).stem}\nframeRate={fps:g}\n"
                f"seqLength={done}\nimWidth={width}\nimHeight={height}\n")
    _write_text(out.result, results.text())
    if not cv2.imwrite(str(out.sheet), sheet.image()):
        raise VideoInputError(f"{out.sheet}: cannot write")

    summary: Dict[str, Any] = {
        "video": video,
        "frames": done,
        "width": width,
        "height": height,
        "fps": fps,
        "detector": getattr(detector, "name", type(detector).__name__),
        "detections": detections,
        "tracks": results.tracks,
        "boxes": len(results.rows),
        "detector_ms_per_frame": 1e3 * detector_s / done,
        "tracker_us_per_frame": 1e6 * tracker_s / done,
        "frame_ms": 1e3 * elapsed / done,
        "tracker_share_percent": 100.0 * tracker_s / elapsed if elapsed > 0 else 0.0,
        "tracker_options": options,
        "emit": emit,
        "vqsort_track_arguments": args,
    }
    if threads is not None:
        summary["threads"] = threads
    stopped = bool(wanted) and done < wanted
    if stopped:
        summary["stopped_early"] = {"frames_read": done, "frames_expected": wanted}
    error: Optional[Exception] = None
    if stopped:
        error = VideoInputError(
            f"{video}: the video stops at frame {done} of {wanted}; the results go up to there"
        )
    elif isinstance(detector, DetectionReplay) and detector.frames > done and frames is None:
        error = VideoInputError(
            f"{det}: has detections up to frame {detector.frames}, but {video} has {done} frames"
        )
    if gt is not None:
        where = find_tool(tool)
        summary["gt"] = gt
        if where is None:
            error = error or ScoringError(
                "no scores: vqsort-track not found (not given by --tool, not in "
                "$VQSORT_TRACK_BIN, not on PATH, not in the checkout's build/); the other "
                "outputs are written"
            )
        else:
            try:
                summary["scores"] = _score(where, out, gt, args)
                summary["scored_by"] = where
            except ScoringError as e:
                error = error or e
    _write_text(out.summary, json.dumps(summary, indent=2) + "\n")
    if error is not None:
        error.summary = summary  # type: ignore[attr-defined]
        raise error
    return summary


# Scores printed, in this order, when the tool's JSON has them.
_SHOWN = ("HOTA", "MOTA", "MOTP", "IDF1", "IDP", "IDR", "IDs", "FP", "FN", "GT", "MT", "PT", "ML")


def _report(summary: Dict[str, Any], out: _Output, stream: TextIO) -> None:
    s = summary
    print(
        f"{s['frames']} frames of {s['width']}x{s['height']}, {s['detections']} detections "
        f"({s['detector']}), {s['tracks']} tracks, {s['boxes']} boxes",
        file=stream,
    )
    print(
        f"detector {s['detector_ms_per_frame']:.1f} ms/frame, tracker "
        f"{s['tracker_us_per_frame']:.1f} us/frame: {s['tracker_share_percent']:.4f} % of the "
        f"frame time ({s['frame_ms']:.1f} ms a frame, decoding, drawing and encoding included)",
        file=stream,
    )
    scores = s.get("scores")
    if scores:
        keys = [k for k in _SHOWN if k in scores]
        print("  ".join(f"{k:>6}" for k in keys), file=stream)
        print("  ".join(
            f"{scores[k]:>6.1f}" if isinstance(scores[k], float) else f"{scores[k]:>6}"
            for k in keys), file=stream)
        print(f"scores by {s['scored_by']} {' '.join(s['vqsort_track_arguments'])} --gt "
              f"{s['gt']}", file=stream)
    for name in ("result", "det", "video", "sheet", "summary"):
        print(f"wrote {getattr(out, name)}", file=stream)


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
    p.add_argument("--frames", type=int, metavar="N", help="only the first N frames")
    p.add_argument("--threads", type=int, metavar="N", help="the detector's threads (default: "
                   "one per core)")
    p.add_argument("--tool", metavar="PATH", help="the vqsort-track that scores (default: "
                   "$VQSORT_TRACK_BIN, PATH, the checkout's build/)")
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
        )
    except (VideoInputError, ScoringError) as e:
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
