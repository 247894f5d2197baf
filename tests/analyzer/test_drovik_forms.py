"""Each pasted form read as its shell or protocol reads it, and a header line
that one form leaves out left out in every form: a line of white space in a
raw request's head (HTTP, with http.client the oracle), white space before a
header's colon, line breaks at the ends of a curl header (curl on loopback the
oracle), shell expansions and PowerShell's shapes."""

import http.client
import io
import re
import shutil
import time

import pytest
import yaml

from helpers.commands import auth_import_project, run_auth_import

from analyzer.test_drovik_curl import Recorder, curl_runs, server_reads

CURL = shutil.which("curl")
BASH = shutil.which("bash")
needs_curl = pytest.mark.skipif(CURL is None or BASH is None, reason="curl and bash are needed")

TOKEN = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")

project = pytest.fixture(auth_import_project, name="project")


@pytest.fixture(scope="module")
def recorder():
    server = Recorder()
    yield server
    server.sock.close()


def sent_by_curl(recorder, **how):
    """curl_runs, waiting a little (bounded) for the recorder's thread to keep the request."""
    before = len(recorder.heads)
    heads, curl_err = curl_runs(recorder, **how)
    deadline = time.monotonic() + 5
    while not heads and time.monotonic() < deadline:
        time.sleep(0.02)
        heads = recorder.heads[before:]
    return heads, curl_err


def overlay(project):
    return yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))


def written(project):
    auth = overlay(project)["auth"]
    return auth.get("headers", {}), auth.get("cookies", {})


def http_client_reads(lines):
    """(headers, cookies) of header lines as http.client reads them, each fold one space."""
    message = http.client.parse_headers(io.BytesIO("".join(line + "\r\n" for line in lines).encode() + b"\r\n"))
    headers, cookies = {}, {}
    for name, value in message.items():
        value = re.sub(r"(\r?\n[ \t]*)+", " ", value).strip(" \t")  # folds in a row: one space (X17)
        if name.lower() == "cookie":
            cookies.update(p.split("=", 1) for p in value.split("; "))
        elif name.lower() != "host":
            headers[name] = value
    return headers, cookies


# ---- a line of white space alone never ends a raw request's head -----------------------------

WHITE_SPACE_LINES = [
    # (id, request lines; the import reads what http.client reads)
    ("a-blank-line", ["GET /x HTTP/1.1", "Host: a.example", "X-Api-Key: k", " ",
                      "Authorization: Bearer t0123456789abcdef", "Cookie: s=1"]),
    ("a-tab-line", ["GET /x HTTP/1.1", "Host: a.example", "X-A: 1", "\t", "X-Token: t0123"]),
    ("blanks-then-a-fold", ["POST /x HTTP/1.1", "Host: a.example", "X-A: one", "   ", "  two", "X-B: 2"]),
    ("blanks-after-the-request-line", ["GET /x HTTP/1.1", "  ", "Host: a.example", "X-A: 1", "Cookie: sid=9"]),
    ("two-blank-lines", ["GET /x HTTP/1.1", "Host: a.example", "X-A: 1", " \t", "  ", "X-B: 2"]),
]


@pytest.mark.parametrize("line_end", ["\r\n", "\n"])
@pytest.mark.parametrize("lines", [w[1] for w in WHITE_SPACE_LINES], ids=[w[0] for w in WHITE_SPACE_LINES])
def test_a_line_of_white_space_is_no_end_of_the_head(project, capsys, lines, line_end):
    text = line_end.join(lines) + line_end + line_end + "body: not read"
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, err) == (0, ""), err
    assert written(project) == http_client_reads(lines[1:])


def test_a_line_of_white_space_in_an_http2_copy_is_no_end_either(project, capsys):
    text = ":authority: a.example\n:method: GET\n:path: /x\nx-a: 1\n \nauthorization: Bearer t0123456789abcdef\ncookie: s=1\n"
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, err) == (0, ""), err
    assert written(project) == ({"x-a": "1", "authorization": "Bearer t0123456789abcdef"}, {"s": "1"})


