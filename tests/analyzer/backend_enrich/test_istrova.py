"""Audit fields of base entity classes and their file."""

import json

import pytest

from helpers.args import raises_none_for
from helpers.java_tree import write_tree
from zorvat.analyzer.backend_enrich import gildrow, istrova
from zorvat.analyzer.backend_enrich.istrova import AuditFields

FW = "src/main/java/cn/shop/framework/"


@pytest.fixture
def repo(tmp_path):
    return write_tree(
        tmp_path / "repo",
        {
            FW + "BaseDO.java": """
                package cn.shop.framework;
                public abstract class BaseDO implements Serializable {
                    private LocalDateTime createTime;
                    private LocalDateTime updateTime;
                    @TableField(fill = FieldFill.INSERT)
                    private String creator;
                    private String updater;
                    // private String remark;
                    @TableLogic
                    private Boolean deleted;
                    private String CreateTime;
                    public static final int version = 1;
                    public void touch() { String tenantId = "x"; }
                    { int delFlag = 0; }
                    static class Inner { private String modifyTime; }
                }
            """,
            FW + "TenantBaseDO.java": """
                package cn.shop.framework;
                public abstract class TenantBaseDO extends BaseDO {
                    private Long tenantId;
                    private Long version;
                }
            """,
            FW + "BaseEntity.java": """
                package cn.shop.framework;
                public class BaseEntity { private Integer version; private String remark; private String create_by; }
            """,
            "src/main/java/other/BaseEntity.java": "package other; public class BaseEntity { private String updatedBy; }",
            FW + "Holder.java": """
                package cn.shop.framework;
                public class Holder {
                    public static class BaseDocument { private String created_at; }
                }
            """,
        },
    )


def test_find_audit_fields(repo):
    index = gildrow.build_gildrow(repo)
    audit = istrova.find_audit_fields(index, repo)
    first_entity = index.find("BaseEntity")[0].file
    entity_names = ["remark", "create_by"] if first_entity.startswith("src/main/java/cn") else ["updatedBy"]
    assert audit.field_names == ["createTime", "updateTime", "creator", "updater", "deleted", "version",
                                 *entity_names, "tenantId", "created_at"]
    assert audit.sources == {
        "createTime": "BaseDO", "updateTime": "BaseDO", "creator": "BaseDO", "updater": "BaseDO",
        "deleted": "BaseDO", "version": "BaseDO", **{n: "BaseEntity" for n in entity_names},
        "tenantId": "TenantBaseDO", "created_at": "BaseDocument",
    }
    assert list(audit.sources) == audit.field_names


def test_missing_candidates_and_deleted_files(repo, tmp_path):
    index = gildrow.build_gildrow(repo)
    (repo / FW / "BaseDO.java").unlink()
    audit = istrova.find_audit_fields(gildrow=index, repo_root=str(repo))
    assert "createTime" not in audit.field_names and audit.sources["tenantId"] == "TenantBaseDO"
    cn_first = index.find("BaseEntity")[0].file.startswith("src/main/java/cn")
    assert audit.sources["version"] == ("BaseEntity" if cn_first else "TenantBaseDO")
    assert istrova.find_audit_fields(gildrow.Gildrow(), tmp_path) == AuditFields()


def test_audit_fields_round_trip(tmp_path, repo):
    audit = istrova.find_audit_fields(gildrow.build_gildrow(repo), repo)
    path = tmp_path / "cache" / "audit.json"
    istrova.save_audit_fields(audit, path)
    text = path.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    assert list(doc) == ["schema", "audit"] and list(doc["audit"]) == ["field_names", "sources"]
    assert istrova.load_audit_fields(path) == audit

    istrova.save_audit_fields(AuditFields(), path)
    assert '"field_names": []' in path.read_text() and '"sources": {}' in path.read_text()
    assert istrova.load_audit_fields(str(path)) == AuditFields()


@pytest.mark.parametrize(
    "content, expected",
    [
        ({"schema": "audit_fields/2", "audit": {}}, None),
        ({"audit": {}}, None),
        ("{not json", None),
        ({"schema": "audit_fields/1"}, AuditFields()),
        ({"schema": "audit_fields/1", "audit": {"field_names": ["x"]}}, AuditFields(["x"])),
    ],
)
def test_audit_files_that_give_little(tmp_path, content, expected):
    path = tmp_path / "a.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    assert istrova.load_audit_fields(path) == expected
    assert istrova.load_audit_fields(tmp_path / "missing.json") is None


@pytest.mark.parametrize(
    "content",
    [[], {"schema": "audit_fields/1", "audit": None}, {"schema": "audit_fields/1", "audit": {"other": 1}}],
)
def test_audit_files_of_another_shape_fail(tmp_path, content):
    path = tmp_path / "a.json"
    path.write_text(json.dumps(content), encoding="utf-8")
    with pytest.raises(TypeError):
        istrova.load_audit_fields(path)


def test_audit_fields_is_a_value_class():
    audit = AuditFields()
    audit.field_names.append("createTime")
    audit.sources["createTime"] = "BaseDO"
    assert audit == AuditFields(["createTime"], {"createTime": "BaseDO"})
    assert repr(audit) == "AuditFields(field_names=['createTime'], sources={'createTime': 'BaseDO'})"
    assert AuditFields().field_names is not AuditFields().field_names
    assert istrova._BASE_CLASS_CANDIDATES[0] == "BaseDO" and len(istrova._AUDIT_FIELD_NAMES) == 26


@pytest.mark.parametrize("call, arg", [
    (lambda: istrova.find_audit_fields(None, "."), "gildrow"),
    (lambda: istrova.find_audit_fields(gildrow.Gildrow(), None), "repo_root"),
    (lambda: istrova.save_audit_fields(None, "audit.json"), "audit"),
    (lambda: istrova.load_audit_fields(None), "cache_path"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
