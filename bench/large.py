"""Large and extreme images: time, peak memory and accuracy of the whole engine.

    PYTHONPATH=build/<dir> taskset -c 0-3 python3 bench/large.py [--weights weights] [--images page8k,...]
                                                                  [--lang en] [--threads N] [--label NAME]
                                                                  [--option KEY=VALUE ...]

Draws, once, into build/bench/large (real documentation text, see
accuracy_text.py):

- page8k: an 8000 x 8000 page of about 200 lines in two columns, 48 px type;
- strip: a 20000 x 20 strip holding one line of 14 px type;
- tall: the same strip turned to 20 x 20000;
- banner: a 30000 x 400 banner of one line of 240 px type.

Each image is read in a fresh process of its own (so that its peak resident
memory is its own) with a time limit, and the script prints per image: the
time of the call, the process's peak RSS, lines found against lines drawn,
the CER of the page, and how many drawn lines came back exactly. Lines are
scored column by column (the left column's lines from the top, then the
right one's), whatever order the engine gives them in: reading order across
columns is not what this measures. The figures also go to build/bench/large/results-<label>.json.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import accuracy  # noqa: E402
import accuracy_text as text_source  # noqa: E402

VERSION = 2  # raise when a drawing changes
IMAGES = ("page8k", "strip", "tall", "banner")
FACE = "DejaVuSerif"


def _face() -> accuracy.Face:
    faces = {f.name: f for f in accuracy.installed_faces()}
    return faces[FACE]


def _paragraphs(lang: str, weights: str, face: accuracy.Face) -> list[str]:
    return [p for p in text_source.page_paragraphs(lang, weights, accuracy.SEED) if face.covers(p)]


def _fill(paragraphs: list[str], typeface, width: int, count: int, start: int = 0) -> list[str]:
    lines: list[str] = []
    for k in range(start, start + len(paragraphs)):
        lines += accuracy._wrap(paragraphs[k % len(paragraphs)], typeface, width) or []
        if len(lines) >= count:
            return lines[:count]
    raise ValueError(f"the paragraphs fill only {len(lines)} lines")


def draw_page8k(lang: str, weights: str) -> tuple[Image.Image, list[str]]:
    face, size, pitch, side, margin, gutter = _face(), 48, 1.6, 8000, 240, 320
    typeface = accuracy.font(face, size)
    column = (side - 2 * margin - gutter) // 2
    rows = int((side - 2 * margin - 1.4 * size) / (pitch * size)) + 1
    left, right = (_fill(_paragraphs(lang, weights, face), typeface, column, rows, start)
                   for start in (0, 40))
    image = Image.new("RGB", (side, side), accuracy.WHITE)
    draw = ImageDraw.Draw(image)
    truth = []
    for i in range(rows):
        y = margin + size + i * pitch * size
        draw.text((margin, y), left[i], font=typeface, fill=accuracy.BLACK, anchor="ls")
        draw.text((margin + column + gutter, y), right[i], font=typeface, fill=accuracy.BLACK, anchor="ls")
    return image, left + right


def _one_line(lang: str, weights: str, size: int, width: int, height: int) -> tuple[Image.Image, list[str]]:
    face = _face()
    typeface = accuracy.font(face, size)
    text = ""
    for paragraph in _paragraphs(lang, weights, face):
        for word in paragraph.split(" "):
            candidate = f"{text} {word}" if text else word
            if typeface.getlength(candidate) > width - 2 * size:
                break
            text = candidate
        else:
            continue
        break
    image = Image.new("RGB", (width, height), accuracy.WHITE)
    ImageDraw.Draw(image).text((size, height // 2), text, font=typeface, fill=accuracy.BLACK, anchor="lm")
    return image, [text]


def draw_strip(lang: str, weights: str) -> tuple[Image.Image, list[str]]:
    return _one_line(lang, weights, 14, 20000, 20)


def draw_tall(lang: str, weights: str) -> tuple[Image.Image, list[str]]:
    image, truth = draw_strip(lang, weights)
    return image.rotate(90, expand=True), truth


def draw_banner(lang: str, weights: str) -> tuple[Image.Image, list[str]]:
    return _one_line(lang, weights, 240, 30000, 400)


DRAWERS = {"page8k": draw_page8k, "strip": draw_strip, "tall": draw_tall, "banner": draw_banner}


def prepare(name: str, lang: str, weights: str, out: Path) -> tuple[Path, list[str]]:
    path, truth_path = out / f"{name}-{lang}.png", out / f"{name}-{lang}.json"
    if truth_path.is_file() and path.is_file():
        stored = json.loads(truth_path.read_text(encoding="utf-8"))
        if stored.get("version") == VERSION:
            return path, stored["lines"]
    image, lines = DRAWERS[name](lang, weights)
    image.save(path)
    truth_path.write_text(json.dumps({"version": VERSION, "lines": lines}, ensure_ascii=False), encoding="utf-8")
    return path, lines


# Run in the child: one call on a fresh engine, then the figures as JSON.
CHILD = r"""
import json, sys, time
import _tarq_core
weights, path, lang, threads, options = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
engine = _tarq_core.OcrEngine(weights)
engine.configure(**json.loads(options))
if threads:
    engine.configure(threads=threads)
