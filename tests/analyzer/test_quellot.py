"""The link view: one call's stored parameter links with their source calls and
its inferred prior call, as text and JSON, on a session the recorder made."""

import json
import subprocess
import sys

import pytest
import requests

from helpers import commands
from helpers.loopback import LoopbackServer, Reply
from helpers.recordings import call, make_session
from zorvat.analyzer import frandle, quellot
from zorvat.recorder import db
from zorvat.recorder.wembler import WemblerRecorder

ITEM = "/admin-api/shop/order/4711/item/90215"


def run_cli(capsys, *args):
    return commands.run_cli(capsys, "analyze", "links", *args)


@pytest.fixture
def recorded(tmp_path):
    """page -> PUT item -> GET item -> DELETE item, recorded by the recorder;
    links found by the detector, plus three stored by hand on the DELETE call."""
    path = str(tmp_path / "recordings.db")
    with LoopbackServer() as s:
        ok = lambda data: Reply.json({"code": 0, "data": data})  # noqa: E731
        s.route("GET", "/admin-api/shop/order/page", lambda r: ok({"list": [{"id": 4711, "itemId": 90215}]}))
        s.route("PUT", ITEM, lambda r: ok(True))
        s.route("GET", ITEM, lambda r: ok({"id": 90215}))
        s.route("DELETE", ITEM, lambda r: ok(True))
        rec = WemblerRecorder(path, "run-links", role="admin")
        sid = rec.start()
        session = requests.Session()
        rec.attach(session)
        session.get(s.url("/admin-api/shop/order/page?pageNo=1"))
        session.put(s.url(ITEM), json={"count": 2})
        session.get(s.url(ITEM))
        session.delete(s.url(ITEM))
        rec.close()
    assert len(frandle.detect_dependencies(path, sid)) == 3
    other = make_session(path, [call("GET", "/elsewhere")], name="other").call_ids[0]
    with db.get_connection(path) as conn:
        for source, field, value, confidence in [(2, "data.count", "二", None), (other, "", None, 1),
                                                 (None, "x", 1.5, True)]:
            lid = db.insert_param_link(conn, sid, target_call_id=4, source_call_id=source,
                                       target_location="body_field", target_field="count", source_field=field,
                                       matched_value=value, confidence=confidence)
            if source == 2:
                conn.execute("UPDATE param_links SET is_confirmed = 1 WHERE id = ?", [lid])
    return path, sid, other


def test_text_view_of_a_call_with_links_and_a_prior_call(recorded, capsys):
    path, sid, other = recorded
    status, out, err = run_cli(capsys, "--db", path, "--call-id", "4")
    assert (status, err) == (0, "")
    assert out == "\n".join([
        f"Call #4  DELETE {ITEM}  → 200  (session #{sid}, actor=admin)",
        "",
        "Detected param_links: 4",
        "  [0.90]  path_segment.path[3]=4711  ←  #1 GET /admin-api/shop/order/page  .data.list[0].id",
        f"  [—]* body_field.count='二'  ←  #2 PUT {ITEM}  .data.count",
        f"  [1.00]  body_field.count=None  ←  #{other} ? ?  .?",
        "  [1.00]  body_field.count=1.5  ←  #None ? ?  .x",
        "",
        "Stateful prior_call inference:",
        "  → #2 PUT /admin-api/shop/order/{order_id}/item/{item_id}  (resource=order_item, ref_field=order_id)",
        "    requires prior state from PUT /admin-api/shop/order/{order_id}/item/{item_id}",
    ]) + "\n"


def test_json_view_holds_the_target_the_enriched_links_and_the_prior_call(recorded, capsys):
    path, sid, other = recorded
    status, out, err = run_cli(capsys, "--db", path, "--call-id", "4", "--json")
    assert (status, err) == (0, "")
    doc = json.loads(out)
    assert out == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    assert list(doc) == ["target", "param_links", "prior_call"]
    with db.get_connection(path) as conn:
        assert doc["target"] == db.get_api_call(conn, 4)
        stored = db.get_links_for_call(conn, 4)
    assert [{k: v for k, v in link.items() if not k.startswith("source_") or k in stored[0]}
            for link in doc["param_links"]] == stored
    for link in doc["param_links"]:
        assert list(link)[-3:] == ["source_method", "source_path", "source_actor"]
    assert [(l["source_method"], l["source_path"], l["source_actor"]) for l in doc["param_links"]] == [
        ("GET", "/admin-api/shop/order/page", "admin"), ("PUT", ITEM, "admin"), (None, None, None),
        (None, None, None)]
    prior = doc["prior_call"]
    assert (prior["source"], prior["source_call_id"], prior["method"], prior["ref_field"]) == (
        "prior_call", 2, "PUT", "order_id")
    assert doc == json.loads(json.dumps(quellot.collect_links(path, 4.7)))


