"""Fixtures of the conversion tests."""

import pytest

from helpers.sessions import make_call

from zorvat.analyzer import brennic


@pytest.fixture
def b():
    return brennic


@pytest.fixture
def call():
    return make_call
