"""Auth import (`zorvat.analyzer.drovik`): curl and raw-request parsing, the
auth-material filter, masking, the env.local.yaml overlay and `zorvat auth-import`."""

import argparse
import base64
import os
import random
import stat
import subprocess
import sys

import pytest
import yaml
from hypothesis import example, given, settings
from hypothesis import strategies as st

from helpers.commands import Stdin, auth_import_project, run_auth_import
from helpers.yaml_host import host_dump

from zorvat._errors import YamlError
from zorvat.analyzer import drovik

NOTHING_KEPT = "zorvat auth-import: error: No auth-relevant headers or cookies were found in the provided curl input.\n"
NO_INPUT = ("zorvat auth-import: error: no input: the request text is empty and no --header or --cookie was given; "
            "pass a curl command or raw HTTP request with --curl TEXT, --curl-file PATH or --request-file PATH, "
            "or pipe it on standard input\n")

# ---- browser copies ------------------------------------------------------------

CHROME_BASH = r"""curl 'https://admin.example.com/admin-api/system/user/page?pageNo=1&pageSize=10' \
  -H 'accept: application/json, text/plain, */*' \
  -H 'accept-language: zh-CN,zh;q=0.9' \
  -H 'authorization: Bearer 0123456789abcdef0123' \
  -b 'JSESSIONID=ABCDEF0123456789; theme=dark' \
  -H 'sec-ch-ua: "Chromium";v="124", "Google Chrome";v="124"' \
  -H 'sec-ch-ua-mobile: ?0' \
  -H 'tenant-id: 1' \
  -H $'x-note: it\'s 100\u0021' \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64)' \
  --data-raw $'{"name":"O\'Brien\\n"}' \
  --compressed"""

CHROME_CMD = (
    "curl ^\"https://admin.example.com/admin-api/system/user/page?pageNo=1^&pageSize=10^\" ^\r\n"
    "  -H ^\"accept: application/json, text/plain, */*^\" ^\r\n"
    "  -H ^\"accept-language: zh-CN,zh;q=0.9^\" ^\r\n"
    "  -H ^\"authorization: Bearer 0123456789abcdef0123^\" ^\r\n"
    "  -b ^\"JSESSIONID=ABCDEF0123456789; theme=dark^\" ^\r\n"
    "  -H ^\"sec-ch-ua: ^\\^\"Chromium^\\^\";v=^\\^\"124^\\^\", ^\\^\"Google Chrome^\\^\";v=^\\^\"124^\\^\"^\" ^\r\n"
    "  -H ^\"sec-ch-ua-mobile: ?0^\" ^\r\n"
    "  -H ^\"tenant-id: 1^\" ^\r\n"
    "  -H ^\"x-note: it's 100^!^\" ^\r\n"
    "  -H ^\"user-agent: Mozilla/5.0 (X11; Linux x86_64)^\" ^\r\n"
    "  --data-raw ^\"^{^\\^\"name^\\^\":^\\^\"O'Brien^\\^\"^}^\" ^\r\n"
    "  --compressed"
)

FIREFOX_BASH = r"""curl 'https://admin.example.com/admin-api/system/user/page?pageNo=1&pageSize=10' \
  --compressed \
  -X POST \
  -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0' \
  -H 'Accept: application/json, text/plain, */*' \
  -H 'Authorization: Bearer 0123456789abcdef0123' \
  -H 'Content-Type: application/json' \
  -H $'X-Name: \u5f20\u4e09 \uD83D\uDE00 caf\xe9' \
  -H 'Origin: https://admin.example.com' \
  -H 'Connection: keep-alive' \
  -H 'Cookie: JSESSIONID=ABCDEF0123456789; theme=dark' \
  --data-raw '{"a":1}'"""

FIREFOX_WINDOWS = (
    'curl.exe "https://admin.example.com/admin-api/system/user/page?pageNo=1&pageSize=10" ^\n'
    '  -X POST ^\n'
    '  -H "Authorization: Bearer 0123456789abcdef0123" ^\n'
    '  -H "Cookie: JSESSIONID=ABCDEF0123456789; theme=dark" ^\n'
    '  --data-raw "{""a"":1}"'
)

# Firefox's "Copy as cURL (Windows)": one line, every argument wrapped in ^"...^".
FIREFOX_CMD = ('curl ^"https://admin.example.com/admin-api/system/user/page?pageNo=1^&pageSize=10^" --compressed '
               '-X POST -H ^"Authorization: Bearer 0123456789abcdef0123^" -H ^"X-Empty: ^" '
               '-H ^"Cookie: JSESSIONID=ABCDEF0123456789; theme=dark^" --data-raw ^"^{^\\^"a^\\^":1^}^"')

PAGE_URL = "https://admin.example.com/admin-api/system/user/page?pageNo=1&pageSize=10"


@pytest.mark.parametrize("text", [CHROME_BASH, CHROME_CMD], ids=["bash", "cmd"])
def test_chrome_copies_give_the_same_request(text):
    parsed = drovik.parse_curl_text(text)
    assert parsed["url"] == PAGE_URL
    assert parsed["method"] == "GET"
    assert parsed["cookies"] == ["JSESSIONID=ABCDEF0123456789; theme=dark"]
    headers = dict(parsed["headers"])
    assert list(headers) == ["accept", "accept-language", "authorization", "sec-ch-ua", "sec-ch-ua-mobile",
                             "tenant-id", "x-note", "user-agent"]
    assert headers["authorization"] == "Bearer 0123456789abcdef0123"
    assert headers["x-note"] == "it's 100!"
    assert headers["sec-ch-ua-mobile"] == "?0"  # not swallowed by the quoted value before it
    assert headers["sec-ch-ua"] == '"Chromium";v="124", "Google Chrome";v="124"'  # as curl receives it
    assert headers["user-agent"] == "Mozilla/5.0 (X11; Linux x86_64)"


def test_bash_ansi_c_strings_decode_their_escapes():
    words = drovik._tokenize_curl_command(CHROME_BASH)
    assert words[words.index("--data-raw") + 1] == '{"name":"O\'Brien\\n"}'
    assert dict(drovik.parse_curl_text(FIREFOX_BASH)["headers"])["X-Name"] == "张三 😀 café"
    assert drovik._tokenize_curl_command(r"a$'\x41\101\cA\q\uZ' $'\e\t\''") == ["aAA\x01\\q\\uZ", "\x1b\t'"]


def test_firefox_copies():
    parsed = drovik.parse_curl_text(FIREFOX_BASH)
    assert (parsed["url"], parsed["method"]) == (PAGE_URL, "POST")
    assert dict(parsed["headers"])["Cookie"] == "JSESSIONID=ABCDEF0123456789; theme=dark"
    parsed = drovik.parse_request_text(FIREFOX_WINDOWS)
    assert (parsed["url"], parsed["method"], parsed["input_format"]) == (PAGE_URL, "POST", "curl")
    assert parsed["headers"][0] == ("Authorization", "Bearer 0123456789abcdef0123")
    assert drovik.parse_request_text(FIREFOX_CMD) == {
        "url": PAGE_URL, "method": "POST",
        "headers": [("Authorization", "Bearer 0123456789abcdef0123"),  # "X-Empty: " tells curl to send none
                    ("Cookie", "JSESSIONID=ABCDEF0123456789; theme=dark")],
        "cookies": [], "input_format": "curl"}


