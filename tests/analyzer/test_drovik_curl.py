"""`zorvat auth-import` against curl itself: a loopback server records the
request that curl sends for a pasted command, and the overlay must hold the
headers, cookies and host of that request."""

import random
import re
import shutil
import socket
import subprocess
import threading

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
import yaml

from helpers.commands import auth_import_project, run_auth_import

from zorvat.analyzer import drovik

CURL = shutil.which("curl")
BASH = shutil.which("bash")
pytestmark = pytest.mark.skipif(CURL is None or BASH is None, reason="curl and bash are needed")

NOTHING_KEPT = "zorvat auth-import: error: No auth-relevant headers or cookies were found in the provided curl input.\n"


class Recorder:
    """Answers every request with an empty 200 and keeps its head: the request
    line and the header lines, as the bytes curl sent (read as UTF-8)."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.heads = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.heads.append(data.split(b"\r\n\r\n")[0].decode("utf-8"))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def request(self, run):
        """(request line, header pairs) of the one request `run()` makes curl send, or None."""
        before = len(self.heads)
        run()
        if len(self.heads) == before:
            return None
        line, *headers = self.heads[before].split("\r\n")
        return line, [tuple(h.split(": ", 1)) if ": " in h else (h.rstrip(":"), "") for h in headers]


@pytest.fixture(scope="module")
def recorder():
    server = Recorder()
    yield server
    server.sock.close()


def curl_sends(recorder, paste):
    """What curl sends for a pasted bash command (quiet, the answer dropped)."""
    script = 'curl() { command curl -s -o /dev/null -m 10 "$@"; }\n' + paste
    return recorder.request(lambda: subprocess.run([BASH, "--norc", "-c", script], check=False,
                                                   env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}))


def material_of(sent):
    """The headers and cookies of a sent request that the overlay holds: the
    headers curl adds itself, Host and what goes to a proxy alone are no part of it."""
    headers, cookies = {}, {}
    for name, value in sent:
        lower = name.lower()
        if lower == "host" or lower.startswith("proxy-") or not name:
            continue
        if (lower, value) == ("accept", "*/*") or (lower == "user-agent" and value.startswith("curl/")):
            continue
        # What curl adds for --data and --compressed: the runtime sends its own.
        if lower in ("content-length", "accept-encoding") or (lower, value) == (
                "content-type", "application/x-www-form-urlencoded"):
            continue
        if lower == "cookie":
            cookies.update(p.split("=", 1) for p in value.split("; "))
            continue
        headers[name] = value
    return headers, cookies


project = pytest.fixture(auth_import_project, name="project")


def overlay(project):
    return yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))


def import_matches_curl(project, capsys, recorder, paste):
    """Imports the paste and checks the overlay against what curl sent; returns stderr."""
    line, sent = curl_sends(recorder, paste)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0, err
    written = overlay(project)
    auth = written["auth"]
    assert (auth.get("headers", {}), auth.get("cookies", {})) == material_of(sent)
    target = line.split(" ")[1]  # the absolute URL when curl talks to a proxy
    if target.startswith("http://"):
        assert written["base_url"] == "/".join(target.split("/")[:3])
    return err


# ---- every option that takes a value consumes it --------------------------------------------

def curl_option_table():
    """(spelling, takes a value) for every option of the installed curl's own list."""
    text = subprocess.run([CURL, "--help", "all"], capture_output=True, text=True, check=True).stdout
    table = []
    for m in re.finditer(r"^ *(?:(-\S), )?(--[a-z0-9.-]+)( [<\[])?", text, re.M):
        short, long, value = m.group(1), m.group(2), bool(m.group(3))
        table += [(long, value)] + ([(short, value)] if short else [])
    return table


def test_every_option_of_curls_own_list_is_read_as_curl_reads_it():
    table = curl_option_table()
    assert len(table) > 250 and ("--proxy", True) in table and ("-U", True) in table
    wrong = []
    for option, value in table:
        if option in ("--url", "--next", "-:"):  # read for what they are (test_drovik.py)
            continue
        forms = [f"curl {option} https://option.example/ https://h.example/x"]
        if not option.startswith("--"):  # the letter inside a group of joined ones
            forms.append(f"curl -s{option[1]} https://option.example/ https://h.example/x")
        for form in forms:
            url = drovik.parse_curl_text(form)["url"]
            if url != ("https://h.example/x" if value else "https://option.example/"):
                wrong.append((form, url))
    assert wrong == []


@pytest.mark.parametrize("paste", [
    "curl -x http://127.0.0.1:{port} http://app.example/admin-api/x -H 'Authorization: Bearer t0123456789abcdef'",
    "curl --proxy 'http://puser:ppass@127.0.0.1:{port}' 'http://app.example/admin-api/x' -H 'X-Tenant: 7'",
    "curl -xhttp://127.0.0.1:{port} -Upuser:ppass http://app.example/x -b 'SESSION=s1'",
    "curl -sSx 127.0.0.1:{port} --proxy-user puser:ppass --proxy-header 'Proxy-Note: p' http://app.example/x "
    "-H 'X-A: 1'",
    "curl --connect-timeout 5 --data-raw '{{\"a\":1}}' --max-time 9 http://127.0.0.1:{port}/x -H 'X-A: 1'",
    "curl --heade 'X-Short: 1' --compressed http://127.0.0.1:{port}/x",  # an abbreviation curl takes
])
def test_proxies_and_option_values_are_never_the_request(project, capsys, recorder, paste):
    paste = paste.format(port=recorder.port)
    import_matches_curl(project, capsys, recorder, paste)
    text = (project / "api_tests" / "env.local.yaml").read_text()
    assert "ppass" not in text and "cHBhc3" not in text  # the proxy's password, also in Basic form


