#!/usr/bin/env bash
# The README's set-up and test commands as a newcomer runs them on a stock
# Debian or Ubuntu: in a fresh clone of this repository's last commit, with
# python3 being the distribution's externally managed interpreter and no
# virtual environment active. A full build and the whole suite: minutes.
#
#   scripts/check_stock_python.sh [PYTHON]    default /usr/bin/python3
#
# Checks that the set-up makes and uses the clone's own environment (.venv),
# that the README's set-up block (set-up, activation, the main job) and test
# command pass, and that they leave the clone clean. Run as root or with sudo
# (the set-up installs missing Debian packages). The clone is removed at the
# end unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
PYTHON_UNDER_TEST=${1:-/usr/bin/python3}

if ! "$PYTHON_UNDER_TEST" -c 'import os, sys, sysconfig
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(
    os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)' 2>/dev/null; then
  echo "check_stock_python: $PYTHON_UNDER_TEST is not an externally managed interpreter; nothing to check" >&2
  exit 2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvat-stock.XXXXXX")
cleanup() { [ "${KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT
git clone -q "$REPO" "$WORK/clone"
mkdir "$WORK/bin"
ln -s "$(realpath "$PYTHON_UNDER_TEST")" "$WORK/bin/python3"

# The README's blocks, as written: the first shell block under "## Set-up", and
# the block that is the test command.
"$PYTHON_UNDER_TEST" - "$WORK/clone/README.md" "$WORK" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
setup = text[text.index("## Set-up"):]
blocks = re.findall(r"^```sh\n(.*?)^```$", setup, re.M | re.S)
test = next(b for b in blocks if b.strip() == "scripts/test.sh")
open(sys.argv[2] + "/setup-block.sh", "w", encoding="utf-8").write(blocks[0])
open(sys.argv[2] + "/test-block.sh", "w", encoding="utf-8").write(test)
EOF

# A login shell's PATH on a stock machine, python3 being the one under test.
run_block() {
  (cd "$WORK/clone" && env -u VIRTUAL_ENV -u PYTHON -u PYTHONPATH -u PYTHONHOME \
      PATH="$WORK/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
      bash -e "$1")
}
echo "== python3: $("$WORK/bin/python3" -c 'import sys; print(sys.executable, sys.version.split()[0])') (externally managed)"
echo "== README set-up block"
start=$SECONDS
run_block "$WORK/setup-block.sh"
echo "== set-up block passed in $((SECONDS - start)) s"
[ -x "$WORK/clone/.venv/bin/zorvat" ] || { echo "check_stock_python: no .venv/bin/zorvat" >&2; exit 1; }

echo "== README test command"
start=$SECONDS
run_block "$WORK/test-block.sh"
echo "== test command passed in $((SECONDS - start)) s"

dirty=$(git -C "$WORK/clone" status --porcelain --untracked-files=all)
if [ -n "$dirty" ]; then
  echo "check_stock_python: the commands left the clone changed:" >&2
  echo "$dirty" >&2
  exit 1
fi
echo "== stock python3: README set-up and test command pass; the clone is clean"
