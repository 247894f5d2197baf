"""HTML run report: page generation beside the store's read of the same run,
the page in headless Chromium (loaded, then narrowed by a search), and typing
into the search box of a big page key by key.

    python bench/bench_report.py [--calls 10000] [--tests 2000] [--repeat 3] [--no-browser]
                                 [--typing-tests 10000] [--typing-small 1000] [--query test_case_1234]

The run session is generated first: every test has setup, call and teardown
outcome rows (one in ten fails with a traceback), its calls carry realistic
headers and JSON bodies (a login, page queries answered with ten-row lists,
creates and updates). Generation is timed from `generate_report` (store read,
render, file write) against the store read alone (`get_session`,
`get_test_outcomes` and `get_api_calls` through one connection); the best of
`--repeat` runs of each side, taken in alternating order, and `--repeat`
loads of the page, each in a fresh browser, each followed by a search timed
until the browser has painted its result. Then the peak memory of `zorvat analyze
report` in a child above a child that only starts the interpreter with the
command's module, next to the bytes the session's rows hold. Goals: generation
within 3x the store read; the command's peak under 2x the rows; the page
loaded and searchable in under 2 s. `--xml` writes every answer as an XML text
(masked as markup where it stands) instead of JSON: the same goals. `--soap`
records an XML-heavy back end instead (bench/gen_xml_session.py: SOAP calls
with WS-Security headers, HTML pages with forms and inline scripts): the same
goals, and the page must show none of the secrets the calls hold.
`--instructions` also counts both sides' instructions with callgrind, each in
a child of its own less a child that only loads the modules (bench/instructions.py):
a figure the machine's load does not move, for a smaller `--calls` (such as 2000).

Typing: pages of `--typing-tests` tests (one call each) and of `--typing-small`
tests, each loaded `--repeat` times in a fresh browser. The query is typed one
key at a time, 100 ms apart as a person types, then deleted key by key (the
list narrows to one card, then widens back to all). Each key is timed from its
input event until the browser has painted a frame in which nothing on the
screen is still skipped (content-visibility): the result the user sees. Goal:
every key within 50 ms on the big page; the ratio big page / small page shows
how the cost grows with the page. Last, the slowest key's class changes are
made on the big page by a bare loop in a fresh browser (no page script: only
the writes, then the style and layout forced), `--repeat` times: the part of
that key which is the browser's own work for the cards and groups it changes;
then one more group is hidden alone, which shows what any key that hides a
group costs the browser whatever the number of cards it changes.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peak_memory  # noqa: E402
import instructions  # noqa: E402
from gen_xml_session import xml_heavy_call  # noqa: E402
from peak_memory import rows_bytes  # noqa: E402
from zorvat.analyzer import quorley  # noqa: E402
from zorvat.recorder import db  # noqa: E402

MODULES = ["system/user", "system/role", "system/dept", "system/menu", "infra/file", "bpm/task", "shop/order",
           "shop/spu", "member/user", "pay/order"]
TRACEBACK = "".join(
    f'  File "/work/api_tests/tests/test_mod.py", line {40 + i}, in test_case\n    resp = api_session.post(url, json=payload)\n'
    for i in range(8)) + "AssertionError: assert 1001 == 0\n +  where 1001 = resp.json()['code']"


def _row(rng: random.Random, i: int) -> dict:
    return {"id": 10_000 + i, "name": f"记录-{i}", "status": rng.choice([0, 1]), "remark": "备注 " * rng.randint(1, 6),
            "createTime": 1_700_000_000_000 + i * 1000, "creator": "admin", "deptId": rng.randint(100, 120),
            "tags": ["a", "b", "c"][: rng.randint(0, 3)]}


XML = False  # --xml: every answer an XML text (a SOAP or XML back end), masked as markup
SOAP = False  # --soap: SOAP calls with WS-Security headers and HTML pages (gen_xml_session)
PLANTED: list[str] = []  # the secrets of the --soap calls, none of which the page may show


def _xml(value, tag: str = "response") -> str:
    from xml.sax.saxutils import escape

    if isinstance(value, dict):
        inner = "".join(_xml(v, k) for k, v in value.items())
    elif isinstance(value, list):
        inner = "".join(_xml(v, "item") for v in value)
    else:
        inner = escape(str(value))
    return f"<{tag}>{inner}</{tag}>"


def _call(rng: random.Random, k: int, test_id: str, module: str) -> dict:
    if SOAP:
        call, secrets = xml_heavy_call(rng, k)
        PLANTED.extend(secrets)
        return dict(call, duration_ms=rng.randint(3, 400), test_id=test_id, actor="admin")
    kind = k % 5
    base = f"/admin-api/{module}"
    headers = {"Accept": "application/json, text/plain, */*", "tenant-id": "1", "Authorization": "***",
               "User-Agent": "python-requests/2.31.0", "Accept-Encoding": "gzip, deflate"}
    if kind == 0:
        method, path, query = "POST", "/admin-api/system/auth/login", None
        req = {"tenantName": "芋道源码", "username": "admin", "password": "admin123", "rememberMe": True}
        rsp = {"code": 0, "msg": "", "data": {"userId": 1, "accessToken": "a" * 32, "refreshToken": "r" * 32,
                                              "expiresTime": 1_700_000_000_000}}
    elif kind in (1, 2):
        method, path, query = "GET", base + "/page", {"pageNo": str(k % 7 + 1), "pageSize": "10"}
        req = None
        rsp = {"code": 0, "msg": "", "data": {"list": [_row(rng, k * 10 + j) for j in range(10)], "total": 128}}
    elif kind == 3:
        method, path, query = "POST", base + "/create", None
        req = {"name": f"新建-{k}", "sort": k % 10, "status": 0, "remark": "自动化测试创建", "parentId": 0}
        rsp = {"code": 0, "msg": "", "data": 20_000 + k}
    else:
        method, path, query = "PUT", base + "/update", None
        req = _row(rng, k)
        rsp = {"code": 1001 if rng.random() < 0.1 else 0, "msg": "", "data": True}
    rsp_headers = {"Content-Type": "application/json", "Vary": "Origin", "Date": "Mon, 14 Dec 2026 12:00:00 GMT",
                   "X-Request-Id": f"{k:032x}"}
    return dict(
        method=method, scheme="https", host="admin.example.com", path=path, query_params=query,
        request_content_type="application/json" if req is not None else "", request_headers=headers,
        request_body=req, request_body_text=json.dumps(req, ensure_ascii=False) if req is not None else None,
        status_code=200, response_body=None if XML else rsp,
        response_body_text=_xml(rsp) if XML else json.dumps(rsp, ensure_ascii=False),
        response_headers=rsp_headers, content_type="application/xml" if XML else "application/json",
        duration_ms=rng.randint(3, 400),
        test_id=test_id, actor="admin")


def generate(path: str, calls: int, tests: int) -> tuple[int, int]:
    """The run session; returns its id and the page size of one rendering."""
    rng = random.Random(7)
    conn = db.init_db(path)
    sid = db.create_session(conn, "run-20261214-120000", role="admin")
    per_test = max(1, calls // tests)
    ids = [f"tests/{MODULES[t % len(MODULES)].replace('/', '_')}/test_api_{t // 40}.py::TestApi::test_case_{t}"
           for t in range(tests)]
    seq = 0
    for t, test_id in enumerate(ids):
        failed = t % 10 == 3
        for phase, result in (("setup", "passed"), ("call", "failed" if failed else "passed"),
                              ("teardown", "passed")):
            db.insert_test_outcome(conn, sid, test_id=test_id, outcome=result, when_phase=phase,
                                   duration_ms=rng.uniform(0.1, 50.0), longrepr=TRACEBACK if result == "failed" else None,
                                   commit=False)
        for k in range(per_test if t < tests - 1 else calls - seq):
            seq += 1
            db.insert_api_call(conn, sid, seq, **_call(rng, seq, test_id, MODULES[t % len(MODULES)]))
        if t % 200 == 199:
            conn.commit()
    conn.commit()
    conn.close()
    return sid, seq




def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def browser_starter():
    """A function that starts a fresh headless Chromium, or None when there is none."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("selenium is not installed; no browser timing")
        return None
    chromium = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        print("no Chromium with chromedriver found; no browser timing")
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900"):
        options.add_argument(arg)

    def fresh():
        # Each sample in a browser of its own: a warm browser (its caches,
        # its compiled script, its fonts) loads the page faster than a user's does.
        # Its profile and singleton folders go to a temporary folder of ours.
        scratch = tempfile.mkdtemp(prefix="bench-chromium-")
        service = Service(driver_path, env={**os.environ, "TMPDIR": scratch})
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_script_timeout(300)
        return driver, scratch

    return fresh


