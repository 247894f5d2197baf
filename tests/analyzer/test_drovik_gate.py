"""The one gate of every header and cookie written (env.local.yaml, env.yaml's
common headers): a header name is an HTTP token, a value holds no control
character but the tab, whatever form the paste came in; each form is read as
its own shell or protocol reads it (a raw request by RFC 9112, a command up to
where its shell ends it), and what the import cannot read is named. Compared
with the installed curl on a loopback server where curl can run the form."""

import random
import re
import shutil
import subprocess

import pytest
import yaml

from helpers.commands import Stdin, auth_import_project, run_auth_import
from helpers.seeds import draw_seed

from analyzer.test_drovik_curl import Recorder, chrome_cmd_quote, curl_runs, material_of, server_reads

CURL = shutil.which("curl")
BASH = shutil.which("bash")
needs_curl = pytest.mark.skipif(CURL is None or BASH is None, reason="curl and bash are needed")

TOKEN = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")
CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")

project = pytest.fixture(auth_import_project, name="project")


@pytest.fixture(scope="module")
def recorder():
    server = Recorder()
    yield server
    server.sock.close()


def overlay(project):
    return yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))


def written_headers(project):
    return overlay(project)["auth"].get("headers", {})


# ---- 1. a header name is an HTTP token, in every form ------------------------------------------

# Names no server reads as a header of that name (none of them named by the issue).
NOT_TOKENS = ["X A", "X(A)", 'X"A', "Ä-Name", "X/Y", "{x}", "a@b", "X,Y", "[v]", "X=Y"]

# Every form a header name can come in: (form, argv for the name and the value)
NAME_FORMS = {
    "bash": lambda n: ["--curl", f"curl https://h.example/x -H '{n}: 1' -H 'X-Ok: 2'"],
    "raw": lambda n: ["--curl", f"GET /x HTTP/1.1\r\nHost: h.example\r\n{n}: 1\r\nX-Ok: 2\r\n"],
    "http2": lambda n: ["--curl", f":authority: h.example\n:path: /x\n{n}: 1\nx-ok: 2\n"],
    "cmd": lambda n: ["--curl", f"curl ^\"https://h.example/x^\" ^\n  -H {chrome_cmd_quote(n + ': 1')} ^\n"
                                f"  -H ^\"X-Ok: 2^\""],
    "powershell": lambda n: ["--curl", "curl.exe 'https://h.example/x' `\n -H '" + n.replace("'", "''") +
                                       ": 1' `\n -H 'X-Ok: 2'"],
    "header": lambda n: ["--header", f"{n}: 1", "--header", "X-Ok: 2"],
}


@pytest.mark.parametrize("form", NAME_FORMS)
@pytest.mark.parametrize("name", NOT_TOKENS + [""])
def test_a_name_that_is_no_token_is_not_written_and_is_named(project, capsys, form, name):
    code, out, err = run_auth_import(capsys, *NAME_FORMS[form](name))
    assert code == 0, err
    headers = written_headers(project)
    assert all(TOKEN.match(k) for k in headers), headers
    assert headers.get("X-Ok", headers.get("x-ok")) == "2"
    shown = "'" + name + "'"
    assert f"Warning: the header {shown} was not written: " in err, err
    assert err.count("\n") == 1


@pytest.mark.parametrize("form", NAME_FORMS)
@pytest.mark.parametrize("name, shown", [
    ("^/\u2028(", "'^/\\u2028('"),             # a seeded run's name: Python's splitlines() breaks there
    ("X\u2029A", "'X\\u2029A'"),
    ("X\x85A", "'X\\x85A'"),
])
def test_a_name_with_a_unicode_line_break_is_named_on_one_line(project, capsys, form, name, shown):
    code, out, err = run_auth_import(capsys, *NAME_FORMS[form](name))
    assert code == 0, err
    assert f"Warning: the header {shown} was not written: " in err, err
    assert len(err.splitlines()) == 1, err


