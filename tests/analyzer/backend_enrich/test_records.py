"""The back-end records as the host owns them: copies, pickling, the collector, threads."""

import copy
import gc
import os
import pickle
import subprocess
import sys
import threading
import weakref

import pytest

from helpers import take_over
from helpers.java_tree import write_tree
from zorvat.analyzer.backend_enrich import belquin, gildrow, istrova, mardeck, ombrith, skelbin

PKG = "src/main/java/cn/shop/"

FILES = {
    PKG + "controller/UserController.java": """\
        package cn.shop.controller;

        import cn.shop.vo.UserSaveReqVO;
        import cn.shop.service.UserService;
        import static cn.shop.enums.ErrorCodeConstants.*;

        @RestController
        @RequestMapping("/user")
        public class UserController {
            @Resource
            private UserService userService;

            @PostMapping("/create")
            public CommonResult<Long> create(@Valid @RequestBody UserSaveReqVO req) {
                userService.validate(req);
                throw exception(USER_EXISTS);
            }

            @GetMapping("/get/{id}")
            public CommonResult<UserSaveReqVO> get(@PathVariable("id") Long id) { return success(null); }
        }
        """,
    PKG + "service/UserService.java": "package cn.shop.service;\npublic interface UserService { void validate(Object r); }\n",
    PKG + "service/UserServiceImpl.java": """\
        package cn.shop.service;

        import static cn.shop.enums.ErrorCodeConstants.*;

        public class UserServiceImpl implements UserService {
            public void validate(Object r) { throw exception(USER_NOT_EXISTS); }
        }
        """,
    PKG + "enums/ErrorCodeConstants.java": """\
        package cn.shop.enums;
        public interface ErrorCodeConstants {
            ErrorCode USER_EXISTS = new ErrorCode(1001, "exists");
            ErrorCode USER_NOT_EXISTS = new ErrorCode(1002, "missing");
        }
        """,
    PKG + "vo/UserSaveReqVO.java": """\
        package cn.shop.vo;
        import java.util.List;
        public class UserSaveReqVO {
            @NotNull private Long id;
            @Size(max = 30) private String name;
            private List<Long> roleIds;
        }
        """,
    PKG + "common/CommonResult.java": """\
        package cn.shop.common;
        public class CommonResult<T> { private Integer code; private T data; private String msg; }
        """,
}


# Enough records, with imports enough, that a save takes a while.
MANY = {
    PKG + f"model/Model{k}.java": "package cn.shop.model;\n"
    + "".join(f"import cn.shop.dep{j}.Type{j};\n" for j in range(30)) + f"public class Model{k} {{ }}\n"
    for k in range(300)
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return write_tree(tmp_path_factory.mktemp("records") / "repo", {**FILES, **MANY})


def _wrapper():
    return belquin.WrapperSchema("CommonResult", "a.CommonResult", "CommonResult.java", fields={"code": "Integer"},
                                 code_field="code", warnings=["w"])


# Every record type, as the host makes it and as the core hands it over.
RECORDS = {
    "ClassRecord": lambda tree: gildrow.ClassRecord("X", "a.X", "X.java", "class", "a", imports=["b.*"]),
    "Gildrow": lambda tree: gildrow.Gildrow(by_simple={"X": [gildrow.ClassRecord("X", "a.X", "X.java", "class", "a")]}),
    "Gildrow built": lambda tree: gildrow.build_gildrow(tree),
    "PathParam": lambda tree: mardeck.PathParam("id", "Long", 0),
    "RequestBodyInfo": lambda tree: mardeck.RequestBodyInfo("A", "A", ["Add"]),
    "ControllerEndpoint": lambda tree: mardeck.ControllerEndpoint(
        "GET", "/a/{id}", "/a/{*}", "A.java", "A", "get", path_params=[mardeck.PathParam("id", "Long", 0)],
        request_body=mardeck.RequestBodyInfo("B", "B"), warnings=["w"]),
    "ControllerEndpoint scanned": lambda tree: mardeck.scan_repo(tree)[0],
    "ErrorCodeEntry": lambda tree: ombrith.ErrorCodeEntry("X", 1, "m", "X.java", "a.X"),
    "ErrorCodeIndex": lambda tree: ombrith.ErrorCodeIndex(by_name={"X": ombrith.ErrorCodeEntry("X", 1, "m", "f", "a.X")}),
    "ErrorCodeIndex built": lambda tree: ombrith.build_error_code_index(tree),
    "AuditFields": lambda tree: istrova.AuditFields(["creator"], {"creator": "BaseDO"}),
    "FieldSchema": lambda tree: skelbin.FieldSchema("Object", nested={"id": skelbin.FieldSchema("Long")},
                                                    required_groups=["Add"], enum_values=["A"]),
    "DtoSchema": lambda tree: skelbin.resolve_dto("UserSaveReqVO", tree, gildrow.build_gildrow(tree)),
    "WrapperSchema": lambda tree: _wrapper(),
    "ResponseInfo": lambda tree: belquin.ResponseInfo(_wrapper(), "Long", "Long", warnings=["w"]),
}


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))],
                         ids=["copy", "deepcopy", "pickle"])
