"""YAML loading and dumping against PyYAML's safe_load / safe_dump."""

import random
import re

import pytest
import yaml

import value_gen
from helpers.yaml_host import host_dump
from zorvat import _value as zv


def outcome(fn, *args, **kw):
    try:
        return "ok", repr(fn(*args, **kw))
    except yaml.YAMLError as e:
        return "YAMLError", str(e)
    except (ValueError, TypeError, KeyError, IndexError) as e:
        return type(e).__name__, str(e)


LOAD_CASES = [
    "", "---", "# only a comment", "a: 1", "yes: no\non: off\nNo: Yes",
    "x: 0o17\ny: 017\nz: 0x1F\nw: 0b101\nv: 1:30\nu: -1_000\nt: 08\ns: 0_7\nr: 190:20:30\nq: -0\np: +12",
    "f: [1.5, 1e3, 1.0e+3, .inf, -.Inf, .NaN, 1:30.5, 6.8523015e+5, 685.230_15e+03, .5, 1., +.inf, 1E+3, 0.1e-2]",
    "d: 2024-01-01\ne: 2001-12-14t21:59:43.10-05:00\nf: 2001-12-14 21:59:43.10\ng: 2001-12-15T02:59:43.1Z\n"
    "h: 2001-12-14 21:59:43.1234567 +8\ni: 2024-1-1\nj: 2001-12-14 21:59:43 -00:30",
    "n: [~, null, Null, NULL, '', ]\nm: {a: }",
    "s: 'yes'\nt: \"1\"\nu: !!str 12\nv: !!int '12'\nw: !!float 1\nx: !!bool yes\ny: ! 12\nz: !!null x",
    "a: &x {k: 1, j: 2}\nb: *x\nc:\n  <<: *x\n  k: 3\n  z: 0",
    "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  <<: [*a, *b]\n  w: 0\nd: {'<<': 1}",
    # merged pairs laid out as the host's loader does (a list's mappings last first): a key keeps
    # its first place, the last value wins, so the first listed mapping gives the value
    "a: &a {x: 1, y: 1}\nb: &b {x: 2, z: 2}\nc: {<<: [*a, *b], w: 0, y: 3}\nd: {<<: *b, <<: [*a], =: 4}",
    "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: [*b, *a, {x: 9, v: [*a]}]}\nd: [*a, *b, *c]",
    "b: !!binary aGVsbG8=\nc: !!binary |\n  AAEC\n  Aw==\n", "a: 1\na: 2\nb: 3\n1: x\n1.0: y\ntrue: z",
    "= : 1", "!!omap [a: 1, b: 2]", "!!pairs [a: 1, a: 2]",
    "key: 'it''s'\nk2: \"\\u00e9\\t\\x41\\U0001F600\"\nk3: |\n  lit\n  text\nk4: >\n  fold\n  text\n",
    "- 123456789012345678901234567890\n- 0x123456789abcdef0123\n- -0b11111111111111111111111111111111111111111111111111111111111111111",
    "a:\n  - b\n  -\n    c: d\n  - [1, {e: [f, {g: h}]}]", "\ufeffa: 1", "x: '\u2028\u4e2d\U0001f600'",
    "\n".join("  " * i + f"l{i}:" for i in range(10)) + " end",
    # errors
    "=", "a: =", "!foo x", "a\n---\nb", "*x", "a: &x 1\nb: &x 2", "[1, {a: 2}]: 3", "? [1]\n: 2", "{a: 1}: 2",
    "a: \x01", "\t- a", "a: b: c", "x: 2024-02-30", "x: !!timestamp 2024-1-2 25:00:00", "x: !!binary YQ",
    "x: !!binary Y", "x: !!int abc", "<<: 1", "a: {<<: [1]}", "!!omap {a: 1}", "!!omap [[1]]", "!!seq x",
    "!!map [1]", "!!str [1]", "x: !!bool maybe",
]


@pytest.mark.parametrize("text", LOAD_CASES)
def test_safe_load_matches_host(text):
    assert outcome(zv.yaml_safe_load, text) == outcome(yaml.safe_load, text)


