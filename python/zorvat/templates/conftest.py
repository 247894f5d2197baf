"""Runtime of a zorvat-generated API test project.

Reads env.yaml with env.local.yaml laid over it, logs in once per role per
test session and offers what the generated scripts use:

- fixtures `api_session` (logged in; the role comes from
  `@pytest.mark.role("name")`, from indirect parametrisation, or is the
  default role), `role_session` (a function: role name -> logged-in session),
  `unauth_session` (no login), `env` and `contract`;
- helpers `safe_json(resp)` and `assert_response(resp, contract, expected, schema)`.

With `record.enabled: true` in env.yaml the run is recorded into
.zorvat/recordings.db as a "run-" session (every request, every test phase)
and rendered as .zorvat/report-<run>.html when pytest finishes.

`zorvat upgrade` replaces this file with the current version (keeping a
backup); put project-specific fixtures in another conftest.py or module.
"""

from __future__ import annotations

import copy
import functools
import json
import os
import re
import sqlite3
import time
import warnings
from pathlib import Path
from typing import Any, Callable

import pytest
import requests
import yaml

TEST_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = TEST_DIR.parent
DB_PATH = PROJECT_ROOT / ".zorvat" / "recordings.db"

SUPPORTED_AUTH_TYPES = ("multi_step", "", "none", "manual_session")
DEFAULT_TIMEOUT_SECONDS = 30
USERNAME_KEYS = {"username", "user", "account", "email", "login", "loginname", "mobile", "phone"}
PASSWORD_KEYS = {"password", "passwd", "pwd", "secret"}


class LoginError(RuntimeError):
    """The login chain of env.yaml did not give a usable session."""


# ---- settings ------------------------------------------------------------------


def _read_yaml(path: Path) -> dict:
    if not path.exists():
        return {}
    data = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
    if not isinstance(data, dict):
        raise pytest.UsageError(f"{path}: the top level must be a mapping")
    return data


