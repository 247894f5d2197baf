"""From a recording in the store to the analysis document, field by field."""
import json

import pytest

from zorvat.analyzer import brennic
from zorvat.recorder import db

TOKEN = "Bearer 3f2a9c1e7b8d4a6f9e0c1b2a3d4e5f60"
HEADERS = {"Authorization": TOKEN, "tenant-id": "1", "Content-Type": "application/json",
           "User-Agent": "python-requests/2.32", "Accept": "*/*"}


def _wrap(data):
    return {"code": 0, "data": data, "msg": ""}


# (method, path, query, body, response data) of an admin back-end session
ADMIN_SESSION = [
    ("POST", "/admin-api/system/auth/login", None, {"username": "admin", "password": "admin123"},
     {"userId": 1, "accessToken": "3f2a9c1e7b8d4a6f9e0c1b2a3d4e5f60"}),
    ("GET", "/admin-api/system/post/page", {"pageNo": "1", "pageSize": "10"}, None,
     {"list": [{"id": 3, "name": "普通员工", "code": "user"}], "total": 1}),
    ("POST", "/admin-api/system/post/create", None,
     {"name": "测试岗位", "code": "qa", "sort": 1, "status": 0, "remark": "备注"}, 105),
    ("GET", "/admin-api/system/post/get", {"id": "105"}, None,
     {"id": 105, "name": "测试岗位", "code": "qa", "sort": 1, "status": 0}),
    ("PUT", "/admin-api/system/post/update", None,
     {"id": 105, "name": "测试岗位2", "code": "qa", "sort": 2, "status": 0}, True),
    ("DELETE", "/admin-api/system/post/delete", {"id": "105"}, None, True),
]


def _record(conn, session_id, calls, actor="admin", start_seq=1):
    ids = []
    for seq, (method, path, query, body, data) in enumerate(calls, start_seq):
        ids.append(db.insert_api_call(
            conn, session_id, seq, method=method, scheme="http", host="127.0.0.1:48080", path=path,
            query_params=query, request_content_type="application/json" if body is not None else None,
            request_headers=HEADERS, request_body=body,
            request_body_text=json.dumps(body, ensure_ascii=False) if body is not None else None,
            status_code=200, response_body=_wrap(data),
            response_body_text=json.dumps(_wrap(data), ensure_ascii=False),
            response_headers={"Content-Type": "application/json"}, content_type="application/json",
            duration_ms=12, test_id=None, actor=actor))
    return ids


@pytest.fixture
def recording(tmp_path):
    path = str(tmp_path / "recordings.db")
    conn = db.init_db(path)
    sid = db.create_session(conn, "baseline-admin")
    ids = _record(conn, sid, ADMIN_SESSION)
    create, get, update, delete = ids[2], ids[3], ids[4], ids[5]
    for target, location, field in [(get, "query_param", "id"), (update, "body_field", "id"),
                                    (delete, "query_param", "id")]:
        db.insert_param_link(conn, sid, target_call_id=target, source_call_id=create, target_location=location,
                             target_field=field, source_field="data", matched_value="105", confidence=0.95)
    conn.commit()
    conn.close()
    env = tmp_path / "env.yaml"
    env.write_text("auth:\n  accounts:\n    - role: admin\n    - role: user\n", encoding="utf-8")
    return {"db": path, "session": sid, "ids": ids, "env": str(env), "tmp": tmp_path}