@pytest.mark.parametrize("text", ["curl https://a -H 'x-empty;'", "curl ^\"https://a^\" -H ^\"x-empty;  ^\" ^\n -b x=1"])
def test_curl_header_without_a_value(text):
    """curl's form for an empty header, as Chromium copies one."""
    assert drovik.parse_curl_text(text)["headers"] == [("x-empty", "")]


# ---- word splitting ------------------------------------------------------------

@pytest.mark.parametrize("text, words", [
    ('"a\\"b c" d', ['a"b c', "d"]),                 # escaped quote with text after it: literal
    ('^"a\\"\nb', ['a"', "b"]),                       # cmd ends the line; the C runtime's \" is the mark
    ('"a\\"\nb', ['a"\nb']),                          # ... never one opened plainly, as in bash
    ('^"x ^\\^"y^"z^"', ['x "yz']),                    # caret, backslash, caret, quote: the quote alone
    ('^"a b^" -X ^"c^"', ["a b", "-X", "c"]),             # one-line command-prompt copy
    ('^"a^\\^" b^"', ['a" b']),                          # ... with the value's own quotation mark
    ("curl.exe ^&^%^^", ["curl.exe", "&%^"]),           # cmd takes the carets away
    ("^'ab^' c", ["^ab^", "c"]),                        # a caret is a character to bash
    ("^'ab^'\nc", ["^ab^", "c"]),
    ("\\'ab\\' c", ["'ab'", "c"]),                        # a backslash outside quotes makes it literal
    ("'' \"\" x", ["", "", "x"]),                        # empty quoted words are words, as the shell passes them
    ("ab'c d'e", ["abc de"]),
    ("'a\\b^c'", ["a\\b^c"]),                          # inside apostrophes everything is literal
    ("'it'\\''s' x", ["it's", "x"]),                    # '\'' is one apostrophe
    ("'a\\\n  b'", ["a\\\n  b"]),                         # ... a backslash before a line break too
    ('curl.exe "W/""5e"""', ["curl.exe", 'W/"5e"']),     # "" inside quotation marks is one in a Windows copy
    ('"W/""5e"""', ["W/5e"]),                           # ... and two quotes for bash
    ("# comment 'x\n#!/bin/sh\n a #b 'c\nd h#i", ["a", "d", "h#i"]),  # shell comments; a word's own #
    ("x ^", ["x", "^"]), ("x \\", ["x", "\\"]),        # a final escape is kept
    ("ab\\\n    cd", ["ab", "cd"]), ("ab\\\r\n\t cd", ["ab", "cd"]), ("ab\\\rcd", ["ab\rcd"]),
    ("ab^\n    cd", ["ab", "cd"]), ("ab^\r\n\t cd", ["ab", "cd"]),  # cmd keeps the next line's first blank
    ('x ^"C:\\Users\\me^" -H ^"a\\^"b^" -H ^"c^"', ["x", "C:\\Users\\me", "-H", 'a"b', "-H", "c"]),  # the C runtime's backslashes
    ("a\u3000b\x1cc\x85d\xa0e", ["a", "b", "c", "d", "e"]),
    ("'unclosed quote", ["unclosed quote"]),
    ("\\$'a'", ["$a"]), ('"$\'a"', ["$'a"]),            # only a bare $' starts an ANSI-C string
])
def test_tokenizer_cases(text, words):
    assert drovik._tokenize_curl_command(text) == words


def _reference_words(text):
    """The word-splitting rules written plainly, for texts without `$`, a backtick,
    `~`, braces, `%` or cmd's operators: bash's rules (apostrophes, "..." with its
    few backslash escapes, a backslash outside quotes; a caret is a character). A
    command-prompt copy (a line continued with a caret, a word opened with ^", or
    curl.exe) is read as cmd passes it on and curl.exe's C runtime splits it: cmd
    takes carets away outside its quotes (one before a line break keeps the next
    line's first character) and ends the command at a line break; the C runtime
    splits at blanks outside quotes, reads "" inside quotes as one quotation mark
    and backslashes before a quotation mark by its rule. curl.exe with apostrophe
    quotes is PowerShell's: '' is one apostrophe, and backslashes and carets are
    characters."""

    def line_break(i):  # the length of the line break at i, or 0
        return 1 if text[i:i + 1] == "\n" else 2 if text[i:i + 2] == "\r\n" else 0

    def powershell():
        words, cur, started, i = [], [], False, 0
        while i < len(text):
            c = text[i]
            if c in "'\"":
                started, i = True, i + 1
                while i < len(text):
                    if text[i] == c:
                        if text[i + 1:i + 2] == c:
                            cur.append(c)
                            i += 2
                            continue
                        i += 1
                        break
                    cur.append(text[i])
                    i += 1
            elif c == "#" and not started:
                while i < len(text) and text[i] not in "\r\n":
                    i += 1
            elif c.isspace():
                if started:
                    words.append("".join(cur))
                cur, started, i = [], False, i + 1
            else:
                cur.append(c)
                started, i = True, i + 1
        if started:
            words.append("".join(cur))
        return words

    def cmd():
        line, ends, quoted, i = [], set(), False, 0
        while i < len(text):
            c = text[i]
            if c == "^" and not quoted and i + 1 < len(text):
                j = i + 1
                if line_break(j):
                    j += line_break(j)
                    if j < len(text):
                        if line_break(j):
                            line.append("\n")
                            j += line_break(j)
                        else:
                            line.append(text[j])
                            j += 1
                    i = j
                    continue
                line.append(text[j])
                i = j + 1
                continue
            if line_break(i):
                ends.add(len(line))
                line.append("\n")
                quoted, i = False, i + line_break(i)
                continue
            quoted = quoted != (c == '"')
            line.append(c)
            i += 1
        words, cur, started, inq, i = [], [], False, False, 0
        while i < len(line):
            c = line[i]
            if i in ends or (not inq and c in " \t"):  # cmd's line end ends a quoted word too
                if started:
                    words.append("".join(cur))
                cur, started, inq, i = [], False, inq and i not in ends, i + 1
            elif c == "\\":
                run = 0
                while i + run < len(line) and line[i + run] == "\\":
                    run += 1
                started = True
                if line[i + run:i + run + 1] == ['"']:
                    cur.append("\\" * (run // 2) + ('"' if run % 2 else ""))
                    i += run + run % 2
                else:
                    cur.append("\\" * run)
                    i += run
            elif c == '"':
                started = True
                if inq and line[i + 1:i + 2] == ['"']:
                    cur.append('"')
                    i += 2
                else:
                    inq, i = not inq, i + 1
            else:
                cur.append(c)
                started, i = True, i + 1
        if started:
            words.append("".join(cur))
        return words

    def bash():
        words, cur, quote, i = [], [], None, 0
        started = False  # a word has begun (an empty quoted one too)
        marks = False  # a line continued with a caret, or a word opened with ^", outside quotes
        apostrophes = False  # an argument quoted with apostrophes
        while i < len(text):
            c = text[i]
            if quote == "'":  # the shell's apostrophe quotes: all literal
                if c == "'":
                    quote = None
                else:
                    cur.append(c)
                i += 1
                continue
            if quote == '"':
                if c == '"':
                    quote, i = None, i + 1
                elif c == "\\" and text[i + 1:i + 2] in ("$", "`", '"', "\\"):
                    cur.append(text[i + 1])
                    i += 2
                elif c == "\\" and line_break(i + 1):
                    i += 1 + line_break(i + 1)
                else:
                    cur.append(c)
                    i += 1
                continue
            if c == "\\" and i + 1 < len(text):  # the next character is literal
                if line_break(i + 1):
                    i += 1 + line_break(i + 1)
                else:
                    cur.append(text[i + 1])
                    started = True
                    i += 2
                continue
            if c == "^" and (line_break(i + 1) or (not started and text[i + 1:i + 2] == '"')):
                marks = True
            if c in "'\"":
                quote, started = c, True
                apostrophes = apostrophes or c == "'"
            elif c == "#" and not started:  # a comment, to the end of the line
                while i < len(text) and text[i] not in "\r\n":
                    i += 1
                continue
            elif c.isspace():
                if started:
                    words.append("".join(cur))
                cur, started = [], False
            else:
                cur.append(c)
                started = True
            i += 1
        if started:
            words.append("".join(cur))
        return words, marks, apostrophes

    words, marks, apostrophes = bash()
    exe = bool(words) and words[0].lower() == "curl.exe"
    if exe and apostrophes and not marks:
        return powershell()
    if marks or exe:
        return cmd()
    return words


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(["a", "é", "😀", "'", '"', "^", "\\", " ", "\t", "\n", "\r", "\u3000", "\x85",
                                 "\x1f", "-H", "curl", "curl.exe", "#", "'\\''", '""']), max_size=40).map("".join))
