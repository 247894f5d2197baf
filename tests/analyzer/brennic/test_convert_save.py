"""Analysis documents on disk: file names, content, the planning call, failures."""

import json
import os
from pathlib import Path

import pytest

from zorvat.analyzer import brennic

from helpers.sessions import admin_calls


def fake_document(module, path):
    return {"_meta": {"schema_version": "2.1"},
            "apis": [{"name": "岗位", "module": module, "method": "POST", "path": path}],
            "test_cases": [{"id": "1", "testpoint": "使用录制到的合法请求数据调用接口。"}]}


@pytest.fixture
def sidecars(monkeypatch):
    calls = []
    monkeypatch.setattr(brennic, "write_plan_sidecars", lambda d: calls.append(d))
    return calls


@pytest.mark.parametrize("module, path, name", [
    ("system", "/admin-api/system/post/delete", "system_delete_post.json"),
    ("system", "/admin-api/system/post/get/{id}", "system_get_post.json"),
    ("system", "/admin-api/system/post/page", "system_page_post.json"),
    ("system", "/admin-api/system/user/profile", "system_user_profile.json"),
    ("notes", "/notes/{id}/bookmarks", "notes_bookmarks.json"),
    ("system", "/admin-api/system/create", "system_create_system.json"),
    ("...", "/admin-api/system/post/list", "default_list_post.json"),
    # A leading "-" would read as an option to the shell tools run on the file.
    ("-rf", "/admin-api/-rf/post/list", "rf_list_post.json"),
    ("-_-.x", "/admin-api/x/post/list", "x_list_post.json"),
    ("---", "/admin-api/---/post/list", "default_list_post.json"),
])
def test_file_name(tmp_path, monkeypatch, sidecars, module, path, name):
    seen = {}

    def convert(db_path, **kw):
        seen.update(kw, db_path=db_path)
        return fake_document(module, path)

    monkeypatch.setattr(brennic, "convert_to_analysis_json", convert)
    out = brennic.convert_and_save("x.db", 3.9, output_dir=str(tmp_path), env_yaml_path=Path("e.yaml"))
    assert out == os.path.join(str(tmp_path), name)
    assert seen == {"db_path": "x.db", "session_id": 3, "target_call_id": None, "target_path": None,
                    "target_method": None, "api_name": None, "session_ids": None, "env_yaml_path": Path("e.yaml")}
    assert sidecars == [Path(tmp_path)]


def test_saves_the_document_then_plans(recording, tmp_path, monkeypatch, sidecars):
    sid, ids = recording.add_session(admin_calls())
    monkeypatch.chdir(tmp_path)
    out = brennic.convert_and_save(recording.path, session_id=sid, target_call_id=ids[5], output_dir="out/a/b")
    assert out == os.path.join("out/a/b", "system_update_post.json")
    text = Path(out).read_text(encoding="utf-8")
    doc = brennic.convert_to_analysis_json(recording.path, session_id=sid, target_call_id=ids[5])
    assert text == json.dumps(doc, ensure_ascii=False, indent=2)
    assert text.endswith("}") and "高级测试工程师" in text
    assert sidecars == [Path("out/a/b")]

    # The same endpoint again replaces the file; nothing else is left beside it.
    assert brennic.convert_and_save(recording.path, session_id=sid, target_call_id=ids[5],
                                    output_dir="out/a/b") == out
    assert sorted(p.name for p in Path("out/a/b").iterdir()) == ["system_update_post.json"]
    assert len(sidecars) == 2


def test_conversion_error_writes_nothing(recording, tmp_path, sidecars):
    sid, _ = recording.add_session(admin_calls())
    out_dir = tmp_path / "never"
    with pytest.raises(ValueError, match="^Target API call not found.$"):
        brennic.convert_and_save(recording.path, session_id=sid, target_path="/nope", output_dir=str(out_dir))
    assert not out_dir.exists() and sidecars == []


def test_write_errors_reach_the_caller(recording, tmp_path, sidecars):
    sid, ids = recording.add_session(admin_calls())
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(NotADirectoryError):
        brennic.convert_and_save(recording.path, session_id=sid, target_call_id=ids[5], output_dir=str(blocker))
    # A directory where the document should go: the error, and no stray files.
    out_dir = tmp_path / "out"
    (out_dir / "system_update_post.json").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        brennic.convert_and_save(recording.path, session_id=sid, target_call_id=ids[5], output_dir=str(out_dir))
    assert [p.name for p in out_dir.iterdir()] == ["system_update_post.json"]
    assert sidecars == []


