"""The ``zorvat`` command: maps command words to the entries of the native modules."""

from __future__ import annotations

import errno
import importlib
import os
import sys

from zorvat import _program
from zorvat._commands import _SUBCOMMAND_PROTOCOL, COMMANDS, CONSOLE_SCRIPTS, script_entry

# Type checkers read this as typing.TYPE_CHECKING; importing typing would add
# a few milliseconds to every command's start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, NoReturn, Sequence


def _usage(group: str = "") -> str:
    """The command words (those under ``group``, e.g. "analyze", when given)."""
    prefix = f"zorvat {group} " if group else "zorvat "
    shown = {words[1:] if group else words: summary
             for words, (_, summary) in COMMANDS.items() if not group or words[0] == group}
    lines = [f"usage: {prefix}<command> [options]", "", "commands:"]
    width = max(len(" ".join(words)) for words in shown)
    for words, summary in shown.items():
        lines.append(f"  {' '.join(words).ljust(width)}  {summary}")
    lines.append("")
    lines.append(f"Run '{prefix}<command> --help' for the options of a command.")
    return "\n".join(lines)


def _groups() -> set[str]:
    return {words[0] for words in COMMANDS if len(words) > 1}


def _load(words: tuple[str, ...]):
    module_name = COMMANDS[words][0]
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name:
            raise
        # In the one error form of every command (docs/DECISIONS.md, C20).
        print(
            f"zorvat {' '.join(words)}: error: the command is not available in this build "
            f"(module {module_name} is not installed).",
            file=sys.stderr,
        )
        raise SystemExit(1) from None


def _describe(exc: BaseException) -> str:
    """What went wrong and the path concerned, in one line."""
    import re

    from zorvat._errors import StoreError, YamlError

    if isinstance(exc, OSError) and exc.filename is not None:
        text = exc.strerror or str(exc)
        if exc.filename2 is not None:
            return f"{text}: {exc.filename} -> {exc.filename2}"
        return f"{text}: {exc.filename}"
    message = " ".join(str(exc).split()) or type(exc).__name__
    if isinstance(exc, YamlError):
        # The parser's report spans several lines; its last problem and place say it.
        full = str(exc)
        heads = [line for line in full.splitlines() if line.strip() and not line.startswith(" ")]
        marks = re.findall(r"line (\d+), column (\d+)", full)
        message = heads[-1].strip() if heads else message
        if marks:
            message += f" (line {marks[-1][0]}, column {marks[-1][1]})"
    if isinstance(exc, StoreError):
        path = getattr(exc, "filename", None)
        if path and message.startswith("unable to open database file") and not os.path.exists(path):
            return f"recordings database not found: {path}"
        if path and message.startswith("no such table"):
            return f"not a recordings database ({message}): {path}"
        if path and path not in message:
            return f"{message}: {path}"
        return message
    source = getattr(exc, "filename", None)
    if isinstance(source, str) and source and source not in message:
        message = f"{message}: {source}"
    if isinstance(exc, (OSError, ValueError, YamlError)):
        return message
    return f"{type(exc).__name__}: {message}"


def report_failure(exc: Exception, prog: str) -> NoReturn:
    """End a command that failed with ``exc``: one line ``<prog>: error: ...`` on
    stderr and exit status 1 (with ZORVAT_DEBUG=1, ``exc`` is raised instead)."""
    # The traceback is for developers only.
    if os.environ.get("ZORVAT_DEBUG") == "1":
        raise exc
    sys.stdout.flush()
    print(f"{prog}: error: {_describe(exc)}", file=sys.stderr)
    raise SystemExit(1) from None


def _quiet_on_closed_pipe(entry: Callable[[], None]) -> None:
    """Run ``entry``; a reader that went away (``zorvat ... | head -1``) ends
    the command quietly with status 1, as CPython's docs recommend for
    BrokenPipeError (see the note on SIGPIPE in the ``signal`` module)."""
    try:
        completed = False
        try:
            entry()
            completed = True
        finally:
            # Output still buffered must fail here, inside the handler, and not
            # at interpreter exit, where it would print "Exception ignored".
            for stream in (sys.stdout, sys.stderr):
                if stream is not None:
                    stream.flush()
                    # Set by the native output streams, whose writes never raise.
                    if getattr(stream, "_zorvat_closed_pipe", False):
                        stream._zorvat_closed_pipe = False
                        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
        # A write into a pipe's buffer succeeds even when its reader has gone
        # or goes before reading it (`| head -1` on a short output), and
        # CPython drops the rest of a large write cut short by the reader's
        # exit without an error: the status then depends on sizes and timing.
        # Asking the pipe itself makes it the same whenever the reader left.
        if completed and any(_pipe_reader_gone(stream) for stream in (sys.stdout, sys.stderr)):
            raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
    except BrokenPipeError:
        # Python flushes the standard streams again at exit: whatever of them
        # went to the closed pipe now goes to the null device.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BrokenPipeError:
                _to_null_device(stream)
            except (AttributeError, OSError, ValueError):
                pass
        raise SystemExit(1) from None


