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

# What the scripts print starts with their name ("setup:", "test:").
ZORVAT_SAY=${ZORVAT_SAY:-setup}

# Installs those of the Debian packages $@ that are missing, saying which.
zorvat_apt_ensure() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    if [ $# -eq 1 ]; then echo "$ZORVAT_SAY:   $1 present"; else echo "$ZORVAT_SAY:   all $# present"; fi
    return 0
  fi
  echo "$ZORVAT_SAY:   installing ${missing[*]}"
  zorvat_apt_install "${missing[@]}"
}

# awk reading its input line by line, so that each line it prints is on the
# screen as the build writes it (C26). mawk, Debian's default awk, reads a pipe
# in blocks of several kilobytes and held the progress lines back for up to a
# third of a build: -W interactive makes it read line by line (C42).
zorvat_line_awk() {
  case "$(awk -W version 2>/dev/null)" in
    mawk*) awk -W interactive "$@" ;;
    *) awk "$@" ;;
  esac
}

# `pip install -v ARGS` with the interpreter $1. Its whole output goes to
# build/setup.log; shown are its steps (what it collects and installs,
# scikit-build-core's stages) and the build's progress (ninja's [n/total]
# lines, a compile each), so a build of minutes is seen to move. On failure the
# log's last lines are shown.
zorvat_pip() {
  local py=$1 status=0 log=build/setup.log
  shift
  mkdir -p build
  echo "== $ZORVAT_SAY: pip install $*" >>"$log"
  # pip's status travels as the last line, so that the filter ends with it
  # whatever the caller's pipefail.
  { "$py" -m pip install -v "$@" 2>&1 && echo "zorvat-pip-status 0" || echo "zorvat-pip-status $?"; } \
    | tee -a "$log" | zorvat_line_awk -v say="$ZORVAT_SAY" '
    { sub(/\r$/, "") }
    /^zorvat-pip-status [0-9]+$/ { status = $2; next }
    /^ *\[[0-9]+\/[0-9]+\] / {
      line = $0; sub(/^ +/, "", line)
      sub(/Building CXX object CMakeFiles\/[^ ]*\.dir\//, "compiling ", line)
      sub(/\.o$/, "", line)
      print say ":   " line; fflush(); next
    }
    /^ *\*\*\* / { line = $0; sub(/^ *\*\*\* /, "", line); print say ":   " line; fflush(); next }
    /^(Collecting|Building wheels for|Installing collected packages|Successfully installed) / {
      print say ":   " $0; fflush(); next
    }
    /: (fatal )?error: |^ERROR: / { print say ":   " $0; fflush() }
    END { exit status }
  ' || status=$?
  if [ $status -ne 0 ]; then
    echo "$ZORVAT_SAY: pip install failed (status $status); its last lines (all of it in $PWD/$log):" >&2
    grep -v -e "^ *WARNING: Location " -e "^zorvat-pip-status " "$log" | tail -n 30 >&2
    return $status
  fi
}

# What a regular install is built from, as one hash: the files that go into
# the wheel (the build files, src/, bindings/, python/, README.md for its
# metadata) and the versions of the Debian packages $@ it is built against.
# The build writes it into the package (_source_id, CMakeLists.txt), so that
# the set-up can tell an installed package built from this very source.
zorvat_source_id() {
  {
    find CMakeLists.txt pyproject.toml README.md cmake src bindings python -type f \
        ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
    dpkg-query -W -f='${Package} ${Version}\n' "$@" 2>/dev/null || true
  } | sha256sum | cut -c1-64
}

# The source id of the Zorvat installed for the interpreter $1 (nothing when
# none is installed, it has none, as an editable install, or its native part
# does not load).
zorvat_installed_source_id() {
  "$1" -c 'import importlib.util, pathlib
spec = importlib.util.find_spec("zorvat")
stamp = pathlib.Path(spec.origin).parent / "_source_id"
import zorvat._value  # the native modules load with the libraries now installed
print(stamp.read_text(encoding="ascii").strip())' 2>/dev/null || true
}

# The tools the test suite needs besides Zorvat, into the interpreter $1: the
# Python ones of the [test] extra (pyproject.toml; Zorvat itself is not
# rebuilt), and the Debian peers: a headless browser for the HTML run report,
# universal-ctags beside the Java scanners (their benchmarks), clang's
# libFuzzer for the request-text parsers (the compiler-rt package of the
# installed clang's version), and the C library's locale sources (the tests
# make a decimal-comma locale from them in a folder of their own). With
# --system-only, the Debian peers alone.
zorvat_test_tools() {
  local py=$1
  echo "$ZORVAT_SAY:   Debian peers of the tests"
  zorvat_apt_ensure chromium chromium-driver universal-ctags clang locales curl
  # libFuzzer comes with the compiler-rt package of clang's own version (14 on
  # Debian 12, 18 on Ubuntu 24.04): the one of the clang installed.
  local clang_major
  clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
  [ -n "$clang_major" ] && zorvat_apt_ensure "libclang-rt-$clang_major-dev"
  [ "${2:-}" = "--system-only" ] && return 0
  local extra
  extra=$("$py" -c 'import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))')
  echo "$ZORVAT_SAY:   Python test tools: $(echo $extra)"
  local -a reqs
  mapfile -t reqs <<<"$extra"
  zorvat_pip "$py" "${reqs[@]}"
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
