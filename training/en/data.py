"""English line crops and the engine's CTC input built from them.

Training crops come from the Vietnamese pipeline's renderer (fonts, ink,
backgrounds, neighbouring lines, rotation, degradations) with English text
and the margins of the engine's front end: its expanded boxes hold every
mark with about half to one text height above and below. Held-out crops
(``held_out``) are drawn here in validation fonts only, in two conditions:
clean (dark ink on light paper) and degraded (colour ink on colour paper,
0.45-0.8x resolution, blur, noise, JPEG quality 25-60, up to 1.5 degrees of
rotation).

``engine_batch`` builds the recogniser input exactly as the engine does:
RGB crop, bilinear resize to 48 rows with width ceil(48 x cols / rows)
capped at the batch width, x / 255, minus 0.5, divided by 0.5, zeros on the
right up to the batch width (at least 320).
"""
from __future__ import annotations

import math
from typing import Iterator, List, Sequence, Tuple

import cv2
import numpy as np
import torch
from PIL import Image, ImageDraw, ImageFont

from ..vi.data import LineRenderer, _font, crop_quad, split_faces
from . import charset
from .text import EnglishText

HEIGHT = 48
MIN_RATIO = np.float32(6.6666665)  # 320 / 48 as the engine holds it
ENGINE_BATCH = 6
CHANNEL_SWAP_SHARE = 0.3  # crops fed in B,G,R order: the engine's channel order may change
# Crops cut to their ink band as the engine's trim_crops cuts them; the rest
# keep the detector's box (the engine with trimming off, other front ends).
INK_BAND_SHARE = 0.85
# Lines typeset small (9-17 px): glyphs hinted to the pixel grid at that
# size differ from large print shrunk afterwards, which is all the size
# range of the Vietnamese renderer gives. Most of them are left crisp, as
# small print comes from a clean page more often than a poor one.
SMALL_SHARE = 0.2
SMALL_CRISP = 0.6
# Lines upside down, labelled with no text. The engine keeps a crop turned
# only when it reads with a clearly higher confidence so; a reader that reads
# turned print as sure letters ("uoqAd" for "Python") leaves upside-down lines
# as they are. Only texts with enough letters that turned are not letters of
# their own: turned, "SOS" or "1001" is what it was.
TURNED_SHARE = 0.05
TURNED_MIN_LETTERS = 3
_TURN_DISTINCT = frozenset("abcefghijkmrtvwyABCDEFGJKLMPQRTUVWY")
# Crops with their colours inverted: light print on dark paper, a quarter of
# coloured signs and slides, is otherwise only the few random colour pairs
# that come out so.
INVERTED_SHARE = 0.15
# Lines set in the faces most documents use (the Times, Arial and Courier
# clones, DejaVu, FreeFont, Noto Serif, Calibri's clone, common screen
# sans). The renderer makes each training family equally likely, so a
# Times clone draws under 4 % of the lines. Alone this did not mend the
# reader's small print (its errors were in the layout, below); it gives the
# faces a reader meets most a larger part of the training.
COMMON_SHARE = 0.0
COMMON_FAMILIES = ("Liberation Serif", "Tinos", "Liberation Sans", "Arimo", "Liberation Mono", "Cousine",
                   "DejaVu Sans", "DejaVu Serif", "FreeSerif", "FreeSans", "Noto Serif", "Carlito",
                   "Open Sans", "Roboto", "Source Sans 3")
# Lines shaped as word processors, browsers and PDF viewers lay them out
# (HarfBuzz through Pillow's raqm layout: kerning, fractional advances), the
# rest glyph by glyph at whole-pixel advances. At 10-15 px the two differ by
# a pixel here and there between letters, and a reader trained on the second
# alone read 10-15 px print laid out the first way with 2.3 times the
# errors (0.44 % CER against 0.19 % on the same lines).
SHAPED_SHARE = 0.5
# Lines photographed or scanned poorly, every degradation at once (see
# LineRenderer._degrade_all).
DEGRADED_SHARE = 0.0
# Input columns per training batch (lines x batch width): a batch of long
# lines holds fewer of them, so its memory stays near that of 32 lines of
# 960 columns (about 4 GB with backward; full batches of 4,800-column lines
# took over 8 GB and the process was killed).
BATCH_COLUMNS = 32 * 960


