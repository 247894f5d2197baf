"""The dependency detection run over a stored session, its console review and the
`zorvat analyze deps` command."""

import io
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import recordings

from zorvat.analyzer import frandle
from zorvat.recorder import db as store

from helpers.sessions import APP, crud_session, shop_ok as ok

ARROW = "\u2192"
STORED_KEYS = ["target_call_id", "source_call_id", "target_location", "target_field", "source_field",
               "matched_value", "confidence"]


def stored(link):
    return {k: link[k] for k in STORED_KEYS}


def stored_count(rec, session_id):
    with store.get_connection(rec.db_path) as conn:
        return conn.execute("SELECT count(*) AS n FROM param_links WHERE session_id = ?", [session_id]).fetchone()["n"]


def put_link(rec, session_id, target, source):
    with store.get_connection(rec.db_path) as conn:
        store.insert_param_link(conn, session_id, target_call_id=target, source_call_id=source,
                                target_location="query_param", target_field="old", source_field="old",
                                matched_value="old", confidence=0.5)


# ---- the run --------------------------------------------------------------------------------

def test_crud_session_links_are_stored_as_returned(recording):
    ids = crud_session(recording)
    links = frandle.detect_dependencies(recording.db_path, recording.session_id)
    assert [(l["target_call_id"], l["target_location"], l["target_field"], l["source_call_id"], l["source_field"],
             l["matched_value"], l["confidence"]) for l in links] == [
        (ids["detail"], "query_param", "id", ids["list"], "data.list[0].id", "4711", 1.0),
        (ids["by_path"], "path_segment", "path[3]", ids["list"], "data.list[1].id", 4712, 0.9),
        (ids["update"], "body_field", "id", ids["detail"], "data.id", 4711, 1.0),
        (ids["delete"], "query_param", "id", ids["update"], "req.id", "4711", 1.0),
    ]
    assert all(list(l) == STORED_KEYS for l in links)
    assert [stored(l) for l in recording.stored_links()] == links


def test_rerun_replaces_links_and_explain_changes_no_row(recording):
    crud_session(recording)
    first = frandle.detect_dependencies(recording.db_path, recording.session_id)
    second = frandle.detect_dependencies(recording.db_path, recording.session_id, explain=True)
    assert all(l["_explain"][0] == "base=0.6" for l in second)
    assert [stored(l) for l in second] == first
    assert [stored(l) for l in recording.stored_links()] == first


def test_session_without_calls_leaves_links_alone(recording, capsys):
    other = recording.session("with links")
    a = recording.call("GET", "/a", response=ok({"v": "x1"}))
    empty = recording.session("empty")
    put_link(recording, empty, a, a)
    assert frandle.detect_dependencies(recording.db_path, empty) == []
    assert capsys.readouterr().err == f"Session #{empty} has no API calls.\n"
    assert stored_count(recording, empty) == 1
    assert other != empty


def test_session_without_links_clears_old_ones(recording):
    a = recording.call("GET", "/a", response=ok({"v": "nothing-shared"}))
    put_link(recording, recording.session_id, a, a)
    assert frandle.detect_dependencies(recording.db_path, recording.session_id) == []
    assert stored_count(recording, recording.session_id) == 0


def test_failed_target_links_to_earlier_success(recording):
    src = recording.call("GET", "/admin-api/shop/order/page", response=ok({"list": [{"id": 31337}]}))
    tgt = recording.call("GET", "/admin-api/shop/order/get", query={"id": "31337"}, status=404,
                         response={"code": 404, "msg": "not found"})
    (link,) = frandle.detect_dependencies(recording.db_path, recording.session_id)
    assert (link["source_call_id"], link["target_call_id"]) == (src, tgt)


def test_frequency_threshold_counts_every_call(recording):
    # Six analytics calls and four application calls: 10 x 0.5 gives 5.0, so a
    # value in three responses is not too frequent (it would be at 4 x 0.5).
    for i in range(6):
        recording.call("GET", "/collect", host="www.google-analytics.com", response={"v": "hot-%d" % i})
    for i in range(3):
        recording.call("GET", "/admin-api/shop/item/page", response=ok({"tag": "hot-tag", "n": "x%d" % i}))
    recording.call("GET", "/admin-api/shop/item/get", query={"tag": "hot-tag"})
    (link,) = frandle.detect_dependencies(recording.db_path, recording.session_id)
    assert link["matched_value"] == "hot-tag"
    assert frandle.detect_dependencies(recording.db_path, recording.session_id, high_freq_threshold=0.3) == []


