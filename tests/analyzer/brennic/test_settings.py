"""The test strategy and the account roles read from env.yaml."""
import pathlib

import pytest

DEFAULT = {
    "auth": {"invalid_token": True, "cross_role": True},
    "lifecycle": {"pagination_boundary": True, "repeat_create": True, "post_delete_access": True},
    "validation": {"missing_required_per_field": False, "boundary_numeric": True, "injection_string": True},
}


def _flat(strategy):
    return [(g, k, v) for g, sw in strategy.items() for k, v in sw.items()]


def test_default_constant(b):
    assert b._DEFAULT_TEST_STRATEGY == DEFAULT
    assert _flat(b._DEFAULT_TEST_STRATEGY) == _flat(DEFAULT)


@pytest.mark.parametrize("path", [None, "", 0, False])
def test_no_path_gives_defaults(b, path):
    assert b._load_test_strategy(path) == DEFAULT
    assert b._load_auth_accounts(path) == []


def test_result_is_a_fresh_copy(b):
    s = b._load_test_strategy(None)
    s["auth"]["invalid_token"] = False
    assert b._load_test_strategy(None) == DEFAULT


@pytest.mark.parametrize("content", [
    None,                                  # no file
    b"",                                   # empty
    b"test_strategy: [\n",                 # YAML syntax error
    b"\xff\xfe not utf-8",                 # undecodable
    b"null\n",
    b"- a\n- b\n",                         # top level is a list: no settings
    b"just text\n",
])
def test_unusable_files_give_defaults(b, tmp_path, content):
    path = tmp_path / "env.yaml"
    if content is not None:
        path.write_bytes(content)
    assert b._load_test_strategy(str(path)) == DEFAULT
    assert b._load_auth_accounts(str(path)) == []


def test_directory_gives_defaults(b, tmp_path):
    assert b._load_test_strategy(str(tmp_path)) == DEFAULT
    assert b._load_auth_accounts(tmp_path) == []


def test_switch_overrides(b, tmp_path):
    path = tmp_path / "env.yaml"
    path.write_text(
        "test_strategy:\n"
        "  auth:\n"
        "    invalid_token: false\n"
        "    unknown_switch: false\n"
        "  lifecycle:\n"
        "    pagination_boundary:\n"       # no value: off
        "    repeat_create: \"false\"\n"   # a quoted text is true
        "    post_delete_access: 0\n"
        "  validation:\n"
        "    missing_required_per_field: yes\n"
        "    boundary_numeric: 1\n"
        "  other_group:\n"
        "    x: false\n",
        encoding="utf-8")
    s = b._load_test_strategy(pathlib.Path(path))
    assert _flat(s) == [
        ("auth", "invalid_token", False), ("auth", "cross_role", True),
        ("lifecycle", "pagination_boundary", False), ("lifecycle", "repeat_create", True),
        ("lifecycle", "post_delete_access", False),
        ("validation", "missing_required_per_field", True), ("validation", "boundary_numeric", True),
        ("validation", "injection_string", True),
    ]


@pytest.mark.parametrize("text, expected_group", [
    ("test_strategy: [1, 2]\n", None),
    ("test_strategy:\n  lifecycle: off\n  auth:\n    cross_role: false\n", "auth"),
])
def test_malformed_groups(b, tmp_path, text, expected_group):
    path = tmp_path / "env.yaml"
    path.write_text(text, encoding="utf-8")
    s = b._load_test_strategy(str(path))
    expected = {g: dict(sw) for g, sw in DEFAULT.items()}
    if expected_group:
        expected["auth"]["cross_role"] = False
    assert s == expected


def test_account_roles(b, tmp_path):
    path = tmp_path / "env.yaml"
    path.write_text(
        "auth:\n"
        "  accounts:\n"
        "    - role: admin\n"
        "    - role: '  admin '\n"
        "    - role: user\n"
        "    - role: ''\n"
        "    - role: 5\n"
        "    - username: nobody\n"
        "    - just-a-string\n"
        "    - role: 审计员\n",
        encoding="utf-8")
    assert b._load_auth_accounts(str(path)) == ["admin", "user", "审计员"]


@pytest.mark.parametrize("text", [
    "auth:\n  accounts:\n    admin: {role: admin}\n",
    "auth: null\n",
    "auth:\n",
    "auth: [1]\n",        # not a map: no accounts
    "auth:\n  accounts: admin\n",
])
def test_no_account_roles(b, tmp_path, text):
    path = tmp_path / "env.yaml"
    path.write_text(text, encoding="utf-8")
    assert b._load_auth_accounts(str(path)) == []


def test_path_kind(b):
    with pytest.raises(TypeError, match="env_yaml_path"):
        b._load_test_strategy(5)
