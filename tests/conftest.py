"""Shared fixtures: weights directories of tiny stand-in models and test images."""

from __future__ import annotations

import pytest

from models import PAGE_RECT, PAGE_SIZE, write_image, write_weights_dir


@pytest.fixture(scope="session")
def weights_dir(tmp_path_factory) -> str:
    """An English weights directory shared by the tests that never change it."""
    return str(write_weights_dir(tmp_path_factory.mktemp("weights")))


@pytest.fixture
def make_weights(tmp_path):
    """Factory for a fresh weights directory under the test's own tmp dir:
    make_weights(name, **options) with the options of `write_weights_dir`."""

    def make(name: str = "weights", **options) -> str:
        return str(write_weights_dir(tmp_path / name, **options))

    return make


@pytest.fixture
def page(tmp_path) -> str:
    """A 640 x 480 PNG with one white line of text (PAGE_RECT) on black."""
    return str(write_image(tmp_path / "page.png", PAGE_SIZE, [PAGE_RECT]))


@pytest.fixture
def blank_page(tmp_path) -> str:
    """A 640 x 480 PNG that is black all over: no text."""
    return str(write_image(tmp_path / "blank.png", PAGE_SIZE))
