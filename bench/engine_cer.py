"""Character error rate of the whole engine (detection, classification, CTC
recognition) on rendered English lines, one line per image.

    PYTHONPATH=build/<dir> python3 bench/engine_cer.py [--weights DIR] [--lines N]

Each image holds one line (see rendered_lines.py) with a 40-pixel margin. The
engine's lines for the image are joined with a space and compared with the
rendered text. Besides the CER, the script counts the lines that came back as
the truth with its last character missing: the symptom of a box that ends
before the final full stop or comma.
"""

from __future__ import annotations

import argparse
import collections
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from rendered_lines import line_page, make_lines  # noqa: E402

from tarq.metrics import edit_distance  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", default="weights", help="weights directory (default: ./weights)")
    parser.add_argument("--lines", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--show", type=int, default=10, help="print this many misread lines")
    args = parser.parse_args()

    import _tarq_core

    engine = _tarq_core.OcrEngine(args.weights)
    lines = make_lines(args.lines, args.seed)
    edits = chars = exact = last_lost = 0
    box_counts = collections.Counter()
    misread = []
    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        for n, line in enumerate(lines):
            path = str(Path(tmp) / f"line{n}.png")
            line_page(line).save(path)
            found = engine.extract(path, "en")
            box_counts[len(found)] += 1
            text = " ".join(found)
            distance = edit_distance(text, line.text)
            edits += distance
            chars += len(line.text)
            exact += distance == 0
            last_lost += len(line.text) > 1 and text == line.text[:-1]
            if distance:
                misread.append((line.text, text))
    print(f"module {_tarq_core.__file__}")
    print(f"{len(lines)} lines, {chars} characters, {time.perf_counter() - started:.1f} s")
    print(f"engine CER {edits / chars:.2%}; exact lines {exact}/{len(lines)}; "
          f"read right but for a lost last character {last_lost}/{len(lines)}")
    print(f"boxes per image: {dict(sorted(box_counts.items()))}")
    for truth, text in misread[:args.show]:
        print(f"  {truth!r}\n  -> {text!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
