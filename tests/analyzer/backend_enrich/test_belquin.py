"""Response wrappers: return types into wrapper and data type, the caller's
wrapper cache and its file."""

import copy
import json
import os
import pickle

import pytest

from helpers.args import raises_none_for
from helpers.java_tree import build_index
from zorvat.analyzer.backend_enrich import belquin
from zorvat.analyzer.backend_enrich.belquin import ResponseInfo, WrapperSchema

NOT_FOUND = "wrapper class {} not found in backend repo; response_contract will fall back to recorder inference"
NO_FIELDS = "wrapper {} has no recognised code/data field — treating as passthrough"

TREE = {
    "w/CommonResult.java": """\
        package w;
        import java.io.Serializable;
        /** The usual wrapper. */
        @Data
        public class CommonResult<T> implements Serializable {
            private static final long serialVersionUID = 1L;
            private Integer code; // business code
            private T data;
            private String msg;
            public static <T> CommonResult<T> success(T data) { CommonResult<T> r = new CommonResult<>(); r.data = data; return r; }
            @JsonIgnore public boolean isSuccess() { return code == 0; }
        }
        """,
    "w/UserVO.java": "package w;\npublic class UserVO { private Long id; }",
    "w/StatusFirst.java": "package w;\npublic class StatusFirst { private int status; private int code; private Object data; }",
    "w/CaseWrap.java": "package w;\npublic class CaseWrap { private int Code; private int code; private Object data; }",
    "w/ErrMsgWrap.java": "package w;\npublic class ErrMsgWrap { private String errMsg; private Object data; }",
    "w/BaseWrap.java": "package w;\npublic class BaseWrap<T> { protected Integer code; protected T data; protected String message; }",
    "w/GenericWrap.java": "package w;\npublic class GenericWrap<T> extends BaseWrap<T> { private long timestamp; }",
    "w/Holder.java": "package w;\npublic class Holder { public static class R<T> { private String errcode; private T payload; } }",
    "a/Result.java": "package a;\npublic class Result<T> { private int code; private T data; }",
    "b/Result.java": "package b;\npublic class Result<T> { private int ret; private T content; }",
}


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    return root, build_index(root, TREE)


def info(root, index, raw, cache=None, **hints):
    return belquin.resolve_response(raw, root, index, cache, **hints)


def summary(r):
    return (r.data_type_raw, r.data_type, r.is_collection, r.data_item_type, r.is_passthrough, r.warnings)


@pytest.mark.parametrize(
    "raw, wrapper, expected",
    [
        ("", None, ("", "", False, None, False, [])),
        ("   ", None, ("", "", False, None, False, [])),
        ("CommonResult<List<UserVO>>", "CommonResult", ("List<UserVO>", "List", True, "UserVO", False, [])),
        ("CommonResult<PageResult<UserVO>>", "CommonResult", ("PageResult<UserVO>", "PageResult", True, "UserVO", False, [])),
        ("CommonResult<Map<String, UserVO>>", "CommonResult", ("Map<String, UserVO>", "Map", False, None, False, [])),
        ("CommonResult<UserVO[]>", "CommonResult", ("UserVO[]", "UserVO[]", False, None, False, [])),
        ("w.CommonResult< List<List<UserVO>> >", "CommonResult", ("List<List<UserVO>>", "List", True, "List", False, [])),
        ("ResponseEntity<UserVO>", None, ("UserVO", "UserVO", False, None, True, [])),
        ("ResponseEntity", None, ("", "", False, None, True, [])),
        ("Page<UserVO>", None, ("UserVO", "UserVO", False, None, True, [])),
        ("Mono<CommonResult<UserVO>>", None, ("CommonResult<UserVO>", "CommonResult", False, None, True, [])),
        ("void", None, ("", "", False, None, False, [NOT_FOUND.format("'void'")])),
        ("List<UserVO>", None, ("UserVO", "UserVO", False, None, False, [NOT_FOUND.format("'List'")])),
        ("UserVO", "UserVO", ("", "", False, None, False, [])),
    ],
)
def test_return_types(repo, raw, wrapper, expected):
    root, index = repo
    r = info(root, index, raw)
    assert summary(r) == expected
    assert (r.wrapper.class_name if r.wrapper else None) == wrapper


