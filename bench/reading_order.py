"""Reading order on multi-column and mixed pages: TARQ with and without
blocks, against Tesseract's page mode.

    taskset -c 4-7 python3 bench/reading_order.py [--lang en,vi] [--pages 4] [--workers 4]
                                                   [--weights weights] [--out build/bench/reading_order]

Draws A4 pages at 150 dpi of real documentation text (bench/accuracy_text.py,
in the accuracy benchmark's fonts) in five layouts: one column (the
control), two columns, three columns, a full-width heading over two columns,
and a column with a narrow side note in smaller type. The true order is
column by column, left to right, top to bottom in each (heading first, the
note after its column).

Each reader's lines are matched to the true lines by their text (a reading
within 40 % CER of its best true line, each true line matched once; a line
whose text is on its page twice is left out of every count). For
each layout, language and reader it prints:
  matched  the share of true lines some read line was matched to
  order    of the matched lines, the share that is in true order: the
           longest run of them in increasing true position (a longest
           increasing subsequence), over those matched
  pairs    the share of pairs of matched lines read in their true order
Readers: "tarq" is tarq.Engine (blocks, the default), "tarq-core" the same
lines in _tarq_core's own order, "tesseract" `tesseract --psm 3` TSV lines.
`bash bench/accuracy_setup.sh` installs the documents, fonts and Tesseract.
"""

from __future__ import annotations

import argparse
import bisect
import collections
import concurrent.futures
import csv
import io
import json
import os
import random
import subprocess
import sys
from pathlib import Path

from PIL import Image, ImageDraw

sys.path.insert(0, str(Path(__file__).resolve().parent))
import accuracy  # noqa: E402
import accuracy_text as text_source  # noqa: E402

from tarq.metrics import edit_distance  # noqa: E402

SEED = "tarq-reading-order-1"
PAGE_SIZE = accuracy.PAGE_SIZE  # A4 at 150 dpi
LAYOUTS = ("single", "two-columns", "three-columns", "heading-two-columns", "side-note")
READERS = ("tarq", "tarq-core", "tesseract")
MATCH_CER = 0.4


# -- drawing -----------------------------------------------------------------

class _Text:
    """Paragraphs of the language one after another, from a seeded start."""

    def __init__(self, lang: str, weights: str, rng: random.Random) -> None:
        self.paragraphs = text_source.page_paragraphs(lang, weights, SEED)
        self.next = rng.randrange(len(self.paragraphs))

    def paragraph(self, face) -> str:
        while True:
            p = self.paragraphs[self.next % len(self.paragraphs)]
            self.next += 1
            if face.covers(p):
                return p


def _column(draw, text: _Text, face, size: int, pitch: float, x0: int, x1: int, y0: int, y1: int,
            paragraph_gap: float = 0.6, limit: int | None = None) -> list[str]:
    """Fills x0..x1, y0..y1 with paragraphs; the lines drawn, in order."""
    typeface = accuracy.font(face, size)
    lines, y = [], y0 + size
    while True:
        wrapped = accuracy._wrap(text.paragraph(face), typeface, x1 - x0)
        if not wrapped:
            continue
        for line in wrapped:
            if y + 0.4 * size > y1 or (limit is not None and len(lines) >= limit):
                return lines
            draw.text((x0, y), line, font=typeface, fill=accuracy.BLACK, anchor="ls")
            lines.append(line)
            y += pitch * size
        y += paragraph_gap * pitch * size


def _heading(draw, text: _Text, face, size: int, x0: int, x1: int, y0: int) -> list[str]:
    """One or two lines of large type whose first spans most of the page, so
    that it runs across the gutter of the columns below."""
    typeface = accuracy.font(face, size)
    while True:
        wrapped = accuracy._wrap(text.paragraph(face), typeface, x1 - x0)
        if wrapped and typeface.getlength(wrapped[0]) > 0.7 * (x1 - x0):
            break
    lines = wrapped[:2]
    for i, line in enumerate(lines):
        draw.text((x0, y0 + size + i * 1.2 * size), line, font=typeface, fill=accuracy.BLACK, anchor="ls")
    return lines