def test_planning_error_comes_after_the_file(recording, tmp_path, monkeypatch):
    sid, ids = recording.add_session(admin_calls())

    def boom(d):
        raise RuntimeError("planning failed")

    monkeypatch.setattr(brennic, "write_plan_sidecars", boom)
    with pytest.raises(RuntimeError, match="planning failed"):
        brennic.convert_and_save(recording.path, session_id=sid, target_call_id=ids[5], output_dir=str(tmp_path))
    json.loads((tmp_path / "system_update_post.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("kw", [
    {"output_dir": 5}, {"session_ids": (1,)}, {"session_id": "1"}, {"target_path": 1},
])
def test_argument_kinds(kw, sidecars, monkeypatch):
    monkeypatch.setattr(brennic, "convert_to_analysis_json", lambda *a, **k: pytest.fail("converted"))
    with pytest.raises(TypeError):
        brennic.convert_and_save("x.db", **kw)


def fake_endpoint(method, path):
    doc = fake_document("api", path)
    doc["apis"][0]["method"] = method
    return doc


def test_each_endpoint_keeps_its_own_document(tmp_path, monkeypatch, sidecars):
    """Endpoints whose names collide get distinct, stable files; the same endpoint replaces its own."""
    current = {}
    monkeypatch.setattr(brennic, "convert_to_analysis_json", lambda db, **kw: current["doc"])

    def save(method, path):
        current["doc"] = fake_endpoint(method, path)
        return os.path.basename(brennic.convert_and_save("x.db", 1, output_dir=str(tmp_path)))

    first = [save("POST", "/api/v1/tasks"), save("GET", "/api/v1/tasks"), save("DELETE", "/api/v1/tasks/{id}")]
    assert first[0] == "api_tasks.json" and first[1] == "api_tasks_get.json"
    assert len(set(first)) == 3 and first[2].startswith("api_tasks_") and first[2].endswith(".json")
    # Converted again, in another order: each endpoint finds its own file.
    assert [save("DELETE", "/api/v1/tasks/{id}"), save("GET", "/api/v1/tasks"), save("POST", "/api/v1/tasks")] == \
        [first[2], first[1], first[0]]
    docs = {p.name: json.loads(p.read_text(encoding="utf-8"))["apis"][0]["method"] for p in tmp_path.iterdir()}
    assert docs == {first[0]: "POST", first[1]: "GET", first[2]: "DELETE"}


def test_one_document_per_endpoint_after_a_file_is_removed(tmp_path, monkeypatch):
    """The plain name freed by removing another endpoint's file is not taken by an
    endpoint that already has its document; the plan lists each endpoint once."""
    current = {}
    monkeypatch.setattr(brennic, "convert_to_analysis_json", lambda db, **kw: current["doc"])

    def save(method, path="/api/v1/tasks"):
        current["doc"] = fake_endpoint(method, path)
        return os.path.basename(brennic.convert_and_save("x.db", 1, output_dir=str(tmp_path)))

    assert [save("POST"), save("GET"), save("DELETE")] == \
        ["api_tasks.json", "api_tasks_get.json", "api_tasks_delete.json"]
    (tmp_path / "api_tasks.json").unlink()
    assert save("DELETE") == "api_tasks_delete.json"
    # A document the user renamed is still the endpoint's document.
    (tmp_path / "api_tasks_get.json").rename(tmp_path / "tasks-list.json")
    assert save("GET") == "tasks-list.json"
    # A new endpoint then takes the free plain name.
    assert save("POST") == "api_tasks.json"

    assert sorted(p.name for p in tmp_path.glob("*.json")) == \
        ["api_tasks.json", "api_tasks_delete.json", "tasks-list.json"]
    plan = (tmp_path / "PLAN.md").read_text(encoding="utf-8")
    for method in ("POST", "GET", "DELETE"):
        assert plan.count(f"| {method} /api/v1/tasks |") == 1


def test_an_over_long_segment_gives_a_name_that_fits(tmp_path, monkeypatch, sidecars):
    segment = "Q" * 300
    for suffix in ("a", "b"):
        doc = fake_endpoint("GET", f"/api/{segment}{suffix}")
        monkeypatch.setattr(brennic, "convert_to_analysis_json", lambda db, doc=doc, **kw: doc)
        name = os.path.basename(brennic.convert_and_save("x.db", 1, output_dir=str(tmp_path)))
        assert len(name.encode()) <= 255
    assert len(list(tmp_path.iterdir())) == 2
