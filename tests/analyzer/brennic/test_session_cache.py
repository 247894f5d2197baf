"""Conversions in one process read a session once while the database has not
changed: every change between two conversions is still seen."""
import json
import os
import sqlite3
import subprocess
import sys
import threading

import pytest

from zorvat.analyzer import brennic
from zorvat.recorder import db

# (method, path, query, body, response data)
ADMIN_SESSION = [
    ("POST", "/admin-api/system/auth/login", None, {"username": "admin", "password": "admin123"}, {"userId": 1}),
    ("GET", "/admin-api/system/post/page", {"pageNo": "1"}, None, {"list": [{"id": 3}], "total": 1}),
    ("POST", "/admin-api/system/post/create", None, {"name": "岗位", "code": "qa", "sort": 1}, 105),
    ("GET", "/admin-api/system/post/get", {"id": "105"}, None, {"id": 105, "name": "岗位"}),
    ("PUT", "/admin-api/system/post/update/105", None, {"id": 105, "name": "岗位2", "sort": 2}, True),
    ("DELETE", "/admin-api/system/post/delete", {"id": "105"}, None, True),
]
NEW_CALL = [("GET", "/admin-api/system/post/list-all-simple", None, None, [{"id": 105}])]


def _record(conn, session_id, calls, start_seq=1):
    return [db.insert_api_call(conn, session_id, seq, method=method, scheme="http", host="127.0.0.1:48080",
                               path=path, query_params=query, request_body=body,
                               request_content_type="application/json" if body is not None else None,
                               request_headers={"tenant-id": "1"}, status_code=200,
                               response_body={"code": 0, "data": data, "msg": ""}, duration_ms=5, actor="admin")
            for seq, (method, path, query, body, data) in enumerate(calls, start_seq)]


def _build(path, calls=ADMIN_SESSION):
    conn = db.init_db(str(path))
    sid = db.create_session(conn, "baseline-admin")
    ids = _record(conn, sid, calls)
    conn.commit()
    conn.close()
    return sid, ids


def _add_in_process(path, sid):
    with db.get_connection(str(path)) as conn:
        _record(conn, sid, NEW_CALL, start_seq=100)


def _add_in_child(path, sid):
    # A plain sqlite3 writer in another process: only the file tells.
    code = ("import sqlite3, sys; c = sqlite3.connect(sys.argv[1]);"
            "c.execute(\"INSERT INTO api_calls (session_id, seq, method, path, status_code, actor) "
            "VALUES (?, 100, 'GET', '/admin-api/system/post/list-all-simple', 200, 'admin')\", (int(sys.argv[2]),));"
            "c.commit(); c.close()")
    subprocess.run([sys.executable, "-c", code, str(path), str(sid)], check=True)


def _replace_file(path, sid):
    # Another database put in place of the first: same path, another file.
    other = path.with_name("other.db")
    assert _build(other, ADMIN_SESSION + NEW_CALL)[0] == sid
    os.replace(other, path)


@pytest.mark.parametrize("change", [_add_in_process, _add_in_child, _replace_file],
                         ids=["other-connection", "other-process", "file-replaced"])
def test_change_between_conversions_is_seen(tmp_path, change):
    path = tmp_path / "recordings.db"
    sid, ids = _build(path)
    new_path = NEW_CALL[0][1]
    brennic.convert_to_analysis_json(str(path), session_id=sid, target_call_id=ids[1])
    with pytest.raises(ValueError, match="Target API call not found."):
        brennic.convert_to_analysis_json(str(path), session_id=sid, target_path=new_path)
    change(path, sid)
    doc = brennic.convert_to_analysis_json(str(path), session_id=sid, target_path=new_path)
    assert doc["apis"][0]["path"] == new_path


def test_removed_calls_and_other_databases_are_seen(tmp_path):
    first, second = tmp_path / "a.db", tmp_path / "b.db"
    sid, ids = _build(first)
    _build(second, ADMIN_SESSION + NEW_CALL)
    new_path = NEW_CALL[0][1]
    assert brennic.convert_to_analysis_json(str(second), session_id=sid, target_path=new_path)
    with pytest.raises(ValueError, match="Target API call not found."):
        brennic.convert_to_analysis_json(str(first), session_id=sid, target_path=new_path)
    with sqlite3.connect(second) as conn:
        conn.execute("DELETE FROM api_calls WHERE path = ?", (new_path,))
    conn.close()
    with pytest.raises(ValueError, match="Target API call not found."):
        brennic.convert_to_analysis_json(str(second), session_id=sid, target_path=new_path)
    # A database removed since: the error of a missing database, not kept calls.
    os.remove(first)
    with pytest.raises(Exception) as missing:
        brennic.convert_to_analysis_json(str(first), session_id=sid, target_call_id=ids[1])
    assert not isinstance(missing.value, AssertionError)


def test_documents_equal_a_fresh_process_and_threads(tmp_path):
    path = tmp_path / "recordings.db"
    sid, ids = _build(path)
    code = ("import json, sys; from zorvat.analyzer import brennic;"
            "print(json.dumps([brennic.convert_to_analysis_json(sys.argv[1], session_id=int(sys.argv[2]),"
            " target_call_id=i) for i in json.loads(sys.argv[3])], ensure_ascii=False))")
    fresh = json.loads(subprocess.run([sys.executable, "-c", code, str(path), str(sid), json.dumps(ids)],
                                      check=True, capture_output=True, text=True, encoding="utf-8").stdout)
    for _ in range(2):  # the second round reads nothing but the kept outlines
        docs = [brennic.convert_to_analysis_json(str(path), session_id=sid, target_call_id=i) for i in ids]
        assert json.loads(json.dumps(docs, ensure_ascii=False)) == fresh

    results, errors = {}, []

    def convert(i):
        try:
            results[i] = brennic.convert_to_analysis_json(str(path), session_id=sid, target_call_id=ids[i])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=convert, args=(n % len(ids),)) for n in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert [json.loads(json.dumps(results[i], ensure_ascii=False)) for i in range(len(ids))] == fresh


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_forked_child_reads_without_the_parents_connection(tmp_path):
    path = tmp_path / "recordings.db"
    sid, ids = _build(path)
    before = brennic.convert_to_analysis_json(str(path), session_id=sid, target_call_id=ids[2])
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            _add_in_process(path, sid)
            doc = brennic.convert_to_analysis_json(str(path), session_id=sid, target_path=NEW_CALL[0][1])
            os.write(write_end, doc["apis"][0]["path"].encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    _, status = os.waitpid(pid, 0)
    got = os.read(read_end, 1000).decode()
    os.close(read_end)
    assert os.waitstatus_to_exitcode(status) == 0 and got == NEW_CALL[0][1]
    # The parent's own connection still reads, and sees the child's write.
    assert brennic.convert_to_analysis_json(str(path), session_id=sid, target_call_id=ids[2]) == before
    assert brennic.convert_to_analysis_json(str(path), session_id=sid, target_path=NEW_CALL[0][1])
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    conn.close()


def test_the_kept_connection_is_closed_at_interpreter_exit(tmp_path):
    path = tmp_path / "recordings.db"
    sid, ids = _build(path)
    code = ("import sys; from zorvat.analyzer import brennic;"
            "brennic.convert_to_analysis_json(sys.argv[1], session_id=int(sys.argv[2]), target_call_id=int(sys.argv[3]))")
    subprocess.run([sys.executable, "-c", code, str(path), str(sid), str(ids[2])], check=True)
    # SQLite removes the write-ahead log when the last connection closes cleanly.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["recordings.db"]
