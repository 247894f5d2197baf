"""The commands: the words of the ``zorvat`` dispatcher, the module behind each
and its console script. A new command is one line of ``COMMANDS`` (and its
console script a line of pyproject.toml, which a test holds to this list)."""

from __future__ import annotations

# word(s) -> (module, summary). Every module here has an entry ``main`` except
# the upgrade command, which follows the sub-command protocol (add_args, run).
COMMANDS: dict[tuple[str, ...], tuple[str, str]] = {
    ("analyze", "convert"): ("zorvat.analyzer.brennic", "write the analysis document of one recorded call"),
    ("analyze", "deps"): ("zorvat.analyzer.frandle", "detect value-flow dependencies between the calls of a session"),
    ("analyze", "diff"): ("zorvat.analyzer.cazzum", "compare a test-run session with its recording baseline"),
    ("analyze", "links"): ("zorvat.analyzer.quellot", "show the stored parameter links of one call"),
    ("analyze", "report"): ("zorvat.analyzer.quorley", "write the HTML report of a test run"),
    ("sessions",): ("zorvat.analyzer.hobbart", "list the recorded sessions"),
    ("detect-login",): ("zorvat.analyzer.tessurm", "detect the login chain and write env.yaml"),
    ("check",): ("zorvat.analyzer.hulvetta", "check a generated test project"),
    ("export",): ("zorvat.analyzer.plinvo", "export the cases of a generated project"),
    ("push",): ("zorvat.integrations.farrowet", "push the cases to the Vantrel server"),
    ("auth-import",): ("zorvat.analyzer.drovik", "import auth headers and cookies from a curl command or raw request"),
    ("baseline-check",): ("zorvat.analyzer.morvessa", "check recording baselines against the golden manifest"),
    ("upgrade",): ("zorvat.commands.upgrade", "refresh a generated project's runtime files"),
}

_SUBCOMMAND_PROTOCOL = {("upgrade",)}

# Commands run through the dispatcher only: none, every command has its console
# script (docs/DECISIONS.md, C24).
_WITHOUT_SCRIPT: set[tuple[str, ...]] = set()


def script_entry(words: tuple[str, ...]) -> str:
    """The name of a command's console-script entry in ``zorvat.cli``: its last word."""
    return words[-1].replace("-", "_")


# console script -> command words; each runs ``zorvat.cli:<script_entry(words)>``.
CONSOLE_SCRIPTS: dict[str, tuple[str, ...]] = {
    f"zorvat-{words[-1]}": words for words in COMMANDS if words not in _WITHOUT_SCRIPT
}
