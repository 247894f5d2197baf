"""`zorvat auth-import` into an existing env.local.yaml: what the user wrote
there stays, and only what the import writes is replaced."""

import os
import stat
import sys

import pytest
import yaml

from helpers.commands import Stdin, run_auth_import


TOKEN = "Bearer 0123456789abcdef0123"


@pytest.fixture
def overlay(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", Stdin(tty=True))
    target = tmp_path / "api_tests" / "env.local.yaml"
    target.parent.mkdir()
    return target


run = run_auth_import


def items(mapping):
    """A mapping as nested item lists, so that equality also checks the key order."""
    if isinstance(mapping, dict):
        return [(k, items(v)) for k, v in mapping.items()]
    return mapping


@pytest.mark.parametrize("existing, argv, expected, kept", [
    # The settings docs/FORMATS.md sends users here, then an import.
    ("verify_ssl: false\ntimeout: 30\n", ["--url", "https://h.example/x"],
     {"verify_ssl": False, "timeout": 30,
      "auth": {"type": "manual_session", "token_ttl_seconds": 1800, "headers": {"Authorization": TOKEN},
               "header_mode": "replace"},
      "base_url": "https://h.example"},
     "verify_ssl, timeout"),
    # Accounts keep their place inside auth; the earlier session (its cookies) goes whole,
    # and base_url, which the import writes, is replaced where it stood.
    ("base_url: https://old.example\n"
     "auth:\n"
     "  accounts:\n    - {role: admin, username: admin, password: s3cret}\n"
     "  type: manual_session\n  token_ttl_seconds: 60\n  cookies: {SESSION: old}\n  default_role: admin\n"
     "request: {timeout: 5}\n",
     ["--url", "https://h.example/x"],
     {"base_url": "https://h.example",
      "auth": {"accounts": [{"role": "admin", "username": "admin", "password": "s3cret"}],
               "type": "manual_session", "token_ttl_seconds": 1800, "default_role": "admin",
               "headers": {"Authorization": TOKEN}, "header_mode": "replace"},
      "request": {"timeout": 5}},
     "request, auth.accounts, auth.default_role"),
    # An auth entry that is not a mapping is the import's to replace; an empty file holds nothing.
    ("auth: null\nrecord: {enabled: true}\n", [],
     {"auth": {"type": "manual_session", "token_ttl_seconds": 1800, "headers": {"Authorization": TOKEN},
               "header_mode": "replace"},
      "record": {"enabled": True}},
     "record"),
    # A file with no node is merged into, as by every other writer (an explicit null is refused: E37).
    ("# to be filled\n---\n", [],
     {"auth": {"type": "manual_session", "token_ttl_seconds": 1800, "headers": {"Authorization": TOKEN},
               "header_mode": "replace"}},
     None),
    # A mapping in flow style is a mapping.
    ('{"request": {"timeout": 5}}\n', [],
     {"request": {"timeout": 5},
      "auth": {"type": "manual_session", "token_ttl_seconds": 1800, "headers": {"Authorization": TOKEN},
               "header_mode": "replace"}},
     "request"),
])
def test_an_import_keeps_every_key_it_does_not_write(overlay, capsys, existing, argv, expected, kept):
    overlay.write_text(existing, encoding="utf-8")
    os.chmod(overlay, 0o644)
    code, out, err = run(capsys, "--header", f"Authorization: {TOKEN}", *argv)
    assert (code, err) == (0, "")
    assert items(yaml.safe_load(overlay.read_text(encoding="utf-8"))) == items(expected)
    last = out.splitlines()[-1]
    if kept is None:
        assert "Kept" not in out
    else:
        assert last == f"Kept from the existing file: {kept}"
    assert stat.S_IMODE(overlay.stat().st_mode) == 0o600
    assert os.listdir(overlay.parent) == ["env.local.yaml"]


@pytest.mark.parametrize("existing, message", [
    ("- verify_ssl: false\n", "expected a mapping of settings at the top level, but found a list "
                               "(line 1, column 1): {path}"),
    ("0\n", "but found a scalar (line 1, column 1): {path}"),
    ("timeout: [30\n", "{path}"),
])
def test_an_overlay_that_cannot_be_read_is_never_replaced(overlay, capsys, existing, message):
    overlay.write_text(existing, encoding="utf-8")
    code, out, err = run(capsys, "--header", f"Authorization: {TOKEN}")
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and message.format(path=overlay) in err
    assert overlay.read_text(encoding="utf-8") == existing


def test_a_fifo_named_as_the_output_is_written_into_not_read(overlay, capsys):
    import threading

    os.mkfifo(overlay)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(overlay, encoding="utf-8").read()))
    reader.start()
    # Should the command read the FIFO, a writer that says nothing sets it free: the test fails, not hangs.
    release = threading.Timer(10, lambda: open(overlay, "w").close())
    release.start()
    code, _, err = run(capsys, "--header", f"Authorization: {TOKEN}")
    reader.join(timeout=10)
    release.cancel()
    assert (code, err) == (0, "")
    assert yaml.safe_load(got[0])["auth"]["headers"] == {"Authorization": TOKEN}


KEPT_AS_WRITTEN = (
    "# my settings\n"
    "verify_ssl: false  # self-signed\n"
    "roles: !!set {admin, user}\n"
    "auth:\n"
    "    # the admin's password\n"
    "    accounts: !!omap\n      - admin: s3cret\n"
    "    type: manual_session\n"
    "    cookies: {SESSION: old}\n"
    "    default_role: admin\n"
    "order: !!pairs [a: 1, a: 2]\n"
)


@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"])
def test_what_the_user_wrote_keeps_its_text(overlay, capsys, bom):
    # A !!set, !!omap or !!pairs reads back as the host reads it, and comments stay.
    overlay.write_bytes(bom + KEPT_AS_WRITTEN.encode("utf-8"))
    before = yaml.safe_load(KEPT_AS_WRITTEN)
    code, out, err = run(capsys, "--header", f"Authorization: {TOKEN}", "--url", "https://h.example/x")
    assert (code, err) == (0, "")
    data = overlay.read_bytes()
    assert data.startswith(bom) and not data.startswith(bom + b"\xef\xbb\xbf")
    text = data.decode("utf-8-sig")
    after = yaml.safe_load(text)
    assert after["roles"] == {"admin", "user"} and after["order"] == before["order"]
    assert after["auth"]["accounts"] == [("admin", "s3cret")] and "cookies" not in after["auth"]
    assert after["auth"]["headers"] == {"Authorization": TOKEN} and after["base_url"] == "https://h.example"
    for line in ["# my settings", "verify_ssl: false  # self-signed", "    # the admin's password"]:
        assert line + "\n" in text
    assert out.splitlines()[-1] == "Kept from the existing file: verify_ssl, roles, order, auth.accounts, auth.default_role"


def test_tags_that_cannot_keep_their_text_stop_the_import(overlay, capsys):
    existing = "{roles: !!set {admin}, auth: {type: x}}\n"
    overlay.write_text(existing, encoding="utf-8")
    code, out, err = run(capsys, "--header", f"Authorization: {TOKEN}")
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and "Cannot keep the !!set, !!omap or !!pairs values of" in err
    assert overlay.read_text(encoding="utf-8") == existing
