"""argparse's help formatters, with the terminal width read without ``shutil``.

argparse builds a formatter for every option it adds, and its formatter imports
``shutil`` (which imports ``bz2``, ``lzma`` and ``zlib``) to ask for the terminal
width: a few milliseconds of every command's start-up. The width is read here
by the same rule as ``shutil.get_terminal_size``: ``COLUMNS`` when it is a
positive number, else the terminal of standard output, else 80.
"""

from __future__ import annotations

import argparse
import os
import sys


def _columns() -> int:
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns if columns > 0 else 80


def _with_width(args: tuple, kwargs: dict) -> dict:
    # argparse takes two columns off the width it reads itself.
    if len(args) < 4 and kwargs.get("width") is None:
        kwargs["width"] = _columns() - 2
    return kwargs


class HelpFormatter(argparse.HelpFormatter):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **_with_width(args, kwargs))


class RawDescriptionHelpFormatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **_with_width(args, kwargs))