def test_tokenizer_follows_the_rules(text):
    assert drovik._tokenize_curl_command(text) == _reference_words(text)


@settings(max_examples=300, deadline=None)
@given(st.text(st.characters(blacklist_categories=())) | st.lists(st.sampled_from(
    ["curl ", "GET / HTTP/1.1\n", "Host: ", ":a:", "^\"", "\\", "$'", "\\u", "'", " -H ", "\n", "\udcff"]))
    .map("".join))
@example("``")  # found by a run: PowerShell's escaped backtick
def test_parsers_take_any_text(text):
    """Lone surrogates included: only ValueError ever comes out, and text survives unchanged."""
    words = drovik._tokenize_curl_command(text)
    for parse in (drovik.parse_curl_text, drovik.parse_request_text, drovik.parse_http_request_text):
        try:
            parse(text)
        except ValueError:
            pass
    # A backtick can be PowerShell's escape ("``" is one backtick): such texts follow its rules.
    if not any(c in text for c in "'\"^\\$#`") and not text.isspace():
        assert words == text.split()


def test_quote_boundary_helper():
    f = drovik._looks_like_escaped_quote_boundary
    assert f('\\"x', 0, None) is True
    assert f('a\\"b', 1, '"') is False and f('a\\"  \n', 1, '"') is True and f('a\\" ^', 1, '"') is True
    assert f("a\\'", 1, '"') is False and f("a\\x", 1, None) is False and f("\\", 0, None) is False
    assert f('^\\^"^"', 2, '"') is False  # the value's own quotation mark
    assert f("é\\'", 1, None) is True  # positions are characters


# ---- curl options ----------------------------------------------------------------

@pytest.mark.parametrize("text, url, method", [
    ("curl https://a -X post -X patch", "https://a", "PATCH"),
    ("curl https://a --url https://b", "https://a", "GET"),  # curl's first request is the first URL given
    ("curl --url https://b https://a http://c", "https://b", "GET"),
    ("curl https://a https://b", "https://a", "GET"),
    ("curl -e https://ref https://real", "https://real", "GET"),
    ("curl --referer https://ref --url https://real", "https://real", "GET"),
    ("curl --data-raw https://data https://real", "https://real", "GET"),  # an option's value is the option's
    ("CURL.EXE -X get", "", "GET"),
    ("wget https://a -X ß", "https://a", "SS"),
    ("-H 'x: y' https://a", "https://a", "GET"),  # a text that begins with an option names no program
    ("curl HTTPS://a -H'x: y'", "HTTPS://a", "GET"),
])
def test_curl_options(text, url, method):
    parsed = drovik.parse_curl_text(text)
    assert (parsed["url"], parsed["method"]) == (url, method)
    assert list(parsed) == ["url", "method", "headers", "cookies"]


@pytest.mark.parametrize("text, message", [
    ("  \n ", "curl input is empty."),
    ("curl -H", "Missing header value after -H"),
    ("curl https://a --header", "Missing header value after --header"),
    ("curl -b", "Missing cookie value after -b"),
    ("curl --cookie", "Missing cookie value after --cookie"),
    ("curl -X", "Missing HTTP method after -X"),
    ("curl --request", "Missing HTTP method after --request"),
    ("curl --url", "Missing URL after --url."),
    ("curl -H 'no colon'", "Invalid header (curl header 1): no colon after 'no'; the value is not shown."),
    ("curl -H a:b -H \"it's\"", "Invalid header (curl header 2): no colon; the text is not shown."),
    ("curl -H 'a;b'", "Invalid header (curl header 1): no colon; the text is not shown."),
])
def test_curl_errors(text, message):
    with pytest.raises(ValueError) as info:
        drovik.parse_curl_text(text)
    assert str(info.value) == message


def test_header_and_cookie_texts():
    assert drovik._parse_header(" :authority: h.example.com ") == (":authority", "h.example.com")
    assert drovik._parse_header("X-Empty:") == ("X-Empty", "")
    assert drovik._parse_header(": word") == ("", "word")
    assert drovik._parse_header("A: b: c") == ("A", "b: c")
    with pytest.raises(ValueError, match=r"^Invalid header: no colon after 'a'; the value is not shown\.$"):
        drovik._parse_header("a\tb\n")
    cookies = drovik._parse_cookie_string(" a=1 ;b; =x ;; c=2=3; a=4 ")
    assert list(cookies.items()) == [("a", "4"), ("", "x"), ("c", "2=3")]
    assert drovik._parse_cookie_string(None) == {} == drovik._parse_cookie_string("")
    assert drovik._parse_cookie_string('q="a b"') == {"q": '"a b"'}
    assert drovik._normalize_header_name("  X-CSRF-Token\u3000") == "x-csrf-token"
    assert drovik._normalize_header_name(None) == ""


