"""The error-code dictionary and the error codes of one endpoint."""

import json
import warnings

import pytest

from helpers.args import raises_none_for
from helpers.java_tree import write_tree
from zorvat.analyzer.backend_enrich import gildrow, ombrith
from zorvat.analyzer.backend_enrich.ombrith import ErrorCodeEntry, ErrorCodeIndex

ENUMS = "src/main/java/cn/shop/module/system/enums/"

CONSTANTS = r"""
    package cn.shop.module.system.enums;

    public interface ErrorCodeConstants {
        ErrorCode USER_NOT_EXISTS = new ErrorCode(1_002_003_000, "用户不存在");
        ErrorCode USER_EXISTS = new ErrorCode(1002003001, "say \"hi\"\\n\t\u0041");
        public static final ErrorCode NEGATIVE = new ErrorCode(-7, "neg");
        ErrorCode LEADING_ZERO = new ErrorCode(007, "zero");
        ErrorCode GROUPED__TWICE = new ErrorCode(1__000, "double underscore");
        // ErrorCode COMMENTED = new ErrorCode(3, "in a comment");
        ErrorCode lowerCase = new ErrorCode(4, "lower");
        ErrorCode A = new ErrorCode(5, "one letter");
        ErrorCode THIRD_ARG = new ErrorCode(6, "x", true);
        ErrorCode HEX = new ErrorCode(0x10, "hex");
        ErrorCode LONG_SUFFIX = new ErrorCode(8L, "suffix");
        ErrorCode TRAILING_UNDERSCORE = new ErrorCode(9_, "not java");
        ErrorCode DUPLICATE_CODE = new ErrorCode(1_002_003_000, "same code as USER_NOT_EXISTS");
    }
"""

ENUM_FILE = """
    package cn.shop.module.pay.enums;

    public enum PayErrorCode implements IErrorCode {
        ORDER_NOT_FOUND(1_007_001_000, "支付单不存在"),
        ORDER_CLOSED(1007001001, "已关闭");
        private static final ErrorCode AFTER = new ErrorCode(1007001999, "constant after");
        PayErrorCode(int code, String msg) { }
    }
"""


@pytest.fixture
def repo(tmp_path):
    return write_tree(
        tmp_path / "repo",
        {
            ENUMS + "ErrorCodeConstants.java": CONSTANTS,
            "src/main/java/cn/shop/module/pay/enums/PayErrorCode.java": ENUM_FILE,
            "src/main/java/cn/shop/NoImplements.java": """
                public enum Status { GHOST_ERROR(1, "ErrorCode-like but no interface"); }
            """,
            "src/main/java/cn/shop/FooErrorCode.java": "class FooErrorCode { /* new ErrorCode(1, \"x\") */ }",
            "src/main/java/NoPackageErrCode.java": 'class X { static final ErrCodes E = null; ErrorCode NO_PACKAGE = new ErrorCode(42, "np"); }',
        },
    )


def test_build_dictionary(repo):
    index = ombrith.build_error_code_index(repo)
    # files come in the walk's order
    assert sorted(index.by_name) == sorted([
        "USER_NOT_EXISTS", "USER_EXISTS", "NEGATIVE", "LEADING_ZERO", "GROUPED__TWICE",
        "DUPLICATE_CODE", "AFTER", "ORDER_NOT_FOUND", "ORDER_CLOSED", "NO_PACKAGE",
    ])
    system = [n for n in index.by_name if index.by_name[n].fqn.endswith("ErrorCodeConstants")]
    assert system[:2] == ["USER_NOT_EXISTS", "USER_EXISTS"]
    user = index.by_name["USER_NOT_EXISTS"]
    assert user == ErrorCodeEntry("USER_NOT_EXISTS", 1002003000, "用户不存在",
                                  ENUMS + "ErrorCodeConstants.java", "cn.shop.module.system.enums.ErrorCodeConstants")
    assert index.by_name["USER_EXISTS"].message == 'say "hi"\\n\t\\u0041'
    assert (index.by_name["NEGATIVE"].code, index.by_name["LEADING_ZERO"].code) == (-7, 7)
    assert index.by_name["GROUPED__TWICE"].code == 1000
    # one object in both maps; the first declaration of a code wins it
    assert index.by_code[1002003000] is user
    assert index.by_name["DUPLICATE_CODE"].code == 1002003000
    # constants of a file before its enum constants
    pay = [n for n in index.by_name if index.by_name[n].fqn == "cn.shop.module.pay.enums.PayErrorCode"]
    assert pay == ["AFTER", "ORDER_NOT_FOUND", "ORDER_CLOSED"]
    assert index.by_name["ORDER_NOT_FOUND"].code == 1007001000
    assert index.by_name["NO_PACKAGE"].fqn == "NoPackageErrCode"
    assert index.by_code.get(1) is None and 1 not in index.by_code


