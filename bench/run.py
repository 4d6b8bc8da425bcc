"""Benchmark of the OCR engine on the real English weights.

    PYTHONPATH=build/<dir> python3 bench/run.py [--weights DIR] [--runs N] [--images page,photo,line,large]

For each image, in a fresh process of its own, it prints:

- end to end: the median of the repeated `extract` calls on one engine, with
  the smallest, the largest and the interquartile range;
- inference: the wall time during which at least one of the runtime's Run
  calls is under way (line batches run side by side count once), and everything
  else (reading the file, pre-processing, box extraction, crops, decoding,
  conversion to Python), as time and as a share of the call, split into the
  stretches between model runs;
- lines per second at the median;
- the first call (which loads the models), and the time and resident memory
  that loading the models took;
- the process's peak resident memory, and how it compares with the models'
  footprint plus the decoded image.

Inference is timed by a small shim (bench/ort_timing.cpp, compiled here on
first use) that the process loads before the module: it hands the engine a
copy of the runtime's function table whose Run and CreateSession entries
record their own duration. The engine is not changed for this.

Images are drawn deterministically (fixed texts, fonts and seeds) into the
cache folder (build/bench by default) and reused while their recipe is
unchanged.
"""

from __future__ import annotations

import argparse
import ctypes
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
FONTS = Path("/usr/share/fonts/truetype")
RECIPE_VERSION = "1"  # bump when an image recipe changes

WORDS = ("the engine reads every line of text from the page and returns it in reading order with its box "
         "and confidence while the detector finds regions the classifier turns them upright and the "
         "recogniser decodes characters quickly on a plain processor without any accelerator at all "
         "invoice total amount due date reference number customer account balance").split()


# ---------------------------------------------------------------------------
# Images

def sentence(rng: random.Random, words: int) -> str:
    text = " ".join(rng.choice(WORDS) for _ in range(words))
    return text[0].upper() + text[1:] + rng.choice(".,:;") + " " + str(rng.randint(10, 9999))


def font(name: str, size: int):
    from PIL import ImageFont

    for folder in ("dejavu", "liberation2", "liberation", "freefont"):
        path = FONTS / folder / name
        if path.exists():
            return ImageFont.truetype(str(path), size)
    raise SystemExit(f"font {name} not found under {FONTS} (tools/setup.sh installs fonts-dejavu-core)")


def draw_page(path: Path) -> None:
    """A4 at 150 dpi: 30 lines of body text in one column."""
    from PIL import Image, ImageDraw

    rng = random.Random(1)
    image = Image.new("RGB", (1240, 1754), (255, 255, 255))
    draw = ImageDraw.Draw(image)
    body = font("DejaVuSans.ttf", 26)
    draw.text((90, 70), "Quarterly report", font=font("DejaVuSans-Bold.ttf", 40), fill=(0, 0, 0))
    y = 150
    for _ in range(29):
        draw.text((90, y), sentence(rng, rng.randint(6, 9)), font=body, fill=(20, 20, 20))
        y += 52
    image.save(path)


def draw_photo(path: Path) -> None:
    """A camera-like 1600 x 1200 JPEG: an uneven, noisy background with a
    slightly tilted sign of four lines."""
    import numpy as np
    from PIL import Image, ImageDraw, ImageFilter

    rng = np.random.default_rng(2)
    h, w = 1200, 1600
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = 90 + 60 * np.sin(x / 310.0) * np.cos(y / 230.0) + 40 * (x / w)
    pixels = np.stack([base + 10, base, base - 15], axis=-1) + rng.normal(0, 9, (h, w, 3))
    image = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))

    sign = Image.new("RGB", (900, 380), (235, 228, 210))
    draw = ImageDraw.Draw(sign)
    texts = ["MAIN STREET MARKET", "Open daily 7 am to 10 pm", "Fresh bread and coffee", "Parking at the rear"]
    sizes = [62, 44, 44, 40]
    top = 30
    for text, size in zip(texts, sizes):
        draw.text((40, top), text, font=font("DejaVuSans-Bold.ttf" if size > 50 else "DejaVuSans.ttf", size),
                  fill=(30, 40, 70))
        top += int(size * 1.9)
    sign = sign.rotate(3, expand=True, fillcolor=(0, 0, 0))
    mask = Image.new("L", (900, 380), 255).rotate(3, expand=True)
    image.paste(sign, (330, 380), mask)
    image = image.filter(ImageFilter.GaussianBlur(1.0))
    image.save(path, quality=88)


