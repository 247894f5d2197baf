"""Every command's help says what the user needs: a description, a help line
for every option, and the files the command reads and writes."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from zorvat._commands import COMMANDS
from zorvat.common import trevane

# The parser of each command as argparse holds it when --help is asked for.
_DUMP = """
import argparse, json, sys
from zorvat import cli
from zorvat._commands import COMMANDS

def dump(parser, file=None):
    print(json.dumps({"description": parser.description or "", "epilog": parser.epilog or "",
                      "options": [[a.option_strings, a.help or ""] for a in parser._actions]}))

argparse.ArgumentParser.print_help = dump
for words in COMMANDS:
    try:
        cli.main([*words, "--help"])
    except SystemExit:
        pass
"""

# What each command's help names among the files it reads and writes.
FILES = {
    ("analyze", "convert"): ["recordings database", "env.yaml", "--env-yaml", ".zorvat", "PLAN.md", "--gen-env"],
    ("analyze", "deps"): ["recordings database", "parameter links"],
    ("analyze", "diff"): ["recordings database", "env.yaml", "--output", "standard output"],
    ("analyze", "links"): ["recordings database"],
    ("analyze", "report"): ["recordings database", "report-<session name>.html", "beside the database"],
    ("sessions",): ["recordings database"],
    ("detect-login",): ["recordings database", "env.yaml"],
    ("check",): ["pytest.ini", "env.yaml", "testdata/*.yaml", "pytest --collect-only"],
    ("export",): ["testdata/*.yaml", "zorvat.yaml", "--output"],
    ("push",): ["testdata/*.yaml", "zorvat.yaml", "vantrel.api.base_url"],
    ("auth-import",): ["env.local.yaml", "env.yaml", "standard input"],
    ("baseline-check",): ["--manifest", "recordings database"],
    ("upgrade",): ["conftest.py", "pytest.ini", "fake_strategies.py", "env.yaml", "zorvat.yaml", "backup"],
}


@pytest.fixture(scope="module")
def parsers():
    done = subprocess.run([sys.executable, "-c", _DUMP], capture_output=True, text=True, encoding="utf-8",
                          check=True)
    return dict(zip(COMMANDS, (json.loads(line) for line in done.stdout.splitlines())))


def test_the_table_names_every_command(parsers):
    assert set(FILES) == set(COMMANDS) == set(parsers)


@pytest.mark.parametrize("words", FILES, ids=" ".join)
def test_a_command_has_a_description_a_line_per_option_and_names_its_files(parsers, words):
    parser = parsers[words]
    assert parser["description"].strip()
    silent = [flags for flags, text in parser["options"] if not text.strip()]
    assert silent == []
    said = " ".join([parser["description"], parser["epilog"], *(text for _, text in parser["options"])])
    assert [name for name in FILES[words] if name not in said] == []


@pytest.mark.parametrize("argv, shown", [
    (["push", "--help"], "zorvat.yaml"),
    (["upgrade", "--help"], "Refresh a generated project's runtime files"),
])
def test_the_printed_help_shows_the_epilog_and_the_sub_commands_description(argv, shown):
    done = subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True,
                          encoding="utf-8", env={**os.environ, "COLUMNS": "300"})
    assert done.returncode == 0
    assert shown in done.stdout


def test_convert_names_the_file_it_writes_as_it_writes_it(parsers, tmp_path):
    """The help's pattern, filled with the document's own module, action and resource, is the
    name of the file written."""
    db = tmp_path / "recordings.db"
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "examples", "admin-demo", "recordings.db"), db)
    done = subprocess.run([sys.executable, "-m", "zorvat", "analyze", "convert", "--db", str(db), "-s", "1",
                           "--path", "/admin-api/system/post/delete", "-o", str(tmp_path)],
                          capture_output=True, text=True, encoding="utf-8")
    assert done.returncode == 0, done.stderr
    written = done.stdout.strip().rpartition("Written to: ")[2]
    [api] = json.loads(open(written, encoding="utf-8").read())["apis"]
    names = {"module": api["module"], "action": trevane.guess_action_from_path(api["path"]),
             "resource": trevane.extract_resource_name(api["path"])}
    named = re.search(r"<\w+>_<\w+>_<\w+>\.json", parsers[("analyze", "convert")]["epilog"]).group(0)
    for word, value in names.items():
        named = named.replace(f"<{word}>", value)
    assert os.path.basename(written) == named == "system_delete_post.json"