@pytest.mark.parametrize("text, line", [
    ("POST /x HTTP/1.1\nHost: a.example\nContent-Type: text/plain\n \nname=value\n", 4),
    (":authority: a.example\n:path: /x\nx-a: 1\n\t\nsecret-token-text\n", 4),
])
def test_a_body_after_a_line_of_white_space_is_refused_naming_that_line(project, capsys, text, line):
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert (f"(line {line}): a line of white space alone does not end the headers" in err
            and "end the headers with an empty line" in err and "secret" not in err), err
    assert not (project / "api_tests").exists()


def test_a_document_margin_still_ends_at_its_own_empty_line(project, capsys):
    text = "    GET /x HTTP/1.1\n    Host: a.example\n    X-A: 1\n    \n    {\"a\": 1}\n"
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, err) == (0, "")
    assert written(project) == ({"X-A": "1"}, {})


# ---- white space before the colon: the same line left out in every form ------------------------

BLANK_MESSAGE = " has white space between the header name and its colon, which HTTP rejects; it was not written."

# Against curl: (id, bash paste with {port}, the line the warning names)
BLANK_BEFORE_COLON_CURL = [
    ("blank", "curl http://127.0.0.1:{port}/x -H 'X-A : 1' -H 'X-Ok: 2'", "curl header 1"),
    ("tab", "curl http://127.0.0.1:{port}/x -H 'X-Ok: 2' -H $'X-A\\t: 1'", "curl header 2"),
    ("empty-value-form", "curl http://127.0.0.1:{port}/x -H 'X-E ;' -H 'X-Ok: 2'", "curl header 1"),
    ("a-later-line-of-one-text",
     "curl http://127.0.0.1:{port}/x -H $'X-Ok: 2\\r\\nAuthorization  : Bearer t0123456789abcdef'", "curl header 1"),
    ("a-line-of-the-user-agent", "curl http://127.0.0.1:{port}/x -A $'UA/1\\nX-U : 1' -H 'X-Ok: 2'", "-A"),
    ("beside-the-user-option", "curl http://127.0.0.1:{port}/x -u me:pw0 -H 'Authorization : x' -H 'X-Ok: 2'",
     "curl header 1"),
]


@needs_curl
@pytest.mark.parametrize("paste, where", [f[1:] for f in BLANK_BEFORE_COLON_CURL],
                         ids=[f[0] for f in BLANK_BEFORE_COLON_CURL])
def test_white_space_before_a_colon_is_what_curl_sends_and_no_server_reads(project, capsys, recorder, paste, where):
    paste = paste.format(port=recorder.port)
    heads, curl_err = sent_by_curl(recorder, paste=paste)
    assert heads, curl_err
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    sent = {k: v for k, v in server_reads(heads[0])
            if TOKEN.match(k) and k.lower() not in ("host", "accept") and not v.startswith("curl/")}
    assert written(project)[0] == sent
    assert err == f"Warning: {where}{BLANK_MESSAGE}\n"


@pytest.mark.parametrize("argv, where", [
    (["--curl", "GET /x HTTP/1.1\nHost: h.example\nX-A : 1\nX-Ok: 2\n"], "line 3"),
    (["--curl", ":authority: h.example\n:path: /x\nx-a\t: 1\nx-ok: 2\n"], "line 3"),
    (["--curl", 'curl ^"https://h.example/x^" ^\n  -H ^"X-A : 1^" ^\n  -H ^"X-Ok: 2^"'], "curl header 1"),
    (["--curl", 'curl.exe "https://h.example/x" -H "X-Ok: 2" -H "X-A : 1"'], "curl header 2"),
    (["--curl", "curl.exe 'https://h.example/x' `\n -H 'X-A : 1' `\n -H 'X-Ok: 2'"], "curl header 1"),
    (["--header", "X-A : 1", "--header", "X-Ok: 2"], "--header 1"),
])
def test_white_space_before_a_colon_is_left_out_in_every_form(project, capsys, argv, where):
    code, out, err = run_auth_import(capsys, *argv)
    assert code == 0, err
    headers = written(project)[0]
    assert {k.lower(): v for k, v in headers.items()} == {"x-ok": "2"}
    assert err == f"Warning: {where}{BLANK_MESSAGE}\n"


