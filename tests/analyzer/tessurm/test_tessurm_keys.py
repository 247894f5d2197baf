"""Keyword tables, the key-matching rule and the body-field helpers."""

import re

import pytest

from zorvat.analyzer import tessurm as t


def test_tables_keep_their_order_and_content():
    # Words, not names: a field is read by its words (see test_login_fields.py).
    # The words of other languages and the short forms follow the English ones (A36).
    assert t._USERNAME_KEYS[:9] == ("user", "username", "account", "login", "email", "mail", "principal", "phone",
                                    "mobile")
    assert {"usr", "uname", "acct", "benutzer", "usuario", "utilisateur", "用户", "账号"} <= set(t._USERNAME_KEYS)
    assert t._PASSWORD_KEYS[:9] == ("password", "passwd", "pwd", "pswd", "psw", "pw", "pword", "pass", "passphrase")
    assert {"passwort", "kennwort", "contraseña", "senha", "пароль", "mima", "密码", "口令"} <= set(t._PASSWORD_KEYS)
    assert t._LOGIN_PATH_KEYWORDS == ("login", "signin", "sign-in", "oauth/token", "authenticate", "/sessions")
    assert t._LOGIN_PAGE_KEYWORDS == ("login", "signin", "sign-in", "sign_in")
    assert t._CSRF_PATH_KEYWORDS == ("csrf", "xsrf")
    assert t._DYNAMIC_FORM_KEYWORDS == ("captcha", "challenge", "validate", "seccode", "gt", "csrf", "xsrf",
                                        "token", "authenticity", "authenticity_token")
    assert t._IGNORED_LOGIN_BODY_KEYS == ("fingerprint", "spesloginreq", "speslogin", "deviceid", "device_id",
                                          "devicefingerprint")
    assert t._AUTH_MODE_CHOICES == ("auto", "multi_step")
    assert t._COMMON_HEADER_THRESHOLD == 0.4
    assert t._COMMON_HEADER_MAX_VALUE_LEN == 256
    assert t._COMMON_HEADER_SKIP_NAMES == {
        "authorization", "cookie", "content-length", "content-type", "proxy-connection", "te", "trailer",
        "transfer-encoding", "upgrade-insecure-requests", "referer", "origin"}
    assert t._PLACEHOLDER_TOKENS == {"", "todo", "__todo__", "__todo_dynamic__", "unknown"}


def test_patterns():
    assert t._KEY_PART_RE.pattern == "[A-Za-z0-9_]+" and t._KEY_PART_RE.flags & re.IGNORECASE == 0
    assert t._CSRF_HEADER_RE.search("x-XsRf-token") and not t._CSRF_HEADER_RE.search("x-token")
    assert len(t._HTML_META_CSRF_RE.pattern) == 97 and len(t._HTML_HIDDEN_TOKEN_RE.pattern) == 136
    assert t._HTML_META_CSRF_RE.flags & re.IGNORECASE and t._HTML_HIDDEN_TOKEN_RE.flags & re.IGNORECASE


@pytest.mark.parametrize("key, expected", [
    ("User-Name", {"user-name", "user_name", "user", "name"}),
    ("X-CSRF-Token", {"x-csrf-token", "x_csrf_token", "x", "csrf", "token"}),
    ("loginForm[password]", {"loginform[password]", "loginform", "password"}),
    ("user_name", {"user_name"}),
    ("csrfToken", {"csrftoken"}),
    ("---", {"---", "___"}),
    ("", set()),
    ("  \t", set()),
    (" Password ", {"password"}),
    (12, {"12"}),
    # Unicode lower case (final sigma), then ASCII-only word runs.
    ("Straße.ΣΑΣ", {"straße.σας", "stra", "e"}),
])
def test_key_candidates(key, expected):
    assert t._key_candidates(key) == expected


@pytest.mark.parametrize("key, table, expected", [
    ("X-CSRF-Token", "_DYNAMIC_FORM_KEYWORDS", True),
    ("csrf.token", "_DYNAMIC_FORM_KEYWORDS", True),
    ("access_token", "_DYNAMIC_FORM_KEYWORDS", False),
    ("csrftoken", "_DYNAMIC_FORM_KEYWORDS", False),
    ("captcha_code", "_DYNAMIC_FORM_KEYWORDS", False),
    ("captchaCode", "_DYNAMIC_FORM_KEYWORDS", False),
    ("_csrf", "_DYNAMIC_FORM_KEYWORDS", False),
    ("captcha-code", "_DYNAMIC_FORM_KEYWORDS", True),
    ("gt", "_DYNAMIC_FORM_KEYWORDS", True),
    ("authenticity_token", "_DYNAMIC_FORM_KEYWORDS", True),
    ("user.id", "_USERNAME_KEYS", True),
    ("User-Id", "_USERNAME_KEYS", True),
    ("userName", "_USERNAME_KEYS", True),
    ("user_name", "_USERNAME_KEYS", False),
    (" Password ", "_PASSWORD_KEYS", True),
    ("", "_PASSWORD_KEYS", False),
])
def test_key_matches(key, table, expected):
    assert t._key_matches(key, getattr(t, table)) is expected