def test_missing_repository_gives_an_empty_dictionary(tmp_path):
    assert ombrith.build_error_code_index(tmp_path / "nowhere") == ErrorCodeIndex()
    assert ombrith.build_error_code_index(tmp_path, ["missing"]) == ErrorCodeIndex()


def test_module_roots_outside_the_repository_are_skipped_with_a_warning(repo, tmp_path):
    write_tree(tmp_path / "outside", {"OutErrorCode.java": 'class O { ErrorCode OUTSIDE = new ErrorCode(99, "o"); }'})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        index = ombrith.build_error_code_index(repo, ["../outside", str(tmp_path / "outside"), "src/main/java/cn/shop/module/pay"])
    assert [str(w.message) for w in caught] == [
        "module root '../outside' leads outside the repository; skipped",
        f"module root '{tmp_path / 'outside'}' is an absolute path; module roots are relative to the repository; skipped",
    ]
    assert list(index.by_name) == ["AFTER", "ORDER_NOT_FOUND", "ORDER_CLOSED"]


def entry(name, code):
    return ErrorCodeEntry(name, code, f"{name} {code}", "E.java", "E")


def built(*decls):
    """The index that a build meeting these declarations in this order makes."""
    index = ErrorCodeIndex()
    for name, code in decls:
        e = entry(name, code)
        index.by_name.setdefault(name, e)
        if code not in index.by_code:
            index.by_code[code] = e
    return index


@pytest.mark.parametrize(
    "decls",
    [
        [("X", 1), ("X", 2), ("Y", 2)],
        [("X", 1), ("X", 3)],
        [("A", 5), ("X", 5), ("X", 7)],
        [("A", 1), ("B", 2), ("C", 1), ("A", 3), ("D", 3)],
        [],
    ],
)
def test_dictionary_round_trip_keeps_both_maps(tmp_path, decls):
    index = built(*decls)
    path = tmp_path / "d" / "dict.json"
    ombrith.save_error_dict(index, path)
    loaded = ombrith.load_error_dict(path)
    assert loaded == index
    assert list(loaded.by_name) == list(index.by_name) and list(loaded.by_code) == list(index.by_code)
    doc = json.loads(path.read_text(encoding="utf-8"))
    assert list(doc) == ["schema", "entries"] and doc["schema"] == "error_code_dict/1"
    # the entries of by_name come in by_name's order
    names = [e["name"] for e in doc["entries"]]
    firsts = [n for i, n in enumerate(names) if n not in names[:i]]
    assert firsts == list(index.by_name)


def test_dictionary_file_layout(tmp_path, repo):
    index = ombrith.build_error_code_index(repo)
    path = tmp_path / "dict.json"
    ombrith.save_error_dict(index, str(path))
    text = path.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    assert list(doc["entries"][0]) == ["name", "code", "message", "file", "fqn"]
    assert "用户不存在" in text
    assert ombrith.load_error_dict(path) == index


@pytest.mark.parametrize(
    "content, expected",
    [
        ({"schema": "error_code_dict/2", "entries": []}, None),
        ({"entries": []}, None),
        ('{"schema": ', None),
        ({"schema": "error_code_dict/1"}, ErrorCodeIndex()),
    ],
)
def test_dictionary_files_that_give_nothing(tmp_path, content, expected):
    path = tmp_path / "d.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    assert ombrith.load_error_dict(path) == expected
    assert ombrith.load_error_dict(tmp_path / "missing.json") is None