# ---- signed requests and config files --------------------------------------------------------

SIGV4 = ('Warning: --aws-sigv4 signs each request anew with the key of -u; '
         'no Authorization header was written.\n')
CONFIG = "Warning: {} names a file of curl options; its options were not read.\n"


def test_a_signed_request_writes_no_authorization(project, capsys, recorder):
    paste = (f"curl --aws-sigv4 aws:amz:us-east-1:s3 -u KEYID:SECRETKEY1234 http://127.0.0.1:{recorder.port}/x "
             "-H 'X-Tenant: 7'")
    _, sent = curl_sends(recorder, paste)
    authorization = dict(sent)["Authorization"]
    assert authorization.startswith("AWS4-HMAC-SHA256 Credential=KEYID/") and "SECRETKEY" not in authorization
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert (code, err) == (0, SIGV4)
    assert overlay(project)["auth"]["headers"] == {"X-Tenant": "7"}
    assert "SECRETKEY" not in (project / "api_tests" / "env.local.yaml").read_text() + out
    # A header the command gives itself is sent as it is (curl does not sign then).
    paste = paste.replace("-H 'X-Tenant: 7'", "-H 'Authorization: Bearer own'")
    assert dict(curl_sends(recorder, paste)[1])["Authorization"] == "Bearer own"
    assert run_auth_import(capsys, "--curl", paste)[::2] == (0, "")
    assert overlay(project)["auth"]["headers"] == {"Authorization": "Bearer own"}


@pytest.mark.parametrize("options, status, err", [
    ("-K {cfg} -H 'X-A: 1'", 0, CONFIG.format("-K")),
    ("--config {cfg} -K{cfg} -H 'X-A: 1'", 0, CONFIG.format("--config") + CONFIG.format("-K")),
    ("-K {cfg}", 1, CONFIG.format("-K") + NOTHING_KEPT),
])
def test_a_config_file_is_named_once_and_the_rest_read(project, capsys, recorder, options, status, err):
    cfg = project / "curl.cfg"
    cfg.write_text('header = "Authorization: Bearer from-config"\ncookie = "sid=1"\n')
    paste = f"curl http://127.0.0.1:{recorder.port}/x " + options.format(cfg=cfg)
    # curl sends what the file holds; the import cannot, and says so.
    assert ("Authorization", "Bearer from-config") in curl_sends(recorder, paste)[1]
    code, _, got = run_auth_import(capsys, "--curl", paste)
    assert (code, got) == (status, err)
    if status == 0:
        assert overlay(project)["auth"]["headers"] == {"X-A": "1"}


# ---- Chrome's command-prompt copies ------------------------------------------------------------

def chrome_cmd_quote(value):
    """An argument as Chrome's "Copy as cURL (cmd)" writes it: backslashes doubled,
    quotation marks escaped for the C runtime, the rest caret-escaped for cmd."""
    value = value.replace("\\", "\\\\").replace('"', '\\"')
    return '^"' + re.sub(r"[^a-zA-Z0-9\s_\-:=+~/.',?;()*]", lambda m: "^" + m.group(0), value) + '^"'


