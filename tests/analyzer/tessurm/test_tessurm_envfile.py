"""env.yaml: fresh files, block-by-block merges and the auth completeness test."""

import pytest
import yaml

from zorvat._errors import YamlError

from zorvat.analyzer import tessurm as t

LOGIN = {"name": "login", "method": "POST", "base_url": None, "path": "/admin-api/system/auth/login",
         "body": {"username": "admin", "password": "admin123", "captcha": "x"}, "body_type": "json",
         "extract": None, "inject_as": None, "call_id": 3, "_explain": []}
CHAIN = {"mode": "multi_step", "steps": [LOGIN], "global_base_url": "https://app.example.com",
         "username": "admin", "password": "admin123", "notes": [], "common_headers": {"tenant-id": "1"}}
CONTRACT = {"success": {"type": "business_code", "code_path": "code", "success_value": 0},
            "data_path": "data", "token_path": "data.accessToken"}

AUTH_TEXT = t.render_auth_block(CHAIN)
HEADERS_TEXT = t.render_common_headers_block({"tenant-id": "1"})
REQUEST_TEXT = t.render_request_block()
STRATEGY_TEXT = t.render_test_strategy_block()
CONTRACT_TEXT = t.render_response_contract_block(CONTRACT)

COMPLETE_AUTH = """auth:
  type: multi_step
  token_ttl_seconds: 1800
  steps:
    - name: login
      method: POST
      path: "/api/my/login"
      body:
        username: "me"
"""


def fresh_text(chain=CHAIN, contract_text=""):
    base = ('base_url: "%s"' % chain["global_base_url"]) if chain.get("global_base_url") else \
        'base_url: "http://127.0.0.1:8080"  # TODO'
    parts = [base, "", t.render_common_headers_block(chain.get("common_headers") or {}), "", REQUEST_TEXT, "",
             t.render_auth_block(chain), ""]
    if contract_text:
        parts += [contract_text, ""]
    return "\n".join(parts + [STRATEGY_TEXT, "", "test_data:", "  tenant_id: 1", ""])


def test_fresh_file(tmp_path):
    out = tmp_path / "deep" / "api_tests" / "env.yaml"
    assert t.write_env_yaml(CHAIN, str(out), response_contract=CONTRACT) == (str(out), "written")
    text = out.read_text(encoding="utf-8")
    assert text == fresh_text(contract_text=CONTRACT_TEXT)
    assert text.endswith("  tenant_id: 1\n") and not text.endswith("\n\n")
    doc = yaml.safe_load(text)
    assert list(doc) == ["base_url", "common_headers", "request", "auth", "response_contract", "test_strategy",
                         "test_data"]
    assert doc["auth"]["steps"][0]["body"]["captcha"] == "__TODO_DYNAMIC__"
    assert doc["response_contract"]["success"]["success_value"] == 0


def test_fresh_file_without_base_url_or_contract(tmp_path):
    chain = dict(CHAIN, global_base_url="", common_headers=None)
    out = tmp_path / "env.yaml"
    t.write_env_yaml(chain, str(out), merge=False)
    text = out.read_text(encoding="utf-8")
    assert text == fresh_text(chain)
    assert text.startswith('base_url: "http://127.0.0.1:8080"  # TODO\n\n# ')
    assert "response_contract" not in text


def test_no_merge_replaces_everything(tmp_path):
    out = tmp_path / "env.yaml"
    out.write_text("base_url: \"http://old\"\n\n" + COMPLETE_AUTH + "\nrecord:\n  enabled: true\n", encoding="utf-8")
    assert t.write_env_yaml(CHAIN, str(out), merge=False) == (str(out), "written")
    assert out.read_text(encoding="utf-8") == fresh_text()


FOREIGN = """# project settings, kept by hand
base_url: "http://staging.example.com"   # our staging

common_headers:
  X-Old: "1"

# recording switch
record:
  enabled: true

auth:
  type: unknown
  steps: []
# about the contract
response_contract:
  success:
    type: http_status
    success_value: 200
  data_path: ""
  token_path: ""

my_block:
  keep: [1, 2]
"""


