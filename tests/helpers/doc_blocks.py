"""Fenced blocks of the project's markdown files, found by the marker comment
written on the line before the fence:

    <!-- example: env.yaml -->
    ```yaml
    ...
    ```
"""

from __future__ import annotations

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

_BLOCK = re.compile(r"^<!-- (\w+): (.+?) -->\n```[\w-]*\n(.*?)^```$", re.M | re.S)


def marked_blocks(path: Path, marker: str) -> dict[str, str]:
    """The blocks marked `<!-- {marker}: name -->` in a file, by name, in file order.
    A name used twice is an error: a test would read only one of the two."""
    blocks: dict[str, str] = {}
    for kind, name, text in _BLOCK.findall(path.read_text(encoding="utf-8")):
        if kind != marker:
            continue
        assert name not in blocks, f"{path.name}: two blocks are marked {marker}: {name}"
        blocks[name] = text
    return blocks
