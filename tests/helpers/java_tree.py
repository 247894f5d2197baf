"""Small Java source trees for the back-end scanners' tests."""

import textwrap
from pathlib import Path


def write_tree(root, files):
    """Writes {relative path: source} under root (sources dedented) and returns root as a Path."""
    root = Path(root)
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        data = source if isinstance(source, bytes) else textwrap.dedent(source).encode("utf-8")
        path.write_bytes(data)
    return root


def build_index(root, files):
    """The class index of a tree written with write_tree."""
    from zorvat.analyzer.backend_enrich import gildrow

    return gildrow.build_gildrow(write_tree(root, files))
