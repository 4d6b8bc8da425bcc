"""Command-line OCR: ``tarq IMAGE... [--lang vi|en] [--weights DIR] [--json] [--format FMT] [--annotate [PATH]]``,
and ``tarq batch`` (``tarq.batch_cli``) for collections.

One engine reads every image given (``-`` reads encoded image bytes from
standard input); each image's lines are printed in reading order, as plain
text or as one JSON object per image. ``--format hocr|alto|tsv|json`` prints
one document of every image read instead (see ``tarq.formats``), once all are
read; ``--format text`` is the plain text. A PDF or TIFF is read page by
page: in text, a line holding only a form feed separates its pages; with
--json, each page is an object of its own with its 1-based "page" number;
with --format, each is a page of the document.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path
from typing import Optional, Sequence

from . import __version__, documents
from .engine import LANGUAGES, Engine, missing_weights
from .formats import FORMATS, render
from .locations import user_weights_dir

STDIN = "-"
JSON_KEYS = ("text", "confidence", "box")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tarq", description="Read the text lines of images (English or Vietnamese).",
                                     epilog="tarq batch INPUT... --out DIR reads many files at once, on a process "
                                            "pool or a Ray cluster (tarq batch --help); an image file named batch "
                                            "is read as ./batch")
    parser.add_argument("images", nargs="+", metavar="IMAGE", help="image files to read; - reads standard input")
    parser.add_argument("--lang", choices=LANGUAGES, default="vi", help="language of the text (default: vi)")
    parser.add_argument("--weights", default=None, metavar="DIR",
                        help=f"weights directory (default: {user_weights_dir()}, where python3 -m tarq.weights "
                             "writes them)")
    parser.add_argument("--json", action="store_true", help="print one JSON object per image")
    parser.add_argument("--format", choices=FORMATS, default=None, dest="fmt",
                        help="print one document of every image read: hOCR, ALTO XML, TSV, a JSON list of pages, "
                             "or text (the default output)")
    parser.add_argument("--annotate", nargs="?", const="", default=None, metavar="PATH",
                        help="write a copy of each image with the boxes and texts drawn on it, next to the input "
                             "as <name>_annotated.png, or to PATH (one image only)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


class _Progress:
    """A one-line progress bar on stderr, drawn only when stderr is a terminal."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.enabled = total > 1 and sys.stderr.isatty()
        self.drawn = 0  # length of the bar now on screen, 0 when none is

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        width = 30
        filled = width * done // self.total
        bar = f"[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total}"
        sys.stderr.write(f"\r{bar}")
        self.drawn = len(bar)
        if done == self.total:
            sys.stderr.write("\n")
            self.drawn = 0
        sys.stderr.flush()

    def clear(self) -> None:
        """Erases the bar, so that what is printed next starts on a clean line
        (stdout and stderr often share the terminal)."""
        if self.drawn:
            sys.stderr.write(f"\r{' ' * self.drawn}\r")
            sys.stderr.flush()
            self.drawn = 0


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _run(argv)
    except KeyboardInterrupt:
        # Ctrl-C: the engine gave up between two stages; stop as a shell
        # command stopped by SIGINT does, without a traceback.
        sys.stderr.write("\n")
        return 130
    except BrokenPipeError:
        # Whoever read stdout has gone (tarq ... | head): stop without a
        # traceback, and point stdout at /dev/null so that the flush at exit
        # does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


def _setup_error(args: argparse.Namespace, weights: Path) -> Optional[str]:
    if args.json and args.fmt not in (None, "json"):
        return f"--json prints JSON; it cannot be combined with --format {args.fmt}"
    if args.annotate and len(args.images) > 1:
        return "--annotate PATH takes a single image; use --annotate alone for several"
    if args.annotate and os.path.exists(args.annotate):
        # `tarq --annotate a.png b.png` reads a.png as the output path; never
        # overwrite a file the user may have meant as an input.
        return (f"--annotate would overwrite {args.annotate}; remove it first, or put --annotate "
                "after the images to write <name>_annotated.png next to each")
    if args.annotate == "" and STDIN in args.images:
        return "--annotate needs a PATH when an image comes from standard input (-)"
    if not weights.is_dir():
        return f"weights directory not found: {weights} (build it with: python3 -m tarq.weights)"
    missing = missing_weights(weights, args.lang)
    if missing:
        hint = " (no Vietnamese model is installed there; use --lang en)" if args.lang == "vi" else ""
        return f"{weights} lacks {', '.join(missing)}{hint}"
    return None


