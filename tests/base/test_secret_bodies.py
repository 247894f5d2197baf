"""Every textual shape a name and its value take in a body or a header value (markup, GraphQL
arguments, forms with encoded names, values encoded more than once, URLs inside header values),
sent through every output that shows recorded or case data: no secret reaches any of them, the
ordinary value beside it still shows, and each shape keeps its layout."""

import base64
import hashlib
import json
import string
from urllib.parse import quote

import pytest
import yaml

from helpers import commands
from helpers.login_catalog import export_texts
from helpers.recordings import call, make_session
from test_secrets import runtime


BASE62 = string.ascii_letters + string.digits
JWT_OF_SHAPES = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA"


def secret(i):
    # No two share a run of 8 characters: a value masked once is masked wherever it stands again,
    # so a tail they all shared was masked in every output by any one shape's mask, and hid a
    # shape the gate showed.
    digest = hashlib.sha256(f"shape secret {i}".encode()).digest()
    return "Sv" + "".join(BASE62[b % 62] for b in digest[:13])


def shown(i):
    return f"Nb{i:02d}keep"


# (id, side, content type, body): XSECRETX stands for the secret, XSHOWNX for an ordinary value beside it
# (words that percent-encoding leaves as they are).
BODY_SHAPES = [
    # markup: an element, a namespaced element, an attribute, a pair named by an attribute, a name
    # element and its value element, CDATA, an HTML form and its meta tag
    ("xml-element", "request", "application/xml",
     "<login><username>XSHOWNX</username><password>XSECRETX</password></login>"),
    ("soap-namespaced", "request", "text/xml",
     '<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
     "<soap:Header><auth:apiKey xmlns:auth=\"urn:a\">XSECRETX</auth:apiKey></soap:Header>"
     "<soap:Body><GetUser><id>XSHOWNX</id></GetUser></soap:Body></soap:Envelope>"),
    ("xml-attribute", "request", "application/xml", '<credentials user="XSHOWNX" accessToken="XSECRETX"/>'),
    ("app-settings", "request", "application/xml",
     '<appSettings><add key="Region" value="XSHOWNX"/><add key="StorageApiKey" value="XSECRETX"/></appSettings>'),
    ("properties-xml", "request", "application/xml",
     '<properties><entry key="db.user">XSHOWNX</entry><entry key="db.password">XSECRETX</entry></properties>'),
    ("xml-rpc", "request", "text/xml",
     "<methodCall><methodName>auth.login</methodName><params><param><value><struct>"
     "<member><name>user</name><value><string>XSHOWNX</string></value></member>"
     "<member><name>password</name><value><string>XSECRETX</string></value></member>"
     "</struct></value></param></params></methodCall>"),
    ("cdata", "request", "application/xml",
     "<config><name>XSHOWNX</name><clientSecret><![CDATA[XSECRETX]]></clientSecret></config>"),
    ("html-form", "response", "text/html",
     '<html><head><meta name="csrf-token" content="XSECRETX"></head><body><form>'
     '<input type="text" name="email" value="XSHOWNX"><input type="hidden" name="_csrf" value="XSECRETX">'
     "</form></body></html>"),
    # GraphQL: inline arguments in a JSON body, an input object of a raw query, a block string
    ("graphql-json", "request", "application/json",
     json.dumps({"query": 'mutation { login(username: "XSHOWNX", password: "XSECRETX") { token } }', "variables": {}})),
    ("graphql-input", "request", "application/graphql",
     'mutation { createApiKey(input: {label: "XSHOWNX", clientSecret: "XSECRETX"}) { id } }'),
    ("graphql-block-string", "request", "application/json",
     json.dumps({"query": 'mutation { reset(user: "XSHOWNX", resetToken: """XSECRETX""") { ok } }'})),
    # maps that name their pair by a member: Kubernetes' env, CloudFormation's parameters, Postman's headers
    ("k8s-env", "request", "application/json",
     json.dumps({"spec": {"containers": [{"env": [{"name": "REGION", "value": "XSHOWNX"},
                                                   {"name": "DB_PASSWORD", "value": "XSECRETX"}]}]}})),
    ("cfn-parameters", "response", "application/json",
     json.dumps({"Parameters": [{"ParameterKey": "Env", "ParameterValue": "XSHOWNX"},
                                {"ParameterKey": "MasterUserPassword", "ParameterValue": "XSECRETX"}]})),
    ("postman-headers", "request", "application/json",
     json.dumps({"header": [{"value": "XSECRETX", "key": "X-Api-Key"}, {"key": "Accept", "value": "XSHOWNX"}]})),
    # forms whose names came percent-encoded, in either hex case
    ("form-encoded-brackets", "request", "application/x-www-form-urlencoded",
     "user%5Bname%5D=XSHOWNX&user%5Bpassword%5D=XSECRETX"),
    ("form-lower-hex", "request", "application/x-www-form-urlencoded", "page=XSHOWNX&auth%5bapi_key%5d=XSECRETX"),
    ("form-nested-brackets", "request", "application/x-www-form-urlencoded",
     "creds%5B0%5D%5BclientSecret%5D=XSECRETX&n=XSHOWNX"),
    # a form value encoded twice and three times
    ("form-json-twice", "request", "application/x-www-form-urlencoded",
     "page=XSHOWNX&data=" + quote(quote(json.dumps({"client_secret": "XSECRETX"})))),
    ("form-form-twice", "request", "application/x-www-form-urlencoded",
     "state=" + quote(quote("next=/home&refresh_token=XSECRETX")) + "&page=XSHOWNX"),
    ("form-json-thrice", "request", "application/x-www-form-urlencoded",
     "q=" + quote(quote(quote(json.dumps({"pin": "XSECRETX", "page": "XSHOWNX"}))))),
    # credentials by their value's shape under ordinary names: base64 of JSON in a `data` field,
    # a Bearer token and a header line inside a longer text, names written in another encoding
    ("b64-json-field", "response", "application/json",
     lambda s, n: json.dumps({"kind": n, "data": b64(json.dumps({"username": "u", "password": s}))})),
    ("bearer-in-log", "response", "text/plain", "level=info msg=relay to upstream with Bearer XSECRETX page XSHOWNX"),
    ("header-line-in-field", "request", "application/json",
     json.dumps({"note": "XSHOWNX", "raw": "GET /x HTTP/1.1\r\nX-Api-Key: XSECRETX\r\nHost: a"})),
    ("entity-named-input", "response", "text/html",
     '<form><input name="email" value="XSHOWNX"><input name="pass&#119;ord" value="XSECRETX"></form>'),
    ("rfc2231-part-name", "request", "multipart/form-data; boundary=zz",
     "--zz\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nXSHOWNX\r\n"
     "--zz\r\nContent-Disposition: form-data; name*=UTF-8''pass%77ord\r\n\r\nXSECRETX\r\n--zz--\r\n"),
    # shapes that announce themselves, whatever the names around them: key blocks of any armour, a
    # YAML block scalar, CSV columns and rows, TOML tables and strings of several lines, a URL's
    # password in a part's file name (also percent-encoded, as RFC 5987 writes it, and in prose, once
    # or twice),
    # Digest's answer, an OAuth code in a redirect's form post
    ("openssh-key", "response", "text/plain",
     "host: XSHOWNX\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nXSECRETX\n"
     "-----END OPENSSH PRIVATE KEY-----\n"),
    ("pgp-key-in-field", "response", "application/json",
     json.dumps({"owner": "XSHOWNX", "armored": "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF1\nXSECRETX\n=Ab12\n"
                                                 "-----END PGP PRIVATE KEY BLOCK-----\n"})),
    ("yaml-folded-key", "response", "application/x-yaml",
     "app:\n  name: XSHOWNX\n  signing_key: >-\n    XSECRETX\n    tail-of-it\n  port: 8080\n"),
    ("tsv-column", "response", "text/tab-separated-values", "user\tapi_key\tnote\nbob\tXSECRETX\tXSHOWNX\n"),
    ("csv-name-value", "request", "text/csv", "setting;value\nregion;XSHOWNX\nsecret_key;XSECRETX\n"),
    ("toml-secret-table", "request", "application/toml", '[server]\nhost = "XSHOWNX"\n[credentials.db]\nuser = "XSECRETX"\n'),
    ("toml-multiline", "request", "application/toml", "title = 'XSHOWNX'\nprivate_key = \"\"\"\nXSECRETX\n\"\"\"\n"),
    ("multipart-file-url", "request", "multipart/form-data; boundary=zz",
     '--zz\r\nContent-Disposition: form-data; name="f"; filename="ftp://bob:XSECRETX@files.example/XSHOWNX.csv"'
     "\r\n\r\na,b\r\n--zz--\r\n"),
    ("multipart-file-url-encoded", "request", "multipart/form-data; boundary=zz",
     "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''"
     + quote("ftp://bob:XSECRETX@files.example/XSHOWNX.csv", safe="") + "\r\n\r\na,b\r\n--zz--\r\n"),
    ("encoded-url-in-log", "response", "text/plain",
     "redirect to " + quote("https://bob:XSECRETX@app.example/XSHOWNX", safe="") + " refused"),
    ("encoded-url-twice-in-log", "response", "text/plain",
     "redirect to " + quote(quote("https://bob:XSECRETX@app.example/XSHOWNX", safe=""), safe="") + " refused"),
    ("digest-in-log", "response", "text/plain",
     'retry for XSHOWNX with Digest username="bob", realm="r", nonce="n1", uri="/x", response="XSECRETX", qop=auth'),
    ("oauth-form-post", "request", "application/x-www-form-urlencoded", "state=XSHOWNX&code=XSECRETX&iss=https%3A%2F%2Fid"),
]