# ---- raw requests and dispatch ----------------------------------------------------

RAW = "GET /admin-api/system/user/get?id=1 HTTP/1.1\nHost: admin.example.com:8443\nCookie: a=1; b=2\n\nbody: x"


@pytest.mark.parametrize("text, scheme, url", [
    (RAW, "https", "https://admin.example.com:8443/admin-api/system/user/get?id=1"),
    (RAW, "http", "http://admin.example.com:8443/admin-api/system/user/get?id=1"),
    ("GET /p HTTP/1.1\nOrigin: HTTP://o.example\nHost: h", "https", "http://h/p"),
    ("GET /p HTTP/1.1\nHost: h\nOrigin: http://o.example\nOrigin: ws:x", "https", "ws://h/p"),
    ("GET /p\nReferer: http://u:pw@r.example:81/x?q\nHost: h", "https", "http://u:pw@r.example:81/p"),
    ("GET /p\nHost: h\nReferer: http://r.example/", "https", "https://h/p"),
    ("GET /p\nReferer: /relative\n:authority: h2", "https", "https://h2/p"),
    ("GET http://abs.example/x HTTP/1.0\nHost: h", "https", "http://abs.example/x"),
    ("GET /p HTTP/2\nAccept: */*", "https", "/p"),
    ("OPTIONS * HTTP/1.1\nHost: h", "https", "https://h/*"),
])
def test_raw_request_urls(text, scheme, url):
    parsed = drovik.parse_http_request_text(text, default_scheme=scheme)
    assert parsed["url"] == url


def test_raw_request_fields_and_line_ends():
    parsed = drovik.parse_request_text("\ufeff\ufeff\n  \n" + RAW)
    assert parsed == {
        "url": "https://admin.example.com:8443/admin-api/system/user/get?id=1",
        "method": "GET",
        "headers": [("Host", "admin.example.com:8443"), ("Cookie", "a=1; b=2")],
        "cookies": ["a=1; b=2"],
        "input_format": "http_request",
    }
    assert drovik.parse_request_text(RAW.replace("\n", "\r\n")) == parsed
    # A CR alone is no line end to HTTP (RFC 9112): the request is refused, never split at it.
    with pytest.raises(ValueError, match=r"^Invalid HTTP request \(line 1\): a carriage return without a line feed"):
        drovik.parse_request_text(RAW.replace("\n", "\r"))


@pytest.mark.parametrize("text, message", [
    ("", "request input is empty."),
    ("\ufeff \r\n\t", "request input is empty."),
    ("curl", "Unsupported input. Provide a curl command or a raw HTTP request."),
    ("curl\thttps://a", "Unsupported input. Provide a curl command or a raw HTTP request."),
    ("get x HTTP/1.1", "Unsupported input. Provide a curl command or a raw HTTP request."),
    ("GET / HTTP/1.1\nHost h", "Invalid header (line 2): no colon after 'Host'; the value is not shown."),
])
def test_dispatch_errors(text, message):
    with pytest.raises(ValueError) as info:
        drovik.parse_request_text(text)
    assert str(info.value) == message


def test_http_parser_errors():
    with pytest.raises(ValueError, match=r"^HTTP request input is empty\.$"):
        drovik.parse_http_request_text(" \n\t\n")
    with pytest.raises(ValueError) as info:
        drovik.parse_http_request_text("\n GET / HTTP/11.1 \nHost: h")
    assert str(info.value) == "Unsupported HTTP request line: 'GET / HTTP/11.1'"


def test_curl_is_told_by_its_first_word():
    parsed = drovik.parse_request_text("CURL 'https://a' -H 'Authorization: x'")
    assert (parsed["url"], parsed["input_format"]) == ("https://a", "curl")


@settings(max_examples=500, deadline=None)
@given(st.lists(st.sampled_from(["GET", "post", "P", " ", "\t", "\x1f", "\u2003", "\xa0", "/", "*", "http://",
                                 "https://", "x", "HTTP/", "1", "\u0661", ".", "2"]), min_size=1, max_size=12)
       .map("".join))
def test_request_line_matches_the_host_pattern(line):
    expected = drovik._HTTP_REQUEST_LINE_RE.match(line.strip()) is not None
    try:
        got = drovik.parse_request_text(line)["input_format"] == "http_request"
    except ValueError as exc:
        assert str(exc) in ("Unsupported input. Provide a curl command or a raw HTTP request.",
                            "request input is empty.")
        got = False
    assert got == expected


# ---- input sources --------------------------------------------------------------------

def _args(**kw):
    return argparse.Namespace(**{"curl": None, "request_file": None, "curl_file": None, **kw})


def test_request_text_sources(tmp_path, monkeypatch):
    req = tmp_path / "req.txt"
    req.write_bytes(b"\xef\xbb\xbfGET / HTTP/1.1\r\nHost: a\rX: 1\n")
    other = tmp_path / "other.txt"
    other.write_text("curl https://b", encoding="utf-8")
    monkeypatch.setattr(sys, "stdin", Stdin(b"\xef\xbb\xbf curl https://c \r\n"))
    assert drovik._read_request_text(_args(curl="curl https://x")) == "curl https://x"
    # CR LF is made LF; a CR alone is kept for the parser to judge (a raw request refuses it).
    assert drovik._read_request_text(_args(curl="", request_file=str(req), curl_file=str(other))) == \
        "GET / HTTP/1.1\nHost: a\rX: 1\n"
    assert drovik._read_request_text(_args(request_file="", curl_file=other)) == "curl https://b"
    assert drovik._read_request_text(_args()) == " curl https://c \r\n"
    monkeypatch.setattr(sys, "stdin", Stdin(b" \n\t"))
    assert drovik._read_request_text(_args()) == ""
    monkeypatch.setattr(sys, "stdin", Stdin(b"curl https://never", tty=True))
    assert drovik._read_request_text(_args()) == ""
    monkeypatch.setattr(sys, "stdin", Stdin(b"\xef\xbb\xbfab\xff"))
    with pytest.raises(ValueError, match="can't decode byte 0xff in position 2: invalid start byte"):
        drovik._read_request_text(_args())
    req.write_bytes(b"\xef\xbb\xbf\r\n\xe4\xb8")
    with pytest.raises(ValueError, match="can't decode bytes in position 2-3: unexpected end of data"):
        drovik._read_request_text(_args(request_file=str(req)))
    with pytest.raises(FileNotFoundError):
        drovik._read_request_text(_args(curl_file=str(tmp_path / "missing.txt")))


# ---- auth material and masks ---------------------------------------------------------------

BROWSER_HEADERS = [("Accept", "application/json"), ("Accept-Language", "zh"), ("X-CSRF-Token", "t1"),
                   ("Authorization", "Bearer a"), ("Cookie", "sid=1; x=2"), ("Host", "h"), ("User-Agent", "UA"),
                   (":authority", "h"), ("connection", "keep-alive"), ("CONTENT-LENGTH", "3"),
                   ("x-xsrf-token", "t2"), ("Accept", "*/*"), ("authorization", "Bearer b")]


