"""Fixtures shared by every test folder. This file also puts ``tests/`` on the
import path, so test modules import the shared builders as ``helpers.*``."""

import shutil
import tempfile

import pytest

_OWN_BASETEMP = pytest.StashKey[str]()
_FAILED = pytest.StashKey[bool]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # The suite's tmp_path folders live under a base folder of its own, removed
    # when the run ends: pytest's default keeps the last three runs under
    # pytest-of-<user> in the temporary directory (hundreds of MB). A --basetemp
    # given on the command line is left as pytest treats it.
    if config.option.basetemp is None and not hasattr(config, "workerinput"):
        config.option.basetemp = config.stash[_OWN_BASETEMP] = tempfile.mkdtemp(prefix="zorvat-pytest-")


def pytest_sessionfinish(session, exitstatus):
    session.config.stash[_FAILED] = exitstatus not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)


def pytest_terminal_summary(terminalreporter, config):
    own = config.stash.get(_OWN_BASETEMP, None)
    if own and config.stash.get(_FAILED, False):
        terminalreporter.write_line(f"the failed tests' files are kept in {own}")


def pytest_unconfigure(config):
    # After every fixture's teardown (browsers closed, child programs ended).
    # A failed run keeps its folder for a look at what the failed tests left.
    own = config.stash.get(_OWN_BASETEMP, None)
    if own and not config.stash.get(_FAILED, False):
        shutil.rmtree(own, ignore_errors=True)


@pytest.fixture
def rnd():
    """A random generator for the test's choices, seeded; the seed is printed,
    so pytest shows it with any failure, and ZORVAT_TEST_SEED replays it."""
    import random

    from helpers.seeds import draw_seed

    seed = draw_seed()
    print(f"random choices from seed {seed} (replay: ZORVAT_TEST_SEED={seed})")
    return random.Random(seed)


@pytest.fixture
def recordings_db(tmp_path):
    """Path (text) of a fresh recordings database with the store's schema."""
    from helpers.recordings import init

    return init(tmp_path / ".zorvat" / "recordings.db")