def cmd_then_c_runtime(text):
    """The arguments a program receives for a command-prompt line: cmd takes the
    carets away, then the C runtime splits the line (2n backslashes before a
    quotation mark give n, 2n+1 give n and a literal quotation mark)."""
    line, quoted, i = "", False, 0
    while i < len(text):
        c = text[i]
        if c == "^" and not quoted and i + 1 < len(text):
            i += 1
            if text[i] == "\n":  # a continued line
                i += 1
                continue
            line += text[i]
        else:
            quoted = quoted != (c == '"')
            line += c
        i += 1
    args, i = [], 0
    while True:
        while i < len(line) and line[i] in " \t\r\n":
            i += 1
        if i == len(line):
            return args
        arg, inq = "", False
        while i < len(line) and (inq or line[i] not in " \t\r\n"):
            if line[i] == "\\":
                run = len(line[i:]) - len(line[i:].lstrip("\\"))
                if line[i + run:i + run + 1] == '"':
                    arg += "\\" * (run // 2) + ('"' if run % 2 else "")
                    i += run + run % 2
                else:
                    arg += "\\" * run
                    i += run
            elif line[i] == '"':
                if inq and line[i + 1:i + 2] == '"':
                    arg += '"'
                    i += 2
                else:
                    inq = not inq
                    i += 1
            else:
                arg += line[i]
                i += 1
        args.append(arg)


def test_chrome_cmd_copies_give_what_curl_exe_receives(recorder):
    rng = random.Random(57)
    alphabet = list("ab:; ()&|<>!^'") + ["\\"] * 6 + ['"'] * 3
    values = [r"C:\Users\mike" + "\\", 'say "hi"\\', "a\\\\", '\\"', "x\\\\\\"]
    values += ["v" + "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 10))) for _ in range(120)]
    paste = f'curl ^"http://127.0.0.1:{recorder.port}/x^" ^\n' + "".join(
        f"  -H {chrome_cmd_quote(f'x-v{k}: {v}')} ^\n" for k, v in enumerate(values)) + "  --compressed"
    argv = cmd_then_c_runtime(paste)
    _, sent = recorder.request(lambda: subprocess.run([CURL, "-s", "-o", "/dev/null", "-m", "10", *argv[1:]]))
    sent = [(name, value) for name, value in sent if name.startswith("x-v")]
    assert sent[0] == ("x-v0", r"C:\\Users\\mike" + "\\")  # Chrome's doubling stays, but before a quote
    assert drovik.parse_request_text(paste)["headers"] == [(n, v.strip(" ")) for n, v in sent]


# ---- smaller forms ---------------------------------------------------------------------------------

def test_header_forms_as_curl_sends_them(project, capsys, recorder):
    nbsp = "\u00a0"
    paste = (f"curl http://127.0.0.1:{recorder.port}/x -H ';' -H 'X-E;;' -H 'X-Empty;' "
             f"-H 'X-Space: {nbsp}v{nbsp}' -b 'a={nbsp}1{nbsp}; b=2'")
    sent = curl_sends(recorder, paste)[1]
    assert ("", "") in sent and not any(name.startswith("X-E;") for name, _ in sent)
    assert import_matches_curl(project, capsys, recorder, paste) == ""
    assert overlay(project)["auth"]["headers"]["X-Space"] == f"{nbsp}v{nbsp}"


def test_headers_differing_only_in_case_keep_the_last(project, capsys):
    code, out, err = run_auth_import(capsys, "--curl", "curl https://h.example/x -H 'X-Token: a' -H 'B: 1' "
                                     "-H 'x-token: b'", "--header", "X-TOKEN: c")
    assert code == 0
    assert err == ("Warning: the headers X-Token and x-token differ only in case and are sent as one; "
                   "only the last (x-token) was written.\n"
                   "Warning: the headers x-token and X-TOKEN differ only in case and are sent as one; "
                   "only the last (X-TOKEN) was written.\n")
    assert overlay(project)["auth"]["headers"] == {"B": "1", "X-TOKEN": "c"}


@pytest.mark.parametrize("text", [
    "GET /x HTTP/1.1\nHost: a.example\n .evil\nX-A: 1\n",
    "curl 'https://a.example\t.evil/x' -H 'X-A: 1'",
])
def test_a_host_with_white_space_is_refused(project, capsys, text):
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and "holds white space or a control character; it cannot be the base URL." in err
    assert not (project / "api_tests").exists()


TAB_FILES = [
    "verify_ssl:\tfalse\n",
    "timeout: 30\t# seconds\n",
    "auth:\n  accounts: [a,\tb]\n",
    "note: two\twords\n",
    "note: first\n  \tsecond\n",
    "k: v\n\t\nj: w\n",
    # Tabs PyYAML reads: in quotes, comments and block text.
    "note: 'a\tb'\n# a\tcomment\n",
    'note: "a\tb"  # x\t\n',
    "note: |\n  a\tb\n  \tc\n",
    "note: |\n  a\n\tb\n",  # ... but not before the text's indentation
    "note: >-\n    a\n    \tb\n",
]


@pytest.mark.parametrize("content", TAB_FILES)
def test_an_overlay_pyyaml_refuses_is_left_as_it_is(project, capsys, content):
    target = project / "api_tests" / "env.local.yaml"
    target.parent.mkdir()
    target.write_text(content)
    try:
        yaml.safe_load(content)
        refused = False
    except yaml.YAMLError:
        refused = True
    code, out, err = run_auth_import(capsys, "--header", "Authorization: Bearer t0123456789abcdef")
    if refused:
        assert (code, out) == (1, "")
        assert err.count("\n") == 1 and "holds a tab where YAML allows none (line" in err
        assert target.read_text() == content
    else:
        assert (code, err) == (0, "")
        assert yaml.safe_load(target.read_text())["auth"]["headers"] == {"Authorization": "Bearer t0123456789abcdef"}


def test_random_overlays_with_tabs_are_refused_as_pyyaml_refuses_them(project, capsys):
    """Texts of YAML pieces with tabs: one that PyYAML refuses for its tabs alone
    is refused; one that PyYAML reads is not refused for a tab."""
    pieces = ["a:", " ", "\t", "b", "'x\ty'", '"q\t"', "# c\t", "\n", "  ", "- ", "|", ">-", "[", "]", "{", "}",
              ",", "k: v", "&x ", "*x", "'", '"', ":", "?", "\n  ", "auth:\n  type: x\n"]
    rng = random.Random(57)
    target = project / "api_tests" / "env.local.yaml"
    target.parent.mkdir()
    wrong, checked = [], 0
    while checked < 300:
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(2, 12)))
        if "\t" not in text:
            continue
        try:
            yaml.safe_load(text.replace("\t", " "))
        except yaml.YAMLError:
            continue  # refused for more than its tabs
        try:
            yaml.safe_load(text)
            refused = False
        except yaml.YAMLError:
            refused = True
        checked += 1
        target.write_text(text)
        code, _, err = run_auth_import(capsys, "--header", "X-A: 1")
        if refused != ("holds a tab where YAML allows none" in err) or (refused and target.read_text() != text):
            wrong.append((text, err))
    assert wrong == []