def test_wrapper_record(repo):
    root, index = repo
    w = info(root, index, "CommonResult<UserVO>").wrapper
    assert w == WrapperSchema(
        class_name="CommonResult", fqn="w.CommonResult", file=os.path.join("w", "CommonResult.java"),
        fields={"serialVersionUID": "long", "code": "Integer", "data": "T", "msg": "String"},
        code_field="code", data_field="data", msg_field="msg", warnings=[])
    bare = info(root, index, "UserVO").wrapper
    assert (bare.fields, bare.code_field, bare.data_field) == ({"id": "Long"}, None, None)
    assert bare.warnings == [NO_FIELDS.format("'UserVO'")]


@pytest.mark.parametrize(
    "wrapper, fields",
    [
        ("StatusFirst", ("code", "data", None)),
        ("CaseWrap", ("code", "data", None)),
        ("ErrMsgWrap", (None, "data", "errMsg")),
        ("R", ("errcode", "payload", None)),
    ],
)
def test_field_choice(repo, wrapper, fields):
    root, index = repo
    w = info(root, index, f"{wrapper}<UserVO>").wrapper
    assert (w.code_field, w.data_field, w.msg_field) == fields
    assert w.warnings == []


def test_inherited_fields_of_a_generic_wrapper_are_not_seen(repo):
    root, index = repo
    cache = {}
    r = info(root, index, "GenericWrap<List<UserVO>>", cache)
    assert r.wrapper is cache["GenericWrap"]
    assert r.wrapper.fields == {"timestamp": "long"}
    assert r.wrapper.warnings == [NO_FIELDS.format("'GenericWrap'")]
    assert (r.is_passthrough, r.warnings, r.data_item_type) == (False, [], "UserVO")
    base = info(root, index, "BaseWrap<UserVO>").wrapper
    assert (base.code_field, base.data_field, base.msg_field) == ("code", "data", "message")


def test_cache_shares_one_record_and_is_keyed_by_simple_name(repo):
    root, index = repo
    cache = {}
    first = info(root, index, "CommonResult<A>", cache)
    assert list(cache) == ["CommonResult"]
    assert first.wrapper is cache["CommonResult"]
    os.remove(root / "w" / "CommonResult.java")
    second = info(root, index, "com.b.CommonResult<B>", cache, hint_package="com.b")
    assert second.wrapper is first.wrapper
    assert (second.data_type, second.warnings) == ("B", [])
    # a change through one endpoint's record shows in every other's
    first.wrapper.warnings.append("seen")
    assert cache["CommonResult"].warnings == ["seen"]


def test_cache_entry_is_used_as_it_stands(repo):
    root, index = repo
    mine = WrapperSchema(class_name="Mine", fqn="x.Mine", file="Mine.java")
    cache = {"Result": mine}
    r = info(root, index, "Result<UserVO>", cache, hint_imports=["b.Result"])
    assert r.wrapper is mine
    assert cache == {"Result": mine}


def test_misses_and_passthroughs_leave_the_cache_alone(repo):
    root, index = repo
    cache = {}
    for _ in range(2):
        r = info(root, index, "Missing<UserVO>", cache)
        assert r.warnings == [NOT_FOUND.format("'Missing'")]
    r = info(root, index, "ResponseEntity<CommonResult<UserVO>>", cache)
    assert r.wrapper is None and r.is_passthrough
    assert cache == {}


def test_without_cache_every_call_reads_the_source(repo):
    root, index = repo
    assert info(root, index, "CommonResult<UserVO>").wrapper.code_field == "code"
    os.remove(root / "w" / "CommonResult.java")
    r = info(root, index, "CommonResult<UserVO>")
    assert r.wrapper is None
    assert r.warnings == [NOT_FOUND.format("'CommonResult'")]
    assert r.data_type == "UserVO"


def test_wrapper_whose_body_is_gone_is_not_found(repo):
    root, index = repo
    (root / "w" / "UserVO.java").write_text("package w;\nclass Other {}\nclass UserVO { int code; }")
    cache = {}
    r = info(root, index, "UserVO", cache)
    assert (r.wrapper, cache) == (None, {})


def test_ambiguous_wrapper_warns_in_the_record_and_hints_decide(repo):
    root, index = repo
    first, second = [r.fqn for r in index.by_simple["Result"]]
    w = info(root, index, "Result<UserVO>").wrapper
    assert w.fqn == first
    assert w.warnings[0] == f"ambiguous class 'Result': 2 candidates ({first}, {second})"
    hinted = info(root, index, "Result<UserVO>", hint_imports=[second]).wrapper
    assert (hinted.fqn, hinted.warnings) == (second, [])
    by_package = belquin._extract_wrapper_schema("Result", root, index, hint_package=second.split(".")[0])
    assert by_package.fqn == second