@needs_curl
@pytest.mark.parametrize("name", NOT_TOKENS[:5] + ["", ":authority"])
def test_what_curl_sends_is_written_but_for_names_no_server_reads(project, capsys, recorder, name):
    paste = f"curl http://127.0.0.1:{recorder.port}/x -H '{name}: 1' -H 'X-Ok: 2' -b 'sid=s1'"
    heads, _ = curl_runs(recorder, paste=paste)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    sent_headers, sent_cookies = material_of(server_reads(heads[0]))
    written = overlay(project)["auth"]
    # What curl sent with a token name is written; what it sent under another name is named, not written.
    assert written["headers"] == {k: v for k, v in sent_headers.items() if TOKEN.match(k)}
    assert written["cookies"] == sent_cookies
    if name != ":authority" or err:
        assert "was not written" in err


@pytest.mark.parametrize("argv", [
    ["--curl", "curl https://h.example/x -H ' X-Lead: 1' -H 'X-Ok: 2'"],        # curl sends a fold
    ["--curl", "curl https://h.example/x -H $'\\tX-Tab: 1' -H 'X-Ok: 2'"],
])
def test_a_curl_header_that_begins_with_a_blank_is_no_header(project, capsys, argv):
    code, out, err = run_auth_import(capsys, *argv)
    assert code == 0, err
    assert written_headers(project) == {"X-Ok": "2"}
    assert "begins with a blank, so curl sends it as the continuation of the line before it" in err


def test_the_env_yaml_writers_leave_such_names_out_with_a_comment():
    """The recorded traffic's common headers go through the same gate."""
    from zorvat.analyzer import tessurm
    text = tessurm.render_common_headers_block({"X-Tenant": "7", "X A": "1", "": "2", "X-C": "a\x01b"})
    data = yaml.safe_load(text)
    assert data == {"common_headers": {"X-Tenant": "7"}}
    assert '# "X A": not written: its name is no HTTP token' in text
    assert '# "": not written: its name is empty' in text
    assert '# "X-C": not written: its value holds the control character U+0001' in text


# ---- 2. a raw request is read as HTTP reads it --------------------------------------------------

BARE_CR = [
    "GET /x HTTP/1.1\nHost: h.example\nX-A: a\rX-Injected: yes\n",
    "GET /x HTTP/1.1\r\nHost: h.example\r\nCookie: sid=1\rX-B: 2\r\n",
    "GET /x HTTP/1.1\rHost: h.example\nX-A: 1\n",
    "GET /x HTTP/1.1\nHost: h.example\nX-Long: one\n\rtwo: 3\n",
]


@pytest.mark.parametrize("text", BARE_CR)
@pytest.mark.parametrize("source", ["--curl", "--request-file", "stdin"])
def test_a_bare_cr_in_a_raw_request_is_refused(project, capsys, monkeypatch, text, source):
    if source == "--curl":
        argv = ["--curl", text]
    elif source == "--request-file":
        (project / "req.txt").write_bytes(text.encode())
        argv = ["--request-file", "req.txt"]
    else:
        monkeypatch.setattr("sys.stdin", Stdin(text.encode()))
        argv = ["--request-file", "-"]
    code, out, err = run_auth_import(capsys, *argv)
    assert (code, out) == (1, "")
    assert "a carriage return without a line feed after it, which HTTP does not allow" in err
    assert not (project / "api_tests").exists()


@pytest.mark.parametrize("line", ["X-A : 1", "X-A\t: 1", "Authorization  : Bearer t0123456789abcdef"])
def test_white_space_before_a_colon_is_no_header(project, capsys, line):
    code, out, err = run_auth_import(capsys, "--curl", f"GET /x HTTP/1.1\nHost: h.example\n{line}\nX-Ok: 1\n")
    assert code == 0, err
    assert written_headers(project) == {"X-Ok": "1"}
    assert err == ("Warning: line 3 has white space between the header name and its colon, which HTTP rejects; "
                   "it was not written.\n")