# ---- a large paste into an existing overlay -------------------------------------------------

def test_a_large_paste_into_an_existing_overlay_keeps_its_text(project, capsys):
    target = project / "api_tests" / "env.local.yaml"
    target.parent.mkdir()
    target.write_text("# mine\nverify_ssl: false  # proxy at work\n"
                      "auth:\n    accounts: !!set {admin: null}\n    cookies: {SESSION: old}\n")
    headers = [f"x-h{i}: {'v' * 30}" for i in range(20000)]
    paste = "curl https://h.example/x " + " ".join(f"-H '{h}'" for h in headers) + " -b '" + "; ".join(
        f"c{i}={i}" for i in range(20000)) + "'"
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert (code, err) == (0, "")
    text = target.read_text()
    assert text.startswith("# mine\nverify_ssl: false  # proxy at work\nauth:\n    accounts: !!set {admin: null}\n")
    written = yaml.safe_load(text)
    assert written["auth"]["headers"] == dict(h.split(": ") for h in headers)
    assert written["auth"]["cookies"] == {f"c{i}": str(i) for i in range(20000)}
    assert list(written) == ["verify_ssl", "auth", "base_url"]


# ---- what curl sends, class by class -------------------------------------------------------
# Each table holds forms of one class; where curl can run the form, the row is
# compared with the request the loopback server receives from it.

def server_reads(head):
    """Header pairs of a request head as a server reads them: a lone LF ends a
    line too, and a line that begins with a blank continues the one before."""
    lines = []
    for line in head.replace("\r\n", "\n").split("\n")[1:]:
        if line[:1] in (" ", "\t") and lines:
            lines[-1] = lines[-1].rstrip(" \t") + " " + line.strip(" \t")
        else:
            lines.append(line)
    return [(h.split(":", 1)[0], h.split(":", 1)[1].strip(" \t")) if ":" in h else (h, "") for h in lines]


def curl_runs(recorder, argv=None, paste=None, home=None):
    """(heads of the requests curl made, curl's stderr) for a bash paste or an argument list."""
    before = len(recorder.heads)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "HOME": str(home or "/nonexistent")}
    if paste is not None:
        script = 'curl() { command curl -s -S -o /dev/null -m 10 "$@"; }\n' + paste
        result = subprocess.run([BASH, "--norc", "-c", script], capture_output=True, text=True, env=env,
                                stdin=subprocess.DEVNULL)
    else:
        result = subprocess.run([CURL, "-s", "-S", "-o", "/dev/null", "-m", "10", *argv], capture_output=True,
                                text=True, env=env, stdin=subprocess.DEVNULL)
    return recorder.heads[before:], result.stderr


def check_written(project, sent_head, base_url=True):
    """The overlay holds the headers and cookies of the request curl sent first,
    and its host as base_url."""
    written = overlay(project)
    auth = written["auth"]
    assert (auth.get("headers", {}), auth.get("cookies", {})) == material_of(server_reads(sent_head))
    if base_url:
        host = dict(server_reads(sent_head))["Host"]
        assert written["base_url"] == "http://" + host


# (id, bash paste with {port}, what the import does: "sent" = what curl sent; or an error's words)
CONTROL_FORMS = [
    ("crlf-in-a-header", "curl http://127.0.0.1:{port}/x -H $'X-A: 1\\r\\nX-B: 2'", "sent"),
    ("lf-in-a-header", "curl http://127.0.0.1:{port}/x -H $'Authorization: Bearer t0\\nX-Tenant: 7'", "sent"),
    ("folded-line", "curl http://127.0.0.1:{port}/x -H $'X-Fold: one\\r\\n\\t two' -H 'X-B: 2'", "sent"),
    ("line-break-in-user-agent", "curl http://127.0.0.1:{port}/x -A $'UA/1\\r\\nX-U: 1'", "sent"),
    ("line-break-in-referer", "curl http://127.0.0.1:{port}/x -e $'http://r.example/\\nX-R: 2'", "sent"),
    ("line-break-in-bearer", "curl http://127.0.0.1:{port}/x --oauth2-bearer $'tok\\r\\nX-T: 3'", "sent"),
    ("quoted-line-break", "curl http://127.0.0.1:{port}/x -H 'X-A: 1\r\nX-B: 2'", "sent"),
    ("tab-inside-a-value", "curl http://127.0.0.1:{port}/x -H $'X-A: a\\tb'", "sent"),
    # Lines no server reads as a header: refused with one line, nothing written.
    ("control-in-a-value", "curl http://127.0.0.1:{port}/x -H $'X-A: a\\x01b'",
     "Header 'X-A' holds the control character U+0001 in its value"),
    ("lone-cr", "curl http://127.0.0.1:{port}/x -H $'X-A: a\\rb'",
     "Header 'X-A' holds the control character U+000D in its value"),
    ("escape-in-a-name", "curl http://127.0.0.1:{port}/x -H $'X-\\eA: 1'",
     "Header 'X-\\x1bA' holds the control character U+001B in its name"),
    ("line-break-in-a-cookie", "curl http://127.0.0.1:{port}/x -b $'sid=a\\r\\nX-B: 2'",
     "Cookie 'sid' holds the control character U+000D in its value"),
    ("del-in-a-cookie", "curl http://127.0.0.1:{port}/x -H $'Cookie: a=1; sid=x\\x7f'",
     "Header 'Cookie' holds the control character U+007F in its value"),
    ("empty-line-inside", "curl http://127.0.0.1:{port}/x -H $'X-A: 1\\r\\n\\r\\nX-B: 2'",
     "Invalid header (curl header 1): an empty line inside it would end the request's headers"),
    ("line-without-a-colon", "curl http://127.0.0.1:{port}/x -H $'X-A: 1\\r\\nsecret-token'",
     "Invalid header (curl header 1): no colon; the text is not shown."),
]


