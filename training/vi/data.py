"""Synthetic line crops, pre-processed exactly as the engine feeds them.

A sample is drawn in four steps: a line text (text.py); the text rendered
with a face of the split's fonts on a random background, sometimes with
neighbouring lines, rules and a small rotation; a quadrilateral around the
ink with margins like those of the detector's expanded boxes, cut out with
the same perspective warp the engine uses; then degradations (resolution
loss, blur, noise, JPEG). The crop is RGB, as the engine's crops are, and
``preprocess`` turns it into the encoder input the engine would build.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Iterator, List, Optional, Sequence, Tuple

import cv2
import numpy as np
import torch
from PIL import Image, ImageDraw, ImageFont, features

from . import fonts as fontlib
from . import vocab
from .text import TextSampler

IMAGE_HEIGHT = 32
MIN_WIDTH = 32
MAX_WIDTH = 512
WIDTH_STEP = 10


# --- the engine's pre-processing ------------------------------------------

def target_width(rows: int, cols: int) -> int:
    """Encoder input width for a crop of rows x cols, with the engine's
    32-bit float arithmetic and clamping order."""
    w = np.float32(32.0) * np.float32(cols) / np.float32(rows)
    t = int(w)  # truncation toward zero
    width = int(np.ceil(np.float32(t) / np.float32(10.0))) * WIDTH_STEP
    return min(max(width, MIN_WIDTH), MAX_WIDTH)


def preprocess(crop_rgb: np.ndarray) -> np.ndarray:
    """[3, 32, W] float32 planes from an 8-bit RGB crop.

    The engine applies OpenCV's BGR-to-RGB conversion to crops that are
    already RGB, so the planes it feeds are the picture's blue, green and
    red; training must see the same order.
    """
    img = cv2.cvtColor(crop_rgb, cv2.COLOR_BGR2RGB)
    width = target_width(img.shape[0], img.shape[1])
    img = cv2.resize(img, (width, IMAGE_HEIGHT), interpolation=cv2.INTER_LANCZOS4)
    img = img.astype(np.float32) * np.float32(1.0 / 255.0)
    return np.ascontiguousarray(img.transpose(2, 0, 1))


def crop_quad(image: np.ndarray, quad: np.ndarray) -> np.ndarray:
    """The engine's line crop: perspective warp of a quadrilateral (corners
    top-left, top-right, bottom-right, bottom-left) to an upright rectangle."""
    p = quad.astype(np.float32)
    def dist(a, b):
        return float(np.float32(math.hypot(float(a[0] - b[0]), float(a[1] - b[1]))))
    width = int(max(dist(p[0], p[1]), dist(p[2], p[3])))
    height = int(max(dist(p[1], p[2]), dist(p[0], p[3])))
    width, height = max(width, 1), max(height, 1)
    dst = np.array([[0, 0], [width, 0], [width, height], [0, height]], np.float32)
    m = cv2.getPerspectiveTransform(p, dst, cv2.DECOMP_LU)
    return cv2.warpPerspective(image, m, (width, height), flags=cv2.INTER_CUBIC,
                               borderMode=cv2.BORDER_REPLICATE)


# --- rendering ----------------------------------------------------------------

def shrunk_size(rows: int, cols: int, text_rows: float, target_rows: int) -> Optional[Tuple[int, int]]:
    """(cols, rows) of a crop whose text is brought from ``text_rows`` down
    to ``target_rows`` rows, or None if it is that small already. The crop
    keeps its shape: one taller than its text (an upright box around a
    slanted line) stays taller by the same factor."""
    if target_rows >= text_rows:
        return None
    f = target_rows / text_rows
    return max(1, int(round(cols * f))), max(1, int(round(rows * f)))


@lru_cache(maxsize=512)
def _font(path: str, index: int, size: int, layout: int = ImageFont.Layout.BASIC) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(path, size, index=index, layout_engine=layout)


@lru_cache(maxsize=None)
def _installed_faces() -> List[fontlib.Face]:
    return fontlib.scan_fonts(partial=True)


@lru_cache(maxsize=None)
def split_faces(split: str) -> List[fontlib.Face]:
    train, val = fontlib.split_families([f for f in _installed_faces() if not f.missing])
    faces = train if split == "train" else val
    if not faces:
        raise RuntimeError(f"no {split} fonts cover the alphabet; run training/setup.sh")
    return faces


@lru_cache(maxsize=None)
def partial_faces() -> List[fontlib.Face]:
    """Training faces that lack some toned letters (see fonts.py)."""
    train, _ = fontlib.split_families(_installed_faces())
    return [f for f in train if f.missing]


# Share of training lines drawn in a partial face, and in ink made bolder or
# thinner than the face draws it: both stand in for designs no installable
# font covers. Validation lines get neither, so its crops stay the same.
PARTIAL_SHARE = 0.25
WEIGHT_SHARE = 0.2
# Type size, in pixels, that `_degrade_all` brings a line down to.
DEGRADED_TYPE = (7.0, 22.0)


def _families(faces: Sequence[fontlib.Face]) -> List[List[fontlib.Face]]:
    fams = fontlib.by_family(faces)
    return [fams[k] for k in sorted(fams)]


def _luma(c: Sequence[int]) -> float:
    return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]


@dataclass
class Drawn:
    """How a line's crop came out, for reading figures by condition."""
    marks_cut: bool = False  # the box's top margin was drawn inside the ink: the tops of the highest marks are gone
    shrunk: bool = False     # the resolution loss brought the print down