def _overlay(base: dict, extra: dict) -> dict:
    """`extra` laid over `base`: maps merge key by key, anything else replaces."""
    merged = copy.deepcopy(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = _overlay(merged[key], value)
        else:
            merged[key] = copy.deepcopy(value)
    return merged


def load_env(test_dir: Path = TEST_DIR) -> dict:
    """env.yaml with the (uncommitted) env.local.yaml laid over it."""
    return _overlay(_read_yaml(test_dir / "env.yaml"), _read_yaml(test_dir / "env.local.yaml"))


def dig(value: Any, path: str | None) -> Any:
    """The value at a dotted path ("data.list.0.id"); None when any step is missing."""
    if not path:
        return value
    for part in str(path).split("."):
        if isinstance(value, dict):
            value = value.get(part)
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            return None
    return value


# ---- responses -------------------------------------------------------------------


def safe_json(resp: requests.Response) -> Any:
    """The response body as JSON, or None when it is empty, not JSON, or nested deeper than Python's
    parser goes (a failure message then quotes it as text)."""
    __tracebackhide__ = True  # a failure points at the test's line, not at the runtime's
    try:
        return resp.json()
    except (ValueError, RecursionError):
        return None


# ---- what a failure message shows ------------------------------------------------
# Assertion messages reach terminals, CI logs and the run report, and a login answer carries
# tokens. They quote texts and values through zorvat's masking gate, the one the report, the
# exports and every other output use, so a message shows what they show (D47). Without zorvat
# (a project run where it is not installed) a message quotes no text of the response or the
# case: a copy of the rule here would drift from the gate and cost what the gate saves.
try:
    from zorvat.recorder._normalize import mask_free_text as _gate_text, masked_data as _gate_data
except ImportError:  # not installed, or a zorvat older than this file
    _gate_text = _gate_data = None

_MASK = "***"
_WITHHELD = "*** (not shown: zorvat, which masks it, is not installed)"
# A path segment that no reading of the gate masks: too short for a credential's shape, no
# dot (a JWT), no ";" (jsessionid), no escape.
_PLAIN_SEGMENT = re.compile(r"[A-Za-z0-9_\-]{1,15}")


def _masked_text(text: str) -> str:
    """A text as a failure message may quote it."""
    if _gate_text is not None:
        return _gate_text(text)
    return _MASK if text else text


def _withheld(value: Any) -> Any:
    """Without the gate: None, truth values and numbers stand (no name holds them here), every
    other value is withheld whole."""
    if value is None or isinstance(value, (bool, int, float)):
        return value
    return _MASK


def _masked(value: Any) -> Any:
    """A copy with the values under secret names (at any depth) masked, and its texts as `_masked_text`."""
    if _gate_data is None:
        return _withheld(value)
    try:
        return _gate_data(value)
    except (TypeError, ValueError):  # an object with no data form, or a container inside itself
        return _masked_text(repr(value))


def _shown(value: Any, name: Any = None) -> str:
    """The repr of a value for a failure message, masked; a field named `name` is judged under its
    last name, as the gate judges a body's field."""
    try:
        if name is None:
            return repr(_masked(value))
        if _gate_data is None:
            return repr(_MASK if value is not None and not isinstance(value, bool) else value)
        key = str(name).split(".")[-1]
        shown = _masked({key: value})
        return repr(shown[key] if isinstance(shown, dict) else shown)
    except RecursionError:
        return _MASK


def _shown_url(url: str) -> str:
    if _gate_text is not None:
        return _gate_text(url)
    # Without the gate, the path's plain segments only: the test names the call anyway.
    path = url.split("://", 1)[-1].partition("/")[2]
    path, query = re.split(r"[?#]", path, maxsplit=1)[0], re.search(r"[?#]", path)
    shown = "/".join(s if not s or _PLAIN_SEGMENT.fullmatch(s) else _MASK for s in path.split("/"))
    return "/" + shown + ("?" + _MASK if query else "")


def _where(resp: requests.Response) -> str:
    """The call and the response for a failure message, the body cut to 500 characters once masked."""
    url = _shown_url(str(resp.url))
    if _gate_text is None:
        return f"{resp.request.method} {url} -> HTTP {resp.status_code}: {_WITHHELD}"
    body = safe_json(resp)
    try:
        shown = _masked(body)
        # Masked whole, then cut: a value cut first could lose the shape that marks it (a JWT).
        text = json.dumps(shown, ensure_ascii=False) if shown != body else _masked_text(resp.text)
    except (RecursionError, ValueError):
        text = _MASK
    text = text if len(text) <= 500 else text[:500] + "..."
    return f"{resp.request.method} {url} -> HTTP {resp.status_code}: {text}"


def _same(actual: Any, expected: Any) -> bool:
    # Business codes come as 0 or "0" depending on the back end.
    return actual == expected or (not isinstance(actual, (dict, list)) and str(actual) == str(expected))


def _contains(actual: Any, expected: Any) -> bool:
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and _contains(actual[k], v) for k, v in expected.items())
    return _same(actual, expected)


_TYPES: dict[str, tuple[type, ...]] = {
    "string": (str,), "str": (str,),
    "int": (int,), "integer": (int,), "long": (int,), "short": (int,),
    "double": (int, float), "float": (int, float), "number": (int, float), "decimal": (int, float),
    "bigdecimal": (int, float), "boolean": (bool,), "bool": (bool,),
    "object": (dict,), "dict": (dict,), "map": (dict,), "array": (list,), "list": (list,),
    "null": (type(None),), "none": (type(None),),
}


def _type_ok(value: Any, type_name: Any) -> bool:
    kinds = _TYPES.get(str(type_name).lower())
    if kinds is None:
        return True  # a type we do not know says nothing
    if isinstance(value, bool) and bool not in kinds:
        return False
    return isinstance(value, kinds)


def _has(value: Any, path: str) -> bool:
    """Whether a dotted path names a key that exists (its value may be null)."""
    *parents, last = str(path).split(".")
    holder = dig(value, ".".join(parents)) if parents else value
    return isinstance(holder, dict) and last in holder


def _records(data: Any) -> list:
    """The maps that field checks apply to: the data map, or every map of a data list."""
    if isinstance(data, list):
        return [item for item in data if isinstance(item, dict)]
    return [data]