# --- the engine's pre-processing --------------------------------------------

def batch_width(crops: Sequence[np.ndarray]) -> int:
    ratio = max(np.float32(c.shape[1]) / np.float32(c.shape[0]) for c in crops)
    return int(np.float32(max(MIN_RATIO, ratio)) * np.float32(HEIGHT))


def resized_width(rows: int, cols: int, width: int) -> int:
    x = int(math.ceil(np.float32(np.float32(cols) / np.float32(rows)) * np.float32(HEIGHT)))
    return max(min(width, x), 1)


def engine_batch(crops: Sequence[np.ndarray]) -> np.ndarray:
    """[N, 3, 48, W] float32 from 8-bit RGB crops (rows x cols x 3); raises
    ValueError on an empty list or a crop that is not rows x cols x 3 uint8."""
    if not crops:
        raise ValueError("expected at least one crop, found none")
    for c in crops:
        if c.ndim != 3 or c.shape[2] != 3 or c.dtype != np.uint8 or min(c.shape[:2]) < 1:
            raise ValueError(f"expected rows x cols x 3 uint8 crops, found {c.shape} {c.dtype}")
    width = batch_width(crops)
    out = np.zeros((len(crops), 3, HEIGHT, width), np.float32)
    for i, c in enumerate(crops):
        w = resized_width(c.shape[0], c.shape[1], width)
        r = cv2.resize(c, (w, HEIGHT), interpolation=cv2.INTER_LINEAR).astype(np.float32) * np.float32(1 / 255)
        out[i, :, :, :w] = ((r - np.float32(0.5)) / np.float32(0.5)).transpose(2, 0, 1)
    return out


