"""Peak memory of reading a long document: pages are made one at a time.

    taskset -c 4-7 python3 bench/document_memory.py [--pages 240] [--dpi 300] [--ocr 8]
                                                     [--weights weights] [--out build/bench/documents]

Writes a PDF of --pages A4 pages (scanned-style JPEG pages, put together by
img2pdf) and a multi-page TIFF of as many frames, then, each in a fresh
process, walks every page of them with tarq.documents.pages at --dpi and
prints the peak resident memory (ru_maxrss) and the memory held after the
file was opened, against the size of one page image and of all of them. With
--ocr N it also reads the PDF's first N pages with Engine.read_document and
prints the resident memory after each page: flat after the first means
nothing piles up between pages.
"""

from __future__ import annotations

import argparse
import io
import json
import resource
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
A4_INCHES = (8.27, 11.69)


def _rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def _peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def make_files(out: Path, pages: int) -> tuple[Path, Path]:
    import img2pdf
    from PIL import Image, ImageDraw

    out.mkdir(parents=True, exist_ok=True)
    pdf, tiff = out / f"long-{pages}.pdf", out / f"long-{pages}.tif"
    if pdf.is_file() and tiff.is_file():
        return pdf, tiff
    size = (round(A4_INCHES[0] * 150), round(A4_INCHES[1] * 150))
    scans = []
    for k in range(4):
        image = Image.new("RGB", size, (250, 248, 240))
        draw = ImageDraw.Draw(image)
        for row in range(45):
            y = 120 + row * 35
            draw.rectangle((110, y, size[0] - 110 - 40 * ((row + k) % 7), y + 14), fill=(40, 40, 40))
        data = io.BytesIO()
        image.save(data, "JPEG", quality=80, dpi=(150, 150))
        scans.append(data.getvalue())
    pdf.write_bytes(img2pdf.convert([scans[i % len(scans)] for i in range(pages)]))
    frames = [Image.open(io.BytesIO(s)).convert("L") for s in scans]
    frames[0].save(tiff, "TIFF", save_all=True, append_images=(frames[i % 4] for i in range(1, pages)),
                   compression="tiff_deflate", dpi=(150, 150))
    return pdf, tiff


def walk(path: str, dpi: float) -> dict:
    """Runs in a child process: every page made and dropped."""
    from tarq import documents

    started = _rss_mib()
    pages = documents.pages(path, dpi=dpi)
    opened = _rss_mib()
    count, page_mib = 0, 0.0
    for page in pages:
        count += 1
        page_mib = page.image.nbytes / 2**20
    return {"pages": count, "rss_start_mib": started, "rss_opened_mib": opened, "peak_mib": _peak_mib(),
            "page_mib": page_mib}


def ocr(path: str, dpi: float, weights: str, count: int) -> dict:
    import itertools

    import tarq

    engine = tarq.Engine(weights, lang="en")
    after = []
    for page in itertools.islice(engine.read_document(path, dpi=dpi), count):
        after.append(round(_rss_mib()))
    return {"rss_after_each_page_mib": after, "peak_mib": _peak_mib()}


def child(function: str, *args) -> dict:
    code = (f"import sys, json; sys.path.insert(0, {str(REPO / 'bench')!r}); import document_memory as m; "
            f"print(json.dumps(m.{function}(*json.loads(sys.argv[1]))))")
    done = subprocess.run([sys.executable, "-c", code, json.dumps(args)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pages", type=int, default=240)
    parser.add_argument("--dpi", type=float, default=300)
    parser.add_argument("--ocr", type=int, default=0, metavar="N", help="also read the first N pages")
    parser.add_argument("--weights", default="weights")
    parser.add_argument("--out", type=Path, default=Path("build/bench/documents"))
    args = parser.parse_args()
    pdf, tiff = make_files(args.out, args.pages)
    print(f"{'file':<12}{'pages':>6}{'MiB':>8}{'one page MiB':>14}{'all pages MiB':>15}"
          f"{'RSS opened MiB':>16}{'peak RSS MiB':>14}")
    for name, path, dpi in (("PDF", pdf, args.dpi), ("TIFF", tiff, args.dpi)):
        r = child("walk", str(path), dpi)
        print(f"{name:<12}{r['pages']:>6}{path.stat().st_size / 2**20:>8.1f}{r['page_mib']:>14.1f}"
              f"{r['pages'] * r['page_mib']:>15.0f}{r['rss_opened_mib']:>16.1f}{r['peak_mib']:>14.1f}")
    print(f"PDF rendered at {args.dpi:g} dpi; TIFF frames are 150 dpi grey, given as R, G, B")
    if args.ocr:
        r = child("ocr", str(pdf), args.dpi, args.weights, args.ocr)
        print(f"read_document, first {args.ocr} pages: RSS after each page (MiB) {r['rss_after_each_page_mib']}, "
              f"peak {r['peak_mib']:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
