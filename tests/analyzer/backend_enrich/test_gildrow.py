"""The class index: type scans, lookup with import hints, building, cache file, value classes."""

import copy
import json
import os
import pickle
import random
import re
import signal

import pytest

from helpers.args import raises_none_for
from zorvat.analyzer.backend_enrich import gildrow as g
from zorvat.analyzer.backend_enrich import ostrel as o


# The package and import lines as a regular expression reads them: the oracle of the hand scanner.
_PACKAGE_RE = re.compile(r"(?m)^\s*package\s+([\w.]+)\s*;")
_IMPORT_RE = re.compile(r"(?m)^\s*import\s+(?:static\s+)?([\w.*]+)\s*;")


def rec(fqn, kind="class", parent=None, imports=None, file=None):
    pkg, _, name = fqn.rpartition(".")
    if parent:
        pkg = pkg.rpartition(".")[0]
    return g.ClassRecord(simple_name=name, fqn=fqn, file=file or name + ".java", kind=kind, package=pkg,
                         imports=imports or [], parent_simple=parent)


def index_of(*records):
    idx = g.Gildrow()
    for r in records:
        g._add(idx, r)
    return idx


# ---- find ------------------------------------------------------------------------------


@pytest.mark.parametrize("fqns, imports, package, expected, warning", [
    (["a.X", "b.X"], ["b.X"], None, "b.X", None),
    (["a.X", "b.X"], ["b.X", "a.X"], None, "b.X", None),
    (["a.X"], ["b.X"], None, "a.X", None),
    (["a.X", "b.X"], ["b.*"], None, "b.X", None),
    (["a.X", "b.X"], ["a.*", "b.*"], "a", "a.X", None),
    (["a.X", "b.X"], ["a.*", "b.*"], None, "a.X", "ambiguous class 'X': 2 candidates (a.X, b.X)"),
    (["a.X", "b.X"], None, "", "a.X", "ambiguous class 'X': 2 candidates (a.X, b.X)"),
    (["a.X", "b.X"], ["a.Outer.*"], "b", "b.X", None),
    (["p.X", "q.X", "r.X", "s.X"], None, None, "p.X", "ambiguous class 'X': 4 candidates (p.X, q.X, r.X\u2026)"),
    (["p.X", "q.X", "r.X"], None, None, "p.X", "ambiguous class 'X': 3 candidates (p.X, q.X, r.X)"),
    (["a.b.C.X", "a.b.X"], ["a.b.C.*"], None, "a.b.C.X", None),
    (["a.X", "a.X"], ["a.*"], "a", "a.X", "ambiguous class 'X': 2 candidates (a.X, a.X)"),
    ([], ["a.X"], "a", None, None),
])
def test_find_rules(fqns, imports, package, expected, warning):
    idx = index_of(*(rec(f) for f in fqns))
    found, warn = idx.find("X", imports, package)
    assert (found.fqn if found else None, warn) == (expected, warning)
    if found is not None:
        assert found is idx.by_simple["X"][[r.fqn for r in idx.by_simple["X"]].index(expected)]


def test_find_nested_types_and_hint_iterables():
    outer = rec("a.Outer")
    inner = g.ClassRecord(simple_name="X", fqn="a.Outer.X", file="Outer.java", kind="class", package="a",
                          parent_simple="Outer")
    idx = index_of(outer, inner, rec("b.X"))
    # A class wildcard does not select the types nested in it (their package is "a").
    found, warning = idx.find("X", ["a.Outer.*"])
    assert found is inner and warning == "ambiguous class 'X': 2 candidates (a.Outer.X, b.X)"
    assert idx.find("X", iter(["a.Outer.X"]))[0] is inner
    assert idx.find("X", ("b.X",))[0].fqn == "b.X"
    assert idx.find("Missing") == (None, None)
    with pytest.raises(TypeError, match="'hint_imports'"):
        idx.find("X", 5)


# ---- package, imports, type scans ----------------------------------------------------


@pytest.mark.parametrize("text, package, imports", [
    ("package a.b;\nimport x.Y;\nimport static a.b.Consts.MAX;\nimport a.b.*;\nimport x.Y;\n",
     "a.b", ["x.Y", "a.b.Consts.MAX", "a.b.*", "x.Y"]),
    ("import static a.b.C.*;", "", ["a.b.C.*"]),
    ("import\n  a.B ;  import c.D;", "", ["a.B"]),
    ("import static ;\nimport staticx.y;", "", ["static", "staticx.y"]),
    ("\n\n  import a.B;", "", ["a.B"]),
    ("imports a.B;\nimport a .B;", "", []),
])
def test_parse_package_and_imports(text, package, imports):
    assert g.parse_package_and_imports(text) == (package, imports)
    assert [m.group(1) for m in _IMPORT_RE.finditer(text)] == imports


