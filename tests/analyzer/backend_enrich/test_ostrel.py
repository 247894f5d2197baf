"""Java source helpers: files, decoding, comments, literals, annotations, declarations."""

import os
import random
import re

import pytest

from helpers.args import raises_none_for
from zorvat.analyzer.backend_enrich import ostrel as o

Q = '"'
BS = "\\"


# ---- iter_java_files ---------------------------------------------------------------


def _touch(path, data=b"class A {}"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    for rel in [
        "A.java", "notes.txt", "Foo.JAVA", "Foo.java.bak", ".Hidden.java",
        "sub/B.java", "sub/deep/C.java",
        "Test/D.java", "Build/E.java", "Target/F.java",
        "test/X.java", "tests/X.java", "target/X.java", "build/X.java", "out/X.java", "bin/X.java",
        "node_modules/X.java", "generated/X.java", "generated-sources/X.java",
        ".git/X.java", ".idea/X.java", ".cache/X.java", ".vscode/X.java", "sub/node_modules/X.java",
        "sub/.gradle/X.java", "sub/test/X.java",
    ]:
        _touch(root / rel)
    (root / "x.java").mkdir()
    _touch(root / "x.java" / "G.java")
    os.symlink(root / "sub", root / "linked")
    return root


def _rel(paths, root):
    return [str(p.relative_to(root)) for p in paths]


def test_walk_skips_tool_build_and_test_directories(tree):
    it = o.iter_java_files(str(tree))
    assert iter(it) is it  # a lazy iterator, consumed once
    found = _rel(list(it), tree)
    assert sorted(found) == sorted([
        "A.java", ".Hidden.java", "sub/B.java", "sub/deep/C.java", "Test/D.java", "Build/E.java",
        "Target/F.java", "x.java/G.java",
    ])
    assert list(it) == []


def test_walk_order_is_listing_order_files_before_subdirectories(tree):
    found = _rel(o.iter_java_files(tree), tree)
    # A directory's own files come before anything below it; each sub-tree is whole.
    assert found.index("A.java") < found.index("sub/B.java") < found.index("sub/deep/C.java")
    assert found.index(".Hidden.java") < found.index("sub/B.java")
    pos = [found.index(x) for x in ("sub/B.java", "sub/deep/C.java")]
    assert pos[1] == pos[0] + 1
    top = [n for n in os.listdir(tree) if os.path.isdir(tree / n) and not os.path.islink(tree / n)]
    order = [n for n in top if any(f.startswith(n + "/") for f in found)]
    firsts = [min(i for i, f in enumerate(found) if f.startswith(n + "/")) for n in order]
    assert firsts == sorted(firsts)


def test_walk_paths_begin_with_the_resolved_root(tree, tmp_path, monkeypatch):
    os.symlink(tree, tmp_path / "alias")
    monkeypatch.chdir(tmp_path)
    paths = list(o.iter_java_files("alias"))
    assert paths and all(str(p).startswith(str(tree.resolve()) + os.sep) for p in paths)
    assert all(isinstance(p, os.PathLike) for p in paths)


@pytest.mark.parametrize("roots, expected", [
    (None, None),
    ([], None),
    (["sub", "", "Test"], ["sub/B.java", "sub/deep/C.java", "Test/D.java"]),
    (["", ""], []),
    (["missing", "Build"], ["Build/E.java"]),
    (["sub/./deep"], ["sub/deep/C.java"]),
    (["A.java"], []),
])
def test_walk_module_roots(tree, roots, expected):
    found = _rel(o.iter_java_files(tree, roots), tree)
    if expected is None:
        assert sorted(found) == sorted(_rel(o.iter_java_files(tree), tree)) and len(found) == 8
    else:
        assert found == expected


def test_walk_base_named_like_a_skipped_directory_is_walked(tree):
    assert _rel(o.iter_java_files(tree / "test"), tree / "test") == ["X.java"]
    assert _rel(o.iter_java_files(tree, ["sub/test"]), tree) == ["sub/test/X.java"]
    assert _rel(o.iter_java_files(tree / ".git"), tree / ".git") == ["X.java"]


def test_walk_dotdot_in_module_root_stays_in_the_path(tree):
    paths = list(o.iter_java_files(tree, ["sub/../Test"]))
    assert [str(p) for p in paths] == [str(tree) + "/sub/../Test/D.java"]


def test_walk_missing_root_and_bad_arguments(tmp_path):
    assert list(o.iter_java_files(tmp_path / "nope")) == []
    with pytest.raises(TypeError, match="module_roots"):
        o.iter_java_files(tmp_path, ("a",))
    with pytest.raises(TypeError, match="root"):
        o.iter_java_files(5)


# ---- read_text -----------------------------------------------------------------------


@pytest.mark.parametrize("data, expected", [
    (b"", ""),
    ("\ufeffpackage a;".encode("utf-8"), "\ufeffpackage a;"),
    ("// 中文注释\nclass A {}".encode("utf-8"), "// 中文注释\nclass A {}"),
    ("// 用户管理\nclass A {}".encode("gbk"), "// 用户管理\nclass A {}"),
    (b"caf\xe9 \x80\xff", "caf\xe9 \x80\xff"),  # neither UTF-8 nor GBK: one character per byte
    (b"\xed\xa0\x80", "\xed\xa0\x80"),  # an encoded surrogate is no UTF-8; GBK refuses a trailing lead
    (b"\xc0\xaf", None),  # over-long UTF-8: whatever the host's GBK makes of it
])
def test_read_text_decodings(tmp_path, data, expected):
    f = tmp_path / "F.java"
    f.write_bytes(data)
    for enc in ("utf-8", "gbk", "latin-1"):
        try:
            host = data.decode(enc)
            break
        except UnicodeDecodeError:
            continue
    if expected is not None:
        assert host == expected
    assert o.read_text(f) == host
    assert o.read_text(str(f)) == host


def test_read_text_errors_are_the_hosts(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        o.read_text(tmp_path / "missing.java")
    assert e.value.filename == str(tmp_path / "missing.java")
    with pytest.raises(IsADirectoryError):
        o.read_text(tmp_path)


def test_gbk_decodes_every_byte_pair_as_the_host(tmp_path):
    # Every two-byte sequence with a non-ASCII first byte: accepted ones all in
    # one file (each must decode as the host decodes it), refused ones each in a
    # file of its own (each must fall back to Latin-1).
    accepted, refused = [], []
    for a in range(0x80, 0x100):
        for b in range(0x100):
            pair = bytes([a, b])
            try:
                pair.decode("utf-8")
                continue  # decided by UTF-8 first
            except UnicodeDecodeError:
                pass
            try:
                accepted.append((pair, pair.decode("gbk")))
            except UnicodeDecodeError:
                refused.append(pair)
    whole = tmp_path / "all.java"
    whole.write_bytes(b"".join(p for p, _ in accepted))
    assert o.read_text(whole) == "".join(t for _, t in accepted)
    d = tmp_path / "refused"
    d.mkdir()
    for k, pair in enumerate(refused):
        f = d / f"{k}.java"
        f.write_bytes(b"x" + pair)
        got = o.read_text(f)
        if got != "x" + pair.decode("latin-1"):
            pytest.fail(f"{pair!r} decoded as {got!r}")
    # A lead byte at the very end is incomplete, an ASCII byte never needs a partner.
    for data in (b"ab\x81", "中".encode("gbk") + b"\xfe", b"\x81\x7f"):
        f = tmp_path / "t.java"
        f.write_bytes(data)
        assert o.read_text(f) == data.decode("latin-1")


# ---- strip_comments / find_package ---------------------------------------------------


@pytest.mark.parametrize("text, expected", [
    ("a/*x*/b", "ab"),
    ("int a; // c\nint b;", "int a; \nint b;"),
    ("int a; // c\r\nint b;", "int a; \nint b;"),
    ('s = "// not /* a comment";', 's = "// not /* a comment";'),
    ("c = '\"'; // gone\nx", "c = '\"'; \nx"),
    ("x /* open", "x "),
    ("x // tail", "x "),
    ("a/b", "a/b"),
    ("ends/", "ends/"),
    ("/*/ still open */y", "y"),
    ('"unterminated // x', '"unterminated // x'),
    ('a /* "q" */ b', "a  b"),
    ('t = """\nblock\n""";', 't = """\nblock\n""";'),
    ("s = \"a\\\"//b\"; //c", "s = \"a\\\"//b\"; "),
])
def test_strip_comments(text, expected):
    assert o.strip_comments(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("package com.example.demo;", "com.example.demo"),
    ("  package a.b ;", "a.b"),
    ("packages a;", ""),
    ("import a.b;", ""),
    ("\ufeffpackage a.b;", ""),
    ("\ufeffpackage a.b;\npackage c.d;", "c.d"),
    ("\n\n  package\n  a.b\n;", "a.b"),
    ("x package a;", ""),
    ("x\npackage a..b.;", "a..b."),
    ("package 中文.包;", "中文.包"),
    ("package a b;\npackage c;", "c"),
])
def test_find_package(text, expected):
    assert o.find_package(text) == expected
    m = o._PACKAGE_DECL_RE.search(text)
    assert (m.group(1) if m else "") == expected


# ---- literals and brackets -----------------------------------------------------------


def test_literal_ends():
    t = Q + "ab" + BS + Q + "c" + Q
    assert o._string_end(t, 0) == 6
    assert o._string_end(t[:-1], 0) == 5
    assert o._string_end(Q + BS + BS + Q + "x", 0) == 3
    assert o._string_end(Q + "a\nb" + Q, 0) == 4
    assert o._string_end(Q + "a" + BS, 0) == 2
    assert o._char_end("'a'", 0) == 2
    assert o._char_end("'" + BS + "''", 0) == 3
    assert o._char_end("'ab'", 0) == 3
    for fn, text in ((o._string_end, "'a'"), (o._char_end, '"a"'), (o._string_end, "")):
        with pytest.raises(AssertionError) as e:
            fn(text, 0)
        assert str(e.value) == ""


@pytest.mark.parametrize("body, value", [
    ("a" + BS + "tb", "a\tb"),
    (BS + "u0041", "A"),
    (BS + "q", "q"),
    (BS + "uZZZZ", "uZZZZ"),
    (BS + "u+041", "A"),
    (BS + "u12", "u12"),
    (BS + "12", "12"),
    (BS + "012", "\x0012"),
    (BS + "uu0041", "uu0041"),
    # An escaped surrogate pair is the character it encodes; a lone or reversed surrogate stays as it is.
    (BS + "ud83d" + BS + "ude00", "\U0001F600"),
    (BS + "ud83d", "\ud83d"),
    (BS + "ude00" + BS + "ud83d", "\ude00\ud83d"),
    (BS + "ud83d" + BS + "u0041", "\ud83dA"),
    (BS + "u 0x4", "\x04"),
    (BS + "u0x_4", "\x04"),
    (BS + "u-001", "u-001"),
    (BS + "u-000", "\x00"),
    (BS + "u1_2_", "u1_2_"),
    (BS + "u\u0661\u0662\u0663\u0664", "\u1234"),
    (BS + "n" + BS + "r" + BS + "b" + BS + "f" + BS + "'" + BS + Q + BS + BS, "\n\r\b\f'\"\\"),
])
def test_parse_string_literal(body, value):
    text = Q + body + Q + "rest"
    assert o.parse_string_literal(text) == (value, len(body) + 2)
    assert o.parse_string_literal("xy" + text, 2) == (value, len(body) + 4)


def test_parse_string_literal_unclosed_and_errors():
    assert o.parse_string_literal(Q + "abc") == ("abc", 4)
    assert o.parse_string_literal(Q + "a" + BS) == ("a" + BS, 3)
    for text, start, got in (("abc", 0, "'a'"), ("abc", 3, "''"), ("x'", 1, '"\'"'), ("\n", 0, "'\\n'")):
        with pytest.raises(ValueError) as e:
            o.parse_string_literal(text, start)
        assert str(e.value) == f"expected '\"' at offset {start}, got {got}"


@pytest.mark.parametrize("text, at, expected", [
    ("f(a(b)c)", 1, 7),
    ("(((", 0, -1),
    ('(")")', 0, 4),
    ("(')')", 0, 4),
    ("abc", 0, -1),
    ("a<b>", 1, -1),
    ("()", 2, -1),
    ("[x]", 0, 2),
    ("(a[b)", 0, 4),
    ("{ ( }", 0, 4),
    ('("unclosed)', 0, -1),
])
def test_find_balanced(text, at, expected):
    assert o.find_balanced(text, at) == expected


# ---- annotations ---------------------------------------------------------------------


@pytest.mark.parametrize("text, names, hits", [
    ("@Size (min = 1, max = 30)", None, [("Size", "min = 1, max = 30", 0, 25)]),
    ("@ Foo . Bar (x)", None, [("Bar", "x", 0, 15)]),
    ("@Foo\n(x)", None, [("Foo", "", 0, 4)]),
    ("@Foo(bar", None, []),
    ("@ 1 @@x", None, [("x", "", 5, 7)]),
    ("@ApiImplicitParams({@ApiImplicitParam(name = 1)})", None,
     [("ApiImplicitParams", "{@ApiImplicitParam(name = 1)}", 0, 49), ("ApiImplicitParam", "name = 1", 20, 47)]),
    ("@NotNull @Size(max = 10)", {"Size"}, [("Size", "max = 10", 9, 24)]),
    ("@NotNull @Size(max = 10)", set(), []),
    ("@NotNull @Size(max = 10)", frozenset({"NotNull"}), [("NotNull", "", 0, 8)]),
    ("public @interface Ann {}", None, [("interface", "", 7, 17)]),
    ('s = "mail@example.com";', None, [("com", "", 9, 21)]),
    ("@javax.validation.constraints.NotNull\tx", None, [("NotNull", "", 0, 37)]),
    ("@Foo.1", None, [("Foo", "", 0, 4)]),
    ("@A(\"(\")", None, [("A", '"("', 0, 7)]),
    ("@中文", None, []),
])
def test_find_annotations(text, names, hits):
    got = o.find_annotations(text, names)
    assert got == hits
    assert all(isinstance(h, o.AnnotationHit) for h in got)
    if got:
        h = got[0]
        assert (h.simple_name, h.raw_args, h.start, h.end) == tuple(h)


@pytest.mark.parametrize("args, parts", [
    ("a,,b", ["a", "", "b"]),
    ("a,", ["a"]),
    (",a", ["", "a"]),
    ("   ", []),
    ("", []),
    ("{1, 2}, 3", ["{1, 2}", "3"]),
    ("f(a, b), [c, d], e", ["f(a, b)", "[c, d]", "e"]),
    ("a), b", ["a), b"]),
    ("Map<A, B>", ["Map<A", "B>"]),
    ('"x, y", \',\'', ['"x, y"', "','"]),
    ("\u3000a\u3000,\x1cb", ["a", "b"]),
])
def test_split_annotation_args(args, parts):
    assert o.split_annotation_args(args) == parts


@pytest.mark.parametrize("args, parsed", [
    ("min = 1, max = 30", {"min": "1", "max": "30"}),
    ("1, 2", {"value": "2"}),
    ("x, value = 3, name = n", {"value": "3", "name": "n"}),
    ("a == b", {"value": "a == b"}),
    ("x.y = 1", {"value": "x.y = 1"}),
    ("a =", {"a": ""}),
    ("a = b = c", {"a": "b = c"}),
    ('message = "a = b, c"', {"message": '"a = b, c"'}),
    ("value = {\"a\", \"b\"}, groups = X.class", {"value": '{"a", "b"}', "groups": "X.class"}),
    ("", {}),
    ("1a = 2", {"value": "1a = 2"}),
])
def test_parse_annotation_args(args, parsed):
    got = o.parse_annotation_args(args)
    assert got == parsed and list(got) == list(parsed)


def test_split_assignment():
    assert o._split_assignment(" key = v ") == ("key", "v")
    assert o._split_assignment("f(a = 1)") is None
    assert o._split_assignment("a >= b") is None


@pytest.mark.parametrize("raw, value", [
    ('  "abc"  ', "abc"),
    ('""', ""),
    ('"a" + "b"', None),
    ("NAME", None),
    ("12", None),
    ("A.class", None),
    ("", None),
    ('"""text"""', None),
    ('"open', "open"),
    ("'c'", None),
    ('"a' + BS + 'n"', "a\n"),
])
def test_decode_string_value(raw, value):
    assert o.decode_string_value(raw) == value


@pytest.mark.parametrize("raw, value", [
    ("{}", []),
    ("{ }", []),
    ("{ A.class , B.class }", ["A.class", "B.class"]),
    ("{{1, 2}, {3}}", ["{1, 2}", "{3}"]),
    ("A.class", None),
    ("{", None),
    (' {"a,b"} ', ['"a,b"']),
])
def test_decode_array_value(raw, value):
    assert o.decode_array_value(raw) == value


@pytest.mark.parametrize("text, expected", [
    ("@NotNull @Size(max = 10) private String name;", "    private String name;"),
    ("@Foo  @Bar()", "    "),
    ("@NotNull\nprivate int x;", " \nprivate int x;"),
    ("@Foo\n(x) y", "  y"),
    ("@Foo(bar", "@Foo(bar"),
    ("a @Foo(bar", "a @Foo(bar"),
    ("@ 1 @@x", "@ 1 @ "),
    ('s = "a@b.c";', 's = "a ";'),
    ("@A(\")\") int x;", "  int x;"),
])
def test_strip_annotations(text, expected):
    assert o.strip_annotations(text) == expected


@pytest.mark.parametrize("raw, name", [
    (" Outer . Inner . class \n", "Inner"),
    ("UserCreateReqVO.Add.class", "Add"),
    ("Foo.class", "Foo"),
    ("int.class", "int"),
    ("String[].class", None),
    ("Foo", None),
    ("", None),
    ("Foo.classX", None),
    ("a.class.class", "class"),
    ("Foo.class;", None),
    ("Ä.class", None),
])
def test_parse_class_ref(raw, name):
    assert o.parse_class_ref(raw) == name


# ---- type declarations ---------------------------------------------------------------


@pytest.mark.parametrize("text, decl", [
    ("public class Foo<T extends Number> extends Base<T> implements Comparable<Foo<T>>, Serializable { int x; }",
     ("class", "Foo", "Base<T>", "Comparable<Foo<T>>, Serializable", 95, 104)),
    ("class A extends B<C<D>> implements E {}", ("class", "A", "B<C<D>>", "E", 37, 38)),
    ("class A<T extends Map<String, List<T>>> {}", ("class", "A", "", "", 40, 41)),
    ("interface A extends B, C {}", ("interface", "A", "B, C", "", 25, 26)),
    ("public enum Status implements IEnum<Integer> { A(1), B(2); }", ("enum", "Status", "", "IEnum<Integer>", 45, 59)),
    ("public static final class Inner extends Base { }", ("class", "Inner", "Base", "", 45, 47)),
    ("non-sealed class N extends S { }", ("class", "N", "S", "", 29, 31)),
    ("class X extends Y\nimplements Z\n{ }", ("class", "X", "Y", "Z", 31, 33)),
    ("public @interface Ann { }", ("@interface", "Ann", "", "", 22, 24)),
    ("@interface Ann { }", ("interface", "Ann", "", "", 15, 17)),
    ("public sealed class S extends B permits X, Y {}", ("class", "S", "B permits X, Y", "", 45, 46)),
    ("public final class X extendsY {}", ("class", "X", "Y", "", 30, 31)),
    ("record R(int a) {}", None),
    ("record R(int a) { class In {} }", ("class", "In", "", "", 27, 28)),
    ("class Foo", None),
    ("class Foo {", None),
    ("class Q<T> { char c = '}'; }", ("class", "Q", "", "", 11, 27)),
    ("class A<{> {", None),
    ("class A<{> { }", ("class", "A", "", "", 11, 13)),
    ("class A implements @Ann({1}) B { }", ("class", "A", "", "@Ann(", 24, 26)),
    # Words inside a literal declare nothing.
    ('@Api(desc = "the class of users")\npublic class Real extends Base {}', ("class", "Real", "Base", "", 65, 66)),
    ("subclass Foo {}", None),
    ("class 中 {}", None),
    ("implements A extends B {} class C {}", ("class", "C", "", "", 34, 35)),
    ("class C implements A extends B {}", ("class", "C", "", "A extends B", 31, 32)),
    ("class C extends A implements B extends D {}", ("class", "C", "", "B extends D", 41, 42)),
])
def test_find_class_decl(text, decl):
    got = o.find_class_decl(text)
    assert got == (None if decl is None else o.ClassDecl(*decl))
    if got is not None:
        assert got.body_open_idx == decl[4] and got.extends == decl[2]


def test_class_decl_helpers():
    assert o._find_class_body_open('A<B> "{" { }', 0) == 9
    assert o._find_class_body_open("A>>{", 0) == 3
    assert o._find_class_body_open("(x{)", 0) == 2
    assert o._find_class_body_open("abc", 0) == -1
    assert o._split_extends_implements(" extends A<B, C> implements D, E ") == ("A<B, C>", "D, E")
    assert o._split_extends_implements("") == ("", "")
    assert o._split_extends_implements("_extends A") == ("", "")


# ---- the hand matchers agree with the host's own patterns ---------------------------

_VOCAB = [
    "public", "private", "static", "final", "abstract", "sealed", "non-sealed", "protected", "class",
    "interface", "enum", "@interface", "@", "Foo", "Bar1", "_x", "中文", "extends", "implements", "{", "}",
    "<", ">", "(", ")", ";", ",", ".", "=", '"', "'", "\\", "\n", " ", "  ", "\t", "\u3000", "\x1c",
    "package", "import", "a.b", "subclass", "Size", "value", "1", "é", "\u0301",
]


def _snippets(seed, count, length=18):
    rnd = random.Random(seed)
    for _ in range(count):
        yield "".join(rnd.choice(_VOCAB) + rnd.choice(["", " ", ""]) for _ in range(rnd.randrange(1, length)))


def _ref_find_class_decl(text):
    m = o._CLASS_DECL_RE.search(text)
    if not m:
        return None
    open_at = o._find_class_body_open(text, m.end())
    if open_at < 0:
        return None
    close_at = o.find_balanced(text, open_at)
    if close_at < 0:
        return None
    ext, impl = o._split_extends_implements(text[m.end():open_at])
    return (m.group(1), m.group(2), ext, impl, open_at, close_at)


def _ref_find_annotations(text, names=None):
    hits = []
    for m in o._ANNOTATION_RE.finditer(text):
        simple = re.sub(r"\s+", "", m.group(1)).rsplit(".", 1)[-1]
        if names is not None and simple not in names:
            continue
        j = m.end()
        while j < len(text) and text[j] in " \t":
            j += 1
        if j < len(text) and text[j] == "(":
            close = o.find_balanced(text, j)
            if close == -1:
                continue
            hits.append((simple, text[j + 1:close], m.start(), close + 1))
        else:
            hits.append((simple, "", m.start(), m.end()))
    return hits


def _ref_parse_class_ref(raw):
    m = o._CLASS_REF_RE.match(raw)
    return re.sub(r"\s+", "", m.group(1)).split(".")[-1] if m else None


def test_hand_matchers_agree_with_host_patterns():
    for text in _snippets(1, 3000):
        assert o.find_class_decl(text) == _ref_find_class_decl(text), text
        assert o.find_annotations(text) == _ref_find_annotations(text), text
        m = o._PACKAGE_DECL_RE.search(text)
        assert o.find_package(text) == (m.group(1) if m else ""), text
    for text in _snippets(2, 3000, 6):
        assert o.parse_class_ref(text) == _ref_parse_class_ref(text), text
        assert o.parse_class_ref(text + ".class") == _ref_parse_class_ref(text + ".class"), text


@pytest.mark.parametrize("call, arg", [
    (lambda: o.iter_java_files(None), "root"),
    (lambda: o.read_text(None), "path"),
    (lambda: o.strip_comments(None), "text"),
    (lambda: o.find_package(None), "text"),
    (lambda: o._string_end('"a"', None), "start"),
    (lambda: o.parse_string_literal(None), "text"),
    (lambda: o.parse_string_literal('"a"', start=None), "start"),
    (lambda: o.find_balanced("()", None), "open_at"),
    (lambda: o.find_annotations(None), "text"),
    (lambda: o.parse_annotation_args(None), "args"),
    (lambda: o.decode_string_value(None), "raw"),
    (lambda: o.parse_class_ref(None), "raw"),
    (lambda: o.find_class_decl(None), "text"),
])
def test_none_for_a_text_or_position_is_a_type_error_naming_the_argument(call, arg):
    with raises_none_for(arg):
        call()
