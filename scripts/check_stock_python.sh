#!/usr/bin/env bash
# The road every user walks, as a newcomer on a stock Debian or Ubuntu walks it:
# in a fresh clone of this repository's last commit, with python3 being the
# distribution's externally managed interpreter (and its own pip, in the .venv
# the set-up makes) and no virtual environment active. CI runs it after the
# suite (.ci/run).
#
#   scripts/check_stock_python.sh [--suite] [PYTHON]    default /usr/bin/python3
#
# 1. The README's set-up block as written: the set-up (a full build), the
#    activation and the main job on the sample recording.
# 2. The README's first-project lines against the sample back end, served on a
#    free port, with one more test that fails; the HTML report's card of that
#    test must show why it failed (its assertion and values, the reprs pytest
#    prints before them) and none of the secrets its text holds.
# 3. With --suite, the README's test command too (the whole suite: minutes).
# And that they leave the clone clean. Run as root or with sudo (the set-up
# installs missing Debian packages). The clone is removed at the end unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
SUITE=0
[ "${1:-}" = "--suite" ] && { SUITE=1; shift; }
PYTHON_UNDER_TEST=${1:-/usr/bin/python3}
say() { echo "== check_stock_python: $*"; }

if ! "$PYTHON_UNDER_TEST" -c 'import os, sys, sysconfig
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(
    os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)' 2>/dev/null; then
  echo "check_stock_python: $PYTHON_UNDER_TEST is not an externally managed interpreter; nothing to check" >&2
  exit 2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvat-stock.XXXXXX")
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
git clone -q "$REPO" "$WORK/clone"
mkdir "$WORK/bin"
ln -s "$(realpath "$PYTHON_UNDER_TEST")" "$WORK/bin/python3"

# The README's blocks, as written: the first shell block under "## Set-up", the
# block that is the test command, and the block marked "first project".
"$PYTHON_UNDER_TEST" - "$WORK/clone/README.md" "$WORK" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
setup = text[text.index("## Set-up"):]
blocks = re.findall(r"^```sh\n(.*?)^```$", setup, re.M | re.S)
test = next(b for b in blocks if b.strip() == "scripts/test.sh")
[first] = re.findall(r"^<!-- test: first project -->\n```sh\n(.*?)^```$", text, re.M | re.S)
# The project has one more test, which fails: pytest's own status 1 is expected.
run_tests = "python3 -m pytest api_tests\n"
assert run_tests in first, "the first-project block no longer runs pytest as expected"
first = first.replace(run_tests, "python3 -m pytest api_tests | tee pytest.out || [ $? -eq 1 ]\n")
for name, block in (("setup", blocks[0]), ("test", test), ("first-project", first)):
    open(f"{sys.argv[2]}/{name}-block.sh", "w", encoding="utf-8").write(block)
EOF

# A login shell's PATH on a stock machine, python3 being the one under test.
STOCK_PATH="$WORK/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
run_block() {  # folder, script[, a folder put first on PATH, as an activated environment does]
  (cd "$1" && env -u VIRTUAL_ENV -u PYTHON -u PYTHONPATH -u PYTHONHOME PATH="${3:+$3:}$STOCK_PATH" \
      bash -eo pipefail "$2")
}
say "python3 is $("$WORK/bin/python3" -c 'import sys; print(sys.executable, sys.version.split()[0])') (externally managed), $("$WORK/bin/python3" -m pip --version 2>/dev/null | cut -d' ' -f1-2 || echo 'no pip')"
say "README set-up block (set-up, activation, main job)"
start=$SECONDS
run_block "$WORK/clone" "$WORK/setup-block.sh"
say "set-up block passed in $((SECONDS - start)) s with $("$WORK/clone/.venv/bin/python" -m pip --version | cut -d' ' -f1-2) in .venv"
[ -x "$WORK/clone/.venv/bin/zorvat" ] || { echo "check_stock_python: no .venv/bin/zorvat" >&2; exit 1; }

