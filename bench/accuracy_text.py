"""Real text for the accuracy benchmark, drawn from Debian documentation.

English comes from debian-reference-en, developers-reference and debian-faq
(HTML). Vietnamese comes from manpages-vi (roff) and libreoffice-help-vi
(HTML) in equal shares: the man pages alone give only some 2,300 lines, and
four in ten of them are option descriptions ("-s, --short chỉ in tên"), so
the help pages bring the prose. The hunspell-vi and wamerican word lists only
fill up a pool that the documents leave short. The packages maint-guide and
maint-guide-vi are kept for independent evaluation: no path under them is
ever read.

Every text is NFC. A line or paragraph is kept only when each of its
characters is one the language's recogniser can emit (printable ASCII for
English, the Vietnamese model's vocabulary for Vietnamese); Vietnamese text
must also look Vietnamese (see `looks_vietnamese`), since the translated
documents keep many English strings. Pools are free of duplicates and in an
order fixed by the seed, so that the same installed packages always give the
same pools.
"""

from __future__ import annotations

import glob
import gzip
import html.parser
import itertools
import json
import random
import re
import textwrap
import unicodedata
from functools import lru_cache
from pathlib import Path

WORD_LISTS = {"en": "/usr/share/dict/american-english", "vi": "/usr/share/hunspell/vi_VN.dic"}
KEPT_FOR_EVALUATION = ("maint-guide",)
LINE_CHARS = (15, 60)
PAGE_PARAGRAPH_CHARS = 20


class MissingText(RuntimeError):
    """The documentation packages the pools are drawn from are not installed."""


def nfc(text: str) -> str:
    return unicodedata.normalize("NFC", text)


def collapse(text: str) -> str:
    return re.sub(r"\s+", " ", text).strip()


# -- which characters a language may hold ------------------------------------

@lru_cache(maxsize=None)
def alphabet(lang: str, weights: str) -> frozenset[str]:
    if lang == "en":
        return frozenset(chr(c) for c in range(0x20, 0x7F))
    with open(Path(weights) / "vocab.json", encoding="utf-8") as f:
        return frozenset(nfc(c) for c in json.load(f)["chars"])


def looks_vietnamese(text: str) -> bool:
    """At least 40 % of the words carry a letter outside ASCII. Vietnamese
    prose runs at 60-80 %; option names, commands and untranslated English
    sentences run at none."""
    words = re.findall(r"[^\W\d_]+", text)
    return bool(words) and sum(any(ord(c) > 127 for c in w) for w in words) >= 0.4 * len(words)


def fits(text: str, lang: str, weights: str) -> bool:
    chars = alphabet(lang, weights)
    return bool(text) and all(c in chars for c in text) and (lang == "en" or looks_vietnamese(text))


# -- readers -----------------------------------------------------------------

