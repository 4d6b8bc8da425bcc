"""bench/scaling.py's arithmetic: the wall time of a trial runs from the first
worker's start to the last one's end, and the counts it measures by default."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import scaling  # noqa: E402


def record(start: float, end: float, cpu: float, pages: int = 3) -> dict:
    return {"start": start, "end": end, "cpu": cpu, "pages": pages}


@pytest.mark.parametrize("records, count, wall, pages_per_s, cpu_ratio", [
    ([record(10.0, 16.0, 6.0)], 1, 6.0, 0.5, 1.0),
    # a late starter and a slow finisher both widen the wall time
    ([record(10.0, 14.0, 4.0), record(11.0, 18.0, 7.0)], 2, 8.0, 0.75, 11.0 / 16.0),
    # more CPU than wall x workers: something besides the workers ran
    ([record(0.0, 2.0, 5.0, pages=2), record(0.0, 2.0, 5.0, pages=2)], 2, 2.0, 2.0, 2.5),
])
def test_summarise(records, count, wall, pages_per_s, cpu_ratio):
    summary = scaling.summarise(records, count)
    assert summary["wall_s"] == pytest.approx(wall)
    assert summary["pages_per_s"] == pytest.approx(pages_per_s)
    assert summary["cpu_over_wall_x_count"] == pytest.approx(cpu_ratio)
    assert summary["wall_x_count_per_page_s"] == pytest.approx(wall * count / summary["pages"])


@pytest.mark.parametrize("records", [[], [record(5.0, 5.0, 0.0)], [record(0.0, 1.0, 1.0, pages=0)]])
def test_summarise_refuses_empty_trials(records):
    with pytest.raises(ValueError, match="a trial needs"):
        scaling.summarise(records, 1)


@pytest.mark.parametrize("cpus, counts", [(1, [1]), (2, [1, 2]), (4, [1, 2, 4]), (15, [1, 2, 4, 8, 15])])
def test_default_counts(cpus, counts):
    assert scaling.default_counts(cpus) == counts
