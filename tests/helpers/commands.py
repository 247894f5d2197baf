"""Commands run in the test's own process, as `zorvat` runs them."""

import io

from zorvat import cli


def run_cli(capsys, *argv):
    """Runs ``zorvat *argv``; returns (exit status, stdout, stderr)."""
    try:
        cli.main(list(argv))
        status = 0
    except SystemExit as exc:
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


class Stdin(io.TextIOWrapper):
    """A standard input holding ``data``; ``tty`` says whether it is a terminal."""

    def __init__(self, data=b"", tty=False):
        super().__init__(io.BytesIO(data), encoding="utf-8")
        self._tty = tty

    def isatty(self):
        return self._tty


def run_auth_import(capsys, *argv):
    """Runs ``zorvat auth-import *argv``; returns (exit status, stdout, stderr)."""
    return run_cli(capsys, "auth-import", *argv)


def auth_import_project(tmp_path, monkeypatch):
    """Works in ``tmp_path`` with a terminal as standard input, as a user runs auth-import."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.stdin", Stdin(b"", tty=True))
    return tmp_path
