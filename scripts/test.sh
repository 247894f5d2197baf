#!/usr/bin/env bash
# Installs everything and runs the whole test suite, with the interpreter the
# set-up installed into (scripts/python-env.sh): the set-up (its options, such as
# --dev, passed on), then the tools only the tests need (zorvat_test_tools), then
# pytest in a temporary directory of its own, which must be empty when the
# suite ends: every test removes what it makes.
set -euo pipefail
cd "$(dirname "$0")/.."
# A Ctrl+C (the terminal's SIGINT reaches this script, the set-up, pip and
# pytest alike) ends the command with one line and status 130, as the commands
# end, once the step that runs has stopped: never "the suite failed (status 2)",
# pytest's status for an interrupted run (C65). The set-up leaves the line to it.
scratch=""
trap 'trap - INT; echo "test: interrupted${scratch:+ (temporary files kept in $scratch)}" >&2; exit 130' INT
ZORVAT_INTERRUPT_SAID_BY=test scripts/setup.sh "$@"
. scripts/python-env.sh
ZORVAT_SAY=test
PY=$(zorvat_python)
echo "test: tools of the test suite"
zorvat_test_tools "$PY"
if [ "$PY" = "$PWD/$ZORVAT_VENV/bin/python" ]; then
  # The clone's own environment: its console scripts (zorvat, ...) first on PATH.
  . "$ZORVAT_VENV/bin/activate"
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvat-test-tmp.XXXXXX")
echo "test: running the suite (temporary files in $scratch)"
status=0
TMPDIR=$scratch "$PY" -m pytest -q tests || status=$?
if [ $status -ne 0 ]; then
  echo "test: the suite failed (status $status); its temporary files are kept in $scratch" >&2
  exit $status
fi
left=$(ls -A "$scratch")
if [ -n "$left" ]; then
  echo "test: the suite passed but left files in its temporary directory $scratch:" >&2
  ls -lA "$scratch" >&2
  exit 1
fi
rmdir "$scratch"  # quietly: pytest's summary stays the last line