@pytest.mark.parametrize(
    "content",
    [
        [],
        {"schema": "error_code_dict/1", "entries": {}},
        {"schema": "error_code_dict/1", "entries": [{"name": "X", "code": 1, "message": "", "file": ""}]},
        {"schema": "error_code_dict/1",
         "entries": [{"name": "X", "code": 1, "message": "", "file": "", "fqn": "", "extra": 1}]},
    ],
)
def test_dictionary_files_of_another_shape_fail(tmp_path, content):
    path = tmp_path / "d.json"
    path.write_text(json.dumps(content), encoding="utf-8")
    with pytest.raises(TypeError):
        ombrith.load_error_dict(path)
    path.write_bytes(b'{"schema": "error_code_dict/1", "\xfe": 1}')
    with pytest.raises(ValueError, match="utf-8"):
        ombrith.load_error_dict(path)


@pytest.mark.parametrize(
    "raw, decoded",
    [
        (r"a\nb", "a\nb"),
        (r"\t\r", "\t\r"),
        (r"say \"hi\"", 'say "hi"'),
        (r"back\\slash", "back\\slash"),
        (r"\\n", "\\n"),
        (r"\\\n", "\\\n"),
        (r"\u0041\'\0", r"\u0041\'\0"),
        ("trailing\\", "trailing\\"),
    ],
)
def test_decode_string_escapes(raw, decoded):
    assert ombrith._decode_string_escapes(raw) == decoded


def test_file_fqn_prefix():
    assert ombrith._file_fqn_prefix("package a.b;\nclass X {}", "/r/a/b/X.java") == "a.b.X"
    assert ombrith._file_fqn_prefix("class X {}", "X.java") == "X"
    assert ombrith._file_fqn_prefix("  package a.b ;", "x/Y.tar.java") == "a.b.Y.tar"


def test_value_classes():
    index = ErrorCodeIndex()
    e = entry("X", 1)
    index.by_name["X"] = e
    index.by_code[1] = e
    e.message = "changed"
    assert index.by_code[1].message == "changed" and index.by_name["X"] is index.by_code[1]
    assert index == ErrorCodeIndex(by_name={"X": e}, by_code={1: e})
    assert index != ErrorCodeIndex(by_name={"X": e})
    assert index.by_code == {1: e} and list(index.by_code.items()) == [(1, e)]
    assert repr(ErrorCodeIndex()) == "ErrorCodeIndex(by_name={}, by_code={})"
    with pytest.raises(KeyError):
        index.by_code["1"]
    # the dict idioms of the build's own rule ("unless that code is there already")
    y = entry("Y", 1)
    assert index.by_code.setdefault(1, y) is not y and index.by_code.setdefault(2, y).name == "Y"
    index.by_code.update({3: y})
    index.by_name.update(Y=y)
    assert list(index.by_code) == [1, 2, 3] and list(index.by_name) == ["X", "Y"]
    assert index.by_code.pop(9, None) is None and index.by_name.pop("Z", 0) == 0
    with pytest.raises(TypeError):
        ErrorCodeEntry("X", "1", "m", "f", "q")


# ---- the codes of one endpoint ---------------------------------------------------------

CTRL = "src/main/java/cn/shop/module/system/controller/"
SVC = "src/main/java/cn/shop/module/system/service/"