def test_a_cr_in_the_body_is_the_bodys(project, capsys):
    code, out, err = run_auth_import(capsys, "--curl", "POST /x HTTP/1.1\r\nHost: h.example\r\nX-A: 1\r\n\r\na\rb")
    assert (code, err) == (0, "")
    assert written_headers(project) == {"X-A": "1"}


@pytest.mark.parametrize("text, outcome", [
    # White space between the request line and the first header: refused (RFC 9112, 2.2).
    ("GET /x HTTP/1.1\n X-Evil: 1\nHost: h.example\nX-A: 1\n", None),
    ("GET /x HTTP/1.1\n\tHost: h.example\nX-A: 1\n", None),
    # Header lines all indented alike are a document's margin, and deeper ones folds (X17).
    ("GET /x HTTP/1.1\n  Host: h.example\n  X-A: 1\n    2\n", {"X-A": "1 2"}),
    ("    GET /x HTTP/1.1\n    Host: h.example\n    X-A: 1\n", {"X-A": "1"}),
])
def test_white_space_after_the_request_line(project, capsys, text, outcome):
    code, out, err = run_auth_import(capsys, "--curl", text)
    if outcome is None:
        assert code == 1 and "the first header line begins with white space" in err
        assert not (project / "api_tests").exists()
    else:
        assert code == 0, err
        assert written_headers(project) == outcome


# ---- 4. a command ends where its shell ends it ---------------------------------------------------

@needs_curl
@pytest.mark.parametrize("paste", [
    "curl 'http://127.0.0.1:{port}/x' -H 'X-Z: 0' \\ \n  -H 'Authorization: Bearer t0123456789abcdef'",
    "curl 'http://127.0.0.1:{port}/x' -H 'X-A: 1' \\\t\n  -H 'X-Secret: s'",
    "curl 'http://127.0.0.1:{port}/x' -H 'X-A: 1'\n  -H 'X-B: 2'",
    "curl 'http://127.0.0.1:{port}/x' -H 'X-A: 1' # done\n-H 'X-B: 2'",
])
def test_a_bash_command_ends_where_bash_ends_it(project, capsys, recorder, paste):
    paste = paste.format(port=recorder.port)
    heads, _ = curl_runs(recorder, paste=paste)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    sent_headers, _ = material_of(server_reads(heads[0]))
    assert written_headers(project) == sent_headers
    assert "Warning: the command ends at the end of its line before '-H'" in err


def test_what_follows_the_end_is_named_without_its_value(project, capsys):
    code, out, err = run_auth_import(capsys, "--curl", "curl https://h.example/x -H 'X-A: 1'\n-uadmin:s3cret-pw\n")
    assert code == 0
    assert "the command ends at the end of its line before the next line" in err and "s3cret" not in err
    assert "Authorization" not in written_headers(project)


@pytest.mark.parametrize("paste, kept", [
    # The command prompt: a caret escapes the blank after it, not the line break.
    ('curl "https://h.example/x" -H "X-A: 1" ^ \n  -H "X-B: 2"', {"X-A": "1"}),
    ('curl "https://h.example/x" ^\n  -H "X-A: 1" ^\n  -H "X-B: 2"', {"X-A": "1", "X-B": "2"}),
    # PowerShell: so does a backtick.
    ("curl.exe 'https://h.example/x' -H 'X-A: 1' ` \n  -H 'X-B: 2'", {"X-A": "1"}),
    ("curl.exe 'https://h.example/x' `\n  -H 'X-A: 1' `\n  -H 'X-B: 2'", {"X-A": "1", "X-B": "2"}),
])
def test_windows_commands_end_where_their_shell_ends_them(project, capsys, paste, kept):
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    assert written_headers(project) == kept
    assert ("the command ends at the end of its line" in err) == (len(kept) == 1)


# ---- 3. PowerShell's web commands are named ------------------------------------------------------