def test_merge_keeps_foreign_blocks_and_comments(tmp_path):
    out = tmp_path / "env.yaml"
    out.write_text(FOREIGN, encoding="utf-8")
    assert t.write_env_yaml(CHAIN, str(out)) == (str(out), "written")
    expected = (
        "# project settings, kept by hand\n"
        'base_url: "http://staging.example.com"   # our staging\n'
        "\n" + HEADERS_TEXT + "\n\n"
        "# recording switch\n"
        "record:\n  enabled: true\n"
        "\n" + AUTH_TEXT + "\n\n"
        "# about the contract\n"
        "response_contract:\n  success:\n    type: http_status\n    success_value: 200\n"
        '  data_path: ""\n  token_path: ""\n'
        "\nmy_block:\n  keep: [1, 2]\n"
        "\n" + REQUEST_TEXT + "\n"
        "\n" + STRATEGY_TEXT + "\n"
    )
    assert out.read_text(encoding="utf-8") == expected
    doc = yaml.safe_load(expected)
    assert doc["record"] == {"enabled": True} and doc["my_block"] == {"keep": [1, 2]}


def test_merge_is_stable_and_keeps_one_copy_of_header_comments(tmp_path):
    out = tmp_path / "env.yaml"
    t.write_env_yaml(CHAIN, str(out), response_contract=CONTRACT)
    first = out.read_text(encoding="utf-8")
    for _ in range(2):
        assert t.write_env_yaml(CHAIN, str(out), response_contract=CONTRACT) == (str(out), "auth_skipped")
    assert out.read_text(encoding="utf-8") == first
    assert first.count(HEADERS_TEXT.split("\n")[0]) == 1


def test_merge_replaces_contract_only_when_given(tmp_path):
    out = tmp_path / "env.yaml"
    original = "base_url: \"x\"\n\nresponse_contract:\n  data_path: \"mine\"\n"
    out.write_text(original, encoding="utf-8")
    t.write_env_yaml(CHAIN, str(out))
    assert 'response_contract:\n  data_path: "mine"\n' in out.read_text(encoding="utf-8")
    t.write_env_yaml(CHAIN, str(out), response_contract=CONTRACT)
    text = out.read_text(encoding="utf-8")
    assert "mine" not in text and CONTRACT_TEXT + "\n" in text
    out.write_text("base_url: \"x\"\n", encoding="utf-8")
    t.write_env_yaml(CHAIN, str(out))
    assert "response_contract" not in out.read_text(encoding="utf-8")


def test_merge_adds_missing_test_strategy_and_base_url(tmp_path):
    out = tmp_path / "env.yaml"
    out.write_text("record:\n  enabled: false\n\n\n", encoding="utf-8")
    t.write_env_yaml(CHAIN, str(out))
    assert out.read_text(encoding="utf-8") == (
        'base_url: "https://app.example.com"\n\n'
        "record:\n  enabled: false\n\n" + AUTH_TEXT + "\n\n" + REQUEST_TEXT + "\n\n" + HEADERS_TEXT
        + "\n\n" + STRATEGY_TEXT + "\n")


def test_auth_kept_when_complete(tmp_path):
    out = tmp_path / "env.yaml"
    out.write_text('base_url: "x"\n\n' + COMPLETE_AUTH, encoding="utf-8")
    assert t.write_env_yaml(CHAIN, str(out))[1] == "auth_skipped"
    text = out.read_text(encoding="utf-8")
    assert COMPLETE_AUTH in text and AUTH_TEXT not in text
    assert t.write_env_yaml(CHAIN, str(out), skip_if_configured=False)[1] == "written"
    assert AUTH_TEXT in out.read_text(encoding="utf-8") and "/api/my/login" not in out.read_text(encoding="utf-8")


@pytest.mark.parametrize("content", [
    "auth:\n  type: multi_step\n  steps:\n    - path: __TODO_LOGIN_PATH__\n",   # placeholder auth
    "auth: [1, 2\n",                                                          # invalid YAML
    "auth: plain text\n",                                                     # auth not a map
    "",
])
def test_incomplete_or_unreadable_auth_is_replaced(tmp_path, content):
    out = tmp_path / "env.yaml"
    out.write_text(content, encoding="utf-8")
    assert t.write_env_yaml(CHAIN, str(out))[1] == "written"
    text = out.read_text(encoding="utf-8")
    assert AUTH_TEXT in text


def test_a_top_level_that_is_not_a_map_is_refused_and_kept(tmp_path):
    # Merged into, a list came out as a file no reader takes (E37 restates E7).
    out = tmp_path / "env.yaml"
    out.write_text("- just\n- a list\n", encoding="utf-8")
    with pytest.raises(YamlError, match=r"but found a list(.|\n)*line 1, column 1"):
        t.write_env_yaml(CHAIN, str(out))
    assert out.read_text(encoding="utf-8") == "- just\n- a list\n"