def test_a_call_without_links_or_prior_call(recordings_db, capsys):
    rec = make_session(recordings_db, [call("GET", "/api/ping", actor="")], name="s")
    result = quellot.collect_links(recordings_db, rec.call_ids[0])
    assert result["param_links"] == [] and result["prior_call"] is None and result["target"]["actor"] == ""
    status, out, err = run_cli(capsys, "--db", recordings_db, "--call-id", str(rec.call_ids[0]))
    assert status == 0 and out == (
        f"Call #{rec.call_ids[0]}  GET /api/ping  → 200  (session #{rec.session_id}, actor=-)\n\n"
        "Detected param_links: 0\n"
        "  (none — analyzer didn't find any incoming param_link)\n\n"
        "Stateful prior_call inference: (none)\n")


def test_format_human_of_odd_results():
    target = {"id": 1, "method": None, "path": "/p", "status_code": 201, "session_id": 3, "actor": None}
    text = quellot._format_human({
        "target": target,
        "param_links": [{"confidence": "0.9", "is_confirmed": 0, "target_location": "", "matched_value": "v",
                         "source_call_id": 0, "source_method": "", "source_field": None}],
        "prior_call": {"source_call_id": 7, "method": "POST", "path": "/p"},
    })
    assert text.splitlines() == [
        "Call #1  None /p  → 201  (session #3, actor=-)", "", "Detected param_links: 1",
        "  [—]  .='v'  ←  #0 ? ?  .?", "", "Stateful prior_call inference:",
        "  → #7 POST /p  (resource=None, ref_field=None)"]
    assert not text.endswith("\n")
    with pytest.raises(TypeError, match="result"):
        quellot._format_human([])
    with pytest.raises(TypeError):
        quellot._format_human({"target": None})


def test_unknown_call_and_bad_arguments(recordings_db, capsys):
    assert quellot.collect_links(recordings_db, 999) == {"target": None, "param_links": [], "prior_call": None}
    for extra in ([], ["--json"]):
        assert run_cli(capsys, "--db", recordings_db, "--call-id", "999", *extra) == (1, "", "zorvat analyze links: error: Call #999 not found.\n")
    with pytest.raises(TypeError, match="call_id"):
        quellot.collect_links(recordings_db, "1")
    with pytest.raises(TypeError, match="db_path"):
        quellot.collect_links(None, 1)
    status, out, err = run_cli(capsys, "--db", recordings_db)
    assert status == 2 and "--call-id" in err
    status, out, err = run_cli(capsys, "--db", recordings_db, "--call-id", "x")
    assert status == 2 and "invalid int value: 'x'" in err


def test_a_source_id_that_is_no_integer_ends_the_command_with_one_line(recordings_db, capsys):
    rec = make_session(recordings_db, [call(), call()], links=[{"target": 1, "source_call_id": "abc"}])
    status, out, err = run_cli(capsys, "--db", recordings_db, "--call-id", str(rec.call_ids[1]))
    assert (status, out) == (1, "")
    assert err == "zorvat analyze links: error: invalid literal for int() with base 10: 'abc'\n"


def test_the_analysis_module_is_loaded_only_to_infer_a_prior_call(recordings_db):
    rec = make_session(recordings_db, [call()])
    probe = (
        "import sys; from zorvat.analyzer import quellot as q\n"
        "b = 'zorvat.analyzer.brennic'\n"
        "assert b not in sys.modules\n"
        f"q.collect_links({recordings_db!r}, 999); assert b not in sys.modules\n"
        f"q.collect_links({recordings_db!r}, {rec.call_ids[0]}); assert b in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", probe], check=True)


def test_a_failing_inference_ends_the_command_with_its_message(recordings_db, capsys, monkeypatch):
    from zorvat.analyzer import brennic

    def broken(target, call_map):
        assert call_map[target["id"]] == target
        raise RuntimeError("inference broke")

    monkeypatch.setattr(brennic, "_infer_stateful_dependency", broken)
    rec = make_session(recordings_db, [call()])
    assert run_cli(capsys, "--db", recordings_db, "--call-id", str(rec.call_ids[0])) == (
        1, "", "zorvat analyze links: error: RuntimeError: inference broke\n")


