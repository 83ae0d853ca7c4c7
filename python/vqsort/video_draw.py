"""Drawing for :mod:`vqsort.video`: tracks on frames, the legend and the contact sheet.

What is drawn:

- Confirmed tracks only, each with its number (the id of the result file) in a colour of its
  own that stays the same all video long (a hue stepped by the golden ratio per number, so
  that neighbouring numbers differ).
- A Confirmed track that the tracker did not update in a frame (no detection paired with it)
  is drawn at its predicted box, dashed, for up to ``coast_frames`` frames: the box keeps its
  size and its centre moves on with the track's last velocity (from its filtered boxes with
  motion-aware pairing, else from its last two boxes). The tracker itself reports only the
  tracks it updated.
- A legend in the top-left corner: the frame number and the counts of the frame (tracks drawn,
  of which predicted, and detections).
"""

from __future__ import annotations

import colorsys
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

__all__ = ["colour", "TrackPainter", "ContactSheet", "dashed_rectangle", "COAST_FRAMES"]

# Frames a missed Confirmed track is still drawn (dashed, at its predicted box). Short: the
# prediction is a straight line, and a person who stopped or turned is soon elsewhere.
COAST_FRAMES = 5
# The golden ratio's fraction: successive numbers' hues land far apart on the colour circle.
_HUE_STEP = 0.6180339887498949
# Dash and gap length of a predicted box's outline, pixels.
_DASH = 6
_GAP = 5
_LINE = 2
_FONT_SCALE = 0.5
_LEGEND_PAD = 6
# Luma above which a label's colour is light enough for black text.
_LIGHT = 140


def colour(number: int) -> Tuple[int, int, int]:
    """A track's colour, BGR: the same for a number on every frame and every run."""
    hue = (int(number) * _HUE_STEP) % 1.0
    r, g, b = colorsys.hsv_to_rgb(hue, 0.85, 1.0)
    return int(b * 255), int(g * 255), int(r * 255)


def _dashed_line(cv2, img, p, q, col, thickness) -> None:
    p = np.asarray(p, dtype=np.float64)
    q = np.asarray(q, dtype=np.float64)
    length = float(np.hypot(*(q - p)))
    if length == 0:
        return
    step = (q - p) / length
    at = 0.0
    while at < length:
        end = min(at + _DASH, length)
        a = p + step * at
        b = p + step * end
        cv2.line(img, (int(round(a[0])), int(round(a[1]))), (int(round(b[0])), int(round(b[1]))),
                 col, thickness, cv2.LINE_AA)
        at = end + _GAP


def dashed_rectangle(img: np.ndarray, box, col, thickness: int = _LINE) -> None:
    """Draws box (x1, y1, x2, y2) on img as a dashed outline."""
    import cv2

    x1, y1, x2, y2 = (float(v) for v in box)
    for p, q in (((x1, y1), (x2, y1)), ((x2, y1), (x2, y2)), ((x2, y2), (x1, y2)),
                 ((x1, y2), (x1, y1))):
        _dashed_line(cv2, img, p, q, col, thickness)


@dataclass
class _Seen:
    box: np.ndarray  # the last filtered (or given) box, x1, y1, x2, y2
    velocity: np.ndarray  # per frame
    frame: int  # the frame it was last updated in


@dataclass
class FrameCounts:
    frame: int
    drawn: int  # Confirmed tracks drawn, updated or predicted
    predicted: int
    detections: int


class TrackPainter:
    """Draws one frame's tracks. Feed it every frame in order (:meth:`draw`), with the records
    of :meth:`vqsort.Tracker.update_raw`."""

    def __init__(self, coast_frames: int = COAST_FRAMES) -> None:
        import cv2

        self._cv2 = cv2
        self.coast_frames = int(coast_frames)
        self._seen: Dict[int, _Seen] = {}

    def _remember(self, frame: int, records: np.ndarray) -> None:
        for r in records:
            if int(r["state"]) != 0:  # vqsort.CONFIRMED: Tentative tracks are not drawn
                continue
            uid = int(r["uid"])
            box = np.array(r["filtered"], dtype=np.float64)
            old = self._seen.get(uid)
            if old is None or frame - old.frame <= 0:
                v = np.zeros(4)
            else:
                # The centre moves on; the size stays (a filtered size that is still
                # settling would otherwise grow or shrink the box while it coasts).
                v = (box - old.box) / (frame - old.frame)
                v[[0, 2]] = (v[0] + v[2]) / 2
                v[[1, 3]] = (v[1] + v[3]) / 2
            self._seen[uid] = _Seen(box, v, frame)

    def draw(self, img: np.ndarray, frame: int, records: np.ndarray, detections: int,
             total: Optional[int] = None, names: Optional[Dict[int, int]] = None) -> FrameCounts:
        """Draws frame `frame` (1-based) on `img` in place: the Confirmed tracks among
        `records` solid with their number, the missed ones dashed at their prediction, the
        legend. A track's number, which also picks its colour, is names[uid] (the id that the
        result file gives it), or its uid. `total` (the video's frame count, when known) is
        shown beside the frame number."""
        cv2 = self._cv2
        self._remember(frame, records)
        updated = {int(r["uid"]): r for r in records}
        shown = []  # (uid, box, predicted)
        for uid in sorted(self._seen):
            s = self._seen[uid]
            age = frame - s.frame
            if age == 0:
                r = updated[uid]
                box = (float(r["left"]), float(r["top"]), float(r["right"]), float(r["bottom"]))
            else:
                box = tuple(s.box + s.velocity * age)
            shown.append((uid, box, age > 0))
        # Tracks past their coasting are forgotten (a later update starts them afresh).
        for uid in [u for u, s in self._seen.items() if frame - s.frame >= self.coast_frames]:
            del self._seen[uid]
        counts = FrameCounts(frame, len(shown), sum(p for _, _, p in shown), detections)
        # The legend first, so that a track passing under it stays in full view.
        _legend(cv2, img, counts, total)
        for uid, box, predicted in shown:
            number = names.get(uid, uid) if names is not None else uid
            col = colour(number)
            x1, y1 = int(round(box[0])), int(round(box[1]))
            if predicted:
                dashed_rectangle(img, box, col)
            else:
                x2, y2 = int(round(box[2])), int(round(box[3]))
                cv2.rectangle(img, (x1, y1), (x2, y2), col, _LINE, cv2.LINE_AA)
            _label(cv2, img, str(number), x1, y1, col)
        return counts