def load(driver, page: Path) -> None:
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(page.as_uri())
    # driver.get may return before the page has loaded: wait until the
    # navigation entry of this page holds its load event's end.
    WebDriverWait(driver, 120, poll_frequency=0.05).until(lambda d: d.execute_script(
        "var n = performance.getEntriesByType('navigation')[0];"
        "return document.readyState === 'complete' && n && n.name === arguments[0] && n.loadEventEnd > 0;",
        page.as_uri()))


def close(driver, scratch: str) -> None:
    driver.quit()
    shutil.rmtree(scratch, ignore_errors=True)


def in_fresh_browsers(page: Path, repeat: int, fresh, sample) -> list:
    """`sample(driver)` of the page loaded in each of `repeat` fresh browsers."""
    runs = []
    for _ in range(repeat):
        driver, scratch = fresh()
        try:
            load(driver, page)
            runs.append(sample(driver))
        finally:
            close(driver, scratch)
    return runs


def browser_times(page: Path, query: str, repeat: int, fresh) -> list[dict]:
    def sample(driver) -> dict:
        nav = driver.execute_script(
            "var n = performance.getEntriesByType('navigation')[0];"
            "return {load: n.loadEventEnd, dcl: n.domContentLoadedEventEnd};")
        if not nav["load"] or not nav["dcl"]:
            raise SystemExit(f"the browser reported no load timing ({nav}): the figure would not be the page's")
        before = driver.execute_script("return document.querySelectorAll('details.test:not(.hidden)').length")
        if not before:
            raise SystemExit("the page shows no test card: it did not load")
        # Typing into the box: the input event filters, the browser lays the
        # list out again and paints it. A task posted from the next
        # animation frame runs once that frame is painted: the time is
        # taken there, so the repaint is part of it.
        wall = time.perf_counter()
        search = driver.execute_async_script("""
            var query = arguments[0], done = arguments[arguments.length - 1];
            var box = document.getElementById('search-input');
            var t0 = performance.now();
            box.focus(); box.value = query;
            box.dispatchEvent(new Event('input', {bubbles: true}));
            requestAnimationFrame(function () {
              var channel = new MessageChannel();
              channel.port1.onmessage = function () {
                done({ms: performance.now() - t0,
                      shown: document.querySelectorAll('details.test:not(.hidden)').length});
              };
              channel.port2.postMessage(null);
            });""", query)
        wall = time.perf_counter() - wall
        if search["ms"] <= 0:
            raise SystemExit("the browser reported a search time of zero")
        if search["ms"] / 1000 > wall:
            raise SystemExit("the page's own timer ran past the wall clock around it: no honest figure")
        return {"load": nav["load"] / 1000, "dcl": nav["dcl"] / 1000, "search": search["ms"] / 1000,
                "wall": wall, "before": before, "after": search["shown"]}

    return in_fresh_browsers(page, repeat, fresh, sample)


