"""`zorvat upgrade`: runtime files refreshed from the package templates, with backups."""

from __future__ import annotations

import argparse
import os
import stat
from pathlib import Path

import pytest

from zorvat.commands import upgrade

SUGGESTION_HEAD = "Suggestions (manual edits — we won't touch env.yaml ourselves):"
RUNTIME = ("conftest.py", "pytest.ini", "fake_strategies.py")


def templates_dir() -> str:
    import importlib.resources

    return str(importlib.resources.files("zorvat").joinpath("templates"))


# `zorvat init` is not part of this package: the hints say so, and where the files are.
OUTSIDE_INIT = f"not part of this package; or copy the runtime files from {templates_dir()}"


def template(name: str) -> bytes:
    import importlib.resources

    return importlib.resources.files("zorvat").joinpath("templates", name).read_bytes()


def parse(*argv: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="zorvat upgrade")
    upgrade.add_args(parser)
    return parser.parse_args(list(argv))


def run(capsys, *argv: str) -> str:
    assert upgrade.run(parse(*argv), []) is None
    return capsys.readouterr().out


@pytest.fixture
def project(tmp_path, monkeypatch) -> Path:
    """An old project: every runtime file outdated, env.yaml without a record block."""
    monkeypatch.chdir(tmp_path)
    tests = tmp_path / "api_tests"
    tests.mkdir()
    for name in RUNTIME:
        (tests / name).write_text(f"# old {name}\n", encoding="utf-8")
    (tests / "env.yaml").write_text("base_url: http://x\n", encoding="utf-8")
    (tmp_path / "zorvat.yaml").write_text("vantrel: {}\n", encoding="utf-8")
    return tests


def backups(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if ".bak." in p.name)


def test_options_and_layout():
    args = parse()
    assert (args.dir, args.dry_run, args.no_backup, args.force_env) == ("api_tests", False, False, False)
    assert [row[0] for row in upgrade._LAYOUT] == [*RUNTIME, "env.yaml", "zorvat.yaml"]
    for name in [*RUNTIME, "env.yaml", "zorvat.yaml"]:
        assert template(name), name


def test_upgrade_then_again(project, capsys):
    out = run(capsys)
    root = project.parent
    assert out == (
        "updated 3 file(s):\n"
        + "".join(f"  + {project / n}  (backup left next to original)\n" for n in RUNTIME)
        + "skipped 2 file(s):\n"
        f"  - {project / 'env.yaml'}  [user config (preserve customizations)]\n"
        f"  - {root / 'zorvat.yaml'}  [user config (preserve customizations)]\n"
        f"\n{SUGGESTION_HEAD}\n"
        f"  • {project / 'env.yaml'}: set `record.enabled: true` to capture request/response into SQLite and "
        "auto-generate `.zorvat/report-<run>.html` after pytest\n"
    )
    for name in RUNTIME:
        assert (project / name).read_bytes() == template(name)
    [conftest_backup] = [p for p in project.iterdir() if p.name.startswith("conftest.py.bak.")]
    assert conftest_backup.read_text(encoding="utf-8") == "# old conftest.py\n"
    assert len(conftest_backup.name) == len("conftest.py.bak.20240101-120000")
    assert (project / "env.yaml").read_text(encoding="utf-8") == "base_url: http://x\n"

    again = run(capsys)
    assert again.startswith("unchanged 3 file(s):\n  = ")
    assert len(backups(project)) == 3  # no new backup


def test_dry_run_changes_nothing(project, capsys):
    before = {p.name: p.read_bytes() for p in project.iterdir()}
    out = run(capsys, "--dry-run")
    assert out.startswith("would update 3 file(s):\n")
    assert "backup left" not in out and SUGGESTION_HEAD in out
    assert {p.name: p.read_bytes() for p in project.iterdir()} == before


def test_no_backup_missing_files_and_force_env(project, capsys):
    (project / "fake_strategies.py").unlink()
    out = run(capsys, "--no-backup", "--force-env")
    assert "backup left" not in out and backups(project) == []
    assert (f"missing 1 file(s) — run `zorvat init` to scaffold ({OUTSIDE_INIT}):\n"
            f"  ? {project / 'fake_strategies.py'}\n") in out
    assert not (project / "fake_strategies.py").exists()
    assert (project / "env.yaml").read_bytes() == template("env.yaml")
    assert (project.parent / "zorvat.yaml").read_bytes() == template("zorvat.yaml")
    # The env.yaml template records runs, so nothing is suggested any more.
    assert SUGGESTION_HEAD not in out