def test_parse_package_and_imports_agrees_with_host_patterns():
    rnd = random.Random(11)
    words = ["import", "static", "package", "a.b", "*", ".", ";", " ", "\n", "\t", "\u3000", "\x1c", "x", "中", "_"]
    for _ in range(3000):
        text = "".join(rnd.choice(words) for _ in range(rnd.randrange(1, 25)))
        m = _PACKAGE_RE.search(text)
        expected = (m.group(1) if m else "", [x.group(1) for x in _IMPORT_RE.finditer(text)])
        assert g.parse_package_and_imports(text) == expected, text


@pytest.mark.parametrize("body, names", [
    ("int a; static class In { class Deep {} } enum E { A, B }", ["In", "E"]),
    ("void m() { class L {} } static class N {}", ["L"]),
    ('String s = "{"; char c = \'}\'; class A {}', ["A"]),
    ("Subclass item; void m() {}", ["item"]),
    ("x@interface A {} interface B {}", ["A", "B"]),
    ("", []),
])
def test_scan_nested(body, names):
    spans = g._scan_nested(body)
    assert [s.name for s in spans] == names
    for s in spans:
        assert body[s.body_open] == "{" and body[s.body_close] == "}"
    assert spans == _ref_scan_nested(body)


def test_iter_type_decls_positions_are_in_the_text():
    text = "package a;\npublic class Foo {\n  static class Bar { }\n  interface Baz {}\n}\nclass Second {}"
    spans = g._iter_type_decls(text)
    assert [(s.kind, s.name) for s in spans] == [("class", "Foo"), ("class", "Bar"), ("interface", "Baz")]
    for s in spans:
        assert text[s.body_open] == "{" and text[s.body_close] == "}"
    assert spans[1] == ("class", "Bar", text.index("{ }"), text.index("{ }") + 2)
    assert g._iter_type_decls("package a;") == []


def _ref_scan_nested(body):
    # The nested-type scan the plain way: every depth-0 letter tries a
    # fresh declaration search over the rest of the body.
    out, i, depth = [], 0, 0
    while i < len(body):
        c = body[i]
        if c == '"':
            i = o._string_end(body, i) + 1
        elif c == "'":
            i = o._char_end(body, i) + 1
        elif c == "{":
            depth, i = depth + 1, i + 1
        elif c == "}":
            depth, i = depth - 1, i + 1
        elif depth == 0 and (c.isalpha() or c in "_@"):
            d = o.find_class_decl(body[i:])
            if d:
                out.append((d.kind, d.name, d.body_open_idx + i, d.body_close_idx + i))
                i = d.body_close_idx + i + 1
            else:
                i += 1
        else:
            i += 1
    return out


_PIECES = ["class", "interface", "enum", "@interface", "static", "public", "Sub", "Foo", "x", "{", "}", "{ }",
           '"', "'", "\\", "(", ")", ";", "<", ">", "extends", "Bar", "中", " ", " ", "\n", "_", "@"]


def test_scan_nested_matches_the_plain_scan():
    rnd = random.Random(7)
    for _ in range(3000):
        body = "".join(rnd.choice(_PIECES) + rnd.choice(["", " "]) for _ in range(rnd.randrange(1, 40)))
        assert g._scan_nested(body) == _ref_scan_nested(body), body


# ---- build_gildrow -------------------------------------------------------------------


