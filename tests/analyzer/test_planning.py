"""zorvat.analyzer.planning: candidate values per field and the plan side file."""
import json

import pytest

from zorvat.analyzer import planning


@pytest.mark.parametrize("declared, source", [
    ("Long", "path"), ("Long", "query"), ("int", "body"), ("Double", "query"), ("double", "body"),
    ("Boolean", "query"), ("boolean", "body"), ("String", "path"), ("String", "query"), ("string", "body"),
    ("array", "body"), ("object", "body"), ("Whatever", "body"),
])
def test_entry_shape(declared, source):
    entry = planning.build_field_data_catalog("f", declared, source=source)
    assert list(entry) == ["type", "invalid", "boundary", "attack"]
    assert entry["type"] == declared
    assert all(isinstance(entry[t], list) for t in ("invalid", "boundary", "attack"))
    assert entry == planning.build_field_data_catalog("f", declared, source=source)  # deterministic


def test_candidates_per_kind():
    long_path = planning.build_field_data_catalog("id", "Long", source="path")
    assert long_path["invalid"][0] == "abc" and "" not in long_path["invalid"]
    assert long_path["boundary"][:2] == [0, -1]
    assert 2147483648 in long_path["boundary"]
    string_body = planning.build_field_data_catalog("name", "string", source="body")
    assert string_body["attack"][0] == "' OR '1'='1"
    assert "<script>alert(1)</script>" in string_body["attack"]
    assert planning.build_field_data_catalog("id", "String", source="path")["attack"][0].startswith("../")
    boolean = planning.build_field_data_catalog("flag", "Boolean", source="query")
    assert boolean["invalid"][0] == "not-a-bool" and boolean["boundary"] == [] and boolean["attack"] == []
    assert planning.build_field_data_catalog("x", "Whatever", source="body")["invalid"] == []


def test_schema_sharpens_candidates():
    schema = {"type": "string", "example": "abc", "max": 10, "max_source": "heuristic", "required": True}
    entry = planning.build_field_data_catalog("name", "string", source="body", schema=schema)
    assert entry["invalid"][0] == "a" * 11
    assert entry["boundary"][:2] == ["a" * 10, "a" * 11]
    enum = planning.build_field_data_catalog("status", "int", source="body",
                                             schema={"type": "int", "enum_values": [0, 1, 2]})
    assert enum["invalid"][0] == 3
    nested = planning.build_field_data_catalog("ext", "string", source="body",
                                               schema={"type": "string", "nested_json": True})
    assert "{not json" in nested["invalid"]


def test_argument_kinds():
    with pytest.raises(TypeError, match="name"):
        planning.build_field_data_catalog(1, "Long", source="path")
    with pytest.raises(TypeError, match="schema"):
        planning.build_field_data_catalog("a", "Long", source="path", schema=[])
    with pytest.raises(TypeError):
        planning.build_field_data_catalog("a", "Long", "path")  # source is keyword-only


def _doc(method, path, categories, deps=0):
    return {"_meta": {"schema_version": "2.1"},
            "apis": [{"method": method, "path": path, "dependencies": [{}] * deps}],
            "test_cases": [{"id": str(i + 1), "case_category": c} for i, c in enumerate(categories)]}


def test_write_plan_sidecars(tmp_path):
    (tmp_path / "system_get_post.json").write_text(
        json.dumps(_doc("GET", "/admin-api/system/post/get/{id}", ["happy", "negative", "security"], 1)),
        encoding="utf-8")
    (tmp_path / "a_create_x.json").write_text(
        json.dumps(_doc("POST", "/a|b/x/create", ["happy", "boundary"])), encoding="utf-8")
    (tmp_path / "not_a_doc.json").write_text('{"schema": "gildrow/1"}', encoding="utf-8")
    (tmp_path / "broken.json").write_text("{", encoding="utf-8")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner.json").write_text(json.dumps(_doc("GET", "/x", [])), encoding="utf-8")
    written = planning.write_plan_sidecars(tmp_path)
    assert written == str(tmp_path / planning.PLAN_FILE_NAME)
    text = (tmp_path / "PLAN.md").read_text(encoding="utf-8")
    rows = [line for line in text.splitlines() if line.startswith("| ") and not line.startswith("| document")]
    assert rows == [
        "| a_create_x.json | POST /a\\|b/x/create | 2 | 1 | 0 | 1 | 0 | 0 |",
        "| system_get_post.json | GET /admin-api/system/post/get/{id} | 3 | 1 | 1 | 0 | 1 | 1 |",
    ]
    assert text.endswith("2 documents, 5 cases.\n")
    # rewritten whole on every call
    (tmp_path / "a_create_x.json").unlink()
    planning.write_plan_sidecars(str(tmp_path))
    assert "a_create_x.json" not in (tmp_path / "PLAN.md").read_text(encoding="utf-8")


def test_write_plan_sidecars_errors(tmp_path):
    with pytest.raises(OSError):
        planning.write_plan_sidecars(tmp_path / "missing")
    with pytest.raises(TypeError, match="output_dir"):
        planning.write_plan_sidecars(5)