def _label(cv2, img, text: str, x: int, y: int, col) -> None:
    (w, h), base = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, _FONT_SCALE, 1)
    top = max(y - h - base - 2, 0)
    cv2.rectangle(img, (x, top), (x + w + 4, top + h + base + 2), col, -1)
    # Black on light colours, white on dark ones (blues, purples), by the colour's luma.
    b, g, r = col
    ink = (0, 0, 0) if 0.114 * b + 0.587 * g + 0.299 * r > _LIGHT else (255, 255, 255)
    cv2.putText(img, text, (x + 2, top + h + 1), cv2.FONT_HERSHEY_SIMPLEX, _FONT_SCALE, ink, 1,
                cv2.LINE_AA)


def _legend(cv2, img, c: FrameCounts, total: Optional[int]) -> None:
    frame = f"frame {c.frame}" + (f"/{total}" if total else "")
    lines = [frame, f"tracks {c.drawn} ({c.predicted} predicted)", f"detections {c.detections}"]
    sizes = [cv2.getTextSize(t, cv2.FONT_HERSHEY_SIMPLEX, _FONT_SCALE, 1) for t in lines]
    line_h = max(h + b for (w, h), b in sizes) + 4
    width = max(w for (w, h), b in sizes) + 2 * _LEGEND_PAD
    height = line_h * len(lines) + _LEGEND_PAD
    # A dark panel behind the text, half transparent, so that the legend reads on any footage.
    x2, y2 = min(width, img.shape[1]), min(height, img.shape[0])
    img[:y2, :x2] = (img[:y2, :x2] * 0.4).astype(img.dtype)
    for k, text in enumerate(lines):
        y = _LEGEND_PAD + line_h * (k + 1) - 6
        cv2.putText(img, text, (_LEGEND_PAD, y), cv2.FONT_HERSHEY_SIMPLEX, _FONT_SCALE,
                    (255, 255, 255), 1, cv2.LINE_AA)


# Frames on the contact sheet, and its layout.
SHEET_FRAMES = 12
SHEET_COLUMNS = 4
# Width of one picture on the sheet, pixels (its height keeps the video's aspect).
SHEET_TILE_WIDTH = 384


class ContactSheet:
    """Twelve frames spread evenly over a video of `frames` frames (the first and the last
    included), on a 4 x 3 grid. :meth:`offer` takes every annotated frame; :meth:`image` gives
    the sheet. A video that stops early leaves the later places empty (black)."""

    def __init__(self, frames: int, width: int, height: int) -> None:
        import cv2

        self._cv2 = cv2
        n = max(int(frames), 1)
        picks = np.linspace(1, n, min(SHEET_FRAMES, n))
        self.frames: List[int] = sorted(set(int(round(v)) for v in picks))
        self.tile = (SHEET_TILE_WIDTH, max(1, int(round(height * SHEET_TILE_WIDTH / width))))
        self._tiles: Dict[int, np.ndarray] = {}

    def offer(self, frame: int, img: np.ndarray) -> None:
        if frame in self.frames:
            self._tiles[frame] = self._cv2.resize(img, self.tile, interpolation=self._cv2.INTER_AREA)

    def image(self) -> np.ndarray:
        w, h = self.tile
        rows = -(-len(self.frames) // SHEET_COLUMNS)
        cols = min(SHEET_COLUMNS, len(self.frames))
        sheet = np.zeros((rows * h, cols * w, 3), np.uint8)
        for k, f in enumerate(self.frames):
            tile = self._tiles.get(f)
            if tile is not None:
                r, c = divmod(k, SHEET_COLUMNS)
                sheet[r * h : (r + 1) * h, c * w : (c + 1) * w] = tile
        return sheet