@pytest.mark.parametrize("paste, expected", [f[1:] for f in CONTROL_FORMS], ids=[f[0] for f in CONTROL_FORMS])
def test_no_control_character_is_written(project, capsys, recorder, paste, expected):
    paste = paste.format(port=recorder.port)
    heads, _ = curl_runs(recorder, paste=paste)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    if expected == "sent":
        assert (code, err) == (0, ""), err
        check_written(project, heads[0])
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", out)
    else:
        assert (code, out) == (1, "")
        assert err.count("\n") == 1 and expected in err and "secret" not in err
        assert not (project / "api_tests").exists()


@pytest.mark.parametrize("argv, expected", [
    (["--curl", "GET /x HTTP/1.1\nHost: h.example\nX-A: a\x1bb\n"], "Header 'X-A' holds the control character U+001B"),
    (["--curl", ":authority: h.example\n:path: /x\nx-a: \x00\n"], "Header 'x-a' holds the control character U+0000"),
    (["--header", "X-A: 1\r\nX-B: 2"], "Header 'X-A' holds the control character U+000D in its value"),
    (["--header", "X-A: 1", "--cookie", "sid=a\nb"], "Cookie 'sid' holds the control character U+000A in its value"),
    (["--header", "X-A: 1", "--cookie", "s\x1bid=1"], "Cookie 's\\x1bid' holds the control character U+001B in its name"),
    (["--curl", 'curl.exe "https://h.example/x" `\n -H "X-A: a`ab"'], "Header 'X-A' holds the control character U+0007"),
])
def test_control_characters_of_other_inputs_are_refused(project, capsys, argv, expected):
    code, out, err = run_auth_import(capsys, *argv)
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and expected in err
    assert not (project / "api_tests").exists()


def _bash_ansi_c(data):
    return "$'" + "".join(f"\\x{b:02x}" for b in data) + "'"


def _ps_double(text):
    return '"' + "".join(f"`u{{{ord(c):x}}}" if c in '"$`' or ord(c) < 32 else c for c in text) + '"'


# Every input form a header value can come in: bash ($'...' bytes), a raw
# request, an HTTP/2 header copy, PowerShell, the command prompt, --header, -b and --cookie.
_FORMS = {
    "bash": lambda v: ["--curl", f"curl https://h.example/x -H {_bash_ansi_c(b'X-V: ' + v)}"],
    "bash-cookie": lambda v: ["--curl", f"curl https://h.example/x -b {_bash_ansi_c(b'sid=' + v)}"],
    "bash-agent": lambda v: ["--curl", f"curl https://h.example/x -A {_bash_ansi_c(v)}"],
    "raw": lambda v: ["--curl", "GET /x HTTP/1.1\r\nHost: h.example\r\nX-V: " + v.decode("latin-1") + "\r\n"],
    "http2": lambda v: ["--curl", ":authority: h.example\n:path: /x\nx-v: " + v.decode("latin-1") + "\n"],
    "powershell": lambda v: ["--curl", "curl.exe 'https://h.example/x' `\n -H " + _ps_double("X-V: " + v.decode("latin-1"))],
    "cmd": lambda v: ["--curl", 'curl.exe "https://h.example/x" -H "X-V: ' + v.decode("latin-1").replace('"', "") + '"'],
    "header": lambda v: ["--header", "X-V: " + v.decode("latin-1")],
    "cookie": lambda v: ["--cookie", "sid=" + v.decode("latin-1")],
}


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(form=st.sampled_from(sorted(_FORMS)), value=st.binary(min_size=1, max_size=12))
def test_random_bytes_in_values_never_write_a_control_character(project, capsys, form, value):
    target = project / "api_tests" / "env.local.yaml"
    if target.exists():
        target.unlink()
    code, out, err = run_auth_import(capsys, *_FORMS[form](value))
    event(f"{form}: status {code}")
    if code == 0:
        auth = overlay(project)["auth"]
        texts = [t for pair in {**auth.get("headers", {}), **auth.get("cookies", {})}.items() for t in pair]
        assert not [t for t in texts if re.search(r"[\x00-\x08\x0a-\x1f\x7f]", t)], (form, value)
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", out)  # the summary's lines too
    else:
        # One error line, after any warnings (a line break ends a command-prompt line: X62).
        lines = err.splitlines()
        assert code == 1 and out == "" and lines[-1].startswith("zorvat auth-import: error: "), (form, value, err)
        assert all(line.startswith("Warning: ") for line in lines[:-1]), (form, value, err)
        assert not target.exists()