say "README first project against the sample back end, with one failing test"
start=$SECONDS
PROJECT="$WORK/clone/examples/out/myproject"
VENV_PY="$WORK/clone/.venv/bin/python"
port=$("$VENV_PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$PROJECT"
(cd "$WORK/clone" && exec "$VENV_PY" scripts/make_sample_recording.py \
    --db examples/out/myproject/.zorvat/recordings.db --serve --port "$port" >"$WORK/serve.log" 2>&1) &
SERVER=$!
for _ in $(seq 1 300); do
  grep -q "^Serving the back end" "$WORK/serve.log" 2>/dev/null && break
  kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/serve.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "^Serving the back end" "$WORK/serve.log" || { echo "check_stock_python: the sample back end did not start" >&2; exit 1; }
# The failing test: a plain assert after the README's fixture, a recorded secret in its source
# and in its message, as people write them.
mkdir -p "$PROJECT/api_tests"
cat >"$PROJECT/api_tests/test_post_page_total.py" <<'EOF'
PAGE = "/admin-api/system/post/page"
LOGIN = {"username": "admin", "password": "admin123"}


def test_post_page_total(api_session, contract):
    resp = api_session.get(PAGE, params={"pageNo": 1, "pageSize": 10})
    total = resp.json()["data"]["total"]
    assert total == 99999, f"post count of {LOGIN}"
EOF
run_block "$PROJECT" "$WORK/first-project-block.sh" "$WORK/clone/.venv/bin" >"$WORK/first.log" 2>&1 \
  || { cat "$WORK/first.log" >&2; echo "check_stock_python: the first-project lines failed" >&2; exit 1; }
kill "$SERVER" && wait "$SERVER" 2>/dev/null || true
SERVER=""
"$VENV_PY" - "$PROJECT" <<'EOF' || { cat "$WORK/first.log" >&2; exit 1; }
import html, re, sys
from pathlib import Path

project = Path(sys.argv[1])
out = (project / "pytest.out").read_text(encoding="utf-8")
if not re.search(r"^=+ 1 failed, 1 passed", out, re.M):
    sys.exit("check_stock_python: pytest did not end with 1 failed, 1 passed:\n" + out)
[report] = sorted((project / ".zorvat").glob("report-run-*.html"))
page = report.read_text(encoding="utf-8")
cards = [html.unescape(c) for c in re.findall(r'<pre class="longrepr">(.*?)</pre>', page, re.S)]
if len(cards) != 1:
    sys.exit(f"check_stock_python: {report.name} has {len(cards)} failure cards, not 1")
card = cards[0]
wanted = [
    # pytest's repr of the fixture's value (its module named as the rootdir makes it)
    r"^api_session = <(api_tests\.)?conftest\.ApiSession object at 0x[0-9a-f]+>$",
    r"^E +AssertionError: post count of \{'username': 'admin', 'password': '\*\*\*'\}$",
    r"^E +assert \d+ == 99999$",
    r"test_post_page_total\.py:\d+: AssertionError$",
]
missing = [w for w in wanted if not re.search(w, card, re.M)]
if missing or "admin123" in page:
    sys.exit("check_stock_python: the failed test's card does not show its assertion, or shows a secret\n"
             f"  missing: {missing}\n  admin123 in the page: {'admin123' in page}\n--- card ---\n{card}")
print(f"== check_stock_python: the failed test's card in {report.name} shows its assertion, no secret")
EOF
say "first project passed in $((SECONDS - start)) s"

if [ $SUITE = 1 ]; then
  say "README test command"
  start=$SECONDS
  run_block "$WORK/clone" "$WORK/test-block.sh"
  say "test command passed in $((SECONDS - start)) s"
fi

dirty=$(git -C "$WORK/clone" status --porcelain --untracked-files=all)
if [ -n "$dirty" ]; then
  echo "check_stock_python: the commands left the clone changed:" >&2
  echo "$dirty" >&2
  exit 1
fi
say "stock python3: the README's road passes and leaves the clone clean"
