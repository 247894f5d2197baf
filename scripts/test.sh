#!/usr/bin/env bash
# Installs everything and runs the whole test suite, with the interpreter the
# set-up installed into (scripts/python-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "$@"
. scripts/python-env.sh
PY=$(zorvat_python)
if [ "$PY" = "$PWD/$ZORVAT_VENV/bin/python" ]; then
  # The clone's own environment: its console scripts (zorvat, ...) first on PATH.
  . "$ZORVAT_VENV/bin/activate"
fi
"$PY" -m pytest -q tests