def test_noise_hosts_never_link(recording):
    recording.call("POST", "/oauth/token", host="sso.corp-idp.net", response={"access_token": "sso-token-1"})
    recording.call("GET", "/collect", host="www.google-analytics.com", query={"cid": "cid-777"},
                   response={"echo": "cid-777", "order": "ord-1"})
    recording.call("GET", "/collect", host="www.google-analytics.com", query={"cid": "cid-777"},
                   response={"echo": "cid-777"})
    for i in range(3):
        recording.call("GET", "/admin-api/shop/order/page", response=ok({"list": [{"id": "ord-%d" % i}]}))
    target = recording.call("GET", "/admin-api/shop/order/get", query={"id": "ord-1", "t": "sso-token-1"})
    links = frandle.detect_dependencies(recording.db_path, recording.session_id, confidence_threshold=0)
    assert [(l["target_call_id"], l["target_field"], l["source_field"]) for l in links] == [
        (target, "id", "data.list[0].id")]


def test_calls_outside_the_business_cluster_are_no_source(recording):
    # The partner host is no known outside service, so only the whole session
    # tells that it lies outside the application.
    page = recording.call("GET", "/admin-api/shop/order/page", response=ok({"list": [{"orderNo": "ord-9001"}]}))
    recording.call("GET", "/feed", host="feeds.partner-mirror.net",
                   response={"orderNo": "ord-9001", "ref": "only-outside", "n": [{"orderNo": "ord-9001"}]})
    recording.call("GET", "/admin-api/shop/order/page", status=500, response=ok({"orderNo": "ord-9001"}))
    target = recording.call("GET", "/admin-api/shop/order/get", query={"orderNo": "ord-9001", "ref": "only-outside"})
    links = frandle.detect_dependencies(recording.db_path, recording.session_id, confidence_threshold=0,
                                        explain=True)
    assert [(l["target_call_id"], l["target_field"], l["source_call_id"], l["source_field"]) for l in links] == [
        (target, "orderNo", page, "data.list[0].orderNo")]
    assert "value_count==1 \u2192 max(cur, 0.8)" in links[0]["_explain"]


def test_big_ids_keep_kind_and_digits_through_the_store(recording):
    big = 1234567890123456789012345
    recording.call("POST", "/admin-api/shop/order/create", body={"name": "n1"}, response=ok(big))
    recording.call("GET", f"/admin-api/shop/order/{big}")
    recording.call("PUT", "/admin-api/shop/order/update", body={"orderId": big, "ref": str(big + 1)})
    recording.call("GET", "/admin-api/shop/order/get", query={"id": str(big)})
    recording.call("POST", "/admin-api/shop/ref/create", body={"name": "n2"}, response=ok({"ref": big + 1}))
    links = frandle.detect_dependencies(recording.db_path, recording.session_id)
    values = [(l["target_field"], l["matched_value"]) for l in links]
    assert values == [("path[3]", big), ("orderId", big), ("id", str(big))]
    assert [type(v) for _, v in values] == [int, int, str]
    assert [stored(l) for l in recording.stored_links()] == links


def test_list_valued_query_parameter_gives_no_link(recording):
    recording.call("GET", "/admin-api/shop/item/page", response=ok({"list": [{"id": "sku-1"}]}))
    recording.call("GET", "/admin-api/shop/item/batch", query={"ids": ["sku-1", "sku-2"]})
    assert frandle.detect_dependencies(recording.db_path, recording.session_id) == []


def test_time_window_uses_recorded_timestamps(recording):
    recording.call("GET", "/admin-api/a/x/page", response=ok({"v": "old-value"}), ts=900.0)
    recording.call("GET", "/admin-api/a/x/page", response=ok({"w": "new-value"}), ts=990.0)
    recording.call("GET", "/admin-api/a/x/get", query={"v": "old-value", "w": "new-value"}, ts=1000.0)
    kw = dict(confidence_threshold=0)
    assert len(frandle.detect_dependencies(recording.db_path, recording.session_id, **kw)) == 2
    links = frandle.detect_dependencies(recording.db_path, recording.session_id, time_window_seconds=60, **kw)
    assert [l["matched_value"] for l in links] == ["new-value"]