def test_backups_of_one_second_never_overwrite(project, capsys):
    """Two runs in the same second each keep the original they replaced."""
    run(capsys)
    (project / "conftest.py").write_text("# edited once\n", encoding="utf-8")
    run(capsys)
    (project / "conftest.py").write_text("# edited twice\n", encoding="utf-8")
    run(capsys)
    kept = sorted(p.read_text(encoding="utf-8") for p in project.glob("conftest.py.bak.*"))
    assert kept == ["# edited once\n", "# edited twice\n", "# old conftest.py\n"]


@pytest.mark.skipif(os.name != "posix", reason="POSIX file modes")
def test_backup_is_no_more_readable_than_the_original(project, capsys):
    env = project / "env.yaml"
    env.chmod(0o600)
    run(capsys, "--force-env")
    [backup] = project.glob("env.yaml.bak.*")
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    assert stat.S_IMODE(env.stat().st_mode) == 0o600


@pytest.mark.parametrize("given, line", [
    ("nope", "{path} not found; run `zorvat init` first ({outside})."),
    ("a-file", "{path} is not a directory; --dir names the test directory."),
    ("link-to-file", "{path} is not a directory; --dir names the test directory."),
    ("broken-link", "{path} not found; run `zorvat init` first ({outside})."),
])
def test_no_test_dir(tmp_path, monkeypatch, capsys, given, line):
    """A --dir that is missing or names something else than a directory: one line, status 2, nothing else."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_text("base_url: x\n", encoding="utf-8")
    (tmp_path / "link-to-file").symlink_to("a-file")
    (tmp_path / "broken-link").symlink_to("nowhere")
    (tmp_path / "zorvat.yaml").write_text("vantrel: {}\n", encoding="utf-8")
    before = sorted(p.name for p in tmp_path.iterdir())
    monkeypatch.setattr("sys.argv", ["zorvat upgrade"])
    with pytest.raises(SystemExit) as exit_:
        upgrade.run(parse("--dir", given))
    assert exit_.value.code == 2
    path = (tmp_path / given).resolve()
    # On standard error, in the form of every command's errors.
    assert capsys.readouterr() == ("", "zorvat upgrade: error: " + line.format(path=path, outside=OUTSIDE_INIT) + "\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "a-file").read_text(encoding="utf-8") == "base_url: x\n"


@pytest.mark.parametrize("text, suggested", [
    ("base_url: x\n", True),
    ("record:\n  enabled: false\n", True),
    ("record:\n  enabled: true\n", False),
    ("", True),
])
def test_env_suggestions(tmp_path, capsys, text, suggested):
    env = tmp_path / "env.yaml"
    env.write_text(text, encoding="utf-8")
    upgrade._print_env_suggestions(str(env))
    assert (SUGGESTION_HEAD in capsys.readouterr().out) is suggested


def test_env_suggestions_of_unreadable_yaml(tmp_path, capsys):
    env = tmp_path / "env.yaml"
    upgrade._print_env_suggestions(env)
    assert capsys.readouterr().out == ""
    for content in (b"a: [\n", b"a: \xff\n"):
        env.write_bytes(content)
        upgrade._print_env_suggestions(env)
        assert capsys.readouterr().out == f"\n(could not parse {env} for suggestions; skipping)\n"


def test_print_report_groups(capsys):
    upgrade._print_report(updated=[], unchanged=["a"], skipped=[("b", "why")], missing=["c"], dry_run=False,
                          backup=True)
    assert capsys.readouterr().out == ("unchanged 1 file(s):\n  = a\nskipped 1 file(s):\n  - b  [why]\n"
                                       f"missing 1 file(s) — run `zorvat init` to scaffold ({OUTSIDE_INIT}):\n  ? c\n")


@pytest.mark.parametrize("given", ["missing", "api_tests/env.yaml"])
def test_through_the_dispatcher(project, given):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-m", "zorvat", "upgrade", "--dir", given], cwd=project.parent,
                          capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr.startswith("zorvat upgrade: error: ") and done.stdout == ""
    assert done.stderr.count("\n") == 1
