"""The recordings store: records, orders, JSON columns, connection blocks."""

import math
import os
import sqlite3
import stat
import threading

import pytest

from helpers.recordings import call, init, make_session, read_calls
from zorvat.recorder import db

CALL_KEYS = [
    "id", "session_id", "seq", "timestamp", "method", "scheme", "host", "path", "query_params",
    "request_content_type", "request_headers", "request_body", "request_body_text", "status_code",
    "response_body", "response_body_text", "response_headers", "content_type", "duration_ms", "test_id", "actor",
]


def test_call_round_trip_keeps_every_field_and_key_order(recordings_db):
    body = {"id": 2**70, "neg": -(2**64), "ratio": 0.1, "name": "张三", "flags": [True, None], "nested": {"a": []}}
    c = call(
        "POST", "/admin-api/user/create", host="api.example.com:8443", scheme="https",
        query_params={"tag": ["a", "b"], "q": ""}, request_headers={"tenant-id": "1", "X-Trace": "é"},
        request_body=body, response_body={"code": 0, "data": 12345678901234567890123},
        response_headers={"Content-Type": "application/json"}, status_code=201, duration_ms=17,
        test_id="tests/test_user.py::test_create", actor="admin",
    )
    rec = make_session(recordings_db, [c])
    (row,) = read_calls(recordings_db, rec.session_id)
    assert list(row) == CALL_KEYS
    assert row["id"] == rec.call_ids[0] and row["session_id"] == rec.session_id and row["seq"] == 1
    assert isinstance(row["timestamp"], float) and row["timestamp"] > 1.6e9
    for key in CALL_KEYS[4:]:
        assert row[key] == c[key], key
        assert type(row[key]) is type(c[key]), key
    assert list(row["request_body"]) == list(body)


@pytest.mark.parametrize("value", ["42", 42, 2**80, -(2**70), 0.1, 1e300, True, "", "中文", None])
def test_matched_value_keeps_its_kind(recordings_db, value):
    rec = make_session(recordings_db, [call(), call()], links=[
        {"target": 1, "source": 0, "target_field": "id", "source_field": "data.id", "matched_value": value,
         "confidence": 0.8},
    ])
    with db.get_connection(recordings_db) as conn:
        (link,) = db.get_links_for_call(conn, rec.call_ids[1])
    assert link["matched_value"] == value and type(link["matched_value"]) is type(value)
    assert list(link) == ["target_call_id", "source_call_id", "target_location", "target_field", "source_field",
                          "matched_value", "confidence", "is_confirmed"]
    assert link["is_confirmed"] == 0 and link["confidence"] == 0.8


def test_json_columns_keep_nan_and_infinity(recordings_db):
    rec = make_session(recordings_db, [call(response_body={"a": math.inf, "b": -math.inf, "c": math.nan})])
    (row,) = read_calls(recordings_db, rec.session_id)
    assert row["response_body"]["a"] == math.inf and math.isnan(row["response_body"]["c"])


def test_calls_come_in_ascending_seq_and_unknown_ids_give_empty_results(recordings_db):
    rec = make_session(recordings_db, [call(path="/c", seq=3), call(path="/a", seq=1), call(path="/b", seq=2)])
    with db.get_connection(recordings_db) as conn:
        assert [c["path"] for c in db.get_api_calls(conn, rec.session_id)] == ["/a", "/b", "/c"]
        assert db.get_api_calls(conn, 999) == []
        assert db.get_api_call(conn, rec.call_ids[2])["path"] == "/b"
        assert db.get_api_call(conn, 999) is None
        assert db.get_session(conn, 999) is None
        assert db.get_test_outcomes(conn, 999) == []
        assert db.get_links_for_call(conn, 999) == []


def test_sessions_newest_first_with_counts(recordings_db):
    a = make_session(recordings_db, [call(), call()], name="baseline", created_at="2024-01-01 10:00:00.000")
    b = make_session(recordings_db, [call()], name="run-1", created_at="2024-01-02 10:00:00.000", role="admin")
    c = make_session(recordings_db, [], name="run-2", created_at="2024-01-02 10:00:00.000")
    d = make_session(recordings_db, [], name="RUN-3", created_at="2024-01-03 10:00:00.000")
    make_session(recordings_db, [], name="run_4", created_at="2024-01-03 10:00:00.000")
    with db.get_connection(recordings_db) as conn:
        listing = db.hobbart(conn)
        runs = db.list_run_sessions(conn)
        session = db.get_session(conn, b.session_id)
        raw = conn.execute("SELECT id, name FROM sessions ORDER BY created_at DESC, id DESC").fetchall()
    assert [s["id"] for s in listing][1:] == [d.session_id, c.session_id, b.session_id, a.session_id]
    assert all(list(s) == ["id", "name", "created_at", "call_count"] for s in listing)
    assert {s["id"]: s["call_count"] for s in listing}[a.session_id] == 2
    # Ties on created_at go to the greater id; the prefix is matched exactly.
    assert [s["name"] for s in runs] == ["run-2", "run-1"]
    assert session == {"id": b.session_id, "name": "run-1", "created_at": "2024-01-02 10:00:00.000",
                       "base_url": "", "role": "admin"}
    assert raw[0] == {"id": raw[0]["id"], "name": "run_4"} and list(raw[0]) == ["id", "name"]


