"""The endpoint index: records, position keys, the index file, the lookup and
the controller scan over small Spring-style trees."""

import json
import os

import pytest

from helpers.args import raises_none_for
from zorvat.analyzer.backend_enrich import mardeck
from zorvat.analyzer.backend_enrich.mardeck import ControllerEndpoint, PathParam, RequestBodyInfo


def endpoint(method="GET", path="/users/{id}", **kw):
    kw.setdefault("file", "UserController.java")
    kw.setdefault("class_name", "UserController")
    kw.setdefault("java_method", "get")
    return ControllerEndpoint(method, path, mardeck.to_position_key(path), **kw)


# ---- records -------------------------------------------------------------------------


def test_records_are_mutable_values_that_change_in_place():
    ep = endpoint()
    assert (ep.permission, ep.operation_summary, ep.class_tag, ep.request_body) == (None, None, None, None)
    assert (ep.path_params, ep.return_type_raw, ep.package, ep.warnings) == ([], "", "", [])
    other = endpoint()
    ep.warnings.append("late warning")
    ep.path_params.append(PathParam("id", "Long", 0))
    ep.path_params[0].name = "userId"
    ep.request_body = RequestBodyInfo("UserReqVO", "UserReqVO")
    ep.request_body.validation_groups.append("Add")
    ep.permission = "user:read"
    assert ep.warnings == ["late warning"] and other.warnings == []
    assert ep.path_params == [PathParam(name="userId", java_type="Long", position=0)]
    assert ep.request_body == RequestBodyInfo("UserReqVO", "UserReqVO", ["Add"])
    assert ep != other
    assert repr(ep.path_params[0]) == "PathParam(name='userId', java_type='Long', position=0)"
    assert repr(endpoint()).startswith("ControllerEndpoint(http_method='GET', path_template='/users/{id}', ")
    # what a later step reads sees the change
    assert mardeck.lookup([ep], "GET", "/users/{x}").warnings == ["late warning"]


def test_list_fields_take_the_list_idioms_in_place():
    ep = endpoint(warnings=["a"])
    seen_by = mardeck.lookup([ep], "GET", "/users/{x}")
    ep.warnings += ["b", "c"]
    assert ep.warnings + ["d"] == ["a", "b", "c", "d"] and ["z"] + ep.warnings == ["z", "a", "b", "c"]
    ep.warnings.sort(key=str.upper, reverse=True)
    assert list(reversed(ep.warnings)) == ["a", "b", "c"]
    ep.warnings[1:] = ["x"]
    del ep.warnings[:1]
    ep.path_params += [PathParam("id", "Long", 0)]
    assert seen_by.warnings == ["x"] and seen_by.path_params == [PathParam("id", "Long", 0)]
    # A wrong kind is taken by the list, and refused when the core reads the field.
    ep.warnings += [1]
    with pytest.raises(TypeError, match="'warnings'"):
        mardeck.save_index([ep], os.devnull)
    ep.warnings.pop()
    ep.path_params.extend(["id"])
    with pytest.raises(TypeError, match="'path_params'"):
        mardeck.save_index([ep], os.devnull)
    ep.path_params.pop()
    assert ep.warnings == ["x"] and mardeck.lookup([ep], "GET", "/users/{x}") is ep


def test_list_fields_are_plain_lists_the_index_file_sees(tmp_path):
    path = tmp_path / "mardeck.json"
    mardeck.save_index([endpoint(warnings=["a"], request_body=RequestBodyInfo("A", "A"))], path)
    [ep] = mardeck.load_index(path)
    assert type(ep.warnings) is list and type(ep.path_params) is list
    assert type(ep.request_body.validation_groups) is list
    assert json.dumps(ep.warnings) == '["a"]' and ep.warnings is ep.warnings
    ep.warnings.append("b")
    ep.request_body.validation_groups.append("Add")
    ep.path_params.append(PathParam("id", "Long", 0))
    mardeck.save_index([ep], path)
    assert mardeck.load_index(path) == [ep]
    assert ep.warnings == ["a", "b"] and ep.request_body.validation_groups == ["Add"]
    warnings = []
    given = endpoint(warnings=warnings)
    warnings.append("w")
    mardeck.save_index([given], path)
    assert given.warnings is warnings and mardeck.load_index(path)[0].warnings == ["w"]


def test_record_arguments_are_checked():
    with pytest.raises(TypeError):
        ControllerEndpoint("GET", "/a", "/a", "A.java", "A")
    with pytest.raises(TypeError):
        ControllerEndpoint("GET", "/a", "/a", "A.java", "A", "m", path_params=["id"])
    with pytest.raises(TypeError):
        PathParam("id", "Long", "0")


