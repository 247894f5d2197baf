"""Recordings built through the store, as the recorders would write them.

    from helpers.recordings import call, make_session, read_calls

    rec = make_session(db_path, [
        call("POST", "/admin-api/system/auth/login", request_body={"username": "admin", "password": "x"},
             response_body={"code": 0, "data": {"accessToken": "t"}}),
        call("GET", "/admin-api/system/user/page", query_params={"pageNo": "1"}, actor="admin"),
    ], name="baseline")
    rec.session_id, rec.call_ids        # ids as the store gave them, in call order

Every field of a call can be given; the store's own columns (`id`, `seq`,
`timestamp`) too. Sessions may carry a `created_at`, a `base_url`, a `role`,
test outcomes and parameter links (whose `target`/`source` may name calls by
their index in ``calls``).
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

from zorvat.recorder import db

# The call fields of insert_api_call, in the row's order.
CALL_FIELDS = (
    "method", "scheme", "host", "path", "query_params", "request_content_type", "request_headers",
    "request_body", "request_body_text", "status_code", "response_body", "response_body_text",
    "response_headers", "content_type", "duration_ms", "test_id", "actor",
)

_UNSET: Any = object()


def call(
    method: str = "GET",
    path: str = "/",
    *,
    host: str = "localhost:8080",
    scheme: str = "http",
    status_code: Any = 200,
    query_params: Any = None,
    request_headers: Any = None,
    request_body: Any = None,
    request_body_text: Any = _UNSET,
    request_content_type: Any = _UNSET,
    response_body: Any = None,
    response_body_text: Any = _UNSET,
    response_headers: Any = None,
    content_type: Any = _UNSET,
    duration_ms: Any = 0,
    test_id: Any = None,
    actor: Any = None,
    **store_columns: Any,
) -> dict:
    """One call as a recorder stores it. A JSON request or response body gets
    its text and an application/json content type unless they are given;
    ``seq``, ``timestamp`` and ``id`` may be passed as keywords."""
    unknown = set(store_columns) - {"seq", "timestamp", "id"}
    if unknown:
        raise TypeError(f"unknown call fields: {sorted(unknown)}")
    json_request = isinstance(request_body, (dict, list))
    json_response = response_body is not None
    c = {
        "method": method,
        "scheme": scheme,
        "host": host,
        "path": path,
        "query_params": query_params,
        "request_content_type": ("application/json" if json_request else "")
        if request_content_type is _UNSET else request_content_type,
        "request_headers": request_headers,
        "request_body": request_body,
        "request_body_text": (json.dumps(request_body, ensure_ascii=False) if json_request else None)
        if request_body_text is _UNSET else request_body_text,
        "status_code": status_code,
        "response_body": response_body,
        "response_body_text": (json.dumps(response_body, ensure_ascii=False) if json_response else None)
        if response_body_text is _UNSET else response_body_text,
        "response_headers": response_headers,
        "content_type": ("application/json" if json_response else "") if content_type is _UNSET else content_type,
        "duration_ms": duration_ms,
        "test_id": test_id,
        "actor": actor,
    }
    c.update(store_columns)
    return c


# A RecordedCall as the store hands it out (its 21 keys, in order), for tests
# that give a module the dicts directly instead of going through a database.
RECORDED_CALL_DEFAULTS = {
    "id": None, "session_id": 1, "seq": None, "timestamp": None, "method": "GET", "scheme": "http",
    "host": "localhost:8080", "path": "/", "query_params": None, "request_content_type": None,
    "request_headers": None, "request_body": None, "request_body_text": None, "status_code": 200,
    "response_body": None, "response_body_text": None, "response_headers": None, "content_type": None,
    "duration_ms": 5, "test_id": None, "actor": None,
}


def recorded_call(id: int = 1, method: str = "GET", path: str = "/", **fields: Any) -> dict:
    """One RecordedCall dict; ``seq`` follows ``id`` unless given, ``fields``
    override the defaults (a suite passes its own host and envelope once)."""
    unknown = set(fields) - set(RECORDED_CALL_DEFAULTS)
    if unknown:
        raise TypeError(f"unknown RecordedCall keys: {sorted(unknown)}")
    c = dict(RECORDED_CALL_DEFAULTS)
    c.update(id=id, seq=id, method=method, path=path)
    c.update(fields)
    return c


@dataclass
class Recording:
    db_path: str
    session_id: int
    call_ids: list[int] = field(default_factory=list)
    link_ids: list[int] = field(default_factory=list)


def init(db_path) -> str:
    """Creates the database (and its folder) with the store's schema; returns the path as text."""
    path = str(db_path)
    db.init_db(path).close()
    return path


