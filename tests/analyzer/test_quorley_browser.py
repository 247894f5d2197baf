"""The report page in a real headless Chromium: search, filters, the "/"
shortcut, the anchor ring, and recorded markup that shows as text and never runs."""

import os
import shutil
import tempfile

import pytest

from helpers.recordings import call, make_session
from zorvat.analyzer import quorley

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HOSTILE = '<script>alert("s")</script><img src=x onerror=alert("i")>'


def _binary(*names):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def _start_browser(scratch, page_load_strategy="normal"):
    chromium = _binary("chromium", "chromium-browser", "google-chrome")
    driver_path = _binary("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("no Chromium with chromedriver on this machine (Debian: chromium, chromium-driver)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.page_load_strategy = page_load_strategy
    # Chromium keeps its profile and its process-singleton folder in the
    # temporary directory and leaves some behind: here, a folder of the test's.
    service = Service(driver_path, env={**os.environ, "TMPDIR": str(scratch)})
    driver = webdriver.Chrome(service=service, options=options)
    # Anything a recording could make run would call one of these first.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        "window.__ran = [];"
        "window.alert = window.confirm = window.prompt = function (m) { window.__ran.push(String(m)); };")})
    return driver


# Chromium makes its process-singleton socket in the temporary directory, and
# a Unix socket's path holds at most 107 bytes: under a longer folder it ends
# at its start ("Chrome instance exited").
_LONGEST_SCRATCH = 107 - len("/.org.chromium.Chromium.XXXXXX/SingletonSocket")


@pytest.fixture(scope="module")
def chromium_scratch(tmp_path_factory):
    """Makes the browser's temporary directory: a folder of the test's, or,
    when that path is too long for the socket, a short one of its own,
    removed after the module's tests."""
    own = []

    def make():
        scratch = str(tmp_path_factory.mktemp("chromium"))
        if len(os.fsencode(scratch)) <= _LONGEST_SCRATCH:
            return scratch
        for base in ("/tmp", "/var/tmp", "/dev/shm"):
            try:
                short = tempfile.mkdtemp(prefix="zorvat-chromium-", dir=base)
            except OSError:
                continue
            if len(os.fsencode(short)) <= _LONGEST_SCRATCH:
                own.append(short)
                return short
            os.rmdir(short)
        pytest.skip("the temporary directory's path is too long for Chromium's socket, and no short folder is at hand")

    yield make
    for short in own:
        shutil.rmtree(short, ignore_errors=True)


@pytest.fixture(scope="module")
def browser(chromium_scratch):
    driver = _start_browser(chromium_scratch())
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def browser_while_loading(chromium_scratch):
    """A browser whose commands do not wait for the page to finish loading."""
    driver = _start_browser(chromium_scratch(), "none")
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    db = str(tmp_path_factory.mktemp("browser") / "recordings.db")
    outcomes = [
        {"test_id": "tests/test_user.py::test_create_user", "outcome": "passed"},
        {"test_id": "tests/test_user.py::test_delete_user", "outcome": "failed", "longrepr": HOSTILE},
        {"test_id": "tests/test_role.py::test_role_page", "outcome": "passed"},
        {"test_id": "tests/test_role.py::test_role_grant", "outcome": "error"},
        {"test_id": "tests/test_dept.py::test_dept_tree", "outcome": "skipped"},
    ]
    calls = [
        call("POST", "/admin-api/system/user/create", test_id="tests/test_user.py::test_create_user",
             request_body={"name": HOSTILE}, response_body_text=HOSTILE, content_type="text/html"),
        call("DELETE", "/admin-api/system/user/delete", status_code=500,
             test_id="tests/test_user.py::test_delete_user"),
        call("GET", "/admin-api/system/role/page", test_id="tests/test_role.py::test_role_page"),
        call("GET", "/admin-api/system/menu/list", test_id="tests/test_menu.py::test_menu_list"),
    ]
    rec = make_session(db, calls, name="run-browser", outcomes=outcomes)
    return quorley.generate_report(db, rec.session_id)


def visible_tests(driver):
    return sorted(c.get_attribute("id") for c in driver.find_elements(By.CSS_SELECTOR, "details.test")
                  if c.is_displayed())


def visible_modules(driver):
    return sorted(m.find_element(By.CLASS_NAME, "module-name").text
                  for m in driver.find_elements(By.CLASS_NAME, "module") if m.is_displayed())