# ---- position keys ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, key",
    [
        ("", ""),
        ("/", "/"),
        ("///", "/"),
        ("users/{id}", "/users/{*}"),
        ("/users/{userId}/", "/users/{*}"),
        ("/users/{user_id}", "/users/{*}"),
        ("/a/{x}{y}", "/a/{*}{*}"),
        ("/files/{name}.{ext}", "/files/{*}.{*}"),
        ("/x/{a/b}", "/x/{a/b}"),
        ("/a/{id:\\d+}", "/a/{*}"),
        ("/a/{id:\\d{3}}", "/a/{id:\\d{*}}"),
        ("{}", "/{*}"),
        ("/Users/{ID}", "/Users/{*}"),
        ("/a//", "/a"),
        ("/a//b/{订单}", "/a//b/{*}"),
    ],
)
def test_position_key(path, key):
    assert mardeck.to_position_key(path) == key


# ---- lookup ----------------------------------------------------------------------------


def test_lookup():
    first, second = endpoint(java_method="first"), endpoint(java_method="second")
    failed = ControllerEndpoint("?", "?", "?", "Broken.java", "?", "?", warnings=["scan_failed: x"])
    root = endpoint(path="")
    eps = [failed, endpoint("POST"), first, second, root]
    assert mardeck.lookup(eps, "get", "/users/{user_id}") is first
    assert mardeck.lookup(eps, "GET", "/admin-api/users/{id}") is None
    assert mardeck.lookup(eps, "GET", "?") is None
    assert mardeck.lookup(eps, "GET", "") is root
    assert mardeck.lookup(eps, "DELETE", "/users/1") is None


# ---- index file ------------------------------------------------------------------------


def test_index_round_trip(tmp_path):
    eps = [
        endpoint(
            permission="system:user:query",
            operation_summary="获得用户",
            class_tag="管理后台 - 用户",
            path_params=[PathParam("id", "Long", 0)],
            request_body=RequestBodyInfo("UserReqVO", "UserReqVO", ["Add", "Default"]),
            return_type_raw="CommonResult<UserRespVO>",
            package="cn.shop.module.system.controller.admin",
        ),
        endpoint("POST", "/users"),
        ControllerEndpoint("?", "?", "?", "Bad.java", "?", "?", warnings=["scan_failed: ValueError('x')"]),
    ]
    path = tmp_path / "deep" / "er" / "index.json"
    mardeck.save_index(eps, path)
    raw = path.read_bytes()
    assert raw.endswith(b"}\n")
    doc = json.loads(raw)
    assert list(doc) == ["schema", "endpoints"] and doc["schema"] == "mardeck/2"
    assert list(doc["endpoints"][0]) == [
        "http_method", "path_template", "position_key", "file", "class_name", "java_method", "permission",
        "operation_summary", "class_tag", "path_params", "request_body", "return_type_raw", "package", "warnings",
    ]
    assert "获得用户" in raw.decode("utf-8")
    assert raw.decode("utf-8") == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    loaded = mardeck.load_index(str(path))
    assert loaded == eps
    assert loaded[0].path_params[0] == PathParam("id", "Long", 0)

    mardeck.save_index([], path)
    assert json.loads(path.read_text())["endpoints"] == []
    assert mardeck.load_index(path) == []


def write(path, content):
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


ONE = {"http_method": "GET", "path_template": "/a", "position_key": "/a", "file": "A.java", "class_name": "A",
       "java_method": "a"}


@pytest.mark.parametrize(
    "content",
    [
        {"schema": "mardeck/1", "endpoints": []},
        {"endpoints": []},
        '{"schema": "mardeck/2", "endpoints": [',
        "",
    ],
)
def test_unusable_index_files_load_as_none(tmp_path, content):
    assert mardeck.load_index(write(tmp_path / "i.json", content)) is None


def test_index_file_edge_shapes(tmp_path):
    assert mardeck.load_index(tmp_path / "missing.json") is None
    assert mardeck.load_index(tmp_path) is None  # a directory: a read error
    assert mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2"})) == []
    body_text = dict(ONE, request_body="UserReqVO", other_ignored=None)
    del body_text["other_ignored"]
    loaded = mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2", "endpoints": [body_text], "x": 1}))
    assert loaded == [ControllerEndpoint("GET", "/a", "/a", "A.java", "A", "a")]
    no_groups = dict(ONE, request_body={"type_name": "X", "raw_type": "X"})
    assert mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2", "endpoints": [no_groups]}))[
        0
    ].request_body == RequestBodyInfo("X", "X")


@pytest.mark.parametrize(
    "content, error",
    [
        (["mardeck/2"], TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, path_params=None)]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, path_params=[1])]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [{k: v for k, v in ONE.items() if k != "file"}]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, extra=1)]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [1]}, TypeError),
    ],
)
def test_index_file_of_another_shape_fails(tmp_path, content, error):
    with pytest.raises(error):
        mardeck.load_index(write(tmp_path / "i.json", content))