def test_unbalanced_type_arguments(repo):
    root, index = repo
    cache = {}
    with pytest.raises(ValueError):
        info(root, index, "CommonResult<UserVO", cache)
    assert cache == {}
    with pytest.raises(ValueError):
        info(root, index, "CommonResult<List<UserVO>", cache)
    assert list(cache) == ["CommonResult"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((5,), {}),
        (("CommonResult<X>", ["not", "a", "map"]), {}),
        (("CommonResult<X>",), {"hint_package": 5}),
        (("CommonResult<X>", None, None), {}),
        (("CommonResult<X>",), {"hint_imports": 5}),
    ],
)
def test_resolve_response_argument_errors(repo, args, kwargs):
    root, index = repo
    raw, *rest = args
    with pytest.raises(TypeError):
        belquin.resolve_response(raw, root, index, *rest, **kwargs)


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("Foo<Bar>", ("Foo", "Bar")),
        ("Foo<List<Bar>>", ("Foo", "List<Bar>")),
        ("Foo", ("Foo", "")),
        ("com.x.CommonResult<com.x.UserVO>", ("CommonResult", "com.x.UserVO")),
        ("List<UserVO>[]", ("List", "UserVO")),
        ("UserVO[]", ("UserVO[]", "")),
        ("  Map < String , X >  ", ("Map", "String , X")),
        ("A>B<C", ("A>B", "")),
        ("", ("", "")),
    ],
)
def test_split_outer_inner(raw, expected):
    assert belquin._split_outer_inner(raw) == expected


@pytest.mark.parametrize(
    "raw, is_collection, inner",
    [
        ("List<List<UserVO>>", True, "List"),
        ("PageResult<com.x.UserVO>", True, "UserVO"),
        ("Set", True, None),
        ("Map<String,UserVO>", False, None),
    ],
)
def test_collection_tests(raw, is_collection, inner):
    assert belquin._is_collection_type(raw) is is_collection
    assert belquin._peel_collection_inner(raw) == inner


@pytest.mark.parametrize(
    "fields, expected",
    [
        (["status", "code"], "code"),
        (["Code", "code"], "code"),
        (["code", "Code"], "Code"),
        (["RESULTCODE"], "RESULTCODE"),
        (["result_code", "x"], "result_code"),
        (["x", "y"], None),
    ],
)
def test_pick_first_match(fields, expected):
    assert belquin._pick_first_match({f: "int" for f in fields}, belquin._CODE_FIELD_CANDIDATES) == expected


def test_collect_fields():
    body = "private static final long serialVersionUID = 1L; private int a; void m() { int z; } private String a; int b;"
    assert list(belquin._collect_fields(body).items()) == [("serialVersionUID", "long"), ("a", "String"), ("b", "int")]


def test_constants():
    assert belquin._CODE_FIELD_CANDIDATES[:2] == ("code", "status")
    assert belquin._DATA_FIELD_CANDIDATES == ("data", "result", "payload", "content")
    assert {"Page", "PageResult"} <= belquin._PASSTHROUGH_WRAPPERS & belquin._COLLECTION_TYPES


def test_value_classes(repo):
    root, index = repo
    a = info(root, index, "CommonResult<List<UserVO>>")
    b = info(root, index, "CommonResult<List<UserVO>>")
    assert a == b and a.wrapper is not b.wrapper
    assert a == ResponseInfo(wrapper=a.wrapper, data_type="List", data_type_raw="List<UserVO>",
                             is_collection=True, data_item_type="UserVO")
    a.wrapper.fields["extra"] = "int"
    assert a != b
    assert ResponseInfo(None).warnings is not ResponseInfo(None).warnings
    assert repr(ResponseInfo(None)) == ("ResponseInfo(wrapper=None, data_type='', data_type_raw='', is_collection=False, "
                                        "data_item_type=None, is_passthrough=False, warnings=[])")
    with pytest.raises(TypeError):
        ResponseInfo()


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_value_classes_copy_and_pickle_as_dataclasses(repo, copier):
    root, index = repo
    r = info(root, index, "CommonResult<List<UserVO>>")
    twin = copier(r)
    assert twin == r and twin is not r
    assert (twin.wrapper is r.wrapper) == (copier is copy.copy)


