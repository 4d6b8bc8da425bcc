"""Accuracy of the whole engine against Tesseract on real text, set by set.

    python3 bench/accuracy.py [--lang en,vi] [--sets tight,wide,...] [--n 60] [--workers N]
                              [--peers tarq,tesseract] [--option KEY=VALUE ...] [--label NAME]
                              [--weights weights] [--seed tarq-accuracy-1] [--out build/bench/accuracy]

Draws sets of real documentation text (see accuracy_text.py) as images, runs
every peer on the very same files, and prints for each set, language and
peer: CER, exact-line rate, missing-word rate, lines found against lines
expected, and how many lines the orientation step got wrong. The same
figures go to <out>/results-<label>.json, each image's reading to
<out>/details-<label>.json.

Images are drawn once, with fixed seeds, under <out>/<set>-<lang>/ with a
truth.json, and reused while the seed and drawing version match, so a sweep
over engine options reads the same pixels. Another --seed draws other lines
and pages the same way, under build/bench/accuracy-<seed> unless --out says
otherwise: a check that a change chosen on the figures on record holds on
text it was not chosen on. `bash bench/accuracy_setup.sh`
installs the documents, fonts and Tesseract. The default n runs one
language over every set in a few minutes on 8 cores; --n 300 is the size for
figures on record.
"""

from __future__ import annotations

import argparse
import collections
import colorsys
import concurrent.futures
import json
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import time
import unicodedata
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import PIL
from PIL import Image, ImageDraw, ImageFilter, ImageFont

sys.path.insert(0, str(Path(__file__).resolve().parent))
import accuracy_text as text_source  # noqa: E402

from tarq.engine import missing_weights  # noqa: E402
from tarq.metrics import edit_distance  # noqa: E402

SEED = "tarq-accuracy-1"
# Raise whenever a change to the text pools or the drawing would give other
# images for the same seed: stored images of an older version are drawn again.
DRAWING_VERSION = 1
# Pillow draws and encodes the images, and its releases differ in both (13.1
# gave 7 of the 300 degraded English lines of the first drawing other JPEG
# bytes than 12.3): stored images of another release are drawn again too.
PILLOW = PIL.__version__

LINE_SETS = ("tight", "wide", "flipped", "small", "colour", "degraded")
PAGE_SETS = ("page150", "page300", "flipped-page", "photo")
FLIPPED = ("flipped", "flipped-page")
PEERS = ("tarq", "tesseract")
TESSERACT_LANG = {"en": "eng", "vi": "vie"}

FONT_ROOT = Path("/usr/share/fonts/truetype")
# Common families that hold the whole Vietnamese alphabet. DejaVu Sans Mono
# lacks 46 toned letters and FreeMono is a hairline design few documents use.
FONT_FILES = ("dejavu/DejaVuSans.ttf", "dejavu/DejaVuSerif.ttf",
              "liberation2/LiberationSans-Regular.ttf", "liberation2/LiberationSerif-Regular.ttf",
              "liberation2/LiberationMono-Regular.ttf", "freefont/FreeSans.ttf", "freefont/FreeSerif.ttf",
              "noto/NotoSans-Regular.ttf", "noto/NotoSerif-Regular.ttf")
MIN_FACES = 7

# A4 at 150 dpi; the 300 dpi pages are the same layout at twice the scale.
PAGE_SIZE = (1240, 1754)
PAGE_TYPE = 26
WHITE, BLACK = (255, 255, 255), (0, 0, 0)


class SetupMissing(RuntimeError):
    """Something bench/accuracy_setup.sh installs is not there."""


# -- fonts -------------------------------------------------------------------

@dataclass(frozen=True)
class Face:
    name: str
    path: str
    codepoints: frozenset[int]

    def covers(self, text: str) -> bool:
        return all(c == " " or ord(c) in self.codepoints for c in text)


def installed_faces() -> list[Face]:
    from fontTools.ttLib import TTFont

    faces = []
    for name in FONT_FILES:
        path = FONT_ROOT / name
        if path.is_file():
            faces.append(Face(Path(name).stem, str(path), frozenset(TTFont(str(path), lazy=True).getBestCmap())))
    if len(faces) < MIN_FACES:
        raise SetupMissing(f"only {len(faces)} of the benchmark's fonts are installed, {MIN_FACES} wanted")
    return faces