# ---- line breaks at the ends of a curl header ---------------------------------------------------

# (id, bash paste with {port}, None when the import writes what the server reads, else the refusal's words)
END_BREAKS = [
    ("crlf-then-a-header", "curl http://127.0.0.1:{port}/x -H $'X-A: 1\\r\\n' -H 'Authorization: Bearer t0123456789ab'",
     "Invalid header (curl header 1): it ends with a line break, so curl sends an empty line after it, which ends "
     "the request's headers before curl header 2"),
    ("lf-then-a-cookie-header", "curl http://127.0.0.1:{port}/x -H $'X-A: 1\\n' -H 'X-B: 2' -H 'Cookie: s=1'",
     "ends the request's headers before curl header 2"),
    ("a-break-first", "curl http://127.0.0.1:{port}/x -b s=1 -H $'\\r\\nX-A: 1'",
     "Invalid header (curl header 1): it begins with a line break, so curl sends an empty line before it"),
    ("a-cr-last", "curl http://127.0.0.1:{port}/x -H 'X-B: 2' -H $'X-A: 1\\r'",
     "Invalid header (curl header 2): it ends with a carriage return without a line feed"),
    ("the-user-agent", "curl http://127.0.0.1:{port}/x -A $'UA/1\\r\\n' -H 'X-B: 2'",
     "Invalid header (-A): it ends with a line break"),
    ("the-last-header", "curl http://127.0.0.1:{port}/x -b s=1 -H 'X-B: 2' -H $'X-A: 1\\r\\n\\r\\n'", None),
]


def http_reads(head):
    """Header pairs of a request head as http.client reads them: up to the first empty line."""
    rest = head.split("\n", 1)[1] if "\n" in head else ""
    message = http.client.parse_headers(io.BytesIO(rest.encode() + b"\r\n\r\n"))
    return [(k, v.strip()) for k, v in message.items()]


@needs_curl
@pytest.mark.parametrize("paste, outcome", [f[1:] for f in END_BREAKS], ids=[f[0] for f in END_BREAKS])
def test_a_line_break_at_the_end_of_a_curl_header_ends_the_head(project, capsys, recorder, paste, outcome):
    paste = paste.format(port=recorder.port)
    heads, curl_err = sent_by_curl(recorder, paste=paste)
    assert heads, curl_err
    reads = http_reads(heads[0])
    code, out, err = run_auth_import(capsys, "--curl", paste)
    if outcome is None:
        assert (code, err) == (0, ""), err
        headers = {k: v for k, v in reads if k.lower() not in ("host", "accept", "user-agent", "cookie")}
        assert written(project) == (headers, {"s": "1"})
    else:
        # The import says why it writes nothing (the server reads no header after the empty line).
        assert (code, out) == (1, "") and err.count("\n") == 1 and outcome in err, err
        assert not (project / "api_tests").exists()


# ---- every expansion bash makes is named ------------------------------------------------------