def make_session(
    db_path,
    calls: Iterable[Mapping[str, Any]] = (),
    *,
    name: str | None = "session",
    role: str | None = None,
    base_url: str | None = None,
    created_at: str | None = None,
    outcomes: Iterable[Mapping[str, Any]] = (),
    links: Iterable[Mapping[str, Any]] = (),
) -> Recording:
    """Adds one session with its calls, outcomes and links to the database
    (created when missing) and commits. Calls are numbered 1, 2, ... unless
    they carry their own ``seq``."""
    path = str(db_path)
    conn = db.init_db(path)
    try:
        sid = db.create_session(conn, name, role=role)
        rec = Recording(path, sid)
        for index, c in enumerate(calls):
            unknown = set(c) - set(CALL_FIELDS) - {"seq", "timestamp", "id"}
            if unknown:
                raise TypeError(f"unknown call fields: {sorted(unknown)}")
            fields = {k: c[k] for k in CALL_FIELDS if k in c}
            cid = db.insert_api_call(conn, sid, c.get("seq", index + 1), **fields)
            if "id" in c:
                conn.execute("UPDATE api_calls SET id = ? WHERE id = ?", (c["id"], cid))
                cid = c["id"]
            if "timestamp" in c:
                conn.execute("UPDATE api_calls SET timestamp = ? WHERE id = ?", (c["timestamp"], cid))
            rec.call_ids.append(cid)
        if base_url is not None:
            db.update_session_base_url(conn, sid, base_url)
        if created_at is not None:
            conn.execute("UPDATE sessions SET created_at = ? WHERE id = ?", (created_at, sid))
        for o in outcomes:
            db.insert_test_outcome(
                conn, sid, test_id=o["test_id"], outcome=o.get("outcome", "passed"),
                when_phase=o.get("when_phase", "call"), duration_ms=o.get("duration_ms"),
                longrepr=o.get("longrepr"), commit=False,
            )
        for link in links:
            link = dict(link)
            for end in ("target", "source"):
                if end in link:
                    link[f"{end}_call_id"] = rec.call_ids[link.pop(end)]
            confirmed = link.pop("is_confirmed", None)
            lid = db.insert_param_link(
                conn, sid,
                target_call_id=link["target_call_id"], source_call_id=link["source_call_id"],
                target_location=link.get("target_location", "query_param"),
                target_field=link.get("target_field", ""), source_field=link.get("source_field", ""),
                matched_value=link.get("matched_value"), confidence=link.get("confidence", 1.0),
            )
            if confirmed is not None:
                conn.execute("UPDATE param_links SET is_confirmed = ? WHERE id = ?", (confirmed, lid))
            rec.link_ids.append(lid)
        conn.commit()
        return rec
    finally:
        conn.close()


def read_calls(db_path, session_id: int) -> list[dict]:
    """The session's calls as the store returns them (ascending seq)."""
    with db.get_connection(str(db_path)) as conn:
        return db.get_api_calls(conn, session_id)


def read_session(db_path, session_id: int) -> dict | None:
    with db.get_connection(str(db_path)) as conn:
        return db.get_session(conn, session_id)


class RecordingsDb:
    """A recordings database to build sessions in, through the store: a whole
    session at once (``add_session``), or call by call (``session``, then
    ``call``, whose host and scheme default to the builder's)."""

    def __init__(self, path, *, host: str = "localhost:8080", scheme: str = "http"):
        self.path = self.db_path = init(path)
        self.host, self.scheme = host, scheme
        self.conn = None
        self.session_id = None
        self._seq = 0

    def add_session(self, calls, *, base_url=None, name="baseline", role=None):
        """Stores ``calls`` as one session; returns (session id, call ids)."""
        rec = make_session(self.path, calls, base_url=base_url, name=name, role=role)
        return rec.session_id, rec.call_ids

    def session(self, name="baseline"):
        """Opens a new empty session that ``call`` adds to; returns its id."""
        if self.conn is None:
            self.conn = db.init_db(self.path)
        self.session_id = db.create_session(self.conn, name)
        self._seq = 0
        return self.session_id

    def call(self, method, path, *, host=None, scheme=None, query=None, body=None, status=200, response=None,
             ts="auto"):
        """Adds one call to the open session (a new one when none is open); returns its id."""
        if self.session_id is None:
            self.session()
        self._seq += 1
        fields = call(method, path, host=host or self.host, scheme=scheme or self.scheme, status_code=status,
                      query_params=query, request_body=body, response_body=response)
        call_id = db.insert_api_call(self.conn, self.session_id, self._seq, **fields)
        if ts != "auto":
            self.conn.execute("UPDATE api_calls SET timestamp = ? WHERE id = ?", [ts, call_id])
        self.conn.commit()
        return call_id

    def stored_links(self, session_id=None):
        sid = self.session_id if session_id is None else session_id
        with db.get_connection(self.path) as conn:
            ids = [c["id"] for c in db.get_api_calls(conn, sid)]
            return [link for i in ids for link in db.get_links_for_call(conn, i)]

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