def _assign(obj, field, value):
    setattr(obj, field, value)


def _handed(wrapper, change):
    """A change a plain list or dict takes; the record is checked when handed to the core."""
    change(wrapper)
    belquin.save_wrapper_cache({"A": wrapper}, os.devnull)


@pytest.mark.parametrize("make, field", [
    (lambda: WrapperSchema("A", "a.A", "A.java", fields={"code": None}), "fields"),
    (lambda: _handed(WrapperSchema("A", "a.A", "A.java"), lambda w: w.fields.__setitem__("code", 1)), "fields"),
    (lambda: _handed(WrapperSchema("A", "a.A", "A.java"), lambda w: w.warnings.append(1)), "warnings"),
    (lambda: _assign(WrapperSchema("A", "a.A", "A.java"), "class_name", None), "class_name"),
    (lambda: _assign(WrapperSchema("A", "a.A", "A.java"), "code_field", 1), "code_field"),
    (lambda: ResponseInfo(wrapper={"class_name": "A"}), "wrapper"),
    (lambda: _assign(ResponseInfo(None), "wrapper", "A"), "wrapper"),
    (lambda: _assign(ResponseInfo(None), "data_type", None), "data_type"),
])
def test_wrong_kinds_are_type_errors_naming_the_field(make, field, capfd):
    with pytest.raises(TypeError, match=f"'{field}'"):
        make()
    assert capfd.readouterr().err == ""


# ---- cache file --------------------------------------------------------------------


def test_empty_cache_file(tmp_path):
    path = tmp_path / "a" / "b" / "wrapper_classes.json"
    belquin.save_wrapper_cache({}, path)
    assert path.read_bytes().decode() == '{\n  "schema": "wrapper_classes/1",\n  "wrappers": {}\n}\n'.replace("\n", os.linesep)
    assert belquin.load_wrapper_cache(str(path)) == {}


def test_cache_file_round_trip(repo, tmp_path):
    root, index = repo
    cache = {}
    for raw in ("CommonResult<X>", "ErrMsgWrap<X>", "UserVO"):
        info(root, index, raw, cache)
    cache["Ünï"] = WrapperSchema(class_name="Ünï", fqn="ü.Ünï", file="ü/Ünï.java", fields={"名字": "List<数据>"})
    path = tmp_path / "wrapper_classes.json"
    belquin.save_wrapper_cache(cache=cache, cache_path=path)
    text = path.read_text(encoding="utf-8")
    assert "名字" in text and "\\u" not in text
    assert json.loads(text) == {
        "schema": "wrapper_classes/1",
        "wrappers": {k: {"class_name": w.class_name, "fqn": w.fqn, "file": w.file, "fields": dict(w.fields),
                         "code_field": w.code_field, "data_field": w.data_field, "msg_field": w.msg_field,
                         "warnings": list(w.warnings)} for k, w in cache.items()},
    }
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n"
    loaded = belquin.load_wrapper_cache(path)
    assert list(loaded) == list(cache)
    assert loaded == cache
    assert loaded["ErrMsgWrap"].code_field is None
    # a loaded cache serves its records as stored
    r = info(root, index, "UserVO", loaded)
    assert r.wrapper is loaded["UserVO"]


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b"{not json",
        b'\xef\xbb\xbf{"schema": "wrapper_classes/1", "wrappers": {}}',
        b'{"schema": "wrapper_classes/2", "wrappers": {"A": {"class_name": "A", "fqn": "A", "file": "A.java"}}}',
        b'{"wrappers": {"A": {"class_name": "A", "fqn": "A", "file": "A.java"}}}',
        b'{"schema": ["wrapper_classes/1"], "wrappers": {}}',
        b'{"schema": "wrapper_classes/1"}',
    ],
)
def test_cache_file_that_gives_an_empty_cache(tmp_path, content):
    path = tmp_path / "w.json"
    path.write_bytes(content)
    assert belquin.load_wrapper_cache(path) == {}


def test_missing_or_unreadable_cache_file(tmp_path):
    assert belquin.load_wrapper_cache(tmp_path / "nothing.json") == {}
    assert belquin.load_wrapper_cache(tmp_path) == {}