CONTROLLER = """
    package cn.shop.module.system.controller;

    @RestController
    public class UserController {
        @Resource
        private UserService userService;
        @Autowired protected RoleManager roleManager;
        private final DeptService deptService;
        final PostService postService;
        @Resource(name = "other")
        private MenuService menuService;
        private OrderService helperThing;

        public UserController(DeptService d) { deptService = d; }

        private void warmUp() { createUser(null); }

        @PostMapping("/create")
        public CommonResult<Long> createUser(@RequestBody Req req) throws Exception {
            if (req == null) throw exception(BAD_REQUEST);
            if (req.x) throw new ServiceException(USER_EXISTS, "msg");
            throw ServiceExceptionUtil.exception(QUALIFIED_FACTORY);
            throw new ServiceException(ErrorCodeConstants.QUALIFIED);
            userService.validate(req);
            userService.validate(req);
            roleManager.check(req);
            deptService.load(1);
            postService.count();
            menuService.list();
            return success(userService.create(req));
        }

        @GetMapping("/many")
        public CommonResult<Void> many() {
            throw exception(E1); throw exception(E2); throw exception(E3); throw exception(E4); throw exception(E5);
        }

        @GetMapping("/four")
        public CommonResult<Void> four() {
            throw exception(E1); throw exception(E2); throw exception(E3); throw exception(E4);
        }

        public abstract void bodiless();
    }
"""


@pytest.fixture
def endpoint_repo(tmp_path):
    files = {
        CTRL + "UserController.java": CONTROLLER,
        SVC + "UserService.java": "public interface UserService { void validate(Req r); Long create(Req r); }",
        SVC + "UserServiceImpl.java": """
            public class UserServiceImpl implements UserService {
                @Override
                public void validate(Req r) {
                    if (r == null) throw exception(USER_EXISTS);
                    throw exception(NOT_IN_DICT);
                    otherService.deeper();
                }
                public Long create(Req r) { throw new BizException(USER_NOT_EXISTS); }
            }
        """,
        SVC + "RoleManager.java": """
            public class RoleManager {
                public void check(Req r) { throw exception1(ROLE_DENIED, r); }
            }
        """,
        SVC + "DeptService.java": "public interface DeptService { Dept load(long id); }",
        SVC + "PostService.java": "public class PostService { public int count() { throw exception(POST_GONE); } }",
        SVC + "MenuServiceImpl.java": "public class MenuServiceImpl { public void list() { throw exception(MENU_GONE); } }",
        ENUMS + "ErrorCodeConstants.java": "\n".join(
            ["public interface ErrorCodeConstants {"]
            + [f'    ErrorCode {n} = new ErrorCode({i}, "{n}");' for i, n in enumerate(
                ["USER_EXISTS", "USER_NOT_EXISTS", "BAD_REQUEST", "ROLE_DENIED", "POST_GONE", "MENU_GONE",
                 "E1", "E2", "E3", "E4", "E5"], start=1)]
            + ["}"]
        ),
    }
    return write_tree(tmp_path / "repo", files)


def collect(repo, method):
    g = gildrow.build_gildrow(repo)
    controller, _ = g.find("UserController")
    return ombrith.collect_endpoint_ombrith(controller, method, str(repo), g, ombrith.build_error_code_index(repo))


def test_collect_codes_one_hop_into_services(endpoint_repo):
    resolved, unresolved, warns = collect(endpoint_repo, "createUser")
    assert [e.name for e in resolved] == ["BAD_REQUEST", "ROLE_DENIED", "USER_EXISTS", "USER_NOT_EXISTS"]
    # A constant named through its class counts as thrown too.
    assert unresolved == ["NOT_IN_DICT", "QUALIFIED"]
    assert warns == []
    assert resolved[0].code == 3


@pytest.mark.parametrize("imports, code", [
    (["import static b.ErrorCodeConstants.*;", "import c.ErrorCodeConstants;"], 2),
    (["import c.ErrorCodeConstants;", "import static b.ErrorCodeConstants.*;"], 2),
    (["import static b.ErrorCodeConstants.*;"], 1),
    (["import static b.ErrorCodeConstants.USER_NOT_EXISTS;", "import c.ErrorCodeConstants;"], 2),
])
def test_a_single_type_import_names_the_constants_class(tmp_path, imports, code):
    # Java: `import c.ErrorCodeConstants;` names the class; a static import on demand imports b's members.
    constants = "package {0};\npublic interface ErrorCodeConstants {{ ErrorCode USER_NOT_EXISTS = new ErrorCode({1}, \"x\"); }}"
    repo = write_tree(tmp_path / "repo", {
        "b/ErrorCodeConstants.java": constants.format("b", 1),
        "c/ErrorCodeConstants.java": constants.format("c", 2),
        "d/UserController.java": "package d;\n" + "\n".join(imports) + """
            public class UserController {
                public void get() { throw exception(ErrorCodeConstants.USER_NOT_EXISTS); }
            }
        """,
    })
    g = gildrow.build_gildrow(repo)
    resolved, unresolved, _ = ombrith.collect_endpoint_ombrith(g.find("UserController")[0], "get", repo, g,
                                                               ombrith.build_error_code_index(repo))
    assert [e.code for e in resolved] == [code] and unresolved == []