# The query of a GET: a GraphQL query and a value still encoded after the query's own decoding.
QUERY_SHAPES = {
    "query": '{ user(id: "XSHOWNX", token: "XSECRETX") { name } }',
    "filter": quote(json.dumps({"apiKey": "XSECRETX", "page": "XSHOWNX"})),
}

def b64(text, urlsafe=False):
    return (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(text.encode()).decode()


# Header values holding URLs, and credentials by their value's shape under ordinary header names:
# (header, side, value).
HEADER_SHAPES = [
    ("Referer", "request", "https://app.example/portal/list;jsessionid=XSECRETX?tab=XSHOWNX"),
    ("X-Original-URL", "request", "/admin/users?signature=XSECRETX&q=XSHOWNX"),
    ("Location", "response", "https://app.example/cb?state=XSHOWNX&access_token=XSECRETX"),
    ("Content-Location", "response", "/api/export;jsessionid=XSECRETX?fmt=XSHOWNX"),
    ("Link", "response", '<https://api.example/items?page=2&api_key=XSECRETX>; rel="next", '
                         '<https://api.example/items?page=XSHOWNX>; rel="last"'),
    ("Refresh", "response", "0; url=/login;JSESSIONID=XSECRETX?from=XSHOWNX"),
    # Docker's registry credential, and base64 form text under another name
    ("X-Registry-Auth", "request",
     lambda s, n: b64(json.dumps({"username": "u", "password": s, "serveraddress": "r.example"}), urlsafe=True)),
    ("X-Flow-State", "request", lambda s, n: b64(f"next=/home&refresh_token={s}")),
    # a URL's password in a custom header, a password pair inside a value, a redirect's address
    ("X-Callback-Url", "request", "https://ci:XSECRETX@hooks.example/build?ref=XSHOWNX"),
    ("X-Upstream", "request", "user=XSHOWNX password=XSECRETX"),
    ("X-Accel-Redirect", "response", "/login?from=XSHOWNX&next=" + quote("/cb?access_token=XSECRETX", safe="")),
    # Bearer and Basic inside a longer value
    ("X-Forwarded-Note", "request", "relayed as Bearer XSECRETX by XSHOWNX"),
    ("X-Debug", "response", lambda s, n: f"{n} sent Basic {b64('bob:' + s)}"),
    # an authorization code in a redirect's fragment
    ("X-Redirect-To", "response", "/oauth/done#state=XSHOWNX&code=XSECRETX"),
]


def fill(template, i, run=False):
    if callable(template):
        return template(secret(i + (50 if run else 0)), shown(i))
    return template.replace("XSECRETX", secret(i + (50 if run else 0))).replace("XSHOWNX", shown(i))


def header_index(k):
    return len(BODY_SHAPES) + len(QUERY_SHAPES) + k


def recorded_calls(test_id=None):
    from zorvat.recorder import _normalize

    calls = []
    for i, (_, side, ctype, template) in enumerate(BODY_SHAPES):
        text = fill(template, i)
        if side == "request":
            body, text = _normalize.parse_request_body(text, ctype)
            calls.append(call("POST", f"/api/shape/{i}", test_id=test_id, request_body=body, request_body_text=text,
                              request_content_type=ctype, response_body={"ok": True}))
        else:
            body, text = _normalize.parse_response_body(text, ctype)
            calls.append(call("GET", f"/api/shape/{i}", test_id=test_id, response_body=body,
                              response_body_text=text, content_type=ctype))
    query = {name: fill(t, len(BODY_SHAPES) + k) for k, (name, t) in enumerate(QUERY_SHAPES.items())}
    # The run sends other secrets in its headers, so the diff lists every header as changed.
    request = {h: fill(v, header_index(k), run=test_id is not None)
               for k, (h, side, v) in enumerate(HEADER_SHAPES) if side == "request"}
    response = {h: fill(v, header_index(k), run=test_id is not None)
                for k, (h, side, v) in enumerate(HEADER_SHAPES) if side == "response"}
    calls.append(call("GET", "/graphql", test_id=test_id, query_params=query, request_headers=request,
                      response_headers=response, response_body={"ok": True}))
    return calls


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bodies") / "recordings.db")
    base = make_session(path, recorded_calls(), name="baseline")
    run = make_session(path, recorded_calls(test_id="tests/test_shapes.py::test_shapes"), name="run-1")
    return path, base, run


def cli(capsys, *argv):
    status, out, err = commands.run_cli(capsys, *argv)
    assert status == 0, err
    return out + err


def links_text(capsys, path, base, run, tmp_path):
    return "".join(cli(capsys, "analyze", "links", "--db", path, "--call-id", str(cid)) for cid in base.call_ids)


def links_json(capsys, path, base, run, tmp_path):
    return "".join(cli(capsys, "analyze", "links", "--db", path, "--call-id", str(cid), "--json")
                   for cid in base.call_ids)


def report_html(capsys, path, base, run, tmp_path):
    out = tmp_path / "report.html"
    cli(capsys, "analyze", "report", "--db", path, "--session-id", str(run.session_id), "-o", str(out))
    return out.read_text(encoding="utf-8")


def diff_json(capsys, path, base, run, tmp_path):
    return cli(capsys, "analyze", "diff", "--db", path, "--baseline-session", str(base.session_id),
               "--run-session", str(run.session_id), "--env-yaml", str(tmp_path / "none.yaml"))


def detect_login(capsys, path, base, run, tmp_path):
    return cli(capsys, "detect-login", "--db", path, "-s", str(base.session_id), "--json", "--explain")


def documents(capsys, path, base, run, tmp_path):
    """What people read in every document convert writes: the path, the copied headers and the
    dependencies' descriptions (the request data a case sends is test data)."""
    out = []
    for cid in base.call_ids:
        doc = json.loads(cli(capsys, "analyze", "convert", "--db", path, "-s", str(base.session_id),
                             "--call-id", str(cid), "--stdout", "-o", str(tmp_path)))
        for api in doc["apis"]:
            out += [api["path"], json.dumps(api.get("headers"), ensure_ascii=False)]
            out += [d["description"] for d in api["dependencies"]]
    return "\n".join(out)


EVERY_SECRET = [secret(i) for i in range(header_index(len(HEADER_SHAPES)))] + \
    [secret(header_index(k) + 50) for k in range(len(HEADER_SHAPES))]
# The ordinary values that stand in clear beside a secret (not those encoded with it).
BODY_NEIGHBOURS = [shown(i) for i, (_, _, _, t) in enumerate(BODY_SHAPES) if shown(i) in fill(t, i)] + \
    [shown(len(BODY_SHAPES) + k) for k in range(len(QUERY_SHAPES))]
HEADER_NEIGHBOURS = [shown(header_index(k)) for k, (_, _, v) in enumerate(HEADER_SHAPES)
                     if shown(header_index(k)) in fill(v, header_index(k))]

# Each output, and the ordinary values it must still show (those of the shapes it shows).
RECORDING_OUTPUTS = [
    (links_text, []),
    (links_json, BODY_NEIGHBOURS + HEADER_NEIGHBOURS),
    (report_html, BODY_NEIGHBOURS + HEADER_NEIGHBOURS),
    (diff_json, [shown(header_index(1))]),  # the diff compares request headers, Referer left out
    (detect_login, []),
    (documents, []),
]


@pytest.mark.parametrize("show, neighbours", RECORDING_OUTPUTS, ids=[f.__name__ for f, _ in RECORDING_OUTPUTS])
def test_no_secret_of_any_shape_reaches_an_output_of_the_recording(recording, capsys, tmp_path, show, neighbours):
    text = show(capsys, *recording, tmp_path)
    assert [s for s in EVERY_SECRET if s in text] == []
    assert [n for n in neighbours if n not in text] == []


def test_no_secret_of_any_shape_reaches_the_exports_or_the_push(tmp_path, capsys):
    """The body shapes as case bodies, and the header URLs as headers the push sends: every export
    format, the push payload and the push dry run."""
    from zorvat.integrations import farrowet

    # A catalog holds a JSON body as a map, any other as a text.
    cases = [{"case_id": i + 1, "desc": name, "test_type": "positive",
              "body": json.loads(fill(template, i)) if ctype == "application/json" else fill(template, i)}
             for i, (name, _, ctype, template) in enumerate(BODY_SHAPES)]
    cases.append({"case_id": len(cases) + 1, "desc": "query", "test_type": "positive",
                  "params": {n: fill(t, len(BODY_SHAPES) + k) for k, (n, t) in enumerate(QUERY_SHAPES.items())}})
    root = tmp_path / "api_tests"
    (root / "shapes" / "testdata").mkdir(parents=True)
    (root / "shapes" / "testdata" / "shapes.yaml").write_text(yaml.safe_dump(cases, allow_unicode=True),
                                                              encoding="utf-8")
    headers = {h: fill(v, header_index(k)) for k, (h, _, v) in enumerate(HEADER_SHAPES)}
    (tmp_path / "zorvat.yaml").write_text(yaml.safe_dump({"vantrel": {"api": {
        "base_url": "http://127.0.0.1:9", "case_create_path": "/cases", "headers": headers}}}), encoding="utf-8")
    outputs = export_texts(root, tmp_path / "out")
    assert farrowet.push(root, False) == 0
    outputs["dry run"] = capsys.readouterr().out
    assert {k: [s for s in EVERY_SECRET if s in text] for k, text in outputs.items()} == {k: [] for k in outputs}
    neighbours = {"json": BODY_NEIGHBOURS, "dry run": HEADER_NEIGHBOURS}
    assert {k: [n for n in want if n not in outputs[k]] for k, want in neighbours.items()} == \
        {k: [] for k in neighbours}


# ---- each shape keeps its layout ----------------------------------------------------------------

@pytest.mark.parametrize("body, masked", [
    ("<a:Login xmlns:a='urn:x'>\n  <a:User>u1</a:User>\n  <a:Password>p1</a:Password>\n</a:Login>",
     "<a:Login xmlns:a='urn:x'>\n  <a:User>u1</a:User>\n  <a:Password>***</a:Password>\n</a:Login>"),
    # a secret element keeps its children and attributes; its leaves are masked
    ('<clientSecret kind="x"><v>s1</v><v>s2</v></clientSecret><n>5</n>',
     '<clientSecret kind="x"><v>***</v><v>***</v></clientSecret><n>5</n>'),
    ("<param name='client_secret' value='c1'/><param name='scope' value='all'/>",
     "<param name='client_secret' value='***'/><param name='scope' value='all'/>"),
    ('<auth user="u" token="" refresh_token="r1">', '<auth user="u" token="" refresh_token="***">'),
    # markup in prose and code is left alone; a script is judged by the text rules
    ("if (a < b && c > d) { x = 1 }", "if (a < b && c > d) { x = 1 }"),
    ('<script>var cfg = {apiKey: "k1", page: 2};</script>', '<script>var cfg = {apiKey: "***", page: 2};</script>'),
    ('query { a: login(pin: 1234, name: "n", code: $c) { token: accessToken } }',
     'query { a: login(pin: "***", name: "n", code: $c) { token: "***" } }'),
    ("login(input: {password: \"p\", tags: [\"a\"]}, otp: null)", "login(input: {password: \"***\", tags: [\"a\"]}, otp: null)"),
    ("mutation { rotate(secret: {old: \"o1\", new: \"n1\"}) }", "mutation { rotate(secret: {old: \"***\", new: \"***\"}) }"),
    ("a%5Bpin%5D=1&b%5Bname%5D=2", "a%5Bpin%5D=***&b%5Bname%5D=2"),
    # maps naming their pair by a member, in JSON Lines the reader refuses
    ('{"name": "API_TOKEN", "value": "t1", "n": 1}\n{"key": "Accept", "value": "json"}\n'
     '{"ParameterKey": "DbPassword", "ParameterValue": {"v": [2, "p"]}}',
     '{"name": "API_TOKEN", "value": "***", "n": 1}\n{"key": "Accept", "value": "json"}\n'
     '{"ParameterKey": "DbPassword", "ParameterValue": {"v": ["***", "***"]}}'),
    # pairs no "&" joins: a logfmt line, a cookie string
    ('level=info msg="login ok" api_key=k1 user=bob', 'level=info msg="login ok" api_key=*** user=bob'),
    ("theme=dark; session_token=s1; path=/", "theme=dark; session_token=***; path=/"),
    # Python reprs in prose are no markup: a word without a value, or no close tag after it
    ("s = <app.ApiSession object at 0x7f3a> is stale\nE  assert 401 == 200",
     "s = <app.ApiSession object at 0x7f3a> is stale\nE  assert 401 == 200"),
    ("<Session user='admin' lang='en'>\nE  assert 1", "<Session user='admin' lang='en'>\nE  assert 1"),
    ("<token>t9</token> <MagicMock name='password' id='1'>\nnext",
     "<token>***</token> <MagicMock name='password' id='1'>\nnext"),
    ("<password>cut-sh0rt", "<password>***"),
    # a name element and the value element after it, in the shapes the markup pass's precheck
    # passes or leaves to the full reading (text, a comment, attributes between them)
    ("<member><name>password</name>\n<value>p1</value></member>", "<member><name>password</name>\n<value>***</value></member>"),
    ("<e><key>api_token</key><data>d1</data></e><e><key>page</key><data>2</data></e>",
     "<e><key>api_token</key><data>***</data></e><e><key>page</key><data>2</data></e>"),
    ('<m><name>client_secret</name><value kind="s">p1</value></m>', '<m><name>client_secret</name><value kind="s">***</value></m>'),
    ("<m><name>pass<!-- x -->word</name><value>p1</value></m>", "<m><name>pass<!-- x -->word</name><value>***</value></m>"),
    ("<row><name>记录-1</name><status>1</status><value>v1</value></row>",
     "<row><name>记录-1</name><status>1</status><value>v1</value></row>"),
    ("<cfg a:apiKey = 'k1' n='1'/>", "<cfg a:apiKey = '***' n='1'/>"),
    # a URL glued to the text before it: its scheme starts at its first letter
    ("v2,1https://u:p1@h/x", "v2,1https://u:***@h/x"),
    # a pair inside the value of another name; quotes escaped inside a value, and written escaped
    # around it (a command line quoted in JSON)
    ("retry with next=session_id=s1 later", "retry with next=session_id=*** later"),
    ('password="a\\"b1" rest', 'password="***" rest'),
    ('cmd: login --opts api_key=\\"k1\\" now', 'cmd: login --opts api_key=\\"***\\" now'),
    # names written in another script, in prose and opening a line
    ("重置后 新密码=Abc12345", "重置后 新密码=***"),
    ("访问令牌: t-1\nnext", "访问令牌: ***\nnext"),
    ("说明：密码=1", "说明：密码=***"),
    ("note: reset 新密码=Abc12345 ok", "note: reset 新密码=*** ok"),
    # key blocks of any armour keep their armour lines, in a JSON text too; a certificate is shown;
    # a block cut off is masked to the text's end
    ('pem: "-----BEGIN EC PRIVATE KEY-----\\nMHcCAQ\\n-----END EC PRIVATE KEY-----" ok',
     'pem: "-----BEGIN EC PRIVATE KEY-----\\n***\\n-----END EC PRIVATE KEY-----" ok'),
    ('---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: "k"\nAAAAB3\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nok',
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n***\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nok"),
    ("-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----"),
    ("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFcut", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n***"),
    # a YAML block scalar under a secret key, in a list; an ordinary one is shown
    ("jobs:\n  - api_token: |2 # ci\n      t1\n\n      t2\n  - name: n1\n", "jobs:\n  - api_token: ***\n      ***\n  - name: n1\n"),
    ("note: |\n  plain text\n", "note: |\n  plain text\n"),
    # CSV: a quoted header and a quoted cell holding the separator; a markdown table
    ('id,"api_key",x\n1,"k,1",2\n', 'id,"api_key",x\n1,"***",2\n'),
    ("| name | password |\n|---|---|\n| bob | p1 |", "| name | password |\n|---|---|\n| bob | *** |"),
    # TOML: a literal string of several lines, an array over lines
    ("[db]\nuser = \"u\"\npassword = '''\np1\n'''\ntokens = [\n  \"t1\",\n  \"t2\",\n]\nport = 5432",
     "[db]\nuser = \"u\"\npassword = '***'\ntokens = ***\nport = 5432"),
    # an authorization code in a redirect's address; a business code is shown
    ("redirected to https://app.example/cb?code=c0de1&state=s1 then", "redirected to https://app.example/cb?code=***&state=s1 then"),
    ("GET /api/x?code=200&page=1", "GET /api/x?code=200&page=1"),
])
def test_each_shape_keeps_its_layout(body, masked):
    """The report's pane, the exports' text rule and the generated runtime's failure messages mask
    each shape where it stands."""
    from zorvat.analyzer import plinvo, quorley

    raw = quorley._build_response_raw({"status_code": 200, "content_type": "text/plain", "response_body_text": body})
    assert (raw.split("\n\n", 1)[1], plinvo._mask_case_text(body), runtime()._masked_text(body)) == (masked,) * 3


@pytest.mark.parametrize("plain, secret", [("passed", "passwd"), ("passwordHint", "passwordText"),
                                           ("service_username_display", "service_password_display")])
def test_a_markup_name_met_before_answers_for_itself_only(plain, secret):
    """The markup reading keeps its answers for the names it met (a session's bodies repeat them):
    a name met before never answers for another of the same length, first and last letters."""
    from zorvat.analyzer import quorley

    def pane(body):
        call = {"status_code": 200, "content_type": "application/xml", "response_body_text": body}
        return quorley._build_response_raw(call).split("\n\n", 1)[1]

    plain_body = f"<r><{plain}>v1</{plain}></r>"
    assert pane(plain_body) == plain_body
    assert pane(f"<r><{secret}>v2</{secret}></r>") == f"<r><{secret}>***</{secret}></r>"
    assert pane(plain_body + f"<{secret}>v2</{secret}>") == plain_body + f"<{secret}>***</{secret}>"


@pytest.mark.parametrize("body, masked", [
    # An element never closed ends with its line; one closed later holds its lines.
    ("got <secret>abc\nnext line shown", "got <secret>***\nnext line shown"),
    ("<secret>abc\ndef</secret>\nafter", "<secret>***</secret>\nafter"),
    ("<r><token>t0k\n</r>\n<token>t1</token>", "<r><token>***\n</r>\n<token>***</token>"),
    ("<a><password>p1\nb</a>\nshown <password>p2</password>", "<a><password>***</a>\nshown <password>***</password>"),
    ("<A><b>shown\n<password>p1\n</B>shown</a>", "<A><b>shown\n<password>***\n</B>shown</a>"),
    # Close tags not written as their start tags.
    ("<Password>p1</password><x>shown</x>", "<Password>***</password><x>shown</x>"),
    ("<note>shown</notes><password>p2</password></note>", "<note>shown</notes><password>***</password></note>"),
    ("<password>p1</passwordX>p2</password>", "<password>***</passwordX>***</password>"),
    ("<password>p1</password ><x>shown</x>", "<password>***</password ><x>shown</x>"),
    ("<ns:password>p1</ns:password><ns:passwordHint>shown</ns:passwordHint>",
     "<ns:password>***</ns:password><ns:passwordHint>shown</ns:passwordHint>"),
    # Long names, kept or not.
    ("<wsse:BinarySecurityToken>b1</wsse:BinarySecurityToken><wsse:SecurityTokenReference>shown</wsse:SecurityTokenReference>",
     "<wsse:BinarySecurityToken>***</wsse:BinarySecurityToken><wsse:SecurityTokenReference>shown</wsse:SecurityTokenReference>"),
    ("<ns:serviceAccountClientSecretForTheReportingBackendJob>p1</ns:serviceAccountClientSecretForTheReportingBackendJob>",
     "<ns:serviceAccountClientSecretForTheReportingBackendJob>***</ns:serviceAccountClientSecretForTheReportingBackendJob>"),
    # Pairs named by an attribute or a child, the pre-check reading "=" and "<" in turn.
    ('a=1 <param name="client_secret" value="v1"/> b=2', 'a=1 <param name="client_secret" value="***"/> b=2'),
    ('<form><input type="hidden" name="password" value="p1"></form>',
     '<form><input type="hidden" name="password" value="***"></form>'),
    ('<entry key="password">p1</entry><entry key="user">shown</entry>',
     '<entry key="password">***</entry><entry key="user">shown</entry>'),
    ("<x><key>password</key>\n<value>p1</value></x>", "<x><key>password</key>\n<value>***</value></x>"),
])
def test_markup_is_masked_up_to_where_each_element_ends(body, masked):
    """The markup reading masks a secret element's text up to its close tag, compared without ASCII
    case, or to its line's end when it never closes."""
    from zorvat.analyzer import plinvo, quorley

    call = {"status_code": 200, "content_type": "application/xml", "response_body_text": body}
    assert (quorley._build_response_raw(call).split("\n\n", 1)[1], plinvo._mask_case_text(body)) == (masked, masked)


@pytest.mark.parametrize("body", [template for _, _, _, template in BODY_SHAPES] + list(QUERY_SHAPES.values()) +
                         [v for _, _, v in HEADER_SHAPES])
def test_the_runtime_masks_every_shape_in_its_failure_messages(body):
    """A failure message quoting a body or a header value of any shape, as text or as a field of a
    JSON answer."""
    text = body("Rt-Shape-7731", "Rt-Keep-1") if callable(body) else \
        body.replace("XSECRETX", "Rt-Shape-7731").replace("XSHOWNX", "Rt-Keep-1")
    try:
        answer = json.loads(text)  # a JSON answer is judged parsed; other text as text
    except ValueError:
        answer = text
    from zorvat.analyzer import plinvo

    quoted = [repr(runtime()._masked(answer)), repr(runtime()._masked({"data": {"raw": text}}))]
    # The ordinary value beside it, unless it is encoded with the secret, or the exports' text rule
    # reads it as part of the secret's value (a query after `;jsessionid=...` in prose).
    keep = "Rt-Keep-1" in text and "Rt-Keep-1" in plinvo._mask_case_text(text)
    assert [q for q in quoted if "Rt-Shape-7731" in q or keep and "Rt-Keep-1" not in q] == []


@pytest.mark.parametrize("value, masked", [
    ("https://a.example/list;jsessionid=J1?tab=2&access_token=T1#top",
     "https://a.example/list;jsessionid=***?tab=2&access_token=***#top"),
    ("/cb#access_token=T2&token_type=bearer&state=s", "/cb#access_token=***&token_type=bearer&state=s"),
    ('</p?page=2&api_key=K1>; rel="next", <https://a/p?page=9>; rel="last"',
     '</p?page=2&api_key=***>; rel="next", <https://a/p?page=9>; rel="last"'),
    ("5; URL=/login;jsessionid=J2", "5; URL=/login;jsessionid=***"),
    ("https://ci:pw1@a.example", "https://ci:***@a.example"),
    ("max-age=3600, must-revalidate", "max-age=3600, must-revalidate"),
    ('"33a64df551425fcc55e4d42a148795d9f25f89d4"', '"33a64df551425fcc55e4d42a148795d9f25f89d4"'),
])
def test_urls_in_header_values_are_masked_as_request_lines(value, masked):
    """The report's header lines, the diff, the push dry run and the auth-import summary show an
    ordinary header's URL as the request line shows the call's own."""
    from zorvat.analyzer import drovik, quorley
    from zorvat.integrations import farrowet

    raw = quorley._build_request_raw({"method": "GET", "path": "/", "request_headers": {"Referer": value}})
    assert raw.split("\n\n")[0].splitlines()[1:] == ["Referer: " + masked]
    assert farrowet._mask_headers({"Referer": value})["Referer"] == masked
    assert drovik._mask_value("Referer", value) == masked


# ---- credentials by their value's shape, and one list of passes ------------------------------------

def nested_quote(text, times):
    for _ in range(times):
        text = quote(text, safe="")
    return text


def b64json(obj):
    return b64(json.dumps(obj))


@pytest.mark.parametrize("text, masked", [
    # a Bearer token in a CSV cell, Basic in a log line, header lines written as escapes inside a text
    ('id,note\n7,"Bearer 4f9c2a7e1b3d5f60"', 'id,note\n7,"Bearer ***"'),
    ('id,auth_header\n7,"Bearer 4f9c2a7e1b3d5f60"', 'id,auth_header\n7,"***"'),  # a secret column (D50)
    ("proxy said: Basic " + b64("svc:Pq7-x") + " rejected", "proxy said: Basic *** rejected"),
    ('msg="retry\\nX-Auth-Token: Tk51ab\\nAccept: */*"', 'msg="retry\\nX-Auth-Token: ***\\nAccept: */*"'),
    ("curl -H 'Proxy-Authorization: Digest Dx1' -H \"X-Trace: 9\"", "curl -H 'Proxy-Authorization: ***' -H \"X-Trace: 9\""),
    # base64 of JSON or of a form holding a secret, whatever stands around it
    ("cfg " + b64json({"api_key": "Ak71xy", "region": "eu"}) + " loaded", "cfg *** loaded"),
    ("s=" + b64("return=/cart&sessionid=Ss4420"), "s=***"),
    # after a line break written as an escape in an encoded text, the letter "n" is none of its run
    ('log="start\\n' + b64json({"client_secret": "Cs9q"}) + '"', 'log="start\\n***"'),
    # names written in another encoding: a character reference, a MIME encoded word
    ('<field name="&#x70;in" value="4411"/>', '<field name="&#x70;in" value="***"/>'),
    ('{"name": "=?utf-8?Q?secret?=", "value": "S9"}', '{"name": "=?utf-8?Q?secret?=", "value": "***"}'),
    # Digest's answer, NTLM's and Negotiate's tokens, an NTLM authenticate message alone; a Digest
    # challenge holds no credential
    ('sent Digest username="a", nonce="n", response="6629fae49393a05397450978507c4ef1"; next', "sent Digest ***; next"),
    ('{"h": "Digest username=\\"a\\", response=\\"9f3e\\", qop=auth", "n": 1}', '{"h": "Digest ***", "n": 1}'),
    ('WWW-Authenticate said Digest realm="r", nonce="n1", qop="auth"', 'WWW-Authenticate said Digest realm="r", nonce="n1", qop="auth"'),
    ("then NTLM " + b64("NTLMSSP\0\1\0\0\0abcdefgh") + " sent", "then NTLM *** sent"),
    ("blob " + b64("NTLMSSP\0\3\0\0\0" + "x" * 20) + " end", "blob *** end"),
    ("Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnagMDAu ok", "Negotiate *** ok"),
    # a scheme that opens the text, NTLM the shortest
    ("NTLM abcdefghijklmnopqrstuvwxyz12", "NTLM ***"),
    ("Bearer 4f9c2a7e1b3d5f60", "Bearer ***"),
    # prose and ordinary encoded data stay shown
    ("a bearer token and Bearer authentication; basic usage", "a bearer token and Bearer authentication; basic usage"),
    ("page " + b64json({"page": 2, "size": 10}) + " next", "page " + b64json({"page": 2, "size": 10}) + " next"),
    ("Note: password policy applies", "Note: password policy applies"),
])
def test_credentials_are_masked_by_their_value_shape_in_every_reader(text, masked):
    """The exports' text rule, the text field of a JSON answer in the report and the generated
    runtime's failure messages judge a value by its shape whatever name it stands under."""
    from zorvat.analyzer import plinvo, quorley

    raw = quorley._build_response_raw({"status_code": 200, "content_type": "application/json",
                                       "response_body": {"note": text}})
    assert (plinvo._mask_case_text(text), runtime()._masked_text(text)) == (masked, masked)
    assert json.loads(raw.split("\n\n", 1)[1])["note"] == masked


def test_every_reader_runs_the_one_list_of_text_passes():
    """The core's list of text passes is the one list: the generated runtime has none of its own, and
    quotes a text holding a shape of every pass as the exports' text rule shows it."""
    from zorvat.analyzer import plinvo
    from zorvat.recorder import _normalize

    passes = _normalize._text_passes()
    assert passes[0] == "parts" and passes[-1] == "values" and len(set(passes)) == len(passes)
    assert not hasattr(runtime(), "_TEXT_PASSES")
    text = ('{"token": "T1", "x": {"name": "DB_PASSWORD", "value": "T2"}} <secret>T3</secret> f(pin: "T4")\n'
            'password: T5\nsee https://u:T6@h/ and sid=T7 ' + JWT_OF_SHAPES + ' Bearer T8a9b0c1d2e3')
    shown = runtime()._masked_text(text)
    assert shown == plinvo._mask_case_text(text)
    assert [t for t in ("T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8a9", JWT_OF_SHAPES) if t in shown] == []


@pytest.mark.parametrize("text, masked", [
    # a map under a secret name that never closes runs to the end of the text, as JSON reads it
    ('password={"a": 1,\n"b": 2\nok', "password=***"),
    # a bracket closing another kind ends the value there
    ("token=[1, 2} rest", "token=***} rest"),
    # a value encoded past six levels that still decodes is masked whole; three levels are read
    ("n=" + nested_quote("x y", 8), "n=***"),
    ("n=" + nested_quote("x y", 3), "n=" + nested_quote("x y", 3)),
])
def test_values_without_an_end_are_read_once(text, masked):
    from zorvat.analyzer import plinvo

    assert plinvo._mask_case_text(text) == masked


def test_a_linked_value_holding_a_credential_is_shown_through_the_gate(tmp_path, capsys):
    """A value handed from one call to the next under ordinary names, whose shape is a credential
    (a Bearer token): the link view and convert's dependency prose show it masked."""
    from zorvat.analyzer import frandle

    token = "Bearer 9f8e7d6c5b4a3921Zq"
    path = str(tmp_path / "recordings.db")
    base = make_session(path, [
        call("GET", "/api/relay/info", response_body={"code": 0, "data": {"handle": token, "id": 7}}),
        call("POST", "/api/relay/send", request_body={"handle": token, "note": "n1"}, response_body={"code": 0}),
    ], name="baseline")
    assert any(link.get("matched_value") == token for link in frandle.detect_dependencies(path, base.session_id))
    links = cli(capsys, "analyze", "links", "--db", path, "--call-id", str(base.call_ids[1]), "--json")
    doc = json.loads(cli(capsys, "analyze", "convert", "--db", path, "-s", str(base.session_id), "--call-id",
                         str(base.call_ids[1]), "--stdout", "-o", str(tmp_path)))
    prose = json.dumps([d["description"] for api in doc["apis"] for d in api["dependencies"]])
    assert [t for t in (links, prose) if "9f8e7d6c5b4a3921Zq" in t or "Bearer ***" not in t] == []


# Pieces of texts for the one reader: secrets ({v}) of every class in the ways texts write them, held-back
# spellings among them, and prose and code around them.
ONE_READER_PIECES = [
    "'api_key': '{v}'", '"api_key": "{v}"', 'api_key = "{v}"', "api_key: {v}", "apiKey={v}", "pin:{v}",
    "password '{v}' rejected", '{{"note": "Authorization: Digest username=\\"u\\", response=\\"{v}\\""}}',
    'Digest username="u", realm="r", response="{v}"', '[secrets]\nx = "{v}"', "client_secret: |\n  {v}\n",
    "<password>{v}</password>", "<input name=\"pwd\" value=\"{v}\">", "{{'passwd': '{v}'}}", "dict(token='{v}')",
    "password => '{v}'", "'secret' => \"{v}\"", ":auth_token => '{v}'", "-----BEGIN EC PRIVATE KEY-----\n{v}\n-----END EC PRIVATE KEY-----",
    "name,password\nbob,{v}", "id\tapi_token\n1\t{v}", "https://u:{v}@h.example/x", "/cb?code={v}&state=s1",
    "x?access_token={v}&y=1", "Bearer {v}A1b2c3d4", "E       AssertionError: 'token': '{v}'", "  secret = '{v}'",
    "set-cookie: SESSION={v}", '\\"pwd\\":\\"{v}\\"', "PASSWORD={v}", "Client Secret: {v}", "password = {v}",
    "a=1&password={v}", "user%5Bpassword%5D={v}", "data=%7B%22password%22%3A%22{v}%22%7D", "X-Api-Key: {v}",
    "refresh_token: \"{v}\"", "otp = '{v}'", "password: {v} # c", "{{password: \"{v}\"}}", "/list;jsessionid={v}?tab=2",
    "  - 密码: {v}", "wrong password: 401 for user {v}", '    password = env["{v}"]', "tokenCount={v}",
]
ONE_READER_JOINS = [" ", "\n", ", ", "; ", "\t", " and ", "\n  ", "&", "\n- ", "\nE   "]


def test_every_output_reads_a_text_as_the_others_do(rnd, tmp_path, capsys):
    """One reader decides what is secret in a text for every output: on seeded random texts, the
    report's pane of a text body, a text field of a JSON answer, the exports' text rule, case data on
    its way out, the generated runtime's failure messages and the diff's business messages each show
    a value only where all show it."""
    from zorvat.analyzer import plinvo, quorley
    from zorvat.recorder import _normalize

    def pane(text):
        call = {"status_code": 200, "content_type": "text/plain", "response_body_text": text}
        return quorley._build_response_raw(call).split("\n\n", 1)[1]

    def field(text):
        call = {"status_code": 200, "content_type": "application/json", "response_body": {"note": text}}
        return json.loads(quorley._build_response_raw(call).split("\n\n", 1)[1])["note"]

    rt = runtime()
    outputs = {"pane": pane, "field": field, "exports": plinvo._mask_case_text,
               "case data": lambda text: _normalize.masked_data({"note": text})["note"], "runtime": rt._masked_text}
    texts = []
    for n in range(400):
        pieces = [rnd.choice(["", "note ", "E   ", "  - "])]
        values = []
        for k in range(rnd.randint(1, 4)):
            values.append(f"Q{n}v{k}z")
            pieces += [rnd.choice(ONE_READER_PIECES).format(v=values[-1]), rnd.choice(ONE_READER_JOINS)]
        texts.append(("".join(pieces), values))
    # The diff shows each run call's business message.
    path = str(tmp_path / "recordings.db")
    base = make_session(path, [call("GET", f"/api/r/{n}", response_body={"code": 0, "msg": "ok"})
                               for n in range(len(texts))], name="baseline")
    run = make_session(path, [call("GET", f"/api/r/{n}", test_id="t.py::t", response_body={"code": 500, "msg": text})
                              for n, (text, _) in enumerate(texts)], name="run-1")
    status, out, err = commands.run_cli(capsys, "analyze", "diff", "--db", path, "--baseline-session",
                                        str(base.session_id), "--run-session", str(run.session_id),
                                        "--env-yaml", str(tmp_path / "none.yaml"))
    assert status == 0, err
    report = json.loads(out)
    diff = {c["path"]: c["msg"] for e in report["endpoints_with_issues"] for c in e["calls"]}
    differ, masked = [], 0
    for n, (text, values) in enumerate(texts):
        shown = {name: out(text) for name, out in outputs.items()}
        for v in values:
            by = sorted(name for name, s in shown.items() if v in s)
            masked += not by
            # The diff may mask more: what its run learned from the other calls (D55).
            if (by and len(by) < len(shown)) or (not by and v in diff[f"/api/r/{n}"]):
                differ.append((text, v, by))
    assert differ[:3] == []
    assert masked > 400  # the pieces are mostly secrets: the texts do test the masking