def draw_line(path: Path) -> None:
    """One line of text, 900 x 64."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (900, 64), (250, 250, 250))
    ImageDraw.Draw(image).text((16, 14), "Invoice 2024-0193: total due 1,284.50 by 30 June",
                               font=font("DejaVuSans.ttf", 30), fill=(10, 10, 10))
    image.save(path)


def draw_large(path: Path) -> None:
    """A 4000 x 3000 JPEG (a 12-megapixel camera frame) holding a page of
    twelve large lines."""
    from PIL import Image, ImageDraw

    rng = random.Random(4)
    image = Image.new("RGB", (4000, 3000), (242, 240, 235))
    draw = ImageDraw.Draw(image)
    body = font("DejaVuSans.ttf", 96)
    y = 180
    for _ in range(12):
        draw.text((220, y), sentence(rng, 5), font=body, fill=(25, 25, 25))
        y += 220
    image.save(path, quality=90)


IMAGES = {
    "page": ("page.png", draw_page, "full page, 30 lines, 1240 x 1754 PNG"),
    "photo": ("photo.jpg", draw_photo, "photo-like, 4 lines, 1600 x 1200 JPEG"),
    "line": ("line.png", draw_line, "single line, 900 x 64 PNG"),
    "large": ("large.jpg", draw_large, "12 lines, 4000 x 3000 JPEG"),
}


def prepare_images(cache: Path, names) -> dict[str, Path]:
    stamp = cache / "images.stamp"
    recipe = hashlib.sha256((RECIPE_VERSION + Path(__file__).read_text()).encode()).hexdigest()
    fresh = stamp.exists() and stamp.read_text() == recipe
    paths = {}
    for name in names:
        file_name, draw, _ = IMAGES[name]
        path = cache / file_name
        if not (fresh and path.exists()):
            draw(path)
        paths[name] = path
    if not fresh:
        stamp.write_text(recipe)
    return paths


# ---------------------------------------------------------------------------
# The timing shim

def include_dirs() -> list[str]:
    dirs = []
    for cache in sorted((REPO / "build").glob("*/CMakeCache.txt")):
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("ONNXRUNTIME_INCLUDE_DIR:"):
                dirs.append(line.split("=", 1)[1])
    dirs += ["/usr/local/include/onnxruntime", "/usr/include/onnxruntime"]
    return [d for d in dirs if (Path(d) / "onnxruntime_c_api.h").exists()]


def build_shim(cache: Path) -> Path:
    source = HERE / "ort_timing.cpp"
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:16]
    library = cache / f"libort_timing-{digest}.so"
    if library.exists():
        return library
    includes = include_dirs()
    if not includes:
        raise SystemExit("onnxruntime_c_api.h not found: run tools/setup.sh")
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-O2", "-std=c++17", "-shared", "-fPIC", "-I", includes[0], str(source),
                    "-o", str(library), "-ldl"], check=True)
    return library


# ---------------------------------------------------------------------------
# One image, measured in a process of its own

def proc_status(field: str) -> int:
    """A memory figure of /proc/self/status, in bytes."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def load_shim(shim_path: str) -> ctypes.CDLL:
    """The timing shim, loaded before `_tarq_core` is imported here, so that
    the module runs the runtime through it."""
    # The shim opens the runtime by its SONAME, libonnxruntime.so.1, a name the
    # wheel has no file for; with the wheel's library loaded first (privately,
    # so that the module still binds to the shim) that name resolves to it.
    import onnxruntime

    (runtime,) = (Path(onnxruntime.__file__).parent / "capi").glob("libonnxruntime.so.1.*")
    ctypes.CDLL(str(runtime), mode=os.RTLD_LOCAL)
    shim = ctypes.CDLL(shim_path, mode=os.RTLD_GLOBAL)  # before the module, so it takes the shim's table
    for name in ("tarq_timing_now_ns", "tarq_timing_load_ns", "tarq_timing_load_rss_bytes"):
        getattr(shim, name).restype = ctypes.c_int64
    shim.tarq_timing_run_count.restype = ctypes.c_size_t
    shim.tarq_timing_run_event.argtypes = [ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint64)] + \
        [ctypes.POINTER(ctypes.c_int64)] * 4
    import _tarq_core  # noqa: F401

    if not shim.tarq_timing_active():
        raise SystemExit("the timing shim did not take the runtime's function table")
    return shim


