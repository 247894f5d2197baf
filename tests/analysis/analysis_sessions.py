"""Recorded sessions for the traffic-analysis tests, written through the store."""

from __future__ import annotations

from helpers import recordings

from zorvat.recorder import db as store

APP = "shop.example.com"


class Recording:
    """Builds sessions call by call (fields as ``helpers.recordings.call`` fills
    them); `call` returns the new call's id."""

    def __init__(self, path):
        self.db_path = recordings.init(path)
        self.conn = store.init_db(self.db_path)
        self.session_id = None
        self._seq = 0

    def session(self, name="baseline"):
        self.session_id = store.create_session(self.conn, name)
        self._seq = 0
        return self.session_id

    def call(self, method, path, *, host=APP, scheme="https", query=None, body=None, status=200, response=None,
             ts="auto"):
        if self.session_id is None:
            self.session()
        self._seq += 1
        fields = recordings.call(method, path, host=host, scheme=scheme, status_code=status, query_params=query,
                                 request_body=body, response_body=response)
        call_id = store.insert_api_call(self.conn, self.session_id, self._seq, **fields)
        if ts != "auto":
            self.conn.execute("UPDATE api_calls SET timestamp = ? WHERE id = ?", [ts, call_id])
        self.conn.commit()
        return call_id

    def stored_links(self, session_id=None):
        sid = self.session_id if session_id is None else session_id
        with store.get_connection(self.db_path) as conn:
            ids = [c["id"] for c in store.get_api_calls(conn, sid)]
            return [link for i in ids for link in store.get_links_for_call(conn, i)]

    def close(self):
        self.conn.close()


def ok(data, code=0):
    """A response body in the usual envelope."""
    return {"code": code, "msg": "success", "data": data}


def crud_session(rec: Recording) -> dict:
    """Login, a list page, a detail call by query and by path, an update with the
    id in the body and a delete; returns the call ids by name."""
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
