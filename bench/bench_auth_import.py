"""`zorvat auth-import` of very large pastes: time and peak memory against the
input size, at two sizes of each shape, so that both the cost per input byte
and how it grows show in one run.

Each run is `zorvat auth-import --curl-file PASTE --output OUT` in a child
process started by a small launcher (bench/peak_memory.py): the seconds are the
child's wall time measured by the launcher around the child alone, the memory
its own ru_maxrss less that of a child that only loads the module.

Each shape is also imported into an existing env.local.yaml that holds keys of
the user's own (the merge path, which keeps them with their text), beside the
fresh file.

Usage: python bench/bench_auth_import.py [small_mb [large_mb [shape,shape...]]]   (default 2.5 and 10, all)
Goals: peak memory at most a few times the input; time linear in the input
(the large/small time ratio near the size ratio); the merge path's peak within
1.3 times the fresh file's, its time linear too.
"""

from __future__ import annotations

import os
import random
import string
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak_memory import mib, start_kib  # noqa: E402

# The launcher of peak_memory, timing the child as well: exit code, ru_maxrss (KiB), seconds.
_LAUNCHER = """
import os, subprocess, sys, time
t0 = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss, time.perf_counter() - t0)
"""
_RUN = "import sys; from zorvat.cli import main; main(sys.argv[1:])"


def paste(shape: str, size: int) -> str:
    """A pasted request of about `size` bytes."""
    rng = random.Random(size)
    url = "curl 'https://h.example/admin-api/orders?page=1' "
    if shape == "header lines":  # a browser copy with very many headers, one per line
        return url + "\\\n" + "".join(f"  -H 'x-h{i}: {'v' * 60}' \\\n" for i in range(size // 72)) + "  --compressed\n"
    if shape == "one line":  # the same on one line
        return url + " ".join(f"-H 'x{i}: v{i}'" for i in range(size // 16)) + "\n"
    if shape == "joined flags":  # words of one-letter options curl reads one by one
        return url + " ".join("-sSL" for _ in range(size // 5)) + " -H 'Authorization: Bearer t'\n"
    if shape == "cookie":  # one huge -b string
        return url + "-b '" + "; ".join(f"c{i}={'v' * 40}" for i in range(size // 46)) + "'\n"
    if shape == "tiny cookies":  # one -b string of very many short cookies
        return url + "-b '" + "; ".join(f"c{i}=1" for i in range(size // 10)) + "'\n"
    if shape == "value":  # one huge header value
        value = "".join(rng.choices(string.ascii_letters + string.digits + " .-_=/", k=size))
        return url + "-H 'X-Data: " + value + "'\n"
    if shape == "unicode value":  # the same with letters past ASCII, which the YAML writer reads as code points
        value = "".join(rng.choices(string.ascii_letters + string.digits + " .-_=/" + "éüñ中文", k=size))
        return url + "-H 'X-Data: " + value.encode("utf-8")[:size].decode("utf-8", "ignore") + "'\n"
    if shape == "cmd copy":  # a command-prompt copy: ^" quotes, ^ line ends, CR LF
        return 'curl ^"https://h.example/x^" ^\r\n' + "".join(
            f'  -H ^"x-h{i}: {"v" * 60}^" ^\r\n' for i in range(size // 72)) + "  --compressed\r\n"
    if shape == "raw request":
        return "GET /x HTTP/1.1\nHost: h.example\n" + "".join(f"x-h{i}: {'v' * 60}\n" for i in range(size // 70))
    raise ValueError(shape)


SHAPES = ["header lines", "one line", "joined flags", "cookie", "tiny cookies", "value", "unicode value", "cmd copy", "raw request"]


# An env.local.yaml holding keys of the user's own, as docs/FORMATS.md tells users
# to keep there: the import keeps them and their text (the merge path).
EXISTING = ("# settings of my own\nverify_ssl: false\ntimeout: 30\n"
            "auth:\n  accounts:\n    - {role: admin, username: admin}\n  type: manual_session\n"
            "  cookies: {SESSION: old}\n")


def run(folder: str, text: str, existing: str | None = None) -> tuple[float, int]:
    """Seconds and peak KiB of one import of `text`, into a fresh file or into
    an env.local.yaml holding `existing`."""
    source = os.path.join(folder, "paste.txt")
    with open(source, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    out = os.path.join(folder, "api_tests", "env.local.yaml")
    if os.path.exists(out):
        os.remove(out)
    if existing is not None:
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "w", encoding="utf-8") as f:
            f.write(existing)
    argv = [sys.executable, "-c", _RUN, "auth-import", "--curl-file", source, "--output", out]
    done = subprocess.run([sys.executable, "-c", _LAUNCHER, *argv], capture_output=True, text=True, check=True)
    code, peak, seconds = done.stdout.split()
    if int(code) != 0:
        raise RuntimeError(f"auth-import failed ({code})")
    return float(seconds), int(peak)


def main() -> None:
    small = int(float(sys.argv[1] if len(sys.argv) > 1 else 2.5) * 1e6)
    large = int(float(sys.argv[2] if len(sys.argv) > 2 else 10) * 1e6)
    base = start_kib("zorvat.analyzer.drovik")
    print(f"interpreter with the module loaded: {mib(base):.1f} MiB")
    print(f"{'shape':14} {'input MB':>9} {'seconds':>8} {'peak MiB':>9} {'peak/input':>10}")
    shapes = SHAPES if len(sys.argv) <= 3 else sys.argv[3].split(",")
    with tempfile.TemporaryDirectory(prefix="bench-auth-import-") as folder:
        for shape in shapes:
            rows = []
            for size in (small, large):
                text = paste(shape, size)
                n = len(text.encode("utf-8"))
                seconds, peak = run(folder, text)
                added = max(peak - base, 0) * 1024
                rows.append((n, seconds, added))
                print(f"{shape:14} {n / 1e6:9.1f} {seconds:8.2f} {added / 2**20:9.1f} {added / n:10.2f}")
            (n1, t1, _), (n2, t2, fresh_large) = rows
            print(f"{'':14} time ratio {t2 / t1:.2f} for a size ratio of {n2 / n1:.2f}")
            # The merge path, into a file with keys of the user's own, beside the fresh file.
            merge = []
            for size in (small, large):
                text = paste(shape, size)
                n = len(text.encode("utf-8"))
                seconds, peak = run(folder, text, EXISTING)
                added = max(peak - base, 0) * 1024
                merge.append((n, seconds, added))
                print(f"{'  merge':14} {n / 1e6:9.1f} {seconds:8.2f} {added / 2**20:9.1f} {added / n:10.2f}")
            (m1, u1, _), (m2, u2, merge_large) = merge
            print(f"{'':14} merge time ratio {u2 / u1:.2f} for a size ratio of {m2 / m1:.2f}; "
                  f"merge/fresh peak {merge_large / max(fresh_large, 1):.2f} (goal at most 1.30), "
                  f"time {u2 / t2:.2f}")


if __name__ == "__main__":
    main()
