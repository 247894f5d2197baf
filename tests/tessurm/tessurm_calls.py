"""Recorded calls as plain dicts, the way the detection reads them."""

_CALL_DEFAULTS = {
    "id": None,
    "session_id": 1,
    "seq": None,
    "timestamp": None,
    "method": "GET",
    "scheme": "https",
    "host": "app.example.com",
    "path": "/",
    "query_params": None,
    "request_content_type": "",
    "request_headers": None,
    "request_body": None,
    "request_body_text": None,
    "status_code": 200,
    "response_body": None,
    "response_body_text": None,
    "response_headers": None,
    "content_type": None,
    "duration_ms": 5,
    "test_id": None,
    "actor": None,
}


def make_call(seq, method="GET", path="/", **fields):
    """A RecordedCall dict; `id` follows `seq` unless given."""
    call = dict(_CALL_DEFAULTS)
    call.update(seq=seq, id=seq, method=method, path=path)
    call.update(fields)
    return call


def json_login(seq, path="/admin-api/system/auth/login", body=None, **fields):
    fields.setdefault("request_content_type", "application/json")
    fields.setdefault("response_body", {"code": 0, "data": {"accessToken": "x"}})
    return make_call(seq, "POST", path, request_body=body if body is not None else
                     {"username": "admin", "password": "admin123"}, **fields)


def business(seq, path="/admin-api/system/user/page", headers=None, **fields):
    return make_call(seq, "GET", path, request_headers=headers, **fields)




def record_session(db_path, calls, *, name="baseline", base_url=None):
    """Stores `calls` (dicts as make_call builds them) as one session through the
    store's session builder; returns the session id. Call ids are the store's own."""
    from helpers.recordings import CALL_FIELDS, make_session

    rows = []
    for index, c in enumerate(calls, 1):
        row = {k: c.get(k) for k in CALL_FIELDS}
        row["seq"] = c.get("seq") or index
        rows.append(row)
    return make_session(db_path, rows, name=name, base_url=base_url).session_id