CHROME_POWERSHELL = """$session = New-Object Microsoft.PowerShell.Commands.WebRequestSession
$session.UserAgent = "Mozilla/5.0"
$session.Cookies.Add((New-Object System.Net.Cookie("sid", "abc", "/", "h.example")))
Invoke-WebRequest -UseBasicParsing -Uri "https://h.example/x" `
-WebSession $session `
-Headers @{
"authorization"="Bearer t0123456789abcdef"
}"""


@pytest.mark.parametrize("text, named", [
    (CHROME_POWERSHELL, "Invoke-WebRequest"),
    ('Invoke-WebRequest -Uri "https://h.example/x" -Headers @{"X-A"="1"}', "Invoke-WebRequest"),
    ("irm https://h.example/x -Method Post -Body '{}'", "Invoke-WebRequest"),
    ('$headers = @{ "X-A" = "1" }\nInvoke-RestMethod -Uri https://h.example/x -Headers $headers', "Invoke-WebRequest"),
    # Windows PowerShell's curl is Invoke-WebRequest: its parameters are no curl options.
    ('curl -Uri "https://h.example/x" -Headers @{"X-A"="1"}', "-Uri is its parameter, no curl option"),
    ("curl https://h.example/x -method POST", "-method is its parameter, no curl option"),
])
def test_powershell_web_commands_are_named_with_the_copy_to_take(project, capsys, text, named):
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert "PowerShell" in err and named in err
    assert 'Copy as cURL (bash)' in err and "curl refuses" not in err and "Unsupported input" not in err
    assert err.count("\n") == 1
    assert not (project / "api_tests").exists()


# ---- 5. shell variables are named ----------------------------------------------------------------

@pytest.mark.parametrize("paste, variable, base_url", [
    ('curl "${BASE_URL}/users" -H "X-A: 1"', "${BASE_URL}", False),
    ("curl https://h.example/x -H \"Authorization: Bearer $TOKEN\"", "$TOKEN", True),
    ("curl https://h.example/x -H X-Who:$(whoami)", "$(whoami)", True),
    ("curl $HOST_URL/x -H 'X-A: 1'", "$HOST_URL", False),
    ('curl.exe "https://h.example/x" -H "Authorization: Bearer %TOKEN%"', "%TOKEN%", True),
    ('curl "%API%/x" ^\n -H "X-A: 1"', "%API%", False),
])
def test_a_shell_variable_is_named(project, capsys, paste, variable, base_url):
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    assert f"Warning: the shell puts the value of the variable {variable} in its place" in err
    assert "glob" not in err
    written = overlay(project)
    assert ("base_url" in written) == base_url
    if not base_url:
        assert f"the request URL holds the shell variable {variable}" in err


@pytest.mark.parametrize("paste", [
    "curl https://h.example/x -H 'Authorization: Bearer $TOKEN'",   # apostrophes: no expansion
    "curl https://h.example/x -H \"X-P: \\$5\"",
    "curl https://h.example/x -H $'X-P: $5'",
    'curl ^"https://h.example/x^" -H ^"X-P: 5^%^"',
])
def test_text_no_shell_expands_is_no_variable(project, capsys, paste):
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert (code, err) == (0, "")


# ---- the gate under random characters, through every form ---------------------------------------

ALPHABET = "aZ09-_ :;=\t\r\n\x00\x01\x1b\x7f\"'`$%^\\@(){}[]/,.\u00a0\u00e9\u2028ä"


def _bash(text):
    return "$'" + "".join(f"\\x{b:02x}" for b in text.encode()) + "'"


def _ps(text):
    return '"' + "".join(f"`u{{{ord(c):x}}}" if c in '"$`' or ord(c) < 32 else c for c in text) + '"'