@pytest.mark.parametrize("make", RECORDS.values(), ids=RECORDS.keys())
def test_every_record_copies_and_pickles_as_a_dataclass(tree, make, copier):
    record = make(tree)
    twin = copier(record)
    assert type(twin) is type(record) and twin is not record
    assert twin == record and repr(twin) == repr(record)
    # As a dataclass: a copy shares its fields' objects, a deep copy or a pickle has its own.
    fields, copied = record.__reduce__()[1], twin.__reduce__()[1]
    for mine, theirs in zip(fields, copied):
        if isinstance(mine, (list, dict)) and mine:
            assert (theirs is mine) == (copier is copy.copy)


class _Holder:
    """A plain object in the cycle, so that a weak reference shows the cycle freed."""


@pytest.mark.parametrize("make, close", [
    (RECORDS["ClassRecord"], lambda r, h: r.imports.append(h)),
    (RECORDS["Gildrow built"], lambda g, h: next(iter(g.by_fqn.values())).imports.append(h)),
    (RECORDS["ControllerEndpoint scanned"], lambda e, h: e.path_params.append(h)),
    (RECORDS["ErrorCodeIndex built"], lambda i, h: i.by_name.__setitem__("H", h)),
    (RECORDS["FieldSchema"], lambda f, h: f.nested.__setitem__("h", h)),
    (RECORDS["ResponseInfo"], lambda r, h: r.wrapper.warnings.append(h)),
], ids=["ClassRecord", "Gildrow", "ControllerEndpoint", "ErrorCodeIndex", "FieldSchema", "ResponseInfo"])
def test_a_record_nothing_reaches_is_freed_cycles_included(tree, make, close):
    record, holder = make(tree), _Holder()
    holder.record = record
    close(record, holder)  # a value of the wrong kind, reaching back to the record
    gone = weakref.ref(holder)
    del record, holder
    gc.collect()
    assert gone() is None
    # Nothing of it stays behind to refuse later calls.
    gildrow.save_index(gildrow.Gildrow(by_simple={"X": [RECORDS["ClassRecord"](tree)]}), os.devnull)
    mardeck.save_index([RECORDS["ControllerEndpoint"](tree)], os.devnull)