@pytest.mark.parametrize("text", [
    "a: [1, 2", "{a: 1", "- a\nb: 1", "a: 'x", "a:\n  - b\n c: d", "[]yes", "&a[", 'a: "\\q"', 'a: "x\\x4g"',
    'a: "\\u12"', 'a: "a\n---\nb"', "a: |!\n  x", "a: | x\n  y", "a: b: c", "a:\n- b\n  - c",
    "a: 1\n- b", "? a\n? b\n- c", "[1, 2]]",
    "- - [1]: x\n    {b: 1}: y\n- ? [2]\n  : z",  # of several faults, the first in the host's order
])
def test_syntax_errors_match_host(text):
    # libyaml finds the fault; the message is reworded as PyYAML words it.
    assert outcome(zv.yaml_safe_load, text) == outcome(yaml.safe_load, text)


# The host's scanner skips only spaces between tokens and ends a plain scalar at
# a tab; libyaml takes tabs in more places. The generated project reads its
# files with the host's loader, so a tab it refuses is refused here as well.
@pytest.mark.parametrize("text", [
    "a:\tb", "a: b\tc", "a: [x,\ty]", "a:\n\t- 1", "a: 1\t# c", "a: 1 \t", "- a\t", "a\t: 1", "{a: 1,\tb: 2}",
    "a: \"x\"\t", "a: &x\t1", "a: !!str\tx", "--- \ta", "a: b\n...\t", "a: b\n\t\n", "a: b\n  \tc",
    "a: |\t\n  x", "a: | \t\n  x", "a: |\n  x\n \ty", "\t", "a: |\n  x\ty\n\t\n  z", "[]\t\n\t", ".\t..\n",
    # where the host takes one
    "a: 'x\ty'", "a: \"x\ty\"", "a: |\n  x\ty\n  \tz", "a: 1 # x\ty", "# c\t\na: 1", "a: 'x\n\ty'",
    "a: |  #c\t\n  x", "a: >-\n  x\t\n\n  y",
])
def test_tabs_are_refused_where_the_host_refuses_them(text):
    assert outcome(zv.yaml_safe_load, text) == outcome(yaml.safe_load, text)


def _tab_in_block_indentation(text):
    # libyaml refuses a tab among the spaces of a block scalar's line while it
    # still looks for the scalar's indentation; the host takes it as text.
    lines = text.split("\n")
    row = next(i for i, line in enumerate(lines) if "\t" in line)
    before = lines[row][:lines[row].index("\t")]
    previous = [line for line in lines[:row] if line.strip()]
    return before.strip() == "" and bool(previous) and re.search(r"[|>][-+0-9]*\s*$", previous[-1]) is not None


def test_a_tab_anywhere_in_dumped_documents_reads_as_in_the_host():
    """A tab put in place of a space, or anywhere, in documents the host dumps in
    block and flow style: the same value, or the same refusal at the same place."""
    rng = random.Random(60)
    docs = [yaml.safe_dump(_nested(rng, (1, 2, 5)), allow_unicode=True, default_flow_style=flow)
            for flow in (False, None, True) for _ in range(60)]
    docs += ["a: |\n  text\n  more\nb: >-\n  folded\n\n  x\nc: 'q\n  r' # c\nd: &k [1, 2]\ne: *k\n",
             "%YAML 1.1\n---\n- !!str x\n- ? k\n  : v\n- {a: 1, b: [2, 3]}\n...\n"]
    wrong, seen = [], 0
    for doc in docs:
        for _ in range(6):
            k = rng.randrange(len(doc) + 1)
            if rng.random() < 0.5:
                spaces = [i for i, c in enumerate(doc) if c == " "]
                if not spaces:
                    continue
                k = rng.choice(spaces)
                text = doc[:k] + "\t" + doc[k + 1:]
            else:
                text = doc[:k] + "\t" + doc[k:]
            ours, host = outcome(zv.yaml_safe_load, text), outcome(yaml.safe_load, text)
            if host[0] == "ok" and ours[0] == "YAMLError" and _tab_in_block_indentation(text):
                continue  # libyaml's own refusal, left as it is
            seen += 1
            # A directive's own words differ; its refusal and place do not.
            if ours[0] == host[0] == "YAMLError" and "directive" in host[1]:
                ours, host = ours[1].rsplit("line ", 1)[1][:12], host[1].rsplit("line ", 1)[1][:12]
            if ours != host:
                wrong.append((text, ours, host))
    assert seen > 800 and wrong == []


