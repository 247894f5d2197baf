"""Writes a .pyi stub beside every native module of the built package.

    python gen_stubs.py PACKAGE_ROOT OUTPUT_DIR

PACKAGE_ROOT holds an importable ``zorvat`` package (the Python sources and the
built modules); OUTPUT_DIR receives the stubs laid out as the package is, to be
installed over it.
"""

import ast
import importlib
import importlib.machinery
import pathlib
import sys

from nanobind import stubgen


def main(root: str, out: str) -> None:
    sys.path.insert(0, root)
    package = pathlib.Path(root, "zorvat")
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    for path in sorted(package.rglob("*")):
        if not path.name.endswith(suffixes) or path.name.startswith("lib"):
            continue
        rel = path.relative_to(root)
        stem = path.name.split(".")[0]
        dotted = ".".join(rel.parent.parts + (stem,))
        target = pathlib.Path(out, *rel.parent.relative_to("zorvat").parts, stem + ".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        stubgen.main(["-q", "-m", dotted, "-o", str(target)])
        _finish(target)


def _finish(target: pathlib.Path) -> None:
    # help() shows a default made per call as dataclasses do ("<factory>"); a
    # stub writes it as "...". A stub that is not Python fails the build.
    text = target.read_text(encoding="utf-8").replace("= <factory>", "= ...")
    ast.parse(text, filename=str(target))
    target.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