@pytest.mark.parametrize(
    "content, error",
    [
        (b'{"schema": "wrapper_classes/1", "wrappers": {}, "x": "\xff"}', UnicodeDecodeError),
        (b'\xef\xbb\xbf\xff{}', UnicodeDecodeError),
        (b'[1, 2]', TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": null}', TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": {"A": null}}', TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": {"A": "A"}}', TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": {"A": {"class_name": "A", "fqn": "A", "file": "A", "x": 1}}}',
         TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": {"A": {"class_name": "A", "file": "A"}}}', TypeError),
        (b'{"schema": "wrapper_classes/1", "wrappers": {"A": {"class_name": "A", "fqn": "A", "file": "A", "fields": {"a": 1}}}}',
         TypeError),
    ],
)
def test_cache_file_of_the_wrong_shape(tmp_path, content, error):
    path = tmp_path / "w.json"
    path.write_bytes(content)
    with pytest.raises(error):
        belquin.load_wrapper_cache(path)


@pytest.mark.parametrize("entry, message", [
    ({"class_name": "A", "fqn": "A", "file": "A", "x": 1}, "got an unexpected keyword argument 'x'"),
    ({"class_name": "A", "file": "A"}, "missing 1 required positional argument: 'fqn'"),
    ({"fqn": "A"}, "missing 2 required positional arguments: 'class_name' and 'file'"),
])
def test_cache_entry_of_other_fields_is_refused_as_the_record_refuses_it(tmp_path, entry, message):
    path = tmp_path / "w.json"
    path.write_text(json.dumps({"schema": "wrapper_classes/1", "wrappers": {"A": entry}}))
    with pytest.raises(TypeError, match=f"^WrapperSchema.__init__\\(\\) {message}$"):
        belquin.load_wrapper_cache(path)


def test_minimal_cache_entry_takes_defaults(tmp_path):
    path = tmp_path / "w.json"
    path.write_text('{"schema": "wrapper_classes/1", "wrappers": {"K": {"class_name": "A", "fqn": "p.A", "file": "A.java"}}}')
    assert belquin.load_wrapper_cache(path) == {"K": WrapperSchema("A", "p.A", "A.java")}


def test_save_refuses_what_is_not_a_cache(tmp_path):
    with pytest.raises(TypeError):
        belquin.save_wrapper_cache(None, tmp_path / "w.json")
    with pytest.raises(TypeError):
        belquin.save_wrapper_cache({"A": {"class_name": "A"}}, tmp_path / "w.json")
    assert not (tmp_path / "w.json").exists()


@pytest.mark.parametrize("call, arg", [
    (lambda idx: belquin.resolve_response(None, ".", idx), "return_type_raw"),
    (lambda idx: belquin.resolve_response("R<A>", None, idx), "repo_root"),
    (lambda idx: belquin.resolve_response("R<A>", ".", None), "gildrow"),
    (lambda idx: belquin._extract_wrapper_schema("R", ".", None), "gildrow"),
    (lambda idx: belquin._split_outer_inner(None), "raw_type"),
    (lambda idx: belquin._pick_first_match(None, ["code"]), "fields"),
    (lambda idx: belquin.save_wrapper_cache(None, "w.json"), "cache"),
    (lambda idx: belquin.load_wrapper_cache(None), "cache_path"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    from zorvat.analyzer.backend_enrich.gildrow import Gildrow
    with raises_none_for(arg):
        call(Gildrow())


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_fields_and_warnings_copy_as_plain_containers(copier):
    w = WrapperSchema("A", "a.A", "A.java", fields={"code": "Integer"}, warnings=["w"])
    fields, warnings = copier(w.fields), copier(w.warnings)
    assert (type(fields), type(warnings)) == (dict, list)
    fields["data"] = "T"
    warnings.append("x")
    assert w.fields == {"code": "Integer"} and w.warnings == ["w"]


@pytest.mark.parametrize("text, message", [
    (b'[1, 2]', "cache file content is an array, not an object"),
    (b'{"schema": "wrapper_classes/1", "wrappers": null}', 'wrapper cache: "wrappers" is null, not an object'),
    (b'{"schema": "wrapper_classes/1", "wrappers": ["A"]}', 'wrapper cache: "wrappers" is an array, not an object'),
])
def test_a_cache_of_the_wrong_shape_says_what_it_holds_in_json_words(tmp_path, text, message):
    path = tmp_path / "wrapper_classes.json"
    path.write_bytes(text)
    with pytest.raises(TypeError, match=f"^{message}$"):
        belquin.load_wrapper_cache(path)
