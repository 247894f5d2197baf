"""Fixtures of the analyzer tests."""

import pytest

from helpers.recordings import RecordingsDb
from helpers.sessions import APP


@pytest.fixture
def recording(tmp_path):
    """A recordings database to add sessions to; calls added one by one go to the shop back end."""
    rec = RecordingsDb(tmp_path / "recordings.db", host=APP, scheme="https")
    yield rec
    rec.close()
