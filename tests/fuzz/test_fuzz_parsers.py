"""The short fuzz run of the auth-import parsers (curl command, raw HTTP request) and of
the header gate over every input form.

Runs tests/fuzz/run.sh for ZORVAT_FUZZ_SECONDS per target (default 20; 0 turns
the run off) when clang with libFuzzer is on the machine; a longer run is the
same script started by hand."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SECONDS = int(os.environ.get("ZORVAT_FUZZ_SECONDS", "20"))


def _libfuzzer_missing(tmp_path):
    """Why the fuzz targets cannot be built here, or None when they can."""
    cxx = os.environ.get("CXX", "clang++")
    if shutil.which(cxx) is None:
        return f"{cxx} not found: the fuzz targets need clang with libFuzzer"
    if shutil.which("pkg-config") is None:
        return "pkg-config not found"
    probe = tmp_path / "probe.cpp"
    probe.write_text('#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput'
                     "(const std::uint8_t*, std::size_t) { return 0; }\n")
    result = subprocess.run([cxx, "-fsanitize=fuzzer,address,undefined", str(probe), "-o", str(tmp_path / "probe")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return f"{cxx} cannot build a libFuzzer target: " + (result.stderr.strip().splitlines() or ["?"])[-1]
    return None


def test_short_fuzz_run(tmp_path):
    if SECONDS <= 0:
        pytest.skip("fuzz run turned off (ZORVAT_FUZZ_SECONDS=0)")
    reason = _libfuzzer_missing(tmp_path)
    if reason:
        pytest.skip(reason)
    build = tmp_path / "fuzz"
    result = subprocess.run([str(HERE / "run.sh"), str(SECONDS)], capture_output=True, text=True,
                            env={**os.environ, "FUZZ_BUILD_DIR": str(build)}, timeout=SECONDS * 2 + 600)
    findings = sorted(p.name for p in build.glob("*") if p.name.startswith(("crash-", "timeout-", "oom-", "leak-")))
    assert result.returncode == 0, f"fuzzing found {findings}:\n{result.stderr[-4000:]}"
    assert result.stdout.count("Done ") == 3, result.stdout
