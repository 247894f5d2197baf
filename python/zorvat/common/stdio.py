"""Console set-up shared by every command entry."""

import codecs
import sys


def _writes_utf8(stream) -> bool:
    try:
        return codecs.lookup(stream.encoding).name == "utf-8"
    except (AttributeError, LookupError, TypeError):
        return False


def configure_utf8_stdio() -> None:
    """Make standard output and standard error write UTF-8, whatever the locale."""
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name, None)
        # A stream that writes UTF-8 already is left alone: reconfiguring swaps the stream's
        # encoder under any other thread writing to it (a crash in CPython), and every
        # command entry comes here, also from the host's threads (C69).
        if _writes_utf8(stream):
            continue
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is None:
            continue
        try:
            reconfigure(encoding="utf-8")
        except (ValueError, OSError):
            # A stream that was already written to in another encoding, or a
            # captured stream that cannot change: leave it as it is.
            pass