@pytest.mark.parametrize("tag", ["mardeck/2", "error_code_dict/1", "audit_fields/1"])
@pytest.mark.parametrize("tail", [b'"}', b'', b'"]'])  # decoded before parsed: bad JSON too is a decoding error
def test_cache_files_that_are_not_utf8_fail_with_the_decoders_error(tmp_path, tag, tail):
    from zorvat.analyzer.backend_enrich import istrova, ombrith

    load = {"mardeck/2": mardeck.load_index, "error_code_dict/1": ombrith.load_error_dict,
            "audit_fields/1": istrova.load_audit_fields}[tag]
    data = b'{"schema": "' + tag.encode() + b'", "x": "\xe4\xb8' + tail
    path = tmp_path / "c.json"
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        load(path)
    with pytest.raises(UnicodeDecodeError) as host:
        data.decode("utf-8")
    assert str(caught.value) == str(host.value)


# ---- the controller scan ---------------------------------------------------------------

from helpers.java_tree import write_tree  # noqa: E402
from zorvat.analyzer.backend_enrich import ostrel  # noqa: E402

PKG = "src/main/java/cn/shop/module/system/controller/admin/"

USER_CONTROLLER = """
    package cn.shop.module.system.controller.admin;

    import org.springframework.web.bind.annotation.*;

    /**
     * @RestController in a comment changes nothing: @GetMapping("/commented")
     */
    @Tag(name = "管理后台 - 用户")
    @RestController
    @RequestMapping("/system/user")
    @Validated
    public class UserController {

        private static final String BASE = "/base";
        private final String brace = "{ ( ;";

        @Resource
        private AdminUserService userService;

        @PostMapping("/create")
        @Operation(summary = "新增用户")
        @PreAuthorize("@ss.hasPermission('system:user:create')")
        public CommonResult<Long> createUser(@Validated(UserSaveReqVO.Add.class) @RequestBody UserSaveReqVO reqVO) {
            return success(userService.createUser(reqVO));
        }

        @RequestMapping(value = {"/get/{id}", "/info/{id}"},
                        method = {RequestMethod.GET, RequestMethod.POST})
        @ApiOperation("获得用户")
        public CommonResult<Map<String,
                List<UserRespVO>>> getUser(
                @PathVariable("id") Long userId,
                @RequestParam(value = "a,b") String s) throws IOException, ServiceException {
            if (userId == null) { throw exception(USER_NOT_EXISTS); }
            return success(null);
        }

        @GetMapping(BASE + "/x")
        public CommonResult<Void> constantPath() { return null; }

        @DeleteMapping("delete/{userId}/role/{roleId}")
        @SaCheckPermission("system:user:delete")
        public CommonResult<Boolean> deleteRole(@PathVariable Long userId,
                                                @PathVariable(name = "roleId") Long rid) { return null; }

        private void helper() { }

        static class Nested {
            @GetMapping("/nested")
            public String nested() { return ""; }
        }
    }
"""


@pytest.fixture
def spring_tree(tmp_path):
    return write_tree(
        tmp_path / "repo",
        {
            PKG + "UserController.java": USER_CONTROLLER,
            PKG + "RoleApi.java": """
                package cn.shop.module.system.controller.admin;
                @RequestMapping("/system/role")
                public interface RoleApi {
                    @GetMapping("/list")
                    CommonResult<List<RoleVO>> list();

                    @GetMapping("/page")
                    default CommonResult<PageResult<RoleVO>> page(@Valid RolePageReqVO req) { return null; }
                }
            """,
            PKG + "NoPath.java": """
                package cn.shop.module.system.controller.admin;
                @RequestMapping("")
                public class NoPath {
                    @GetMapping("/skip")
                    public String skip() { return ""; }
                }
            """,
            "src/main/java/cn/shop/Root.java": """
                @Controller
                public class Root {
                    @GetMapping("users")
                    public String users() { return ""; }
                    @GetMapping
                    public String index() { return ""; }
                }
                package cn.shop.late;
            """,
            "src/main/java/cn/shop/Plain.java": "public class Plain { @GetMapping(\"/x\") void x() {} }",
            "src/test/java/cn/shop/TestController.java": "@RestController public class TestController {}",
        },
    )


def by_key(eps):
    return {(e.http_method, e.path_template): e for e in eps}