# One key at a time into the search box, `gap` ms apart; each key timed from
# its input event to the end of the first painted frame in which no card or
# group on the screen is still skipped by content-visibility (a frame that
# shows a placeholder where the result belongs does not count).
TYPE_KEYS = """
var keys = arguments[0], gap = arguments[1], done = arguments[arguments.length - 1];
var box = document.getElementById('search-input');
box.focus();
var times = [], i = 0;
function skippedOnScreen() {
  var h = innerHeight;
  var groups = document.querySelectorAll('.module:not(.hidden)');
  for (var g = 0; g < groups.length; g++) {
    var r = groups[g].getBoundingClientRect();
    if (r.bottom < 0 || r.top > h) continue;
    if (!groups[g].checkVisibility({contentVisibilityAuto: true})) return true;
    var cards = groups[g].querySelectorAll('details.test:not(.hidden)');
    for (var c = 0; c < cards.length; c++) {
      var cr = cards[c].getBoundingClientRect();
      if (cr.top > h) break;
      if (cr.bottom >= 0 && !cards[c].firstElementChild.checkVisibility({contentVisibilityAuto: true})) return true;
    }
  }
  return false;
}
function painted(then) {
  requestAnimationFrame(function () {
    var channel = new MessageChannel();
    channel.port1.onmessage = function () { then(performance.now()); };
    channel.port2.postMessage(null);
  });
}
function next() {
  if (i >= keys.length) {
    done({times: times, shown: document.querySelectorAll('details.test:not(.hidden)').length});
    return;
  }
  var t0 = performance.now();
  box.value = keys[i++];
  box.dispatchEvent(new Event('input', {bubbles: true}));
  (function wait(frames) {
    painted(function (t) {
      if (frames < 20 && skippedOnScreen()) { wait(frames + 1); return; }
      times.push(t - t0);
      setTimeout(next, gap);
    });
  })(1);
}
requestAnimationFrame(function () { setTimeout(next, 500); });
"""


