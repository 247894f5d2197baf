"""Random Python values and texts (fixed seeds) for checking the value model against the host."""

import datetime
import math
import random

# Characters that exercise quoting and escapes: controls, quotes, backslash,
# DEL, Latin-1, line/paragraph separators, BOM, CJK, astral, a lone surrogate.
ODD_CHARS = [
    "\x00", "\x01", "\x1f", "\t", "\n", "\r", "\x0b", "\x0c", "\x7f", "\x80", "\x85", "\xa0", "\xad", "é",
    "'", '"', "\\", "/", " ", "\u2028", "\u2029", "\u200b", "\ufeff", "\u3000", "中", "文", "\U0001f600",
    "\ue000", "\ufffd", "\u0378",
]
WORDS = ["yes", "no", "on", "off", "null", "~", "true", "1_000", "0o17", "017", "0x1F", "1:30", "1e3", ".5",
         "2024-01-01", "-", "#", "a: b", "- x", "@x", "`x", "!x", "&a", "*a", "|", ">", "%x", "", " x", "x ",
         "NaN", ".inf", "True", "0", "-0", "+1", "1.0", "=", "<<"]


def rand_str(rng, max_len=12):
    out = []
    for _ in range(rng.randint(0, max_len)):
        r = rng.random()
        if r < 0.55:
            out.append(chr(rng.randint(0x20, 0x7e)))
        elif r < 0.85:
            out.append(rng.choice(ODD_CHARS))
        else:
            out.append(chr(rng.choice([rng.randint(0x80, 0x2fff), rng.randint(0x3000, 0xd7ff),
                                       rng.randint(0xe000, 0xffff), rng.randint(0x10000, 0x10ffff)])))
    if rng.random() < 0.15:
        return rng.choice(WORDS)
    return "".join(out)


def rand_float(rng):
    r = rng.random()
    if r < 0.1:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, 1e16, 1e15, 1e-4, 1e-5, 0.1, 2.0**63, 5e-324, 1.7976931348623157e308])
    if r < 0.4:
        return float(rng.randint(-10**6, 10**6))
    if r < 0.7:
        return rng.uniform(-1000, 1000)
    return math.ldexp(rng.random(), rng.randint(-1074, 1023)) * rng.choice([1, -1])


def rand_int(rng):
    r = rng.random()
    if r < 0.6:
        return rng.randint(-1000, 1000)
    if r < 0.8:
        return rng.randint(-(2**63), 2**63 - 1)
    return rng.randint(-(10**30), 10**30)


def rand_scalar(rng, json_only=False):
    kinds = ["none", "bool", "int", "float", "str", "str"]
    if not json_only:
        kinds += ["bytes", "date", "datetime"]
    k = rng.choice(kinds)
    if k == "none":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "int":
        return rand_int(rng)
    if k == "float":
        return rand_float(rng)
    if k == "str":
        return rand_str(rng)
    if k == "bytes":
        return bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 8)))
    if k == "date":
        return datetime.date(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28))
    tz = None
    if rng.random() < 0.5:
        tz = datetime.timezone(datetime.timedelta(minutes=rng.randint(-23 * 60, 23 * 60)))
    return datetime.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                             rng.randint(0, 59), rng.choice([0, rng.randint(0, 59)]),
                             rng.choice([0, rng.randint(0, 999999)]), tzinfo=tz)


def rand_key(rng, json_only=False):
    r = rng.random()
    if r < 0.7 or json_only and r >= 0.9:
        return rand_str(rng, 8)
    if r < 0.8:
        return rand_int(rng)
    if r < 0.85:
        return rng.choice([None, True, False])
    if r < 0.9:
        return rand_float(rng)
    return (rand_int(rng), rand_str(rng, 3))


def rand_value(rng, depth=0, json_only=False, tuples=True):
    if depth > 4 or rng.random() < 0.45:
        return rand_scalar(rng, json_only)
    k = rng.choice(["list", "dict", "tuple"] if tuples else ["list", "dict"])
    n = rng.randint(0, 5)
    if k == "dict":
        return {rand_key(rng, json_only): rand_value(rng, depth + 1, json_only, tuples) for _ in range(n)}
    items = [rand_value(rng, depth + 1, json_only, tuples) for _ in range(n)]
    return tuple(items) if k == "tuple" else items


def values(seed, count, **kw):
    rng = random.Random(seed)
    return [rand_value(rng, **kw) for _ in range(count)]