def test_scan_a_spring_tree(spring_tree):
    eps = mardeck.scan_repo(spring_tree)
    assert all(e.warnings == [] for e in eps)
    found = by_key(eps)
    user = [e for e in eps if e.class_name == "UserController"]
    # source order of methods; per method, HTTP methods outer and paths inner
    assert [(e.http_method, e.path_template) for e in user] == [
        ("POST", "/system/user/create"),
        ("GET", "/system/user/get/{id}"),
        ("GET", "/system/user/info/{id}"),
        ("POST", "/system/user/get/{id}"),
        ("POST", "/system/user/info/{id}"),
        ("GET", "/system/user"),
        ("DELETE", "/system/user/delete/{userId}/role/{roleId}"),
    ]
    create = found[("POST", "/system/user/create")]
    assert create == ControllerEndpoint(
        "POST", "/system/user/create", "/system/user/create", os.path.join(*PKG.split("/"), "UserController.java"),
        "UserController", "createUser", permission="system:user:create", operation_summary="新增用户",
        class_tag="管理后台 - 用户", request_body=RequestBodyInfo("UserSaveReqVO", "UserSaveReqVO", ["Add"]),
        return_type_raw="CommonResult<Long>", package="cn.shop.module.system.controller.admin",
    )
    get = found[("POST", "/system/user/info/{id}")]
    assert (get.java_method, get.operation_summary, get.permission) == ("getUser", "获得用户", None)
    assert get.return_type_raw == "CommonResult<Map<String, List<UserRespVO>>>"
    assert get.path_params == [PathParam("id", "Long", 0)] and get.position_key == "/system/user/info/{*}"
    delete = found[("DELETE", "/system/user/delete/{userId}/role/{roleId}")]
    assert delete.path_params == [PathParam("userId", "Long", 0), PathParam("roleId", "Long", 1)]
    assert delete.permission == "system:user:delete"
    # interface with a base path: only the default method (with a body) counts
    assert [(e.http_method, e.path_template, e.java_method) for e in eps if e.class_name == "RoleApi"] == [
        ("GET", "/system/role/page", "page")
    ]
    root = [e for e in eps if e.class_name == "Root"]
    assert [(e.path_template, e.position_key, e.package) for e in root] == [("/users", "/users", "cn.shop.late"),
                                                                              ("", "", "cn.shop.late")]
    assert not {e.class_name for e in eps} & {"NoPath", "Plain", "TestController", "Nested"}
    # each record owns its nested records
    a, b = found[("GET", "/system/user/get/{id}")], found[("GET", "/system/user/info/{id}")]
    a.path_params[0].name = "changed"
    assert b.path_params[0].name == "id"


def test_scan_failure_record_and_module_roots(spring_tree, tmp_path):
    broken = spring_tree / PKG / "Broken.java"
    broken.symlink_to(spring_tree / "gone.java")
    eps = mardeck.scan_repo(str(spring_tree))
    failed = [e for e in eps if e.warnings]
    assert failed == [
        ControllerEndpoint("?", "?", "?", os.path.join(*PKG.split("/"), "Broken.java"), "?", "?",
                           warnings=["scan_failed: FileNotFoundError(2, 'No such file or directory')"])
    ]
    # the broken file lies under the module root too
    assert len(eps) == len(mardeck.scan_repo(spring_tree, module_roots=["src/main/java/cn/shop/module"])) + 2
    assert mardeck.lookup(eps, "POST", "/system/user/create") is not None

    (tmp_path / "outside").mkdir()
    write_tree(tmp_path / "outside", {"Out.java": "@RestController class Out { @GetMapping(\"/o\") void o() {} }"})
    # A refused module root is a warning, not a record (one would count as an endpoint).
    with pytest.warns(UserWarning) as caught:
        eps = mardeck.scan_repo(spring_tree, ["missing", "../outside", str(tmp_path / "outside"),
                                              "src/main/java/cn/shop/Root.java", "src/main/java/cn/shop"])
    assert [str(w.message) for w in caught] == [
        "module root '../outside' leads outside the repository; skipped",
        "module root '" + str(tmp_path / "outside") + "' is an absolute path; module roots are relative to the "
        "repository; skipped",
    ]
    assert all(e.class_name != "Out" for e in eps)
    assert {e.class_name for e in eps} == {"Root", "UserController", "RoleApi", "?"}
    assert mardeck.scan_repo(tmp_path / "nowhere") == []
    assert mardeck.scan_repo(spring_tree, ["", ""]) == []


def test_scan_file_is_lazy_and_raises_after_what_it_made(spring_tree):
    items = list(mardeck._scan_file(spring_tree / "src/main/java/cn/shop/Root.java", spring_tree))
    assert [e.java_method for e in items] == ["users", "index"]
    with pytest.raises(FileNotFoundError):
        next(mardeck._scan_file(spring_tree / "nope.java", spring_tree))