def assert_response(resp: requests.Response, contract: dict | None = None, expected: dict | None = None,
                    schema: dict | None = None) -> Any:
    """Assert a response against a case's `expected` block and the response contract.

    Without a status or code expectation the response must be a success as the
    contract defines it. `schema` maps data fields to type names. Returns the
    parsed body (None when it is not JSON).
    """
    __tracebackhide__ = True  # a failure points at the test's line, not at these 40 lines
    contract = contract or {}
    expected = expected or {}
    body = safe_json(resp)
    where = _where(resp)
    status = resp.status_code

    if "status_code" in expected:
        assert status == expected["status_code"], f"status {status} != {expected['status_code']}: {where}"
    if "status_code_not" in expected:
        assert status != expected["status_code_not"], f"status must not be {status}: {where}"
    if "status_code_in" in expected:
        assert status in expected["status_code_in"], f"status {status} not in {expected['status_code_in']}: {where}"
    if "status_code_not_in" in expected:
        assert status not in expected["status_code_not_in"], f"status {status} must not be in the list: {where}"

    success = contract.get("success") or {}
    code_path = success.get("code_path") or "code"
    code = dig(body, code_path) if isinstance(body, dict) else None
    if "code" in expected:
        assert _same(code, expected["code"]), f"{code_path} {_shown(code)} != {_shown(expected['code'])}: {where}"
    if "code_not" in expected:
        assert not _same(code, expected["code_not"]), f"{code_path} must not be {_shown(code)}: {where}"

    explicit = {"status_code", "status_code_not", "status_code_in", "status_code_not_in", "code", "code_not"}
    if not explicit & expected.keys():
        assert 200 <= status < 300, f"expected a success status: {where}"
        if success.get("type") == "business_code":
            want = success.get("success_value", 0)
            assert _same(code, want), f"{code_path} {_shown(code)} != success value {_shown(want)}: {where}"

    data = dig(body, contract.get("data_path")) if isinstance(body, dict) else body
    # The checks below hand pytest a plain truth value: its own explanation of a
    # call would print the response's values beside the masked message.
    if "data" in expected:
        held = _contains(data, expected["data"])
        assert held, f"data {_shown(data)} does not hold {_shown(expected['data'])}: {where}"
    if "data_truthy" in expected:
        held = bool(data) == bool(expected["data_truthy"])
        assert held, f"data truth value is {bool(data)}: {where}"
    for key in ("data_fields", "data_contains_keys"):
        for field in expected.get(key) or []:
            for record in _records(data):
                held = _has(record, field)
                assert held, f"data lacks field {field!r}: {where}"
    types = dict(expected.get("data_field_types") or {})
    if schema and not expected.get("skip_schema"):
        types = {**schema, **types}
    for field, type_name in types.items():
        for record in _records(data):
            value = dig(record, field)
            if value is not None:
                held = _type_ok(value, type_name)
                assert held, f"data field {field!r} is {_shown(value, field)}, not {type_name}: {where}"
    for field, pattern in (expected.get("data_matches") or {}).items():
        value = dig(data, field)
        held = value is not None and re.search(str(pattern), str(value)) is not None
        assert held, f"data field {field!r} = {_shown(value, field)} does not match {pattern!r}: {where}"
    if "body_contains" in expected:
        wanted = expected["body_contains"]
        for text in wanted if isinstance(wanted, list) else [wanted]:
            held = str(text) in resp.text
            assert held, f"body does not contain {_shown(text)}: {where}"
    return body


# ---- sessions and login ------------------------------------------------------------


class ApiSession(requests.Session):
    """A requests session that sends relative URLs to base_url, with a default time-out."""

    def __init__(self, base_url: str, timeout: float, role: str | None = None) -> None:
        super().__init__()
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.role = role

    def request(self, method, url, *args, **kwargs):  # noqa: D401 - requests' signature
        if not re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", str(url)):
            url = f"{self.base_url}/{str(url).lstrip('/')}"
        kwargs.setdefault("timeout", self.timeout)
        return super().request(method, url, *args, **kwargs)


