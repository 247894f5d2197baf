# The interpreter that scripts/setup.sh installs Zorvat into and scripts/test.sh
# tests with. Sourced by both (bash), from the clone's top folder:
#   $PYTHON set                     that interpreter, as it is
#   a virtual environment active    its python3, as it is ($VIRTUAL_ENV)
#   python3 externally managed      the clone's own environment .venv, made from it:
#     (PEP 668: the distribution's  pip refuses to install into such an interpreter
#      own Python on Debian/Ubuntu)
#   otherwise                       python3 itself (pyenv, a Python built from source)

ZORVAT_VENV=.venv

# Runs apt-get as root, or through sudo.
zorvat_apt_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@" \
    || { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@"; }
}

# Whether pip would refuse the interpreter $1 (the test pip itself makes: the
# marker file beside the standard library, outside a virtual environment).
zorvat_externally_managed() {
  "$1" -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)'
}

# Makes .venv from the interpreter $1 unless a working one is there. The
# distribution keeps venv's pip bootstrap in a package of its own
# (python3.X-venv): installed when the first try fails.
zorvat_make_venv() {
  local base=$1
  if [ -x "$ZORVAT_VENV/bin/python" ] && "$ZORVAT_VENV/bin/python" -m pip --version >/dev/null 2>&1; then
    return 0
  fi
  if ! "$base" -m venv --clear "$ZORVAT_VENV" >/dev/null 2>&1; then
    local version
    version=$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    echo "setup: python3 cannot make a virtual environment yet; installing python$version-venv" >&2
    zorvat_apt_install "python$version-venv"
    "$base" -m venv --clear "$ZORVAT_VENV"
  fi
}

# Prints the interpreter to use. With --make, also makes the clone's
# environment when it is the one to use.
zorvat_python() {
  local py=${PYTHON:-python3}
  if [ -n "${PYTHON:-}" ] || [ -n "${VIRTUAL_ENV:-}" ] || ! zorvat_externally_managed "$py"; then
    echo "$py"
    return 0
  fi
  if [ "${1:-}" = "--make" ]; then
    zorvat_make_venv "$py" >&2 || return 1
  fi
  echo "$PWD/$ZORVAT_VENV/bin/python"
}