# ---- the method walk -------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, spans",
    [
        ("void a() {}", [(0, 9, 6, 7)]),
        ("int x; void b(int y) {}", [(6, 21, 13, 19)]),
        ("void a() {} void b() throws E {}", [(0, 9, 6, 7), (11, 30, 18, 19)]),
        ('String s = "{"; R m(T t) {}', [(15, 25, 19, 23)]),
        ("X() {} static { } void c() {}", [(0, 4, 1, 2), (17, 27, 24, 25)]),
        ("", []),
        ("int a; String b = f(1);", []),
        ("void a() throws A, B;", []),
        ("String v() default \"x\"; void w() {}", [(23, 33, 30, 31)]),
        ("class N { @GetMapping(\"/n\") void n() {} } void m() {}", [(41, 51, 48, 49)]),
        ("void a()throws E{}", [(0, 16, 6, 7)]),
        ("void a\n  (int x) {}", [(0, 17, 9, 15)]),
        ("void a(int x {} void b() {}", []),
        ('@RequestMapping(value = {"/a", "/b"}, method = GET) void m() {}', [(0, 61, 58, 59)]),
        ("Runnable r = () -> { go(); }; void z() {}", [(29, 39, 36, 37)]),
    ],
)
def test_method_walk(body, spans):
    assert list(mardeck._iter_method_signatures(body)) == spans


# ---- mapping, permission and summary annotations ---------------------------------------


def hits(source):
    return ostrel.find_annotations(source)


@pytest.mark.parametrize(
    "source, methods, paths",
    [
        ('@GetMapping("/list")', ["GET"], ["/list"]),
        ("@GetMapping", ["GET"], [""]),
        ("@GetMapping()", ["GET"], [""]),
        ('@PostMapping({"/a", "/b"})', ["POST"], ["/a", "/b"]),
        ('@PutMapping(value = "/x", produces = "application/json")', ["PUT"], ["/x"]),
        ('@DeleteMapping(path = "/y")', ["DELETE"], ["/y"]),
        ('@GetMapping(value = "", path = "/p")', ["GET"], [""]),
        ('@GetMapping(BASE + "/x")', ["GET"], [""]),
        ('@GetMapping({"/a", BASE})', ["GET"], ["/a"]),
        ('@PatchMapping(value = "/z", method = RequestMethod.PUT)', ["PATCH"], ["/z"]),
        ('@RequestMapping("/z")', ["GET"], ["/z"]),
        ('@RequestMapping(value = "/z", method = RequestMethod.POST)', ["POST"], ["/z"]),
        ('@RequestMapping(path = "/z", method = {RequestMethod.GET, RequestMethod.POST})', ["GET", "POST"], ["/z"]),
        ("@RequestMapping(method = {})", ["GET"], [""]),
        ('@RequestMapping(value = "/z", method = RequestMethod.TRACE)', ["GET"], ["/z"]),
        ('@RequestMapping(value = "/z", method = {RequestMethod.POST, RequestMethod.POST})', ["POST", "POST"], ["/z"]),
        ('@RequestMapping(value = "/z", method = POST)', ["POST"], ["/z"]),
        ('@RequestMapping(value = "/z", method = RequestMethod.get)', ["GET"], ["/z"]),
        ('@RequestMapping(value = "/z", method = RequestMethod. POST)', ["GET"], ["/z"]),
        ('@PostMapping("/a") @GetMapping("/b")', ["POST"], ["/a"]),
        ('@PreAuthorize("x") @org.springframework.web.bind.annotation.GetMapping("/q")', ["GET"], ["/q"]),
    ],
)
def test_find_mapping(source, methods, paths):
    assert mardeck._find_mapping(hits(source)) == (methods, paths)


def test_no_mapping():
    assert mardeck._find_mapping(hits('@PreAuthorize("x")')) is None
    assert mardeck._extract_mapping_paths("   ") == [""]
    assert mardeck._decode_methods("  ") == []


@pytest.mark.parametrize(
    "source, permission",
    [
        ("@PreAuthorize(\"@auth.hasPermission('system:user:create')\")", "system:user:create"),
        ("@PreAuthorize(\"hasPermissionAny('a:b')\")", "a:b"),
        ("@PreAuthorize(\"@auth.hasAnyPermissions('a', 'b')\")", "@auth.hasAnyPermissions('a', 'b')"),
        ("@PreAuthorize(\"hasPermission('a', 'b')\")", "hasPermission('a', 'b')"),
        ('@SaCheckPermission("system:user:list")', "system:user:list"),
        ('@RequiresPermissions(value = "a:b", logical = Logical.OR)', "a:b"),
        ("@PreAuthorize(\"  hasRole('ADMIN')  \")", "hasRole('ADMIN')"),
        ('@PreAuthorize("")', ""),
        ('@Secured({"ROLE_ADMIN"})', None),
        ('@Secured({"ROLE_ADMIN"}) @PreAuthorize("x")', "x"),
        ("@PreAuthorize(PERM)", None),
    ],
)
def test_extract_permission(source, permission):
    assert mardeck._extract_permission(hits(source)) == permission