def ink_band(crop: np.ndarray) -> np.ndarray:
    """The rows of an RGB crop the engine reads: those holding ink (pixels
    further from the median grey than max(40, range / 4)) with a sixth of
    the ink's height (at least 2 rows) above and below; the whole crop when
    no row holds ink or the band keeps more than nine tenths of it."""
    gray = cv2.cvtColor(crop, cv2.COLOR_RGB2GRAY).astype(np.int32)
    background = int(np.partition(gray.ravel(), gray.size // 2)[gray.size // 2])
    limit = max(40, (int(gray.max()) - int(gray.min())) // 4)
    rows = np.flatnonzero((np.abs(gray - background) > limit).any(axis=1))
    if rows.size == 0:
        return crop
    first, last = int(rows[0]), int(rows[-1])
    pad = max(2, (last - first + 1) // 6)
    top, bottom = max(first - pad, 0), min(last + pad + 1, crop.shape[0])
    return crop[top:bottom] if (bottom - top) * 10 <= crop.shape[0] * 9 else crop


# --- training crops --------------------------------------------------------------

class EnglishRenderer(LineRenderer):
    """The Vietnamese renderer with English lines and front-end margins."""

    def __init__(self, split: str, rng: np.random.Generator, ink_band_share: float = INK_BAND_SHARE,
                 small_share: float = SMALL_SHARE, turned_share: float = TURNED_SHARE,
                 common_share: float = COMMON_SHARE, shaped_share: float = SHAPED_SHARE,
                 degraded_share: float = DEGRADED_SHARE):
        super().__init__(split, rng, shaped_share, degraded_share)
        self.text = EnglishText(split, rng)
        self.ink_band_share = ink_band_share
        self.small_share = small_share
        self.turned_share = turned_share
        self.common_share = common_share
        self.common_families = [f for f in self.families if f[0].family in COMMON_FAMILIES]
        self.small = False  # the line being drawn is small print

    def _face(self, families):
        if families is self.families and self.common_families and self.rng.random() < self.common_share:
            families = self.common_families
        return super()._face(families)

    def _size(self) -> int:
        self.small = self.augment and self.rng.random() < self.small_share
        return int(self.rng.integers(9, 18)) if self.small else super()._size()

    def _degrade(self, crop: np.ndarray, text_rows: float) -> np.ndarray:
        if self._all_degradations():
            return self._degrade_all(crop)
        if self.small and self.rng.random() < SMALL_CRISP:
            return np.ascontiguousarray(crop)
        return self._degrade_each(crop, text_rows)

    def _margins(self, size: int) -> Tuple[float, float, float, float]:
        g = self.rng
        def margin(tight_share, tight, loose):
            return size * (g.uniform(*tight) if g.random() < tight_share else g.uniform(*loose))
        top, bottom = margin(0.25, (-0.05, 0.35), (0.35, 1.1)), margin(0.25, (-0.03, 0.35), (0.35, 1.1))
        left, right = margin(0.25, (0.0, 0.2), (0.2, 1.0)), margin(0.25, (0.0, 0.2), (0.2, 1.0))
        return top, bottom, left, right

    def sample(self) -> Tuple[np.ndarray, str]:
        crop, text = self.render()
        if self.rng.random() < self.ink_band_share:  # after the degradations, as the engine cuts what it sees
            crop = np.ascontiguousarray(ink_band(crop))
        if self.augment and self.rng.random() < CHANNEL_SWAP_SHARE:
            crop = np.ascontiguousarray(crop[:, :, ::-1])
        if self.augment and self.rng.random() < INVERTED_SHARE:
            crop = 255 - crop
        if self.augment and self.rng.random() < self.turned_share and \
                sum(c in _TURN_DISTINCT for c in text) >= TURNED_MIN_LETTERS:
            crop, text = np.ascontiguousarray(crop[::-1, ::-1]), ""
        return crop, text


def collate(samples: Sequence[Tuple[np.ndarray, str]]):
    """(images [N, 3, 48, W], target ids [sum of lengths], lengths [N])."""
    images = torch.from_numpy(engine_batch([c for c, _ in samples]))
    ids = [charset.encode(t) for _, t in samples]
    return (images, torch.tensor([k for row in ids for k in row], dtype=torch.int64),
            torch.tensor([len(row) for row in ids], dtype=torch.int64))


def chunk_by_width(pool: Sequence[Tuple[np.ndarray, str]], batch_size: int, batch_columns: int) -> List[list]:
    """Consecutive runs of ``pool`` (sorted by aspect ratio) of at most
    ``batch_size`` crops whose count times their engine batch width stays
    within ``batch_columns``; a crop wider than that alone is a batch."""
    chunks: List[list] = []
    for s in pool:
        if chunks and len(chunks[-1]) < batch_size and \
                (len(chunks[-1]) + 1) * batch_width([c for c, _ in chunks[-1]] + [s[0]]) <= batch_columns:
            chunks[-1].append(s)
        else:
            chunks.append([s])
    return chunks


class TrainingBatches(torch.utils.data.IterableDataset):
    """Endless batches; crops are drawn in pools and grouped by aspect ratio,
    as the engine groups its crops, so the zero padding stays short."""

    def __init__(self, batch_size: int, seed: int, pool_batches: int = 8, batch_columns: int = BATCH_COLUMNS,
                 **shares: float):
        """``shares``: EnglishRenderer's keyword shares (ink_band_share,
        small_share, turned_share, common_share, shaped_share, degraded_share); the
        renderer's defaults for the rest."""
        self.batch_size, self.seed, self.pool_batches = batch_size, seed, pool_batches
        self.batch_columns = batch_columns
        self.shares = shares

    def __iter__(self) -> Iterator:
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info is not None else 0])
        renderer = EnglishRenderer("train", rng, **self.shares)
        while True:
            pool = [renderer.sample() for _ in range(self.batch_size * self.pool_batches)]
            pool.sort(key=lambda s: s[0].shape[1] / s[0].shape[0])
            chunks = chunk_by_width(pool, self.batch_size, self.batch_columns)
            for k in rng.permutation(len(chunks)):
                yield collate(chunks[k])


# --- held-out crops ---------------------------------------------------------------

CONDITIONS = ("clean", "degraded")


def _held_out_crop(text: str, condition: str, rng: np.random.Generator, faces) -> np.ndarray:
    face = faces[int(rng.integers(len(faces)))]
    size = int(rng.integers(20, 33))
    font = _font(face.path, face.index, size)
    x0, y0, x1, y1 = font.getbbox(text, anchor="ls")
    tw, th = max(1, x1 - x0), max(1, y1 - y0)
    pad = 2 * size
    if condition == "clean":
        bg, fg = (int(rng.integers(235, 256)),) * 3, (int(rng.integers(0, 40)),) * 3
    else:
        while True:
            bg = tuple(int(v) for v in rng.integers(0, 256, 3))
            fg = tuple(int(v) for v in rng.integers(0, 256, 3))
            if abs(0.299 * (bg[0] - fg[0]) + 0.587 * (bg[1] - fg[1]) + 0.114 * (bg[2] - fg[2])) > 90:
                break
    pil = Image.new("RGB", (tw + 2 * pad, th + 2 * pad), bg)
    ImageDraw.Draw(pil).text((pad - x0, pad - y0), text, font=font, fill=fg, anchor="ls")
    img = np.asarray(pil)
    # The box the front end draws: the ink with half to one text height above
    # and below and a little less at the ends, following the line's slant.
    h = float(min(th, size))
    top, bottom = rng.uniform(0.5, 1.0, 2) * h
    left, right = rng.uniform(0.3, 0.8, 2) * h
    quad = np.array([[pad - left, pad - top], [pad + tw + right, pad - top],
                     [pad + tw + right, pad + th + bottom], [pad - left, pad + th + bottom]], np.float32)
    if condition == "degraded":
        angle = float(rng.uniform(-1.5, 1.5))
        cx, cy = img.shape[1] / 2, img.shape[0] / 2
        m = cv2.getRotationMatrix2D((cx, cy), angle, 1.0)
        img = cv2.warpAffine(img, m, (img.shape[1], img.shape[0]), flags=cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_REPLICATE)
        quad = np.hstack([quad, np.ones((4, 1), np.float32)]) @ m.T.astype(np.float32)
    crop = crop_quad(img, quad)
    if condition == "degraded":
        f = rng.uniform(0.45, 0.8)
        crop = cv2.resize(crop, (max(1, round(crop.shape[1] * f)), max(1, round(crop.shape[0] * f))),
                          interpolation=cv2.INTER_AREA)
        crop = cv2.GaussianBlur(crop, (0, 0), rng.uniform(0.3, 1.0))
        crop = np.clip(crop + rng.normal(0, rng.uniform(3, 10), crop.shape), 0, 255).astype(np.uint8)
        ok, buf = cv2.imencode(".jpg", crop, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(25, 61))])
        crop = cv2.imdecode(buf, cv2.IMREAD_COLOR)[:, :, ::-1] if ok else crop
    return np.ascontiguousarray(crop)


def held_out(condition: str, n: int = 300, seed: int = 37) -> List[Tuple[np.ndarray, str]]:
    """Fixed RGB crops and their texts: validation paragraphs, words and fonts only."""
    if condition not in CONDITIONS:
        raise ValueError(f"condition is one of {CONDITIONS}; found {condition!r}")
    rng = np.random.default_rng([seed, CONDITIONS.index(condition)])
    sampler, faces = EnglishText("val", rng), split_faces("val")
    return [(_held_out_crop(t, condition, rng, faces), t) for t in (sampler.sample() for _ in range(n))]
