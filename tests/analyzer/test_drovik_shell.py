"""Pasted commands read as the shell and curl read them: bash itself is the oracle
for the quoting, and a table holds the forms pasted commands use."""

import argparse
import random
import shutil
import string
import subprocess
import sys

import pytest
import yaml

from helpers.commands import Stdin, auth_import_project, run_auth_import

from zorvat.analyzer import drovik

BASH = shutil.which("bash")

# Characters the values are drawn from: printable ASCII with its white space,
# everything the shell treats specially, and text past ASCII (white space too).
_ALPHABET = list(string.printable) + list("'\"\\$`^!\n\t") * 3 + ["é", "张", "😀", "\u00a0", "\u3000", "\x1c"]
_SAFE_BARE = set(string.ascii_letters + string.digits + "-_./:=%@+")


def _single(v):
    return "'" + v.replace("'", "'\\''") + "'"


def _double(v):
    return '"' + "".join("\\" + c if c in '\\$`"' else c for c in v) + '"'


def _ansi_c(v, rng):
    out = []
    for c in v:
        data = c.encode("utf-8")
        pick = rng.randrange(4)
        if c in "\\'":
            out.append("\\" + c)
        elif pick == 0 and c not in "\\'":
            out.append(c)
        elif pick == 1:
            out.append("".join(f"\\x{b:02x}" for b in data))   # bytes, read as UTF-8 once the word is whole
        elif pick == 2:
            out.append("".join(f"\\{b:03o}" for b in data))
        else:
            out.append(f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}")
    return "$'" + "".join(out) + "'"


def _bare(v):
    """Backslash escapes as bash's own `printf %q` writes them (it escapes `^` too); a
    line break cannot be escaped so (that is a line continuation) and is quoted.
    Outside quotes the parser also parts words at the white space pasted text
    brings from web pages (a no-break space), where bash does not: those are
    escaped, as the other white space is."""
    out = []
    for c in v:
        if c == "\n":
            out.append("'\n'")
        elif c in _SAFE_BARE or (ord(c) > 127 and not c.isspace()):
            out.append(c)
        else:
            out.append("\\" + c)
    return "".join(out)


def _quoted(v, rng):
    form = rng.randrange(5)
    if form == 0:
        return _single(v)
    if form == 1:
        return _double(v)
    if form == 2:
        return _ansi_c(v, rng)
    if form == 3 and v:
        return _bare(v)
    # Pieces of the value in different forms, one word.
    cuts = sorted(rng.sample(range(len(v) + 1), min(len(v) + 1, rng.randint(1, 3))))
    pieces = [v[a:b] for a, b in zip([0] + cuts, cuts + [len(v)])]
    forms = [_single, _double, lambda p: _ansi_c(p, rng), _bare]
    return "".join(_single(p) if not p else rng.choice(forms)(p) for p in pieces)


def _values(rng, count):
    values = [""]
    while len(values) < count:
        values.append("".join(rng.choice(_ALPHABET) for _ in range(rng.randint(1, 14))))
    return values


@pytest.mark.skipif(BASH is None, reason="bash not found")
def test_random_values_quoted_for_bash_read_as_bash_reads_them():
    rng = random.Random(40)
    values = _values(rng, 400)
    words = [_quoted(v, rng) for v in values]
    # One bash reads every word as the command line it is pasted into.
    script = "args() { for a; do printf '%s\\0' \"$a\"; done; }; args " + " ".join(words)
    out = subprocess.run([BASH, "--norc", "-c", script], capture_output=True, check=True,
                         env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}).stdout
    from_bash = [w.decode("utf-8") for w in out.split(b"\0")[:-1]]
    assert from_bash == values  # the quoting itself is right
    differences = [(w, v, drovik._tokenize_curl_command(w)) for w, v in zip(words, values)
                   if drovik._tokenize_curl_command(w) != [v]]
    assert differences == []
    # Also as one pasted command line.
    assert drovik._tokenize_curl_command("curl " + " ".join(words)) == ["curl", *values]


def _bash_words(text):
    script = "args() { for a; do printf '%s\\0' \"$a\"; done; }; args " + text
    out = subprocess.run([BASH, "--norc", "-c", script], capture_output=True, check=True,
                         env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}).stdout
    return [w.decode("utf-8", "surrogateescape") for w in out.split(b"\0")[:-1]]


