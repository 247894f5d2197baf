"""Fixtures of the traffic-analysis tests."""

import pytest

from analysis_sessions import Recording


@pytest.fixture
def recording(tmp_path):
    rec = Recording(tmp_path / "recordings.db")
    yield rec
    rec.close()