class LineRenderer:
    def __init__(self, split: str, rng: np.random.Generator, shaped_share: float = 0.0,
                 degraded_share: float = 0.0):
        """`shaped_share`: the share of training lines laid out by raqm (see
        `_layout`); `degraded_share`: the share degraded every way at once
        (see `_degrade_all`). Validation lines are neither."""
        self.rng = rng
        self.drawn = Drawn()  # of the last line rendered
        self.text = TextSampler(split, rng)
        # Faces weighted so that each family, not each file, is equally
        # likely: Inter's twelve cuts must not drown DejaVu's four.
        self.families = _families(split_faces(split))
        self.augment = split == "train"
        self.partial_families = _families(partial_faces()) if self.augment else []
        if self.augment and shaped_share > 0 and not features.check("raqm"):
            raise RuntimeError("shaped training lines need Pillow's raqm layout (libraqm), which is missing; "
                               "install Pillow's wheel or pass a shaped share of 0")
        self.shaped_share = shaped_share if self.augment else 0.0
        self.degraded_share = degraded_share if self.augment else 0.0
        self.type_size = 0  # of the line being drawn, in pixels

    def _face(self, families: List[List[fontlib.Face]]) -> fontlib.Face:
        fam = families[int(self.rng.integers(len(families)))]
        styles = {}
        for f in fam:
            styles.setdefault(f.style, []).append(f)
        r = self.rng.random()
        want = "regular" if r < 0.55 else "bold" if r < 0.75 else "italic" if r < 0.9 else "bolditalic"
        pool = styles.get(want) or styles.get("regular") or fam
        return pool[int(self.rng.integers(len(pool)))]

    def _layout(self) -> int:
        """Pillow's layout engine for the next line. Glyph by glyph at
        whole-pixel advances, which draws every precomposed letter as the
        face has it; or, for `shaped_share` of the training lines, shaped as
        word processors, browsers and PDF viewers lay lines out (HarfBuzz
        through raqm: kerning, fractional advances), which draws each of the
        134 precomposed toned letters as the first does in every training
        face. With no share no random number is drawn, so runs from before
        the share are drawn as they were."""
        if self.shaped_share > 0 and self.rng.random() < self.shaped_share:
            return ImageFont.Layout.RAQM
        return ImageFont.Layout.BASIC

    def _colours(self) -> Tuple[Tuple[int, int, int], Tuple[int, int, int]]:
        g = self.rng
        while True:
            if g.random() < 0.85:  # light paper, dark ink
                base = int(g.integers(170, 256))
                spread = 6 if g.random() < 0.8 else 25
                bg = tuple(int(np.clip(base + g.integers(-spread, spread + 1), 0, 255)) for _ in range(3))
                if g.random() < 0.7:
                    k = int(g.integers(0, 90))
                    fg = tuple(int(np.clip(k + g.integers(-15, 16), 0, 255)) for _ in range(3))
                else:
                    fg = tuple(int(x) for x in g.integers(0, 160, size=3))
            else:  # coloured or dark background
                bg = tuple(int(x) for x in g.integers(0, 256, size=3))
                fg = tuple(int(x) for x in g.integers(0, 256, size=3))
            if abs(_luma(bg) - _luma(fg)) > 70:
                return bg, fg

    def _background(self, h: int, w: int, bg) -> np.ndarray:
        """uint8 background: flat paper, a gradient or a soft texture, the
        last two made at a quarter of the size and scaled up (cheap)."""
        g = self.rng
        img = np.empty((h, w, 3), np.uint8)
        img[:] = bg
        r = g.random()
        if r < 0.5:
            sh, sw = max(2, h // 8), max(2, w // 8)
            low = np.zeros((sh, sw, 3), np.float32)
            if r < 0.25:  # gradient
                d = g.uniform(-40, 40, size=3).astype(np.float32)
                if g.random() < 0.5:
                    low += np.linspace(0, 1, sw, dtype=np.float32)[None, :, None] * d
                else:
                    low += np.linspace(0, 1, sh, dtype=np.float32)[:, None, None] * d
            else:  # texture
                low += g.normal(0, 10, size=(sh, sw, 1)).astype(np.float32)
            up = cv2.resize(low, (w, h), interpolation=cv2.INTER_LINEAR)
            img = np.clip(img.astype(np.float32) + up, 0, 255).astype(np.uint8)
        return img

    def render(self, text: Optional[str] = None) -> Tuple[np.ndarray, str]:
        """One RGB line crop and its label."""
        g = self.rng
        text = text if text is not None else self.text.sample()
        face = self._face(self.families)
        if self.partial_families and g.random() < PARTIAL_SHARE:
            face = self._face(self.partial_families)
            text = fontlib.drawable(text, face.missing)
        size = self.type_size = self._size()
        font = _font(face.path, face.index, size, self._layout())
        x0, y0, x1, y1 = font.getbbox(text, anchor="ls")
        if x1 <= x0 or y1 <= y0:  # blank line (spaces only): no ink
            x0, y0, x1, y1 = 0, -size // 2, max(size // 2, x1), 0
        tw, th = x1 - x0, y1 - y0
        pad = int(size * 1.8)
        ch, cw = th + 2 * pad, tw + 2 * pad
        bg, fg = self._colours()
        pil = Image.fromarray(self._background(ch, cw, bg))
        # Ink of another weight: drawn as a coverage mask, grown or shrunk,
        # then laid on the background in the ink colour.
        reweigh = self.augment and g.random() < WEIGHT_SHARE
        canvas = Image.new("L", pil.size, 0) if reweigh else pil
        ink = 255 if reweigh else fg
        draw = ImageDraw.Draw(canvas)
        ox, oy = pad - x0, pad - y0  # baseline origin
        draw.text((ox, oy), text, font=font, fill=ink, anchor="ls")
        line_gap = size * g.uniform(1.05, 1.6)
        if g.random() < 0.2:  # neighbouring lines peeking into the margins
            for sign in (-1, 1):
                if g.random() < 0.7:
                    other = fontlib.drawable(self.text.sample(), face.missing)
                    draw.text((ox + g.uniform(-size, size), oy + sign * line_gap), other,
                              font=font, fill=ink, anchor="ls")
        if g.random() < 0.1:  # table rules or underline
            yy = oy + (y1 if g.random() < 0.5 else y0) + g.uniform(0.1, 0.5) * size * (1 if g.random() < 0.5 else -1)
            draw.line([(0, yy), (cw, yy)], fill=ink, width=int(g.integers(1, 3)))
        if g.random() < 0.05:
            xx = pad + x0 - g.uniform(0.1, 0.6) * size
            draw.line([(xx, 0), (xx, ch)], fill=ink, width=int(g.integers(1, 3)))
        img = np.asarray(pil)
        if reweigh:
            img = self._lay_ink(img, np.asarray(canvas), fg, size)

        # Ink rectangle of the main line, in canvas pixels.
        rect = np.array([[pad, pad], [pad + tw, pad], [pad + tw, pad + th], [pad, pad + th]], np.float32)
        upright_box = False
        if g.random() < 0.5:
            angle = float(np.clip(g.normal(0, 1.0), -3, 3))
            m = cv2.getRotationMatrix2D((cw / 2, ch / 2), angle, 1.0)
            img = cv2.warpAffine(img, m, (cw, ch), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            rect = np.hstack([rect, np.ones((4, 1), np.float32)]) @ m.T.astype(np.float32)
            if g.random() < 0.4:  # box not following the text's slant
                upright_box = True
                lo, hi = rect.min(0), rect.max(0)
                rect = np.array([[lo[0], lo[1]], [hi[0], lo[1]], [hi[0], hi[1]], [lo[0], hi[1]]], np.float32)

        # Detector-like margins around the ink, as shares of the font size.
        # The engine's expanded boxes mostly hug the ink (diacritics and
        # descenders touching the edges, often the top pixels of a stacked
        # diacritic cut off: a page's box 2 px inside a 28 px line's ink);
        # looser boxes come from other detectors and from skewed lines.
        u = rect[1] - rect[0]
        u /= max(np.linalg.norm(u), 1e-6)
        v = np.array([-u[1], u[0]], np.float32)
        top, bottom, left, right = self._margins(size)
        self.drawn = Drawn(marks_cut=top < 0)
        quad = rect.copy()
        quad[0] += -left * u - top * v
        quad[1] += right * u - top * v
        quad[2] += right * u + bottom * v
        quad[3] += -left * u + bottom * v
        quad += g.normal(0, 0.03 * size, size=(4, 2)).astype(np.float32)
        crop = crop_quad(img, quad)

        # Horizontal stretch: condensed and expanded print.
        if g.random() < 0.4:
            f = g.uniform(0.75, 1.3)
            crop = cv2.resize(crop, (max(1, int(crop.shape[1] * f)), crop.shape[0]), interpolation=cv2.INTER_AREA)
        # An upright box around a slanted line is taller than the text by
        # the slant (a 1,000-pixel line at 2 degrees adds 35 rows), so the
        # resolution loss is scaled by the rows a box along the text would
        # have: it must shrink the print, not squeeze a long line into a
        # smear of one or two pixels a character.
        text_rows = max(1.0, float(th + top + bottom)) if upright_box else crop.shape[0]
        crop = self._degrade(crop, text_rows)
        return crop, text

    def _size(self) -> int:
        """Type size of the next line, in pixels."""
        return int(self.rng.integers(18, 42))

    def _margins(self, size: int) -> Tuple[float, float, float, float]:
        """Top, bottom, left and right margins of the box around the ink, in
        pixels (negative: inside the ink)."""
        g = self.rng
        def margin(cut, tight, loose):
            return size * (g.uniform(-cut, tight) if g.random() < 0.6 else g.uniform(tight, loose))
        top, bottom = margin(0.1, 0.1, 0.4), margin(0.06, 0.1, 0.4)
        left, right = margin(0.03, 0.1, 0.6), margin(0.03, 0.1, 0.6)
        return top, bottom, left, right

    def _lay_ink(self, img: np.ndarray, coverage: np.ndarray, fg, size: int) -> np.ndarray:
        """``img`` with ink of colour ``fg`` laid on by ``coverage`` (0-255)
        after a 2x2 dilation (bolder) or, for text large enough to keep its
        hairlines, erosion (thinner)."""
        kernel = np.ones((2, 2), np.uint8)
        grow = size < 26 or self.rng.random() < 0.6
        cov = (cv2.dilate if grow else cv2.erode)(coverage, kernel)
        a = cov.astype(np.float32)[..., None] * np.float32(1 / 255)
        out = img.astype(np.float32) * (1 - a) + np.asarray(fg, np.float32) * a
        return np.clip(out + 0.5, 0, 255).astype(np.uint8)

    def _degrade(self, crop: np.ndarray, text_rows: float) -> np.ndarray:
        """``text_rows``: the crop's height had its box followed the text
        (its own height unless the box is upright around a slanted line)."""
        if self._all_degradations():
            return self._degrade_all(crop)
        return self._degrade_each(crop, text_rows)

    def _all_degradations(self) -> bool:
        """Whether the next line takes `_degrade_all`. With no share no
        random number is drawn, so runs from before the share draw the
        lines they drew."""
        return self.degraded_share > 0 and self.rng.random() < self.degraded_share

    def _degrade_all(self, crop: np.ndarray) -> np.ndarray:
        """A line photographed or scanned poorly, every degradation at once
        as a phone or a cheap scanner gives them: shrunk to DEGRADED_TYPE
        type (when larger), half the time faded, then blurred, noisy and
        stored as a hard JPEG, in that order. `_degrade_each` draws its
        degradations one at a time with their own odds, so all of them
        together, at their worst, fall on about one line in a hundred."""
        g = self.rng
        f = g.uniform(*DEGRADED_TYPE) / max(self.type_size, 1)
        if f < 1:
            size = (max(1, round(crop.shape[1] * f)), max(1, round(crop.shape[0] * f)))
            crop = cv2.resize(crop, size, interpolation=cv2.INTER_AREA if g.random() < 0.5 else cv2.INTER_LINEAR)
            self.drawn.shrunk = True
        if g.random() < 0.5:
            a = g.uniform(0.4, 0.9)
            crop = (crop * a + g.uniform(0, 255 * (1 - a))).astype(np.uint8)
        crop = cv2.GaussianBlur(crop, (0, 0), g.uniform(0.3, 1.0))
        crop = np.clip(crop + g.normal(0, g.uniform(2, 10), crop.shape), 0, 255).astype(np.uint8)
        ok, buf = cv2.imencode(".jpg", crop, [cv2.IMWRITE_JPEG_QUALITY, int(g.integers(25, 61))])
        return np.ascontiguousarray(cv2.imdecode(buf, cv2.IMREAD_COLOR) if ok else crop)

    def _degrade_each(self, crop: np.ndarray, text_rows: float) -> np.ndarray:
        g = self.rng
        if g.random() < 0.45:  # low resolution: small text upscaled by the engine
            target_h = int(g.integers(12, 30))
            size = shrunk_size(crop.shape[0], crop.shape[1], text_rows, target_h)
            if size is not None:
                interp = cv2.INTER_AREA if g.random() < 0.7 else cv2.INTER_LINEAR
                crop = cv2.resize(crop, size, interpolation=interp)
                self.drawn.shrunk = True
        if g.random() < 0.35:
            crop = cv2.GaussianBlur(crop, (0, 0), g.uniform(0.3, 1.2))
        if g.random() < 0.35:
            noise = g.normal(0, g.uniform(2, 14), size=crop.shape)
            crop = np.clip(crop.astype(np.float32) + noise, 0, 255).astype(np.uint8)
        if g.random() < 0.15:  # contrast loss
            a = g.uniform(0.5, 0.9)
            crop = np.clip(crop.astype(np.float32) * a + g.uniform(0, 255 * (1 - a)), 0, 255).astype(np.uint8)
        if g.random() < 0.4:
            ok, buf = cv2.imencode(".jpg", crop, [cv2.IMWRITE_JPEG_QUALITY, int(g.integers(25, 95))])
            if ok:
                crop = cv2.imdecode(buf, cv2.IMREAD_COLOR)
        return np.ascontiguousarray(crop)


# --- batches ----------------------------------------------------------------

def collate(samples: Sequence[Tuple[np.ndarray, List[int]]]):
    """Images padded on the right with their own last column (no padding the
    engine would never show stands out as a hard edge), plus the feature
    widths used for masking, and teacher-forcing token tensors."""
    widths = [s[0].shape[2] for s in samples]
    wmax = max(widths)
    imgs = np.empty((len(samples), 3, IMAGE_HEIGHT, wmax), np.float32)
    for i, (img, _) in enumerate(samples):
        w = img.shape[2]
        imgs[i, :, :, :w] = img
        if w < wmax:
            imgs[i, :, :, w:] = img[:, :, w - 1:w]
    lmax = max(len(s[1]) for s in samples) + 1
    tgt_in = np.full((len(samples), lmax), vocab.PAD, np.int64)
    tgt_out = np.full((len(samples), lmax), vocab.PAD, np.int64)
    for i, (_, ids) in enumerate(samples):
        tgt_in[i, 0] = vocab.SOS
        tgt_in[i, 1:len(ids) + 1] = ids
        tgt_out[i, :len(ids)] = ids
        tgt_out[i, len(ids)] = vocab.EOS
    return (torch.from_numpy(imgs), torch.tensor(widths, dtype=torch.int64),
            torch.from_numpy(tgt_in), torch.from_numpy(tgt_out))


class SyntheticBatches(torch.utils.data.IterableDataset):
    """Endless stream of training batches. Samples are drawn in pools of
    several batches and grouped by width, so little padding is needed."""

    def __init__(self, split: str, batch_size: int, seed: int, pool_batches: int = 8, shaped_share: float = 0.0,
                 degraded_share: float = 0.0):
        self.split, self.batch_size, self.seed, self.pool_batches = split, batch_size, seed, pool_batches
        self.shaped_share, self.degraded_share = shaped_share, degraded_share

    def __iter__(self) -> Iterator:
        info = torch.utils.data.get_worker_info()
        wid = info.id if info is not None else 0
        rng = np.random.default_rng([self.seed, wid])
        renderer = LineRenderer(self.split, rng, self.shaped_share, self.degraded_share)
        while True:
            pool = []
            for _ in range(self.batch_size * self.pool_batches):
                crop, text = renderer.render()
                pool.append((preprocess(crop), vocab.encode(text)))
            pool.sort(key=lambda s: s[0].shape[2])
            chunks = [pool[i:i + self.batch_size] for i in range(0, len(pool), self.batch_size)]
            for k in rng.permutation(len(chunks)):
                yield collate(chunks[k])


def validation_lines(n: int = 1000, seed: int = 20240601) -> List[Tuple[np.ndarray, str, Drawn]]:
    """Fixed held-out lines: validation fonts and words only, same seed every
    time, so numbers from different runs are comparable; each with how its
    crop was drawn."""
    renderer = LineRenderer("val", np.random.default_rng(seed))
    out = []
    for _ in range(n):
        crop, text = renderer.render()
        out.append((crop, text, renderer.drawn))
    return out


def validation_set(n: int = 1000, seed: int = 20240601) -> List[Tuple[np.ndarray, str]]:
    """``validation_lines`` without the drawing conditions."""
    return [(crop, text) for crop, text, _ in validation_lines(n, seed)]
