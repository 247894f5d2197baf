#!/usr/bin/env bash
# Installs what the build needs (Debian packages, skipping those present), then
# Zorvat itself with its test extras, into the interpreter scripts/python-env.sh
# chooses: python3 (or $PYTHON, or the active virtual environment) as it is, or
# the clone's own environment .venv when python3 is the distribution's
# externally managed one.
#   scripts/setup.sh          regular install (pip install .[test])
#   scripts/setup.sh --dev    editable install for development: rebuilds its C++ on
#                             import after a change (build/dev, RelWithDebInfo) and
#                             links build/dev/compile_commands.json for editors
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build pkg-config libpcre2-dev libicu-dev libsqlite3-dev libyaml-dev
          rapidjson-dev libcurl4-openssl-dev libfmt-dev ccache)
# Real peers of the tests and benchmarks: a headless browser for the HTML run
# report, universal-ctags beside the Java scanners, clang's libFuzzer for the
# request-text parsers.
PACKAGES+=(chromium chromium-driver universal-ctags clang libclang-rt-14-dev)
# The C library's locale sources: the tests make a decimal-comma locale from
# them in a folder of their own (localedef, no change to the system's locales).
PACKAGES+=(locales)
. scripts/python-env.sh
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  zorvat_apt_install "${missing[@]}"
fi

PY=$(zorvat_python --make)
if [ "${1:-}" = "--dev" ]; then
  "$PY" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
  "$PY" -m pip install -q --no-build-isolation -e ".[test]" \
    -Ceditable.rebuild=true -Ceditable.verbose=false -Cbuild-dir=build/dev -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON
  ln -sfn build/dev/compile_commands.json compile_commands.json
else
  "$PY" -m pip install -q ".[test]"
fi
if [ "$PY" = "$PWD/$ZORVAT_VENV/bin/python" ]; then
  echo "setup: zorvat is installed in $PWD/$ZORVAT_VENV (python3 is externally managed); in a new shell, use it with: . $PWD/$ZORVAT_VENV/bin/activate"
fi
