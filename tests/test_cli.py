"""The `zorvat` dispatcher and the console set-up shared by command entries."""

import signal
import subprocess
import sys
import types

import pytest

from zorvat import cli


def run_cli(*argv):
    return subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True, encoding="utf-8")


def test_help_lists_every_command_word():
    result = run_cli("--help")
    assert result.returncode == 0
    for words in cli.COMMANDS:
        assert " ".join(words) in result.stdout


def test_console_scripts_of_pyproject_are_the_command_list():
    """pyproject.toml cannot be generated at build time: it must name exactly the
    console scripts the command list derives, each an entry of this module."""
    import tomllib
    from pathlib import Path

    from zorvat._commands import CONSOLE_SCRIPTS, script_entry

    pyproject = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text(encoding="utf-8"))
    expected = {"zorvat": "zorvat.cli:main",
                **{script: f"zorvat.cli:{script_entry(words)}" for script, words in CONSOLE_SCRIPTS.items()}}
    assert pyproject["project"]["scripts"] == expected
    for words in CONSOLE_SCRIPTS.values():
        assert callable(getattr(cli, script_entry(words)))


def test_unknown_command_is_a_usage_error():
    result = run_cli("analyze", "nothing")
    assert result.returncode == 2
    assert "unknown command 'analyze nothing'" in result.stderr


@pytest.mark.parametrize("argv", [["analyze", "--help"], ["analyze", "-h"], ["analyze"]])
def test_analyze_alone_or_with_help_lists_the_analyze_commands(capsys, argv):
    from helpers.commands import run_cli as run_here

    status, out, err = run_here(capsys, *argv)
    assert status == 0 and err == ""
    assert out.startswith("usage: zorvat analyze <command> [options]")
    listed = [line.split()[0] for line in out.splitlines() if line.startswith("  ")]
    assert listed == [words[1] for words in cli.COMMANDS if words[0] == "analyze"]


def test_convert_output_dir_naming_a_file(tmp_path):
    """One line saying what is wrong; nothing written beside the file."""
    import pathlib

    sample = pathlib.Path(__file__).resolve().parents[1] / SAMPLE
    (tmp_path / "out").write_text("x")
    result = subprocess.run([sys.executable, "-m", "zorvat", "analyze", "convert", "-s", "1", "--call-id", "3",
                             "--db", str(sample), "-o", "out"], capture_output=True, text=True, encoding="utf-8",
                            cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == ["zorvat analyze convert: error: Not a directory: out"]
    assert [p.name for p in tmp_path.iterdir()] == ["out"] and (tmp_path / "out").read_text() == "x"


def test_missing_module_says_so(monkeypatch, capsys):
    monkeypatch.setitem(cli.COMMANDS, ("ghost",), ("zorvat.analyzer.ghost_module", "nothing"))
    with pytest.raises(SystemExit) as info:
        cli.main(["ghost"])
    assert info.value.code == 1
    err = capsys.readouterr().err
    assert err.startswith("zorvat ghost: error: ") and "zorvat.analyzer.ghost_module" in err


def test_main_entry_gets_argv_and_status(monkeypatch):
    seen = {}

    def main():
        seen["argv"] = list(sys.argv)
        return 3

    fake = types.ModuleType("fake_cmd")
    fake.main = main
    monkeypatch.setitem(sys.modules, "fake_cmd", fake)
    monkeypatch.setitem(cli.COMMANDS, ("analyze", "fake"), ("fake_cmd", ""))
    monkeypatch.setattr(sys, "argv", ["zorvat"])
    ctrl_c = signal.getsignal(signal.SIGINT)
    with pytest.raises(SystemExit) as info:
        cli.main(["analyze", "fake", "--db", "x.db"])
    assert info.value.code == 3
    assert seen["argv"] == ["zorvat analyze fake", "--db", "x.db"]
    # Called by another program, it leaves that program's Ctrl+C as it was.
    assert signal.getsignal(signal.SIGINT) is ctrl_c


def test_subcommand_protocol(monkeypatch):
    calls = {}
    fake = types.ModuleType("fake_upgrade")
    fake.add_args = lambda parser: parser.add_argument("--dir", default="api_tests")
    fake.run = lambda args, rest: calls.setdefault("run", (args.dir, rest)) and 0
    monkeypatch.setitem(sys.modules, "fake_upgrade", fake)
    monkeypatch.setitem(cli.COMMANDS, ("upgrade",), ("fake_upgrade", ""))
    cli.main(["upgrade", "--dir", "p"])
    assert calls["run"] == ("p", [])
    # What the parser does not know is a usage error, as for every command
    # (`--dry-rn` must not run an upgrade that writes).
    with pytest.raises(SystemExit) as end:
        cli.main(["upgrade", "--dir", "q", "extra"])
    assert end.value.code == 2 and "q" not in [a for a, _ in calls.values()]


def test_configure_utf8_stdio():
    code = (
        "import sys; from zorvat.common.stdio import configure_utf8_stdio; configure_utf8_stdio(); "
        "print(sys.stdout.encoding, sys.stderr.encoding); print('中文')"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, env={"PYTHONIOENCODING": "ascii", "PATH": ""}
    )
    assert result.returncode == 0
    assert result.stdout.decode("utf-8").splitlines() == ["utf-8 utf-8", "中文"]


def test_configure_utf8_stdio_leaves_a_utf8_stream_alone(monkeypatch):
    """Every command entry sets the console up, also from the host's threads: reconfiguring a
    stream swaps its encoder under another thread writing to it (CPython crashed, 6 runs in 6,000
    of threads running command entries), so a stream that writes UTF-8 already keeps its encoder
    and its error handler."""
    import io

    from zorvat.common.stdio import configure_utf8_stdio

    class Counting(io.TextIOWrapper):
        calls = 0

        def reconfigure(self, **kwargs):
            type(self).calls += 1
            return super().reconfigure(**kwargs)

    utf8 = Counting(io.BytesIO(), encoding="UTF8", errors="backslashreplace")
    latin = Counting(io.BytesIO(), encoding="latin-1")
    monkeypatch.setattr(sys, "stdout", utf8)
    monkeypatch.setattr(sys, "stderr", latin)
    configure_utf8_stdio()
    configure_utf8_stdio()
    assert (utf8.errors, latin.encoding, Counting.calls) == ("backslashreplace", "utf-8", 1)


@pytest.fixture
def bad_inputs(tmp_path):
    (tmp_path / "garbage.db").write_text("not a database\n")
    (tmp_path / "empty.db").write_bytes(b"")
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "a-dir").mkdir()
    (tmp_path / "bad-yaml" / "system" / "testdata").mkdir(parents=True)
    (tmp_path / "bad-yaml" / "system" / "testdata" / "post.yaml").write_text("- case_id: a\n  desc: [x\n")
    (tmp_path / "bad-text" / "system" / "testdata").mkdir(parents=True)
    (tmp_path / "bad-text" / "system" / "testdata" / "post.yaml").write_bytes(b"\xff\xfe")
    return tmp_path