RANDOM_FORMS = {
    "bash": lambda n, v: ["--curl", f"curl https://h.example/x -H {_bash(n + ': ' + v)} -H 'X-Ok: 1'"],
    "bash-apostrophes": lambda n, v: ["--curl", "curl https://h.example/x -H '" + (n + ": " + v).replace("'", "'\\''")
                                      + "' -H 'X-Ok: 1'"],
    "raw": lambda n, v: ["--curl", f"GET /x HTTP/1.1\r\nHost: h.example\r\n{n}: {v}\r\nX-Ok: 1\r\n"],
    "http2": lambda n, v: ["--curl", f":authority: h.example\n:path: /x\n{n}: {v}\nx-ok: 1\n"],
    "cmd": lambda n, v: ["--curl", f"curl ^\"https://h.example/x^\" ^\n  -H {chrome_cmd_quote(n + ': ' + v)} ^\n"
                                   "  -H ^\"X-Ok: 1^\""],
    "powershell": lambda n, v: ["--curl", "curl.exe 'https://h.example/x' `\n -H " + _ps(n + ": " + v)
                                + " `\n -H 'X-Ok: 1'"],
    "header": lambda n, v: [f"--header={n}: {v}", "--header", "X-Ok: 1"],
    "cookie": lambda n, v: ["--header", "X-Ok: 1", f"--cookie={n}={v}"],
    "bash-cookie": lambda n, v: ["--curl", f"curl https://h.example/x -H 'X-Ok: 1' -b {_bash(n + '=' + v)}"],
}


@pytest.mark.parametrize("form", RANDOM_FORMS)
def test_random_characters_through_every_form_never_pass_the_gate(project, capsys, form):
    seed = draw_seed()
    rng = random.Random(seed)
    target = project / "api_tests" / "env.local.yaml"
    for _ in range(60):
        name = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 6)))
        value = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 8)))
        argv = RANDOM_FORMS[form](name, value)
        if target.exists():
            target.unlink()
        code, out, err = run_auth_import(capsys, *argv)
        where = f"seed {seed}, {form}, {name!r}, {value!r}: {err}"
        if code != 0:
            # One error line, after any warnings.
            assert code == 1 and out == "" and err.splitlines()[-1].startswith("zorvat auth-import: error: "), where
            assert all(line.startswith("Warning: ") for line in err.splitlines()[:-1]), where
            assert not target.exists(), where
            continue
        auth = overlay(project)["auth"]
        given = "\n".join(argv).lower()
        for k, v in auth.get("headers", {}).items():
            assert TOKEN.match(k) and not CONTROL.search(v), where
            # No header the text does not give (the lines of one header text are the text's).
            assert k.lower() in given or k.lower() in (name + ": " + value).lower(), where
        for k, v in auth.get("cookies", {}).items():
            assert not CONTROL.search(k) and not CONTROL.search(v), where


# ---- 7. a completed write ends with status 0 -----------------------------------------------------

def test_a_ctrl_c_that_cuts_the_summary_short_after_the_write_leaves_status_0(project, capsys, monkeypatch):
    """The summary's write runs into a Ctrl+C's KeyboardInterrupt after the overlay is in
    place, on a pipe too full to take it again (its output is lost): the import still ends 0."""
    import os
    import sys
    target = project / "api_tests" / "env.local.yaml"
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass

    class FullPipe:
        raised = False

        def write(self, text):
            if target.exists() and not self.raised:
                self.raised = True
                raise KeyboardInterrupt
            return len(text)

        def flush(self):
            pass

        def fileno(self):
            return w

    out = FullPipe()
    try:
        monkeypatch.setattr(sys, "stdout", out)
        code, _, err = run_auth_import(capsys, "--header", "X-A: 1")
    finally:
        os.close(r)
        os.close(w)
    assert out.raised and target.exists()
    assert code == 0, err


def test_many_names_no_server_reads_are_named_up_to_a_few(project, capsys):
    argv = [a for k in range(40) for a in ("--header", f"X {k}: 1")] + ["--header", "X-Ok: 1"]
    code, out, err = run_auth_import(capsys, *argv)
    assert code == 0 and written_headers(project) == {"X-Ok": "1"}
    assert err.count("was not written") == 16
    assert err.endswith("Warning: 40 headers in all were not written for such reasons.\n")
