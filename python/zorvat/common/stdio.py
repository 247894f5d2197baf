"""Console set-up shared by every command entry."""

import sys


def configure_utf8_stdio() -> None:
    """Make standard output and standard error write UTF-8, whatever the locale."""
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name, None)
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is None:
            continue
        try:
            reconfigure(encoding="utf-8")
        except (ValueError, OSError):
            # A stream that was already written to in another encoding, or a
            # captured stream that cannot change: leave it as it is.
            pass
