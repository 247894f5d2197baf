"""The text helpers against CPython's own str methods.

ICU and this Python may know different Unicode versions: comparisons run only
on characters that both assign (Python's table is the older one here).
"""
import random
import sys
import unicodedata

import pytest

import zorvat._text as t

PREDICATES = ["isdigit", "isdecimal", "isnumeric", "isalnum", "isalpha", "isspace",
              "isprintable", "isupper", "islower", "isascii"]


def _assigned():
    out = []
    for cp in range(sys.maxunicode + 1):
        c = chr(cp)
        cat = unicodedata.category(c)
        if cat in ("Cn", "Cs"):
            continue
        if cat == "Co" and cp % 97:  # private use: a sample is enough
            continue
        out.append(c)
    return out


ASSIGNED = _assigned()

# Characters where Python's rules have special cases.
SPECIAL = ("Σσς İıiIßﬁŉǅᾳΐ  \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029"
           "\u202f\u205f\u3000\u200b\ufeff0٣७²½Ⅻⅻ〇一𝟗aZ_-.,ά̈\u0301Ǆǆ 😀\ue000")


def _pool():
    rnd = random.Random(1234)
    return list(SPECIAL) + rnd.sample(ASSIGNED, 400) + list("abcXYZ  ")


POOL = _pool()


def _strings(n, seed, maxlen=12):
    rnd = random.Random(seed)
    return ["".join(rnd.choice(POOL) for _ in range(rnd.randint(0, maxlen))) for _ in range(n)]


STRINGS = _strings(400, 42)


# Unicode 15 made these modifier letters Other_Lowercase; a Python on Unicode 14
# still calls them not lower-case. Known gap, not a fault of ours.
VERSION_GAP = {"islower": set("\u10fc\ua7f2\ua7f3\ua7f4\uab69")} \
    if unicodedata.unidata_version < "15" <= t.unicode_version() else {}


@pytest.mark.parametrize("name", PREDICATES)
def test_predicates_every_assigned_character(name):
    ours = getattr(t, name)
    gap = VERSION_GAP.get(name, set())
    bad = [c for c in ASSIGNED if ours(c) != getattr(c, name)() and c not in gap]
    assert bad == [], [f"U+{ord(c):04X}" for c in bad[:20]]


@pytest.mark.parametrize("name", ["lower", "upper", "casefold"])
def test_case_mapping_every_assigned_character(name):
    chunk = 2000
    for i in range(0, len(ASSIGNED), chunk):
        s = " ".join(ASSIGNED[i:i + chunk])
        if getattr(t, name)(s) != getattr(s, name)():
            bad = [c for c in ASSIGNED[i:i + chunk] if getattr(t, name)(c) != getattr(c, name)()]
            assert bad == [], [f"U+{ord(c):04X}" for c in bad[:20]]


@pytest.mark.parametrize("s", ["ΟΔΟΣ", "ΟΔΟΣ.", "Σ", "AΣ B", "AΣ\u0301", "AΣ\u0301B", "A.Σ", "'ΑΣ'", "ΣΑΣ ΣΑΣ"])
def test_final_sigma(s):
    assert t.lower(s) == s.lower()


def test_generated_strings_against_str_methods():
    for s in STRINGS:
        for name in PREDICATES + ["lower", "upper", "strip", "lstrip", "rstrip", "split", "rsplit"]:
            assert getattr(t, name)(s) == getattr(s, name)(), (name, s)
        assert t.length(s) == len(s)
        assert t.splitlines(s) == s.splitlines()
        assert t.splitlines(s, True) == s.splitlines(True)
        assert t.u32_roundtrip(s) == (len(s), s)


def test_generated_strip_split_with_arguments():
    rnd = random.Random(7)
    for s in STRINGS:
        chars = "".join(rnd.sample(POOL, 3))
        assert t.strip(s, chars) == s.strip(chars)
        assert t.lstrip(s, chars) == s.lstrip(chars)
        assert t.rstrip(s, chars) == s.rstrip(chars)
        maxsplit = rnd.randint(-1, 3)
        assert t.split(s, None, maxsplit) == s.split(None, maxsplit), (s, maxsplit)
        assert t.rsplit(s, None, maxsplit) == s.rsplit(None, maxsplit), (s, maxsplit)
        sep = rnd.choice([" ", "a", "ab", "Σ", s[1:3] or "x"])
        assert t.split(s, sep, maxsplit) == s.split(sep, maxsplit), (s, sep, maxsplit)
        assert t.rsplit(s, sep, maxsplit) == s.rsplit(sep, maxsplit), (s, sep, maxsplit)


