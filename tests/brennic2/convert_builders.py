"""Recorded calls for the conversion tests: a realistic admin session."""

from helpers.recordings import call, make_session


class Recording:
    """One database file; each `session` call adds a session to it."""

    def __init__(self, path):
        self.path = str(path)

    def session(self, calls, *, base_url=None, name="baseline", role=None):
        rec = make_session(self.path, calls, base_url=base_url, name=name, role=role)
        return rec.session_id, rec.call_ids


def ok(data):
    return {"code": 0, "data": data, "msg": ""}


def api_call(method, path, *, host="127.0.0.1:48080", scheme="http", query=None, body=None, status=200,
             response=None, headers=None, actor=None):
    return call(method, path, host=host, scheme=scheme, query_params=query, request_body=body,
                status_code=status, response_body=response, request_headers=headers, actor=actor)


def admin_calls(tenant="1"):
    """Login with a captcha field and a tenant header, then list, create, get, update, delete."""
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
