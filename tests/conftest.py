"""Fixtures shared by every test folder. This file also puts ``tests/`` on the
import path, so test modules import the shared builders as ``helpers.*``."""

import pytest


@pytest.fixture
def recordings_db(tmp_path):
    """Path (text) of a fresh recordings database with the store's schema."""
    from helpers.recordings import init

    return init(tmp_path / ".zorvat" / "recordings.db")