def _write(root, rel, text, encoding="utf-8"):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(text.encode(encoding) if isinstance(text, str) else text)


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    _write(root, "m1/src/com/a/UserDTO.java",
           "package com.a;\nimport com.b.*;\nimport static com.c.Consts.MAX;\n"
           "// class Commented {}\npublic class UserDTO {\n  public static class Item {}\n  enum Kind { A }\n"
           "  void m() { class Local {} }\n}\n")
    _write(root, "m1/src/com/a/Status.java", "package com.a;\n/** 状态 */\npublic enum Status { ON, OFF }\n", "gbk")
    _write(root, "m2/src/com/b/UserDTO.java", "\ufeffpackage com.b;\npublic class UserDTO {}\n")
    _write(root, "m2/src/com/b/Ann.java", "package com.b;\npublic @interface Ann {}\n")
    _write(root, "m2/src/com/b/package-info.java", "/** docs */\npackage com.b;\n")
    _write(root, "m2/src/Bare.java", "class Bare { class Bar {} }")
    _write(root, "m2/src/com/b/Latin.java", b"package com.b;\n// caf\xe9 \x80\xff\nclass Latin {}\n")
    _write(root, "m2/src/com/b/Dup.java", "package com.a;\npublic class UserDTO {}\n")
    _write(root, "m1/target/Gen.java", "class Gen {}")
    _write(root, "m1/src/test/T.java", "class T {}")
    os.symlink(root / "missing.java", root / "m2" / "Broken.java")
    return root


def _ref_build(root, module_roots=None):
    # The index as built one file after the other from the lexical helpers.
    root = os.path.realpath(root)
    idx = g.Gildrow()
    for path in o.iter_java_files(root, list(module_roots) if module_roots else None):
        try:
            text = o.read_text(path)
        except OSError:
            continue
        stripped = o.strip_comments(text)
        package, imports = g.parse_package_and_imports(stripped)
        decls = g._iter_type_decls(stripped)
        if not decls:
            continue
        rel = str(path.relative_to(root))
        kind, name = decls[0][0], decls[0][1]
        top = g.ClassRecord(simple_name=name, fqn=f"{package}.{name}" if package else name, file=rel, kind=kind,
                            package=package, imports=imports)
        g._add(idx, top)
        for kind, nested, _, _ in decls[1:]:
            g._add(idx, g.ClassRecord(simple_name=nested, fqn=top.fqn + "." + nested, file=rel, kind=kind,
                                      package=package, imports=list(imports), parent_simple=name))
    return idx


def test_build_records(repo):
    idx = g.build_gildrow(repo)
    assert idx == _ref_build(repo)
    users = idx.by_simple["UserDTO"]
    # A byte-order mark stands before "package" on the first line, so that file declares none.
    assert sorted(r.fqn for r in users) == ["UserDTO", "com.a.UserDTO", "com.a.UserDTO"]
    a = next(r for r in users if r.file == os.path.join("m1", "src", "com", "a", "UserDTO.java"))
    assert a.imports == ["com.b.*", "com.c.Consts.MAX"] and a.parent_simple is None
    assert idx.by_fqn["com.a.UserDTO"] is next(r for r in users if r.fqn == "com.a.UserDTO")  # the first added
    item = idx.by_fqn["com.a.UserDTO.Item"]
    assert (item.kind, item.package, item.parent_simple, item.imports) == ("class", "com.a", "UserDTO", a.imports)
    assert idx.by_fqn["com.a.UserDTO.Kind"].kind == "enum"
    # The depth-0 search looks ahead into the method body: a local class counts as nested.
    assert idx.by_fqn["com.a.UserDTO.Local"].parent_simple == "UserDTO" and "Commented" not in idx.by_simple
    assert idx.by_fqn["com.a.Status"].kind == "enum"
    assert idx.by_fqn["UserDTO"].package == ""
    assert idx.by_fqn["com.b.Ann"].kind == "@interface"
    assert idx.by_fqn["com.b.Latin"].file.endswith("Latin.java")
    bare = idx.by_fqn["Bare"]
    assert bare.package == "" and idx.by_fqn["Bare.Bar"].parent_simple == "Bare"
    assert "Gen" not in idx.by_simple and "T" not in idx.by_simple
    found, warning = idx.find("UserDTO", ["com.x.*"], "")
    assert found.fqn == users[0].fqn and warning.startswith("ambiguous class 'UserDTO': 3 candidates (")


def test_build_module_roots_and_missing_root(repo, tmp_path):
    idx = g.build_gildrow(str(repo), ["m2/src", ""])
    assert idx == _ref_build(repo, ["m2/src"])
    assert "Status" not in idx.by_simple and "Bare" in idx.by_simple
    assert g.build_gildrow(repo, ("", "")) == g.Gildrow()
    assert g.build_gildrow(repo, []) == g.build_gildrow(repo)
    assert g.build_gildrow(tmp_path / "nowhere") == g.Gildrow()
    outside = tmp_path / "outside"
    _write(outside, "O.java", "class O {}")
    # A module root outside the repository fails alone: nothing outside is read.
    rel_outside = os.path.relpath(outside, repo)
    for roots in ([str(outside)], [rel_outside], [rel_outside, "m2/src"]):
        with pytest.warns(UserWarning, match="module root .*; skipped"):
            got = g.build_gildrow(repo, roots)
        assert "O" not in got.by_simple
        assert got == (_ref_build(repo, ["m2/src"]) if "m2/src" in roots else g.Gildrow())
    for wrong in (5, "src"):
        with pytest.raises(TypeError, match=r"'module_roots' has incorrect type \(expected sequence of str or None"):
            g.build_gildrow(repo, wrong)