@pytest.mark.parametrize("threshold, count", [(0.7, 3), (0.71, 2), (0.9, 2), (0.91, 1), (1.01, 0), (0, 3)])
def test_confidence_threshold(recording, threshold, count):
    recording.call("GET", "/admin-api/a/x/page", response=ok({"code": "C-77", "k": "vv-9"}))
    recording.call("GET", "/admin-api/a/y/page", response=ok({"k": "vv-9"}))
    # scores 1.0 (same name), 0.9 (related name) and 0.7 (unrelated, two candidates, same host)
    recording.call("GET", "/admin-api/a/z/get", query={"code": "C-77", "skuCode": "C-77", "other": "vv-9"})
    got = frandle.detect_dependencies(recording.db_path, recording.session_id, confidence_threshold=threshold,
                                      high_freq_threshold=1.0)
    assert [l["confidence"] for l in got] == [1.0, 0.9, 0.7][:count]


def test_argument_kinds(recording):
    with pytest.raises(TypeError, match="'db_path'"):
        frandle.detect_dependencies(None, 1)
    with pytest.raises(TypeError, match="'session_id'"):
        frandle.detect_dependencies(recording.db_path, "1")
    with pytest.raises(TypeError, match="'confidence_threshold'"):
        frandle.detect_dependencies(recording.db_path, 1, "0.5")


def test_missing_database_is_an_error(tmp_path):
    with pytest.raises(Exception):
        frandle.detect_dependencies(str(tmp_path / "missing.db"), 1)
    assert not (tmp_path / "missing.db").exists()


# ---- the console review ------------------------------------------------------------------------

def three_links(rec):
    rec.call("POST", "/admin-api/shop/order/create", body={"name": "n"}, response=ok({"orderId": "ord-A1"}))
    rec.call("GET", "/admin-api/shop/order/page", response=ok({"list": [{"skuId": "sku-B2", "userId": "usr-C3"}]}))
    rec.call("GET", "/admin-api/shop/order/get",
             query={"orderId": "ord-A1", "skuId": "sku-B2", "userId": "usr-C3"})


def review(rec, monkeypatch, answers, **kw):
    monkeypatch.setattr(sys, "stdin", io.StringIO("".join(a + "\n" for a in answers)))
    return frandle.detect_dependencies(rec.db_path, rec.session_id, confidence_threshold=0, interactive=True, **kw)


def test_review_text_and_stop(recording, monkeypatch, capsys):
    three_links(recording)
    links = review(recording, monkeypatch, ["maybe", "y", "q"], explain=True)
    assert [(l["target_field"], l["confidence"]) for l in links] == [("orderId", 1.0)]
    assert [stored(l) for l in recording.stored_links()] == [stored(l) for l in links]
    out = capsys.readouterr().out
    first = out.split("  [2/3]")[0]
    assert first.startswith("\nDetected 3 parameter links. Confirm each:\n\n  [1/3]\n")
    assert f"    Target: GET /admin-api/shop/order/get {ARROW} orderId\n" in first
    assert f"    Source: POST /admin-api/shop/order/create {ARROW} data.orderId\n" in first
    assert "    Value:  ord-A1  (confidence: 1.0)\n" in first
    assert "    Explain: base=0.6 | " in first
    assert first.count("    Accept? [Y/n/q] ") == 2
    assert "    Please enter Y, n, or q.\n" in first
    assert out.endswith("    Accept? [Y/n/q]     Skipping remaining links.\n")


@pytest.mark.parametrize(
    "answers, kept",
    [
        (["  YES ", "", "Y"], ["orderId", "skuId", "userId"]),
        (["N", "no", "n"], []),
        (["n", "y", "QUIT"], ["skuId"]),
        (["y", "Q"], ["orderId"]),
    ],
)
def test_review_answers(recording, monkeypatch, capsys, answers, kept):
    three_links(recording)
    put_link(recording, recording.session_id, 1, 1)
    links = review(recording, monkeypatch, answers)
    assert [l["target_field"] for l in links] == kept
    assert all(l["confidence"] == 1.0 for l in links)
    assert [stored(l) for l in recording.stored_links()] == links
    capsys.readouterr()


def test_end_of_input_keeps_stored_links(recording, monkeypatch, capsys):
    three_links(recording)
    before = frandle.detect_dependencies(recording.db_path, recording.session_id)
    with pytest.raises(EOFError):
        review(recording, monkeypatch, ["y"])
    assert [stored(l) for l in recording.stored_links()] == before
    capsys.readouterr()