@pytest.mark.parametrize("seed", [1, 2])
def test_safe_dump_matches_host_and_loads_back(seed):
    for value in value_gen.values(seed=seed, count=600):
        expected = host_dump(value)
        assert zv.yaml_safe_dump(value) == expected, value
        ours, host = outcome(zv.yaml_safe_load, expected), outcome(yaml.safe_load, expected)
        if host[0] == "ok":
            assert ours == host
        else:  # a list as a key: both refuse it (which of several they name first may differ)
            assert ours[0] == host[0] and ours[1].splitlines()[0] == host[1].splitlines()[0]


# Pieces of text that steer the choice of scalar style and where lines fold:
# indicators, quotes, breaks of every kind, escapes, wide and astral characters.
PIECES = ["a", "word", "xyz", " ", " ", "  ", "\n", "\n\n", "\r", "\t", "'", '"', "\\", ":", "#", "-", "?", ",", "[",
          "{", "!", "&", "|", ">", "%", "@", "`", "é", "中文", "\U0001f600", "\x85", "\u2028", "\u2029", "\xa0",
          "\ufeff", "\x00", "\x07", "\x1b", "\x7f", "\x9f", "\ud800", "\ufffe", "\U0010ffff", "\U0010fffe",
          "\ue000", "yes", "1", "~", "---", "...", " #", ": ", "- "]


def _text(rng, sizes):
    return "".join(rng.choice(PIECES) if rng.random() < 0.5 else "abcdefghij"[:rng.randint(1, 10)]
                   for _ in range(rng.choice(sizes)))


def _nested(rng, sizes, depth=0):
    r = rng.random()
    if depth > 5 or r < 0.35:
        return _text(rng, sizes) if rng.random() < 0.85 else rng.choice([b"\x00abc" * rng.randint(0, 30), 1.5, None])
    if r < 0.7:
        return {(_text(rng, sizes) if rng.random() < 0.9 else rng.choice([1, (rng.randint(0, 9), "x"), (), b"k", None])):
                _nested(rng, sizes, depth + 1) for _ in range(rng.randint(0, 4))}
    return [_nested(rng, sizes, depth + 1) for _ in range(rng.randint(0, 4))]


@pytest.mark.parametrize("sizes, count", [((1, 2, 3, 5, 10, 20), 300), ((40, 80, 160), 80)], ids=["short", "long"])
def test_safe_dump_scalar_styles_and_folding_match_host(sizes, count):
    # Texts at every depth, as keys, values, items and the root; long ones
    # fold at the width in each style.
    import random
    rng = random.Random(sum(sizes))
    for _ in range(count):
        value = _nested(rng, sizes)
        for allow_unicode in (True, False):
            expected = host_dump(value, allow_unicode=allow_unicode)
            assert zv.yaml_safe_dump(value, allow_unicode=allow_unicode) == expected, value


@pytest.mark.parametrize("value", [
    "yes", "No", "~", "null", "1_000", "0o17", "017", "1:30", "1e3", "1.0e+3", ".inf", "2024-01-01", "=", "<<",
    "", " lead", "trail ", "a: b", "- x", "# c", "x #c", "multi\nline", "'q'", '"', "中文", "@x", "%x", "!x",
    123, -1.5, 1e16, float("inf"), float("nan"), True, None, b"\x00\xff", [], {}, {"k": []}, (1, 2),
    "\U0001f600", "a\U0001f600 b", "\x85", "a\x85b", "a\u2028 b", "x\t\U0001f600", "\U0010ffff", b"",
    "a\x01" + "word " * 30, "x" * 90 + "\x01" + "y" * 90, " " * 3, "a\n\nb",
    {"": 1}, {"\r": 1}, {"a\rb": [1]}, {"a\nb": 1}, {"\U0001f600": "\x85"}, {b"k": 1}, {(): 1}, {(1, (2, 3)): 4},
    {"k" * 122: 1}, {"k" * 123: 1}, {1.5: "k" * 200}, [["a" * 100 + " b"], {"k": {"j": "w " * 60}}],
])
def test_safe_dump_scalars(value):
    assert zv.yaml_safe_dump(value) == host_dump(value)