SAMPLE = "examples/admin-demo/recordings.db"


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["sessions"], "zorvat sessions: error: recordings database not found: .zorvat/recordings.db"),
        (["analyze", "deps", "-s", "1", "--db", "garbage.db"],
         "zorvat analyze deps: error: file is not a database: {tmp}/garbage.db"),
        (["analyze", "convert", "-s", "1", "--call-id", "1", "--db", "empty.db"],
         "zorvat analyze convert: error: not a recordings database (no such table: api_calls): {tmp}/empty.db"),
        (["analyze", "convert", "-s", "1", "--call-id", "3", "--db", "{root}/" + SAMPLE, "-o", "a-file"],
         "zorvat analyze convert: error: Not a directory: a-file"),
        (["analyze", "convert", "-s", "1", "--call-id", "3", "--db", "{root}/" + SAMPLE, "--gen-env", "a-dir"],
         "zorvat analyze convert: error: Is a directory: a-dir"),
        (["export", "--project-dir", "bad-yaml", "--format", "json", "--output", "x.json"],
         "zorvat export: error: expected ',' or ']', but got '<stream end>' (line 3, column 1): "
         "{tmp}/bad-yaml/system/testdata/post.yaml"),
        (["export", "--project-dir", "bad-text", "--format", "csv", "--output", "x.csv"],
         "zorvat export: error: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte: "
         "{tmp}/bad-text/system/testdata/post.yaml"),
    ],
)
def test_a_failing_command_says_what_and_where_in_one_line(bad_inputs, argv, expected):
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[1]
    argv = [a.format(root=root, tmp=bad_inputs) for a in argv]
    result = subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True,
                            encoding="utf-8", cwd=bad_inputs)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [expected.format(tmp=bad_inputs)]


def test_debug_setting_shows_the_traceback(tmp_path):
    import os

    result = subprocess.run([sys.executable, "-m", "zorvat", "sessions"], capture_output=True, text=True,
                            encoding="utf-8", cwd=tmp_path, env={**os.environ, "ZORVAT_DEBUG": "1"})
    assert result.returncode == 1
    assert "Traceback" in result.stderr


_PROGRAMS = [(module, words) for words, (module, _) in cli.COMMANDS.items() if words != ("upgrade",)]


@pytest.mark.parametrize("module, words", _PROGRAMS, ids=[m for m, _ in _PROGRAMS])
def test_each_command_module_runs_as_a_program(module, words):
    result = subprocess.run([sys.executable, "-m", module, "--help"], capture_output=True, text=True,
                            encoding="utf-8")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: ")