def test_no_prompt_without_kept_links(recording, monkeypatch, capsys):
    a = recording.call("GET", "/a", response=ok({"v": "solo"}))
    put_link(recording, recording.session_id, a, a)
    assert review(recording, monkeypatch, []) == []
    assert capsys.readouterr().out == ""
    assert stored_count(recording, recording.session_id) == 0


def test_interactive_confirm_changes_the_links_themselves(monkeypatch, capsys):
    links = [{"target_call_id": 2, "source_call_id": 1, "target_location": "query_param", "target_field": "a",
              "source_field": "b", "matched_value": 42, "confidence": 0.8},
             {"target_call_id": 2, "source_call_id": 9, "target_location": "query_param", "target_field": "c",
              "source_field": "d", "matched_value": "x", "confidence": 0.5}]
    call_map = {1: {"method": "GET", "path": "/one"}, 2: {"method": "PUT", "path": "/two"}}
    monkeypatch.setattr(sys, "stdin", io.StringIO("y\ny\n"))
    kept = frandle._interactive_confirm(links, call_map)
    assert kept[0] is links[0] and kept[1] is links[1]
    assert links[0]["confidence"] == 1.0
    out = capsys.readouterr().out
    assert f"    Target: PUT /two {ARROW} a\n    Source: GET /one {ARROW} b\n    Value:  42  (confidence: 0.8)\n" in out
    assert f"    Source: None None {ARROW} d\n" in out


# ---- the command --------------------------------------------------------------------------------

def run_main(monkeypatch, *args, stdin=""):
    monkeypatch.setattr(sys, "argv", ["zorvat analyze deps", *args])
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    return frandle.main()


def test_command_text_output(recording, monkeypatch, capsys):
    ids = crud_session(recording)
    assert run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id)) is None
    out = capsys.readouterr().out
    assert out == (
        "\nDetected 4 parameter links:\n\n"
        f"  [1.00] call#{ids['list']}:data.list[0].id {ARROW} call#{ids['detail']}:id = 4711\n"
        f"  [0.90] call#{ids['list']}:data.list[1].id {ARROW} call#{ids['by_path']}:path[3] = 4712\n"
        f"  [1.00] call#{ids['detail']}:data.id {ARROW} call#{ids['update']}:id = 4711\n"
        f"  [1.00] call#{ids['update']}:req.id {ARROW} call#{ids['delete']}:id = 4711\n"
    )


def test_command_explain_line(recording, monkeypatch, capsys):
    crud_session(recording)
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "--explain", "-t", "0.95")
    lines = capsys.readouterr().out.splitlines()
    assert lines[3].startswith("  [1.00] ")
    assert lines[4] == (f"          base=0.6 | field_name_exact_match {ARROW} 1.0 | target_ends_id + "
                        f"source_is_data/id {ARROW} 1.0 | value_count==1 {ARROW} max(cur, 0.8) | "
                        f"same_business_host_cluster {ARROW} max(cur, 0.7)")


def test_command_json_output(recording, monkeypatch, capsys):
    crud_session(recording)
    run_main(monkeypatch, "--db", recording.db_path, "--session-id", str(recording.session_id), "--json",
             "--explain")
    out = capsys.readouterr().out
    links = json.loads(out)
    # Written link by link, laid out as the host lays out the whole list.
    assert out == json.dumps(links, indent=2, ensure_ascii=False) + "\n"
    assert out.startswith("[\n  {\n    \"target_call_id\"")
    assert [list(l) for l in links] == [STORED_KEYS + ["_explain"]] * 4
    assert "\u2192" in out  # not escaped


def test_command_without_links(recording, monkeypatch, capsys):
    recording.call("GET", "/a", response=ok({"v": "alone"}))
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id))
    assert capsys.readouterr().out == "No parameter links detected.\n"
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "--json")
    assert capsys.readouterr().out == "[]\n"
    empty = recording.session("empty")
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(empty))
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == ("No parameter links detected.\n", f"Session #{empty} has no API calls.\n")


def test_command_interactive_json_keeps_stdout_one_document(recording, monkeypatch, capsys):
    three_links(recording)
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "-i", "--json", "-t", "0",
             stdin="y\nn\nq\n")
    captured = capsys.readouterr()
    assert [l["target_field"] for l in json.loads(captured.out)] == ["orderId"]
    assert "Confirm each" in captured.err and "Accept? [Y/n/q]" in captured.err