@pytest.mark.skipif(BASH is None, reason="bash not found")
@pytest.mark.parametrize("text", [
    r"$'a\x00b'c $'\400'x",                 # a NUL ends the $'...' string
    r"$'\c?\ca\c\\x' $'\c\x' $'\c'",        # control characters, "\c\\" is one
    r"$'\1234' $'\x123' $'\u12345' $'\xg' $'\u' $'\q'",  # digits read, and escapes kept as written
    "$'a\\\nb' 'a\\\nb' \"x\\\n  y\" a\\\nb",  # a backslash before a line break
    r'"a\!b" "^\^" a\^b',
    "'' \"\" $'' x''",
    '"a""b" "a"\'b\'"c"',
    '$"a b" x$"y" $"" "$"',
])
def test_words_bash_reads_in_a_particular_way(text):
    assert drovik._tokenize_curl_command(text) == _bash_words(text)


# ---- the forms pasted commands use ---------------------------------------------------------

FORMS = [
    # (id, pasted text, headers, cookie strings)
    ("double-quoted-path", r'curl https://h.example -H "X-Path: C:\Users\me"', [("X-Path", r"C:\Users\me")], []),
    ("double-quoted-escapes", r'curl https://h.example -H "X-Q: a\"b\\c\$d\`e\x"', [("X-Q", 'a"b\\c$d`e\\x')], []),
    ("caret-in-double-quotes", 'curl https://h.example -H "Cookie: sid=abc^def"', [("Cookie", "sid=abc^def")], []),
    ("caret-in-double-quotes-cmd", 'curl.exe "https://h.example" ^\r\n  -H "Cookie: sid=abc^def"',
     [("Cookie", "sid=abc^def")], []),
    ("escaped-bare-word", r"curl https://h.example -H Authorization:\ Bearer\ tok\"x -H 'X-A: 1'",
     [("Authorization", 'Bearer tok"x'), ("X-A", "1")], []),
    ("ansi-c-bytes", r"curl https://h.example -H $'X-Name: caf\xc3\xa9 \u5f20'", [("X-Name", "café 张")], []),
    ("attached-values", "curl https://h.example -H'Authorization: Bearer s' -bsid=x -AMyAgent -ehttps://a/",
     [("Authorization", "Bearer s"), ("User-Agent", "MyAgent"), ("Referer", "https://a/")], ["sid=x"]),
    ("attached-user", "curl https://h.example -uuser:pw", [("Authorization", "Basic dXNlcjpwdw==")], []),
    ("joined-flags", "curl -sSLH 'X-A: 1' -kXPOST https://h.example", [("X-A", "1")], []),
    ("long-agent-and-referer", "curl https://h.example --user-agent 'UA 1' --referer 'https://r.example/p;auto'",
     [("User-Agent", "UA 1"), ("Referer", "https://r.example/p")], []),
    ("header-wins-over-agent", "curl https://h.example -A a -H 'user-agent: b' -e ';auto' -A c",
     [("user-agent", "b")], []),
    ("removed-headers", "curl https://h.example -H 'Accept:' -H 'X-A: 1' -H 'User-Agent:  ' -A ua "
     "-H 'Authorization:' -u a:b", [("X-A", "1")], []),
    ("empty-header-stays", "curl https://h.example -H 'X-Empty;'", [("X-Empty", "")], []),
    ("empty-values", "curl -A '' -b '' https://h.example -H 'X-A: 1'", [("X-A", "1")], []),
    ("cookie-file", "curl https://h.example -b cookies.txt --cookie 'a=1'", [], ["a=1"]),
    ("continued-after-a-word", "curl https://h.example/x\\\n  -H 'X-A: 1'", [("X-A", "1")], []),
    ("bash-adjacent-quotes", 'curl https://h.example -H "If-Match: W/""5e"""', [("If-Match", "W/5e")], []),
    ("bash-locale-quotes", 'curl https://h.example -H $"Authorization: Bearer t" -b a$"=1"',
     [("Authorization", "Bearer t")], ["a=1"]),
]