def pick_face(faces: list[Face], rng: random.Random, text: str) -> Face:
    covering = [f for f in faces if f.covers(text)]
    if not covering:
        raise ValueError(f"no installed face has every glyph of {text!r}")
    return rng.choice(covering)


def font(face: Face, size: int) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(face.path, size)


# -- drawing -----------------------------------------------------------------

def ink_mask(text: str, face: Face, size: int) -> Image.Image:
    """Coverage of the text's ink ("L"), cropped to the ink itself, so that
    margins are measured from the outermost mark."""
    typeface = font(face, size)
    left, top, right, bottom = typeface.getbbox(text)
    pad = size
    canvas = Image.new("L", (right - left + 2 * pad, bottom - top + 2 * pad), 0)
    ImageDraw.Draw(canvas).text((pad - left, pad - top), text, font=typeface, fill=255)
    box = canvas.getbbox()
    if box is None:
        raise ValueError(f"{text!r} draws no ink in {face.name}")
    return canvas.crop(box)


def compose(mask: Image.Image, margins: tuple[int, int, int, int], ink, paper) -> Image.Image:
    left, top, right, bottom = margins
    image = Image.new("RGB", (mask.width + left + right, mask.height + top + bottom), paper)
    image.paste(Image.new("RGB", mask.size, ink), (left, top), mask)
    return image


def margins(rng: random.Random, low: int, high: int) -> tuple[int, int, int, int]:
    return tuple(rng.randint(low, high) for _ in range(4))


def _luminance(rgb) -> float:
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b) -> float:
    """WCAG contrast ratio, 1 (none) to 21 (black on white)."""
    la, lb = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def colour_pair(rng: random.Random, min_contrast: float) -> tuple[tuple, tuple]:
    """(ink, paper) of independent hues; a quarter of pairs are light on dark."""
    def hls(h, lightness):
        return tuple(round(255 * c) for c in colorsys.hls_to_rgb(h, lightness, rng.uniform(0.3, 1.0)))
    while True:
        dark_paper = rng.random() < 0.25
        paper = hls(rng.random(), rng.uniform(0.1, 0.3) if dark_paper else rng.uniform(0.7, 0.95))
        ink = hls(rng.random(), rng.uniform(0.75, 0.95) if dark_paper else rng.uniform(0.1, 0.45))
        if contrast(ink, paper) >= min_contrast:
            return ink, paper


def noisy(image: Image.Image, rng: random.Random, sigma: float) -> Image.Image:
    noise = np.random.default_rng(rng.getrandbits(64)).normal(0, sigma, (image.height, image.width, 1))
    return Image.fromarray(np.clip(np.asarray(image, np.float32) + noise, 0, 255).astype(np.uint8))


def uneven_light(image: Image.Image, rng: random.Random) -> Image.Image:
    """Light falling off linearly across the page, in a random direction."""
    h, w = image.height, image.width
    angle = rng.uniform(0, 2 * np.pi)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    ramp = xs / w * np.cos(angle) + ys / h * np.sin(angle)
    ramp = (ramp - ramp.min()) / max(float(np.ptp(ramp)), 1e-6)
    darkest = rng.uniform(0.6, 0.85)
    light = darkest + (1 - darkest) * ramp
    return Image.fromarray((np.asarray(image, np.float32) * light[..., None]).astype(np.uint8))


# -- sets --------------------------------------------------------------------
# A drawer takes (what to draw, its random generator) and gives the image and
# the JPEG quality to store it at (None: PNG). Line sets share the text, face
# and size of line i, and page sets the layout of page j, so that their
# figures compare the conditions and not the texts.

Drawn = tuple[Image.Image, int | None]  # the image and its JPEG quality, None for PNG


@dataclass(frozen=True)
class LinePlan:
    text: str
    face: Face
    size: int


def plan_lines(lang: str, weights: str, faces: list[Face], count: int) -> list[LinePlan]:
    pool = text_source.line_pool(lang, weights, SEED, count)
    plans = []
    for i, line in enumerate(pool[:count]):
        rng = _rng("line", lang, i)
        plans.append(LinePlan(line, pick_face(faces, rng, line), rng.randint(20, 32)))
    return plans


def draw_tight(plan: LinePlan, rng: random.Random) -> Drawn:
    return compose(ink_mask(plan.text, plan.face, plan.size), margins(rng, 2, 14), BLACK, WHITE), None


