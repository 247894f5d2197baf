"""Recorded calls of a login chain as plain RecordedCall dicts, the way the
login detection reads them, and a session stored from them."""

from functools import partial

from helpers.recordings import CALL_FIELDS, make_session, recorded_call

# The login tests' application is reached over https, with no body types set.
make_call = partial(recorded_call, scheme="https", host="app.example.com", request_content_type="")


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
    rows = []
    for index, c in enumerate(calls, 1):
        row = {k: c.get(k) for k in CALL_FIELDS}
        row["seq"] = c.get("seq") or index
        rows.append(row)
    return make_session(db_path, rows, name=name, base_url=base_url).session_id