def test_build_order_with_many_files_is_the_walk_order(tmp_path):
    root = tmp_path / "big"
    rnd = random.Random(3)
    for k in range(400):
        pkg = f"p{k % 7}"
        name = f"C{rnd.randrange(60)}"
        nested = "".join(f" static class N{j} {{}}" for j in range(rnd.randrange(3)))
        enc = "gbk" if k % 9 == 0 else "utf-8"
        _write(root, f"{pkg}/d{k % 13}/F{k}.java", f"package {pkg};\n// 注释{k}\nimport x.Y{k};\n"
                                                   f"public class {name} {{{nested} }}\n", enc)
    idx = g.build_gildrow(root)
    ref = _ref_build(root)
    assert idx == ref
    assert [r.file for rs in idx.by_simple.values() for r in rs] == [r.file for rs in ref.by_simple.values() for r in rs]
    assert list(idx.by_fqn) == list(ref.by_fqn)


def test_build_reacts_to_ctrl_c(tmp_path):
    root = tmp_path / "wide"
    for k in range(400):
        _write(root, f"d{k}/e/F{k}.java", f"class F{k} {{ static class N {{}} }}")

    raised = []

    def interrupt(signum, frame):
        # Once: the timer may fire again before it is stopped (a loaded
        # machine), and a second raise would escape the test's own clean-up.
        if raised:
            return
        raised.append(signum)
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        with pytest.raises(KeyboardInterrupt):
            for _ in range(50):
                g.build_gildrow(root)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert len(g.build_gildrow(root).by_fqn) == 800


# ---- value classes -------------------------------------------------------------------


def test_class_record_is_a_value_class():
    r = g.ClassRecord(simple_name="X", fqn="a.X", file="X.java", kind="class", package="a")
    assert r.imports == [] and r.parent_simple is None
    assert repr(r) == ("ClassRecord(simple_name='X', fqn='a.X', file='X.java', kind='class', package='a', "
                       "imports=[], parent_simple=None)")
    other = g.ClassRecord("X", "a.X", "X.java", "class", "a")
    assert r == other and not (r != other)
    r.imports.append("a.b.C")  # in place, and only this record's list
    assert r.imports == ["a.b.C"] and other.imports == [] and r != other
    r.imports = ("x", "y")
    assert r.imports == ["x", "y"]
    r.parent_simple = "Outer"
    assert r.parent_simple == "Outer"
    with pytest.raises(TypeError):
        g.ClassRecord(simple_name="X", fqn="a.X", file="X.java", kind="class")
    with pytest.raises(TypeError):
        hash(r)
    assert r != "X"


def test_gildrow_is_a_value_class_with_live_fields():
    idx = g.Gildrow()
    assert idx.by_simple == {} and idx.by_fqn == {} and idx == g.Gildrow()
    assert g.Gildrow().by_simple is not g.Gildrow().by_simple
    r = rec("a.X")
    g._add(idx, r)
    lst = idx.by_simple["X"]
    lst.append(rec("b.X"))
    assert [x.fqn for x in idx.by_simple["X"]] == ["a.X", "b.X"]
    idx.by_simple["Y"] = [rec("c.Y")]
    idx.by_fqn["c.Y"] = idx.by_simple["Y"][0]
    assert idx.find("Y")[0] is idx.by_fqn["c.Y"]
    assert list(idx.by_simple) == ["X", "Y"] and "Y" in idx.by_simple and len(idx.by_fqn) == 2
    del idx.by_simple["X"]
    del idx.by_fqn["a.X"]
    assert [x.fqn for x in lst] == ["a.X", "b.X"]  # a held list outlives its removal
    assert idx.find("X") == (None, None)
    built = g.Gildrow(by_simple={"Y": [rec("c.Y")]}, by_fqn={"c.Y": rec("c.Y")})
    assert built == idx and repr(built).startswith("Gildrow(by_simple={'Y': [ClassRecord(")
    assert idx.by_simple.get("Z") is None and idx.by_simple == {"Y": [rec("c.Y")]}


