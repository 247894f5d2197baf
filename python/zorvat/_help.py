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


class Number:
    """The type of a number option: ``int()`` or ``float()`` as argparse reads
    them, then the values the option takes; a value out of them is argparse's
    usage error naming the option, status 2 (docs/DECISIONS.md, C57). An int
    always fits in 64 bits (ids and counts travel as such); NaN meets no bound."""

    _INT64 = (-(1 << 63), (1 << 63) - 1)

    def __init__(self, kind: type, low: float | None = None, above: bool = False, finite: bool = False):
        self.kind, self.low, self.above, self.finite = kind, low, above, finite
        # argparse names the type in its "invalid int value: 'x'" by this name.
        self.__name__ = kind.__name__

    def __call__(self, text: str):
        value = self.kind(text)
        rule = ""
        if self.kind is int and not self._INT64[0] <= value <= self._INT64[1]:
            rule = f"a whole number from {self._INT64[0]} to {self._INT64[1]}"
        elif self.low is not None and not (value > self.low if self.above else value >= self.low):
            low = int(self.low) if self.low == int(self.low) else self.low
            rule = f"a {'finite ' if self.finite else ''}number {'above' if self.above else 'at least'} {low}"
        elif self.finite and value in (float("inf"), float("-inf")):
            rule = "a finite number"
        if rule:
            raise argparse.ArgumentTypeError(f"{text!r} is out of range (expected {rule})")
        return value

    def __repr__(self) -> str:
        return self.__name__