def measure(shim_path: str, weights: str, image: str, runs: int, lang: str) -> dict:
    shim = load_shim(shim_path)
    import _tarq_core

    def events():
        session = ctypes.c_uint64()
        start, end, rss_before, rss_after = (ctypes.c_int64() for _ in range(4))
        out = []
        for i in range(shim.tarq_timing_run_count()):
            shim.tarq_timing_run_event(i, ctypes.byref(session), ctypes.byref(start), ctypes.byref(end),
                                       ctypes.byref(rss_before), ctypes.byref(rss_after))
            out.append((session.value, start.value, end.value, rss_before.value, rss_after.value))
        return out

    def timed_call():
        shim.tarq_timing_reset()
        start = shim.tarq_timing_now_ns()
        lines = engine.extract(image, lang)
        end = shim.tarq_timing_now_ns()
        return lines, start, end, events()

    rss_import = proc_status("VmRSS")
    engine = _tarq_core.OcrEngine(weights)
    lines, start, end, first_events = timed_call()
    first = {"seconds": (end - start) / 1e9, "load_seconds": shim.tarq_timing_load_ns() / 1e9,
             "load_rss": shim.tarq_timing_load_rss_bytes(), "models": shim.tarq_timing_load_count()}
    rss_first = proc_status("VmRSS")
    # Models in the order a call first runs them: detector, classifier, recogniser.
    order = []
    for event in first_events:
        if event[0] not in order:
            order.append(event[0])
    # The Vietnamese recogniser is two sessions, encoder and decoder: both count as recognition.
    names = {session: ("detection", "classification")[i] if i < 2 else "recognition"
             for i, session in enumerate(order)}
    # Resident growth inside each model's runs during the first call: the
    # runtime's working memory for this image, kept by its allocator.
    first["run_rss"] = {}
    for session, _, _, before, after in first_events:
        name = names[session]
        first["run_rss"][name] = first["run_rss"].get(name, 0) + after - before

    samples = []
    for _ in range(runs):
        result, start, end, call_events = timed_call()
        if result != lines:
            raise SystemExit("results differ between calls")
        spans = merged_runs(call_events)
        inference = sum(e - s for _, s, e in spans)
        # Time outside inference, by the stretch it falls in.
        stretches = {"read+detector prep": 0, "boxes+crops+cls prep": 0, "classifier other": 0,
                     "recogniser other": 0}
        previous_end, previous_model = start, None
        for session, s, e in spans:
            model = names.get(session, "recognition")
            gap = s - previous_end
            if previous_model is None:
                stretches["read+detector prep"] += gap
            elif previous_model == "detection":
                stretches["boxes+crops+cls prep"] += gap
            elif previous_model == "classification":
                stretches["classifier other"] += gap
            else:
                stretches["recogniser other"] += gap
            previous_end, previous_model = e, model
        tail = end - previous_end
        if previous_model in (None, "detection"):
            stretches["boxes+crops+cls prep"] += tail
        else:
            stretches["recogniser other"] += tail
        samples.append({"total": (end - start) / 1e9, "inference": inference / 1e9,
                        "stretches": {k: v / 1e9 for k, v in stretches.items()}})

    return {"lines": len(lines), "first": first, "samples": samples, "rss_import": rss_import,
            "rss_after_first": rss_first, "rss_after_runs": proc_status("VmRSS"), "peak_rss": proc_status("VmHWM"),
            "text": lines[:3]}


def merged_runs(events) -> list:
    """Model runs as (session, start, end) stretches of wall time, in time
    order: runs that overlap (line batches read side by side on several
    threads) merge into one stretch, named by the session of its first run.
    Runs of different models never overlap, as the stages follow one another."""
    stretches = []
    for session, start, end, *_ in sorted(events, key=lambda event: event[1]):
        if stretches and start < stretches[-1][2]:
            stretches[-1][2] = max(stretches[-1][2], end)
        else:
            stretches.append([session, start, end])
    return [tuple(stretch) for stretch in stretches]


def image_bytes(path: Path) -> int:
    from PIL import Image

    with Image.open(path) as image:
        return image.width * image.height * 3  # decoded as 8-bit BGR


# ---------------------------------------------------------------------------
# Report

def quantile(values, q):
    ordered = sorted(values)
    position = (len(ordered) - 1) * q
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def mb(value: float) -> str:
    return f"{value / 1e6:.1f} MB"


