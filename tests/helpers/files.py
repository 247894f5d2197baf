"""Small files for fixture trees."""

from pathlib import Path


def write(path: Path, text: str | bytes) -> Path:
    """Writes text (UTF-8) or bytes, creating the folders; returns the path."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path