NO_BASE = "Warning: the request URL `{}` {}; no base_url was written.\n"

# (id, bash paste with {port}, the warning, or None when base_url is that of curl's first request)
URL_FORMS = [
    ("no-scheme", "curl 127.0.0.1:{port}/x -H 'X-A: 1'", None),
    ("host-and-port-no-scheme", "curl localhost:{port}/admin-api/x?a=1 -H 'X-A: 1'", None),
    ("mixed-case-scheme", "curl Http://127.0.0.1:{port}/x -H 'X-A: 1'", None),
    ("one-slash", "curl http:/127.0.0.1:{port}/x -H 'X-A: 1'", None),
    ("url-option-after-a-bare-host", "curl -H 'X-A: 1' 127.0.0.1:{port}/first --url http://localhost:{port}/second",
     None),
    ("url-option-without-scheme", "curl --url 127.0.0.1:{port}/x -H 'X-A: 1'", None),
    ("next-in-a-group-before-any-url", "curl -sS: -H 'X-A: 1' http://127.0.0.1:{port}/x -H 'X-B: 2'", None),
    ("next-twice-before-any-url", "curl -H 'X-A: 1' -: -: 127.0.0.1:{port}/x", None),
    ("glob-in-the-path", "curl 'http://127.0.0.1:{port}/{{a,b}}/[1-2]' -H 'X-A: 1'", None),
    ("piped", "curl -sS 127.0.0.1:{port}/x -H 'X-A: 1' | cat", None),
    ("user-info-no-scheme", "curl 'u:p%40ss@127.0.0.1:{port}/x'", None),
    # Forms that give no base URL: the warning says why.
    ("glob-in-the-scheme", "curl '{{http,HTTP}}://127.0.0.1:{port}/x' -H 'X-A: 1'",
     NO_BASE.format("{{http,HTTP}}://127.0.0.1:{port}/x",
                    "holds a curl glob ({{a,b}} or [1-3]) in its host, so curl makes several requests")),
    ("range-in-the-host", "curl 'http://127.0.0.[1-2]:{port}/x' -H 'X-A: 1'",
     NO_BASE.format("http://127.0.0.[1-2]:{port}/x",
                    "holds a curl glob ({{a,b}} or [1-3]) in its host, so curl makes several requests")),
    ("guessed-ftp", "curl ftp.example.com/pub -H 'X-A: 1'",
     NO_BASE.format("ftp.example.com/pub", "makes curl's first request by ftp, not HTTP")),
    ("other-scheme", "curl -H 'X-A: 1' FILE:///etc/hostname",
     NO_BASE.format("FILE:///etc/hostname", "makes curl's first request by file, not HTTP")),
    ("four-slashes", "curl http:////127.0.0.1:{port}/x -H 'X-A: 1'",
     NO_BASE.format("http:////127.0.0.1:{port}/x", "names no host")),
    ("space-in-the-path", "curl 'http://127.0.0.1:{port}/a b' -H 'X-A: 1'",
     NO_BASE.format("http://127.0.0.1:{port}/a b", "holds white space or a control character, which curl refuses")),
    ("bad-port", "curl http://127.0.0.1:{port}x/y -H 'X-A: 1'",
     NO_BASE.format("http://127.0.0.1:{port}x/y", "has a port curl refuses")),
    ("no-url", "curl -H 'X-A: 1'", "Warning: the curl command names no URL; no base_url was written.\n"),
]


@pytest.mark.parametrize("paste, warning", [f[1:] for f in URL_FORMS], ids=[f[0] for f in URL_FORMS])
def test_the_base_url_is_that_of_curls_first_request(project, capsys, recorder, paste, warning):
    paste = paste.format(port=recorder.port)
    heads, _ = curl_runs(recorder, paste=paste)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert code == 0
    if warning is None:
        assert err == ""
        check_written(project, heads[0])
    else:
        assert err == warning.format(port=recorder.port)
        assert "base_url" not in overlay(project)
        assert overlay(project)["auth"]["headers"] == {"X-A": "1"}


@pytest.mark.parametrize("options, base_url", [
    ("--proto-default https 127.0.0.1:8443/x", "https://127.0.0.1:8443"),
    ("'http://[::1]:8080/x'", "http://[::1]:8080"),
    ("-g 'http://[::1]/x'", "http://[::1]"),
    ("'HTTPS://User:pw@A.Example:8443/x'", "https://A.Example:8443"),
])
def test_base_urls_of_forms_curl_cannot_reach_here(project, capsys, options, base_url):
    code, out, err = run_auth_import(capsys, "--curl", f"curl {options} -H 'X-A: 1'")
    assert (code, err) == (0, "")
    assert overlay(project)["base_url"] == base_url


