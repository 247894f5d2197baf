"""Zorvat: recorded HTTP traffic into API-test analysis documents, and checks for the generated pytest project."""

try:
    # From here on, a Ctrl+C before the command's entry is in place ends one
    # of our programs with its one line and 130, never a traceback (C55).
    from zorvat import _program

    _program.install()
except KeyboardInterrupt as _exc:
    from zorvat import _program

    _program.interrupted_at_start(_exc)

__version__ = "0.1.0"
del _program