def report(name: str, description: str, data: dict, decoded: int) -> dict:
    totals = [s["total"] for s in data["samples"]]
    median = statistics.median(totals)
    # Each figure is its own median over the runs, so the parts need not add
    # up to the median total exactly.
    inference = statistics.median(s["inference"] for s in data["samples"])
    other = statistics.median(s["total"] - s["inference"] for s in data["samples"])
    stretch_names = data["samples"][0]["stretches"].keys()
    stretches = {k: statistics.median(s["stretches"][k] for s in data["samples"]) for k in stretch_names}
    first = data["first"]
    growth = data["peak_rss"] - data["rss_import"]
    budget = first["load_rss"] + decoded
    summary = {
        "image": name, "lines": data["lines"], "runs": len(totals), "median_s": median, "min_s": min(totals),
        "max_s": max(totals), "iqr_s": quantile(totals, 0.75) - quantile(totals, 0.25),
        "inference_s": inference, "other_s": other, "other_share": other / median if median else 0.0,
        "stretches_s": stretches, "lines_per_s": data["lines"] / median if median else 0.0,
        "first_call_s": first["seconds"], "model_load_s": first["load_seconds"], "models_loaded": first["models"],
        "model_rss": first["load_rss"], "decoded_image": decoded, "rss_import": data["rss_import"],
        "peak_rss": data["peak_rss"], "peak_over_import": growth, "peak_ratio": growth / budget if budget else 0.0,
        "rss_growth_over_runs": data["rss_after_runs"] - data["rss_after_first"],
        "first_call_run_rss": first["run_rss"],
    }
    print(f"\n{name}: {description}")
    print(f"  lines found        {data['lines']}   first texts: {data['text']}")
    print(f"  end to end         median {median * 1e3:.1f} ms   min {min(totals) * 1e3:.1f}   "
          f"max {max(totals) * 1e3:.1f}   IQR {summary['iqr_s'] * 1e3:.1f}   ({len(totals)} runs)")
    print(f"  inference          {inference * 1e3:.1f} ms")
    print(f"  everything else    {other * 1e3:.2f} ms = {summary['other_share'] * 100:.2f} % of the call")
    for key, value in stretches.items():
        print(f"    {key:<22} {value * 1e3:.2f} ms")
    print(f"  lines per second   {summary['lines_per_s']:.2f}")
    print(f"  first call         {first['seconds'] * 1e3:.1f} ms, of which loading {first['models']} models "
          f"{first['load_seconds'] * 1e3:.1f} ms")
    print(f"  memory             models {mb(first['load_rss'])}, decoded image {mb(decoded)}, "
          f"RSS after import {mb(data['rss_import'])}, peak RSS {mb(data['peak_rss'])}")
    print(f"                     peak - import = {mb(growth)} = {summary['peak_ratio']:.2f} x (models + image); "
          f"RSS change over the timed runs {summary['rss_growth_over_runs'] / 1e3:+.0f} kB")
    print("                     growth inside the first call's runs: " +
          ", ".join(f"{k} {mb(v)}" for k, v in first["run_rss"].items()))
    return summary


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", default=os.environ.get("TARQ_WEIGHTS", str(REPO / "weights")),
                        help="weights directory (default: $TARQ_WEIGHTS or ./weights)")
    parser.add_argument("--images", default="page,photo,line,large",
                        help="comma-separated subset of " + ",".join(IMAGES))
    parser.add_argument("--runs", type=int, default=0,
                        help="timed calls per image after the first (default: 20 for line, 5 for the others)")
    parser.add_argument("--lang", choices=("en", "vi"), default="en")
    parser.add_argument("--cache", default=str(REPO / "build" / "bench"), help="folder for images and the shim")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--vs", choices=("tesseract", "rapidocr"),
                        help="instead: TARQ against this engine side by side (see bench/side_by_side.py)")
    parser.add_argument("--child", nargs=4, metavar=("SHIM", "IMAGE", "RUNS", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        shim, image, runs, out = args.child
        result = measure(shim, args.weights, image, int(runs), args.lang)
        Path(out).write_text(json.dumps(result))
        return

    from tarq.names import COMMON_FILES, ENGLISH_FILES, VIETNAMESE_FILES

    recogniser = VIETNAMESE_FILES if args.lang == "vi" else ENGLISH_FILES
    for required in COMMON_FILES + recogniser:
        if not (Path(args.weights) / required).exists():
            raise SystemExit(f"{required} not found in {args.weights}: build the weights (python3 -m tarq.weights) "
                             "or pass --weights")
    names = [n.strip() for n in args.images.split(",") if n.strip()]
    unknown = [n for n in names if n not in IMAGES]
    if unknown:
        raise SystemExit(f"unknown image(s) {unknown}; choose from {list(IMAGES)}")
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    images = prepare_images(cache, names)
    if args.vs:
        sys.path.insert(0, str(HERE))
        from side_by_side import compare

        compare(args.vs, images, args.lang, str(Path(args.weights).resolve()), cache, args.runs or 3)
        return
    shim = build_shim(cache)

    import onnxruntime  # noqa: F401  (only for the version line)

    print(f"weights {args.weights}; runtime {onnxruntime.__version__}; {os.cpu_count()} CPUs; "
          f"load average {os.getloadavg()[0]:.2f}")
    summaries = []
    for name in names:
        runs = args.runs or (20 if name == "line" else 5)
        out = cache / f"{name}.json"
        subprocess.run([sys.executable, __file__, "--weights", args.weights, "--lang", args.lang,
                        "--child", str(shim), str(images[name]), str(runs), str(out)], check=True)
        data = json.loads(out.read_text())
        summaries.append(report(name, IMAGES[name][2], data, image_bytes(images[name])))
    if args.json:
        Path(args.json).write_text(json.dumps(summaries, indent=2))


if __name__ == "__main__":
    main()
