"""Back-end source scanning for the enrich step.

The modules of this package (ostrel, gildrow, skelbin, belquin, mardeck,
ombrith, istrova, paldric) import each other through it; nothing is loaded
until a module is asked for.
"""

import importlib

_MODULES = frozenset({"ostrel", "gildrow", "skelbin", "belquin", "mardeck", "ombrith", "istrova", "paldric"})


def __getattr__(name):
    if name in _MODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
