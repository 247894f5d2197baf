"""``python -m zorvat.<package>.<module>`` for the command modules.

The command modules are extension modules, which carry no code object for
runpy to run; this finder gives their specs a loader that has one: the code
runs the command's ``main`` the way its console script does.
"""

from __future__ import annotations

import sys
from importlib.machinery import ExtensionFileLoader, PathFinder

from zorvat._commands import _SUBCOMMAND_PROTOCOL, COMMANDS

_COMMAND_MODULES = {module: words for words, (module, _) in COMMANDS.items() if words not in _SUBCOMMAND_PROTOCOL}


class _CommandLoader(ExtensionFileLoader):
    """Loads the extension as usual; ``get_code`` is what runpy runs as ``__main__``."""

    def get_code(self, fullname: str):
        words = _COMMAND_MODULES[fullname]
        source = f"from zorvat.cli import _run_as_program\n_run_as_program({words!r})\n"
        return compile(source, self.path, "exec")


class _CommandFinder:
    @staticmethod
    def find_spec(fullname, path, target=None):
        if fullname not in _COMMAND_MODULES:
            return None
        spec = PathFinder.find_spec(fullname, path)
        if spec is not None and type(spec.loader) is ExtensionFileLoader:
            spec.loader = _CommandLoader(fullname, spec.origin)
        return spec


def install() -> None:
    if not any(isinstance(finder, _CommandFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _CommandFinder())