def test_new_session_has_empty_base_url_and_a_creation_time(recordings_db):
    conn = db.init_db(recordings_db)
    sid = db.create_session(conn, "run-x")
    db.update_session_base_url(conn, sid, "http://h:1")
    conn.close()
    with db.get_connection(recordings_db) as conn:
        s = db.get_session(conn, sid)
    assert s["base_url"] == "http://h:1" and s["role"] is None
    assert isinstance(s["created_at"], str) and len(s["created_at"]) >= 19


def test_outcomes_in_recording_order_without_empty_test_ids(recordings_db):
    rec = make_session(recordings_db, outcomes=[
        {"test_id": "t::a", "outcome": "passed", "when_phase": "setup", "duration_ms": 1},
        {"test_id": "t::a", "outcome": "failed", "when_phase": "call", "duration_ms": None, "longrepr": "E boom"},
        {"test_id": "", "outcome": "error", "when_phase": "setup"},
    ])
    with db.get_connection(recordings_db) as conn:
        rows = db.get_test_outcomes(conn, rec.session_id)
    assert rows == [
        {"session_id": rec.session_id, "test_id": "t::a", "outcome": "passed", "when_phase": "setup",
         "duration_ms": 1, "longrepr": None},
        {"session_id": rec.session_id, "test_id": "t::a", "outcome": "failed", "when_phase": "call",
         "duration_ms": None, "longrepr": "E boom"},
    ]


def test_clear_and_insert_replace_a_sessions_links(recordings_db):
    rec = make_session(recordings_db, [call(), call(), call()], links=[
        {"target": 2, "source": 0, "matched_value": 1, "is_confirmed": 1},
        {"target": 2, "source": 1, "matched_value": 2},
    ])
    other = make_session(recordings_db, [call(), call()], links=[{"target": 1, "source": 0, "matched_value": 3}])
    with db.get_connection(recordings_db) as conn:
        assert [link["is_confirmed"] for link in db.get_links_for_call(conn, rec.call_ids[2])] == [1, 0]
        db.clear_param_links(conn, rec.session_id)
        db.insert_param_link(conn, rec.session_id, target_call_id=rec.call_ids[2], source_call_id=rec.call_ids[0],
                             target_location="body_field", target_field="userId", source_field="data.id",
                             matched_value="7", confidence=1.0)
    with db.get_connection(recordings_db) as conn:
        links = db.get_links_for_call(conn, rec.call_ids[2])
        kept = db.get_links_for_call(conn, other.call_ids[1])
    assert [(link["target_field"], link["matched_value"]) for link in links] == [("userId", "7")]
    assert len(kept) == 1


def test_connection_block_commits_on_normal_end_and_rolls_back_on_error(recordings_db):
    rec = make_session(recordings_db, [call(), call()])
    with pytest.raises(KeyError):
        with db.get_connection(recordings_db) as conn:
            db.clear_param_links(conn, rec.session_id)
            db.insert_param_link(conn, rec.session_id, target_call_id=1, source_call_id=2, target_location="x",
                                 target_field="a", source_field="b", matched_value=1, confidence=0.5)
            raise KeyError("stop")
    assert conn.closed
    with db.get_connection(recordings_db) as conn:
        assert db.get_links_for_call(conn, 1) == []
        db.insert_param_link(conn, rec.session_id, target_call_id=1, source_call_id=2, target_location="x",
                             target_field="a", source_field="b", matched_value=1, confidence=0.5)
    assert conn.closed
    with db.get_connection(recordings_db) as conn:
        assert len(db.get_links_for_call(conn, 1)) == 1


def test_reading_never_creates_a_missing_database(tmp_path):
    missing = tmp_path / "nowhere" / "recordings.db"
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        with db.get_connection(str(missing)):
            pass
    assert not missing.parent.exists()


def test_open_reader_takes_no_write_lock(recordings_db):
    rec = make_session(recordings_db, [call()])
    done = threading.Event()
    with db.get_connection(recordings_db) as reader:
        assert len(db.get_api_calls(reader, rec.session_id)) == 1

        def write():
            writer = db.init_db(recordings_db)
            db.insert_api_call(writer, rec.session_id, 2, method="GET", path="/late", commit=True)
            writer.close()
            done.set()

        t = threading.Thread(target=write)
        t.start()
        t.join(timeout=3)
        assert done.is_set(), "a writer waited for a reading connection block"
    assert [c["path"] for c in read_calls(recordings_db, rec.session_id)] == ["/", "/late"]