class Runtime:
    """What one test session shares: settings, logged-in sessions per role, the recorder."""

    def __init__(self) -> None:
        self._env: dict | None = None
        self._sessions: dict[str | None, tuple[ApiSession, float]] = {}
        self.recorder = None
        self.report_path: str | None = None
        self.current_test: str | None = None
        self._recorder_missing = False

    # settings
    @property
    def env(self) -> dict:
        if self._env is None:
            self._env = load_env()
        return self._env

    @property
    def contract(self) -> dict:
        return self.env.get("response_contract") or {}

    @property
    def auth(self) -> dict:
        return self.env.get("auth") or {}

    @property
    def record_enabled(self) -> bool:
        return bool((self.env.get("record") or {}).get("enabled"))

    def default_role(self) -> str | None:
        accounts = self.auth.get("accounts") or []
        if self.auth.get("default_role"):
            return str(self.auth["default_role"])
        return str(accounts[0].get("role")) if accounts and isinstance(accounts[0], dict) else None

    def account(self, role: str | None) -> dict:
        accounts = [a for a in self.auth.get("accounts") or [] if isinstance(a, dict)]
        for entry in accounts:
            if role is not None and str(entry.get("role")) == role:
                return entry
        if role is not None and accounts:
            raise pytest.UsageError(f"env.yaml auth.accounts has no account for role {role!r}")
        return {}

    # sessions
    def new_session(self, role: str | None = None) -> ApiSession:
        request = self.env.get("request") or {}
        session = ApiSession(str(self.env.get("base_url") or ""),
                             request.get("timeout") or DEFAULT_TIMEOUT_SECONDS, role)
        session.headers.update({str(k): str(v) for k, v in (self.env.get("common_headers") or {}).items()})
        session.verify = bool(request.get("verify_ssl", True))
        if not session.verify:
            warnings.filterwarnings("ignore", message="Unverified HTTPS request")
        proxy = request.get("proxy") or {}
        if proxy.get("enabled"):
            address = f"{proxy.get('scheme') or 'http'}://{proxy.get('host')}:{proxy.get('port')}"
            session.proxies.update({"http": address, "https": address})
        if self.recorder is not None:
            self.recorder.attach(session, role=role)
        return session

    def session_for(self, role: str | None) -> ApiSession:
        """The logged-in session of a role, logging in on first use (and again after the token's TTL)."""
        role = role if role is not None else self.default_role()
        ttl = self.auth.get("token_ttl_seconds")
        cached = self._sessions.get(role)
        if cached and not (ttl and time.monotonic() - cached[1] > float(ttl)):
            return cached[0]
        if cached:
            cached[0].close()
        session = self.new_session(role)
        self.login(session, role)
        self._sessions[role] = (session, time.monotonic())
        return session

    def login(self, session: ApiSession, role: str | None) -> None:
        # The login hints name zorvat's own `detect-login` command; the
        # /zorvat-detect-login skill is an outside tool.
        kind = str(self.auth.get("type") or "").strip().lower()
        if kind not in SUPPORTED_AUTH_TYPES:
            raise pytest.UsageError(
                f"env.yaml auth.type={kind!r} is no longer supported; only multi_step is. "
                "Re-run `zorvat detect-login -s <session id> --write-env` or set auth.type to multi_step.")
        if kind in ("", "none"):
            return
        if kind == "manual_session":
            # Session state pasted by `zorvat auth-import` into env.local.yaml.
            session.headers.update({str(k): str(v) for k, v in (self.auth.get("headers") or {}).items()})
            for name, value in (self.auth.get("cookies") or {}).items():
                session.cookies.set(str(name), str(value))
            return
        self._run_steps(session, role)

    def _run_steps(self, session: ApiSession, role: str | None) -> None:
        steps = self.auth.get("steps") or []
        if not steps:
            raise pytest.UsageError(
                "env.yaml auth.steps is empty; fill it with `zorvat detect-login -s <session id> --write-env` first")
        account = self.account(role)
        values: dict[str, Any] = {}
        for index, step in enumerate(steps):
            path = str(step.get("path") or "")
            if not path or path.startswith("__TODO"):
                raise pytest.UsageError(
                    f"env.yaml auth.steps[{index}].path is not filled in ({path!r}); "
                    "fill it with `zorvat detect-login -s <session id> --write-env`")
            name = step.get("name") or f"step {index}"
            base = str(step.get("base_url") or self.env.get("base_url") or "").rstrip("/")
            body = _fill(step.get("body"), account, values)
            kwargs: dict[str, Any] = {}
            if body:
                kwargs["data" if step.get("body_type") == "form" else "json"] = body
            resp = session.request(str(step.get("method") or "POST").upper(), f"{base}/{path.lstrip('/')}", **kwargs)
            if resp.status_code >= 400:
                raise LoginError(f"login {name} for role {role!r} failed: {_where(resp)}")
            payload = safe_json(resp)
            self._check_business_code(payload, name, role, resp)
            extract = step.get("extract")
            if extract:
                source, key = extract.get("from"), str(extract.get("name"))
                token = dig(payload, key) if source == "body" else resp.headers.get(key)
                if token is None:
                    raise LoginError(f"login {name}: {source} {key!r} not found: {_where(resp)}")
                values[key.split(".")[-1]] = token
            else:
                token = dig(payload, self.contract.get("token_path")) if self.contract.get("token_path") else None
            inject = step.get("inject_as") or {}
            if token is not None and (inject or not extract):
                # Without inject_as the token is a bearer token; a cookie session needs no header at all.
                template = str(inject.get("template") or ("{token}" if inject else "Bearer {token}"))
                session.headers[str(inject.get("header") or "Authorization")] = template.replace("{token}", str(token))

    def _check_business_code(self, payload: Any, name: str, role: str | None, resp: requests.Response) -> None:
        success = self.contract.get("success") or {}
        if success.get("type") != "business_code" or not isinstance(payload, dict):
            return
        code_path = success.get("code_path") or "code"
        if dig(payload, code_path) is not None and not _same(dig(payload, code_path), success.get("success_value", 0)):
            raise LoginError(f"login {name} for role {role!r} was refused: {_where(resp)}")

    # recording
    def start_recording(self) -> None:
        if self.recorder is not None or self._recorder_missing or not self.record_enabled:
            return
        try:
            from zorvat.recorder.wembler import WemblerRecorder
        except ImportError as exc:
            warnings.warn(f"record.enabled is true but zorvat's recorder cannot be loaded: {exc}")
            self._recorder_missing = True
            return
        stamp = "run-" + time.strftime("%Y%m%d-%H%M%S")
        try:
            DB_PATH.parent.mkdir(parents=True, exist_ok=True)
            # The test id of each request, read without a Python frame per request (partial and getattr run in C).
            current_test = functools.partial(getattr, self, "current_test")
            recorder = WemblerRecorder(str(DB_PATH), _free_run_name(stamp), test_id_provider=current_test)
            session_id = recorder.start()
        except Exception as exc:  # a broken or unwritable database: one line, the file left as it is
            raise pytest.UsageError(
                f"record.enabled is true, but the recordings database {DB_PATH} cannot be used: {exc}") from None
        _claim_run_name(session_id, stamp)
        self.recorder = recorder
        for role, (session, _) in self._sessions.items():
            recorder.attach(session, role=role)

    def finish(self) -> None:
        for session, _ in self._sessions.values():
            session.close()
        if self.recorder is None:
            return
        self.recorder.close()
        session_id = self.recorder.session_id
        try:
            from zorvat.analyzer import quorley
        except ImportError:
            return  # this zorvat has no HTML report
        try:
            self.report_path = str(quorley.generate_report(str(DB_PATH), session_id))
        except Exception as exc:  # the report must never fail the run
            warnings.warn(f"could not render the run report: {exc}")


