"""Exception kinds raised by the native core that have no built-in twin.

Every binding module loads these classes when it loads (they must never be
imported inside a native call), so this module stays cheap: the store's class
comes from the sqlite3 C module alone, and YAML's from ``yaml/error.py`` alone,
not the YAML library (two thirds of a command's start-up). A later ``import
yaml`` is handed that same module, so ``yaml.YAMLError`` is one class for all.
"""

import sys
from importlib.machinery import ModuleSpec, PathFinder

try:
    from _sqlite3 import OperationalError as _OperationalError  # sqlite3.OperationalError itself
except ImportError:  # an interpreter built without sqlite3: nothing else can raise its errors
    _OperationalError = RuntimeError


class _KeptModule:
    """Finder and loader of one module already run: the import system is
    handed it instead of running its file a second time."""

    def __init__(self, module):
        self._module = module
        self._spec = module.__spec__

    def find_spec(self, fullname, path, target=None):
        if fullname != self._module.__name__:
            return None
        try:
            sys.meta_path.remove(self)
        except ValueError:
            pass
        return ModuleSpec(fullname, self, origin=self._spec.origin)

    def create_module(self, spec):
        return self._module

    def exec_module(self, module):
        module.__spec__ = self._spec  # its own file's module description again (reload runs that file)


def _yaml_error_class():
    if "yaml" in sys.modules:  # loaded (or loading) already: its own class
        import yaml.error

        return yaml.error.YAMLError
    found = PathFinder.find_spec("yaml")
    if found is None or not found.submodule_search_locations:
        return ValueError  # no YAML library: nothing else can raise its errors
    spec = PathFinder.find_spec("yaml.error", found.submodule_search_locations)
    if spec is None or spec.loader is None:
        return ValueError
    module = type(sys)(spec.name)
    module.__spec__, module.__loader__, module.__file__, module.__package__ = spec, spec.loader, spec.origin, "yaml"
    spec.loader.exec_module(module)
    sys.meta_path.insert(0, _KeptModule(module))
    return module.YAMLError


class YamlError(_yaml_error_class()):
    """A YAML document that cannot be read (caught as yaml.YAMLError too)."""


class StoreError(_OperationalError):
    """A recordings-store operation that failed (caught as sqlite3.Error too)."""
