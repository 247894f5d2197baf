"""A conversion answers from the kept session's indexes exactly as a scan of
the whole call map does: every call of a varied recording converts to the
document (or the error) that `_build_json` gives with the full call map."""
import json
import math
import random
import sqlite3

import pytest

from zorvat.analyzer import brennic
from zorvat.recorder import db

MODULES = ["system", "infra"]
RESOURCES = ["user", "post", "dict-type", "user-profile"]
# Short and long ids, and a hex id: path parameters by different rules, shared often.
IDS = ["7", "42", "10001", "10002", "a1b2c3d4e5"]
ACTORS = ["admin", "admin", "user", None, ""]


def _varied_call(rng):
    module, res, rid = rng.choice(MODULES), rng.choice(RESOURCES), rng.choice(IDS)
    base = f"/admin-api/{module}/{res}"
    body = query = None
    kind = rng.randrange(12)
    if kind == 0:
        method, path, query = "GET", base + "/page", {"pageNo": "1", "pageSize": "10"}
    elif kind == 1:
        method, path, body = rng.choice(["POST", "post"]), base + "/create", {"name": "n", "sort": 1}
    elif kind == 2:
        method, path = "GET", f"{base}/get/{rid}"
    elif kind == 3:
        method, path, body = rng.choice(["PUT", "PATCH"]), f"{base}/update/{rid}", {"id": rid, "name": "m"}
    elif kind == 4:
        method, path, query = rng.choice(["DELETE", "delete"]), base + "/delete", {"id": rid}
    elif kind == 5:
        method, path = "DELETE", f"{base}/{rid}"
    elif kind == 6:
        method, path, body = "PUT", f"{base}/{rid}/status", {"status": 1}
    elif kind == 7:
        method, path = "POST", f"/api/v1/orders/{rid}/items/{rng.choice(IDS)}"
    elif kind == 8:
        method, path = rng.choice(["GET", "DELETE"]), "/api/v1/orders/{oid}/items/" + rid
    elif kind == 9:
        method, path, body = "POST", "/admin-api/system/auth/login", {"username": "u", "password": "p"}
    elif kind == 10:
        method, path = rng.choice(["GET", "POST"]), rng.choice([None, "", "/"])
    else:
        method, path = rng.choice(["GET", "DELETE"]), f"/admin-api/{module}/{res}/list-all-simple"
    status = rng.choice([200, 200, 200, 201, 204, 400, 404, 500, None])
    return dict(method=method, scheme="http", host="127.0.0.1:48080", path=path, query_params=query,
                request_body=body, request_headers={"tenant-id": "1"}, status_code=status,
                response_body={"code": 0, "data": {"id": rid}, "msg": ""}, actor=rng.choice(ACTORS))


def _record_varied(conn, name, calls, seed):
    rng = random.Random(seed)
    sid = db.create_session(conn, name)
    ids, seq = [], 0
    for _ in range(calls):
        seq += rng.choice([1, 1, 1, 0])  # now and then two calls share a seq
        cid = db.insert_api_call(conn, sid, seq, **_varied_call(rng))
        if ids and rng.random() < 0.2:  # a stored link to an earlier call
            location, field = rng.choice([("path_segment", "path[3]"), ("body_field", "id"),
                                          ("query_param", "ids[0]"), ("body_field", "a.b")])
            db.insert_param_link(conn, sid, target_call_id=cid, source_call_id=rng.choice(ids),
                                 target_location=location, target_field=field, source_field="data.id",
                                 matched_value=rng.choice(IDS), confidence=rng.choice([0.5, 0.9]))
        ids.append(cid)
    return sid