@pytest.mark.parametrize(
    "source, summary",
    [
        ('@Operation(summary = "创建用户")', "创建用户"),
        ('@ApiOperation("获得用户")', "获得用户"),
        ('@ApiOperation(value = "x", notes = "y")', "x"),
        ('@Operation(summary = "", description = "d")', None),
        ('@Operation(summary = NAME) @ApiOperation("y")', "y"),
        ('@Operation(summary = " a ")', " a "),
        ('@Operation(summary = "a\\tb\\u4e2d")', "a\tb中"),
    ],
)
def test_extract_operation_summary(source, summary):
    assert mardeck._extract_operation_summary(hits(source)) == summary


@pytest.mark.parametrize(
    "prefix, context",
    [
        ('@Tag(name = "t") @Api(value = "a") @RestController class X', (True, "", "a")),
        ('@Tag(name = TAG) @Api(tags = {"x"}) @Controller class X', (True, "", None)),
        ('@RequestMapping("/a") @RequestMapping("/b") class X', (False, "/b", None)),
        ('@RequestMapping("/a") @RequestMapping class X', (False, "", None)),
        ('@RestController @RequestMapping(value = {"/v1", "/v2"}) class X', (True, "/v1", None)),
    ],
)
def test_class_context(prefix, context):
    ctx = mardeck._extract_class_context(prefix, "X")
    assert list(ctx) == ["is_controller", "base_path", "tag", "class_name"]
    assert (ctx["is_controller"], ctx["base_path"], ctx["tag"], ctx["class_name"]) == (*context, "X")


@pytest.mark.parametrize(
    "base, sub, joined",
    [("", "", ""), ("/a/", "/b", "/a/b"), ("a", "", "/a"), ("/a/", "", "/a/"), ("", "b", "/b"),
     ("/user", "list", "/user/list"), ("/", "/x", "/x"), ("//", "", "//"), (" /a ", " b/ ", "/a/b/")],
)
def test_join_paths(base, sub, joined):
    assert mardeck._join_paths(base, sub) == joined


# ---- signature and parameters ----------------------------------------------------------


@pytest.mark.parametrize(
    "signature, name, return_type",
    [
        ("public ResponseEntity<CommonResult<List<X>>> list(", "list", "ResponseEntity<CommonResult<List<X>>>"),
        ("public static <T> Map<String,   List<T>> m(", "m", "<T> Map<String, List<T>>"),
        ("public synchronized void reset(", "reset", "void"),
        ("default String label (", "label", "String"),
        ("public native int n(", "n", "native int"),
        ("@Override public @Nullable Foo get(", "get", "Foo"),
        ("public String[] names(", "names", "String[]"),
        ('@PostMapping("/create") public CommonResult<Long> create(', "create", "CommonResult<Long>"),
        ("m(", "m", ""),
        ("\n    @GetMapping(\"/get\")\n    @PreAuthorize(\"hasPermission('user:read')\")\n"
         "    public CommonResult<UserRespVO> getUser\n(", "getUser", "CommonResult<UserRespVO>"),
        ("public X (", "X", ""),
    ],
)
def test_method_name_and_return_type(signature, name, return_type):
    paren = len(signature) - 1
    assert mardeck._extract_method_name(signature, paren) == name
    assert mardeck._extract_return_type(signature, paren, name) == return_type


@pytest.mark.parametrize(
    "part, parsed",
    [
        ("Long id", ([], "Long", "id")),
        ('@PathVariable("id") Long id', ([("PathVariable", '"id"')], "Long", "id")),
        ("@RequestBody @Valid UserReqVO req", ([("RequestBody", ""), ("Valid", "")], "UserReqVO", "req")),
        ('@RequestParam(value = "ids", required = false) List<Long> ids',
         ([("RequestParam", 'value = "ids", required = false')], "List<Long>", "ids")),
        ('@NotNull(message = "a (b)") @Size(max = 10) String name',
         ([("NotNull", 'message = "a (b)"'), ("Size", "max = 10")], "String", "name")),
        ("final Long id", ([], "final Long", "id")),
        ("String... names", ([], "String...", "names")),
        ("String names[]", ([], "String", "names[]")),
        ("Map<String, Object>   params", ([], "Map<String, Object>", "params")),
        ("@ Valid UserReqVO req", ([("Valid", "")], "UserReqVO", "req")),
        ("@a . Valid UserReqVO req", ([("Valid", "")], "UserReqVO", "req")),
        ('@RequestParam (value = "x") String x', ([("RequestParam", "")], '(value = "x") String', "x")),
        ('@RequestParam(value = "x" String x', ([], '@RequestParam(value = "x" String', "x")),
        ("@123 Long id", ([], "@123 Long", "id")),
        ("@NotBlank\n        String code", ([("NotBlank", "")], "String", "code")),
        ("Long", None),
        ("@RequestBody", None),
        ("@Valid UserReqVO", None),
        ("   ", None),
    ],
)
def test_parse_param(part, parsed):
    got = mardeck._parse_param(part)
    assert (None if got is None else (got.annotations, got.type, got.name)) == parsed