def bash_words(paste):
    """The arguments bash gives curl for a paste, with no positional parameters and HOME at /home/u."""
    import subprocess
    script = "curl() { printf '%s\\0' \"$@\"; }\n" + paste
    result = subprocess.run([BASH, "--norc", "-c", script], capture_output=True, env={
        "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "HOME": "/home/u"}, stdin=subprocess.DEVNULL, timeout=20)
    return result.stdout.decode("utf-8", "replace").split("\0")[:-1]


# (paste, the expansion as the warning names it, or None where bash expands nothing)
EXPANSIONS = [
    ('curl https://h.example/x -H "Authorization: Bearer $1"', "$1"),
    ("curl https://h.example/x -H X-All:$@", "$@"),
    ('curl https://h.example/x -H "X-Status: $?"', "$?"),
    ("curl https://h.example/x -H \"X-Who: `id -un`\"", "`id -un`"),
    ("curl https://h.example/x -H X-Sum:$[1+2]", "$[1+2]"),
    ("curl https://h.example/x -H X-Pid:$$", "$$"),
    ("curl https://h.example/x --cacert ~/ca.pem -H 'X-A: 1'", "~"),
    ("curl https://h.example/x -H 'X-A: 1' ~root/x", "~root"),
    ("curl https://h.example/x -H X-A:{1,2}", "{1,2}"),
    ("curl https://h.example/x -H X-Seq:{a..c}", "{a..c}"),
    ("curl https://h.example/x -d {\"a\":1,\"b\":2} -H 'X-A: 1'", '{"a":1,"b":2}'),
    # Nothing bash expands: quoted, escaped, no comma or sequence, a tilde inside a word.
    ("curl https://h.example/x -H 'X-A: $1 `id` ~ {a,b}'", None),
    ('curl https://h.example/x -H "X-A: \\$1 \\`id\\` {a,b} ~"', None),
    ("curl https://h.example/x -H X-A:{a} -H X-B:x~y -H $'X-C: $1'", None),
    ("curl https://h.example/x -H X-A:\\{1,2\\} -H X-B:\\$1", None),
]


@needs_curl
@pytest.mark.parametrize("paste, expansion", EXPANSIONS)
def test_what_bash_expands_is_named(project, capsys, paste, expansion):
    from zorvat.analyzer import drovik
    # bash is the oracle: it changes the words exactly where something is named.
    assert (bash_words(paste) != drovik._tokenize_curl_command(paste)[1:]) == (expansion is not None)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    if expansion is None:
        assert err == ""
    else:
        assert f" {expansion}" in err and "which the pasted text does not hold; it was read as written." in err
        assert err.count("\n") == 1


@pytest.mark.parametrize("paste, expansion", [
    ("curl https://$1/x -H 'X-A: 1'", "$1"),
    ("curl https://h{1,2}.example/x -H 'X-A: 1'", "{1,2}"),
    ("curl `cat url.txt` -H 'X-A: 1'", "`cat url.txt`"),
    ("curl ~/x -H 'X-A: 1'", "~"),
])
def test_a_url_bash_expands_gives_no_base_url(project, capsys, paste, expansion):
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    assert "base_url" not in overlay(project)
    assert f"the request URL holds {expansion}" in err or f"the request URL holds the shell variable {expansion}" in err
    assert "glob" not in err


# ---- PowerShell in any of its shapes -------------------------------------------------------------

@pytest.mark.parametrize("text", [
    '& Invoke-RestMethod -Uri "https://h.example/x" -Headers @{"Authorization"="Bearer t0123456789abcdef"}',
    ". iwr https://h.example/x -Headers @{a='1'}",
    'Microsoft.PowerShell.Utility\\Invoke-WebRequest -Uri "https://h.example/x"',
    '(Invoke-WebRequest -Uri "https://h.example/x").Content',
    '[xml](Invoke-RestMethod "https://h.example/x")',
    "PS C:\\Users\\me> iwr https://h.example/x -Headers @{a='1'}",
    'curl.exe --% -H "Authorization: Bearer t0123456789abcdef" https://h.example/x',
    "curl.exe 'https://h.example/x' --% -H \"X-A: 1\"",
    "& 'C:\\Program Files\\curl\\curl.exe' https://h.example/x -H 'X-A: 1'",
    'pwsh -Command "Invoke-WebRequest https://h.example/x"',
    '(New-Object Net.WebClient).DownloadString("https://h.example/x")',
    '[System.Net.WebRequest]::Create("https://h.example/x")',
])
def test_every_shape_of_a_powershell_command_is_named_with_the_copy_to_take(project, capsys, text):
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert "The input is a PowerShell command" in err and "Copy as cURL (bash)" in err, err
    assert "curl refuses" not in err and "Unsupported input" not in err and "t0123456789abcdef" not in err
    assert err.count("\n") == 1
    assert not (project / "api_tests").exists()


# ---- one reading per form ---------------------------------------------------------------------

# (id, paste with {url}): cmd and the C runtime read the command-prompt ones, bash the rest
ONE_READING = [
    ("bare-backslashes-in-caret-quotes", 'curl ^"{url}^" -H ^"X-Path: C:\\Users\\me^" -H ^"X-B: 2^"'),
    ("a-c-runtime-quote-in-caret-quotes", 'curl ^"{url}^" -H ^"X-Q: a\\^"b^" -H ^"X-B: 2^"'),
    ("a-share", 'curl ^"{url}^" ^\n  -H ^"X-Share: \\\\server\\share^" ^\n  -H ^"X-B: 2^"'),
    ("backslashes-before-the-closing-quote", 'curl ^"{url}^" -H ^"X-D: C:\\dir\\\\^" -H ^"X-B: 2^"'),
    ("unquoted-backslash", 'curl ^"{url}^" -H X-Bare:a\\b -H ^"X-C: 1^"'),
    ("escaped-caret", 'curl ^"{url}^" -H ^"X-Caret: a^^b^"'),
    ("caret-in-plain-quotes", 'curl ^"{url}^" -H "X-Plain: a^b"'),
]


@pytest.mark.parametrize("text", [f[1] for f in ONE_READING], ids=[f[0] for f in ONE_READING])
def test_command_prompt_copies_are_read_as_cmd_and_the_c_runtime_read_them(project, capsys, text):
    """curl.exe receives the arguments of cmd_then_c_runtime (the model test_drovik_curl
    holds to curl) and sends each -H text as it stands."""
    from analyzer.test_drovik_curl import cmd_then_c_runtime
    text = text.format(url="https://h.example/x")
    argv = cmd_then_c_runtime(text)
    sent = dict(argv[k + 1].split(":", 1) for k in range(len(argv) - 1) if argv[k] == "-H")
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, err) == (0, ""), err
    assert written(project)[0] == {k: v.strip(" ") for k, v in sent.items()}


@needs_curl
@pytest.mark.parametrize("paste", [
    "curl https://h.example/x -H X-Re:^a.b^ -H 'X-B: ^c'",
    "curl https://h.example/x -H X-C:a^\\ b -H \"X-D: ^\\\"q\"",
])
def test_a_caret_is_a_character_to_bash(project, capsys, paste):
    argv = bash_words(paste)  # bash is the oracle; curl sends each -H text as it stands
    sent = dict(argv[k + 1].split(":", 1) for k in range(len(argv) - 1) if argv[k] == "-H")
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert (code, err) == (0, ""), err
    assert written(project)[0] == {k: v.strip(" ") for k, v in sent.items()}


@pytest.mark.parametrize("paste, variable, base_url", [
    ('curl ^"https://%HOST%/x^" -H ^"X-A: 1^"', "%HOST%", False),
    ('curl ^"https://h.example/x^" -H ^"Authorization: Bearer %TOKEN%^"', "%TOKEN%", True),
    ('curl ^"https://h.example/x^" ^\n  -b ^"sid=%SID%^"', "%SID%", True),
    ('curl.exe "https://h.example/x" -H X-U:^%USERNAME%', "%USERNAME%", True),  # cmd expands before the caret
    ('curl ^"https://h.example/x^" -H ^"X-P: ^%^TOKEN^%^"', None, True),  # Chrome's escape: no variable
])
def test_a_command_prompt_variable_is_named_in_every_quoting(project, capsys, paste, variable, base_url):
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    written_overlay = overlay(project)
    assert ("base_url" in written_overlay) == base_url
    if variable is None:
        assert err == "" and written_overlay["auth"]["headers"]["X-P"] == "%TOKEN%"
    else:
        assert f"Warning: the shell puts the value of the variable {variable} in its place" in err, err
        if not base_url:
            assert f"the request URL holds the shell variable {variable}" in err
