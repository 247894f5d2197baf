"""``python -m zorvat.<package>.<module>`` for the command modules, and the
loading of every native module.

The command modules are extension modules, which carry no code object for
runpy to run; this finder gives their specs a loader that has one: the code
runs the command's ``main`` the way its console script does. Every native
module's loader passes a Ctrl+C during its set-up on as itself.
"""

from __future__ import annotations

import _imp
import _thread
import sys
from importlib import _bootstrap

# Set by the native command entries once a command's outputs are in place
# (a file renamed over its target): a Ctrl+C from then on ends it as done (C60).
outputs_in_place = False
from importlib.machinery import ExtensionFileLoader, PathFinder
from time import monotonic as _monotonic
from time import sleep as _sleep

from zorvat._commands import _SUBCOMMAND_PROTOCOL, COMMANDS

_COMMAND_MODULES = {module: words for words, (module, _) in COMMANDS.items() if words not in _SUBCOMMAND_PROTOCOL}


class _ExtensionLoader(ExtensionFileLoader):
    """Loads a native module as usual; a Ctrl+C (or a SIGTERM handler's exit)
    while it initialises is raised as itself, not as the ImportError the
    binding library makes of every error of a module's set-up (C38)."""

    def create_module(self, spec):
        with _loading():
            return super().create_module(spec)

    def exec_module(self, module):
        # The module's set-up (the binding library's first one included).
        with _loading():
            self._exec(module)

    def _exec(self, module):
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
        # The import system holds its global lock around every finder: the
        # search of each finder of the name runs inside a load (below).
        with _loading():
            spec = PathFinder.find_spec(fullname, path)
            if spec is None or type(spec.loader) is not ExtensionFileLoader:
                return _find_past(_CommandFinder, fullname, path, target)
            loader = _CommandLoader if fullname in _COMMAND_MODULES else _ExtensionLoader
            spec.loader = loader(fullname, spec.origin)
            return spec


def _find_past(me, fullname, path, target):
    """The module description (ModuleSpec) the finders after ours give: the package's Python files."""
    found = False
    for finder in list(sys.meta_path):
        if isinstance(finder, me):
            found = True
        elif found and hasattr(finder, "find_spec"):
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                return spec
    return None


# The package's loads and the interpreter's exit (C56). A daemon thread that
# the interpreter ends inside the first load of a native module dies in a way
# nothing can catch: the binding library's first set-up drops the forced
# unwind with which the runtime ends it ("FATAL: exception not rethrown"), and
# a thread ended while it holds the import system's global lock (held around
# every finder) leaves the threads that wait for that lock waiting on memory
# the interpreter frees as it ends (SIGSEGV). So the finding, creating and
# setting up of the package's modules are loads, counted, and an exit handler
# (registered when the package loads, so that it runs after the exit
# handlers registered later) waits until no load is under way, those that
# start meanwhile included, and then until no other thread is inside the
# import system's own steps around a load of ours (which take its global
# lock too). Once it has marked the end, the program is ending: a step
# of a load that another thread starts then (a finder's search, a module's
# creation or set-up) does not run; the thread lets go of the import
# system's locks and sleeps until the process ends. The program's own thread
# loads as usual.
_loads = 0  # loads under way, in every thread
_state = _thread.allocate_lock()  # guards the names around it
_under_way = _thread.allocate_lock()  # held while _loads > 0
_registered = False
_closed = False  # the exit handler has run
_LOAD_WAIT = 30.0  # seconds an exit waits at most for a load (one that never ends)
_closer = None  # the thread that ran it (the one that ends the program)


class _loading:
    def __enter__(self):
        global _loads
        if not _registered:
            _register_exit_wait()
        with _state:
            late = _closed and _thread.get_ident() != _closer
            if not late:
                if _loads == 0:
                    _under_way.acquire()
                _loads += 1
        if late:
            _sleep_until_the_end()

    def __exit__(self, *exc):
        global _loads
        with _state:
            _loads -= 1
            if _loads == 0:
                _under_way.release()


def _register_exit_wait() -> None:
    global _registered
    import atexit
    import os

    with _state:
        if _registered:
            return
        _registered = True
    atexit.register(_let_loads_end)
    if hasattr(os, "register_at_fork"):
        os.register_at_fork(after_in_child=_forget_loads)


def _let_loads_end() -> None:
    global _closed, _closer
    # Loads that start meanwhile are waited for too; the end is marked at a
    # moment no load is under way.
    end = _monotonic() + _LOAD_WAIT
    while True:
        with _state:
            if _loads == 0:
                _closed, _closer = True, _thread.get_ident()
                break
        left = end - _monotonic()
        if left <= 0 or not _under_way.acquire(timeout=left):
            return
        _under_way.release()
    # The import system's own steps around a load (taking the module's lock
    # before the finders, letting it go after the set-up) take its global
    # lock too: wait until no other thread is inside the import of one of
    # the package's modules, but for those asleep above.
    while _importing_ours() and _monotonic() < end:
        _sleep(0.001)