def draw_wide(plan: LinePlan, rng: random.Random) -> Drawn:
    return compose(ink_mask(plan.text, plan.face, plan.size), margins(rng, 40, 120), BLACK, WHITE), None


def draw_flipped(plan: LinePlan, rng: random.Random) -> Drawn:
    image, quality = draw_wide(plan, rng)
    return image.rotate(180), quality


def draw_small(plan: LinePlan, rng: random.Random) -> Drawn:
    return compose(ink_mask(plan.text, plan.face, rng.randint(10, 15)), margins(rng, 4, 20), BLACK, WHITE), None


def draw_colour(plan: LinePlan, rng: random.Random) -> Drawn:
    ink, paper = colour_pair(rng, 4.5)
    return compose(ink_mask(plan.text, plan.face, plan.size), margins(rng, 6, 30), ink, paper), None


def draw_degraded(plan: LinePlan, rng: random.Random) -> Drawn:
    """A phone photo or poor scan of the line: colour ink on colour paper,
    slightly turned, shrunk, blurred, noisy and compressed hard."""
    ink, paper = colour_pair(rng, 3.0)
    image = compose(ink_mask(plan.text, plan.face, plan.size), margins(rng, 6, 24), ink, paper)
    image = image.rotate(rng.uniform(-1.5, 1.5), Image.BICUBIC, expand=True, fillcolor=paper)
    scale = rng.uniform(0.45, 0.8)
    image = image.resize((max(1, round(image.width * scale)), max(1, round(image.height * scale))), Image.BILINEAR)
    image = noisy(image.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.0))), rng, rng.uniform(2, 8))
    return image, rng.randint(25, 60)


@dataclass(frozen=True)
class PagePlan:
    lines: tuple[str, ...]
    face: Face
    pitch: float                          # line pitch in type sizes
    margins: tuple[int, int, int, int]    # left, top, right, bottom at 150 dpi


def _wrap(paragraph: str, typeface, width: int) -> list[str] | None:
    """Greedy left-aligned breaking at `width` pixels; None when one word is
    wider than the column."""
    lines, current = [], ""
    for word in paragraph.split(" "):
        if typeface.getlength(word) > width:
            return None
        candidate = f"{current} {word}" if current else word
        if typeface.getlength(candidate) <= width:
            current = candidate
        else:
            lines.append(current)
            current = word
    return lines + [current] if current else lines


def plan_pages(lang: str, weights: str, faces: list[Face], count: int) -> list[PagePlan]:
    paragraphs = text_source.page_paragraphs(lang, weights, SEED)
    plans = []
    for j in range(count):
        rng = _rng("page", lang, j)
        face, pitch = rng.choice(faces), rng.uniform(1.2, 1.9)
        left, top, right, bottom = rng.randint(60, 140), rng.randint(60, 110), rng.randint(60, 140), rng.randint(60, 110)
        # The first baseline sits one type size below the top margin; descenders
        # need about 0.4 of one below the last.
        room = int((PAGE_SIZE[1] - top - bottom - 1.4 * PAGE_TYPE) / (pitch * PAGE_TYPE)) + 1
        wanted = min(rng.randint(30, 40), room)
        typeface, width = font(face, PAGE_TYPE), PAGE_SIZE[0] - left - right
        lines, start = [], rng.randrange(len(paragraphs))
        for k in range(start, start + len(paragraphs)):
            paragraph = paragraphs[k % len(paragraphs)]
            lines += (_wrap(paragraph, typeface, width) if face.covers(paragraph) else None) or []
            if len(lines) >= wanted:
                break
        else:
            raise ValueError(f"the {lang} paragraphs fill only {len(lines)} lines in {face.name}")
        plans.append(PagePlan(tuple(lines[:wanted]), face, pitch, (left, top, right, bottom)))
    return plans


def render_page(plan: PagePlan, scale: int, ink, paper) -> Image.Image:
    size = PAGE_TYPE * scale
    image = Image.new("RGB", (PAGE_SIZE[0] * scale, PAGE_SIZE[1] * scale), paper)
    draw, typeface = ImageDraw.Draw(image), font(plan.face, size)
    left, top = plan.margins[0] * scale, plan.margins[1] * scale
    for i, line in enumerate(plan.lines):
        draw.text((left, top + size + i * plan.pitch * size), line, font=typeface, fill=ink, anchor="ls")
    return image


def draw_page150(plan: PagePlan, rng: random.Random) -> Drawn:
    return render_page(plan, 1, BLACK, WHITE), None