def typing_times(page: Path, query: str, repeat: int, fresh) -> list[list[float]]:
    """Per fresh browser, the painted time (s) of each key: the query typed, then deleted."""
    values = [query[:k] for k in range(1, len(query) + 1)] + [query[:k] for k in range(len(query) - 1, -1, -1)]

    def sample(driver) -> list[float]:
        total = driver.execute_script("return document.querySelectorAll('details.test').length")
        result = driver.execute_async_script(TYPE_KEYS, values, 100)
        if result["shown"] != total:
            raise SystemExit(f"after the query was deleted {result['shown']} of {total} cards show")
        return [t / 1000 for t in result["times"]]

    return in_fresh_browsers(page, repeat, fresh, sample)


# The browser's own share of one key: the page narrowed (or widened) by its
# script to the key before, then the classes that key changes are written by a
# bare loop (no reading, no matching) and the style and layout forced at once.
# What the page costs above this is its script's and its frame's; this part
# no script can take away while every card and group changed gets its class.
BARE_KEY = """
var before = arguments[0], query = arguments[1], done = arguments[arguments.length - 1];
var box = document.getElementById('search-input');
box.value = before;
box.dispatchEvent(new Event('input', {bubbles: true}));
requestAnimationFrame(function () { setTimeout(function () {
  var cards = document.querySelectorAll('details.test'), groups = document.querySelectorAll('.module');
  var cardWrites = [], groupWrites = [];
  function form(el, hide) {
    var rest = el.className.split(/\\s+/).filter(function (n) { return n && n !== 'hidden'; });
    return hide ? rest.concat('hidden').join(' ') : rest.join(' ');
  }
  var shownIn = new Map();
  for (var i = 0; i < cards.length; i++) {
    var want = cards[i].getAttribute('data-search').indexOf(query) !== -1;
    if (want === cards[i].classList.contains('hidden')) cardWrites.push([cards[i], form(cards[i], !want)]);
    if (want) shownIn.set(cards[i].parentNode, true);
  }
  for (var g = 0; g < groups.length; g++) {
    var any = shownIn.has(groups[g]);
    if (any === groups[g].classList.contains('hidden')) groupWrites.push([groups[g], form(groups[g], !any)]);
  }
  document.body.offsetHeight;
  var t0 = performance.now();
  for (var k = 0; k < cardWrites.length; k++) cardWrites[k][0].className = cardWrites[k][1];
  for (var k = 0; k < groupWrites.length; k++) groupWrites[k][0].className = groupWrites[k][1];
  var t1 = performance.now();
  document.body.offsetHeight;
  var t2 = performance.now();
  // One more group leaving the page alone: what any key that hides a group pays.
  var one = document.querySelector('.module:not(.hidden)');
  one.className = form(one, true);
  var t3 = performance.now();
  document.body.offsetHeight;
  var t4 = performance.now();
  done({cards: cardWrites.length, groups: groupWrites.length, writes: t1 - t0, style: t2 - t1, one: t4 - t3});
}, 300); });
"""


def bare_key_times(page: Path, before: str, query: str, repeat: int, fresh) -> list[dict]:
    return in_fresh_browsers(page, repeat, fresh, lambda driver: driver.execute_async_script(BARE_KEY, before, query))


def report_page(tmp: str, tests: int, name: str) -> Path:
    path = os.path.join(tmp, f"{name}.db")
    sid, _ = generate(path, tests, tests)
    return quorley.generate_report(path, sid, output_path=Path(tmp) / f"{name}.html")