def test_update_endpoint_document(recording):
    ids = recording["ids"]
    doc = brennic.convert_to_analysis_json(recording["db"], session_id=recording["session"],
                                           target_call_id=ids[4], env_yaml_path=recording["env"])
    assert list(doc) == ["_meta", "apis", "test_cases"]
    assert doc["_meta"] == {"schema_version": "2.1", "backend_repo": "proxy_recording",
                            "base_url": "http://127.0.0.1:48080", "admin_api_prefix": "/admin-api",
                            "source": "proxy_recording", "session_id": recording["session"]}
    (api,) = doc["apis"]
    assert api["name"] == "update post"
    assert api["module"] == "system"
    assert api["method"] == "PUT"
    assert api["path"] == "/admin-api/system/post/update"
    assert api["controller_file"] is None
    assert api["controller_method"] == "updatePost"
    assert api["permission"] is None
    assert api["actor"] == "admin"
    assert api["params"] == {"query": [], "path": [], "body": "PostUpdateReqVO", "header": []}
    assert api["headers"] == {"tenant-id": "1", "Accept": "*/*"}
    assert api["body_schema"] == {
        "id": {"type": "int", "example": 105, "required": True, "source": "recording"},
        "name": {"type": "string", "example": "测试岗位2", "max": 10, "max_source": "heuristic",
                 "required": True, "source": "recording"},
        "code": {"type": "string", "example": "qa", "max": 10, "max_source": "heuristic", "required": True,
                 "source": "recording"},
        "sort": {"type": "int", "example": 2, "required": True, "source": "recording"},
        "status": {"type": "int", "example": 0, "required": True, "source": "recording"},
    }
    assert api["response"] == {"wrapper": "CommonResult", "data_type": "Boolean"}

    (dep,) = api["dependencies"]
    assert dep == {
        "name": "create post", "method": "POST", "path": "/admin-api/system/post/create",
        "controller_method": "createPost", "resource_name": "post", "ref_field": "id",
        "source_call_id": ids[2], "source": "param_link", "source_label": "matched from param_link",
        "description": "proxy recording: id matched data (value=105, confidence=0.95)", "actor": "admin",
        "target_location": "body_field", "target_field": "id", "binding_supported": True,
        "binding_strategy": "scalar", "binding_field": "id",
        "body_schema": {
            "name": {"type": "string", "example": "测试岗位", "max": 10, "max_source": "heuristic", "required": True},
            "code": {"type": "string", "example": "qa", "max": 10, "max_source": "heuristic", "required": True},
            "sort": {"type": "int", "example": 1, "required": True},
            "status": {"type": "int", "example": 0, "required": True},
            "remark": {"type": "string", "example": "备注", "max": 10, "max_source": "heuristic", "required": True},
        },
        "response_data_type": "Long",
    }
    assert list(dep) == list(dep.keys())  # key order checked through the literal above
    assert list(dep)[:11] == ["name", "method", "path", "controller_method", "resource_name", "ref_field",
                              "source_call_id", "source", "source_label", "description", "actor"]

    cases = doc["test_cases"]
    body = {"id": 105, "name": "测试岗位2", "code": "qa", "sort": 2, "status": 0}
    summary = [(c["id"], c["testpoint"], c["test_type"], c["case_category"], c["design_method"], c["priority"],
                c["precondition"]) for c in cases]
    assert summary == [
        ("1", "使用录制到的合法请求数据调用接口。", "positive", "happy", "scenario", "P0", "已准备依赖 fixture"),
        ("2", "提交请求时缺失必填字段 `id`。", "negative", "negative", "decision_table", "P1", "已准备依赖 fixture"),
        ("3", "决策表组合：保留 `id`，删除必填字段 `name`。", "negative", "negative", "decision_table", "P1",
         "已准备依赖 fixture"),
        ("4", "数值字段 `id` 取边界值 0。", "positive", "boundary", "boundary_value", "P2", "已准备依赖 fixture"),
        ("5", "向字符串字段 `name` 注入攻击载荷 \"' OR '1'='1\"。", "negative", "security", "error_guessing", "P0",
         "已准备依赖 fixture"),
        ("6", "不携带已认证会话调用接口。", "negative", "security", "error_guessing", "P0", "无已认证会话"),
        ("7", "使用无效或过期的 token 调用接口。", "negative", "security", "error_guessing", "P0",
         '持有无效或过期的 token；将 Authorization 头部替换为 "Bearer __INVALID_TOKEN__"'),
        ("8", "以 `user` 角色调用本接口（合法目标角色为 `admin`）。", "negative", "security", "decision_table", "P1",
         "已登录角色 `user`；该角色不应具备调用本接口的权限。"),
        ("9", "先调用 `DELETE /admin-api/system/post/delete` 删除资源，再调用本接口。", "negative", "negative",
         "state_transition", "P1", "目标资源已被前置 DELETE 步骤删除。"),
        ("10", "未执行上游依赖 `POST /admin-api/system/post/create` 就调用接口（无前置状态）。", "negative", "negative",
         "state_transition", "P1", "未创建上游依赖"),
    ]
    assert all(c["module"] == "system" and c["apiname"] == "update post" for c in cases)
    assert cases[0]["test_data"] == {"params": {}, "body": body}
    assert cases[0]["assertion_hints"] == {
        "data_path": "", "stable_keys": ["code", "data", "msg"],
        "field_types": {"code": "integer", "data": "boolean", "msg": "string"}, "data_truthy": True}
    assert cases[1]["test_data"]["body"] == {k: v for k, v in body.items() if k != "id"}
    assert cases[2]["test_data"]["body"] == {k: v for k, v in body.items() if k != "name"}
    assert cases[3]["test_data"] == {"params": {}, "body": {**body, "id": 0}}
    assert cases[4]["test_data"] == {"params": {}, "body": {**body, "name": "' OR '1'='1"}}
    assert cases[7]["test_data"] == {"params": {}, "body": body, "actor_override": "user"}
    assert cases[8]["test_data"]["setup_steps"] == [
        {"method": "DELETE", "path": "/admin-api/system/post/delete", "params": {"id": "105"}, "body": None}]
    assert cases[9]["test_data"] == {"params": {}, "body": {**body, "id": 999999999}}
    assert all("assertion_hints" not in c for c in cases[1:])
    # the document is JSON as written
    assert json.loads(json.dumps(doc, ensure_ascii=False)) == doc


