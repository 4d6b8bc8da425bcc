"""The README's Python examples, run in order as one script against the real
models, in a folder holding what they name: ``weights`` (the real weights),
``scan.png`` (the English sample page) and ``scan.pdf`` (that page made a
PDF by img2pdf)."""

from __future__ import annotations

import os
import re
import shutil

from real_weights import REPO, real_weights  # noqa: F401


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_python_examples_run(real_weights, tmp_path, monkeypatch, capsys):  # noqa: F811
    blocks = python_blocks((REPO / "README.md").read_text(encoding="utf-8"))
    assert len(blocks) >= 3
    os.symlink(real_weights, tmp_path / "weights")
    shutil.copy(REPO / "samples" / "english.png", tmp_path / "scan.png")
    import img2pdf

    (tmp_path / "scan.pdf").write_bytes(img2pdf.convert(str(tmp_path / "scan.png")))
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert "Opening Hours" in capsys.readouterr().out
    assert (tmp_path / "scan_annotated.png").is_file()
