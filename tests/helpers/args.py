"""Argument checks shared by the native modules' tests."""

import pytest


def raises_none_for(arg: str):
    """The TypeError that a native function raises for None given as `arg`, naming it."""
    return pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type .*got NoneType")