def _to_null_device(stream) -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, stream.fileno())
        finally:
            os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def _write_events(stream, kinds: tuple[str, ...] = ()) -> int | None:
    """What a poll of ``stream``'s descriptor for writing says now (the events
    or-ed); None where that cannot be asked (no poll, no descriptor) or the
    descriptor is of none of ``kinds`` (``stat`` tests: "S_ISFIFO", ...)."""
    try:
        import select
        import stat

        fd = stream.fileno()
        if kinds:
            mode = os.fstat(fd).st_mode
            if not any(getattr(stat, kind)(mode) for kind in kinds):
                return None
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        events = 0
        for _, got in poller.poll(0):
            events |= got
        return events
    except (AttributeError, OSError, ValueError):
        return None


def _pipe_reader_gone(stream) -> bool:
    """Whether ``stream`` is a pipe whose reader has closed it; False wherever
    that cannot be asked (no poll, not a pipe, no descriptor)."""
    import select

    events = _write_events(stream, ("S_ISFIFO",))
    return events is not None and bool(events & select.POLLERR)


def _reader_gone(stream) -> bool:
    """Whether ``stream`` is a pipe whose reader has closed it (where that can
    be asked: an error on a poll of the descriptor; elsewhere, assumed)."""
    import select

    events = _write_events(stream)
    return events is None or bool(events & select.POLLERR)


def _run(words: tuple[str, ...], argv: Sequence[str], prog: str) -> None:
    def entry() -> None:
        try:
            _program.entry_in_place()
            _program.outputs_in_place = False
            _dispatch(words, argv, prog)
        except BrokenPipeError as exc:
            # Only our own output's closed pipe ends quietly; a broken
            # connection to a server is a failure like any other.
            if not (_reader_gone(sys.stdout) or _reader_gone(sys.stderr)):
                report_failure(exc, prog)
            raise
        except KeyboardInterrupt as exc:
            _interrupted(prog, exc)
        except Exception as exc:
            # A failure no command handles ends in one line.
            report_failure(exc, prog)

    try:
        _quiet_on_closed_pipe(entry)
    except KeyboardInterrupt as exc:
        # Ctrl+C after the command, while its output was flushed.
        _interrupted(prog, exc)


def _interrupted(prog: str, exc: KeyboardInterrupt) -> NoReturn:
    """End a command that Ctrl+C stopped (the core stopped its work and changed
    nothing): one line, and the status a shell gives a program that SIGINT
    ended (C31, C38)."""
    if _program.outputs_in_place:
        # The command's outputs were in place when the signal came: its
        # outcome stands, and it ends as done (C60).
        raise SystemExit(0) from None
    if os.environ.get("ZORVAT_DEBUG") == "1":
        raise exc
    # Output that nobody reads (a full pipe, a pager that waits) is dropped,
    # or flushing it would wait for ever.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and _pipe_full(stream):
            _to_null_device(stream)
    try:
        print(f"{prog}: interrupted", file=sys.stderr)
    except OSError:
        pass
    raise SystemExit(130) from None


def _pipe_full(stream) -> bool:
    """Whether ``stream`` is a pipe or socket that takes nothing now."""
    import select

    events = _write_events(stream, ("S_ISFIFO", "S_ISSOCK"))
    return events is not None and not events & select.POLLOUT