def test_the_prior_call_payload_describes_its_source_with_secrets_masked(recordings_db, capsys):
    rec = make_session(recordings_db, [
        call("PUT", ITEM, request_body={"count": 2, "secretCode": "S3cr3t-xyz"}, response_body={"code": 0}),
        call("DELETE", ITEM, response_body={"code": 0}),
    ])
    status, out, err = run_cli(capsys, "--db", recordings_db, "--call-id", str(rec.call_ids[1]), "--json")
    prior = json.loads(out)["prior_call"]
    assert (status, prior["source_call_id"]) == (0, rec.call_ids[0])
    assert prior["body_schema"]["secretCode"]["example"] == "***" and prior["body_schema"]["count"]["example"] == 2
    assert "S3cr3t-xyz" not in out


def test_the_native_inference_sees_what_a_replacement_would_see(recordings_db, monkeypatch):
    # brennic's own inference reads the session in its core; a replacement gets
    # Python objects. Both must be handed the same calls and choose the same call.
    from zorvat.analyzer import brennic
    from zorvat.analyzer import quellot as q

    rec = make_session(recordings_db, [
        call("POST", "/admin-api/shop/order/4711/item", request_body={"name": "a", "secret": "s1"},
             response_body={"code": 0, "data": 90215}),
        call("PUT", ITEM, request_body={"count": 2, "token": "t-1"}, response_body={"code": 0}),
        call("GET", "/api/other", response_body={"code": 0}),
        call("DELETE", ITEM, response_body={"code": 0}),
    ])
    native = q.collect_links(recordings_db, rec.call_ids[3])
    original = brennic._infer_stateful_dependency
    seen = []

    def passing_on(target, call_map):
        seen.append(sorted(call_map))
        return original(target, call_map)

    monkeypatch.setattr(brennic, "_infer_stateful_dependency", passing_on)
    assert q.collect_links(recordings_db, rec.call_ids[3]) == native
    assert native["prior_call"]["source_call_id"] == rec.call_ids[1]
    # Asked twice: on the outline, then with the chosen call read in full.
    assert seen == [sorted(rec.call_ids)] * 2


def test_the_view_reads_only_the_calls_the_inference_may_pick_and_chooses_as_on_the_whole_session(
        recordings_db, monkeypatch):
    # brennic's own inference is handed the links' sources and the calls it may pick (D59);
    # a replacement is handed the whole session. On random sessions (writes and reads of
    # resources sharing ids, failed calls, links from any call) both give the same view.
    import os
    import random

    from zorvat.analyzer import brennic
    from zorvat.analyzer import quellot as q

    seed = int(os.environ.get("ZORVAT_TEST_SEED") or random.SystemRandom().randrange(2**32))
    print(f"random sessions from seed {seed} (replay: ZORVAT_TEST_SEED={seed})")
    rng = random.Random(seed)
    paths = ["/admin-api/shop/order/{o}", "/admin-api/shop/order/{o}/item/{i}", "/admin-api/shop/item/{i}",
             "/admin-api/shop/order/create", "/admin-api/shop/order/page", "/api/other/{i}"]
    # One session where the inference finds a call and a link is stored, whatever the seed draws.
    fixed = make_session(recordings_db, [call("PUT", ITEM, response_body={"code": 0}),
                                         call("DELETE", ITEM, response_body={"code": 0})], name="fixed",
                         links=[{"target": 1, "source": 0}])
    targets = list(fixed.call_ids)
    for s in range(4):
        calls = [call(rng.choice(["GET", "POST", "PUT", "PATCH", "DELETE", "post"]),
                      rng.choice(paths).format(o=rng.choice([4711, 4712]), i=rng.choice([90215, 90216, 7])),
                      status_code=rng.choice([200, 200, 201, 404, 500]), response_body={"code": 0})
                 for _ in range(rng.randint(8, 30))]
        rec = make_session(recordings_db, calls, name=f"s{s}")
        links = [{"target": rng.randrange(len(calls)), "source_call_id": rng.choice(rec.call_ids),
                  "target_field": "id", "source_field": "data.id", "matched_value": "4711"}
                 for _ in range(rng.randint(0, 6))]
        with db.get_connection(recordings_db) as conn:
            for link in links:
                db.insert_param_link(conn, rec.session_id, target_call_id=rec.call_ids[link["target"]],
                                     source_call_id=link["source_call_id"], target_location="path_segment",
                                     target_field="id", source_field="data.id", matched_value="4711",
                                     confidence=0.9)
        targets += rec.call_ids
    native = [q.collect_links(recordings_db, t) for t in targets]
    assert any(v["prior_call"] for v in native) and any(v["param_links"] for v in native)
    original = brennic._infer_stateful_dependency
    monkeypatch.setattr(brennic, "_infer_stateful_dependency", lambda target, calls: original(target, calls))
    assert [q.collect_links(recordings_db, t) for t in targets] == native