def draw_page300(plan: PagePlan, rng: random.Random) -> Drawn:
    return render_page(plan, 2, BLACK, WHITE), None


def draw_flipped_page(plan: PagePlan, rng: random.Random) -> Drawn:
    return render_page(plan, 1, BLACK, WHITE).rotate(180), None


def draw_photo(plan: PagePlan, rng: random.Random) -> Drawn:
    """A phone photo of a printed page: off-white paper, grey ink, turned a
    little, light falling off across it, blurred, noisy, JPEG."""
    grey = rng.randint(15, 70)
    paper = tuple(rng.randint(225, 250) for _ in range(3))
    image = render_page(plan, 1, (grey, grey, grey + rng.randint(0, 15)), paper)
    image = image.rotate(rng.uniform(-2, 2), Image.BICUBIC, fillcolor=paper)
    image = uneven_light(image.filter(ImageFilter.GaussianBlur(rng.uniform(0.4, 1.2))), rng)
    return noisy(image, rng, rng.uniform(2, 6)), rng.randint(40, 70)


DRAWERS = {"tight": draw_tight, "wide": draw_wide, "flipped": draw_flipped, "small": draw_small,
           "colour": draw_colour, "degraded": draw_degraded, "page150": draw_page150, "page300": draw_page300,
           "flipped-page": draw_flipped_page, "photo": draw_photo}
# Sets drawn from the same random stream as another, so that their images
# differ only by the turn.
STREAM_OF = {"flipped": "wide", "flipped-page": "page150"}


def _rng(*key) -> random.Random:
    return random.Random(":".join(str(k) for k in (SEED,) + key))


def page_count(n: int) -> int:
    return max(3, n // 30)


def prepare_set(name: str, lang: str, n: int, out: Path, weights: str, faces_cache: list) -> list[dict]:
    """The set's items ({"file", "lines"}), drawn now unless a stored draw of
    this version, seed and Pillow release holds at least as many."""
    folder = out / f"{name}-{lang}"
    count = n if name in LINE_SETS else page_count(n)
    truth_path = folder / "truth.json"
    if truth_path.is_file():
        truth = json.loads(truth_path.read_text(encoding="utf-8"))
        items = truth["items"][:count]
        if (truth.get("version"), truth.get("seed"), truth.get("pillow")) == (DRAWING_VERSION, SEED, PILLOW) \
                and len(items) == count \
                and all((folder / item["file"]).is_file() for item in items):
            return [dict(item, path=str(folder / item["file"])) for item in items]
    if not faces_cache:
        faces_cache.extend(installed_faces())
    plans = (plan_lines if name in LINE_SETS else plan_pages)(lang, weights, faces_cache, count)
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    items = []
    for i, plan in enumerate(plans):
        image, quality = DRAWERS[name](plan, _rng(STREAM_OF.get(name, name), lang, i))
        file = f"{i:03d}.{'png' if quality is None else 'jpg'}"
        image.save(folder / file, **({} if quality is None else {"quality": quality}))
        lines = [plan.text] if name in LINE_SETS else list(plan.lines)
        size = plan.size if name in LINE_SETS else PAGE_TYPE
        items.append({"file": file, "lines": lines, "face": plan.face.name, "size": size})
    truth_path.write_text(json.dumps({"version": DRAWING_VERSION, "seed": SEED, "pillow": PILLOW, "set": name,
                                      "lang": lang, "items": items}, ensure_ascii=False, indent=1), encoding="utf-8")
    return [dict(item, path=str(folder / item["file"])) for item in items]


# -- scoring -----------------------------------------------------------------

def clean(lines: list[str]) -> list[str]:
    """Lines with whitespace runs collapsed, blank ones dropped; NFC, as the
    references are (canonically equal text is the same text)."""
    out = [re.sub(r"\s+", " ", unicodedata.normalize("NFC", line)).strip() for line in lines]
    return [line for line in out if line]


def score(hypothesis: list[str], reference: list[str], page: bool) -> dict:
    """Counts for one image. A line image is read as its lines joined by a
    space; a page as its lines joined by newlines, and its exact count is of
    reference lines found verbatim among the hypothesis lines."""
    hyp, ref = clean(hypothesis), clean(reference)
    joiner = "\n" if page else " "
    hyp_text, ref_text = joiner.join(hyp), joiner.join(ref)
    if page:
        exact = sum((collections.Counter(ref) & collections.Counter(hyp)).values())
    else:
        exact = int(hyp_text == ref_text)
    ref_words, hyp_words = collections.Counter(ref_text.split()), collections.Counter(hyp_text.split())
    return {"edits": edit_distance(hyp_text, ref_text), "chars": len(ref_text),
            "exact": exact, "exact_of": len(ref) if page else 1,
            "words": sum(ref_words.values()), "missing": sum((ref_words - hyp_words).values()),
            "found": len(hyp), "expected": len(ref), "count_off": int(len(hyp) != len(ref))}


# -- peers (run in worker processes) -----------------------------------------

_worker: dict = {}


def init_worker(weights: str, options: dict, pin: bool, counter) -> None:
    _worker.update(weights=weights, options=options, engine=None)
    if pin:
        # Without configure() the engine takes a thread per core it may use;
        # one core per worker keeps the workers from fighting.
        with counter.get_lock():
            index = counter.value
            counter.value += 1
        cores = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cores[index % len(cores)]})


