"""Zorvat: recorded HTTP traffic into API-test analysis documents, and checks for the generated pytest project."""

__version__ = "0.1.0"

from zorvat import _program

_program.install()
del _program