def test_get_by_id_and_list_page(recording):
    ids = recording["ids"]
    doc = brennic.convert_to_analysis_json(recording["db"], session_id=recording["session"],
                                           target_path="/admin-api/system/post/get", target_method="get")
    api = doc["apis"][0]
    assert api["name"] == "get post" and api["controller_method"] == "getPost"
    assert api["params"]["query"] == [{"name": "id", "type": "Long", "required": True}]
    dep = api["dependencies"][0]
    assert (dep["target_location"], dep["binding_field"], dep["source_call_id"]) == ("query_param", "id", ids[2])
    points = [c["testpoint"] for c in doc["test_cases"]]
    assert "使用非法查询参数 `id` = 'abc' 调用接口。" in points
    page = brennic.convert_to_analysis_json(recording["db"], session_ids=[recording["session"]],
                                            target_call_id=ids[1], api_name="岗位分页")
    assert page["apis"][0]["name"] == "岗位分页"
    assert page["apis"][0]["dependencies"] == []
    page_points = [c["testpoint"] for c in page["test_cases"]]
    assert sum(p.startswith("分页字段 ") for p in page_points) == 6
    # no env.yaml: no roles, so no cross-role case
    assert not any(p.startswith("以 `") for p in page_points)


def test_prior_call_inferred_without_links(tmp_path):
    path = str(tmp_path / "r.db")
    conn = db.init_db(path)
    sid = db.create_session(conn, "s")
    ids = _record(conn, sid, [
        ("POST", "/api/shop/order/100001/items", None, {"sku": "A"}, 7),
        ("GET", "/api/mall/order/100001/items/detail", None, None, {"sku": "A"}),
    ])
    conn.commit()
    conn.close()
    doc = brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=ids[1])
    (dep,) = doc["apis"][0]["dependencies"]
    assert dep["source"] == "prior_call" and dep["source_call_id"] == ids[0]
    assert dep["ref_field"] == "order_id"
    assert dep["description"] == "requires prior state from POST /api/shop/order/{order_id}/items"