@pytest.mark.parametrize(
    "text, parts",
    [
        ("", []),
        ('@PathVariable("id") Long id, @RequestBody @Valid UserReqVO req',
         ['@PathVariable("id") Long id', "@RequestBody @Valid UserReqVO req"]),
        ("Map<String, Object> a, int b", ["Map<String, Object> a", "int b"]),
        ('@RequestParam(value = "a,b") String s, int t', ['@RequestParam(value = "a,b") String s', "int t"]),
        ("@RequestParam(defaultValue = ',') String s, int t", ["@RequestParam(defaultValue = ',') String s", "int t"]),
        ("a,,b", ["a", "", "b"]),
        ("a, b,", ["a", "b"]),
        (", a", ["", "a"]),
        ("a), b", ["a), b"]),
    ],
)
def test_split_top_level_params(text, parts):
    assert mardeck._split_top_level_params(text) == parts


@pytest.mark.parametrize(
    "text, params",
    [
        ('@PathVariable("id") Long id', [("id", "Long", 0)]),
        ("@PathVariable Long id", [("id", "Long", 0)]),
        ('@PathVariable(value = "userId") Long id, @PathVariable(name = "roleId") Long rid',
         [("userId", "Long", 0), ("roleId", "Long", 1)]),
        ('@RequestParam Long page, @PathVariable("id") Long id', [("id", "Long", 0)]),
        ("@PathVariable(required = false) String code", [("code", "String", 0)]),
        ('@PathVariable("") Long id', [("id", "Long", 0)]),
        ('@PathVariable(value = "a", name = "b") Long x', [("a", "Long", 0)]),
        ("@PathVariable(ID) Long id", [("id", "Long", 0)]),
        ('@PathVariable("id") final Long id', [("id", "final Long", 0)]),
        ("@PathVariable Long", []),
    ],
)
def test_extract_path_params(text, params):
    assert mardeck._extract_path_params(text) == [PathParam(*p) for p in params]


@pytest.mark.parametrize(
    "text, body",
    [
        ("@RequestBody @Valid UserReqVO req", ("UserReqVO", "UserReqVO", [])),
        ("@Validated(UserCreateReqVO.Add.class) @RequestBody UserCreateReqVO req",
         ("UserCreateReqVO", "UserCreateReqVO", ["Add"])),
        ("@RequestBody @Validated({Add.class, Default.class}) UserReqVO req", ("UserReqVO", "UserReqVO", ["Add", "Default"])),
        ("@RequestBody @Validated UserReqVO req", ("UserReqVO", "UserReqVO", [])),
        ("@RequestBody @Validated({}) UserReqVO req", ("UserReqVO", "UserReqVO", [])),
        ("@RequestBody @Validated(groups = Add.class) X x", ("X", "X", [])),
        ("@Validated(Add) @RequestBody X x", ("X", "X", [])),
        ("@Valid(X.class) @Validated(X.class) @RequestBody Y y", ("Y", "Y", ["X", "X"])),
        ("@RequestBody List<ItemVO> items", ("List", "List<ItemVO>", [])),
        ("@RequestBody Map<String, Object> body", ("Map", "Map<String, Object>", [])),
        ("@RequestBody dto.UserReqVO req", ("UserReqVO", "dto.UserReqVO", [])),
        ("@RequestBody UserReqVO[] reqs", ("UserReqVO[]", "UserReqVO[]", [])),
        ("@RequestBody final UserReqVO req", ("final UserReqVO", "final UserReqVO", [])),
        ("@RequestBody A a, @RequestBody B b", ("A", "A", [])),
        ("Long id, @RequestParam String q", None),
        ("@RequestBody UserReqVO", None),
    ],
)
def test_extract_request_body(text, body):
    got = mardeck._extract_request_body(text)
    assert got == (None if body is None else RequestBodyInfo(*body))


def test_module_constants():
    assert mardeck._HTTP_MAPPING_ANNOTATIONS == {"RequestMapping": None, "GetMapping": "GET", "PostMapping": "POST",
                                                 "PutMapping": "PUT", "DeleteMapping": "DELETE", "PatchMapping": "PATCH"}
    assert mardeck._VALIDATED_ANNOTATIONS == {"Validated", "Valid"}
    assert mardeck._CACHE_SCHEMA == "mardeck/2"
    assert mardeck._METHOD_NAME_RE.match("getUser (").group(1) == "getUser"


