"""The recogniser's output alphabet and token ids.

Ids 0-3 are the special tokens; id 4 + i is entry i of ``CHARS``. The list is
written to ``vocab.json`` in this order, so the ids a trained model emits
and the ids the engine decodes always agree.
"""
from __future__ import annotations

import json
import string
import unicodedata
from pathlib import Path
from typing import Iterable, List, Sequence

PAD, SOS, EOS, MASK = 0, 1, 2, 3
SPECIALS = ("<pad>", "<sos>", "<eos>", "<mask>")
N_SPECIAL = len(SPECIALS)

# The twelve vowels (with their breve, circumflex and horn forms) and the
# five tone marks, composed per vowel in NFC.
_VOWELS = "aăâeêioôơuưy"
TONES = ("\u0300", "\u0301", "\u0309", "\u0303", "\u0323")  # huyền sắc hỏi ngã nặng


def _lower_letters() -> List[str]:
    letters = list(string.ascii_lowercase)
    letters += ["ă", "â", "đ", "ê", "ô", "ơ", "ư"]
    for v in _VOWELS:
        for t in TONES:
            c = unicodedata.normalize("NFC", v + t)
            assert len(c) == 1, (v, t)
            letters.append(c)
    return letters


def _build_chars() -> List[str]:
    lower = _lower_letters()
    upper = [c.upper() for c in lower]
    chars = lower + upper + list(string.digits) + list(string.punctuation) + [" "]
    assert len(set(chars)) == len(chars)
    return chars


CHARS: List[str] = _build_chars()
VOCAB_SIZE = N_SPECIAL + len(CHARS)
_CHAR_TO_ID = {c: i + N_SPECIAL for i, c in enumerate(CHARS)}

VIETNAMESE_LETTERS = [c for c in CHARS if c.isalpha()]


def normalize(text: str) -> str:
    """NFC form: the alphabet holds precomposed letters only."""
    return unicodedata.normalize("NFC", text)


def is_encodable(text: str) -> bool:
    return all(c in _CHAR_TO_ID for c in normalize(text))


def encode(text: str) -> List[int]:
    """Token ids of a line without <sos>/<eos>; raises KeyError on a character
    outside the alphabet."""
    return [_CHAR_TO_ID[c] for c in normalize(text)]


def decode(ids: Iterable[int]) -> str:
    """The engine's rule: text between the first <sos> and the first <eos>
    after it; special and unknown ids are skipped."""
    ids = list(ids)
    start = ids.index(SOS) + 1 if SOS in ids else 0
    try:
        end = ids.index(EOS, start)
    except ValueError:
        end = len(ids)
    out = []
    for i in ids[start:end]:
        j = i - N_SPECIAL
        if 0 <= j < len(CHARS) and CHARS[j] not in SPECIALS:
            out.append(CHARS[j])
    return "".join(out)


def vocab_json(chars: Sequence[str] = CHARS) -> str:
    return json.dumps({"chars": list(chars), "total_vocab_size": N_SPECIAL + len(chars)},
                      ensure_ascii=False, indent=1)


def write_vocab(path: Path, chars: Sequence[str] = CHARS) -> None:
    Path(path).write_text(vocab_json(chars) + "\n", encoding="utf-8")


def read_vocab(path: Path) -> List[str]:
    return list(json.loads(Path(path).read_text(encoding="utf-8"))["chars"])
