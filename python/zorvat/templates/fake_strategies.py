"""Case data generators for zorvat-generated API tests (standard library only).

The generated scripts import these to build request data: unique names for
created resources, typed random values, boundary values and hostile strings.
Set ZORVAT_FAKE_SEED to make a run's random values repeatable (unique names
also carry the time, so they differ between runs anyway).

`zorvat upgrade` replaces this file with the current version (keeping a backup).
"""

from __future__ import annotations

import os
import random
import string
import time
import uuid
from typing import Any

_rng = random.Random(os.environ.get("ZORVAT_FAKE_SEED"))

# Common Chinese characters for name-like text.
_CJK = "张王李赵刘陈杨黄周吴测试用户部门岗位角色名称数据订单商品"

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

INJECTION_STRINGS = [
    "' OR '1'='1",
    "1; DROP TABLE users--",
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "../../../../etc/passwd",
    "${jndi:ldap://127.0.0.1/a}",
    "{{7*7}}",
]

INVALID_TOKENS = ["invalid-token", "Bearer ", "eyJhbGciOiJub25lIn0.e30.", "expired." + "0" * 32]


def unique_suffix() -> str:
    """A short text that differs between calls and runs (time plus randomness)."""
    return f"{int(time.time() * 1000) % 10**8:08d}{_rng.randrange(1000):03d}"


def unique_name(prefix: str = "auto") -> str:
    """A name for a resource a test creates, unlikely to clash with existing data."""
    return f"{prefix}_{unique_suffix()}"


def random_string(length: int = 8, alphabet: str = string.ascii_letters + string.digits) -> str:
    return "".join(_rng.choice(alphabet) for _ in range(max(0, length)))


def random_digits(length: int = 6) -> str:
    return "".join(_rng.choice(string.digits) for _ in range(max(0, length)))


def random_int(low: int = 1, high: int = 10_000) -> int:
    return _rng.randint(low, high)


def random_float(low: float = 0.0, high: float = 1000.0, digits: int = 2) -> float:
    return round(_rng.uniform(low, high), digits)


def random_bool() -> bool:
    return _rng.random() < 0.5


def chinese_text(length: int = 4) -> str:
    return "".join(_rng.choice(_CJK) for _ in range(max(0, length)))


def random_phone() -> str:
    """A mainland mobile number (11 digits, 13x to 19x)."""
    return "1" + _rng.choice("3456789") + random_digits(9)


def random_email(domain: str = "example.com") -> str:
    return f"{random_string(8, string.ascii_lowercase + string.digits)}@{domain}"


def random_uuid() -> str:
    return str(uuid.UUID(int=_rng.getrandbits(128), version=4))


def long_string(length: int = 256, char: str = "a") -> str:
    """A text of exactly `length` characters, for length limits."""
    return (char * length)[:length]


def boundary_ints(low: int | None = None, high: int | None = None) -> list[int]:
    """Values at and just beyond a numeric range (the 32-bit range when none is given)."""
    low = INT32_MIN if low is None else low
    high = INT32_MAX if high is None else high
    return [low - 1, low, low + 1, high - 1, high, high + 1]


def boundary_lengths(max_length: int) -> list[str]:
    """Texts of length 0, 1, max and max + 1."""
    return [long_string(n) for n in (0, 1, max_length, max_length + 1)]


def value_for(type_name: str | None) -> Any:
    """A valid random value for a schema type name ("string", "int", "double", "boolean", ...)."""
    kind = str(type_name or "string").lower()
    if kind in ("int", "integer", "long", "short"):
        return random_int()
    if kind in ("double", "float", "number", "decimal", "bigdecimal"):
        return random_float()
    if kind in ("boolean", "bool"):
        return random_bool()
    if kind in ("array", "list"):
        return []
    if kind in ("object", "dict", "map"):
        return {}
    return unique_name("str")


def invalid_value_for(type_name: str | None) -> Any:
    """A value of the wrong kind for a schema type name."""
    kind = str(type_name or "string").lower()
    if kind in ("string", "str"):
        return {"not": "a string"}
    return "not-a-" + kind
