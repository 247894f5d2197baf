"""The suite's own temporary files: tests/conftest.py gives pytest a base folder
of its own and removes it when the run ends (scripts/test.sh then checks that
the run's temporary directory is empty)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CONFTEST = Path(__file__).with_name("conftest.py")
SAMPLE = """
import pytest

@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    return tmp_path_factory.mktemp("shared")

def test_makes_files(tmp_path, shared):
    (tmp_path / "a.db").write_bytes(b"x" * 1000)
    (shared / "b.txt").write_text("y")
    assert {outcome!r} == "passed"
"""


@pytest.mark.parametrize("outcome", ["passed", "failed"])
def test_a_run_removes_its_base_folder_and_a_failed_one_keeps_it(tmp_path, outcome):
    project, scratch = tmp_path / "project", tmp_path / "tmp"
    project.mkdir()
    scratch.mkdir()
    shutil.copy(CONFTEST, project / "conftest.py")
    (project / "test_sample.py").write_text(SAMPLE.format(outcome=outcome), encoding="utf-8")
    env = {**os.environ, "TMPDIR": str(scratch)}
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_sample.py"],
                          cwd=project, env=env, capture_output=True, text=True, timeout=120)
    left = sorted(p.name for p in scratch.iterdir())
    if outcome == "passed":
        assert done.returncode == 0, done.stdout
        assert left == []
    else:
        assert done.returncode == 1
        # What the failed test made stays for a look, and the run says where.
        assert len(left) == 1 and left[0].startswith("zorvat-pytest-")
        assert f"the failed tests' files are kept in {scratch / left[0]}" in done.stdout
        assert list((scratch / left[0]).glob("test_makes_files*/a.db"))
