"""Line texts for the synthetic training and validation images.

Vietnamese syllables come from Debian's hunspell-vi word list, English words
from Debian's wamerican list. Both lists are split once, deterministically,
into training and validation words: a word's side depends only on a hash of
its lower-case form, so "Phan" and "phan" always fall together and the split
is the same on every machine. Training lines never contain a validation word;
validation lines are built from validation words only.
"""
from __future__ import annotations

import hashlib
import re
import string
import unicodedata
from dataclasses import dataclass
from functools import lru_cache
from typing import List, Sequence, Set, Tuple

import numpy as np

from . import vocab

VI_DIC = "/usr/share/hunspell/vi_VN.dic"
EN_WORDS = "/usr/share/dict/american-english"
VAL_WORD_FRACTION = 0.1
_SALT = "tarq-vi-words-v1"
MAX_CHARS = 110  # labels stay well inside the engine's 129 decoding steps


def _is_val(word: str) -> bool:
    h = hashlib.sha256((_SALT + word.lower()).encode("utf-8")).digest()
    return int.from_bytes(h[:8], "big") / 2**64 < VAL_WORD_FRACTION


def _read_vi() -> List[str]:
    with open(VI_DIC, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # The first line of a hunspell dictionary is its entry count; entries may
    # carry "/FLAGS" after the word.
    words = [vocab.normalize(l.split("/")[0].strip()) for l in lines[1:]]
    return sorted({w for w in words if w and vocab.is_encodable(w)})


def _read_en() -> List[str]:
    with open(EN_WORDS, encoding="utf-8") as f:
        words = [w.strip() for w in f]
    ok = re.compile(r"^[A-Za-z]{2,12}$")
    return sorted({w for w in words if ok.match(w)})


@dataclass(frozen=True)
class WordSplit:
    vi: List[str]
    en: List[str]


@lru_cache(maxsize=None)
def word_split(split: str) -> WordSplit:
    if split not in ("train", "val"):
        raise ValueError(split)
    want_val = split == "val"
    vi = [w for w in _read_vi() if _is_val(w) == want_val]
    en = [w for w in _read_en() if _is_val(w) == want_val]
    return WordSplit(vi, en)


@lru_cache(maxsize=None)
def split_words(split: str) -> Set[str]:
    """Lower-case forms of one side's words."""
    s = word_split(split)
    return {w.lower() for w in s.vi + s.en}


def held_out_words() -> Set[str]:
    return split_words("val")


_LETTER_RUN = re.compile(r"[^\W\d_]+")


def letter_runs(line: str) -> List[str]:
    """The maximal runs of letters of a line, lower-cased: what counts as a
    word when checking that a line keeps to its side of the split."""
    return [m.lower() for m in _LETTER_RUN.findall(line)]


_LETTERS = [c for c in vocab.CHARS if c.isalpha()]

# Tone marks (none for the level tone) and the letter shapes that differ
# only by a breve, circumflex, horn or bar, as NFD pieces.
_TONE_MARKS = ("",) + vocab.TONES
_SHAPES = (("a", "a\u0306", "a\u0302"), ("e", "e\u0302"), ("o", "o\u0302", "o\u031b"),
           ("u", "u\u031b"), ("d", "đ"))
_SHAPE_OF = {v: group for group in _SHAPES for v in group}


def _split_letter(ch: str) -> Tuple[str, str, bool]:
    """(shape, tone, upper) of one letter: shape is an entry of _SHAPES or the
    plain lower-case letter, tone an entry of _TONE_MARKS."""
    d = unicodedata.normalize("NFD", ch.lower())
    tone = next((t for t in _TONE_MARKS[1:] if t in d), "")
    return d.replace(tone, "") if tone else d, tone, ch != ch.lower()


def _join_letter(shape: str, tone: str, upper: bool) -> str:
    c = unicodedata.normalize("NFC", shape + tone)
    return c.upper() if upper else c


_PUNCT_AFTER = [",", ",", ",", ".", ".", ":", ";", "?", "!", "...", ")", "\"", "'"]
_PUNCT_BEFORE = ["(", "\"", "'", "[", "-"]
_BULLETS = ["-", "+", "*", "a)", "b)", "1.", "2.", "3.", "I.", "II.", "1)", "(1)", "-", "- "]
_SYMBOLS = list(string.punctuation)


# Command-line option help as translated manuals print it: "-x, --name=VALUE"
# and a description, options named in prose, and "--" between words. The
# reader otherwise barely sees "--" and reads it as "-". The share is of
# training lines only: the validation sets stay as drawn, so that their
# figures compare with those of earlier runs.
OPTION_SHARE = 0.05
# Placeholders the manuals leave in English; a Vietnamese one is two or three
# capitalised syllables joined by "_" (TẬP_TIN).
_VALUE_WORDS = ["FILE", "DIR", "N", "NUM", "PROG", "SIZE", "WHEN", "MODE", "LIST", "STRING", "PATTERN",
                "KEY", "COLS", "NAME", "TYPE", "PATH", "ID", "URL", "USER", "FMT", "CMD"]
_OPTION_CHARS = string.ascii_letters + string.digits


class TextSampler:
    """Draws line texts for one split with the given random generator."""

    def __init__(self, split: str, rng: np.random.Generator):
        self.split = split
        self.rng = rng
        ws = word_split(split)
        self.vi = ws.vi
        self.en = ws.en
        # Words of the other side: a line holding one of them is drawn again.
        # Bullets, codes and random strings can form words by accident.
        self.forbidden = split_words("val" if split == "train" else "train")
        self.held = held_out_words() if split == "train" else set()
        # Share of Vietnamese words drawn as tone variants in plain lines.
        self.variant_share = 0.2 if split == "train" else 0.0
        self.option_share = OPTION_SHARE if split == "train" else 0.0

    # -- pieces ------------------------------------------------------------
    def _choice(self, seq: Sequence[str]) -> str:
        return seq[int(self.rng.integers(len(seq)))]

    def _number(self) -> str:
        r = self.rng.random()
        g = self.rng.integers
        if r < 0.25:
            return str(int(g(0, 10 ** int(g(1, 5)))))
        if r < 0.4:  # date
            sep = self._choice(["/", "-", "."])
            return f"{int(g(1, 32)):02d}{sep}{int(g(1, 13)):02d}{sep}{int(g(1950, 2035))}"
        if r < 0.55:  # amount with thousands dots
            n = int(g(1000, 10 ** int(g(4, 11))))
            s = f"{n:,}".replace(",", self._choice([".", ",", " "]))
            return s + self._choice(["", "", " đ", "đ", " VND", " USD", "$", "%"])
        if r < 0.65:
            return f"{int(g(0, 24)):02d}:{int(g(0, 60)):02d}"
        if r < 0.75:
            return f"{g(0, 1000) / 10:.1f}".replace(".", self._choice([".", ","])) + self._choice(["", "%", " kg", " m", " cm"])
        if r < 0.85:  # phone
            return "0" + "".join(str(int(d)) for d in g(0, 10, size=int(g(8, 11))))
        if r < 0.93:  # document reference like 123/2023/QĐ-UBND
            words = [w for w in (self._choice(self.vi) for _ in range(3)) if w]
            code = "".join(w[0] for w in words).upper()
            return f"{int(g(1, 999))}/{int(g(2000, 2030))}/{code}-{self._choice(['UBND', 'BTC', 'CP', 'TTg', 'NĐ', 'HĐND'])}" \
                if self.split == "train" else f"{int(g(1, 999))}/{int(g(2000, 2030))}/{code}"
        return "".join(str(int(d)) for d in g(0, 10, size=int(g(1, 14))))

    def _random_token(self) -> str:
        # Letter strings that are not words make the decoder read the image
        # rather than guess from the syllable list; they must not be
        # validation words by accident.
        while True:
            n = int(self.rng.integers(1, 9))
            pool = _LETTERS if self.rng.random() < 0.8 else vocab.CHARS[:-1]
            tok = "".join(self._choice(pool) for _ in range(n))
            if tok.lower() not in self.held:
                return tok

    def _tone_variant(self, word: str) -> str:
        """The word with another tone on its marked vowel (or on a random
        vowel if it has none) and sometimes another vowel shape: mostly
        syllables that do not exist, so the decoder learns to read the marks
        off the image instead of recalling which syllables exist. Never a
        validation word; the word itself if no such variant is found."""
        letters = [_split_letter(c) for c in word]
        vowels = [i for i, (shape, _, _) in enumerate(letters) if shape[0] in "aeiouy"]
        marked = [i for i in vowels if letters[i][1]]
        shaped = [i for i, (shape, _, _) in enumerate(letters) if shape in _SHAPE_OF]
        if not vowels:
            return word
        for _ in range(4):
            out = list(letters)
            i = marked[0] if marked else self._choice(vowels)
            shape, tone, upper = out[i]
            out[i] = (shape, self._choice([t for t in _TONE_MARKS if t != tone]), upper)
            if shaped and self.rng.random() < 0.3:
                j = self._choice(shaped)
                shape, tone, upper = out[j]
                out[j] = (self._choice([x for x in _SHAPE_OF[shape] if x != shape]), tone, upper)
            text = "".join(_join_letter(*letter) for letter in out)
            if vocab.is_encodable(text) and text.lower() not in self.held:
                return text
        return word

    def _case(self, words: List[str], mode: str) -> List[str]:
        if mode == "upper":
            return [w.upper() for w in words]
        if mode == "title":
            return [w[:1].upper() + w[1:] for w in words]
        if mode == "sentence" and words:
            return [words[0][:1].upper() + words[0][1:]] + words[1:]
        return words

    # -- lines -------------------------------------------------------------
    def _length(self) -> int:
        r = self.rng.random()
        if r < 0.15:
            return int(self.rng.integers(1, 3))
        if r < 0.75:
            return int(self.rng.integers(3, 10))
        return int(self.rng.integers(10, 22))

    def _words_line(self, en_share: float, rand_share: float, num_share: float,
                    variant_share: float = 0.0) -> str:
        n = self._length()
        words = []
        for _ in range(n):
            r = self.rng.random()
            if r < num_share:
                words.append(("N", self._number()))
            elif r < num_share + rand_share:
                words.append(("N", self._random_token()))
            elif r < num_share + rand_share + en_share and self.en:
                w = self._choice(self.en)
                words.append(("W", w))
            else:
                w = self._choice(self.vi)
                if variant_share and self.rng.random() < variant_share:
                    w = self._tone_variant(w)
                words.append(("W", w))
        mode = self._choice(["lower"] * 5 + ["sentence"] * 3 + ["title"] * 2 + ["upper"] * 2)
        cased = self._case([w for _, w in words], mode)
        out = []
        for w in cased:
            if self.rng.random() < 0.04:
                w = self._choice(_PUNCT_BEFORE) + w
            if self.rng.random() < 0.1:
                w = w + self._choice(_PUNCT_AFTER)
            out.append(w)
        sep = " "
        if self.rng.random() < 0.05:
            sep = self._choice([" - ", "-", ", ", " / ", "  "])
        line = sep.join(out)
        if self.rng.random() < 0.12:
            line = self._choice(_BULLETS) + " " + line
        if self.rng.random() < 0.2:
            line += self._choice([".", ".", ":", ";", ",", "?", "!", "...", ")"])
        if self.rng.random() < 0.04:
            q = self._choice(["\"\"", "()", "''", "[]", "<>", "{}"])
            line = q[0] + line + q[1]
        return line

    def _symbols_line(self) -> str:
        n = int(self.rng.integers(1, 20))
        return "".join(self._choice(_SYMBOLS + list(string.digits) + [" "]) for _ in range(n)).strip() or "#"

    # -- command-line options ----------------------------------------------
    def _option_name(self) -> str:
        """A long option's name without its dashes: English words joined by
        "-", a letter run, or a code like "utf8"."""
        r = self.rng.random()
        if r < 0.55 and self.en:
            words = [self._choice(self.en).lower() for _ in range(int(self.rng.integers(1, 4)))]
            if self.rng.random() < 0.15:
                words.insert(0, "no")
            return "-".join(words)
        letters = "".join(self._choice(string.ascii_lowercase) for _ in range(int(self.rng.integers(2, 9))))
        if r < 0.8:
            return letters
        return letters[:4] + str(int(self.rng.integers(0, 10 ** int(self.rng.integers(1, 4)))))

    def _value(self) -> str:
        r = self.rng.random()
        if r < 0.45:
            words = [self._choice(self.vi) for _ in range(int(self.rng.integers(1, 4)))]
            return "_".join(words).upper()
        if r < 0.7 and self.en:
            return self._choice(self.en).upper()
        return self._choice(_VALUE_WORDS)

    def _option(self, long_share: float = 0.75) -> str:
        """One option as written in help text: "--name", "--name=VALUE",
        "--name[=VALUE]", "-x", "-x VALUE", sometimes short and long together."""
        short = "-" + self._choice(_OPTION_CHARS)
        if self.rng.random() >= long_share:
            return short + (" " + self._value() if self.rng.random() < 0.25 else "")
        opt = "--" + self._option_name()
        r = self.rng.random()
        if r < 0.3:
            opt += "=" + self._value()
        elif r < 0.38:
            opt += "[=" + self._value() + "]"
        elif r < 0.48:
            opt += " " + self._value()
        if self.rng.random() < 0.4:
            opt = short + ", " + opt
        return opt

    def _phrase(self, low: int, high: int) -> List[str]:
        """Description words: Vietnamese syllables with a few English words
        and numbers."""
        words = []
        for _ in range(int(self.rng.integers(low, high))):
            r = self.rng.random()
            if r < 0.05:
                words.append(self._number())
            elif r < 0.13 and self.en:
                words.append(self._choice(self.en))
            else:
                words.append(self._choice(self.vi))
        if words and self.rng.random() < 0.4:
            words[0] = words[0][:1].upper() + words[0][1:]
        return words

    def _option_line(self) -> str:
        r = self.rng.random()
        if r < 0.6:  # an option and its description
            line = " ".join([self._option()] + self._phrase(0, 12))
        elif r < 0.8:  # options named in prose, quoted now and then
            words = self._phrase(2, 14)
            for _ in range(int(self.rng.integers(1, 3))):
                opt = self._option(long_share=0.9)
                if self.rng.random() < 0.2:
                    quotes = self._choice(["\"\"", "''", "()", "``"])
                    opt = quotes[0] + opt + quotes[1]
                words.insert(int(self.rng.integers(0, len(words) + 1)), opt)
            line = " ".join(words)
        elif r < 0.9:  # "--" as a dash between words
            dash = self._choice([" -- ", " -- ", " -- ", "--"])
            line = " ".join(self._phrase(1, 8)) + dash + " ".join(self._phrase(1, 8))
        else:  # a usage line, whose "--" ends the command's options
            line = f"{self._option_name()} [{self._value()}]... -- {self._value()}..."
        if self.rng.random() < 0.15:
            line += self._choice([".", ".", ":", ";", ","])
        return line

    def sample(self) -> str:
        while True:
            if self.option_share and self.rng.random() < self.option_share:
                line = self._option_line()
            elif (r := self.rng.random()) < 0.6:
                line = self._words_line(en_share=0.02, rand_share=0.0, num_share=0.05,
                                        variant_share=self.variant_share)
            elif r < 0.72:
                line = self._words_line(en_share=0.35, rand_share=0.0, num_share=0.08)
            elif r < 0.82:
                line = self._words_line(en_share=0.1, rand_share=0.0, num_share=0.45)
            elif r < 0.95:
                if self.split == "train":
                    line = self._words_line(en_share=0.05, rand_share=0.6, num_share=0.05)
                else:
                    line = self._words_line(en_share=0.05, rand_share=0.0, num_share=0.1)
            else:
                line = self._symbols_line()
            line = vocab.normalize(re.sub(r"\s+", " ", line).strip())
            if line and len(line) <= MAX_CHARS and vocab.is_encodable(line) \
                    and not any(w in self.forbidden for w in letter_runs(line)):
                return line
