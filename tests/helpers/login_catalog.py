"""A generated project whose cases came from a login recording: the recorded
password, tokens and JWTs sit in params, bodies, expectations and the case's
own texts, the way designed cases carry them. PLANTED lists every value that
must not leave the project (exports, push dry run, push requests)."""

from __future__ import annotations

from pathlib import Path

import yaml

JWT = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA"
PASSWORD = "Pa55w0rd-Zq81"
REFRESH = "3f6c9d1e-refresh-77aa0b"
ACCESS = "acc-5d0e9b71c2"
FORM_PASSWORD = "F0rmPass-99x"
STEP_PASSWORD = "St3pPass-41q"
QUERY_TOKEN = "qt-8812aa"
PLANTED = [JWT, PASSWORD, REFRESH, ACCESS, FORM_PASSWORD, STEP_PASSWORD, QUERY_TOKEN]

CASES = [
    {"case_id": 1, "desc": "登录成功", "test_type": "positive", "requires_auth": False,
     "body": {"username": "admin", "password": PASSWORD, "captcha": {"token": JWT}},
     "expected": {"status_code": 200, "data": {"accessToken": ACCESS, "refreshToken": REFRESH}},
     "test_steps": [f'POST /auth/login {{"username": "admin", "password": "{STEP_PASSWORD}"}}',
                    f"带上 Authorization 头 Bearer {JWT}"]},
    {"case_id": 2, "desc": f"刷新令牌 refreshToken={REFRESH}", "test_type": "positive",
     "precondition": f"token={QUERY_TOKEN} 已登录",
     "params": {"token": QUERY_TOKEN, "page": 1}, "body": f"username=admin&password={FORM_PASSWORD}",
     "expected": {"body_contains": JWT, "code": 0}},
]


def write_login_project(tmp_path: Path) -> Path:
    """The test directory (api_tests) with one catalog of the login module."""
    root = tmp_path / "api_tests"
    path = root / "auth" / "testdata" / "login.yaml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(CASES, allow_unicode=True, sort_keys=False), encoding="utf-8")
    return root


def leaked(text: str) -> list[str]:
    return [value for value in PLANTED if value in text]


def export_texts(root: Path, out_dir: Path) -> dict[str, str]:
    """Every export format of the project's cases, and the Vantrel payload, as
    the texts a reader sees: where a planted secret would leak."""
    import json

    from zorvat.analyzer import plinvo

    texts = {}
    for fmt in ("markdown", "json", "csv", "summary", "vantrel"):
        out = out_dir / f"cases.{fmt}"
        plinvo.export_cases(root, fmt, out)
        texts[fmt] = out.read_text(encoding="utf-8")
    texts["payload"] = json.dumps(plinvo.build_vantrel_payload(root), ensure_ascii=False)
    return texts