def test_collect_warns_from_five_codes_on(endpoint_repo):
    many = collect(endpoint_repo, "many")
    assert len(many.resolved_entries) == 5
    assert many.warnings == ["endpoint UserController.many resolved to 5 possible error codes — review manually before locking in"]
    assert collect(endpoint_repo, "four").warnings == []


def test_collect_without_a_method_body(endpoint_repo):
    for method in ["missing", "bodiless"]:
        assert collect(endpoint_repo, method) == ([], [], [f"could not locate method body for UserController.{method}"])


def test_collect_reports_an_unreadable_controller(endpoint_repo):
    g = gildrow.build_gildrow(endpoint_repo)
    controller, _ = g.find("UserController")
    (endpoint_repo / controller.file).unlink()
    with pytest.raises(FileNotFoundError):
        ombrith.collect_endpoint_ombrith(controller, "createUser", endpoint_repo, g, ErrorCodeIndex())
    with pytest.raises(TypeError):
        ombrith.collect_endpoint_ombrith(controller, 1, endpoint_repo, g, ErrorCodeIndex())


@pytest.mark.parametrize(
    "text, body",
    [
        ("void a() { b(); } void b() { x; }", " x; "),
        ("b(); void b() throws A, B { y; }", " y; "),
        ("abstract void b(); void b(int i) { z; } void b() { w; }", " z; "),
        ("void ab() { no; } void b () {yes}", "yes"),
        ("void b() ;", None),
        ("x = b(1) + 2;", None),
        ("void b( { }", None),
    ],
)
def test_find_method_body(text, body):
    assert ombrith._find_method_body(text, "b") == body


def test_service_fields_and_impls(endpoint_repo):
    text = (endpoint_repo / CTRL / "UserController.java").read_text(encoding="utf-8")
    assert ombrith._collect_service_fields(text) == {
        "userService": "UserService", "roleManager": "RoleManager", "deptService": "DeptService",
    }
    g = gildrow.build_gildrow(endpoint_repo)
    assert ombrith._find_service_impl("UserService", g).simple_name == "UserServiceImpl"
    assert ombrith._find_service_impl("PostService", g).simple_name == "PostService"
    assert ombrith._find_service_impl("DeptService", g) is None
    assert ombrith._find_service_impl("Nothing", g) is None


# ---- against plain readings of the rules, over a generated back end ---------------------

import os  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

from zorvat.analyzer.backend_enrich import mardeck, ostrel  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))
import gen_java_tree  # noqa: E402


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    root = tmp_path_factory.mktemp("gen") / "repo"
    gen_java_tree.generate(root, resources=40, seed=3)
    return root


def _ref_dictionary(root):
    by_name, by_code = {}, {}
    for path in ostrel.iter_java_files(root):
        text = ostrel.strip_comments(ostrel.read_text(path))
        if "ErrorCode" not in text and "errcode" not in text.lower() and "ErrorCode" not in path.name:
            continue
        rel, fqn = os.path.relpath(path, root), ombrith._file_fqn_prefix(text, path)
        matches = list(ombrith._NEW_ERRORCODE_RE.finditer(text))
        if "implements" in text and "ErrorCode" in text:
            matches += list(ombrith._ENUM_ERRORCODE_RE.finditer(text))
        for m in matches:
            e = (m[1], int(m[2].replace("_", "")), ombrith._decode_string_escapes(m[3]), rel, fqn)
            by_name.setdefault(e[0], e)
            by_code.setdefault(e[1], e)
    return by_name, by_code