def test_safe_dump_sort_keys_and_ascii():
    d = {"b": 1, "a": {"d": 2, "c": "é"}}
    assert zv.yaml_safe_dump(d, sort_keys=True) == yaml.safe_dump(d, allow_unicode=True, sort_keys=True)
    assert zv.yaml_safe_dump(d, allow_unicode=False) == yaml.safe_dump(d, allow_unicode=False, sort_keys=False)
    mixed = {"b": 1, 2: 3}
    assert zv.yaml_safe_dump(mixed, sort_keys=True) == yaml.safe_dump(mixed, allow_unicode=True, sort_keys=True)


def test_load_limits():
    with pytest.raises(RuntimeError):
        zv.yaml_safe_load("[" * 5000 + "]" * 5000)
    with pytest.raises(yaml.YAMLError, match="found recursive alias"):  # the host builds a cycle we cannot hold
        zv.yaml_safe_load("&a [*a]")


def test_nested_aliases_share_their_node_as_in_the_host():
    """A few hundred bytes of nested aliases would expand to billions of nodes if copied."""
    doc = "a: &a [x, x, x, x, x, x, x, x, x]\n"
    prev = "a"
    for name in "bcdefghij":
        doc += f"{name}: &{name} [" + ", ".join([f"*{prev}"] * 9) + "]\n"
        prev = name
    ours = zv.yaml_safe_load(doc)
    host = yaml.safe_load(doc)
    assert ours["j"][0] is ours["j"][8] and ours["b"][0] is ours["a"]
    assert ours["a"] == host["a"] and ours["c"][0][0] == host["c"][0][0]