def test_command_interactive_text(recording, monkeypatch, capsys):
    three_links(recording)
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "-i", "-t", "0",
             stdin="y\nq\n")
    out = capsys.readouterr().out
    assert out.startswith("\nDetected 3 parameter links. Confirm each:\n")
    assert out.endswith("\nDetected 1 parameter links:\n\n"
                        f"  [1.00] call#1:data.orderId {ARROW} call#3:orderId = ord-A1\n")


@pytest.mark.parametrize("args", [[], ["-s", "x"], ["-s", "1", "-t", "high"]])
def test_command_usage_errors(monkeypatch, capsys, args):
    with pytest.raises(SystemExit) as exc:
        run_main(monkeypatch, *args)
    assert exc.value.code == 2
    assert "usage:" in capsys.readouterr().err


def test_command_help(monkeypatch, capsys):
    with pytest.raises(SystemExit) as exc:
        run_main(monkeypatch, "--help")
    assert exc.value.code == 0
    out = capsys.readouterr().out
    for text in ["检测 API 调用间的参数依赖关系", "SQLite 数据库路径", "置信度阈值", "高频值过滤阈值（比例，0~1）",
                 "依赖时间窗（秒），0 表示不限制", "交互式确认", "打印每条依赖的置信度计算细节", "以 JSON 格式输出结果"]:
        assert text in out


def test_dispatcher_runs_the_command(recording, capsys):
    from zorvat import cli

    crud_session(recording)
    cli.main(["analyze", "deps", "--db", recording.db_path, "-s", str(recording.session_id), "--json"])
    assert len(json.loads(capsys.readouterr().out)) == 4


# ---- the command as a program -------------------------------------------------------------------

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "admin-demo" / "recordings.db"


def run_program(*args, stdin=""):
    return subprocess.run([sys.executable, "-m", "zorvat", "analyze", "deps", *args], input=stdin,
                          capture_output=True, text=True, encoding="utf-8", timeout=60)


def test_program_on_the_recorder_sample(tmp_path):
    db_path = tmp_path / "recordings.db"
    shutil.copy(SAMPLE, db_path)
    done = run_program("--db", str(db_path), "-s", "1", "--json")
    assert done.returncode == 0, done.stderr
    links = json.loads(done.stdout)
    assert done.stdout == json.dumps(links, indent=2, ensure_ascii=False) + "\n"
    assert links and all(l["source_call_id"] < l["target_call_id"] for l in links)
    assert [stored(l) for l in links] == [
        stored(l) for l in
        [link for c in recordings.read_calls(db_path, 1) for link in link_rows(db_path, c["id"])]]


def link_rows(db_path, call_id):
    with store.get_connection(str(db_path)) as conn:
        return store.get_links_for_call(conn, call_id)


def test_program_failures_end_with_status_1(tmp_path, recording):
    done = run_program("--db", str(tmp_path / "missing.db"), "-s", "1")
    assert done.returncode == 1 and done.stderr
    three_links(recording)
    done = run_program("--db", recording.db_path, "-s", str(recording.session_id), "-i", "-t", "0", stdin="y\n")
    assert done.returncode == 1
    assert "EOFError" in done.stderr
    assert stored_count(recording, recording.session_id) == 0


def test_command_masks_values_matched_between_secret_fields(recording, monkeypatch, capsys):
    recording.call("POST", "/admin-api/system/auth/login", body={"username": "u"},
                   response=ok({"accessToken": "9f8e7d6c5b4a39281706"}))
    recording.call("GET", "/admin-api/system/user/page", query={"token": "9f8e7d6c5b4a39281706"}, response=ok({}))
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "--explain", "-t", "0")
    text = capsys.readouterr().out
    run_main(monkeypatch, "--db", recording.db_path, "-s", str(recording.session_id), "--json", "--explain", "-t", "0")
    links = json.loads(capsys.readouterr().out)
    assert links and "9f8e7d6c5b4a39281706" not in text + json.dumps(links)
    assert [l["matched_value"] for l in links] == ["***"] * len(links)
    assert f"data.accessToken {ARROW} call#" in text and "= ***" in text
    # What is stored keeps the value: the masking is for what is shown.
    assert {l["matched_value"] for l in recording.stored_links()} == {"9f8e7d6c5b4a39281706"}