@pytest.mark.parametrize("text, headers, cookies", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_pasted_forms(text, headers, cookies):
    parsed = drovik.parse_request_text(text)
    assert parsed["url"] in ("https://h.example", "https://h.example/x")
    assert parsed["headers"] == headers
    assert parsed["cookies"] == cookies


def test_joined_options_and_their_errors():
    assert drovik.parse_curl_text("curl -XPOST https://h.example")["method"] == "POST"
    assert drovik.parse_curl_text("curl -Lo out https://h.example")["url"] == "https://h.example"
    # A word with a letter curl does not know is no option group: passed over, as curl would refuse it.
    assert drovik.parse_curl_text("curl -sWH https://h.example")["headers"] == []
    with pytest.raises(ValueError, match="^Missing header value after -H$"):
        drovik.parse_curl_text("curl https://h.example -sH")


# ---- raw requests -----------------------------------------------------------------------

@pytest.mark.parametrize("text, headers", [
    ("GET / HTTP/1.1\nHost: h\nCookie: a=1;\n  b=2\n\tc=3\nX-A: 1\n\nbody",
     [("Host", "h"), ("Cookie", "a=1; b=2 c=3"), ("X-A", "1")]),
    ("GET / HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n two\r\n", [("Host", "h"), ("X-Long", "one two")]),
    # Header lines indented alike (pasted from a document) are no folds; deeper ones are.
    ("GET / HTTP/1.1\n  Host: h\n  Cookie: a=1;\n    b=2\n  X-A: 1", [("Host", "h"), ("Cookie", "a=1; b=2"), ("X-A", "1")]),
])
def test_folded_header_lines_are_unfolded(text, headers):
    parsed = drovik.parse_request_text(text)
    assert parsed["headers"] == headers
    assert parsed["cookies"] == [v for k, v in headers if k == "Cookie"]


# Browser copies of a request's headers: (id, text, url, method)
HEADER_COPIES = [
    ("chrome-http2", ":authority: h.example\n:method: GET\n:path: /admin-api/x?y=1\n:scheme: https\n"
     "accept: */*\nauthorization: Bearer t0123456789abcdef\ncookie: a=1; b=2\n",
     "https://h.example/admin-api/x?y=1", "GET"),
    ("pseudo-headers-in-another-order", "\r\n:method: post\r\n:scheme: http\r\n:path: /x\r\n"
     ":authority: h.example:8443\r\nx-tenant: 7\r\n", "http://h.example:8443/x", "POST"),
    ("scheme-over-origin", ":authority: h.example\n:scheme: https\n:path: /\norigin: http://o.example\nx-a: 1",
     "https://h.example/", "GET"),
    ("host-without-authority", ":method: DELETE\n:path: /x/1\nhost: h.example\nx-a: 1", "https://h.example/x/1",
     "DELETE"),
    ("lower-case-method", "delete /x/1 HTTP/2\nHost: h.example\nX-A: 1", "https://h.example/x/1", "DELETE"),
    ("mixed-case-without-version", "Patch /x/1\nHost: h.example\nX-A: 1", "https://h.example/x/1", "PATCH"),
    ("token-method", "m-search * HTTP/1.1\nHost: h.example\nX-A: 1", "https://h.example/*", "M-SEARCH"),
]


@pytest.mark.parametrize("text, url, method", [c[1:] for c in HEADER_COPIES], ids=[c[0] for c in HEADER_COPIES])
def test_header_copies_and_request_lines_of_any_case_are_read(project, capsys, text, url, method):
    parsed = drovik.parse_request_text(text)
    assert (parsed["url"], parsed["method"], parsed["input_format"]) == (url, method, "http_request")
    code, out, err = run(capsys, "--curl", text)
    assert (code, err) == (0, "")
    written = _overlay(project)
    assert written["base_url"] == "/".join(url.split("/")[:3])
    assert not any(name.startswith(":") for name in written["auth"]["headers"])  # pseudo-headers are dropped


@pytest.mark.parametrize("text", [
    "Host: h.example\nCookie: a=1\n",            # headers alone: no request line and no pseudo-header
    ":status: 200\ncontent-type: text/html\n",   # a response's headers
    "get x HTTP/1.1\nHost: h.example\n",          # a target of no form a request line has
    "curl\thttps://h.example/x -H 'X-A: 1'\n",    # curl and a tab: no method
])
def test_texts_that_are_no_request_are_refused(project, capsys, text):
    code, out, err = run(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert err == "zorvat auth-import: error: Unsupported input. Provide a curl command or a raw HTTP request.\n"


def test_folded_header_without_a_colon_names_its_first_line():
    with pytest.raises(ValueError, match=r"^Invalid header \(line 3\): no colon after 'Authorization'"):
        drovik.parse_request_text("GET / HTTP/1.1\nHost: h\nAuthorization Bearer\n  x\n")


# ---- the command -------------------------------------------------------------------------

NOTHING_KEPT = "zorvat auth-import: error: No auth-relevant headers or cookies were found in the provided curl input.\n"
COOKIE_FILE = 'Warning: -b without "=" names a cookie file; its cookies were not read.\n'


project = pytest.fixture(auth_import_project, name="project")


run = run_auth_import


def _overlay(project):
    return yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))


@pytest.mark.parametrize("curl, status, err", [
    ("curl https://h.example -b cookies.txt -b cookies.txt -H 'X-A: 1'", 0, COOKIE_FILE),
    ("curl https://h.example -b cookies.txt", 1, COOKIE_FILE + NOTHING_KEPT),
])
def test_a_cookie_file_is_named_and_the_status_kept(project, capsys, curl, status, err):
    assert run(capsys, "--curl", curl)[::2] == (status, err)