def _engine():
    if _worker["engine"] is None:
        import _tarq_core

        engine = _tarq_core.OcrEngine(_worker["weights"])
        if _worker["options"]:
            engine.configure(**_worker["options"])
        _worker["engine"] = engine
    return _worker["engine"]


def read_tarq(path: str, lang: str, page: bool) -> tuple[list[str], list[int] | None]:
    engine = _engine()
    if hasattr(engine, "extract_details"):
        found = engine.extract_details(path, lang)
        return [d["text"] for d in found], [int(d["angle"]) for d in found if d["text"].strip()]
    return [d["text"] for d in engine.extract(path, lang=lang, return_dict=True)], None


def read_tesseract(path: str, lang: str, page: bool) -> tuple[list[str], None]:
    command = ["tesseract", path, "stdout", "-l", TESSERACT_LANG[lang], "--psm", "6" if page else "7"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if done.returncode != 0:
        raise RuntimeError(f"tesseract failed ({done.returncode}): {done.stderr.strip()[-300:]}")
    return done.stdout.split("\n"), None


READERS = {"tarq": read_tarq, "tesseract": read_tesseract}


def run_task(task: dict) -> dict:
    page = task["set"] in PAGE_SETS
    started = time.perf_counter()
    error, angles = None, None
    try:
        lines, angles = READERS[task["peer"]](task["path"], task["lang"], page)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        lines, error = [], str(e)
    seconds = time.perf_counter() - started
    result = dict(task, hypothesis=clean(lines), seconds=seconds, error=error, angles=angles)
    result.update(score(lines, task["lines"], page))
    if angles is not None:
        # Upright sets: lines the engine turned. Flipped sets: lines it left
        # upside down.
        wanted = 0 if task["set"] in FLIPPED else 180
        result["turn_wrong"] = sum(a == wanted for a in angles)
        result["turn_lines"] = len(angles)
    return result


# -- the run -----------------------------------------------------------------

def parse_option(text: str) -> tuple[str, object]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    if value.lower() in ("true", "false"):
        return key, value.lower() == "true"
    for kind in (int, float):
        try:
            return key, kind(value)
        except ValueError:
            pass
    return key, value


def csv(choices):
    def parse(text: str) -> list[str]:
        items = [t.strip() for t in text.split(",") if t.strip()]
        bad = [t for t in items if t not in choices]
        if bad or not items:
            raise argparse.ArgumentTypeError(f"expected some of {', '.join(choices)}, got {text!r}")
        return items
    return parse


def tesseract_version(langs: list[str]) -> str:
    if shutil.which("tesseract") is None:
        raise SetupMissing("tesseract is not installed")
    listed = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True).stdout.split()
    missing = [TESSERACT_LANG[lang] for lang in langs if TESSERACT_LANG[lang] not in listed]
    if missing:
        raise SetupMissing(f"tesseract has no data for {', '.join(missing)}")
    done = subprocess.run(["tesseract", "--version"], capture_output=True, text=True)
    return (done.stdout or done.stderr).splitlines()[0].strip()