def test_uncommitted_rows_are_invisible_to_other_connections(recordings_db):
    conn = db.init_db(recordings_db)
    sid = db.create_session(conn, "run-w")
    db.insert_api_call(conn, sid, 1, method="GET", path="/a")
    assert conn.in_transaction
    assert read_calls(recordings_db, sid) == []
    conn.commit()
    assert len(read_calls(recordings_db, sid)) == 1
    conn.close()


def test_a_failed_write_rolls_back_and_leaves_the_lock_free(recordings_db):
    conn = db.init_db(recordings_db)
    sid = db.create_session(conn, "s")
    other = sqlite3.connect(recordings_db, timeout=0.2)
    other.execute("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END")
    other.commit()
    with pytest.raises(sqlite3.Error, match="refused"):
        db.update_session_base_url(conn, sid, "http://x")
    assert not conn.in_transaction
    other.execute("INSERT INTO sessions (name) VALUES ('next')")  # the write lock is free
    other.commit()
    other.close()
    conn.close()


def test_init_db_makes_folders_and_uses_write_ahead_log(tmp_path):
    path = tmp_path / "a" / "b" / "rec.db"
    conn = db.init_db(str(path))
    assert conn.execute("PRAGMA journal_mode").fetchone() == {"journal_mode": "wal"}
    conn.close()
    # A plain SQLite file that other tools read too.
    with sqlite3.connect(path) as plain:
        tables = {r[0] for r in plain.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert {"sessions", "api_calls", "test_outcomes", "param_links"} <= tables


def test_execute_binds_parameters_and_refuses_a_second_statement(recordings_db):
    rec = make_session(recordings_db, [call(path="/a"), call(path="/b")], name="s1")
    with db.get_connection(recordings_db) as conn:
        cur = conn.execute("SELECT path, seq FROM api_calls WHERE session_id = ? ORDER BY seq", (rec.session_id,))
        assert cur.fetchone() == {"path": "/a", "seq": 1}
        assert list(cur) == [{"path": "/b", "seq": 2}]
        assert cur.fetchone() is None
        named = conn.execute("SELECT name FROM sessions WHERE id = :sid", {"sid": rec.session_id}).fetchall()
        assert named == [{"name": "s1"}]
        # A parameter is a value, never SQL.
        assert conn.execute("SELECT name FROM sessions WHERE name = ?", ("s1' OR '1'='1",)).fetchall() == []
        with pytest.raises(sqlite3.Error, match="one statement"):
            conn.execute("SELECT 1; DROP TABLE sessions")
        with pytest.raises(sqlite3.Error, match="Incorrect number of bindings"):
            conn.execute("SELECT ?", ())
    assert len(read_calls(recordings_db, rec.session_id)) == 2


def test_closed_connection_and_wrong_arguments_are_errors(recordings_db):
    conn = db.init_db(recordings_db)
    conn.close()
    conn.close()
    with pytest.raises(sqlite3.Error, match="closed database"):
        db.get_api_calls(conn, 1)
    with pytest.raises(TypeError, match="Argument 'conn' has incorrect type"):
        db.get_api_calls("not a connection", 1)
    with db.get_connection(recordings_db) as live:
        with pytest.raises(TypeError, match="Argument 'session_id' has incorrect type"):
            db.get_api_calls(live, "1")
        assert db.get_api_calls(live, 1.9) == []
        with pytest.raises(TypeError):
            db.insert_api_call(live, 1, 1, method=["GET"])


def test_resolve_db_path(tmp_path, monkeypatch):
    project = tmp_path / "project"
    init(project / ".zorvat" / "recordings.db")
    (project / "api_tests").mkdir()
    monkeypatch.chdir(project / "api_tests")
    found = db.resolve_db_path(".zorvat/recordings.db")
    assert os.path.samefile(found, project / ".zorvat" / "recordings.db")
    assert db.resolve_db_path("other/none.db") == "other/none.db"
    monkeypatch.setenv("HOME", str(tmp_path))
    assert db.resolve_db_path("~/x.db") == str(tmp_path) + "/x.db"
    assert db.DEFAULT_DB_PATH == ".zorvat/recordings.db"


@pytest.mark.parametrize("make", ["store", "recorder"])
def test_a_new_database_is_owner_only_whatever_the_umask(tmp_path, make):
    from zorvat.recorder.wembler import WemblerRecorder
    path = tmp_path / ".zorvat" / "recordings.db"
    old = os.umask(0o022)
    try:
        if make == "store":
            conn = db.init_db(str(path))
            db.create_session(conn, "s")
        else:
            conn = WemblerRecorder(str(path), "run-x")
            conn.start()
        files = [path, path.with_name(path.name + "-wal"), path.with_name(path.name + "-shm")]
        assert [stat.S_IMODE(f.stat().st_mode) for f in files] == [0o600] * 3
        conn.close()
    finally:
        os.umask(old)
    # An existing database keeps the mode its owner chose.
    path.chmod(0o640)
    db.init_db(str(path)).close()
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