@pytest.mark.parametrize("preserve, keep_accept, kept, dropped", [
    # Authorization and authorization are one header to the runtime: the last is kept.
    (False, False, ["X-CSRF-Token", "x-xsrf-token", "authorization"],
     ["Accept", "Accept-Language", "Host", "User-Agent", ":authority", "connection", "CONTENT-LENGTH", "Accept"]),
    (False, True, ["Accept", "X-CSRF-Token", "x-xsrf-token", "authorization"],
     ["Accept-Language", "Host", "User-Agent", ":authority", "connection", "CONTENT-LENGTH"]),
    (True, False, ["Accept", "Accept-Language", "X-CSRF-Token", "User-Agent", "x-xsrf-token",
                   "authorization"], ["Host", ":authority", "connection", "CONTENT-LENGTH"]),
])
def test_filter_auth_material(preserve, keep_accept, kept, dropped):
    material = drovik.filter_auth_material(headers=BROWSER_HEADERS, cookie_values=["sid=0; y=3", "y=4"],
                                           preserve_request_headers=preserve, keep_accept=keep_accept)
    assert list(material) == ["headers", "cookies", "dropped_headers"]
    assert list(material["headers"]) == kept
    assert material["dropped_headers"] == dropped
    assert material["cookies"] == {"sid": "1", "y": "4", "x": "2"}  # a Cookie header wins over -b
    if "Accept" in kept:
        assert material["headers"]["Accept"] == "*/*"  # the later value, at the first place


def test_header_classes():
    assert drovik._is_protocol_managed_header(" :path") and drovik._is_protocol_managed_header("Cookie")
    assert not drovik._is_protocol_managed_header("Origin")
    assert drovik._is_auth_header("accept", keep_accept=True) and not drovik._is_auth_header("ACCEPT", keep_accept=False)
    assert drovik._is_auth_header("Referer", keep_accept=False) and drovik._is_auth_header("x-my-csrf", keep_accept=False)
    assert not drovik._is_auth_header("Accept-Encoding", keep_accept=True)
    assert drovik._KEEP_HEADER_NAMES == {"authorization", "x-requested-with", "content-type", "origin", "referer"}
    assert drovik._PROTOCOL_MANAGED_HEADER_NAMES == {"connection", "content-length", "cookie", "host"}
    assert (drovik.DEFAULT_OUTPUT_PATH, drovik.DEFAULT_TTL_SECONDS) == ("api_tests/env.local.yaml", 1800)


# A secret shows at most its last 4 characters, and only from 16 characters on;
# other headers are shown as they are (but for a JWT or a token in a URL).
@pytest.mark.parametrize("name, value, masked", [
    ("Authorization", "a" * 15, "***"),
    ("Authorization", "a" * 12 + "wxyz", "***wxyz"),
    (" AUTHORIZATION", "Bearer 0123456789", "Bearer ***"),
    (" AUTHORIZATION", "Bearer 3f6c9d1e0a7b4e5f", "Bearer ***4e5f"),
    ("X-Api-Key", "zk-abcdefgh-1234", "***1234"),
    ("X-Api-Key", "zk-abcdefg-1234", "***"),
    ("sid", "", ""),
    ("sid", "张三李四王五赵六钱七孙张三李四王五", "***李四王五"),
    ("authorization", "😀" * 16, "***" + "😀" * 4),
    ("tenant-id", "1", "1"),
    ("Sec-Fetch-Mode", "cors", "cors"),
    ("Referer", "https://h/p?access_token=abc&x=1", "https://h/p?access_token=***&x=1"),
    ("X-Trace", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "***"),
])
def test_mask_value(name, value, masked):
    assert drovik._mask_value(name, value) == masked


# ---- overlay ---------------------------------------------------------------------------------

@pytest.mark.parametrize("current, url, base_url, warning", [
    ("", "https://Admin.example.com:8443/x?y", "https://Admin.example.com:8443", None),
    ("", "HTTPS://u:secret@h.example/x", "https://h.example", None),
    ("https://h.example", "https://h.example/p", None, None),
    ("https://u:pw@h.example", "https://h.example/p", None, None),
    ("https://H.example", "https://h.example/p", None,
     "curl host `https://h.example` does not match current base_url `https://H.example`; "
     "env.local.yaml will not override base_url."),
    ("https://u:pw@other", "https://x:y@h.example/p", None,
     "curl host `https://h.example` does not match current base_url `https://other`; "
     "env.local.yaml will not override base_url."),
    ("", "/relative/path", None, None),
    ("", "", None, None),
])
def test_overlay_base_url(current, url, base_url, warning):
    payload, got_warning = drovik.build_overlay_payload(headers={}, cookies={"sid": "1"}, ttl_seconds=60,
                                                        current_base_url=current, curl_url=url)
    assert got_warning == warning
    expected = {"auth": {"type": "manual_session", "token_ttl_seconds": 60, "cookies": {"sid": "1"}}}
    if base_url:
        expected["base_url"] = base_url
    assert payload == expected
    assert list(payload) == list(expected)


def test_overlay_key_order():
    payload, _ = drovik.build_overlay_payload(headers={"B": "1", "a": "2"}, cookies={}, ttl_seconds=-5,
                                              current_base_url="", curl_url="")
    assert list(payload["auth"].items()) == [("type", "manual_session"), ("token_ttl_seconds", -5),
                                             ("headers", {"B": "1", "a": "2"}), ("header_mode", "replace")]


def test_write_overlay_as_pyyaml_dumps_it(tmp_path):
    payload = {"auth": {"type": "manual_session", "token_ttl_seconds": 1800,
                        "headers": {"Authorization": "Bearer x", "X-Name": "张三 😀", "x-yes": "yes",
                                    "x-num": "0123", "x-colon": "a: b", "x-lead": " pad", "x-empty": "",
                                    "x-long": "v" * 50 + " " + "w" * 50 + "'\"", "X-Nel": "a\x85b"},
                        "header_mode": "replace", "cookies": {"#sid": "null", "b": "~"}},
               "base_url": "https://h.example"}
    target = tmp_path / "new" / "deeper" / "env.local.yaml"
    drovik.write_overlay(str(target), payload)
    text = target.read_bytes().decode("utf-8")
    assert text == host_dump(payload) and yaml.safe_load(text) == payload
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@pytest.mark.parametrize("shape", ["folded", "one run", "escaped", "many entries"])
def test_a_large_overlay_is_written_as_pyyaml_dumps_it(tmp_path, shape):
    # Handed to the file in pieces as it is laid out, and texts past ASCII read
    # in place as code points: the text must still be the host's to the byte.
    rng = random.Random(shape)
    letters = "abcxyz é中😀"
    headers = {
        "folded": {"X-Data": "".join(rng.choices(letters + "   ", k=60_000))},
        "one run": {"X-Data": "".join(rng.choices("abé中😀", k=60_000))},
        "escaped": {"X-Data": " " + "".join(rng.choices(letters + "\x01\x85\u2028\t\"\\", k=60_000))},
        "many entries": {f"x-é{i}": "".join(rng.choices(letters, k=rng.randrange(40))) for i in range(8_000)},
    }[shape]
    payload = {"auth": {"type": "manual_session", "headers": headers}}
    target = tmp_path / "env.local.yaml"
    drovik.write_overlay(target, payload)
    assert target.read_bytes().decode("utf-8") == host_dump(payload)