# ---- the walk and the scan against plain readings of their rules ------------------------

import random  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))
import gen_java_tree  # noqa: E402


def _ref_walk(body):
    """The method walk's rules, one by one, over the host's own text and patterns."""
    n, i, depth, paren, last = len(body), 0, 0, 0, 0
    name_re = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
    out = []
    while i < n:
        ch = body[i]
        if ch == '"':
            i = ostrel._string_end(body, i) + 1
        elif ch == "'":
            i = ostrel._char_end(body, i) + 1
        elif ch == "{":
            if paren > 0:
                close = ostrel.find_balanced(body, i)
                if close == -1:
                    break
                i = close + 1
            else:
                depth += 1
                i += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                last = i + 1
            i += 1
        elif ch == "(":
            paren += 1
            i += 1
        elif ch == ")":
            paren -= 1
            i += 1
        elif ch == ";" and depth == 0 and paren == 0:
            last = i + 1
            i += 1
        elif depth != 0 or paren != 0 or not (ch.isalpha() or ch == "_"):
            i += 1
        else:
            m = name_re.match(body, i)
            if not m:
                i += 1
                continue
            po = m.end() - 1
            pc = ostrel.find_balanced(body, po)
            if pc == -1:
                break
            after = pc + 1
            while after < n and body[after] in " \t\r\n":
                after += 1
            if body.startswith("throws", after):
                after += 6
                while after < n and body[after] not in "{;":
                    after += 1
            if after < n and body[after] == "{":
                out.append((last, after, po, pc))
                close = ostrel.find_balanced(body, after)
                if close == -1:
                    break
                i = last = close + 1
            elif after < n and body[after] == ";":
                i = last = after + 1
            else:
                i = po
    return out


TOKENS = ["void", "a", "b_1", "é", "(", ")", "{", "}", ";", " ", "\n", "\t", '"x{("', "'('", "'\\''", "throws",
          "@A", "@B(", "=", ",", "<T>", "[]", "1", "\x1c", '"', "'", "static", "->", "new X()"]


@pytest.fixture(scope="module")
def generated_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("gen") / "repo"
    gen_java_tree.generate(root, resources=30, seed=7)
    return root


def test_walk_matches_its_rules_on_generated_and_random_bodies(generated_tree):
    bodies = []
    for path in ostrel.iter_java_files(generated_tree):
        text = ostrel.strip_comments(ostrel.read_text(path))
        decl = ostrel.find_class_decl(text)
        if decl:
            bodies.append(text[decl.body_open_idx + 1:decl.body_close_idx])
    rnd = random.Random(11)
    bodies += ["".join(rnd.choice(TOKENS) for _ in range(rnd.randrange(1, 60))) for _ in range(3000)]
    for body in bodies:
        assert list(mardeck._iter_method_signatures(body)) == _ref_walk(body), body


def test_scan_of_a_generated_back_end(generated_tree):
    eps = mardeck.scan_repo(generated_tree)
    controllers = [p for p in ostrel.iter_java_files(generated_tree) if p.name.endswith("Controller.java")]
    assert not [e for e in eps if e.warnings]
    # eight mapped methods per controller; the simple-list method maps two paths
    assert len(eps) == 9 * len(controllers)
    for e in eps:
        assert e.position_key == mardeck.to_position_key(e.path_template)
        assert mardeck.lookup(eps, e.http_method.lower(), re.sub(r"\{[^/{}]*\}", "{x}", e.path_template)) is not None
    items = [e for e in eps if "/items/" in e.path_template]
    assert items and all([p.position for p in e.path_params] == [0, 1] and e.path_params[1].name == "itemId"
                         for e in items)


@pytest.mark.parametrize("call, arg", [
    (lambda: mardeck.to_position_key(None), "path"),
    (lambda: mardeck.lookup(None, "GET", "/"), "endpoints"),
    (lambda: mardeck.lookup([], None, "/"), "http_method"),
    (lambda: mardeck.save_index([], None), "cache_path"),
    (lambda: mardeck.load_index(None), "cache_path"),
    (lambda: mardeck.scan_repo(None), "backend_repo"),
    (lambda: mardeck._join_paths(None, ""), "base"),
    (lambda: mardeck._find_mapping(None), "method_anns"),
    (lambda: mardeck._extract_method_name("a(", None), "paren_open_local"),
    (lambda: mardeck._parse_param(None), "part"),
    (lambda: PathParam("id", "Long", None), "position"),
    (lambda: RequestBodyInfo(None, "X"), "type_name"),
    (lambda: endpoint(package=None), "package"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
