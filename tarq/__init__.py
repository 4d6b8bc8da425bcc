"""TARQ: OCR for English and Vietnamese on the CPU.

``tarq.Engine`` reads images (paths, bytes, numpy arrays, PIL images) into
typed results (``tarq.Page`` of ``tarq.Block``s of ``tarq.Line``s of
``tarq.Word``s), which ``tarq.formats`` writes as hOCR, ALTO, TSV or JSON.
The engine itself is the extension module ``_tarq_core``; ``tarq.OcrEngine`` and ``tarq.extract_text_cpp``
are the extension's own. Everything is imported on first use, so that the
weights builder runs before the extension is built.
"""

__version__: str  # set on first use, by __getattr__

__all__ = ["Engine", "Block", "Line", "Page", "Word", "OcrEngine", "extract_text_cpp", "__version__"]


def _version() -> str:
    # importlib.metadata costs an import about 7 MiB and 0.1 s, so it is read
    # only when the version is asked for.
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tarq")  # pyproject.toml's version, the one place it is written
    except PackageNotFoundError:  # imported from a source tree that was never installed
        return "0+unknown"


def __getattr__(name: str):
    if name == "__version__":
        globals()["__version__"] = found = _version()
        return found
    if name == "Engine":
        from .engine import Engine

        return Engine
    if name in ("Block", "Line", "Page", "Word"):
        from . import results

        return getattr(results, name)
    if name in ("OcrEngine", "extract_text_cpp"):
        import _tarq_core

        return getattr(_tarq_core, name)
    raise AttributeError(f"module 'tarq' has no attribute {name!r}")