def test_saves_and_scans_stay_whole_while_other_threads_change_records(tree, tmp_path):
    index = gildrow.build_gildrow(tree)
    untouched = gildrow.build_gildrow(tree)  # scanned in place while a reader takes it over
    codes = ombrith.build_error_code_index(tree)
    endpoints = mardeck.scan_repo(tree)
    controller = index.find("UserController")[0]
    records = [r for rs in index.by_simple.values() for r in rs]
    first = {id(r): list(r.imports) for r in records}
    known = {i for r in records for i in r.imports} | {"x.Added", "x.Assigned"}
    stop, failures = threading.Event(), []

    def loop(body):
        def run():
            try:
                while not stop.is_set():
                    body()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                failures.append(e)
        return threading.Thread(target=run)

    def read_and_compare():
        for r in records:
            repr(r)
            assert r == r and r != records[0] or r is records[0]
            copy.copy(r) == r  # noqa: B015 - the assigner may replace the list in between
            index.find(r.simple_name, list(r.imports), r.package)
        untouched.by_simple  # noqa: B018

    def append():
        for r in records:
            if r.imports[-1:] == ["x.Added"]:
                r.imports.pop()
            else:
                r.imports.append("x.Added")
            index.find(r.simple_name)
        for e in endpoints:
            e.warnings.append("added")
            del e.warnings[3:]

    def assign():
        for r in records:
            # A new list each time: a save that read the old one must not see it freed.
            r.imports = first[id(r)] + ["x.Assigned"] if r.imports[-1:] != ["x.Assigned"] else list(first[id(r)])
            assert r == r
        for e in endpoints:
            e.warnings = ["assigned"]

    threads = [loop(read_and_compare), loop(append), loop(assign)]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in threads:
            t.start()
        for k in range(60):
            path = tmp_path / f"gildrow{k % 2}.json"
            gildrow.save_index(index, path)
            for r in (r for rs in gildrow.load_index(path).by_simple.values() for r in rs):
                assert set(r.imports) <= known
            path = tmp_path / f"mardeck{k % 2}.json"
            mardeck.save_index(endpoints, path)
            assert {w for e in mardeck.load_index(path) for w in e.warnings} <= {"added", "assigned"}
            for idx in (index, untouched):
                assert skelbin.resolve_dto("UserSaveReqVO", tree, idx).fields.keys() == {"id", "name", "roleIds"}
                found = ombrith.collect_endpoint_ombrith(controller, "create", tree, idx, codes)
                assert [e.code for e in found.resolved_entries] == [1001, 1002]
    finally:
        stop.set()
        for t in threads:
            t.join()
        sys.setswitchinterval(switch)
    assert failures == []
    # Once the threads stopped, a saved file holds what the records hold.
    gildrow.save_index(index, tmp_path / "last.json")
    assert gildrow.load_index(tmp_path / "last.json") == index
    mardeck.save_index(endpoints, tmp_path / "last-mardeck.json")
    assert mardeck.load_index(tmp_path / "last-mardeck.json") == endpoints


def test_an_index_python_has_not_read_hands_back_copies_and_then_its_own_objects(tree, tmp_path):
    index, codes = gildrow.build_gildrow(tree), ombrith.build_error_code_index(tree)
    impl = ombrith._find_service_impl("UserService", index)
    impl.fqn = "changed"
    controller = gildrow.build_gildrow(tree).find("UserController")[0]
    entry = ombrith.collect_endpoint_ombrith(controller, "create", tree, index, codes).resolved_entries[0]
    entry.code = 0
    # The native maps, read in place by other calls, never changed.
    gildrow.save_index(index, tmp_path / "g.json")
    assert "changed" not in (tmp_path / "g.json").read_text(encoding="utf-8")
    again = ombrith.collect_endpoint_ombrith(controller, "create", tree, index, codes).resolved_entries
    assert [e.code for e in again] == [1001, 1002]
    # Once Python read the dictionary, its own entry objects come back.
    assert again[0] is not codes.by_name["USER_EXISTS"]
    assert ombrith.collect_endpoint_ombrith(controller, "create", tree, index, codes).resolved_entries[0] \
        is codes.by_name["USER_EXISTS"]


def test_a_lookup_in_a_host_owned_index_reads_the_picked_records_own_imports(tmp_path):
    # Two types per simple name: each lookup is decided by the importing file,
    # and the picked record's imports, as Python holds them now, decide the next.
    root = write_tree(tmp_path / "repo", {
        PKG + "a/ReqVO.java": "package a;\nimport b.Item;\npublic class ReqVO { private Item item; }\n",
        PKG + "b/Item.java": "package b;\nimport c.Kind;\npublic class Item { private Kind kind; }\n",
        PKG + "x/Item.java": "package x;\nimport d.Kind;\npublic class Item { private Kind other; }\n",
        PKG + "c/Kind.java": "package c;\npublic enum Kind { ON, OFF }\n",
        PKG + "d/Kind.java": "package d;\npublic enum Kind { UP }\n",
    })
    index = gildrow.build_gildrow(root)
    items = index.by_simple["Item"]  # the host owns the index from here on
    kinds = lambda: skelbin.resolve_dto("ReqVO", root, index).fields["item"].nested["kind"].enum_values  # noqa: E731
    assert kinds() == ["ON", "OFF"]
    picked = next(r for r in items if r.fqn == "b.Item")
    picked.imports.append("d.Kind")
    picked.imports.remove("c.Kind")
    assert kinds() == ["UP"]
    items.remove(picked)  # the one left serves, whatever the import says
    assert list(skelbin.resolve_dto("ReqVO", root, index).fields["item"].nested) == ["other"]