def check_engine(weights: str, langs: list[str], options: dict, workers: int) -> tuple[dict, dict | None, str]:
    """The options each worker applies, the engine's settings after them
    (None when the module cannot tell) and the module's path; raises
    SystemExit with the reason when the engine cannot run them."""
    import _tarq_core

    for lang in langs:
        missing = missing_weights(weights, lang)
        if missing:
            raise SystemExit(f"error: {weights} lacks {', '.join(missing)} for {lang} "
                             f"(build it with `python3 -m tarq.weights --out {weights}`)")
    engine = _tarq_core.OcrEngine(weights)
    if not hasattr(engine, "configure"):
        if options:
            raise SystemExit("error: --option needs OcrEngine.configure(), which the installed _tarq_core "
                             f"({_tarq_core.__file__}) lacks; install a build that has it")
        return {}, None, _tarq_core.__file__
    applied = dict(options)
    if workers > 1:
        applied.setdefault("threads", 1)
    try:
        engine.configure(**applied)
    except (TypeError, ValueError) as e:
        raise SystemExit(f"error: the engine refused the options: {e}")
    settings = engine.options() if hasattr(engine, "options") else None
    return applied, settings, _tarq_core.__file__


def summarise(results: list[dict]) -> list[dict]:
    groups = collections.defaultdict(list)
    for r in results:
        groups[(r["set"], r["lang"], r["peer"])].append(r)
    rows = []
    for (name, lang, peer), rs in groups.items():
        total = {k: sum(r[k] for r in rs) for k in ("edits", "chars", "exact", "exact_of", "words", "missing",
                                                   "found", "expected", "count_off", "seconds")}
        with_angles = [r for r in rs if "turn_wrong" in r]
        rows.append({"set": name, "lang": lang, "peer": peer, "images": len(rs),
                     "cer": total["edits"] / max(total["chars"], 1),
                     "exact": total["exact"] / max(total["exact_of"], 1),
                     "missing_words": total["missing"] / max(total["words"], 1),
                     "lines_found": total["found"], "lines_expected": total["expected"],
                     "images_count_off": total["count_off"],
                     "turn_wrong": sum(r["turn_wrong"] for r in with_angles) if with_angles else None,
                     "turn_lines": sum(r["turn_lines"] for r in with_angles) if with_angles else None,
                     "errors": sum(r["error"] is not None for r in rs),
                     "cer_range": [min(r["edits"] / max(r["chars"], 1) for r in rs),
                                   max(r["edits"] / max(r["chars"], 1) for r in rs)],
                     "seconds_per_image": total["seconds"] / len(rs)})
    order = {name: i for i, name in enumerate(LINE_SETS + PAGE_SETS)}
    return sorted(rows, key=lambda r: (order[r["set"]], r["lang"], PEERS.index(r["peer"])))


def print_table(rows: list[dict]) -> None:
    print(f"{'set':<13}{'lang':<5}{'peer':<10}{'CER%':>7}{'exact%':>8}{'miss-w%':>9}"
          f"{'lines found/exp':>17}{'imgs off':>9}{'turn wrong':>12}{'s/img':>7}  page CER range")
    for r in rows:
        turn = "n/a" if r["turn_wrong"] is None else f"{r['turn_wrong']}/{r['turn_lines']}"
        lines = f"{r['lines_found']}/{r['lines_expected']}"
        low, high = r["cer_range"]
        note = f"  {100 * low:.2f}-{100 * high:.2f}" if r["set"] in PAGE_SETS else ""
        note += f"  {r['errors']} failed" if r["errors"] else ""
        print(f"{r['set']:<13}{r['lang']:<5}{r['peer']:<10}{100 * r['cer']:>7.2f}{100 * r['exact']:>8.1f}"
              f"{100 * r['missing_words']:>9.2f}{lines:>17}{r['images_count_off']:>9}{turn:>12}"
              f"{r['seconds_per_image']:>7.2f}{note}")
    print("turn wrong: upright lines the orientation step turned (flipped sets: upside-down lines it left); "
          "s/img: seconds per image in one worker")