def generation_and_load(args, tmp: str, fresh) -> None:
    path = os.path.join(tmp, "recordings.db")
    sid, n = generate(path, args.calls, args.tests)
    out = Path(tmp) / "report.html"

    def read():
        with db.get_connection(path) as conn:
            db.get_session(conn, sid)
            db.get_test_outcomes(conn, sid)
            assert len(db.get_api_calls(conn, sid)) == n

    def render():
        quorley.generate_report(path, sid, output_path=out)

    reads, renders = [], []
    for i in range(args.repeat):
        pair = [(reads, read), (renders, render)]
        for times, fn in pair if i % 2 == 0 else pair[::-1]:
            times.append(timed(fn))
    size = out.stat().st_size
    if PLANTED:
        page = out.read_text(encoding="utf-8")
        shown = [s for s in PLANTED if s in page]
        if shown:
            raise SystemExit(f"the page shows {len(shown)} of the {len(PLANTED)} planted secrets, such as {shown[0]!r}")
    t_read, t_render = min(reads), min(renders)
    print(f"run session: {n} calls over {args.tests} tests, page {size / 1e6:.1f} MB")
    print(f"{'measure':44} {'best':>9} {'median':>9}  goal")
    print(f"{'store read (session, outcomes, calls)':44} {t_read * 1000:7.0f}ms {statistics.median(reads) * 1000:7.0f}ms")
    print(f"{'generate_report (read, render, write)':44} {t_render * 1000:7.0f}ms "
          f"{statistics.median(renders) * 1000:7.0f}ms")
    print(f"{'ratio generation / store read':44} {t_render / t_read:8.2f}x {'':9}  <= 3x")
    if args.instructions:
        if not instructions.available():
            print("valgrind is not installed: no instruction counts")
        else:
            setup = (f"import pathlib; from zorvat.recorder import db; from zorvat.analyzer import quorley; "
                     f"path = {path!r}; sid = {sid!r}")
            read_ir = instructions.count(setup, "with db.get_connection(path) as conn:\n"
                                                "    db.get_session(conn, sid); db.get_test_outcomes(conn, sid)\n"
                                                "    assert len(db.get_api_calls(conn, sid)) == %d" % n)
            render_ir = instructions.count(setup, "quorley.generate_report(path, sid, output_path=pathlib.Path(%r))"
                                           % str(Path(tmp) / "counted.html"))
            print(f"{'store read, instructions (callgrind)':44} {read_ir / 1e6:8.0f}M")
            print(f"{'generate_report, instructions (callgrind)':44} {render_ir / 1e6:8.0f}M")
            print(f"{'ratio generation / store read, instructions':44} {render_ir / read_ir:8.2f}x {'':9}  <= 3x")
    start = peak_memory.start_kib("zorvat.analyzer.quorley")
    peak = peak_memory.command_kib(["analyze", "report", "--db", path, "--session-id", str(sid),
                                    "-o", str(Path(tmp) / "peak.html")]) - start
    size = rows_bytes(path, sid)
    print(f"{'rows of the session':44} {size / 2**20:7.1f}MB")
    print(f"{'peak of zorvat analyze report':44} {peak / 1024:7.1f}MB")
    print(f"{'ratio peak / rows':44} {peak * 1024 / size:8.2f}x {'':9}  < 2x")
    if fresh is None:
        return
    page_bytes = out.stat().st_size
    runs = browser_times(out, "test_case_1234", args.repeat, fresh)
    if runs:
        def row(label, values, goal=""):
            print(f"{label:44} {min(values) * 1000:7.0f}ms {statistics.median(values) * 1000:7.0f}ms  {goal}")

        print(f"Chromium, each of {len(runs)} samples in a fresh browser:")
        row("  DOMContentLoaded", [r["dcl"] for r in runs])
        row("  load event", [r["load"] for r in runs])
        row(f"  search {runs[0]['before']} -> {runs[0]['after']} cards, painted", [r["search"] for r in runs])
        row("  the same search, wall clock around it", [r["wall"] for r in runs])
        total = [r["load"] + r["search"] for r in runs]
        row("  loaded and searched", total, "< 2000ms")
        worst = max(total)
        print(f"the {n}-call page: {page_bytes / 1e6:.1f} MB, {page_bytes / n / 1024:.1f} KB of markup per call; "
              f"loaded and searched in {statistics.median(total) * 1000:.0f} ms (median; slowest "
              f"{worst * 1000:.0f} ms) against the goal of 2000 ms: "
              f"{'met' if statistics.median(total) < 2 else 'MISSED'}")