NEXT = "Warning: the input holds {} curl requests (--next); only the first one was read.\n"
HEADER_FILE = 'Warning: -H with "@" names a file of headers; its headers were not read.\n'


@pytest.mark.parametrize("curl, status, err, headers, cookies", [
    # --next starts another request: only the first one's material is written.
    ("curl https://a.example/x -H 'Authorization: Bearer first' --next https://b.example/y "
     "-H 'Authorization: Bearer second-request' -b s=2", 0, NEXT.format(2), {"Authorization": "Bearer first"}, None),
    ("curl https://a.example/x -H 'X-A: 1' -: https://b.example/y -: -H 'X-B: 2'", 0, NEXT.format(3),
     {"X-A": "1"}, None),
    ("curl https://a.example/x -sS: https://b.example/y -H 'X-B: 2'", 1, NEXT.format(2) + NOTHING_KEPT, None, None),
    # curl sends the Cookie header given with -H and drops the cookies of -b; "Cookie:" sends none.
    ("curl https://a.example/x -b 'a=1; b=2' -H 'Cookie: c=3' -b d=4", 0, "", None, {"c": "3"}),
    ("curl https://a.example/x -b 'a=1' -H 'Cookie:' -H 'X-A: 1'", 0, "", {"X-A": "1"}, None),
    # Headers read from a file are named, and the rest is read.
    ("curl https://a.example/x -H @headers.txt -H 'X-A: 1'", 0, HEADER_FILE, {"X-A": "1"}, None),
    ("curl https://a.example/x --header @-", 1, HEADER_FILE.replace("-H", "--header") + NOTHING_KEPT, None, None),
])
def test_requests_read_as_curl_sends_them(project, capsys, curl, status, err, headers, cookies):
    code, out, got_err = run(capsys, "--curl", curl)
    assert (code, got_err) == (status, err)
    if status == 0:
        auth = _overlay(project)["auth"]
        assert (auth.get("headers"), auth.get("cookies")) == (headers, cookies)
        assert _overlay(project)["base_url"] == "https://a.example"


def test_a_preflight_writes_no_access_control_request_headers(project, capsys):
    text = ("OPTIONS /api/orders HTTP/1.1\nHost: h.example\nAccess-Control-Request-Method: POST\n"
            "access-control-request-headers: authorization,x-tenant\nOrigin: https://app.example\n"
            "X-Tenant: 7\n")
    code, out, err = run(capsys, "--curl", text, "--header", "Access-Control-Request-Private-Network: true")
    assert (code, err) == (0, "")
    assert _overlay(project)["auth"]["headers"] == {"Origin": "https://app.example", "X-Tenant": "7"}
    assert out.endswith("Dropped headers: Access-Control-Request-Method, Access-Control-Request-Private-Network, "
                        "Host, access-control-request-headers\n")


def test_file_dash_reads_standard_input(project, capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", Stdin(b"\xef\xbb\xbfGET /x HTTP/1.1\r\nHost: h.example\r\nX-A: 1\r\n",
                                            tty=True))  # "-" is read to its end, a terminal too
    assert drovik._read_request_text(argparse.Namespace(curl=None, request_file=None, curl_file="-")) == \
        "GET /x HTTP/1.1\nHost: h.example\nX-A: 1\n"
    result = subprocess.run([sys.executable, "-m", "zorvat", "auth-import", "--request-file", "-"],
                            input=b"curl https://h.example -H 'X-A: 1'", capture_output=True, cwd=project)
    assert result.returncode == 0, result.stderr
    assert _overlay(project)["auth"]["headers"] == {"X-A": "1"}


@pytest.mark.parametrize("option, value", [
    ("--curl", "curl https://h.example -H 'X-A: caf\udce9'"),
    ("--header", "X-A: caf\udce9"),
    ("--cookie", "sid=\udcff"),
    ("--url", "https://h.example/\udcff"),
])
def test_command_line_text_that_is_not_utf8_is_refused(project, capsys, option, value):
    """As Python hands over argument bytes that are not UTF-8."""
    code, out, err = run(capsys, option, value, "--cookie", "a=1")
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and f"error: {option} is not UTF-8 text: 'utf-8' codec can't decode byte" in err
    assert not (project / "api_tests").exists()


def test_curl_argument_bytes_that_are_not_utf8(tmp_path):
    result = subprocess.run([sys.executable, "-m", "zorvat", "auth-import", "--curl",
                             b"curl https://h.example -H 'X-A: caf\xe9'"], capture_output=True, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode().endswith(
        "--curl is not UTF-8 text: 'utf-8' codec can't decode byte 0xe9 in position 35: invalid continuation byte\n")
    assert not (tmp_path / "api_tests").exists()