def test_key_matches_lowercases_keywords_and_takes_lists():
    assert t._key_matches("token", ["TOKEN"]) is True
    with pytest.raises(TypeError):
        t._key_matches("token", "token")


def test_sanitize_form_value_and_mapping():
    marker = object()
    assert t._sanitize_form_value("captcha", None, yaml_mode=True) == "__TODO_DYNAMIC__"
    assert t._sanitize_form_value("X-Token", 7, yaml_mode=False) == "***"
    assert t._sanitize_form_value("user", marker, yaml_mode=True) is marker
    nested = {"token": "x"}
    body = {"user": "a", "captcha": "1234", "extra": nested}
    out = t._sanitize_form_mapping(body, yaml_mode=True)
    assert out == {"user": "a", "captcha": "__TODO_DYNAMIC__", "extra": {"token": "x"}}
    assert list(out) == ["user", "captcha", "extra"] and out["extra"] is nested
    assert body["captcha"] == "1234"
    with pytest.raises(TypeError):
        t._sanitize_form_value("captcha", 1)  # yaml_mode is required, by name


def test_drop_ignored_login_keys():
    for value in (None, "text", [1, {"deviceId": 2}]):
        assert t._drop_ignored_login_keys(value) is value
    body = {"deviceId": 1, "device_id": 2, "device-fingerprint": 3, "fingerprint": 4,
            "deviceFingerprintHash": 5, "device_uuid": 6, "username": "u"}
    out = t._drop_ignored_login_keys(body)
    assert out == {"deviceFingerprintHash": 5, "device_uuid": 6, "username": "u"}
    assert len(body) == 7


@pytest.mark.parametrize("body, table, expected", [
    ({"account": "a", "username": "u"}, "_USERNAME_KEYS", ("account", "a")),
    ({"user": None}, "_USERNAME_KEYS", ("user", None)),
    ({"user_name": "u"}, "_USERNAME_KEYS", None),
    ([{"username": "u"}], "_USERNAME_KEYS", None),
    (None, "_USERNAME_KEYS", None),
    ({1: "x", "Pwd": ""}, "_PASSWORD_KEYS", ("Pwd", "")),
    # members without a value form are leaves to the search, handed back as they are
    ({"x": {1}, "password": frozenset({2})}, "_PASSWORD_KEYS", ("password", frozenset({2}))),
])
def test_find_body_field(body, table, expected):
    assert t._find_body_field(body, getattr(t, table)) == expected


@pytest.mark.parametrize("body, expected", [
    ({"code": 0, "data": {"csrfToken": "x"}}, None),
    ({"a": {"b": {"token": 1}}, "token": 2}, "token"),
    ({"a": {"b": {"token": 1}}}, "a.b.token"),
    ({"data": [{"csrf_token": "x"}]}, "data.csrf_token"),
    ({"token": "", "data": {"csrf": "x"}}, "token"),
    ([], None),
    ([{"x": 1}, {"token": 2}], None),
    ([[{"Token": 1}]], "Token"),
    ({"a": {"x": 1}, "b": [{"token": 1}], "c": {"token": 2}}, "b.token"),
    ("token", None),
    # values without a JSON form are passed over, never an error
    ({"a": {1, 2}, "b": {"token": 1}}, "b.token"),
    (object(), None),
])
def test_find_body_path(body, expected):
    keys = ("csrf_token", "token", "csrf")
    assert t._find_body_path(body, keys) == expected


def test_find_body_path_csrf_keys_and_prefix():
    keys = ("csrftoken", "csrf_token", "token", "xsrf", "xsrftoken")
    assert t._find_body_path({"code": 0, "data": {"csrfToken": "x"}}, keys) == "data.csrfToken"
    assert t._find_body_path({"token": 1}, keys, "root.") == "root.token"


def test_find_body_path_survives_deep_nesting():
    body = {"token": 1}
    for _ in range(500):
        body = {"a": body}
    assert t._find_body_path(body, ("token",)) == "a." * 500 + "token"
