"""Texts that send the user to a command name one this package has, or say that
it is not part of it (`zorvat init`, like the test-script generator and the
login-detection skill, belongs to the product's outside tools). The messages
themselves are held by the tests of their commands."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def test_every_command_a_text_names_is_one_of_this_package():
    """`zorvat <command>` in a message or help text runs here (its help answers),
    unless the file says that the command is not part of this package."""
    named: dict[str, str] = {}
    outside: set[str] = set()
    for folder, pattern in (("src", "*.cpp"), ("bindings", "*.cpp"), ("python/zorvat", "*.py")):
        for path in sorted((REPO / folder).rglob(pattern)):
            text = path.read_text(encoding="utf-8")
            for words in re.findall(r"`zorvat ((?:analyze )?[a-z][a-z-]*)", text):
                if "not part of this package" in text and words == "init":
                    outside.add(words)
                else:
                    named.setdefault(words, str(path.relative_to(REPO)))
    assert "detect-login" in named and outside == {"init"}, (named, outside)
    for words, where in sorted(named.items()):
        done = subprocess.run([sys.executable, "-m", "zorvat", *words.split(), "--help"], capture_output=True, text=True)
        assert done.returncode == 0, (where, words, done.stdout + done.stderr)