def _record_odd(conn, sid):
    """Rows other tools write: a path or method stored as bytes, a status that
    reads as no number or an infinite one (both read as no status). The errors they cause come alike."""
    rows = [
        (1, "DELETE", "/admin-api/system/user/delete", 200),
        (2, "GET", "/admin-api/system/user/get/10001", 200),      # its sibling DELETE comes first
        (3, "GET", "/admin-api/infra/file/get/10001", 200),       # reaches the DELETE at 9
        (4, "POST", b"/admin-api/system/user/create", 200),       # a write whose path is no text
        (5, "GET", "/admin-api/system/user/get/10001", "abc"),
        (6, "PUT", "/admin-api/system/user/update/10001", math.inf),
        (7, b"GET", "/admin-api/system/user/page", 200),
        (8, None, "/admin-api/system/user/page", 200),
        (9, "DELETE", b"/admin-api/infra/file/delete", 200),
        (10, "GET", "/admin-api/system/user/get/10001", 200),
    ]
    for seq, method, path, status in rows:
        conn.execute("INSERT INTO api_calls (session_id, seq, method, path, status_code, actor) "
                     "VALUES (?, ?, ?, ?, ?, 'admin')", (sid, seq, method, path, status))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("index") / "recordings.db"
    conn = db.init_db(str(path))
    main = _record_varied(conn, "main", 260, seed=38)
    other = _record_varied(conn, "other", 60, seed=83)
    odd = db.create_session(conn, "odd")
    conn.commit()
    conn.close()
    with sqlite3.connect(path) as raw:
        _record_odd(raw, odd)
    raw.close()
    return str(path), {"main": main, "other": other, "odd": odd}


def _rooted(call):
    if call["path"] is None or call["path"] == "":
        call["path"] = "/"
    return call


def _outcome(fn):
    try:
        doc = fn()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("error", type(e).__name__, str(e))
    doc["_meta"].pop("recorded_failure", None)  # the entry's own addition, not the document's
    return ("ok", json.dumps(doc, ensure_ascii=False, sort_keys=False))


def _scanned(path, session_ids, pick):
    """The document built by scanning the full call map of the sessions."""
    with db.get_connection(path) as conn:
        calls = [_rooted(c) for sid in session_ids for c in db.get_api_calls(conn, sid)]
        target = pick(calls)
        if target is None:
            return lambda: (_ for _ in ()).throw(ValueError("Target API call not found."))
        links = db.get_links_for_call(conn, target["id"])
    call_map = {c["id"]: c for c in calls}
    return lambda: brennic._build_json(target, links, call_map, None)


@pytest.mark.parametrize("sessions, stride", [(["main"], 1), (["other", "main"], 3), (["odd"], 1),
                                              (["odd", "other"], 2)])
def test_every_call_converts_as_the_scan_of_the_call_map_gives(recording, sessions, stride):
    path, sids = recording
    ids = [sids[s] for s in sessions]
    with db.get_connection(path) as conn:
        targets = [c["id"] for sid in ids for c in db.get_api_calls(conn, sid)][::stride]
    kinds = set()
    for cid in targets:
        got = _outcome(lambda: brennic.convert_to_analysis_json(path, session_ids=ids, target_call_id=cid))
        want = _outcome(_scanned(path, ids, lambda calls: next(c for c in calls if c["id"] == cid)))
        assert got == want, cid
        kinds.add(got[0] if got[0] == "ok" else got[1])
        if got[0] == "ok":
            doc = json.loads(got[1])
            kinds.update(d["source"] for d in doc["apis"][0]["dependencies"])
            if any(c["testpoint"].startswith("先调用 `DELETE") for c in doc["test_cases"]):
                kinds.add("after-delete")
            kinds.add(("actor", doc["apis"][0]["actor"]))
    # The recording reaches every search's answers, not just the easy ones.
    if sessions == ["main"]:
        assert {"ok", "prior_call", "param_link", "after-delete", ("actor", None), ("actor", "admin")} <= kinds
    if sessions == ["odd"]:
        assert {"ok", "TypeError", "ValueError"} <= kinds and "OverflowError" not in kinds


def test_targets_by_path_are_found_as_the_scan_finds_them(recording):
    path, sids = recording
    ids = [sids["other"], sids["main"]]
    with db.get_connection(path) as conn:
        calls = [_rooted(c) for sid in ids for c in db.get_api_calls(conn, sid)]
    asks = {(c["path"], m) for c in calls[::7] for m in (c["method"], (c["method"] or "").lower(), None)}
    asks |= {("/admin-api/system/nothing", None), ("/", "PATCH")}
    for target_path, method in sorted(asks, key=repr):
        got = _outcome(lambda: brennic.convert_to_analysis_json(path, session_ids=ids, target_path=target_path,
                                                                target_method=method))
        want = _outcome(_scanned(path, ids,
                                 lambda cs: brennic._find_target_call(cs, None, target_path, method)))
        assert got == want, (target_path, method)