# ---- run session names --------------------------------------------------------------
# A run is named after the second it started; runs started in the same second
# (parallel jobs) get a suffix ("-2", "-3", ...), so each has its own session,
# its own report and a name that `--run-session` finds alone.


def _run_names(stamp: str):
    yield stamp
    n = 2
    while True:
        yield f"{stamp}-{n}"
        n += 1


def _pick_run_name(conn: sqlite3.Connection, stamp: str, session_id: int | None) -> str:
    taken = {row[0] for row in conn.execute(
        "SELECT name FROM sessions WHERE (id != ? OR ? IS NULL) AND substr(name, 1, ?) = ?",
        (session_id, session_id, len(stamp), stamp))}
    return next(name for name in _run_names(stamp) if name not in taken)


def _free_run_name(stamp: str) -> str:
    """The first name of the second that no session has yet (runs started
    together may still pick the same one: _claim_run_name settles that)."""
    if not DB_PATH.is_file():
        return stamp
    try:
        conn = sqlite3.connect(str(DB_PATH), timeout=10)
        try:
            return _pick_run_name(conn, stamp, None)
        finally:
            conn.close()
    except sqlite3.Error:
        return stamp


def _claim_run_name(session_id: int, stamp: str) -> None:
    """Renames this run's session when another session has its name. Checked
    and written in one write transaction, so runs that start together never
    end with the same name."""
    try:
        conn = sqlite3.connect(str(DB_PATH), timeout=30, isolation_level=None)
    except sqlite3.Error as exc:
        warnings.warn(f"could not check the run session's name: {exc}")
        return
    try:
        conn.execute("BEGIN IMMEDIATE")
        (current,) = conn.execute("SELECT name FROM sessions WHERE id = ?", (session_id,)).fetchone() or (None,)
        clash = conn.execute("SELECT 1 FROM sessions WHERE id != ? AND name = ?", (session_id, current)).fetchone()
        if current is not None and clash:
            conn.execute("UPDATE sessions SET name = ? WHERE id = ?",
                         (_pick_run_name(conn, stamp, session_id), session_id))
        conn.execute("COMMIT")
    except sqlite3.Error as exc:
        warnings.warn(f"could not check the run session's name: {exc}")
    finally:
        conn.close()


