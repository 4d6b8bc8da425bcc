"""Fonts that can render the alphabet, or enough of it to train on.

A face qualifies only when its character map holds every precomposed letter,
digit and punctuation mark of ``vocab.CHARS``: the renderer draws NFC text
glyph by glyph, so a font that builds ``ệ`` from combining marks would show
boxes. Faces are grouped by family so that the train/validation split never
puts a family's regular in one set and its bold in the other.

Many more designs hold every ASCII character and only some of the toned
vowels (Latin-1's "á" but not "ạ"). Those are partial faces: they train on
lines passed through ``drawable``, which gives each missing letter the
nearest one the face has, so that the label is what the pixels show. They
never go into validation, which keeps measuring the whole alphabet.
"""
from __future__ import annotations

import os
import unicodedata
from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

from fontTools.ttLib import TTCollection, TTFont
from PIL import Image, ImageDraw, ImageFont

from . import vocab

FONT_DIRS = ("/usr/share/fonts",)
# Symbol, CJK-only, handwriting-like and display faces are no model of
# document text even when they cover the alphabet.
_SKIP_WORDS = ("emoji", "symbol", "math", "music", "dingbat", "cjk", "mono cjk",
               "display", "condensed", "extracondensed", "semicondensed", "thin", "hairline",
               "black", "extralight", "ultralight", "heavy", "narrow", "fira code",
               "d050000l", "z003", "kacstone", "smallcaps", "all sc", "keyboard")
# The same glyphs again under another family name (patched terminal builds,
# no-ligature twins, single-weight, style and width cuts): each would
# otherwise get a family's full share of the training lines. League Mono's
# width cuts all share its name. Some cuts draw toned vowels with wrong or
# misplaced marks, which would teach wrong labels: EB Garamond, Aboriginal
# Sans (its bold italic "đ"), Caslon (horns drawn as dots), GWMonospace
# (detached horns). Greek and phonetic faces put their own letters at Latin
# code points (Alfa-beta's "a" is an alpha); titling and small-caps cuts draw
# lowercase as capitals; Solothurn, Oldania and Romande's script are
# lettering rather than text; TT2020's distressed styles drop ink.
_SKIP_FAMILIES = {
    "Alfa-beta", "Ellhnikh", "EMERITA Latina", "IPA  PHONETICS", "API  PHONÉTIQUE", "Roman Uralic",
    "Mekanus ADF Std", "Mekanus ADF Titling Std", "Irianis ADF Style Std", "Romande ADF Style Std",
    "Romande ADF Script Std", "Solothurn", "Oldania ADF Std",
    "TT2020 Style B", "TT2020 Style D", "TT2020 Style E", "TT2020 Style F", "TT2020 Style G",
    "Ikarius ADF No2 Std", "Romande ADF No2 Std", "Fanwood Text", "Monoisome", "OpenDyslexicAlta",
    "PT Sans Caption", "PT Serif Caption", "Verana Sans Demi", "Verana Sans Medium", "Rasa",
    "Routed Gothic Half Italic", "Routed Gothic Wide", "Routed Gothic Wide Half Italic",
    "Tiresias Infofont Z", "Tiresias PCfont Z", "Tiresias Signfont", "Tiresias Signfont Z",
    "Tiresias Keyfont V2", "Tiresias LPfont", "Tlwg Typist", "Tlwg Typo",
    "EB Garamond", "Aboriginal Sans", "Caslon", "GWMonospace",
    "Cascadia Code NF", "Cascadia Code PL", "Cascadia Mono", "Cascadia Mono NF", "Cascadia Mono PL",
    "Clear Sans Light", "Clear Sans Medium", "Quicksand Light", "Quicksand Medium",
    "Montserrat Alternates", "M PLUS 1 Code", "M PLUS Code Latin 60", "Mplus Code 50", "Mplus Code 60",
    "CMU Classical Serif", "CMU Serif Extra", "CMU Serif Upright Italic",
    "CMU Typewriter Text Variable Width", "League Mono",
}


@dataclass(frozen=True)
class Face:
    path: str
    index: int          # face index inside a .ttc collection
    family: str
    style: str          # regular | bold | italic | bolditalic
    missing: str = ""   # letters of the alphabet the face has no glyph for


def _style_of(subfamily: str) -> str:
    s = subfamily.lower()
    bold = "bold" in s or "semibold" in s or "demi" in s
    italic = "italic" in s or "oblique" in s
    if bold and italic:
        return "bolditalic"
    if bold:
        return "bold"
    if italic:
        return "italic"
    if s in ("regular", "book", "roman", "normal", "medium", "text"):
        return "regular"
    return ""


def _names(font: TTFont) -> Tuple[str, str]:
    name = font["name"]
    fam = name.getDebugName(16) or name.getDebugName(1) or ""
    sub = name.getDebugName(17) or name.getDebugName(2) or ""
    return fam.strip(), sub.strip()


def _missing(font: TTFont, chars: Sequence[str]) -> str:
    cmap = font.getBestCmap() or {}
    return "".join(c for c in chars if c != " " and ord(c) not in cmap)


_TONE_MARKS = "\u0300\u0301\u0303\u0309\u0323"