def test_session_order_and_target_choice(tmp_path):
    path = str(tmp_path / "r.db")
    conn = db.init_db(path)
    s5, s6, s7 = (db.create_session(conn, f"s{i}") for i in (5, 6, 7))
    call = [("GET", "/api/x/list", None, None, [])]
    a = _record(conn, s5, call, actor="admin")[0]
    b = _record(conn, s6, call, actor="user")[0]
    c = _record(conn, s7, call, actor="user")[0]
    conn.commit()
    conn.close()

    def target(**kw):
        doc = brennic.convert_to_analysis_json(path, target_path="/api/x/list", **kw)
        return doc["_meta"]["session_id"], doc["apis"][0]["actor"]

    assert target(session_ids=[s5, s6]) == (s5, None)        # two actors: ambiguous
    assert target(session_id=s7, session_ids=[s5, s6]) == (s7, None)
    assert target(session_id=s6, session_ids=[s5, s6]) == (s5, None)
    assert target(session_id=s6) == (s6, "user")
    assert target(session_ids=[s6, s7]) == (s6, "user")
    ids = [s5, s6]
    brennic.convert_to_analysis_json(path, session_id=s7, session_ids=ids, target_call_id=a)
    assert ids == [s5, s6]
    # a call of a session that is not listed is not found, even when the path would match
    with pytest.raises(ValueError, match=r"^Target API call not found\.$"):
        brennic.convert_to_analysis_json(path, session_id=s5, target_call_id=c, target_path="/api/x/list")
    assert brennic.convert_to_analysis_json(path, session_id=s6, target_call_id=float(b))["_meta"]["session_id"] == s6


def test_conversion_errors(recording, tmp_path):
    dbp = recording["db"]
    with pytest.raises(ValueError, match=r"^Must provide session_id or session_ids\.$"):
        brennic.convert_to_analysis_json(dbp, session_ids=[], target_call_id=1)
    with pytest.raises(ValueError, match=r"^Sessions \[998, 999\] have no API calls\.$"):
        brennic.convert_to_analysis_json(dbp, session_ids=[998, 999], target_call_id=1)
    with pytest.raises(ValueError, match=r"^Sessions \[3\] have no API calls\.$"):
        brennic.convert_to_analysis_json(dbp, session_id=3, target_call_id=1)
    for kw in [dict(target_method="GET"), dict(), dict(target_path="/admin-api/system/post/page/"),
               dict(target_call_id=123456)]:
        with pytest.raises(ValueError, match=r"^Target API call not found\.$"):
            brennic.convert_to_analysis_json(dbp, session_id=recording["session"], **kw)


@pytest.mark.parametrize("kw, name", [
    (dict(session_ids=(1,)), "session_ids"),
    (dict(session_id="1"), "session_id"),
    (dict(target_call_id=[1]), "target_call_id"),
    (dict(target_path=b"/x"), "target_path"),
    (dict(api_name=1), "api_name"),
    (dict(env_yaml_path=3), "env_yaml_path"),
])
def test_argument_kinds(recording, kw, name):
    with pytest.raises(TypeError, match=name):
        brennic.convert_to_analysis_json(recording["db"], **{"session_id": recording["session"], **kw})
    with pytest.raises(TypeError, match="db_path"):
        brennic.convert_to_analysis_json(None, session_id=1)


def test_array_and_scalar_bodies_convert(tmp_path):
    path = str(tmp_path / "r.db")
    conn = db.init_db(path)
    sid = db.create_session(conn, "s")
    ids = _record(conn, sid, [
        ("POST", "/admin-api/system/user/batch-delete", None, [1, 2, 3], [1, 2]),
        ("POST", "/admin-api/-/create", None, "raw text", 5),
    ])
    conn.commit()
    conn.close()
    doc = brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=ids[0])
    api = doc["apis"][0]
    assert "body_schema" not in api
    assert api["response"] == {"wrapper": "CommonResult", "data_type": "List"}
    doc = brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=ids[1])
    assert doc["apis"][0]["controller_method"] == "createResource"
