"""The names the engine and the Python side agree on: the files of a weights
directory and the classes of the English recogniser. The engine opens the same
file names (engine/ocr_engine.cpp) and decodes the same classes
(recognition/ctc_recognizer.cpp)."""

from __future__ import annotations

DETECTION = "detection.onnx"
CLASSIFICATION = "classification.onnx"
RECOGNITION = "recognition.onnx"
ENCODER = "model_encoder.onnx"
DECODER = "model_decoder.onnx"
VOCABULARY = "vocab.json"
# Optional: the decoder for one new token at a time, with the earlier tokens'
# keys and values passed back in. The engine reads with it, instead of
# running DECODER over the whole prefix at every token, when its metadata
# names the same trained weights as DECODER's (DECODER_WEIGHTS_KEY).
DECODER_STEP = "model_decoder_step.onnx"
DECODER_WEIGHTS_KEY = "tarq.decoder_weights"

# Optional: English words, one per line, that the engine corrects unsure
# English readings towards (python3 -m tarq.weights writes it from Debian's
# wamerican list).
WORDS_EN = "words-en.txt"
# Optional: a character n-gram model of English text that the engine reads
# English lines under (beam search; python3 -m tarq.weights places the one
# shipped in this package, made by training/en/char_lm.py).
CHAR_MODEL_EN = "lm-en.txt"
# Optional: counts of Vietnamese words and word pairs that the engine corrects
# unsure Vietnamese marks against (python3 -m tarq.weights places the one
# shipped in this package, made by training/vi/syllables.py).
SYLLABLES_VI = "syllables-vi.txt"

COMMON_FILES = (DETECTION, CLASSIFICATION)
ENGLISH_FILES = (RECOGNITION,)
VIETNAMESE_FILES = (ENCODER, DECODER, VOCABULARY)

# Written by python3 -m tarq.weights beside the English models it built.
MANIFEST = ".tarq-weights.json"

# Every model's output tensor.
OUTPUT = "output"

# The English recogniser's 97 classes: blank (""), 0x30-0x7E, 0x21-0x2F, and a
# space twice; CTC class i reads as ENGLISH_CLASSES[i].
ENGLISH_CLASSES: tuple[str, ...] = (
    ("",) + tuple(chr(c) for c in range(0x30, 0x7F)) + tuple(chr(c) for c in range(0x21, 0x30)) + (" ", " ")
)