def typing(args, tmp: str, fresh) -> None:
    sides, pages = {}, {}
    for name, tests in (("big", args.typing_tests), ("small", args.typing_small)):
        page = pages[name] = report_page(tmp, tests, name)
        sides[name] = (tests, page.stat().st_size, typing_times(page, args.query, args.repeat, fresh))
    keys = len(sides["big"][2][0])
    print(f"typing {args.query!r} key by key, then deleting it ({keys} keys, 100 ms apart), each of "
          f"{args.repeat} samples in a fresh browser; per key, from its input event to the painted result:")
    print(f"{'page':26} {'worst key':>10} {'spread':>15} {'median key':>11} {'all keys':>9}")
    worst = {}
    for name, (tests, size, runs) in sides.items():
        worsts = [max(r) for r in runs]
        worst[name] = statistics.median(worsts)
        every = [t for r in runs for t in r]
        print(f"{f'{tests} tests ({size / 1e6:.1f} MB)':26} {worst[name] * 1000:8.0f}ms "
              f"{min(worsts) * 1000:6.0f}-{max(worsts) * 1000:.0f}ms {statistics.median(every) * 1000:9.0f}ms "
              f"{sum(every) / len(runs) * 1000:7.0f}ms")
    slowest = max(range(keys), key=lambda k: statistics.median(r[k] for r in sides["big"][2]))
    print(f"slowest key on the big page: #{slowest + 1} of {keys}")
    print("big page, per key (median ms): " + " ".join(
        f"{statistics.median(r[k] for r in sides['big'][2]) * 1000:.0f}" for k in range(keys)))
    print(f"ratio worst key, {args.typing_tests} / {args.typing_small} tests: {worst['big'] / worst['small']:.2f}x")
    print(f"every key painted within 50 ms at {args.typing_tests} tests (median of the samples' worst keys "
          f"{worst['big'] * 1000:.0f} ms): {'met' if worst['big'] <= 0.05 else 'MISSED'}")
    q = args.query
    values = [q[:k] for k in range(1, len(q) + 1)] + [q[:k] for k in range(len(q) - 1, -1, -1)]
    bare = bare_key_times(pages["big"], values[slowest - 1] if slowest else "", values[slowest], args.repeat, fresh)
    writes, style = [r["writes"] for r in bare], [r["style"] for r in bare]
    both = [w + s for w, s in zip(writes, style)]
    print(f"key #{slowest + 1} ({bare[0]['cards']} cards, {bare[0]['groups']} groups change) written by a bare loop, "
          f"no page script: class writes {statistics.median(writes):.0f} ms, the browser's style and layout "
          f"{statistics.median(style):.0f} ms, together {statistics.median(both):.0f} ms "
          f"({min(both):.0f}-{max(both):.0f} ms), before any painting")
    one = [r["one"] for r in bare]
    print(f"then one more group hidden alone: the browser's style and layout {statistics.median(one):.0f} ms "
          f"({min(one):.0f}-{max(one):.0f} ms)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--tests", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--xml", action="store_true", help="answers as XML texts instead of JSON")
    parser.add_argument("--soap", action="store_true",
                        help="an XML-heavy back end: SOAP calls with WS-Security headers, HTML pages")
    parser.add_argument("--instructions", action="store_true",
                        help="also count both sides' instructions with callgrind (slow: use fewer --calls)")
    parser.add_argument("--typing-tests", type=int, default=10000, help="tests of the typing page (0: no typing)")
    parser.add_argument("--typing-small", type=int, default=1000, help="tests of the small typing page")
    parser.add_argument("--query", default="test_case_1234")
    parser.add_argument("--no-generation", action="store_true", help="the typing part alone")
    args = parser.parse_args()
    global XML, SOAP
    XML = args.xml
    SOAP = args.soap
    fresh = None if args.no_browser else browser_starter()
    with tempfile.TemporaryDirectory() as tmp:
        if not args.no_generation:
            generation_and_load(args, tmp, fresh)
        if fresh is not None and args.typing_tests:
            typing(args, tmp, fresh)


if __name__ == "__main__":
    main()