def ids_of(driver, outcome_words):
    return sorted(c.get_attribute("id") for c in driver.find_elements(By.CSS_SELECTOR, "details.test")
                  if c.get_attribute("data-outcome") in outcome_words)


@pytest.fixture
def page(browser, report):
    browser.get(report.as_uri())
    browser.get_log("browser")  # start each test with an empty console
    return browser


def test_recorded_markup_shows_as_text_and_never_runs(browser, report):
    browser.get(report.as_uri())
    assert browser.execute_script("return window.__ran") == []
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    assert browser.execute_script("return document.scripts.length") == 1
    assert browser.find_elements(By.TAG_NAME, "img") == []
    raws = [p.get_attribute("textContent") for p in browser.find_elements(By.CSS_SELECTOR, "pre")]
    assert any(HOSTILE in text for text in raws)  # the response body and the failure text, as text
    assert any('"name": "<script>' in text for text in raws)
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_search_narrows_the_cards_and_hides_empty_modules(page):
    everything = visible_tests(page)
    assert len(everything) == 6
    box = page.find_element(By.ID, "search-input")
    box.send_keys("USER")
    assert len(visible_tests(page)) == 2
    assert visible_modules(page) == ["tests/test_user.py"]
    box.send_keys(Keys.BACKSPACE * 4, "500")
    assert len(visible_tests(page)) == 1 and page.find_element(
        By.CSS_SELECTOR, "details.test:not(.hidden)").get_attribute("data-outcome") == "failed"
    box.clear()
    box.send_keys("   ")
    assert visible_tests(page) == everything


@pytest.mark.parametrize("button, words", [
    ("fail", {"failed", "error"}), ("pass", {"passed"}), ("skip", {"skipped"}),
    ("all", {"passed", "failed", "error", "skipped", "unknown"})])
def test_each_filter_shows_its_outcomes(page, button, words):
    page.find_element(By.CSS_SELECTOR, '.filter-btn[data-filter="skip"]').click()
    page.find_element(By.CSS_SELECTOR, f'.filter-btn[data-filter="{button}"]').click()
    assert visible_tests(page) == ids_of(page, words)
    active = page.find_elements(By.CSS_SELECTOR, ".filter-btn.active")
    assert [b.get_attribute("data-filter") for b in active] == [button]


def test_filter_and_search_together_then_back_to_all(page):
    page.find_element(By.CSS_SELECTOR, '.filter-btn[data-filter="pass"]').click()
    page.find_element(By.ID, "search-input").send_keys("role")
    assert len(visible_tests(page)) == 1 and visible_modules(page) == ["tests/test_role.py"]
    page.find_element(By.CSS_SELECTOR, '.filter-btn[data-filter="all"]').click()
    page.find_element(By.ID, "search-input").clear()
    page.find_element(By.ID, "search-input").send_keys(" ")  # an input event with an empty query
    assert len(visible_tests(page)) == 6 and len(visible_modules(page)) == 4


def test_slash_focuses_the_search_and_types_nothing(page):
    box = page.find_element(By.ID, "search-input")
    box.send_keys("dept")
    page.find_element(By.TAG_NAME, "body").click()
    webdriver.ActionChains(page).send_keys("/").perform()
    assert page.switch_to.active_element == box
    assert box.get_attribute("value") == "dept"
    assert page.execute_script("return window.getSelection().toString() || "
                               "arguments[0].value.substring(arguments[0].selectionStart, arguments[0].selectionEnd)",
                               box) == "dept"
    webdriver.ActionChains(page).send_keys("/").perform()  # focused: a slash is typed
    assert box.get_attribute("value") == "/"


def test_the_anchor_rings_its_card(browser, report):
    browser.get(report.as_uri() + "#test-0")
    ring = browser.execute_script(
        "return getComputedStyle(document.getElementById('test-0')).boxShadow")
    assert "rgb(37, 99, 235)" in ring
    other = browser.execute_script("return getComputedStyle(document.getElementById('test-1')).boxShadow")
    assert other == "none"


def test_the_anchor_scrolls_a_card_below_open_failures_into_view(browser, report):
    # The last card of the page lies below the expanded error and failure
    # cards; they count with their full height when the page is scrolled to it.
    browser.set_window_size(1000, 700)
    try:
        for _ in range(5):
            browser.get("about:blank")
            browser.get(report.as_uri() + "#test-3")
            top, bottom, height = browser.execute_script(
                "var r = document.getElementById('test-3').getBoundingClientRect();"
                "return [r.top, r.bottom, window.innerHeight];")
            assert -2 <= top and bottom <= height
    finally:
        browser.set_window_size(1280, 900)


