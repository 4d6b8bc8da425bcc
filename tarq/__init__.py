"""TARQ: OCR for English and Vietnamese on the CPU.

The engine itself is the extension module ``_tarq_core``; this package adds the
command-line tool and the weights builder around it. ``tarq.OcrEngine`` and
``tarq.extract_text_cpp`` are the extension's own, imported on first use so
that the weights builder runs before the extension is built.
"""

__all__ = ["OcrEngine", "extract_text_cpp"]


def __getattr__(name: str):
    if name in __all__:
        import _tarq_core

        return getattr(_tarq_core, name)
    raise AttributeError(f"module 'tarq' has no attribute {name!r}")