_YAML_TEXTS = st.text(st.characters(blacklist_categories=("Cs",)), max_size=20) | st.sampled_from(
    ["yes", "No", "~", "null", "0x1F", "1e3", "- a", "a: b", "#x", " x", "x ", "'q'", "@x", "%x", "!x", "&a", "*a",
     "|", "? ", "1:30", "2024-01-01", "...", "a\nb", "a\r\nb", "\ufeffx", "\x85"])


@settings(max_examples=200, deadline=None)
@given(headers=st.dictionaries(_YAML_TEXTS, _YAML_TEXTS, max_size=4),
       cookies=st.dictionaries(_YAML_TEXTS, _YAML_TEXTS, max_size=3))
def test_overlay_text_is_pyyamls(tmp_path_factory, headers, cookies):
    payload, _ = drovik.build_overlay_payload(headers=headers, cookies=cookies, ttl_seconds=1800,
                                              current_base_url="", curl_url="https://h.example/x")
    target = tmp_path_factory.mktemp("overlay") / "env.local.yaml"
    drovik.write_overlay(target, payload)
    text = target.read_bytes().decode("utf-8")
    assert text == host_dump(payload) and yaml.safe_load(text) == payload


@pytest.mark.parametrize("old_mode, new_mode", [(0o644, 0o600), (0o640, 0o600), (0o400, 0o400)])
def test_write_overlay_replaces_an_existing_file_owner_only(tmp_path, old_mode, new_mode):
    """The file holds session tokens: whatever mode it had, no one but its owner reads it afterwards."""
    target = tmp_path / "env.local.yaml"
    target.write_text("old: 1\nauth: {x: 1}\n", encoding="utf-8")
    os.chmod(target, old_mode)
    drovik.write_overlay(target, {"auth": {"type": "manual_session"}})
    assert target.read_text(encoding="utf-8") == "auth:\n  type: manual_session\n"
    assert stat.S_IMODE(target.stat().st_mode) == new_mode
    assert os.listdir(tmp_path) == ["env.local.yaml"]


@pytest.mark.parametrize("content, base", [
    (None, ""), ("", ""), ("~\n", ""), ("0\n", ""), ("[]\n", ""), ("a: 1\n", ""), ("base_url: ''\n", ""),
    ("base_url: https://h.example///\n", "https://h.example"), ("base_url: 8080\n", "8080"),
    ("\ufeffbase_url: [a, b]\r\n", "['a', 'b']"), ("base_url: 2024-01-02\n", "2024-01-02"),
])
def test_extract_base_url(tmp_path, content, base):
    path = tmp_path / "env.yaml"
    if content is not None:
        path.write_text(content, encoding="utf-8", newline="")
    assert drovik._extract_base_url(path) == base


@pytest.mark.parametrize("content", ["- a\n", "text\n", "3\n"])
def test_load_yaml_file_wants_a_mapping(tmp_path, content):
    path = tmp_path / "env.yaml"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError, match="mapping"):
        drovik._load_yaml_file(str(path))
    path.write_text("a: [1\n", encoding="utf-8")
    with pytest.raises(YamlError, match="flow sequence"):
        drovik._load_yaml_file(str(path))


def test_print_summary(capsys):
    drovik._print_summary(output_path="/p/env.local.yaml", input_format="curl",
                          curl_url="https://u:secret@h/x?q=1", headers={"Authorization": "Bearer 0123456789abcdef",
                                                                        "X-Empty": ""},
                          cookies={"AUTHORIZATION": "0123456789abcd", "sid": "0123456789ab"},
                          dropped_headers=["b", "B", "a", "b", ":authority"], warning="mismatch")
    out, err = capsys.readouterr()
    assert err == "Warning: mismatch\n"
    assert out == ("Written to: /p/env.local.yaml\nInput format: curl\nCurl URL: https://u:***@h/x?q=1\n"
                   "Headers:\n  - Authorization: Bearer ***cdef\n  - X-Empty: \n"
                   "Cookies:\n  - AUTHORIZATION=***\n  - sid=***\n"
                   "Dropped headers: :authority, B, a, b\n")
    drovik._print_summary(output_path="o", input_format="curl",
                          curl_url="https://h/x?access_token=eyJ0eXAi.secret&page=2#top", headers={}, cookies={},
                          dropped_headers=[], warning=None)
    assert "Curl URL: https://h/x?access_token=***&page=2#top\n" in capsys.readouterr().out
    drovik._print_summary(output_path="o", input_format=None, curl_url="", headers={}, cookies={},
                          dropped_headers=[], warning=None)
    assert capsys.readouterr() == ("Written to: o\nHeaders: none\nCookies: none\n", "")


# ---- the command -------------------------------------------------------------------------------

project = pytest.fixture(auth_import_project, name="project")


run = run_auth_import


def test_command_from_curl(project, capsys):
    code, out, err = run(capsys, "--curl", CHROME_BASH, "--auth-only")
    target = project / "api_tests" / "env.local.yaml"
    assert (code, err) == (0, "")
    assert out == (f"Written to: {target}\nInput format: curl\nCurl URL: {PAGE_URL}\n"
                   "Headers:\n  - authorization: Bearer ***0123\n"
                   "Cookies:\n  - JSESSIONID=***6789\n  - theme=***\n"
                   "Dropped headers: accept, accept-language, sec-ch-ua, sec-ch-ua-mobile, tenant-id, user-agent, "
                   "x-note\n")
    assert yaml.safe_load(target.read_text(encoding="utf-8")) == {
        "auth": {"type": "manual_session", "token_ttl_seconds": 1800,
                 "headers": {"authorization": "Bearer 0123456789abcdef0123"}, "header_mode": "replace",
                 "cookies": {"JSESSIONID": "ABCDEF0123456789", "theme": "dark"}},
        "base_url": "https://admin.example.com",
    }
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@pytest.mark.parametrize("where", ["-b", "Cookie header"])
def test_a_large_paste_keeps_every_cookie_and_the_whole_value(project, capsys, where):
    # A long cookie string is read in parts cut at its ";", and a long value is
    # shown in pieces cut between characters: still every cookie is written,
    # the last value of a name in its first place, and the value shown whole.
    rng = random.Random(7)
    pieces = [f" c{rng.randrange(3_000)} = {'é' * rng.randrange(60)}{i} " if i % 9 else " " for i in range(24_000)]
    cookie = ";".join(pieces)
    value = "v" + "".join(rng.choices("abc é中😀", k=100_000)) + "v"
    option = f"-b '{cookie}'" if where == "-b" else f"-H 'Cookie: {cookie}'"
    (project / "paste.txt").write_text(f"curl https://h.example/x -H 'X-Data: {value}' {option}\n", encoding="utf-8")
    code, out, err = run(capsys, "--curl-file", "paste.txt")
    assert (code, err) == (0, "")
    expected = {}
    for piece in pieces:
        if "=" in piece:
            name, _, text = piece.partition("=")
            expected[name.strip()] = text.strip()
    data = yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))
    assert data["auth"]["headers"] == {"X-Data": value}
    assert list(data["auth"]["cookies"].items()) == list(expected.items())
    assert f"  - X-Data: {value}\n" in out


