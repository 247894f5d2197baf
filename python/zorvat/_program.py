"""``python -m zorvat.<package>.<module>`` for the command modules, and the
loading of every native module.

The command modules are extension modules, which carry no code object for
runpy to run; this finder gives their specs a loader that has one: the code
runs the command's ``main`` the way its console script does. Every native
module's loader passes a Ctrl+C during its set-up on as itself.
"""

from __future__ import annotations

import sys
from importlib.machinery import ExtensionFileLoader, PathFinder

from zorvat._commands import _SUBCOMMAND_PROTOCOL, COMMANDS

_COMMAND_MODULES = {module: words for words, (module, _) in COMMANDS.items() if words not in _SUBCOMMAND_PROTOCOL}


class _ExtensionLoader(ExtensionFileLoader):
    """Loads a native module as usual; a Ctrl+C (or a SIGTERM handler's exit)
    while it initialises is raised as itself, not as the ImportError the
    binding library makes of every error of a module's set-up (C38)."""

    def exec_module(self, module):
        global _binding_loaded
        # Only the first load runs that code (no call of ours is under way
        # then, whose watch of the signals a new handler would undo).
        kept, raised = ([], []) if _binding_loaded else _watch_stop_signals()
        try:
            try:
                super().exec_module(module)
            except ImportError as exc:
                cause = exc.__cause__ or exc.__context__
                if isinstance(cause, BaseException) and not isinstance(cause, Exception):
                    raise cause from None
                if raised:
                    raise raised[0].with_traceback(None) from None
                raise
        finally:
            _unwatch(kept)
        # The binding library runs host code of its own at its first load and
        # drops any error of it: a Ctrl+C handled there was lost (C50).
        if raised:
            raise raised[0].with_traceback(None) from None
        _binding_loaded = True


# Whether a native module of the package has loaded in this process.
_binding_loaded = False


_STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")


def _watch_stop_signals():
    """Wraps the Python handler of each stop signal so that what it raises is
    also kept; returns what to undo and the list of what was raised. On a
    thread other than the main one (no handler can be set there), nothing."""
    raised: list[BaseException] = []
    kept: list = []
    try:
        import _signal
    except ImportError:
        return kept, raised
    try:
        for name in _STOP_SIGNALS:
            number = getattr(_signal, name, None)
            handler = _signal.getsignal(number) if number is not None else None
            if not callable(handler):
                continue

            def keeping(signum, frame, handler=handler):
                try:
                    return handler(signum, frame)
                except BaseException as exc:
                    raised.append(exc)
                    raise

            try:
                _signal.signal(number, keeping)
            except (ValueError, OSError):
                break
            kept.append((_signal, number, handler, keeping))
    except BaseException:
        _unwatch(kept)
        raise
    return kept, raised


def _unwatch(kept) -> None:
    for module, number, handler, keeping in reversed(kept):
        # A handler someone installed meanwhile stays.
        if module.getsignal(number) is keeping:
            module.signal(number, handler)


class _CommandLoader(_ExtensionLoader):
    """Loads the extension as usual; ``get_code`` is what runpy runs as ``__main__``."""

    def get_code(self, fullname: str):
        words = _COMMAND_MODULES[fullname]
        source = f"from zorvat.cli import _run_as_program\n_run_as_program({words!r})\n"
        return compile(source, self.path, "exec")


class _CommandFinder:
    @staticmethod
    def find_spec(fullname, path, target=None):
        if not fullname.startswith("zorvat.") or path is None:
            return None
        spec = PathFinder.find_spec(fullname, path)
        if spec is None or type(spec.loader) is not ExtensionFileLoader:
            return None
        loader = _CommandLoader if fullname in _COMMAND_MODULES else _ExtensionLoader
        spec.loader = loader(fullname, spec.origin)
        return spec


def install() -> None:
    if not any(isinstance(finder, _CommandFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _CommandFinder())
