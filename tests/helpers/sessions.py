"""Recorded traffic of the two applications the analysis tests use: a shop
back end reached over https (``crud_session``) and a Spring-style admin back
end on a local port (``admin_calls``)."""

from __future__ import annotations

from helpers.recordings import RecordingsDb, call, recorded_call

APP = "shop.example.com"
ADMIN = "127.0.0.1:48080"


def shop_ok(data, code=0):
    """A shop response body in its envelope."""
    return {"code": code, "msg": "success", "data": data}


def crud_session(rec: RecordingsDb) -> dict:
    """Login, a list page, a detail call by query and by path, an update with the
    id in the body and a delete; returns the call ids by name."""
    ok = shop_ok
    ids = {}
    ids["login"] = rec.call("POST", "/admin-api/system/auth/login", body={"username": "admin", "password": "x1"},
                            response=ok({"accessToken": "tok-abcdef", "userId": 9001}))
    ids["list"] = rec.call("GET", "/admin-api/shop/order/page", query={"pageNo": "1", "pageSize": "10"},
                           response=ok({"list": [{"id": 4711, "name": "first order"},
                                                 {"id": 4712, "name": "second order"}], "total": 2}))
    ids["detail"] = rec.call("GET", "/admin-api/shop/order/get", query={"id": "4711"},
                             response=ok({"id": 4711, "name": "first order", "remark": "r"}))
    ids["by_path"] = rec.call("GET", "/admin-api/shop/order/4712", response=ok({"id": 4712}))
    ids["update"] = rec.call("PUT", "/admin-api/shop/order/update", body={"id": 4711, "name": "renamed order"},
                             response=ok(True))
    ids["delete"] = rec.call("DELETE", "/admin-api/shop/order/delete", query={"id": "4711"}, response=ok(True))
    return ids


def admin_ok(data):
    """An admin response body in its CommonResult envelope."""
    return {"code": 0, "data": data, "msg": ""}


def api_call(method, path, *, host=ADMIN, scheme="http", query=None, body=None, status=200,
             response=None, headers=None, actor=None):
    """One admin back-end call as the recorder stores it."""
    return call(method, path, host=host, scheme=scheme, query_params=query, request_body=body,
                status_code=status, response_body=response, request_headers=headers, actor=actor)


def admin_calls(tenant="1"):
    """Login with a captcha field and a tenant header, then list, create, get, update, delete."""
    ok = admin_ok
    h = {"tenant-id": tenant, "Content-Type": "application/json"}
    auth = dict(h, Authorization="Bearer 3f6c1d2e")
    return [
        api_call("GET", "/admin-api/system/captcha/get", headers=h, response=ok({"token": "c1"})),
        api_call("POST", "/admin-api/system/auth/login", headers=h,
                 body={"username": "admin", "password": "admin123", "captchaVerification": "c1---x"},
                 response=ok({"userId": 1, "accessToken": "3f6c1d2e", "refreshToken": "9e8d"})),
        api_call("GET", "/admin-api/system/post/page", headers=auth, query={"pageNo": "1", "pageSize": "10"},
                 response=ok({"list": [{"id": 1, "name": "董事长"}], "total": 1})),
        api_call("POST", "/admin-api/system/post/create", headers=auth,
                 body={"name": "测试工程师", "code": "qa", "sort": 3, "status": 0}, response=ok(3)),
        api_call("GET", "/admin-api/system/post/get", headers=auth, query={"id": "3"},
                 response=ok({"id": 3, "name": "测试工程师", "code": "qa", "sort": 3, "status": 0})),
        api_call("PUT", "/admin-api/system/post/update", headers=auth,
                 body={"id": 3, "name": "高级测试工程师", "code": "qa", "sort": 3, "status": 0}, response=ok(True)),
        api_call("DELETE", "/admin-api/system/post/delete", headers=auth, query={"id": "3"}, response=ok(True)),
    ]


# RecordedCall dicts of the admin back end, answering in its envelope.
_ADMIN_CALL_DEFAULTS = {"host": ADMIN, "timestamp": 1700000000.0,
                        "response_body": {"code": 0, "data": None, "msg": ""}, "response_body_text": '{"code":0}',
                        "content_type": "application/json"}


def make_call(id=1, method="GET", path="/admin-api/system/user/page", **fields):
    """A RecordedCall dict; fields override the defaults."""
    return recorded_call(id, method, path, **{**_ADMIN_CALL_DEFAULTS, **fields})


def make_link(target, source, source_field="data.id", matched_value=42, confidence=0.9,
              target_location="body_field", target_field="id"):
    """A stored parameter link between two calls."""
    return {
        "target_call_id": target,
        "source_call_id": source,
        "target_location": target_location,
        "target_field": target_field,
        "source_field": source_field,
        "matched_value": matched_value,
        "confidence": confidence,
        "is_confirmed": 0,
    }