class _Note:
    """A user attribute's value that is not a container of ours."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, _Note) and other.text == self.text


class _Subclassed(gildrow.ClassRecord):
    """A user's subclass of a record, as a dataclass's subclass would be."""


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))],
                         ids=["copy", "deepcopy", "pickle"])
@pytest.mark.parametrize("make", [*RECORDS.values(), lambda tree: _Subclassed("X", "a.X", "X.java", "class", "a")],
                         ids=[*RECORDS.keys(), "subclass"])
def test_attributes_set_on_a_record_survive_copies_and_pickles(tree, make, copier):
    record = make(tree)
    record.note, record._mine = _Note("kept"), ["a", record]
    twin = copier(record)
    assert twin == record and type(twin) is type(record)
    assert twin.note == _Note("kept") and twin._mine[0] == "a"
    # As a dataclass's own __dict__ is copied: shared by a copy, a new object in a deep copy or pickle.
    assert (twin.note is record.note) == (copier is copy.copy)
    assert twin._mine[1] is (record if copier is copy.copy else twin)


def test_an_index_copies_its_user_attributes_but_not_its_declarations(tree, tmp_path):
    codes = ombrith.build_error_code_index(tree)
    codes.by_name  # noqa: B018 - the host owns it now, with the declarations behind it
    codes.origin = "scan"
    twin = copy.deepcopy(codes)
    assert twin.origin == "scan" and twin == codes
    # A dictionary Python made has no declarations: the copy saves from its maps alone, as one made by hand.
    ombrith.save_error_dict(twin, tmp_path / "twin.json")
    ombrith.save_error_dict(ombrith.ErrorCodeIndex(dict(codes.by_name), dict(codes.by_code)), tmp_path / "hand.json")
    assert (tmp_path / "twin.json").read_bytes() == (tmp_path / "hand.json").read_bytes()


# Subclasses of two record classes that one module both reads (skelbin reads a
# ClassRecord and a FieldSchema), made and freed in turn: a freed class's memory
# goes to the next one. Each time an in-place edit must reach the core.
SUBCLASSES_IN_TURN = r"""
import gc, sys
from zorvat.analyzer.backend_enrich import gildrow, skelbin
root = sys.argv[1]
for k in range(int(sys.argv[2])):
    class Record(gildrow.ClassRecord):
        pass
    r = Record("Kind", "a.Kind", "Kind.java", "enum", "a")
    r.imports.append("b.Other")
    r.extra = k
    assert skelbin._resolve_enum_values(r, root) == ["ON", "OFF"]
    gildrow.save_index(gildrow.Gildrow({"Kind": [r]}), root + "/index.json")
    assert gildrow.load_index(root + "/index.json").by_simple["Kind"][0].imports == ["b.Other"], k
    del Record, r
    gc.collect()
    class Field(skelbin.FieldSchema):
        pass
    f = Field("Object", nested={})
    f.nested["id"] = skelbin.FieldSchema("Long")
    f.required_groups.append("Add")
    f.extra = k
    d = skelbin.schema_to_dict(f)
    assert list(d["nested"]) == ["id"] and d["required_groups"] == ["Add"], (k, d)
    del Field, f
    gc.collect()