def _assign(obj, field, value):
    setattr(obj, field, value)


def _handed(obj, change, hand):
    """A change a plain list or dict takes; the record is checked when handed to the core."""
    change(obj)
    hand(obj)


@pytest.mark.parametrize("make, field", [
    (lambda: g.Gildrow(by_simple={"a": 1}), "by_simple"),
    (lambda: g.Gildrow(by_simple={"a": [None]}), "by_simple"),
    (lambda: g.Gildrow(by_simple={1: []}), "by_simple"),
    (lambda: g.Gildrow(by_fqn={"a": None}), "by_fqn"),
    (lambda: g.Gildrow(by_fqn=[]), "by_fqn"),
    (lambda: _assign(g.Gildrow(), "by_simple", {"a": "A"}), "by_simple"),
    (lambda: _assign(g.Gildrow(), "by_fqn", None), "by_fqn"),
    (lambda: _handed(g.Gildrow(), lambda i: i.by_simple.__setitem__("a", [1]), lambda i: i.find("a")), "by_simple"),
    (lambda: _handed(g.Gildrow(), lambda i: i.by_fqn.__setitem__("a", None), lambda i: g.save_index(i, os.devnull)),
     "by_fqn"),
    (lambda: g.ClassRecord("X", "a.X", "X.java", "class", "a", imports=[1]), "imports"),
    (lambda: _assign(rec("a.X"), "simple_name", None), "simple_name"),
    (lambda: _assign(rec("a.X"), "imports", None), "imports"),
    (lambda: _handed(rec("a.X"), lambda r: r.imports.append(1),
                     lambda r: g.save_index(g.Gildrow(by_simple={"X": [r]}), os.devnull)), "imports"),
    (lambda: _handed(index_of(rec("a.X")), lambda i: i.by_simple["X"][0].imports.append(1),
                     lambda i: g.save_index(i, os.devnull)), "imports"),
])
def test_wrong_kinds_are_type_errors_naming_the_field(make, field, capfd):
    with pytest.raises(TypeError, match=f"'{field}'"):
        make()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_value_classes_copy_and_pickle_as_dataclasses(copier):
    idx = index_of(rec("a.X", imports=["b.*"]), rec("b.X", parent="Outer"))
    twin = copier(idx)
    assert twin == idx and twin is not idx
    assert twin.by_fqn["a.X"] is twin.by_simple["X"][0]  # one record in both maps, as before
    assert copier(idx.by_simple["X"][1]) == idx.by_simple["X"][1]


def test_a_list_of_records_holds_only_records():
    idx = g.Gildrow(by_simple={"X": [rec("a.X")]})
    idx.by_simple["X"].append(None)
    with pytest.raises(TypeError, match="'by_simple'"):
        idx.find("X")
    del idx.by_simple["X"][1]
    assert idx.find("X")[0].fqn == "a.X"


def test_list_and_dict_fields_are_the_hosts_own(tmp_path):
    path = tmp_path / "gildrow.json"
    g.save_index(index_of(rec("a.X", imports=["b.*"])), path)
    idx = g.load_index(path)
    assert type(idx.by_simple) is dict and type(idx.by_simple["X"]) is list and type(idx.by_fqn) is dict
    # The record's object is dropped at once; the list stays the record's.
    imports = idx.find("X")[0].imports
    assert type(imports) is list and imports is idx.find("X")[0].imports
    imports.append("c.Y")
    assert json.dumps(idx.by_fqn["a.X"].imports) == '["b.*", "c.Y"]'
    idx.by_simple.setdefault("Y", []).append(rec("c.Y"))
    assert idx.find("Y")[0].fqn == "c.Y" and idx.find("X")[0].imports == ["b.*", "c.Y"]
    g._add(idx, rec("d.Y"))
    assert [r.fqn for r in idx.by_simple["Y"]] == ["c.Y", "d.Y"] and "d.Y" in idx.by_fqn
    g.save_index(idx, path)
    again = g.load_index(path)
    assert again.find("X")[0].imports == ["b.*", "c.Y"] and again.by_simple == idx.by_simple