CHALLENGE = ("Warning: {} make curl send the credentials only when the server asks for them; "
             "no Authorization header was written.\n")
NETRC = "Warning: {} reads the login from a .netrc file; its credentials were not read.\n"
PROMPT = "Warning: {} gives a user without a password, which curl asks for; no Authorization header was written.\n"

# (id, curl options before the URL, the warning, or None when the overlay holds what curl sent)
CREDENTIAL_FORMS = [
    ("digest-then-basic", "--digest --basic -u a:b", CHALLENGE.format("--digest --basic")),
    ("basic-then-ntlm", "-u a:b --basic --ntlm", CHALLENGE.format("--basic --ntlm")),
    ("bearer-then-anyauth", "--oauth2-bearer tok0123456789 --anyauth", CHALLENGE.format("--oauth2-bearer --anyauth")),
    ("basic-with-bearer", "--basic --oauth2-bearer tok0123456789", CHALLENGE.format("--basic --oauth2-bearer")),
    ("digest-with-url-user", "--digest -H 'X-A: 1' http://u:p@127.0.0.1:{port}/y", CHALLENGE.format("--digest")),
    ("digest-taken-off", "--digest --no-digest -u a:b", None),
    ("bearer-over-user", "--oauth2-bearer tok0123456789 -u a:b", None),
    ("url-user-without-password", "-H 'X-A: 1' http://u@127.0.0.1:{port}/y", None),
    ("empty-user-and-password", "-u :", None),
    ("netrc-file-abbreviated", "--netrc-fi {netrc} -H 'X-A: 1'", NETRC.format("--netrc-fi")),
    ("netrc-optional", "--netrc-optional -H 'X-A: 1'", NETRC.format("--netrc-optional")),
    ("netrc-short", "-sn -H 'X-A: 1'", NETRC.format("-n")),
    ("netrc-with-user", "--netrc -u nu -H 'X-A: 1'", PROMPT.format("-u") + NETRC.format("--netrc")),
    ("empty-user", "--user '' -H 'X-A: 1'", PROMPT.format("--user")),
    ("netrc-but-login-given", "-n -u a:b", None),
]


@pytest.mark.parametrize("options, warning", [f[1:] for f in CREDENTIAL_FORMS], ids=[f[0] for f in CREDENTIAL_FORMS])
def test_credentials_curl_sends_are_written_or_named(project, capsys, recorder, tmp_path, options, warning):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".netrc").write_text("machine 127.0.0.1 login nu password np\n")
    paste = f"curl {options} http://127.0.0.1:{recorder.port}/x".format(port=recorder.port, netrc=home / ".netrc")
    heads, _ = curl_runs(recorder, paste=paste, home=home)
    code, out, err = run_auth_import(capsys, "--curl", paste)
    if warning is None:
        assert (code, err) == (0, "")
        check_written(project, heads[0])
        return
    # curl sends credentials the text does not hold (a file's, a typed
    # password's) or none at first; the import writes none and says why.
    assert err == warning + (NOTHING_KEPT if code else "")
    sent_auth = dict(server_reads(heads[0])).get("Authorization")
    assert (sent_auth is None) == ("only when the server asks" in warning)
    if code == 0:
        assert "Authorization" not in overlay(project)["auth"].get("headers", {})


@pytest.mark.parametrize("options, refused", [
    ("--pro http", "option --pro: is ambiguous"),
    ("--hea 'X-A: 1'", "option --hea: is ambiguous"),
    ("-H 'X-A: 1' --no-such-option", "option --no-such-option: is unknown"),
    ("-H 'X-A: 1' --next --oauth2-bearr t", "option --oauth2-bearr: is unknown"),  # in a later request too
])
def test_options_curl_refuses_refuse_the_command(project, capsys, recorder, options, refused):
    paste = f"curl http://127.0.0.1:{recorder.port}/x {options}"
    heads, curl_err = curl_runs(recorder, paste=paste)
    assert heads == [] and refused in curl_err
    code, out, err = run_auth_import(capsys, "--curl", paste)
    assert (code, out) == (1, "")
    assert err == f"zorvat auth-import: error: {refused}; curl refuses the command.\n"


@pytest.mark.parametrize("after", ["| grep --color=never -c X", "; echo --done", "&& printf --", "2>&1 | tee --append log"])
def test_words_of_another_program_are_not_curls(project, capsys, recorder, tmp_path, after):
    paste = f"curl http://127.0.0.1:{recorder.port}/x -H 'X-A: 1' {after.replace('log', str(tmp_path / 'log'))}"
    heads, _ = curl_runs(recorder, paste=paste)
    assert run_auth_import(capsys, "--curl", paste)[::2] == (0, "")
    check_written(project, heads[0])


def test_an_option_value_that_looks_like_an_option_is_a_value(project, capsys, recorder):
    paste = f"curl http://127.0.0.1:{recorder.port}/x -H 'X-A: 1' -d --not-an-option -sH 'X-B: 2' -sd --no-such"
    heads, _ = curl_runs(recorder, paste=paste)
    assert run_auth_import(capsys, "--curl", paste)[::2] == (0, "")
    check_written(project, heads[0])


