"""Rows another tool wrote without a method or with an empty path, through
`zorvat analyze convert`."""

import json
import sqlite3

import pytest
from helpers.commands import run_cli
from helpers.recordings import call, make_session

from zorvat.analyzer import brennic


@pytest.fixture
def odd_session(recordings_db):
    rec = make_session(recordings_db, [
        call("GET", "/", response_body={"code": 0}),
        call("GET", "/api/items", response_body={"code": 0}),
        call("GET", "/placeholder-empty", response_body={"code": 0}),
        call("GET", "/placeholder-null", response_body={"code": 0}),
        call("POST", "/api/items/create", request_body={"name": "a"}, response_body={"code": 0, "data": 5}),
    ])
    raw = sqlite3.connect(recordings_db)
    raw.execute("UPDATE api_calls SET method = NULL WHERE id = ?", (rec.call_ids[1],))
    raw.execute("UPDATE api_calls SET path = '' WHERE id = ?", (rec.call_ids[2],))
    raw.execute("UPDATE api_calls SET path = NULL WHERE id = ?", (rec.call_ids[3],))
    raw.commit()
    raw.close()
    return recordings_db, rec


def test_a_call_without_a_method_is_named_in_words(odd_session, tmp_path, capsys):
    db, rec = odd_session
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(rec.session_id),
                               "--call-id", str(rec.call_ids[1]), "-o", str(tmp_path / "docs"))
    assert (status, out) == (1, "")
    assert err == f"zorvat analyze convert: error: Call {rec.call_ids[1]} (/api/items) has no HTTP method; a call without one cannot be converted.\n"
    assert not (tmp_path / "docs").exists()
    # The other calls of the session still convert.
    assert run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(rec.session_id), "--call-id",
                   str(rec.call_ids[4]), "--stdout")[0] == 0


def test_no_path_or_an_empty_one_is_the_endpoint_root(odd_session, tmp_path, capsys):
    db, rec = odd_session
    out = tmp_path / "docs"
    written = set()
    for index in (0, 2, 3):
        status, stdout, err = run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(rec.session_id),
                                      "--call-id", str(rec.call_ids[index]), "-o", str(out))
        assert (status, err) == (0, "")
        written.add(stdout)
    assert written == {f"Written to: {out / 'default_default.json'}\n"}
    assert [p.name for p in out.glob("*.json")] == ["default_default.json"]
    document = json.loads((out / "default_default.json").read_text("utf-8"))
    assert (document["apis"][0]["method"], document["apis"][0]["path"]) == ("GET", "/")


def test_build_json_reads_an_empty_path_as_the_root(call):
    target = call(id=1, method="GET", path="", actor="admin")
    twin = call(id=2, method="GET", path="/", actor="user")
    document = brennic._build_json(target, [], {1: target, 2: twin}, None)
    api = document["apis"][0]
    # one endpoint: both calls' actors count, so the actor is ambiguous
    assert (api["path"], api["name"], api["actor"]) == ("/", "get default", None)
    with pytest.raises(ValueError, match="^Call 1 \\(/\\) has no HTTP method"):
        brennic._build_json(call(id=1, method=None, path=None), [], {}, None)