def _annotated_path(image: str, annotate: str) -> Path:
    if annotate:
        return Path(annotate)
    source = Path(image)
    return source.with_name(source.stem + "_annotated.png")


def _write_annotated(page, target: Path) -> None:
    import _tarq_core

    # Opening a named pipe or a device for writing would block or write
    # somewhere no file is: only a new or a regular file is written.
    if target.exists() and not target.is_file():
        raise ValueError(f"expected a new or regular file, found {'a directory' if target.is_dir() else 'a special file'}")

    target.write_bytes(_tarq_core.encode_image(page.draw(), target.suffix or ".png"))


def _print_page(page, image: str, number: Optional[int], as_json: bool) -> None:
    if as_json:
        lines = [{key: line.to_dict()[key] for key in JSON_KEYS} for line in page.lines]
        record = {"image": image, "lines": lines} if number is None else {"image": image, "page": number,
                                                                           "lines": lines}
        print(json.dumps(record, ensure_ascii=False))
    else:
        for line in page.lines:
            print(line.text)
    sys.stdout.flush()


def _output_document(first, rest, image: str, as_json: bool, collected: Optional[list]) -> int:
    """Prints every page, the first already read, or adds it to `collected`
    when that is a list; 1 when a later page failed."""
    page, number = first, 1
    while page is not None:
        if collected is not None:
            collected.append(page)
        else:
            _print_page(page, image, number, as_json)
        try:
            page = next(rest, None)
        except (OSError, RuntimeError, ValueError, MemoryError) as error:
            print(f"tarq: {image}: page {number + 1}: {error}", file=sys.stderr)
            return 1
        number += 1
        if page is not None and collected is None and not as_json:
            print("\f")
    return 0


def _run(argv: Sequence[str] | None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["batch"]:
        from . import batch_cli

        return batch_cli.main(argv[1:])
    args = _parser().parse_intermixed_args(argv)
    weights = Path(args.weights) if args.weights is not None else user_weights_dir()
    problem = _setup_error(args, weights)
    if problem:
        print(f"tarq: {problem}", file=sys.stderr)
        return 2

    engine = Engine(weights, lang=args.lang)
    progress = _Progress(len(args.images))
    # Pages kept for one document of them all (--format), else None.
    collected: Optional[list] = [] if args.fmt not in (None, "text") else None
    status = 0
    for done, image in enumerate(args.images, start=1):
        document = image != STDIN and documents.is_document(image)
        try:
            if document:
                # Checked whole before the first page: a bad file prints nothing.
                rest = engine.read_document(image)
                page = next(rest, None)
            else:
                page = engine.read(sys.stdin.buffer.read() if image == STDIN else image)
        except (OSError, RuntimeError, ValueError, MemoryError, ImportError) as error:
            progress.clear()
            print(f"tarq: {image}: {error}", file=sys.stderr)
            status = 1
            progress.update(done)
            continue
        progress.clear()
        if len(args.images) > 1 and collected is None and not args.json:
            print(f"==> {image} <==")
        if document:
            status |= _output_document(page, rest, image, args.json, collected)
            if args.annotate is not None:
                print(f"tarq: {image}: --annotate draws on single images, not on the pages of a document",
                      file=sys.stderr)
                status = 1
            progress.update(done)
            continue
        if collected is not None:
            collected.append(page)
        else:
            _print_page(page, image, None, args.json)
        if args.annotate is not None:
            target = _annotated_path(image, args.annotate)
            try:
                _write_annotated(page, target)
            except (OSError, RuntimeError, ValueError) as error:
                print(f"tarq: {image}: cannot write the annotated image {target}: {error}", file=sys.stderr)
                status = 1
        progress.update(done)
    if collected:
        title = args.images[0] if len(args.images) == 1 else ""
        sys.stdout.write(render(collected, args.fmt, title=title))
        sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