def test_a_list_given_to_a_record_is_its_own(tmp_path):
    imports = ["b.*"]
    record = g.ClassRecord("X", "a.X", "X.java", "class", "a", imports=imports)
    imports.append("c.Y")
    assert record.imports is imports and copy.copy(record).imports is imports
    by_simple = {"X": [record]}
    idx = g.Gildrow(by_simple=by_simple, by_fqn={"a.X": record})
    by_simple["Y"] = [rec("d.Y")]
    assert idx.find("Y")[0].fqn == "d.Y"
    g.save_index(idx, tmp_path / "gildrow.json")
    assert g.load_index(tmp_path / "gildrow.json").find("X")[0].imports == ["b.*", "c.Y"]
    assert g.ClassRecord("X", "a.X", "X.java", "class", "a", imports=("b.*",)).imports == ["b.*"]


# ---- cache file ------------------------------------------------------------------------


def test_cache_round_trip(repo, tmp_path):
    idx = g.build_gildrow(repo)
    path = tmp_path / "cache" / "deep" / "gildrow.json"
    g.save_index(idx, path)
    text = path.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    assert list(doc) == ["schema", "records"] and doc["schema"] == "gildrow/1"
    assert list(doc["records"][0]) == ["simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"]
    assert [r["fqn"] for r in doc["records"]] == [r.fqn for rs in idx.by_simple.values() for r in rs]
    loaded = g.load_index(str(path))
    assert loaded == idx
    dups = loaded.by_simple["UserDTO"]
    assert loaded.by_fqn["com.a.UserDTO"] is next(r for r in dups if r.fqn == "com.a.UserDTO")
    g.save_index(g.Gildrow(), path)  # replaces the earlier cache
    assert json.loads(path.read_text()) == {"schema": "gildrow/1", "records": []}
    assert g.load_index(path) == g.Gildrow()


def test_cache_keeps_non_ascii_as_itself(tmp_path):
    idx = index_of(g.ClassRecord(simple_name="用户", fqn="中文.用户", file="中文/用户.java", kind="class",
                                 package="中文", imports=["x.\"q\"\\"]))
    path = tmp_path / "c.json"
    g.save_index(idx, path)
    assert "中文.用户" in path.read_text(encoding="utf-8")
    assert g.load_index(path) == idx


def test_a_lone_surrogate_in_a_name_stays_a_readable_key(tmp_path):
    path = tmp_path / "c.json"
    path.write_text('{"schema": "gildrow/1", "records": [{"simple_name": "A\\ud800", "fqn": "p.A\\ud800", '
                    '"file": "A.java", "kind": "class", "package": "p"}]}', encoding="utf-8")
    idx = g.load_index(path)
    assert list(idx.by_simple) == ["A\ud800"] and list(idx.by_fqn) == ["p.A\ud800"]
    assert idx.by_fqn["p.A\ud800"].simple_name == "A\ud800" and "p.A\ud800" in idx.by_fqn
    idx.by_simple["B\udfff"] = []
    assert dict(idx.by_simple) == {"A\ud800": [idx.by_fqn["p.A\ud800"]], "B\udfff": []}


