"""The regular-expression wrapper against CPython's `re` (offsets in code points)."""
import random
import re

import pytest

import zorvat._text as t

FLAGS = {re.I: t.IGNORECASE, re.M: t.MULTILINE, re.S: t.DOTALL, re.X: t.VERBOSE, re.A: t.ASCII}


def ours_flags(flags):
    return sum(v for k, v in FLAGS.items() if flags & k)


# (pattern, flags): Python syntax as the system writes it.
PATTERNS = [
    (r"\d+", 0),
    (r"^\d{5,}$", 0),
    (r"^v\d+$", re.I),
    (r"^[0-9a-f]{8,}$", re.I),
    (r"^\{[^{}]+\}$", 0),
    (r"(?P<word>\w+)\s*(?P<num>\d+)?", 0),
    (r"\w+", re.A),
    (r"[A-Z][a-z]+", 0),
    (r"a*?b|c+?", 0),
    (r"x*", 0),
    (r"\b", 0),
    (r"(a)|b", 0),
    (r"(?i)straße|ΣΊΣΥΦΟΣ", 0),
    (r"^\w+$", re.M),
    (r".+", re.S),
    (r".+$", 0),
    (r"\s+\Z", 0),
    (r"\u00e9|\U0001F600", 0),
    (r"""(?P<k> [a-z]+ )  # a key
         \s* = \s*         # then a value
         (?P<v> \S+ )""", re.X),
    (r"(\d)(?=\d{3}(?!\d))", 0),
    (r"(?<=/)[^/]+", 0),
    (r"(a)(b)?", 0),
    (r"[]a]+|[^]b]", 0),
]

SUBJECTS = ["", "a", "abc 123 def 4567", "12345", "v12", "V3", "deadBEEF", "{id}", "{}", "x", "axbx",
            "aab cab", "Straße STRASSE σίσυφος", "line1\nline2\n", "foo = bar\nbaz=qux", "é😀é",
            "٣٤٥ ७८९ ²", "/a/b/c", "1234567", "ab b a", "]]ab", "\n", "ΣΑΣ ΟΔΟΣ"]


def _generated(n=150, seed=99):
    rnd = random.Random(seed)
    alphabet = "ab xyz0123٣\n_/-{}é中ΣσAB."
    return ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 15))) for _ in range(n)]


ALL_SUBJECTS = SUBJECTS + _generated()


def same_match(ours, theirs):
    if theirs is None:
        return ours is None
    if ours is None:
        return False
    groups = range(len(theirs.groups()) + 1)
    return ([ours.span(g) for g in groups] == [theirs.span(g) for g in groups]
            and ours.groups() == theirs.groups())


@pytest.mark.parametrize("pattern,flags", PATTERNS)
def test_against_re(pattern, flags):
    ours = t.Pattern(pattern, ours_flags(flags))
    py = re.compile(pattern, flags)
    assert ours.groups == py.groups
    for s in ALL_SUBJECTS:
        for pos in {0, 1, len(s)}:
            assert same_match(ours.search(s, pos), py.search(s, pos)), (s, pos)
            assert same_match(ours.match(s, pos), py.match(s, pos)), (s, pos)
        assert same_match(ours.fullmatch(s), py.fullmatch(s)), s
        assert [m.span() for m in ours.finditer(s)] == [m.span() for m in py.finditer(s)], s
        assert ours.findall(s) == py.findall(s), s
        assert ours.split(s) == [x or "" for x in py.split(s)], s
        assert ours.split(s, 1) == [x or "" for x in py.split(s, 1)], s
        assert ours.sub("<\\g<0>>", s) == py.sub("<\\g<0>>", s), s
        assert ours.sub("#", s, 2) == py.sub("#", s, 2), s
        assert ours.sub(lambda m: m.group(0).upper(), s) == py.sub(lambda m: m.group(0).upper(), s), s


@pytest.mark.parametrize("repl", [r"[\1]", r"\g<1>\g<0>", r"\n\t\\", r"\&x", r"\0\101\08", r"\g<word>-\g<num>", r"\12"])
def test_sub_templates(repl):
    pattern = r"(?P<word>[a-z]+)(?P<num>\d+)?" + "()" * 11
    s = "ab12 cd x9"
    assert t.Pattern(pattern).sub(repl, s) == re.sub(pattern, repl, s)


@pytest.mark.parametrize("repl,kind", [
    (r"\q", ValueError), ("\\", ValueError), (r"\2", ValueError), (r"\g<2>", ValueError),
    (r"\g<x", ValueError), (r"\g<>", ValueError), (r"\g<nope>", IndexError), (r"\g<1a>", ValueError),
    (r"\777", ValueError),
])
def test_sub_template_errors(repl, kind):
    with pytest.raises(kind):
        t.Pattern(r"(a)").sub(repl, "a")
    with pytest.raises((kind, re.error)):
        re.sub(r"(a)", repl, "a")


def test_named_groups_and_match_api():
    m = t.Pattern(r"(?P<k>\w+)=(?P<v>\d+)?").search("é: kè=")
    p = re.search(r"(?P<k>\w+)=(?P<v>\d+)?", "é: kè=")
    assert m.group("k", "v", 0) == p.group("k", "v", 0) == ("kè", None, "kè=")
    assert (m.start("v"), m.end("v"), m.span(1)) == (p.start("v"), p.end("v"), p.span(1))
    assert m.expand(r"\g<k>!") == p.expand(r"\g<k>!")
    with pytest.raises(IndexError):
        m.group(3)
    with pytest.raises(IndexError):
        m.group("nope")


def test_bad_pattern_raises_value_error():
    with pytest.raises(ValueError):
        t.Pattern(r"(unclosed")


@pytest.mark.parametrize("pattern,subject", [
    (r"(a|aa)+$", "a" * 40 + "b"),
    (r"(a+)+b", "a" * 40 + "cb"),
    (r"^(\w+\s?)*$", "a" * 30 + "!"),
])
def test_pathological_input_fails_cleanly(pattern, subject):
    with pytest.raises(RuntimeError, match="too costly"):
        t.Pattern(pattern).search(subject)


def test_long_subjects_do_not_hit_the_limits():
    s = "ab" * 200_000
    assert len(t.Pattern(r"(?:a|b)*").fullmatch(s).group()) == len(s)
    assert len(t.Pattern(r"b").findall(s)) == 200_000


@pytest.mark.parametrize("pattern,flags", PATTERNS)
def test_code_point_variant(pattern, flags):
    py = re.compile(pattern, flags)
    for s in ALL_SUBJECTS:
        expected = [(m.start(), m.end(), m.groups()) for m in py.finditer(s)]
        assert t.finditer32(pattern, s, ours_flags(flags)) == expected, s
    assert t.sub32(r"(\d)", r"<\1>", "a٣b12") == re.sub(r"(\d)", r"<\1>", "a٣b12")


def test_escape():
    s = "a.b*c (d) [e] {f} \\ ^$ | ? + - # & ~ \t é"
    assert t.escape(s) == re.escape(s)
    assert t.Pattern(t.escape(s)).fullmatch(s)


def test_ill_formed_text_is_searched_not_refused():
    raw = "a\ud800b".encode("utf-8", "surrogatepass") + b"\xff c"
    assert t.Pattern(r"\w+").finditer_bytes(raw) == [(0, 1), (4, 5), (7, 8)]
    assert t.Pattern(r"a.b").finditer_bytes(raw) == []