def test_auth_only_keeps_an_api_key_back_ends_auth(project, capsys):
    code, out, err = run(capsys, "--curl", "curl https://api.example.com/v1/items -H 'X-Api-Key: zk-abcdefgh-12345' "
                         "-H 'Ocp-Apim-Subscription-Key: 0123456789abcdef' -H 'Referer: https://app.example.com/' "
                         "-H 'tenant-id: 7' -H 'X-Author: me'", "--auth-only")
    assert (code, err) == (0, "")
    headers = yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))["auth"]["headers"]
    assert headers == {"X-Api-Key": "zk-abcdefgh-12345", "Ocp-Apim-Subscription-Key": "0123456789abcdef",
                       "Referer": "https://app.example.com/"}
    assert ("Headers:\n  - X-Api-Key: ***2345\n  - Ocp-Apim-Subscription-Key: ***cdef\n"
            "  - Referer: https://app.example.com/\nCookies: none\nDropped headers: X-Author, tenant-id\n") in out


def test_command_request_file_and_env_yaml(project, capsys):
    (project / "out").mkdir()
    (project / "out" / "env.yaml").write_text("base_url: https://other.example/\n", encoding="utf-8")
    (project / "out" / "env.local.yaml").write_text("keep: me\n", encoding="utf-8")
    os.symlink(project / "out", project / "link")
    (project / "req.http").write_bytes(RAW.encode("utf-8"))
    code, out, err = run(capsys, "--request-file", "req.http", "--curl-file", "missing", "--output",
                         "link/env.local.yaml", "--request-scheme", "http", "--token-ttl-seconds", "0",
                         "--header", "X-Csrf-Token: t", "--cookie", "a=9; c=3", "--keep-accept")
    assert code == 0
    assert err == ("Warning: curl host `http://admin.example.com:8443` does not match current base_url "
                   "`https://other.example`; env.local.yaml will not override base_url.\n")
    target = project / "out" / "env.local.yaml"
    assert out.splitlines()[:3] == [f"Written to: {target}", "Input format: http_request",
                                     "Curl URL: http://admin.example.com:8443/admin-api/system/user/get?id=1"]
    # A key the import does not write stays (see test_drovik_overlay.py).
    assert out.splitlines()[-2:] == ["Dropped headers: Host", "Kept from the existing file: keep"]
    assert yaml.safe_load(target.read_text(encoding="utf-8")) == {
        "keep": "me",
        "auth": {"type": "manual_session", "token_ttl_seconds": 0, "headers": {"X-Csrf-Token": "t"},
                 "header_mode": "replace", "cookies": {"a": "1", "b": "2", "c": "3"}},
    }


def test_command_without_request_text(project, capsys):
    assert run(capsys) == (1, "", NO_INPUT)
    assert not (project / "api_tests").exists()
    code, out, _ = run(capsys, "--header", "Authorization: Bearer abc", "--url", "https://u:p@h.example:1/x")
    assert code == 0
    assert "Input format" not in out and "Curl URL: https://u:***@h.example:1/x\n" in out
    assert yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))["base_url"] == \
        "https://h.example:1"


@pytest.mark.parametrize("argv, message", [
    (["--curl", "hello"], "Unsupported input. Provide a curl command or a raw HTTP request."),
    (["--curl", "curl -H x"], "Invalid header (curl header 1): no colon; the text is not shown."),
    (["--header", "a: 1", "--header", "bad"], "Invalid header (--header 2): no colon; the text is not shown."),
    (["--request-file", "nope.txt"], "No such file or directory: nope.txt"),
    (["--request-file", "latin1.txt"], "invalid continuation byte: latin1.txt"),
    (["--cookie", "a=1"], "(line 2, column 1): {env}"),
])
def test_command_failures_are_one_line(project, capsys, argv, message):
    """A file whose content is wrong is named."""
    (project / "latin1.txt").write_bytes("GET / HTTP/1.1\nX-Name: café\n".encode("latin-1"))
    (project / "api_tests").mkdir()
    (project / "api_tests" / "env.yaml").write_text("base_url: [1\n", encoding="utf-8")
    code, out, err = run(capsys, *argv)
    assert code == 1 and out == ""
    assert err.count("\n") == 1 and err.rstrip("\n").endswith(message.format(env=project / "api_tests" / "env.yaml"))


def test_command_env_yaml_that_is_not_a_mapping(project, capsys):
    (project / "api_tests").mkdir()
    (project / "api_tests" / "env.yaml").write_text("- a\n", encoding="utf-8")
    code, _, err = run(capsys, "--cookie", "a=1")
    assert code == 1 and "mapping" in err
    assert not (project / "api_tests" / "env.local.yaml").exists()


@pytest.mark.parametrize("argv, status", [(["--cookie", "a=1"], 0), ([], 1)])
def test_main_always_ends_with_its_status(project, capsys, monkeypatch, argv, status):
    monkeypatch.setattr(sys, "argv", ["zorvat-auth-import", *argv])
    with pytest.raises(SystemExit) as ended:
        drovik.main()
    assert ended.value.code == status


def test_command_usage_errors(project, capsys):
    code, _, err = run(capsys, "--token-ttl-seconds", "soon")
    assert code == 2 and "invalid int value" in err


def test_command_reads_standard_input(tmp_path):
    def auth_import(data, *argv):
        return subprocess.run([sys.executable, "-m", "zorvat", "auth-import", *argv], input=data,
                              capture_output=True, cwd=tmp_path)

    result = auth_import("\ufeffGET /x HTTP/2\r\n:authority: h.example\r\nx-token: 1\r\n".encode("utf-8"))
    assert result.returncode == 0, result.stderr
    assert b"Input format: http_request\nCurl URL: https://h.example/x\n" in result.stdout
    result = auth_import(b" \r\n\t")
    assert (result.returncode, result.stderr.decode()) == (1, NO_INPUT)


# ---- pasted commands as the shell and curl read them --------------------------------


def _basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")


TOKEN = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.sig"