def test_a_module_run_as_a_program_fails_in_one_line(tmp_path):
    result = subprocess.run([sys.executable, "-m", "zorvat.analyzer.hobbart", "--db", str(tmp_path / "none.db")],
                            capture_output=True, text=True, encoding="utf-8")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"zorvat sessions: error: recordings database not found: {tmp_path}/none.db"]


def test_imported_command_module_is_the_extension_itself():
    import importlib.machinery

    import zorvat.analyzer.hobbart as hobbart

    assert isinstance(hobbart.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    assert hobbart.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert callable(hobbart.main)


# ---- the recordings database, found the same way by every command ----

@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project whose database lies in .zorvat/ of its root, with the working
    directory in its test folder; returns the database path."""
    from helpers.recordings import make_session
    from helpers.sessions import admin_calls

    db_path = tmp_path / ".zorvat" / "recordings.db"
    make_session(db_path, admin_calls(), name="admin-baseline", base_url="http://localhost:48080")
    make_session(db_path, admin_calls(), name="run-20261214-193619",
                 outcomes=[{"test_id": "test_post.py::test_list"}])
    (tmp_path / "api_tests").mkdir()
    monkeypatch.chdir(tmp_path / "api_tests")
    return db_path


DB_COMMANDS = [
    (["sessions"], "admin-baseline"),
    (["analyze", "deps", "-s", "1", "--json"], "["),
    (["analyze", "convert", "-s", "1", "--call-id", "3", "--stdout"], '"session_id": 1'),
    (["analyze", "diff", "--baseline-session", "1", "--run-session", "2"], '"run_session_id": 2'),
    (["analyze", "links", "--call-id", "3"], "/admin-api/system/post/page"),
    (["analyze", "report"], "report-run-20261214-193619.html"),
    (["detect-login", "-s", "1", "--json"], '"mode": "multi_step"'),
]


@pytest.mark.parametrize("argv, shown", DB_COMMANDS, ids=[" ".join(a[:2]) for a, _ in DB_COMMANDS])
def test_every_command_finds_the_database_from_a_sub_folder(project, capsys, argv, shown):
    from helpers.commands import run_cli as run_here

    status, out, err = run_here(capsys, *argv)
    assert status == 0, err
    assert shown in out
    # Nothing was made in the working directory: the project's database was used.
    assert not (project.parent.parent / "api_tests" / ".zorvat").exists()


@pytest.mark.parametrize("argv", [a for a, _ in DB_COMMANDS], ids=[" ".join(a[:2]) for a, _ in DB_COMMANDS])
def test_every_db_option_says_its_default_and_how_it_is_found(capsys, argv):
    from helpers.commands import run_cli as run_here

    words = [w for w in argv if not w.startswith("-")][:2]
    words = words if tuple(words) in cli.COMMANDS else words[:1]
    status, out, _ = run_here(capsys, *words, "--help")
    assert status == 0
    helped = " ".join(out.split())
    assert "--db DB" in helped and ".zorvat/recordings.db" in helped
    assert "上级目录" in helped or "parent folders" in helped


# ---- options filled from a command's one declaration ----

@pytest.mark.parametrize("given", [{}, {"dir": None}], ids=["absent", "none"])
def test_an_option_the_namespace_lacks_takes_its_declared_default(tmp_path, monkeypatch, capsys, given):
    import argparse

    from zorvat.commands import upgrade

    monkeypatch.chdir(tmp_path)
    (tmp_path / "api_tests").mkdir()
    (tmp_path / "api_tests" / "env.yaml").write_text("", encoding="utf-8")  # a project, if a bare one
    upgrade.run(argparse.Namespace(dry_run=True, **given))
    assert f"? {tmp_path / 'api_tests' / 'conftest.py'}\n" in capsys.readouterr().out
    assert [p.name for p in (tmp_path / "api_tests").iterdir()] == ["env.yaml"]


def _into_a_closed_pipe(argv, cwd):
    """Run ``argv`` with its standard output a pipe whose reader is already gone."""
    import os

    read_end, write_end = os.pipe()
    child = subprocess.Popen(argv, stdout=write_end, stderr=subprocess.PIPE, cwd=cwd)
    os.close(write_end)
    os.close(read_end)
    _, err = child.communicate(timeout=120)
    return child.returncode, err.decode("utf-8", "replace")


@pytest.mark.parametrize("argv", [
    ["zorvat", "--help"],
    ["zorvat", "analyze", "--help"],
    ["zorvat", "sessions", "--json"],
    ["zorvat-sessions"],
    ["zorvat", "analyze", "convert", "-s", "{sid}", "--call-id", "{call}", "--stdout"],
    ["zorvat-detect-login", "-s", "{sid}", "--json"],
])
def test_a_closed_pipe_ends_every_command_quietly_with_status_1(recordings_db, tmp_path, argv):
    # As `zorvat ... | head -1` when head has gone: no traceback, no
    # "Exception ignored", and the status CPython's docs give a broken pipe.
    from pathlib import Path

    from helpers.recordings import call, make_session

    rec = make_session(recordings_db, [call("POST", "/api/login", request_body={"username": "a", "password": "b"})] +
                       [call("GET", f"/api/items/{n}", response_body={"code": 0, "data": "x" * 500}) for n in range(200)])
    words = [w.format(sid=rec.session_id, call=rec.call_ids[0]) for w in argv]
    program = str(Path(sys.executable).with_name(words[0]))
    status, err = _into_a_closed_pipe([program, *words[1:]], cwd=Path(recordings_db).parent.parent)
    assert (status, err) == (1, "")


# The reader leaves after the whole output is in the pipe, before the command
# ends: the command waits for that once its own work is done.
_READER_LEAVES_AFTER_THE_OUTPUT = """
import select, sys
import zorvat.cli as cli
dispatch = cli._dispatch
def waiting_dispatch(*args):
    dispatch(*args)
    sys.stdout.flush()
    poller = select.poll()
    poller.register(sys.stdout.fileno(), select.POLLERR)  # not POLLOUT: a pipe with room is ready at once
    for _ in range(100):
        if any(events & select.POLLERR for _, events in poller.poll(100)):
            break
cli._dispatch = waiting_dispatch
cli.main(sys.argv[1:])
"""


@pytest.mark.parametrize("when", ["part-way", "after the output"])
def test_a_pipe_closed_by_its_reader_ends_with_status_1_whenever_it_closes(recordings_db, when):
    # `zorvat analyze deps ... --explain | head -1`: the reader takes one line
    # and goes. Part-way, the command's write is cut short (a pipe smaller than
    # the output); after the output, every byte was written into the pipe.
    import fcntl
    import os

    from helpers.recordings import call, make_session

    calls = [call("POST", "/api/items/create", request_body={"name": f"n{n}"},
                  response_body={"code": 0, "data": {"id": 100000 + n}}) for n in range(150)]
    calls += [call("GET", f"/api/items/{100000 + n}", response_body={"code": 0}) for n in range(150)]
    rec = make_session(recordings_db, calls)
    argv = ["analyze", "deps", "--db", recordings_db, "-s", str(rec.session_id), "--explain"]
    read_end, write_end = os.pipe()
    if when == "part-way":
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        program = [sys.executable, "-m", "zorvat", *argv]
    else:
        program = [sys.executable, "-c", _READER_LEAVES_AFTER_THE_OUTPUT, *argv]
    child = subprocess.Popen(program, stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        first = reader.readline()
        if when == "after the output":
            assert len(first) < 4096
    _, err = child.communicate(timeout=120)
    assert (child.returncode, err.decode()) == (1, "")


def test_listing_the_sessions_does_not_import_typing(tmp_path):
    """Start-up cost: the dispatcher's annotations are for type checkers only."""
    from zorvat.recorder import db

    db.init_db(str(tmp_path / "r.db")).close()
    probe = ("import sys; before = set(sys.modules); from zorvat.cli import main; main(sys.argv[1:]); "
             "print(sorted({'typing'} & (set(sys.modules) - before)))")
    done = subprocess.run([sys.executable, "-c", probe, "sessions", "--db", str(tmp_path / "r.db")],
                          capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == ["No recording sessions found.", "[]"]


@pytest.mark.parametrize("columns", [None, "40", "200", "0", "wide"])
@pytest.mark.parametrize("name", ["HelpFormatter", "RawDescriptionHelpFormatter"])
def test_help_wraps_as_argparse_does_without_importing_shutil(monkeypatch, columns, name):
    import argparse

    from zorvat import _help

    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)

    def help_text(formatter_class):
        parser = argparse.ArgumentParser(prog="p", formatter_class=formatter_class,
                                         description="first line\n  kept as written " + "word " * 30)
        parser.add_argument("--db", default=".zorvat/recordings.db", help="the recordings database " * 6)
        parser.add_argument("-s", "--session-id", type=int, required=True, help="会话 id " * 10)
        return parser.format_help()

    assert help_text(getattr(_help, name)) == help_text(getattr(argparse, name))


def test_a_command_starts_without_shutil(tmp_path):
    from zorvat.recorder import db

    db.init_db(str(tmp_path / "r.db")).close()
    # The modules are loaded first (an editable install's import hook uses shutil
    # itself); from then on, importing shutil fails.
    probe = ("import sys; from zorvat.cli import main; import zorvat.analyzer.hobbart; "
             "sys.modules['shutil'] = None; main(sys.argv[1:])")
    done = subprocess.run([sys.executable, "-c", probe, "sessions", "--db", str(tmp_path / "r.db")],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "No recording sessions found.\n", "")