def plain(index):
    def t(e):
        return (e.name, e.code, e.message, e.file, e.fqn)
    return {k: t(v) for k, v in index.by_name.items()}, {k: t(v) for k, v in index.by_code.items()}


def test_dictionary_of_a_generated_back_end(generated):
    index = ombrith.build_error_code_index(generated)
    by_name, by_code = _ref_dictionary(generated)
    assert plain(index) == (by_name, by_code)
    assert list(index.by_name) == list(by_name) and len(by_name) > 100
    assert all(isinstance(k, int) for k in index.by_code)


def _ref_codes(root, record, method, index, error_index):
    def body_of(text, name):
        for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", text):
            close = ostrel.find_balanced(text, m.end() - 1)
            if close == -1:
                continue
            i = close + 1
            while i < len(text) and text[i] in " \t\r\n":
                i += 1
            if text.startswith("throws", i):
                i += 6
                while i < len(text) and text[i] not in "{;":
                    i += 1
            if i < len(text) and text[i] == "{":
                end = ostrel.find_balanced(text, i)
                if end != -1:
                    return text[i + 1:end]
        return None

    text = ostrel.strip_comments(ostrel.read_text(os.path.join(root, record.file)))
    body = body_of(text, method)
    if body is None:
        return [], [], [f"could not locate method body for {record.simple_name}.{method}"]
    thrown = {m[1] for m in ombrith._THROW_EXCEPTION_RE.finditer(body)}
    fields = {}
    for m in ombrith._SERVICE_FIELD_RE.finditer(text):
        fields[m[2]] = m[1]
    for m in ombrith._FINAL_SERVICE_FIELD_RE.finditer(text):
        fields.setdefault(m[2], m[1])
    seen = set()
    for m in ombrith._SERVICE_CALL_RE.finditer(body):
        if m[1] not in fields or (fields[m[1]], m[2]) in seen:
            continue
        seen.add((fields[m[1]], m[2]))
        impl, _ = index.find(fields[m[1]] + "Impl")
        if impl is None:
            impl = next((r for r in index.by_simple.get(fields[m[1]], []) if r.kind == "class"), None)
        if impl is None:
            continue
        impl_body = body_of(ostrel.strip_comments(ostrel.read_text(os.path.join(root, impl.file))), m[2])
        if impl_body is not None:
            thrown |= {t[1] for t in ombrith._THROW_EXCEPTION_RE.finditer(impl_body)}
    names = sorted(thrown)
    resolved = [error_index.by_name[n] for n in names if n in error_index.by_name]
    unresolved = [n for n in names if n not in error_index.by_name]
    warns = [] if len(resolved) < 5 else [
        f"endpoint {record.simple_name}.{method} resolved to {len(resolved)} possible error codes — review manually before locking in"]
    return resolved, unresolved, warns


def test_endpoint_codes_of_a_generated_back_end(generated):
    index = gildrow.build_gildrow(generated)
    error_index = ombrith.build_error_code_index(generated)
    records = {r.file: r for recs in index.by_simple.values() for r in recs}
    found = 0
    for ep in mardeck.scan_repo(generated):
        rec = records[ep.file]
        got = ombrith.collect_endpoint_ombrith(rec, ep.java_method, generated, index, error_index)
        assert tuple(got) == _ref_codes(str(generated), rec, ep.java_method, index, error_index)
        found += len(got.resolved_entries)
    assert found > 0


@pytest.mark.parametrize("call, arg", [
    (lambda: ombrith.build_error_code_index(None), "backend_repo"),
    (lambda: ombrith.save_error_dict(None, "dict.json"), "index"),
    (lambda: ombrith.load_error_dict(None), "cache_path"),
    (lambda: ombrith._decode_string_escapes(None), "raw"),
    (lambda: ombrith.collect_endpoint_ombrith(None, "get", ".", gildrow.Gildrow(), ErrorCodeIndex()),
     "controller_record"),
    (lambda: ombrith._find_method_body("", None), "method_name"),
    (lambda: ombrith._find_service_impl("UserService", None), "gildrow"),
    (lambda: ErrorCodeEntry("A", None, "", "", ""), "code"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
