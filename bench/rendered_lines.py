"""Rendered English text lines for the benchmarks in this folder.

Every line is drawn with Pillow in one of the Debian fonts the setup script
installs (DejaVu, Liberation, FreeFont), at a random size, in a random pair of
text and background colours from a fixed palette, with a fixed seed, so that
two runs measure the same lines. `line_crop` gives the line as a recogniser
crop (text with a margin like the detector's expanded boxes leave);
`line_page` places it on a larger canvas for the full engine.
"""

from __future__ import annotations

import dataclasses
import random
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_ROOT = Path("/usr/share/fonts/truetype")
FONTS = [
    "dejavu/DejaVuSans.ttf", "dejavu/DejaVuSerif.ttf", "dejavu/DejaVuSans-Bold.ttf",
    "dejavu/DejaVuSansMono.ttf", "dejavu/DejaVuSerif-Italic.ttf",
    "liberation2/LiberationSans-Regular.ttf", "liberation2/LiberationSerif-Regular.ttf",
    "liberation2/LiberationMono-Regular.ttf", "liberation2/LiberationSans-Bold.ttf",
    "freefont/FreeSans.ttf", "freefont/FreeSerif.ttf", "freefont/FreeMono.ttf",
    "freefont/FreeSerifItalic.ttf",
]

# (kind, text colour, background colour), RGB.
PALETTE = [
    ("grey", (0, 0, 0), (255, 255, 255)),
    ("grey", (40, 40, 48), (246, 243, 236)),
    ("grey", (90, 90, 90), (230, 230, 230)),
    ("inverse", (255, 255, 255), (0, 0, 0)),
    ("inverse", (235, 235, 220), (30, 40, 60)),
    ("colour", (200, 20, 20), (255, 255, 255)),
    ("colour", (20, 40, 170), (250, 250, 240)),
    ("colour", (0, 110, 40), (245, 245, 245)),
    ("colour", (20, 20, 20), (250, 220, 80)),
    ("colour", (255, 255, 255), (180, 30, 30)),
    ("colour", (255, 240, 120), (20, 60, 140)),
    ("colour", (120, 20, 120), (200, 235, 255)),
]

WORDS = """the of and to in is that for it as was with be by on not he this are or his from at which but
have an they you were her she there their one all we can has more will time would about if no when
been who new some out then only them first any may like other than these could into also made over
years after most such what great many well before must through back where much your should world still
own see men work long here between both under never day same another know while last might us great old
year off come since against right take three states himself few house use during without again place
around however home small found thought went say part once general high upon school every don does got
united left number course war until always away something fact though water less public put think almost
hand enough far took head yet government system better set told nothing night end why called didn eyes
find going look asked later knew point next program city business give group toward young days let room
president side social present given several order national possible rather second face per among form
important often things looking early white case john become large big need four within felt along children
saw best church ever least power development light thing seemed family interest want members mind country
area others done turned although open problem sense service help heard office invoice delivery receipt
total amount payment customer account street avenue road station market morning evening monday friday
saturday sunday january march april july october december kitchen window garden museum library""".split()

PUNCTUATION_END = [".", ".", ".", ",", ":", "!", "?", ";", ")", ""]


def _word(rng: random.Random) -> str:
    roll = rng.random()
    if roll < 0.08:
        return str(rng.randint(0, 9999))
    if roll < 0.11:
        return f"{rng.randint(1, 12)}:{rng.randint(0, 59):02d}"
    if roll < 0.13:
        return f"${rng.randint(1, 999)}.{rng.randint(0, 99):02d}"
    if roll < 0.15:
        return f"{rng.randint(1, 99)}%"
    if roll < 0.17:
        return rng.choice(["(", "\""]) + rng.choice(WORDS) + rng.choice([")", "\""])
    if roll < 0.19:
        return rng.choice(WORDS) + "-" + rng.choice(WORDS)
    if roll < 0.20:
        return rng.choice(WORDS) + "@example.org"
    word = rng.choice(WORDS)
    if rng.random() < 0.15:
        word = word.capitalize()
    elif rng.random() < 0.03:
        word = word.upper()
    return word


def random_text(rng: random.Random) -> str:
    words = [_word(rng) for _ in range(rng.randint(1, 8))]
    words[0] = words[0][:1].upper() + words[0][1:]
    for i in range(len(words) - 1):
        if rng.random() < 0.08:
            words[i] += rng.choice([",", ";", ":"])
    return " ".join(words) + rng.choice(PUNCTUATION_END)


@dataclasses.dataclass
class Line:
    text: str
    font: str
    size: int
    kind: str
    ink: tuple
    paper: tuple
    blur: float


def make_lines(count: int, seed: int = 20240601) -> list[Line]:
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        kind, ink, paper = rng.choice(PALETTE)
        lines.append(Line(random_text(rng), rng.choice(FONTS), rng.randint(16, 44), kind, ink, paper,
                          rng.choice([0.0, 0.0, 0.5, 0.8])))
    return lines


def _draw(line: Line, margin_x: int, margin_y: int) -> Image.Image:
    font = ImageFont.truetype(str(FONT_ROOT / line.font), line.size)
    left, top, right, bottom = font.getbbox(line.text)
    image = Image.new("RGB", (right - left + 2 * margin_x, bottom - top + 2 * margin_y), line.paper)
    ImageDraw.Draw(image).text((margin_x - left, margin_y - top), line.text, font=font, fill=line.ink)
    if line.blur:
        image = image.filter(ImageFilter.GaussianBlur(line.blur))
    return image


def line_crop(line: Line) -> np.ndarray:
    """The line as an RGB crop with a margin of about a third of the font size."""
    margin = max(2, round(line.size * 0.3))
    return np.asarray(_draw(line, margin, margin))


def line_page(line: Line, margin: int = 40) -> Image.Image:
    """The line on a canvas with `margin` pixels of background on every side."""
    return _draw(line, margin, margin)