def _dispatch(words: tuple[str, ...], argv: Sequence[str], prog: str) -> None:
    module = _load(words)
    if words in _SUBCOMMAND_PROTOCOL:
        # Imported here: the commands parse their options without argparse when they can.
        import argparse

        from zorvat._help import HelpFormatter

        parser = argparse.ArgumentParser(prog=prog, formatter_class=HelpFormatter)
        module.add_args(parser)
        # An unknown option is a usage error (status 2) as for every other
        # command: `--dry-rn` must not mean an upgrade that writes (C45).
        args, rest = parser.parse_args(list(argv)), []
        # The command's own error lines start with the program name, which
        # every command entry takes from sys.argv[0] as argparse does (C20).
        sys.argv = [prog, *argv]
        try:
            status = module.run(args, rest)
        finally:
            _outcome_stands()
    else:
        sys.argv = [prog, *argv]
        try:
            status = module.main()
        finally:
            _outcome_stands()
    if status:
        raise SystemExit(status)


# Whether the dispatcher runs as the process's program (not called by another).
_as_program = False


def _as_the_program(entry: Callable[[], None]) -> None:
    """Run ``entry`` as the process's program (a console script, ``python -m``):
    once its outcome is decided, Ctrl+C no longer changes it. The interpreter
    gives SIGINT back its default action as it shuts down, so a signal in the
    milliseconds of that shutdown would end a command that wrote and said so
    by the signal; an ignored SIGINT stays ignored to the end (C49)."""
    global _as_program
    _as_program = True
    try:
        entry()
    finally:
        _ignore_ctrl_c()


def _outcome_stands() -> None:
    """The command's entry has returned or raised: as the program, what it did
    is its outcome, whatever the dispatcher's last lines take (a millisecond:
    the streams flushed, the pipes asked)."""
    if _as_program:
        _ignore_ctrl_c()


def _ignore_ctrl_c() -> None:
    try:
        # The interpreter's own module: `signal` would add its enums (some
        # milliseconds) to the end of every command.
        import _signal as signal
    except ImportError:
        import signal

    while True:
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return
        except KeyboardInterrupt:
            # A signal that came just before: the outcome already stands.
            continue
        except (ValueError, OSError):
            # Not the main thread, or no SIGINT here: nothing to keep.
            return


def _run_as_program(words: tuple[str, ...]) -> None:
    """``python -m <module>``: the command's entry with the process's arguments."""
    _as_the_program(lambda: _run(words, sys.argv[1:], "zorvat " + " ".join(words)))


def _match(argv: Sequence[str]) -> tuple[tuple[str, ...], list[str]] | None:
    for size in (2, 1):
        words = tuple(argv[:size])
        if words in COMMANDS:
            return words, list(argv[size:])
    return None


def main(argv: Sequence[str] | None = None) -> None:
    """The dispatcher; without ``argv`` it is the program (the console script,
    ``python -m zorvat``) and reads the process's arguments."""
    if argv is None:
        _as_the_program(lambda: _main_with(list(sys.argv[1:])))
    else:
        _main_with(list(argv))


def _main_with(args: list[str]) -> None:
    try:
        _program.entry_in_place()
        _quiet_on_closed_pipe(lambda: _main(args))
    except KeyboardInterrupt as exc:
        # Before the command was known (its words matched, its module loaded).
        found = _match(args)
        _interrupted("zorvat " + " ".join(found[0]) if found else "zorvat", exc)


def _main(args: list[str]) -> None:
    if not args or args[0] in ("-h", "--help"):
        print(_usage())
        return
    found = _match(args)
    group = args[0] if args[0] in _groups() else ""
    if found is None and group and (len(args) == 1 or args[1] in ("-h", "--help")):
        # "zorvat analyze" alone or asking for help: the words that may follow.
        print(_usage(group))
        return
    if found is None:
        shown = " ".join(args[:2]) if group else args[0]
        print(_usage(group), file=sys.stderr)
        print(f"\nzorvat: error: unknown command '{shown}'", file=sys.stderr)
        raise SystemExit(2)
    words, rest = found
    _run(words, rest, "zorvat " + " ".join(words))


def _standalone(*words: str) -> Callable[[], None]:
    def entry() -> None:
        _as_the_program(
            lambda: _run(words, sys.argv[1:], os.path.basename(sys.argv[0]) or "zorvat-" + "-".join(words)))

    entry.__name__ = "_".join(w.replace("-", "_") for w in words)
    return entry


# One console script per command, besides the dispatcher: zorvat.cli.sessions,
# zorvat.cli.deps, ... (pyproject.toml names them).
for _words in CONSOLE_SCRIPTS.values():
    globals()[script_entry(_words)] = _standalone(*_words)
del _words

if __name__ == "__main__":
    main()