def drawable(text: str, missing: str) -> str:
    """``text`` with each letter of ``missing`` replaced by the same letter
    without its tone mark, or, where the face lacks that too, by its bare
    ASCII letter ("ự" -> "ư" -> "u", "đ" -> "d"). Partial faces hold every
    ASCII character, so the result is drawable by them."""
    out = []
    for c in text:
        if c in missing:
            d = unicodedata.normalize("NFD", c)
            toneless = unicodedata.normalize("NFC", "".join(m for m in d if m not in _TONE_MARKS))
            c = toneless if toneless not in missing else {"đ": "d", "Đ": "D"}.get(c, d[0])
        out.append(c)
    return "".join(out)


# Letter pairs that many designs draw alike on purpose; context, not the
# glyph, tells them apart.
_ALIKE = {frozenset("lI")}


def _clashes(path: str, index: int, missing: str = "") -> List[Tuple[str, str]]:
    """Letter pairs the face draws with identical ink.

    A face can map every toned vowel to its own glyph and still draw some of
    them without a mark (Carlito's "Ậ" is its "Ạ"); lines drawn in it would
    carry labels their pixels do not show.
    """
    font = ImageFont.truetype(path, 48, index=index, layout_engine=ImageFont.Layout.BASIC)
    seen: Dict[bytes, str] = {}
    found = []
    for c in vocab.CHARS:
        if not c.isalpha() or c in missing:
            continue
        im = Image.new("L", (96, 160), 255)
        ImageDraw.Draw(im).text((24, 112), c, font=font, fill=0, anchor="ls")
        ink = im.tobytes()
        if ink in seen and frozenset((seen[ink], c)) not in _ALIKE:
            found.append((seen[ink], c))
        seen.setdefault(ink, c)
    return found


def scan_fonts(dirs: Sequence[str] = FONT_DIRS, partial: bool = False) -> List[Face]:
    """Every face under ``dirs`` that covers the alphabet and draws its
    letters apart, sorted by path; with ``partial``, also the faces that
    hold every ASCII character but lack some other letters."""
    faces: List[Face] = []
    files = []
    for d in dirs:
        for root, _, names in os.walk(d):
            files += [os.path.join(root, n) for n in names
                      if n.lower().endswith((".ttf", ".otf", ".ttc"))]
    for path in sorted(files):
        try:
            source = TTCollection(path) if path.lower().endswith(".ttc") else TTFont(path, lazy=True)
        except Exception:
            continue
        with source:
            faces += _faces_of(path, source.fonts if isinstance(source, TTCollection) else [source], partial)
    return faces


def _faces_of(path: str, fonts: Sequence[TTFont], partial: bool) -> List[Face]:
    faces = []
    for idx, font in enumerate(fonts):
        try:
            fam, sub = _names(font)
            if not fam or fam in _SKIP_FAMILIES or any(w in (fam + " " + sub).lower() for w in _SKIP_WORDS):
                continue
            style = _style_of(sub)
            missing = _missing(font, vocab.CHARS)
            if not style or (missing and not (partial and all(ord(c) > 127 and c.isalpha() for c in missing))):
                continue
            if _clashes(path, idx, missing):
                continue
            faces.append(Face(path, idx, fam, style, missing))
        except Exception:
            continue
    return faces


def by_family(faces: Sequence[Face]) -> Dict[str, List[Face]]:
    fams: Dict[str, List[Face]] = {}
    for f in faces:
        fams.setdefault(f.family, []).append(f)
    return fams


# Families that are one design under two names (metric clones, book and
# text cuts) must fall on the same side of the split, or the validation set
# would hold a font the model was trained on.
_DESIGN_GROUPS = {
    "Arimo": "liberation-sans", "Liberation Sans": "liberation-sans",
    "Tinos": "liberation-serif", "Liberation Serif": "liberation-serif",
    "Cousine": "liberation-mono", "Liberation Mono": "liberation-mono",
    "Gentium Plus": "gentium", "Gentium Book Plus": "gentium",
    "Linux Libertine O": "libertine", "Linux Biolinum O": "libertine",
    "Linux Libertine Mono O": "libertine", "Linux Libertine Display O": "libertine",
}


def design_of(family: str) -> str:
    return _DESIGN_GROUPS.get(family, family)


# Designs held out for validation, chosen by hand so that the most common
# document faces (the Times, Arial and Courier clones) stay in training while
# validation still gets sans, serif, humanist and rounded designs. Families
# not named here train.
VAL_DESIGNS = ("Andika", "Cantarell", "Lato", "Noto Sans", "libertine")


def split_families(faces: Sequence[Face],
                   val_designs: Sequence[str] = VAL_DESIGNS) -> Tuple[List[Face], List[Face]]:
    """Train and validation faces, never sharing a design."""
    held = set(val_designs)
    train = [f for f in faces if design_of(f.family) not in held]
    val = [f for f in faces if design_of(f.family) in held]
    return train, val


if __name__ == "__main__":
    faces = scan_fonts(partial=True)
    train, val = split_families(faces)
    for name, group in sorted(by_family(faces).items()):
        tag = "VAL  " if group[0] in val else "part " if group[0].missing else "train"
        print(tag, name, sorted({f.style for f in group}), len(group))
    print(len(faces), "faces;", len(train), "train,", len(val), "val")
