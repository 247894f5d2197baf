#!/usr/bin/env bash
# Installs what the build needs (Debian packages, skipping those present), then
# Zorvat itself, into the interpreter scripts/python-env.sh chooses: python3 (or
# $PYTHON, or the active virtual environment) as it is, or the clone's own
# environment .venv when python3 is the distribution's externally managed one.
#   scripts/setup.sh          regular install (pip install .): what the commands and
#                             a generated test project need, no test tools; skipped
#                             when the installed Zorvat was built from this source
#   scripts/setup.sh --dev    editable install for development (build/dev,
#                             RelWithDebInfo; run it again after a change), links
#                             build/dev/compile_commands.json for editors, and adds
#                             the test tools (zorvat_test_tools)
# Each step is announced, and the build shows its progress (the compiler's
# [n/total] lines); pip's whole output goes to build/setup.log.
set -euo pipefail
cd "$(dirname "$0")/.."
# A Ctrl+C (the terminal's SIGINT reaches this script, apt-get, pip and the
# build alike) ends the set-up with one line and status 130 once the running
# step has stopped, never as a failed step with its log (C65); under the test
# command, that one says it.
trap 'trap - INT; [ -n "${ZORVAT_INTERRUPT_SAID_BY:-}" ] || echo "setup: interrupted" >&2; exit 130' INT
. scripts/python-env.sh

DEV=0
[ "${1:-}" = "--dev" ] && DEV=1
STEPS=3
[ $DEV = 1 ] && STEPS=4
started=$SECONDS
mkdir -p build
: >build/setup.log
step() { echo "setup: [$1/$STEPS] $2"; }

PACKAGES=(g++ cmake ninja-build pkg-config libpcre2-dev libicu-dev libsqlite3-dev libyaml-dev
          rapidjson-dev libcurl4-openssl-dev libfmt-dev ccache)
step 1 "system packages for the build"
zorvat_apt_ensure "${PACKAGES[@]}"

step 2 "Python environment"
PY=$(zorvat_python --make)
echo "setup:   $PY ($("$PY" -c 'import sys; print(sys.version.split()[0])'))"

if [ $DEV = 1 ]; then
  step 3 "build tools (scikit-build-core, nanobind, ninja, cmake)"
  zorvat_pip "$PY" "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
  step 4 "building Zorvat's C++ and installing it for development (build/dev; a first build takes minutes)"
  zorvat_pip "$PY" --no-build-isolation -e ".[test]" \
    --config-settings=editable.rebuild=true --config-settings=editable.verbose=false --config-settings=build-dir=build/dev --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON
  ln -sfn build/dev/compile_commands.json compile_commands.json
  # A developer runs the tests: their Debian peers too (the Python ones came
  # with the [test] extra above).
  zorvat_test_tools "$PY" --system-only
else
  # The test command runs the set-up again: a package built from the same
  # source is not built and installed a second time (pip would build it anew,
  # in a new isolated build environment). CI's clean clone builds once (C41).
  source_id=$(zorvat_source_id "${PACKAGES[@]}")
  if [ "$(zorvat_installed_source_id "$PY")" = "$source_id" ]; then
    step 3 "Zorvat is installed from this very source already (source ${source_id:0:12}); nothing to build"
  else
    step 3 "building Zorvat's C++ and installing it (a first build takes minutes)"
    zorvat_pip "$PY" . "--config-settings=cmake.define.ZORVAT_SOURCE_ID=$source_id"
  fi
fi
echo "setup: done in $((SECONDS - started)) s"
if [ "$PY" = "$PWD/$ZORVAT_VENV/bin/python" ]; then
  echo "setup: zorvat is installed in $PWD/$ZORVAT_VENV (python3 is externally managed); in a new shell, use it with: . $PWD/$ZORVAT_VENV/bin/activate"
fi
