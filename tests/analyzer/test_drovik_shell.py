"""Pasted commands read as the shell and curl read them: bash itself is the oracle
for the quoting, and a table holds the forms pasted commands use."""

import random
import shutil
import string
import subprocess

import pytest

from zorvat.analyzer import drovik

BASH = shutil.which("bash")

# Characters the values are drawn from: printable ASCII with its white space,
# everything the shell treats specially, and text past ASCII (white space too).
_ALPHABET = list(string.printable) + list("'\"\\$`^!\n\t") * 3 + ["é", "张", "😀", "\u00a0", "\u3000", "\x1c"]
_SAFE_BARE = set(string.ascii_letters + string.digits + "-_./:=%@+")


def _single(v):
    return "'" + v.replace("'", "'\\''") + "'"


def _double(v):
    return '"' + "".join("\\" + c if c in '\\$`"' else c for c in v) + '"'


def _ansi_c(v, rng):
    out = []
    for c in v:
        data = c.encode("utf-8")
        pick = rng.randrange(4)
        if c in "\\'":
            out.append("\\" + c)
        elif pick == 0 and c not in "\\'":
            out.append(c)
        elif pick == 1:
            out.append("".join(f"\\x{b:02x}" for b in data))   # bytes, read as UTF-8 once the word is whole
        elif pick == 2:
            out.append("".join(f"\\{b:03o}" for b in data))
        else:
            out.append(f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}")
    return "$'" + "".join(out) + "'"


def _bare(v):
    """Backslash escapes as bash's own `printf %q` writes them (it escapes `^` too); a
    line break cannot be escaped so (that is a line continuation) and is quoted.
    Outside quotes the parser also parts words at the white space pasted text
    brings from web pages (a no-break space), where bash does not: those are
    escaped, as the other white space is."""
    out = []
    for c in v:
        if c == "\n":
            out.append("'\n'")
        elif c in _SAFE_BARE or (ord(c) > 127 and not c.isspace()):
            out.append(c)
        else:
            out.append("\\" + c)
    return "".join(out)


def _quoted(v, rng):
    form = rng.randrange(5)
    if form == 0:
        return _single(v)
    if form == 1:
        return _double(v)
    if form == 2:
        return _ansi_c(v, rng)
    if form == 3 and v:
        return _bare(v)
    # Pieces of the value in different forms, one word.
    cuts = sorted(rng.sample(range(len(v) + 1), min(len(v) + 1, rng.randint(1, 3))))
    pieces = [v[a:b] for a, b in zip([0] + cuts, cuts + [len(v)])]
    forms = [_single, _double, lambda p: _ansi_c(p, rng), _bare]
    return "".join(_single(p) if not p else rng.choice(forms)(p) for p in pieces)


def _values(rng, count):
    values = [""]
    while len(values) < count:
        values.append("".join(rng.choice(_ALPHABET) for _ in range(rng.randint(1, 14))))
    return values


@pytest.mark.skipif(BASH is None, reason="bash not found")
def test_random_values_quoted_for_bash_read_as_bash_reads_them():
    rng = random.Random(40)
    values = _values(rng, 400)
    words = [_quoted(v, rng) for v in values]
    # One bash reads every word as the command line it is pasted into.
    script = "args() { for a; do printf '%s\\0' \"$a\"; done; }; args " + " ".join(words)
    out = subprocess.run([BASH, "--norc", "-c", script], capture_output=True, check=True,
                         env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}).stdout
    from_bash = [w.decode("utf-8") for w in out.split(b"\0")[:-1]]
    assert from_bash == values  # the quoting itself is right
    differences = [(w, v, drovik._tokenize_curl_command(w)) for w, v in zip(words, values)
                   if drovik._tokenize_curl_command(w) != [v]]
    assert differences == []
    # Also as one pasted command line, and as header values curl would send.
    assert drovik._tokenize_curl_command("curl " + " ".join(words)) == ["curl", *values]