started = time.perf_counter()
lines = engine.extract_details(path, lang)
seconds = time.perf_counter() - started
peak = 0
with open("/proc/self/status") as f:
    for row in f:
        if row.startswith("VmHWM:"):
            peak = int(row.split()[1]) * 1024
print(json.dumps({"seconds": seconds, "peak_rss": peak, "lines": [d["text"] for d in lines],
                  "boxes": [d["box"] for d in lines]}))
"""


def run_one(weights: str, path: Path, lang: str, threads: int, options: dict, timeout: float) -> dict:
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, weights, str(path), lang, str(threads), json.dumps(options)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"no answer in {timeout:.0f} s"}
    if done.returncode != 0:
        return {"error": f"exit {done.returncode}: {done.stderr.strip()[-300:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def column_order(lines: list[str], boxes: list, size: str) -> list[str]:
    """Lines of the left half of the image from the top, then those of the right half."""
    width = int(size.split("x")[0])
    def key(i: int):
        x = min(p[0] for p in boxes[i])
        y = min(p[1] for p in boxes[i])
        return (x >= width // 2, y, x)
    return [lines[i] for i in sorted(range(len(lines)), key=key)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", default="weights")
    parser.add_argument("--images", default=",".join(IMAGES))
    parser.add_argument("--lang", default="en")
    parser.add_argument("--threads", type=int, default=0, help="inference threads (0: the engine's default)")
    parser.add_argument("--option", action="append", default=[], metavar="KEY=VALUE",
                        help="engine setting passed to OcrEngine.configure(); repeatable")
    parser.add_argument("--timeout", type=float, default=1200.0)
    parser.add_argument("--label", default="current")
    parser.add_argument("--out", default=str(HERE.parent / "build" / "bench" / "large"))
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    weights = str(Path(args.weights).resolve())
    options = dict(accuracy.parse_option(text) for text in args.option)
    print(f"cores {len(os.sched_getaffinity(0))}, threads {args.threads or 'default'}, options {options}, "
          f"label {args.label}")
    print(f"{'image':8} {'size':>12} {'seconds':>8} {'peak MiB':>9} {'lines':>9} {'CER %':>7} {'exact':>9}")
    results = []
    for name in args.images.split(","):
        started = time.perf_counter()
        path, truth = prepare(name, args.lang, args.weights, out)
        drawn = time.perf_counter() - started
        with Image.open(path) as image:
            size = f"{image.width}x{image.height}"
        result = run_one(weights, path, args.lang, args.threads, options, args.timeout)
        result.update(image=name, size=size, lang=args.lang, draw_seconds=drawn)
        if "error" in result:
            print(f"{name:8} {size:>12} failed: {result['error']}")
        else:
            counts = accuracy.score(column_order(result["lines"], result["boxes"], size), truth, page=True)
            result.update(counts)
            cer = 100.0 * counts["edits"] / max(counts["chars"], 1)
            print(f"{name:8} {size:>12} {result['seconds']:8.1f} {result['peak_rss'] / 2**20:9.0f} "
                  f"{counts['found']:>4}/{counts['expected']:<4} {cer:7.2f} {counts['exact']:>4}/{counts['exact_of']:<4}")
        results.append(result)
    (out / f"results-{args.label}.json").write_text(json.dumps(results, ensure_ascii=False, indent=1),
                                                     encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