def _importing_ours() -> bool:
    me = _thread.get_ident()
    for ident, frame in sys._current_frames().items():
        if ident == me:
            continue
        ours = False
        while frame is not None:
            code = frame.f_code
            if code is _sleep_until_the_end.__code__:
                ours = False
                break
            if code.co_name in ("_find_and_load", "_lock_unlock_module") and code.co_filename.startswith("<frozen"):
                name = frame.f_locals.get("name")
                if isinstance(name, str) and (name == "zorvat" or name.startswith("zorvat.")):
                    ours = True
            frame = frame.f_back
        if ours:
            return True
    return False


def _sleep_until_the_end():
    """A load a thread starts once the exit handler has run: the thread gives
    up the import system's locks it holds (the global one around the finders,
    the module locks of the names it is loading), so that the program's own
    thread can still import what it needs, and sleeps until the process ends.
    It waits on no lock: the interpreter frees its locks as it ends."""
    me = _thread.get_ident()
    for ref in list(_bootstrap._module_locks.values()):
        lock = ref()
        if lock is not None and getattr(lock, "owner", None) == me:
            for _ in range(lock.count):
                lock.release()
    while True:
        try:
            _imp.release_lock()
        except RuntimeError:  # not (or no longer) held by this thread
            break
    while True:
        _sleep(3600)


def _forget_loads() -> None:
    """A forked child: the loads under way were its parent's threads'."""
    global _loads, _state, _under_way
    _loads = 0
    _state, _under_way = _thread.allocate_lock(), _thread.allocate_lock()


def install() -> None:
    if not any(isinstance(finder, _CommandFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _CommandFinder())
    _register_exit_wait()
    _catch_ctrl_c_until_the_entry()


# Ctrl+C before a command's entry is in place (C55). When the process's
# program is one of ours (a console script, ``python -m zorvat`` or a command
# module), a Ctrl+C from the package's first line to the moment the
# dispatcher's handling of KeyboardInterrupt is in place would otherwise come
# out of ``from zorvat.cli import main`` in the console script, as a
# traceback and the signal's status. Until then SIGINT's handler is ours: it
# ends the program with the dispatcher's one line and 130. The dispatcher
# gives SIGINT back its default handler inside its own try (`entry_in_place`).


def _run_module() -> str | None:
    """The module the interpreter was asked to run with ``-m``, if any."""
    args = getattr(sys, "orig_argv", [])[1:]
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "--" or not arg.startswith("-") or arg == "-":
            return None
        if arg.startswith("--"):
            continue
        for j, flag in enumerate(arg[1:], 1):
            rest = arg[j + 1:]
            if flag in "WX":
                i += 0 if rest else 1
                break
            if flag == "c":
                return None
            if flag == "m":
                return rest or (args[i] if i < len(args) else None)
    return None


def _dispatcher_prog(args: list[str]) -> str:
    for size in (2, 1):
        if tuple(args[:size]) in COMMANDS:
            return "zorvat " + " ".join(args[:size])
    return "zorvat"


def _program_name() -> str | None:
    """The name the dispatcher gives the program in its lines, or None when
    the process's program is not one of ours (a program that imports zorvat
    keeps its own handling of Ctrl+C)."""
    import os

    from zorvat._commands import CONSOLE_SCRIPTS

    argv = sys.argv or [""]
    script = os.path.basename(argv[0])
    if script in CONSOLE_SCRIPTS:
        return script
    if script == "zorvat":
        return _dispatcher_prog(argv[1:])
    module = _run_module()
    if module in ("zorvat", "zorvat.__main__"):
        return _dispatcher_prog(argv[1:])
    if module in _COMMAND_MODULES:
        return "zorvat " + " ".join(_COMMAND_MODULES[module])
    return None


def _end_with_the_line(prog: str):
    try:
        print(f"{prog}: interrupted", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass
    raise SystemExit(130)


def _before_the_entry(signum, frame):
    prog = _program_name()
    if prog is None:  # not reached: installed for our programs only
        raise KeyboardInterrupt
    _end_with_the_line(prog)


def _catch_ctrl_c_until_the_entry() -> None:
    import _signal

    # An ignored SIGINT (a background job) stays ignored, and a handler the
    # program set stays its own.
    if _signal.getsignal(_signal.SIGINT) is not _signal.default_int_handler or _program_name() is None:
        return
    try:
        _signal.signal(_signal.SIGINT, _before_the_entry)
    except (ValueError, OSError):  # not the main thread
        pass


def interrupted_at_start(exc: KeyboardInterrupt) -> None:
    """A Ctrl+C in the package's first lines, before the handler above was in
    place: our program ends with its one line and 130; any other gets it."""
    prog = _program_name()
    if prog is None:
        raise exc
    _end_with_the_line(prog)


def entry_in_place() -> None:
    """The dispatcher's try is in place: from now on a Ctrl+C is a
    KeyboardInterrupt, which it ends with its one line (and which the work's
    watch of the signals expects)."""
    import _signal

    if _signal.getsignal(_signal.SIGINT) is _before_the_entry:
        try:
            _signal.signal(_signal.SIGINT, _signal.default_int_handler)
        except (ValueError, OSError):
            pass
