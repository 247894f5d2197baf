"""Fixtures of the conversion tests."""

import pytest

from convert_builders import Recording


@pytest.fixture
def recording(tmp_path):
    """A recordings database to add sessions to."""
    return Recording(tmp_path / "recordings.db")