def draw_page(layout: str, lang: str, weights: str, faces, index: int) -> tuple[Image.Image, list[str]]:
    rng = random.Random(f"{SEED}:{layout}:{lang}:{index}")
    text = _Text(lang, weights, rng)
    face = rng.choice(faces)
    size = rng.randint(20, 24)
    pitch = rng.uniform(1.25, 1.6)
    image = Image.new("RGB", PAGE_SIZE, accuracy.WHITE)
    draw = ImageDraw.Draw(image)
    left, right, top, bottom = rng.randint(70, 120), PAGE_SIZE[0] - rng.randint(70, 120), rng.randint(70, 110), \
        PAGE_SIZE[1] - rng.randint(70, 110)
    gutter = rng.randint(40, 70)
    truth: list[str] = []

    def columns(n: int, y0: int) -> None:
        width = (right - left - (n - 1) * gutter) // n
        for c in range(n):
            x0 = left + c * (width + gutter)
            truth.extend(_column(draw, text, face, size, pitch, x0, x0 + width, y0, bottom))

    if layout == "single":
        truth.extend(_column(draw, text, face, size, pitch, left, right, top, bottom))
    elif layout == "two-columns":
        columns(2, top)
    elif layout == "three-columns":
        columns(3, top)
    elif layout == "heading-two-columns":
        big = round(size * 1.5)
        heading = _heading(draw, text, face, big, left, right, top)
        truth.extend(heading)
        columns(2, top + round((len(heading) * 1.2 + 1.0) * big))
    elif layout == "side-note":
        note_width = round((right - left) * rng.uniform(0.2, 0.26))
        main_right = right - note_width - gutter
        truth.extend(_column(draw, text, face, size, pitch, left, main_right, top, bottom))
        small = round(size * 0.8)
        note_top = rng.randint(top, (top + bottom) // 2)
        truth.extend(_column(draw, text, face, small, 1.3, main_right + gutter, right, note_top, bottom,
                             limit=rng.randint(5, 10)))
    else:
        raise ValueError(f"unknown layout {layout!r}")
    return image, truth


def prepare(langs: list[str], pages: int, weights: str, out: Path) -> list[dict]:
    faces = accuracy.installed_faces()
    out.mkdir(parents=True, exist_ok=True)
    items = []
    for lang in langs:
        # Vietnamese needs faces with every toned letter.
        usable = [f for f in faces if lang == "en" or f.covers("ẳẵặỗộờởỡợừửữựỷỹ")]
        for layout in LAYOUTS:
            for i in range(pages):
                image, truth = draw_page(layout, lang, weights, usable, i)
                path = out / f"{layout}-{lang}-{i:02d}.png"
                image.save(path)
                items.append({"path": str(path), "layout": layout, "lang": lang, "truth": truth,
                              "size": list(image.size)})
    return items


# -- readers (worker processes) ----------------------------------------------

_engine: dict = {}


def read_tarq(item: dict, weights: str) -> dict[str, list[str]]:
    import _tarq_core

    from tarq.engine import page_in_reading_order
    from tarq.results import Line

    if "core" not in _engine:
        core = _tarq_core.OcrEngine(weights)
        core.configure(threads=1)
        _engine["core"] = core
    entries = _engine["core"].extract_details(item["path"], item["lang"])
    lines = [Line.from_core(e) for e in entries]
    page = page_in_reading_order(lines, size=tuple(item["size"]))
    return {"tarq-core": [line.text for line in lines], "tarq": [line.text for line in page.lines]}


def read_tesseract(item: dict) -> list[str]:
    lang = accuracy.TESSERACT_LANG[item["lang"]]
    done = subprocess.run(["tesseract", item["path"], "stdout", "-l", lang, "--psm", "3", "tsv"],
                          capture_output=True, text=True, timeout=600, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if done.returncode != 0:
        raise RuntimeError(f"tesseract failed: {done.stderr.strip()[-300:]}")
    words: dict[tuple, list[str]] = collections.OrderedDict()
    for row in csv.DictReader(io.StringIO(done.stdout), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") == "5" and (row.get("text") or "").strip():
            key = (row["page_num"], row["block_num"], row["par_num"], row["line_num"])
            words.setdefault(key, []).append(row["text"].strip())
    return [" ".join(w) for w in words.values()]


def run(item: dict, weights: str, readers: list[str]) -> dict:
    readings: dict[str, list[str]] = {}
    if "tarq" in readers or "tarq-core" in readers:
        readings.update(read_tarq(item, weights))
    if "tesseract" in readers:
        readings["tesseract"] = read_tesseract(item)
    return dict(item, readings={r: readings[r] for r in readers})


# -- scoring -----------------------------------------------------------------

def _trigrams(text: str) -> set[str]:
    text = f"  {text.lower()} "
    return {text[i:i + 3] for i in range(len(text) - 2)}


def ambiguous(truth: list[str]) -> set[int]:
    """True lines whose text is on the page more than once: no reading can be
    told to be one of them rather than another, so they are left out."""
    counts = collections.Counter(truth)
    return {i for i, t in enumerate(truth) if counts[t] > 1}


def match(hypothesis: list[str], truth: list[str]) -> list[int]:
    """For each read line matched to a true line, that line's index, in
    reading order. Pairs are taken best first, each side used once; a reading
    whose best true line is an ambiguous one is left out with it."""
    truth_grams = [_trigrams(t) for t in truth]
    left_out = ambiguous(truth)
    candidates = []
    for h, line in enumerate(hypothesis):
        line = " ".join(line.split())
        if not line:
            continue
        grams = _trigrams(line)
        scored = sorted(((len(grams & tg) / max(len(grams | tg), 1), t) for t, tg in enumerate(truth_grams)),
                        reverse=True)[:3]
        for _, t in scored:
            cer = edit_distance(line, truth[t]) / max(len(truth[t]), 1)
            if cer <= MATCH_CER:
                candidates.append((cer, h, t))
    left_out_h = {h for cer, h, t in candidates if t in left_out and cer == min(c for c, hh, _ in candidates
                                                                               if hh == h)}
    candidates = [(cer, h, t) for cer, h, t in candidates if h not in left_out_h and t not in left_out]
    used_h, used_t, pairs = set(), set(), []
    for cer, h, t in sorted(candidates):
        if h not in used_h and t not in used_t:
            used_h.add(h)
            used_t.add(t)
            pairs.append((h, t))
    return [t for _, t in sorted(pairs)]


def longest_increasing(seq: list[int]) -> int:
    tails: list[int] = []
    for v in seq:
        i = bisect.bisect_left(tails, v)
        tails[i:i + 1] = [v]
    return len(tails)


def pairs_in_order(seq: list[int]) -> tuple[int, int]:
    good = sum(seq[i] < seq[j] for i in range(len(seq)) for j in range(i + 1, len(seq)))
    return good, len(seq) * (len(seq) - 1) // 2


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lang", default="en,vi")
    parser.add_argument("--pages", type=int, default=4, help="pages per layout and language (default 4)")
    parser.add_argument("--workers", type=int, default=min(4, len(os.sched_getaffinity(0))))
    parser.add_argument("--readers", default=",".join(READERS))
    parser.add_argument("--weights", default="weights")
    parser.add_argument("--out", type=Path, default=Path("build/bench/reading_order"))
    args = parser.parse_args()
    langs = [lang for lang in args.lang.split(",") if lang]
    readers = [r for r in args.readers.split(",") if r]
    if not set(langs) <= {"en", "vi"} or not set(readers) <= set(READERS) or args.pages < 1:
        parser.error("--lang takes en,vi, --readers some of " + ",".join(READERS) + ", --pages at least 1")
    try:
        items = prepare(langs, args.pages, args.weights, args.out)
        if "tesseract" in readers:
            accuracy.tesseract_version(langs)
    except (accuracy.SetupMissing, text_source.MissingText) as e:
        print(f"error: {e}\nrun `bash bench/accuracy_setup.sh`", file=sys.stderr)
        return 2
    with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
        results = list(pool.map(run, items, [args.weights] * len(items), [readers] * len(items)))

    totals: dict[tuple, list[int]] = collections.defaultdict(lambda: [0, 0, 0, 0, 0, 0])
    for r in results:
        for reader, lines in r["readings"].items():
            seq = match(lines, r["truth"])
            good, all_pairs = pairs_in_order(seq)
            for key in ((r["layout"], r["lang"], reader), ("all", r["lang"], reader)):
                t = totals[key]
                t[0] += len(r["truth"]) - len(ambiguous(r["truth"]))
                t[1] += len(seq)
                t[2] += longest_increasing(seq)
                t[3] += good
                t[4] += all_pairs
                t[5] += 1
    print(f"{'layout':<22}{'lang':<5}{'reader':<11}{'pages':>6}{'lines':>7}{'matched%':>10}{'order%':>8}{'pairs%':>8}")
    for layout in LAYOUTS + ("all",):
        for lang in langs:
            for reader in readers:
                lines, matched, lis, good, all_pairs, pages = totals[(layout, lang, reader)]
                print(f"{layout:<22}{lang:<5}{reader:<11}{pages:>6}{lines:>7}{100 * matched / max(lines, 1):>10.1f}"
                      f"{100 * lis / max(matched, 1):>8.1f}{100 * good / max(all_pairs, 1):>8.1f}")
    (args.out / "results.json").write_text(json.dumps(results, ensure_ascii=False, indent=1), encoding="utf-8")
    print(f"readings in {args.out / 'results.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