class _HtmlText(html.parser.HTMLParser):
    """Paragraphs of running text; preformatted blocks (commands, screen
    output) and scripts are left out."""

    BLOCKS = {"p", "div", "li", "dt", "dd", "td", "th", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
              "br", "table", "ul", "ol", "dl", "title", "blockquote", "section", "body"}
    SKIPPED = {"pre", "script", "style", "head"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.paragraphs: list[str] = []
        self._current: list[str] = []
        self._skip = 0

    def _flush(self) -> None:
        text = collapse("".join(self._current))
        if text:
            self.paragraphs.append(text)
        self._current = []

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIPPED:
            self._skip += 1
        if tag in self.BLOCKS or tag in self.SKIPPED:
            self._flush()

    def handle_endtag(self, tag):
        if tag in self.SKIPPED and self._skip:
            self._skip -= 1
        if tag in self.BLOCKS or tag in self.SKIPPED:
            self._flush()

    def handle_data(self, data):
        if not self._skip:
            self._current.append(data)


def html_paragraphs(path: str) -> list[str]:
    parser = _HtmlText()
    parser.feed(Path(path).read_text(encoding="utf-8", errors="replace"))
    parser.close()
    parser._flush()
    return parser.paragraphs


_ROFF_GLYPHS = {"co": "\u00a9", "em": "\u2014", "en": "\u2013", "aq": "'", "dq": '"', "lq": "\u201c",
                "rq": "\u201d", "oq": "\u2018", "cq": "\u2019", "bu": "\u2022", "hy": "-", "mi": "-"}
_TEXT_MACROS = {"B", "I", "BR", "RB", "IR", "RI", "BI", "IB", "SM", "SB"}


def _roff_inline(line: str) -> str:
    line = re.sub(r'\\".*', "", line)
    line = re.sub(r"\\f(\(..|\[[^\]]*\]|.)", "", line)
    line = re.sub(r"\\\((..)", lambda m: _ROFF_GLYPHS.get(m.group(1), "\ufffd"), line)
    line = re.sub(r"\\\[([^\]]*)\]", lambda m: _ROFF_GLYPHS.get(m.group(1), "\ufffd"), line)
    line = re.sub(r"\\s[-+]?\d", "", line)
    line = re.sub(r"\\[,/&:%c|^]", "", line)
    line = line.replace("\\-", "-").replace("\\ ", " ").replace("\\e", "\\").replace("\\~", " ")
    # Anything still escaped (strings, registers) cannot be shown as written.
    return line if "\\" not in line else line.replace("\\", "\ufffd")


def roff_paragraphs(text: str) -> list[str]:
    """Paragraphs of a man page: text lines and the arguments of font macros
    run together until a structural request; no-fill blocks are left out."""
    paragraphs, current, no_fill = [], [], False

    def flush():
        if current:
            paragraphs.append(collapse(" ".join(current)))
            current.clear()

    for raw in text.splitlines():
        if raw.startswith((".", "'")):
            request, _, rest = raw[1:].strip().partition(" ")
            if request in _TEXT_MACROS and not no_fill:
                current.append(_roff_inline(rest.replace('"', "")))
                continue
            flush()
            no_fill = {"nf": True, "EX": True, "fi": False, "EE": False}.get(request, no_fill)
        elif not no_fill:
            current.append(_roff_inline(raw))
    flush()
    return [p for p in paragraphs if p]


def _paths(patterns: tuple[str, ...]) -> list[str]:
    found = {p for pattern in patterns for p in glob.glob(pattern, recursive=True)}
    return sorted(p for p in found if not any(k in p for k in KEPT_FOR_EVALUATION))


def _man_paragraphs(path: str) -> list[str]:
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as f:
        return roff_paragraphs(f.read())


# Per language: (Debian package, file patterns, reader). Each source gives an
# equal share of a pool.
SOURCES = {
    "en": [("debian-reference-en, developers-reference, debian-faq",
            ("/usr/share/debian-reference/*.en.html", "/usr/share/developers-reference/*.html",
             "/usr/share/doc/debian/FAQ/*.en.html"), html_paragraphs)],
    "vi": [("manpages-vi", ("/usr/share/man/vi/man*/*",), _man_paragraphs),
           ("libreoffice-help-vi", ("/usr/share/libreoffice/help/vi/text/**/*.html",), html_paragraphs)],
}


@lru_cache(maxsize=None)
def paragraphs(lang: str, weights: str) -> tuple[tuple[str, ...], ...]:
    """Per source of the language, every paragraph that `fits`, sorted."""
    found = []
    for package, patterns, reader in SOURCES[lang]:
        raw = (p for path in _paths(patterns) for p in reader(path))
        kept = tuple(sorted({t for t in (nfc(collapse(p)) for p in raw) if fits(t, lang, weights)}))
        if not kept:
            raise MissingText(f"no {lang} text found: install {package} (bash bench/accuracy_setup.sh)")
        found.append(kept)
    return tuple(found)


def _interleaved(groups: list[list[str]]) -> list[str]:
    """One from each group in turn, first come kept on duplicates."""
    seen, out = set(), []
    for item in itertools.chain.from_iterable(itertools.zip_longest(*groups)):
        if item is not None and item not in seen:
            seen.add(item)
            out.append(item)
    return out


def _shuffled(items, key: str) -> list[str]:
    items = sorted(items)
    random.Random(key).shuffle(items)
    return items


def _wrapped_lines(texts: tuple[str, ...], lang: str, weights: str) -> set[str]:
    lines = set()
    low, high = LINE_CHARS
    for text in texts:
        # Each paragraph is broken at its own width, as documents of many
        # column widths would break it.
        width = random.Random(f"width:{text}").randint(30, high)
        lines.update(line for line in textwrap.wrap(text, width, break_long_words=False, break_on_hyphens=False)
                     if low <= len(line) <= high and fits(line, lang, weights))
    return lines


def _word_list(lang: str) -> list[str]:
    path = Path(WORD_LISTS[lang])
    if not path.is_file():
        return []
    words = [nfc(w.split("/")[0].strip()) for w in path.read_text(encoding="utf-8", errors="replace").splitlines()]
    if lang == "vi":
        words = words[1:]  # a hunspell dictionary opens with its entry count
    return sorted({w for w in words if w and " " not in w})


def _word_lines(lang: str, weights: str, count: int, seed: str) -> list[str]:
    words = [w for w in _word_list(lang) if all(c in alphabet(lang, weights) for c in w)]
    if not words:
        return []
    rng, lines = random.Random(f"words:{seed}:{lang}"), []
    while len(lines) < count:
        line = rng.choice(words)
        target = rng.randint(*LINE_CHARS)
        while len(line) < target:
            line += " " + rng.choice(words)
        if len(line) <= LINE_CHARS[1] and fits(line, lang, weights):
            lines.append(line)
    return lines


def line_pool(lang: str, weights: str, seed: str, at_least: int) -> list[str]:
    """Distinct document lines of 15-60 characters in a fixed order: the
    first n of a pool are the same whatever n is asked for. Word-list lines
    follow only when the documents give fewer than `at_least`."""
    pool = _interleaved([_shuffled(_wrapped_lines(texts, lang, weights), f"lines:{seed}:{lang}:{i}")
                         for i, texts in enumerate(paragraphs(lang, weights))])
    if len(pool) < at_least:
        pool += _word_lines(lang, weights, at_least - len(pool), seed)
    return pool


def page_paragraphs(lang: str, weights: str, seed: str) -> list[str]:
    """Paragraphs of at least 20 characters in a fixed order, for pages."""
    return _interleaved([_shuffled((p for p in texts if len(p) >= PAGE_PARAGRAPH_CHARS),
                                   f"paragraphs:{seed}:{lang}:{i}")
                         for i, texts in enumerate(paragraphs(lang, weights))])