def main() -> int:
    global SEED  # every drawing function draws under it
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lang", type=csv(("en", "vi")), default=["en", "vi"])
    parser.add_argument("--sets", type=csv(LINE_SETS + PAGE_SETS), default=list(LINE_SETS + PAGE_SETS))
    parser.add_argument("--n", type=int, default=60,
                        help="line images per line set; pages per page set are n/30, at least 3 (default 60)")
    parser.add_argument("--workers", type=int, default=min(8, len(os.sched_getaffinity(0))))
    parser.add_argument("--peers", type=csv(PEERS), default=list(PEERS))
    parser.add_argument("--option", type=parse_option, action="append", default=[], metavar="KEY=VALUE",
                        help="engine setting passed to OcrEngine.configure(); repeatable")
    parser.add_argument("--label", help="name of this configuration in the table and the JSON files")
    parser.add_argument("--weights", default="weights")
    parser.add_argument("--seed", default=SEED, help=f"seed of the drawing (default {SEED}, the figures on record)")
    parser.add_argument("--out", type=Path,
                        help="where images and figures go (default build/bench/accuracy, or "
                             "build/bench/accuracy-<seed> for another seed)")
    args = parser.parse_args()
    if args.n < 1 or args.workers < 1:
        parser.error("--n and --workers must be at least 1")
    if not re.fullmatch(r"[\w.-]+", args.seed):
        parser.error("--seed takes letters, digits, '.', '_' and '-' only")
    if args.out is None:
        args.out = Path("build/bench/accuracy" if args.seed == SEED else f"build/bench/accuracy-{args.seed}")
    SEED = args.seed
    options = dict(args.option)
    label = args.label or (",".join(f"{k}={v}" for k, v in options.items()) or "default")

    try:
        applied, settings, module = (check_engine(args.weights, args.lang, options, args.workers)
                                     if "tarq" in args.peers else ({}, None, "-"))
        version = tesseract_version(args.lang) if "tesseract" in args.peers else "-"
        started = time.perf_counter()
        faces: list[Face] = []
        sets = {(s, lang): prepare_set(s, lang, args.n, args.out, args.weights, faces)
                for lang in args.lang for s in args.sets}
        drawn = time.perf_counter() - started
    except (SetupMissing, text_source.MissingText) as e:
        print(f"error: {e}\nrun `bash bench/accuracy_setup.sh` to install the benchmark's documents, "
              "fonts and Tesseract", file=sys.stderr)
        return 2

    print(f"engine   {module}\nweights  {Path(args.weights).resolve()}\nlabel    {label}")
    print(f"options  {json.dumps(applied) if applied else '(defaults)'}")
    if settings is not None:
        print(f"settings {json.dumps(settings)}")
    print(f"peers    {', '.join(args.peers)}; tesseract: {version}")
    print(f"images   {args.out} (n={args.n}, seed {SEED}, drawing v{DRAWING_VERSION}, Pillow {PILLOW}, "
          f"ready in {drawn:.1f} s); workers {args.workers}")

    tasks = [dict(item, set=s, lang=lang, peer=peer) for (s, lang), items in sets.items()
             for item in items for peer in args.peers]
    # Pages first: they are the long tasks, and the pool ends sooner when
    # they do not come last.
    tasks.sort(key=lambda t: t["set"] not in PAGE_SETS)
    pin = "tarq" in args.peers and settings is None and args.workers > 1
    results, started = [], time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(
            args.workers, initializer=init_worker,
            initargs=(args.weights, applied, pin, multiprocessing.Value("i", 0))) as pool:
        for done in concurrent.futures.as_completed([pool.submit(run_task, t) for t in tasks]):
            results.append(done.result())
            if len(results) % max(1, len(tasks) // 10) == 0:
                print(f"  {len(results)}/{len(tasks)} read, {time.perf_counter() - started:.0f} s",
                      file=sys.stderr, flush=True)
    elapsed = time.perf_counter() - started

    rows = summarise(results)
    print()
    print_table(rows)
    print(f"read {len(tasks)} images in {elapsed:.0f} s")
    name = re.sub(r"[^\w.=,-]+", "_", label)
    args.out.mkdir(parents=True, exist_ok=True)
    summary = {"label": label, "weights": str(Path(args.weights).resolve()), "module": module,
               "options": applied, "settings": settings, "tesseract": version, "n": args.n, "seed": SEED,
               "drawing_version": DRAWING_VERSION, "pillow": PILLOW, "seconds": elapsed, "rows": rows}
    (args.out / f"results-{name}.json").write_text(json.dumps(summary, indent=1), encoding="utf-8")
    details = [{k: r[k] for k in ("set", "lang", "peer", "file", "lines", "hypothesis", "edits", "error", "angles")}
               for r in sorted(results, key=lambda r: (r["set"], r["lang"], r["peer"], r["file"]))]
    (args.out / f"details-{name}.json").write_text(json.dumps(details, ensure_ascii=False, indent=1),
                                                   encoding="utf-8")
    print(f"figures in {args.out / f'results-{name}.json'}, readings in {args.out / f'details-{name}.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