def test_split_empty_separator():
    with pytest.raises(ValueError, match="empty separator"):
        t.split("a", "")


@pytest.mark.parametrize("s", ["", "a", "ab", "中文", "éé", "x\u0301"])
@pytest.mark.parametrize("width", [0, 1, 4, 5, 6])
@pytest.mark.parametrize("fill", [" ", "*", "中"])
def test_padding(s, width, fill):
    assert t.ljust(s, width, fill) == s.ljust(width, fill)
    assert t.rjust(s, width, fill) == s.rjust(width, fill)
    assert t.center(s, width, fill) == s.center(width, fill)


def test_unicode_versions_noted():
    # The comparisons above hold for the characters both versions assign.
    assert t.unicode_version() >= unicodedata.unidata_version.rsplit(".", 1)[0]


# Malformed UTF-8 (a bad start byte, a cut sequence, a surrogate, an overlong
# form, a code point past U+10FFFF) through every reader of UTF-8 files: each
# reports the host's own decoding error, so the readers cannot drift apart.
MALFORMED = [b"ab\xff", b"ok \xc3", b"x\xed\xa0\x80", b"\xe0\x80\x80", b"a: \xf4\x90\x80\x80"]


def _read_manifest(tmp_path, data):
    from zorvat.analyzer import morvessa

    (tmp_path / "m.json").write_bytes(data)
    morvessa.validate_manifest(tmp_path / "m.json")


def _read_catalog(tmp_path, data):
    from zorvat.analyzer import pernaxe

    (tmp_path / "m" / "testdata").mkdir(parents=True)
    (tmp_path / "m" / "testdata" / "c.yaml").write_bytes(data)
    pernaxe.load_project_cases(tmp_path)


def _read_env_yaml(tmp_path, data):
    from zorvat.analyzer import tessurm

    (tmp_path / "env.yaml").write_bytes(data)
    tessurm.write_env_yaml({"type": "none"}, str(tmp_path / "env.yaml"))


@pytest.mark.parametrize("read", [_read_manifest, _read_catalog, _read_env_yaml])
@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_utf8_reads_as_the_host_decodes_it(tmp_path, read, data):
    with pytest.raises(UnicodeDecodeError) as host:
        data.decode("utf-8")
    reason = str(host.value)
    with pytest.raises(ValueError) as ours:
        read(tmp_path, data)
    assert reason in str(ours.value)


def _utf8_samples(seed, count):
    """Byte strings near the edges of UTF-8: ASCII runs of every length around
    the eight-byte scan, each lead byte with continuation bytes in and out of
    its range, cut sequences, surrogates, over-long forms, and real text."""
    rng = random.Random(seed)
    pieces = [b"a", b"abcdefg", b"abcdefgh", "é".encode(), "备注".encode(), "😀".encode(), "\U0010ffff".encode(),
              "\ud7ff".encode(), "\ue000".encode()]
    edges = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
             0xF5, 0xFF]
    for _ in range(count):
        out = bytearray()
        for _ in range(rng.randint(1, 6)):
            if rng.random() < 0.6:
                out += rng.choice(pieces) * rng.randint(1, 3)
            else:
                out += bytes(rng.choice(edges) for _ in range(rng.randint(1, 4)))
        yield bytes(out)


def test_utf8_check_agrees_with_the_host_on_edge_bytes(tmp_path):
    """The reader's fast scan says valid exactly when the host decodes the
    bytes: a wrong 'valid' would let a fault through, a wrong 'invalid' finds
    no fault to name."""
    for data in _utf8_samples(20261216, 400):
        data = data.replace(b'"', b"")
        try:
            data.decode("utf-8")
            valid = True
        except UnicodeDecodeError as e:
            valid, reason = False, str(e)
        try:
            _read_manifest(tmp_path, b'{"x": "' + data + b'"}')
            message = ""
        except ValueError as e:
            message = str(e)
        if valid:
            assert "codec can't decode" not in message, data
        else:
            assert "codec can't decode" in message, (data, reason, message)