print("ok")
"""


def test_record_subclasses_made_and_freed_in_turn_keep_their_edits(tmp_path):
    root = write_tree(tmp_path / "repo", {"Kind.java": "package a;\npublic enum Kind { ON, OFF }\n"})
    # The debug allocator fills freed memory, so a table kept for a freed class shows.
    done = subprocess.run([sys.executable, "-c", SUBCLASSES_IN_TURN, str(root), "150"], capture_output=True,
                          text=True, timeout=300, env={**os.environ, "PYTHONMALLOC": "debug"})
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


@pytest.fixture
def collecting_often():
    with take_over.collecting_often():
        yield


def _many_codes():
    entries = [ombrith.ErrorCodeEntry(f"E{k}", 1000 + k, "m", "C.java", "a.C") for k in range(300)]
    return ombrith.ErrorCodeIndex({e.name: e for e in entries}, {e.code: e for e in entries})


def _loaded(save, load, what, saved_field):
    """Fresh objects each round (an index loaded from its cache file: its maps native until the first
    read), and what of it reaches a saved file."""
    def setup(tree, tmp_path):
        save(what(tree), tmp_path / "index.json")
        return lambda: load(tmp_path / "index.json")

    def kept(index, tmp_path):
        save(index, tmp_path / "saved.json")
        return set(getattr(load(tmp_path / "saved.json"), saved_field))
    return setup, kept


def _fresh_endpoint(tree, tmp_path):
    def fresh():  # its path_params a list of records the first read makes
        params = tuple(mardeck.PathParam(f"p{k}", "Long", k) for k in range(300))
        endpoint = mardeck.ControllerEndpoint("GET", "/a", "/a", "A.java", "A", "get", path_params=params)
        endpoint.__dict__  # noqa: B018 - made before the threads meet it
        return endpoint
    return fresh


def _endpoint_kept(endpoint, tmp_path):
    mardeck.save_index([endpoint], tmp_path / "saved.json")
    return {p.name for p in mardeck.load_index(tmp_path / "saved.json")[0].path_params}


@pytest.mark.parametrize("setup, kept, field, add", [
    (*_loaded(gildrow.save_index, gildrow.load_index, gildrow.build_gildrow, "by_simple"), "by_simple",
     lambda m, k: m.setdefault(f"T{k}", []).append(gildrow.ClassRecord(f"T{k}", f"t.T{k}", "T.java", "class", "t"))),
    (*_loaded(ombrith.save_error_dict, ombrith.load_error_dict, lambda tree: _many_codes(), "by_name"), "by_name",
     lambda m, k: m.__setitem__(f"T{k}", ombrith.ErrorCodeEntry(f"T{k}", 9000 + k, "m", "T.java", "t.C"))),
    (_fresh_endpoint, _endpoint_kept, "path_params",
     lambda params, k: params.append(mardeck.PathParam(f"T{k}", "Long", 0))),
], ids=["gildrow", "ombrith", "list field"])
def test_two_threads_reading_fresh_maps_first_get_the_same_own_ones(tree, tmp_path, collecting_often, setup, kept,
                                                                    field, add):
    fresh = setup(tree, tmp_path)
    for _ in range(60):
        obj = fresh()
        got, own = take_over.read_by_two_threads(obj, field, add)
        assert got[0] is own and got[1] is own
        assert {"T0", "T1"} <= kept(obj, tmp_path)


def _scanned(tree, tmp_path):
    return lambda: mardeck.scan_repo(tree)[0]


def _loaded_endpoint(tree, tmp_path):
    mardeck.save_index(mardeck.scan_repo(tree), tmp_path / "endpoints.json")
    return lambda: mardeck.load_index(tmp_path / "endpoints.json")[0]


def _resolved(tree, tmp_path):
    index = gildrow.build_gildrow(tree)
    return lambda: skelbin.resolve_dto("UserSaveReqVO", tree, index)


@pytest.mark.parametrize("fresh", [_scanned, _loaded_endpoint, _resolved], ids=["scan_repo", "load_index", "resolve_dto"])
def test_two_threads_reading_a_list_field_of_a_record_the_core_made_share_one_list(tree, tmp_path, fresh):
    # The record has no attribute dictionary yet: the first read of a field makes
    # it, in either thread, while the collector (run at every allocation) lets
    # the lock go. Unmended, 15 rounds in 1,000 lost a thread's change.
    make = fresh(tree, tmp_path)
    with take_over.collecting_often(every=1):
        _rounds_share_one_list(make)


def _rounds_share_one_list(make):
    for _ in range(400):
        rec = make()
        got, own = take_over.read_by_two_threads(rec, "warnings", lambda lst, k: lst.append(f"T{k}"))
        assert got[0] is own and got[1] is own
        assert {"T0", "T1"} <= set(own)
