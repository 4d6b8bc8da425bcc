"""TARQ: OCR for English and Vietnamese on the CPU.

The engine itself is the extension module ``_tarq_core``; this package adds the
command-line tool and the weights builder around it.
"""

from _tarq_core import OcrEngine, extract_text_cpp

__all__ = ["OcrEngine", "extract_text_cpp"]