@pytest.fixture
def held_script(report):
    """The report served over loopback with its script held back until `release`
    is set: the page shows its search box while the script is still to come,
    as a big report does while it loads."""
    import http.server
    import threading

    page = report.read_bytes()
    cut = page.rindex(b"<script>")
    release = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page[:cut])
            self.wfile.flush()
            release.wait(30)
            self.wfile.write(page[cut:])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/report.html", release
    finally:
        release.set()
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("typed, button", [("USER", None), ("role", "pass"), ("", "fail")])
def test_search_typed_and_filter_set_before_the_script_runs_apply(browser_while_loading, held_script, typed, button):
    browser = browser_while_loading
    url, release = held_script
    browser.get(url)  # returns at once: the script is still to come
    box = WebDriverWait(browser, 20).until(lambda d: d.find_elements(By.ID, "search-input"))[0]
    assert browser.execute_script("return document.scripts.length") == 0
    if typed:
        box.send_keys(typed)
    if button:
        # A filter made active before the script runs (the script has no click handler yet).
        browser.execute_script(
            "var wanted = arguments[0]; document.querySelectorAll('.filter-btn').forEach(function (b) {"
            "  b.classList.toggle('active', b.getAttribute('data-filter') === wanted); });", button)
    assert len(visible_tests(browser)) == 6
    release.set()
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    words = {"pass": {"passed"}, "fail": {"failed", "error"}}.get(button)
    expected = [c.get_attribute("id") for c in browser.find_elements(By.CSS_SELECTOR, "details.test")
                if typed.lower() in (c.get_attribute("data-search") or "")
                and (words is None or c.get_attribute("data-outcome") in words)]
    assert visible_tests(browser) == sorted(expected) and len(expected) < 6
    assert box.get_attribute("value") == typed


def test_typing_narrowing_widening_and_filters_keep_every_card_and_group_right(page):
    """The script keeps what it last applied: after every step, each card has the
    class `hidden` exactly when its outcome or its search text does not match,
    and each group exactly when none of its cards shows; every other class of a
    card or group (its outcome's colours) stays as the page was written."""
    box = page.find_element(By.ID, "search-input")
    classes_js = ("return Array.prototype.map.call(document.querySelectorAll('details.test, .module'), function (e) {"
                  " return e.className.split(/\\s+/).filter(function (n) { return n && n !== 'hidden'; }); });")
    written = page.execute_script(classes_js)
    words = {"all": None, "fail": {"failed", "error"}, "pass": {"passed"}, "skip": {"skipped"}}
    steps = [("type", "t"), ("type", "ests/test_u"), ("filter", "fail"), ("type", "ser.py::test_d"),
             ("back", 9), ("filter", "pass"), ("back", 20), ("type", "DEPT"), ("filter", "all"), ("clear", None),
             ("type", "post /admin-api"), ("filter", "skip"), ("clear", None), ("filter", "all")]
    current = "all"
    for action, value in steps:
        if action == "type":
            box.send_keys(value)
        elif action == "back":
            box.send_keys(Keys.BACKSPACE * value)
        elif action == "clear":
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(Keys.BACKSPACE)
        else:
            page.find_element(By.CSS_SELECTOR, f'.filter-btn[data-filter="{value}"]').click()
            current = value
        state = page.execute_script("""
            var query = arguments[0].value.trim().toLowerCase();
            return {query: query,
                    cards: Array.prototype.map.call(document.querySelectorAll('details.test'), function (c) {
                      return [c.getAttribute('data-outcome'), c.getAttribute('data-search'),
                              c.classList.contains('hidden'), getComputedStyle(c).display === 'none'];
                    }),
                    groups: Array.prototype.map.call(document.querySelectorAll('.module'), function (g) {
                      return [g.classList.contains('hidden'),
                              g.querySelectorAll('details.test:not(.hidden)').length];
                    })};""", box)
        for outcome, text, hidden, undisplayed in state["cards"]:
            shown = (words[current] is None or outcome in words[current]) and state["query"] in text
            assert (hidden, undisplayed) == (not shown, not shown), (action, value, state["query"], text)
        assert all(hidden == (count == 0) for hidden, count in state["groups"]), (action, value)
        assert page.execute_script(classes_js) == written, (action, value)
    assert state["query"] == "" and not any(c[2] for c in state["cards"])