def _fill(body: Any, account: dict, values: dict) -> Any:
    """A step body with the role's account and earlier extracted values filled in."""
    if not isinstance(body, dict):
        return copy.deepcopy(body)
    filled = {}
    for key, value in body.items():
        lowered = str(key).lower()
        if lowered in USERNAME_KEYS and account.get("username"):
            value = account["username"]
        elif lowered in PASSWORD_KEYS and account.get("password"):
            value = account["password"]
        elif isinstance(value, str) and re.fullmatch(r"\{\{?\s*[\w.-]+\s*\}?\}", value):
            name = value.strip("{} ")
            value = values.get(name, account.get(name, os.environ.get(name, value)))
        filled[key] = value
    return filled


# ---- pytest hooks and fixtures ---------------------------------------------------------

_RUNTIME = pytest.StashKey[Runtime]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "role(name): run the test's api_session as the account of this role")
    config.stash[_RUNTIME] = Runtime()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem) -> None:
    runtime = item.config.stash[_RUNTIME]
    runtime.current_test = item.nodeid
    runtime.start_recording()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call):
    outcome = yield
    report = outcome.get_result()
    recorder = item.config.stash[_RUNTIME].recorder
    if recorder is None:
        return
    result = "error" if report.failed and report.when != "call" else report.outcome
    recorder.record_test_outcome(
        test_id=report.nodeid, outcome=result, when_phase=report.when,
        duration_ms=int(report.duration * 1000), longrepr=str(report.longrepr) if report.failed else None)


def pytest_sessionfinish(session: pytest.Session, exitstatus) -> None:
    session.config.stash[_RUNTIME].finish()


def pytest_terminal_summary(terminalreporter, exitstatus, config: pytest.Config) -> None:
    runtime = config.stash[_RUNTIME]
    if runtime.recorder is not None:
        terminalreporter.write_line(f"zorvat: run recorded as session #{runtime.recorder.session_id} in {DB_PATH}")
    if runtime.report_path:
        terminalreporter.write_line(f"zorvat: report {runtime.report_path}")


@pytest.fixture(scope="session")
def zorvat_runtime(request) -> Runtime:
    return request.config.stash[_RUNTIME]


@pytest.fixture(scope="session")
def env(zorvat_runtime: Runtime) -> dict:
    return zorvat_runtime.env


@pytest.fixture(scope="session")
def contract(zorvat_runtime: Runtime) -> dict:
    return zorvat_runtime.contract


@pytest.fixture
def api_session(request, zorvat_runtime: Runtime) -> ApiSession:
    marker = request.node.get_closest_marker("role")
    role = getattr(request, "param", None) or (marker.args[0] if marker and marker.args else None)
    return zorvat_runtime.session_for(role)


@pytest.fixture
def role_session(zorvat_runtime: Runtime) -> Callable[[str | None], ApiSession]:
    return zorvat_runtime.session_for


@pytest.fixture
def unauth_session(zorvat_runtime: Runtime):
    session = zorvat_runtime.new_session(role=None)
    yield session
    session.close()
