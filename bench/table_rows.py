"""Rows of tables and code blocks, the whole engine against Tesseract.

    PYTHONPATH=build/<dir> python3 bench/table_rows.py [--weights weights] [--peers tarq,tesseract]

Each row (written here: service tables, package lists, option tables) is
drawn in three monospaced and two proportional faces at 14, 17 and 21 px on
white or code-block grey, its columns set apart by runs of spaces, and read
as an image of its own. A row is read right when the engine's lines, joined
by single spaces, are its words joined so. The words that stand alone (a
lone dash, letter or digit between the columns) are where the detector
fails: they are counted apart. Prints, per peer, the rows read right, the
character error rate of the joined words and the lone words found.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from tarq.metrics import edit_distance  # noqa: E402

FONT_ROOT = Path("/usr/share/fonts/truetype")
FACES = ("liberation2/LiberationMono-Regular.ttf", "dejavu/DejaVuSansMono.ttf", "freefont/FreeMono.ttf",
         "liberation2/LiberationSans-Regular.ttf", "dejavu/DejaVuSerif.ttf")
SIZES = (14, 17, 21)
PAPERS = ((255, 255, 255), (235, 235, 235))

ROWS = (
    "smtp      inet  n       -       y       -       -       smtpd",
    "pickup    unix  n       -       y       60      1       pickup",
    "cleanup   unix  n       -       y       -       0       cleanup",
    "Name            Version      Size",
    "apache2         2.4.62       -",
    "bash            5.2          1.8M",
    "libc6           -            12M",
    "ii  coreutils   9.1-1   amd64   GNU core utilities",
    "rc  exim4       4.96    all     -",
    "-a    all      show every entry",
    "-n    -        no header line",
    "x     1        y     2        z",
)


def lone_words(row: str) -> list[str]:
    return [w for w in row.split() if len(w) == 1]


def draw(row: str, face: str, size: int, paper) -> Image.Image:
    font = ImageFont.truetype(str(FONT_ROOT / face), size)
    image = Image.new("RGB", (int(font.getlength(row)) + 2 * size, int(size * 2.4)), paper)
    ImageDraw.Draw(image).text((size, int(size * 0.6)), row, font=font, fill=(0, 0, 0))
    return image


def read_tarq(engine, path: str) -> list[str]:
    return [line["text"] for line in engine.extract(path, "en", return_dict=True)]


def read_tesseract(path: str) -> list[str]:
    done = subprocess.run(["tesseract", path, "stdout", "-l", "eng", "--psm", "7"], capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"tesseract failed ({done.returncode}): {done.stderr.strip()[-300:]}")
    return done.stdout.split("\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", default="weights")
    parser.add_argument("--peers", default="tarq,tesseract")
    args = parser.parse_args()
    peers = args.peers.split(",")
    engine = None
    if "tarq" in peers:
        from _tarq_core import OcrEngine

        engine = OcrEngine(args.weights)
    tally = {p: {"right": 0, "edits": 0, "chars": 0, "lone": 0} for p in peers}
    rows = lone = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "row.png")
        for face in FACES:
            for size in SIZES:
                for paper in PAPERS:
                    for row in ROWS:
                        draw(row, face, size, paper).save(path)
                        want = " ".join(row.split())
                        rows += 1
                        lone += len(lone_words(row))
                        for peer in peers:
                            lines = read_tarq(engine, path) if peer == "tarq" else read_tesseract(path)
                            got = " ".join(" ".join(lines).split())
                            t = tally[peer]
                            t["right"] += got == want
                            t["edits"] += edit_distance(got, want)
                            t["chars"] += len(want)
                            words = got.split()
                            for w in lone_words(row):
                                if w in words:
                                    words.remove(w)
                                    t["lone"] += 1
    print(f"{rows} rows ({len(ROWS)} texts, {len(FACES)} faces, sizes {SIZES}, 2 papers), {lone} lone words")
    print(f"{'peer':10s} {'rows right':>11s} {'CER %':>7s} {'lone words found':>17s}")
    for peer, t in tally.items():
        print(f"{peer:10s} {100 * t['right'] / rows:10.1f}% {100 * t['edits'] / t['chars']:7.2f} "
              f"{100 * t['lone'] / lone:16.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