PASTES = [
    # (id, pasted text, headers expected among the parsed ones, cookie strings, url)
    ("backslash-path", r"curl 'https://h.example/x' -H 'x-path: C:\Users\me'",
     [("x-path", r"C:\Users\me")], [], "https://h.example/x"),
    ("regex-caret", "curl 'https://h.example/x' -H 'x-match: ^a.*$'", [("x-match", "^a.*$")], [], None),
    ("django-cookie", r"""curl 'https://h.example/x' -b 'messages="4f2a\054Hi"; csrftoken=abc'""",
     [], [r'messages="4f2a\054Hi"; csrftoken=abc'], None),
    ("apostrophe-in-value", "curl 'https://h.example/x' -H 'X-Note: it'\\''s' "
     f"-H 'Authorization: Bearer {TOKEN}' -b 'SESSION=s1'",
     [("X-Note", "it's"), ("Authorization", f"Bearer {TOKEN}")], ["SESSION=s1"], None),
    ("apostrophe-at-the-ends", "curl https://h.example -H 'X-Q: '\\''q'\\'''", [("X-Q", "'q'")], [], None),
    ("windows-doubled-quotes", 'curl.exe "https://h.example/x" ^\r\n  -H "If-None-Match: W/""5e-abc""" ^\r\n'
     '  -H "Authorization: Bearer t"', [("If-None-Match", 'W/"5e-abc"'), ("Authorization", "Bearer t")], [], None),
    ("user-option", "curl -u 'admin:p@ss:w0rd' https://h.example/x",
     [("Authorization", _basic("admin:p@ss:w0rd"))], [], "https://h.example/x"),
    ("user-in-url", "curl 'https://ad%40min:p%3Aw@h.example/x'",
     [("Authorization", _basic("ad@min:p:w"))], [], "https://ad%40min:p%3Aw@h.example/x"),
    ("user-in-url-no-password", "curl https://admin@h.example/", [("Authorization", _basic("admin:"))], [], None),
    ("user-option-wins-over-url", "curl https://a:b@h.example/ --user c:d", [("Authorization", _basic("c:d"))], [],
     None),
    ("oauth2-bearer", f"curl https://h.example/x --oauth2-bearer {TOKEN}",
     [("Authorization", f"Bearer {TOKEN}")], [], None),
    ("explicit-header-wins", "curl -u a:b https://h.example/ -H 'authorization: Token t'",
     [("authorization", "Token t")], [], None),
    ("several-commands", "curl 'https://a.example/1' -H 'X-A: 1' -b 'a=1'\n\n"
     "curl 'https://b.example/2' -H 'X-B: 2' -H 'Authorization: Bearer other' -b 'b=2'",
     [("X-A", "1")], ["a=1"], "https://a.example/1"),
    ("copy-all-bash", "curl 'https://a.example/1' -H 'X-A: 1' --compressed ;\ncurl 'https://b.example/2' -H 'X-B: 2'",
     [("X-A", "1")], [], "https://a.example/1"),
    ("copy-all-cmd", 'curl ^"https://a.example/1^" ^\r\n  -H ^"X-A: 1^" &\r\ncurl ^"https://b.example/2^" -H ^"X-B: 2^"',
     [("X-A", "1")], [], "https://a.example/1"),
    ("comment-lines", "#!/bin/bash\n# the login call, don't share\ncurl 'https://h.example/x' \\\n  -H 'X-A: 1' # note\n",
     [("X-A", "1")], [], "https://h.example/x"),
]


@pytest.mark.parametrize("text, headers, cookies, url", [p[1:] for p in PASTES], ids=[p[0] for p in PASTES])
def test_pasted_commands(text, headers, cookies, url):
    parsed = drovik.parse_request_text(text)
    assert parsed["input_format"] == "curl"
    assert parsed["headers"] == headers
    assert parsed["cookies"] == cookies
    if url is not None:
        assert parsed["url"] == url


@pytest.mark.parametrize("text", [
    "curl https://h.example -u admin",              # curl would ask for the password
    "curl https://h.example --digest -u a:b",       # Digest answers a challenge: no header up front
    "curl https://a:b@h.example --anyauth",
])
def test_credentials_curl_sends_no_header_for(text):
    assert drovik.parse_curl_text(text)["headers"] == []


def test_command_with_user_option_and_several_commands(project, capsys):
    """-u alone is auth material; a later command's headers never reach the overlay."""
    code, out, err = run(capsys, "--curl", "curl https://h.example/x -u admin:123\ncurl https://other.example "
                         "-H 'X-Other: 1'\ncurl https://third.example")
    assert code == 0
    assert err == "Warning: the input holds 3 curl commands; only the first one was read.\n"
    assert "  - Authorization: Basic ***\n" in out
    assert "YWRt" not in out and "MTIz" not in out  # base64 of admin:123 shows nothing of itself
    overlay = yaml.safe_load((project / "api_tests" / "env.local.yaml").read_text(encoding="utf-8"))
    assert overlay["auth"]["headers"] == {"Authorization": _basic("admin:123")}
    assert overlay["base_url"] == "https://h.example"


# ---- secrets never shown ------------------------------------------------------------------

@pytest.mark.parametrize("argv, where", [
    (["--curl", f"curl https://h.example -H 'X-A: 1' -H 'Authorization Bearer {TOKEN}'"],
     "(curl header 2): no colon after 'Authorization'"),
    (["--curl", f"\n# pasted\nGET /x HTTP/1.1\nHost: h.example\nAuthorization Bearer {TOKEN}\n"],
     "(line 5): no colon after 'Authorization'"),
    (["--header", f"Authorization Bearer {TOKEN}"], "(--header 1): no colon after 'Authorization'"),
    (["--curl", f"curl https://h.example -H '{TOKEN}'"], "(curl header 1): no colon; the text is not shown."),
    (["--curl", f"curl https://h.example -H '{TOKEN} x'"], "(curl header 1): no colon; the text is not shown."),
    (["--curl", "curl https://h.example -H 'c2VjcmV0d41d8cd98f00b204e98009 x'"],
     "(curl header 1): no colon; the text is not shown."),
])
def test_invalid_header_message_names_the_line_not_the_value(project, capsys, argv, where):
    code, out, err = run(capsys, *argv)
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and "Invalid header " + where in err
    assert "c2VjcmV0" not in err


@pytest.mark.parametrize("name, value, masked", [
    ("Authorization", "Basic YWRtaW46MTIz", "Basic ***"),    # admin:123
    ("Proxy-Authorization", "basic  " + "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "basic ***"),
    ("X-Auth", "BASIC eA==", "BASIC ***"),
    ("Authorization", "Basic", "***"),
    ("Authorization", "Basically0123456789", "***6789"),
])
def test_basic_values_show_none_of_their_text(name, value, masked):
    assert drovik._mask_value(name, value) == masked


def test_command_makes_an_existing_world_readable_overlay_owner_only(project, capsys):
    old = os.umask(0o022)
    try:
        target = project / "api_tests" / "env.local.yaml"
        target.parent.mkdir()
        target.write_text("auth: {type: manual_session}\n", encoding="utf-8")
        os.chmod(target, 0o644)
        code, _, err = run(capsys, "--header", f"Authorization: Bearer {TOKEN}")
    finally:
        os.umask(old)
    assert (code, err) == (0, "")
    assert TOKEN in target.read_text(encoding="utf-8")
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