def test_bom_file_merges_like_one_without(tmp_path):
    plain, bom = tmp_path / "plain.yaml", tmp_path / "bom.yaml"
    content = 'base_url: "x"\n\n' + COMPLETE_AUTH + "\nrequest:\n  verify_ssl: true\n"
    plain.write_text(content, encoding="utf-8")
    bom.write_bytes(b"\xef\xbb\xbf" + content.encode("utf-8"))
    assert t.write_env_yaml(CHAIN, str(plain))[1] == "auth_skipped"
    assert t.write_env_yaml(CHAIN, str(bom))[1] == "auth_skipped"
    assert bom.read_bytes() == b"\xef\xbb\xbf" + plain.read_bytes()
    assert plain.read_text(encoding="utf-8").count("base_url") == 1


def test_crlf_file_merges(tmp_path):
    out = tmp_path / "env.yaml"
    content = 'base_url: "x"\n\n' + COMPLETE_AUTH + "\nrequest:\n  verify_ssl: true\n\nrecord:\n  enabled: true\n"
    out.write_bytes(content.replace("\n", "\r\n").encode("utf-8"))
    assert t.write_env_yaml(CHAIN, str(out))[1] == "auth_skipped"
    text = out.read_bytes().decode("utf-8")
    assert "\r" not in text  # written with the platform's line ends, as a text-mode write
    assert text.count("\nrequest:") == 1 and text.count("\nauth:") == 1
    assert yaml.safe_load(text)["record"] == {"enabled": True}


def test_unreadable_existing_file(tmp_path):
    out = tmp_path / "env.yaml"
    out.write_bytes(b"auth:\n  type: \xff\n")
    with pytest.raises(ValueError, match="utf-8"):
        t.write_env_yaml(CHAIN, str(out))
    assert out.read_bytes() == b"auth:\n  type: \xff\n"
    directory = tmp_path / "dir.yaml"
    directory.mkdir()
    with pytest.raises(OSError):
        t.write_env_yaml(CHAIN, str(directory))


def test_write_env_yaml_argument_kinds(tmp_path):
    with pytest.raises(TypeError, match="chain"):
        t.write_env_yaml([], str(tmp_path / "e.yaml"))
    with pytest.raises(TypeError, match="output_path"):
        t.write_env_yaml(CHAIN, 5)
    with pytest.raises(TypeError, match="response_contract"):
        t.write_env_yaml(CHAIN, str(tmp_path / "e.yaml"), response_contract=[])
    assert not (tmp_path / "e.yaml").exists()


@pytest.mark.parametrize("auth, expected", [
    ({"type": " MULTI_STEP ", "steps": [{"path": "  /login "}]}, True),
    ({"type": "multi_step", "steps": [{"path": "/login", "body": {}}, "x"]}, True),
    ({"type": "multi_step", "steps": [{"path": "__TODO_LOGIN_PATH__"}]}, False),
    ({"type": "multi_step", "steps": [{"path": "__TODOx"}]}, False),
    ({"type": "multi_step", "steps": [{"path": "__todo_x"}]}, True),
    ({"type": "multi_step", "steps": [{"path": "TODO"}]}, False),
    ({"type": "multi_step", "steps": [{"path": "Unknown"}]}, False),
    ({"type": "multi_step", "steps": [{"path": "   "}]}, False),
    ({"type": "multi_step", "steps": [{"path": None}]}, False),
    ({"type": "multi_step", "steps": []}, False),
    ({"type": "multi_step", "steps": ["/login"]}, False),
    ({"type": "multi_step", "steps": {"path": "/login"}}, False),
    ({"type": "unknown", "steps": [{"path": "/login"}]}, False),
    ({"type": "session", "steps": [{"path": "/login"}]}, False),
    ({"steps": [{"path": "/login"}]}, False),
    (None, False),
    ("multi_step", False),
    ({"type": "multi_step", "steps": [{"path": "/login", "tags": {"a"}}]}, True),
    ({"multi_step"}, False),
])
def test_is_auth_complete(auth, expected):
    assert t._is_auth_complete(auth) is expected


R = t._replace_top_level_block