# Copies for PowerShell: (id, text with {url}, the arguments PowerShell 7.3+ gives curl.exe after the URL)
POWERSHELL_FORMS = [
    ("backtick-lines-and-escapes", 'curl.exe "{url}" `\n  -H "X-Q: say `"hi`" for `$5" `\n  -H \'X-N: it\'\'s\'',
     ["-H", 'X-Q: say "hi" for $5', "-H", "X-N: it's"]),
    ("one-line-apostrophes", "curl.exe '{url}' -H 'Authorization: Bearer a''b' -b 'sid=1; t=2'",
     ["-H", "Authorization: Bearer a'b", "-b", "sid=1; t=2"]),
    ("backslashes-stay", 'curl.exe "{url}" `\r\n -H "X-W: C:\\Users\\me\\" -H "X-S: \\\\srv\\share 5$"',
     ["-H", "X-W: C:\\Users\\me\\", "-H", "X-S: \\\\srv\\share 5$"]),
    ("backtick-escapes-a-line-break", 'curl.exe "{url}" `\n -H "X-A: 1`nX-B: 2" -H "X-U: caf`u{{e9}}"',
     ["-H", "X-A: 1\nX-B: 2", "-H", "X-U: café"]),
    ("doubled-quotes-and-carets", 'curl "{url}" `\n -H "If-Match: W/""5e""" -H \'X-C: a^b\'',
     ["-H", 'If-Match: W/"5e"', "-H", "X-C: a^b"]),
]


@pytest.mark.parametrize("text, argv", [f[1:] for f in POWERSHELL_FORMS], ids=[f[0] for f in POWERSHELL_FORMS])
def test_powershell_copies_give_what_curl_exe_receives(project, capsys, recorder, text, argv):
    url = f"http://127.0.0.1:{recorder.port}/x"
    heads, _ = curl_runs(recorder, argv=[url, *argv])
    code, out, err = run_auth_import(capsys, "--curl", text.format(url=url))
    assert (code, err) == (0, "")
    check_written(project, heads[0])


@pytest.mark.parametrize("text, shown", [
    ('curl.exe "https://h.example/x" `\n -H "Authorization: Bearer $token"', "$token"),
    ("curl.exe 'https://h.example/x' -H X-Tenant:$env:TENANT", "$env:TENANT"),
    ('curl "https://h.example/x" -H "X-A: `"$(Get-Date)`""', "$(Get-Date)"),
])
def test_powershell_variables_refuse_the_paste(project, capsys, text, shown):
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, out) == (1, "")
    assert err == (f"zorvat auth-import: error: The command is PowerShell's, which puts the value of {shown} in its "
                   "place; that value is not in the pasted text. Paste the command with the value written out.\n")


# Copies for the command prompt that quote with plain "...": (id, text with {url})
CMD_FORMS = [
    ("unc-path", 'curl.exe "{url}" -H "X-Share: \\\\server\\share"'),
    ("backslash-backtick", 'curl.exe "{url}" -H "X-D: \\`x\\` \\\\"'),
    ("escaped-quote", 'curl.exe "{url}" -H "X-Q: a\\"b c"'),
    ("backslashes-before-the-closing-quote", 'curl.exe "{url}" -H "X-T: C:\\dir\\\\" -H "X-B: 2"'),
    ("bare-backslashes", "curl.exe {url} -H X-Bare:C:\\tmp\\\\x"),
    ("continued-lines", 'curl.exe "{url}" ^\r\n  -H "X-P: a\\b" ^\r\n  -H "Cookie: sid=1"'),
    ("apostrophes-are-characters", "curl \"{url}\" ^\n  -H X-N:it's -H \"X-M: 'q'\""),
    ("dollar-apostrophe-is-text", "curl.exe \"{url}\" -H X-A:$'b'"),
]


@pytest.mark.parametrize("text", [f[1] for f in CMD_FORMS], ids=[f[0] for f in CMD_FORMS])
def test_command_prompt_copies_give_what_curl_exe_receives(project, capsys, recorder, text):
    text = text.format(url=f"http://127.0.0.1:{recorder.port}/x")
    heads, _ = curl_runs(recorder, argv=cmd_then_c_runtime(text)[1:])
    code, out, err = run_auth_import(capsys, "--curl", text)
    assert (code, err) == (0, "")
    check_written(project, heads[0])


@pytest.mark.parametrize("url, shown", [
    ("u:pw0secret@h.example/x", "Curl URL: u:***@h.example/x\n"),
    ("u:pw0secret@h.example:8x/x", "Curl URL: u:***@h.example:8x/x\n"),  # ... and a warning without the user
])
def test_a_password_in_a_url_without_a_scheme_is_never_shown(project, capsys, url, shown):
    code, out, err = run_auth_import(capsys, "--curl", f"curl '{url}' -H 'X-A: 1'")
    assert code == 0 and shown in out
    assert "pw0secret" not in out + err + str(overlay(project).get("base_url"))