def merge_chain(levels: int) -> str:
    """Each level merges the one before twice: copied pairs would double at every level."""
    lines = ["m0: &m0 {a: 1, b: [2]}"]
    lines += [f"m{i}: &m{i} {{<<: [*m{i - 1}, *m{i - 1}], k{i}: {i}}}" for i in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def test_merge_keys_share_what_they_merge():
    assert zv.yaml_safe_load(merge_chain(6)) == yaml.safe_load(merge_chain(6))
    deep = zv.yaml_safe_load(merge_chain(60))  # 2**60 pairs if merged pairs were copied
    assert deep["m60"] == {"a": 1, "b": [2], **{f"k{i}": i for i in range(1, 61)}}
    assert deep["m60"]["b"] is deep["m0"]["b"]


A, T, E = {"k": [1, "x"]}, (1, 2), []


@pytest.mark.parametrize("data", [
    {"first": A, "again": A, "inside": [A, {"deeper": A}]},
    [E, E, {"x": E, "y": ()}, (), ()],
    {T: 1, "b": {T: [T, T]}},
    {"z": {"b": A}, "a": A},                  # the anchor goes where the sorted walk meets it first
    [[A, [A]], {"q": [E, E]}],
])
def test_safe_dump_writes_a_shared_node_once_with_an_anchor(data):
    for sort_keys in (False, True):
        try:
            expected = yaml.safe_dump(data, allow_unicode=True, sort_keys=sort_keys)
        except TypeError:
            continue
        assert zv.yaml_safe_dump(data, sort_keys=sort_keys) == expected


def test_a_loaded_alias_structure_dumps_at_its_own_size():
    doc = "a: &a [x, {y: 1}]\n" + "".join(
        f"{n}: &{n} [" + ", ".join([f"*{p}"] * 9) + "]\n" for p, n in zip("abcdefgh", "bcdefghi"))
    out = zv.yaml_safe_dump(zv.yaml_safe_load(doc))
    assert out == yaml.safe_dump(yaml.safe_load(doc), allow_unicode=True, sort_keys=False)
    assert len(out) < 2000 and zv.yaml_safe_load(out) == yaml.safe_load(doc)


@pytest.mark.parametrize("value", [
    "caf\udce9", {"k\udce9": ["\ud83d\ude00", "a\\uDCE9 x", "\\\\uDCE9"]}, "x\udc80\n\udcff y",
])
def test_lone_surrogates_round_trip(value):
    # A non-UTF-8 file name kept as the host keeps it is dumped as a \u escape
    # and loads back as the same text, as PyYAML loads it.
    for allow_unicode in (True, False):
        text = zv.yaml_safe_dump(value, allow_unicode=allow_unicode)
        assert zv.yaml_safe_load(text) == yaml.safe_load(text) == value


@pytest.mark.parametrize("text", [
    'a: "\\udce9\\U0001F600"', "a: \\uDCE9", "a: '\\uDCE9'", 'a: "\\\\uDCE9"', "a: |\n  \\uDCE9\n",
    'a: "\\uDCE9"\nb: \\U0010dce9',  # the rewritten form already in the text: loaded as it stands
    'a: ["\\uDCE9", 1, 2]: x',  # an error after the escape keeps the host's message
    # the eight-digit form, alone and beside the four-digit one, in every kind of scalar
    'a: "\\U0000DCE9"', 'a: "x\\U0000dce9\\uDC00\\U0000D800"\nb: \\U0000DCE9 \\uDC00\nc: \'\\U0000DCE9\'',
    'a: "\\U0000DCE9 \\U0010DCE9 \\U000FDCE9 \\U000EDCE9"', 'a: "\\U0000DCE9',
])
def test_surrogate_escapes_load_as_in_the_host(text):
    assert outcome(zv.yaml_safe_load, text) == outcome(yaml.safe_load, text)


def every_code_point_texts(start, stop):
    """Each code point alone, leading, inside and trailing a text, and beside a line feed."""
    return {chr(c) + "k": ["a" + chr(c) + " b" + chr(c), chr(c), "x\n" + chr(c) * 2] for c in range(start, stop)}


def test_every_code_point_round_trips():
    # C0 and C1 controls, NEL, U+2028/2029, the BOM, surrogates and non-characters
    # included: a kept password or header value must read back as written.
    for start in range(0, 0x110000, 0x11000):
        data = every_code_point_texts(start, start + 0x11000)
        assert zv.yaml_safe_load(zv.yaml_safe_dump(data)) == data
    # Escaped past ASCII, and as the host reads it (a sample: its pure-Python loader is slow).
    sample = {**every_code_point_texts(0, 0x2100), **every_code_point_texts(0xD700, 0xE100),
              **every_code_point_texts(0xFE00, 0x10100), **every_code_point_texts(0x10FF00, 0x110000)}
    for allow_unicode in (True, False):
        text = zv.yaml_safe_dump(sample, allow_unicode=allow_unicode)
        assert zv.yaml_safe_load(text) == yaml.safe_load(text) == sample


@pytest.mark.parametrize("text", ["a: !!set {x, y}", "a: !!set\n  ? 1\n  ? x\n", "!!set {}", "a: !!set [x]",
                                  "a: !!set {[1]: x}"])
def test_a_set_loads_as_a_mapping_of_its_members(text):
    # The host makes a set of the keys; without a set in the value model the
    # members are the keys of a dict whose values are None.
    host = outcome(yaml.safe_load, text)
    if host[0] != "ok":
        assert outcome(zv.yaml_safe_load, text)[0] == host[0]
        return
    expected = yaml.safe_load(text)
    expected = {k: dict.fromkeys(v) if isinstance(v, set) else v for k, v in expected.items()} \
        if isinstance(expected, dict) else dict.fromkeys(expected)
    assert zv.yaml_safe_load(text) == expected