@pytest.mark.skipif(os.name != "posix", reason="file names are bytes on POSIX only")
def test_cache_keeps_file_names_that_are_not_utf8(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    (root / os.fsdecode(b"\xff\xe4.java")).write_bytes(b"class A {}")
    idx = g.build_gildrow(root)
    assert idx.by_simple["A"][0].file == os.fsdecode(b"\xff\xe4.java")
    path = tmp_path / "c.json"
    g.save_index(idx, path)
    path.read_bytes().decode("utf-8")  # the file stays UTF-8
    assert g.load_index(path) == idx


@pytest.mark.parametrize("content", [
    None, b"", b"{", "\ufeff{\"schema\": \"gildrow/1\"}".encode(), b'{"schema": "gildrow/2", "records": []}',
    b'{"records": []}', b'{"schema": 1}', b'{"schema": null}',
])
def test_cache_that_is_no_cache(tmp_path, content):
    path = tmp_path / "c.json"
    if content is not None:
        path.write_bytes(content)
    assert g.load_index(path) is None
    assert g.load_index(tmp_path) is None  # a directory


def test_cache_defaults_and_shape_errors(tmp_path):
    path = tmp_path / "c.json"

    def load(doc):
        path.write_text(json.dumps(doc), encoding="utf-8")
        return g.load_index(path)

    assert load({"schema": "gildrow/1"}) == g.Gildrow()
    idx = load({"schema": "gildrow/1", "records": [
        {"simple_name": "X", "fqn": "a.X", "file": "X.java", "kind": "class", "package": "a"}]})
    x = idx.by_simple["X"][0]
    assert x.imports == [] and x.parent_simple is None and idx.by_fqn["a.X"] is x
    for bad in ([1], "text", {"schema": "gildrow/1", "records": None},
                {"schema": "gildrow/1", "records": 3}, {"schema": "gildrow/1", "records": [None]},
                {"schema": "gildrow/1", "records": ["x"]},
                {"schema": "gildrow/1", "records": [{"simple_name": "X", "fqn": "a.X", "file": "f", "kind": "class"}]},
                {"schema": "gildrow/1", "records": [{"simple_name": "X", "fqn": "a.X", "file": "f", "kind": "class",
                                                     "package": "", "extra": 1}]}):
        with pytest.raises(Exception) as e:
            load(bad)
        assert not isinstance(e.value, OSError)
    for content in (b'{"schema": "gildrow/1", "records": [], "x": "\xff"}', b'\xef\xbb\xbf\xff{}'):
        path.write_bytes(content)
        with pytest.raises(UnicodeDecodeError):
            g.load_index(path)


# A cache file far larger than the pieces the loader reads it in (and on several
# threads): runs of one simple name, repeated FQNs, nested records, non-ASCII
# text and empty import lists fall on and across the pieces' edges.
@pytest.fixture(scope="module")
def big_index():
    rnd = random.Random(7)
    idx = g.Gildrow()
    for n in range(700):
        pkg = f"cn.zorvat.module{n % 9}.dal.{'数据' if n % 13 == 0 else 'data'}"
        name = f"Dup{n % 5}" if n % 4 == 0 else f"Thing{n}"
        imports = [f"org.example.lib{k}.Helper{rnd.randrange(99)}" for k in range(rnd.randrange(0, 14))]
        top = g.ClassRecord(simple_name=name, fqn=f"{pkg}.{name}", file=f"m{n % 9}/src/{name}.java", kind="class",
                            package=pkg, imports=imports)
        g._add(idx, top)
        if n % 3 == 0:
            g._add(idx, g.ClassRecord(simple_name="Inner", fqn=f"{pkg}.{name}.Inner", file=top.file, kind="enum",
                                      package=pkg, imports=list(imports), parent_simple=name))
    return idx


def reference_load(text):
    """The loader's meaning for a well-formed file, from the host's json module."""
    doc = json.loads(text)
    idx = g.Gildrow()
    for r in doc["records"]:
        g._add(idx, g.ClassRecord(**r))
    return idx


def same_index(a, b):
    return a == b and list(a.by_simple) == list(b.by_simple) and list(a.by_fqn) == list(b.by_fqn)


@pytest.fixture
def big_cache(big_index, tmp_path):
    path = tmp_path / "c.json"
    g.save_index(big_index, path)
    assert path.stat().st_size > 400_000
    return path


def _middle(text, old, new):
    """Replaces the first `old` in the middle third of the text."""
    at = text.index(old, len(text) // 3)
    return text[:at] + new + text[at + len(old):]


def _reordered(text):
    """One record in the middle with its members in reverse order, on one line."""
    at = text.index("\n    {", len(text) // 2)
    end = text.index("\n    }", at) + len("\n    }")
    record = json.loads(text[at:end])
    return text[:at] + json.dumps(dict(reversed(list(record.items())))) + text[end:]


@pytest.mark.parametrize("rewrite, same", [
    (lambda t: t, True),
    (lambda t: t.replace("\n", "\r\n"), True),                           # Windows line ends
    (lambda t: json.dumps(json.loads(t), ensure_ascii=True), True),      # another layout, \u escapes
    (lambda t: json.dumps(json.loads(t), indent=4), True),
    (lambda t: _middle(t, '"fqn": "cn.', '"fqn": "\\u0063n.'), True),    # an escape in one record
    (_reordered, True),
    (lambda t: "\n    " + t, True),                                     # the record start's text before the object
    (lambda t: _middle(t, ',\n    {\n      "simple_name"', ', {"simple_name"'), True),
    (lambda t: _middle(t, '"imports": [\n', '"imports": [\n        "a\\"b\\\\c\\/d",\n'), False),
    (lambda t: _middle(t, '"file": "m', '"file": "\\ud800m'), False),    # a lone surrogate
])
def test_cache_in_pieces_reads_as_the_json_module_does(big_cache, big_index, rewrite, same):
    text = rewrite(big_cache.read_text(encoding="utf-8"))
    big_cache.write_text(text, encoding="utf-8")
    loaded = g.load_index(big_cache)
    assert same_index(loaded, reference_load(text))
    # The file holds the records by simple name: by_fqn comes back in that order.
    assert (loaded == big_index and list(loaded.by_simple) == list(big_index.by_simple)) is same
    fqn = next(iter(loaded.by_fqn))
    assert loaded.by_fqn[fqn] is next(r for r in loaded.by_simple[loaded.by_fqn[fqn].simple_name] if r.fqn == fqn)


@pytest.mark.parametrize("rewrite", [
    lambda t: t[: len(t) // 2],                                       # cut short
    lambda t: t[: t.rindex("]")],
    lambda t: t + "x",
    lambda t: _middle(t, '"fqn": "cn.', '"fqn": "\tcn.'),              # a raw control character
    lambda t: _middle(t, '"fqn": "cn.', '"fqn": "\\xcn.'),             # no such escape
    lambda t: _middle(t, '},\n    {', '}\n    {'),
    lambda t: _middle(t, '},\n    {', '},,\n    {'),
])
def test_cache_in_pieces_that_is_no_json(big_cache, rewrite):
    big_cache.write_text(rewrite(big_cache.read_text(encoding="utf-8")), encoding="utf-8")
    assert g.load_index(big_cache) is None


@pytest.mark.parametrize("old, new", [
    ('"fqn": "cn.', '"fqn": 1, "x": "cn.'),
    ('"imports": [\n', '"imports": [\n "x", null, '),
    ('"parent_simple": null', '"parent_simple": 7'),
    ('"kind": "class",', ''),
])
def test_cache_in_pieces_with_a_wrong_record_fails_as_a_small_one(big_cache, tmp_path, old, new):
    text = big_cache.read_text(encoding="utf-8")
    at = text.index(old, len(text) // 3)
    start = text.rindex("\n    {", 0, at)
    end = text.index("\n    }", at) + len("\n    }")
    record = text[start:end].replace(old, new, 1)
    big_cache.write_text(text[:start] + record + text[end:], encoding="utf-8")
    small = tmp_path / "small.json"
    small.write_text('{"schema": "gildrow/1", "records": [' + record + "]}", encoding="utf-8")
    errors = []
    for path in (big_cache, small):
        with pytest.raises(Exception) as e:
            g.load_index(path)
        errors.append((type(e.value), str(e.value)))
    assert errors[0] == errors[1] and not issubclass(errors[0][0], OSError)


def test_cache_in_pieces_that_is_not_utf8(big_cache):
    raw = big_cache.read_bytes()
    at = raw.index(b'"fqn": "cn.', len(raw) // 2) + 8
    raw = raw[:at] + b"\xe4\xb8" + raw[at:]
    big_cache.write_bytes(raw)
    with pytest.raises(UnicodeDecodeError) as e:
        g.load_index(big_cache)
    with pytest.raises(UnicodeDecodeError) as host:
        raw.decode("utf-8")
    assert str(e.value) == str(host.value)


@pytest.mark.parametrize("call, arg", [
    (lambda: g.build_gildrow(None), "backend_repo"),
    (lambda: g.Gildrow().find(None), "simple_name"),
    (lambda: g._add(None, rec("a.X")), "index"),
    (lambda: g._add(g.Gildrow(), None), "record"),
    (lambda: g.save_index(None, "cache.json"), "index"),
    (lambda: g.load_index(None), "cache_path"),
    (lambda: g.parse_package_and_imports(None), "text"),
    (lambda: g._scan_nested(None), "body"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_a_list_field_copies_and_pickles_as_a_plain_list(copier):
    r = rec("a.X", imports=["b.*", "c.Y"])
    twin = copier(r.imports)
    assert type(twin) is list and twin == ["b.*", "c.Y"]
    twin.append("d.Z")
    assert r.imports == ["b.*", "c.Y"]


def test_an_index_map_deep_copies_as_plain_containers_of_new_records():
    idx = index_of(rec("a.X"), rec("b.X"))
    twin = copy.deepcopy(idx.by_simple)
    assert type(twin) is dict and type(twin["X"]) is list
    assert twin == idx.by_simple and twin["X"][0] is not idx.by_simple["X"][0]