@pytest.mark.parametrize("content, name, new, expected", [
    # value and comment after the colon; tabs before it
    ("a: 1\nrequest: {}  # x\n  x: 1\nb: 2\n", "request", "request:\n  y: 2", "a: 1\nrequest:\n  y: 2\n\nb: 2\n"),
    ("request\t :\n  x: 1\n", "request", "NEW", "NEW\n"),
    # indented key or longer name is not a key line: appended
    ("outer:\n  request: 1\nrequests: 2\n\n\n", "request", "NEW", "outer:\n  request: 1\nrequests: 2\n\nNEW\n"),
    # blank lines inside a block do not end it; last block runs to the end
    ("auth:\n  a: 1\n\n  b: 2\n", "auth", "NEW", "NEW\n"),
    # blank lines and comments below the block: one empty line, the comment stays with what follows
    ("auth:\n  a: 1\n\n\n# next\n\nnext: 1\n", "auth", "NEW", "NEW\n\n# next\n\nnext: 1\n"),
    ("auth:\n  a: 1\n# inside\n  b: 2\nz: 1", "auth", "NEW", "NEW\n\nz: 1\n"),
    # comments above the key line stay
    ("# about auth\nauth:\n  a: 1\n", "auth", "NEW", "# about auth\nNEW\n"),
    # regex characters in the name are literal
    ("a.b: 1\naxb: 2\n", "a.b", "NEW", "NEW\n\naxb: 2\n"),
    ("x: 1\r\nauth:\r\n  a: 1\r\ny: 2\r\n", "auth", "NEW", "x: 1\nNEW\n\ny: 2\n"),
    # only \n, \r\n and \r end a line: a form feed or U+2028 in the user's text stays in its line
    ("note: \"a\fb\u2028c\"\nauth:\n  a: 1\n", "auth", "NEW", "note: \"a\fb\u2028c\"\nNEW\n"),
])
def test_replace_top_level_block(content, name, new, expected):
    assert R(content, name, new) == expected


def test_replace_drops_earlier_copies_of_the_block_comments():
    new = "# c1\n# c2\nch:\n  a: 1"
    content = "base: 1\n\n# c1\n# c2\n# c1\n# c2\nch: {}\nz: 1\n"
    assert R(content, "ch", new) == "base: 1\n\n" + new + "\n\nz: 1\n"
    assert R("# other\nch: {}\n", "ch", new) == "# other\n" + new + "\n"


def test_every_code_point_reads_back_from_the_file(tmp_path):
    # A recorded password or header value with a NEL, a lone surrogate (a value
    # kept as the host keeps bytes that are not UTF-8), a C1 control or a
    # non-character reads back as recorded, and the file stays UTF-8.
    from zorvat import _value as zv
    out = tmp_path / "env.yaml"

    # HTTP's control characters (U+0000-U+001F but the tab, U+007F) are no part of a header
    # any client sends: such a header is left out by the one header gate (X50).
    def sendable(text):
        return not any((ord(c) < 0x20 and c != "\t") or c == "\x7f" for c in text)

    def written(codes):
        texts = ["p" + chr(c) + " " + chr(c) for c in codes]
        accounts = [{"role": f"r{i}", "username": text, "password": chr(c)} for i, (c, text) in enumerate(zip(codes, texts))]
        headers = {f"X-{i}": text for i, text in enumerate(texts) if sendable(text)}
        t.write_env_yaml(dict(CHAIN, accounts=accounts, common_headers=headers), str(out), merge=False)
        return out.read_bytes().decode("utf-8"), accounts, headers

    # Every code point in a value of sixteen (alone and at the ends in the sample
    # below), a plane at a time.
    for plane in range(17):
        texts = ["".join(map(chr, range(c, c + 16))) for c in range(plane << 16, (plane + 1) << 16, 16)]
        t.write_env_yaml(dict(CHAIN, common_headers=dict(enumerate(texts))), str(out), merge=False)
        assert list(zv.yaml_safe_load(out.read_bytes().decode("utf-8"))["common_headers"].values()) == \
            [text for text in texts if sendable(text)]
    # As the host reads it (a sample: its pure-Python loader is slow).
    data, accounts, headers = written([*range(0x200), *range(0x2000, 0x2100), *range(0xD7F0, 0xE010),
                                       *range(0xFEF0, 0x10010), *range(0x10FFF0, 0x110000)])
    host = yaml.safe_load(data)
    assert host["auth"]["accounts"] == accounts and host["common_headers"] == headers
