"""Commands run in the test's own process, as `zorvat` runs them."""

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
