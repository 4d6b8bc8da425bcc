"""The timing benchmarks run end to end: bench/stages.py reads the sample page
through the timing shim, with the real models, and splits its call into
stages."""

from __future__ import annotations

import re
import subprocess
import sys

from real_weights import REPO, real_weights  # noqa: F401


def test_stages_splits_a_call_of_the_sample_page(real_weights, tmp_path):
    done = subprocess.run([sys.executable, str(REPO / "bench" / "stages.py"), str(REPO / "samples" / "english.png"),
                           "--weights", real_weights, "--runs", "1", "--cache", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    found = re.search(r"english\.png: (\d+) lines, ([\d.]+) s .*recogniser ([\d.]+),", done.stdout)
    assert found, done.stdout
    lines, total, recogniser = int(found[1]), float(found[2]), float(found[3])
    assert lines > 0 and 0 < recogniser < total
