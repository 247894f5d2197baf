"""A recorded pytest run against a plain one.

A real pytest project is made in a temporary folder: its conftest.py is the
package's runtime template, its env.yaml points at a loopback back end, and
--tests tests (default 2,000) each send --calls calls (default 5) through
the `api_session` fixture. The project is run three ways:

- plain:     `record.enabled: false`, so Zorvat's recorder is never loaded;
- recording: `record.enabled: true`, the report left out (a plugin hides the
             report module, as a Zorvat without it would be);
- report:    `record.enabled: true` with the report rendered at the end.

Each run is a pytest process of its own. The two sides of a ratio run at the
same time, each in its own copy of the project against its own back end
process: a shared machine's load drifts by 10% and more within seconds, and
runs one after the other see different loads, while runs side by side see the
same. A round runs plain beside recording, then plain beside report; the
copies and back ends swap sides every round. Each run's wall time and CPU
time (user + system, from its own resource usage) are taken; each round's
ratio compares the two runs of one pair, and the goal is judged on the median
over the rounds. Goal: recording costs at most 1.05x the plain run, in wall
time and in CPU time (the processor time the run uses, the recorder's own
thread included, which a busy machine's wall time can hide). The
report's time is printed as measured. Every recorded run is checked to have
stored all its calls and test phases.

    python bench/bench_pytest_run.py [--tests 2000] [--calls 5] [--rounds 7]

The back end is Python's http.server (HTTP/1.1, keep-alive, Nagle off) in a
process of its own, answering a 700-byte JSON page. From a development
(editable) install, whose every import first asks the build whether it is up
to date (most of a second), the pytest runs use a copy of the built package
laid out as an installed one, so the figures are those of a user's install.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import importlib.util
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from importlib import resources
from pathlib import Path

from loopback import serve


TEST_FILE = '''\
import pytest


@pytest.mark.parametrize("n", range({per_file}))
def test_user_page(api_session, n):
    for i in range({calls}):
        resp = api_session.get("/admin-api/system/user/page", params={{"pageNo": i + 1, "pageSize": 10}})
        assert resp.status_code == 200
'''

# A plugin that makes the report module unimportable: the runtime then skips the report.
NO_REPORT = '''\
import sys
sys.modules["zorvat.analyzer.quorley"] = None
'''


def installed_copy(dest: Path) -> dict[str, str]:
    """The environment that makes pytest import a copy of the built package
    laid out as an installed one; empty for a regular install."""
    import zorvat

    py_dir = Path(zorvat.__file__).resolve().parent
    so_dir = Path(importlib.util.find_spec("zorvat.libzorvat_core").origin).resolve().parent
    if py_dir == so_dir:
        return {}
    tree = dest / "site" / "zorvat"
    shutil.copytree(py_dir, tree, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(so_dir, tree, dirs_exist_ok=True)
    # <build>/install/platlib/zorvat: the editable finder steps aside for this build.
    return {"PYTHONPATH": str(dest / "site"), "SKBUILD_EDITABLE_SKIP": str(so_dir.parents[2])}


def make_project(root: Path, port: int, tests: int, calls: int) -> None:
    tdir = root / "tests"
    tdir.mkdir(parents=True)
    template = resources.files("zorvat.templates").joinpath("conftest.py").read_text(encoding="utf-8")
    (tdir / "conftest.py").write_text(template, encoding="utf-8")
    files = 20
    for f in range(files):
        per_file = tests // files + (1 if f < tests % files else 0)
        (tdir / f"test_api_{f:02d}.py").write_text(TEST_FILE.format(per_file=per_file, calls=calls))
    (root / "plugins").mkdir()
    (root / "plugins" / "bench_no_report.py").write_text(NO_REPORT)
    set_recording(root, port, False)


def set_recording(root: Path, port: int, enabled: bool) -> None:
    (root / "tests" / "env.yaml").write_text(
        f'base_url: "http://127.0.0.1:{port}"\nauth:\n  type: none\n'
        f"record:\n  enabled: {'true' if enabled else 'false'}\n", encoding="utf-8")


def start(root: Path, port: int, way: str, package_env: dict[str, str]) -> tuple[subprocess.Popen, float]:
    set_recording(root, port, way != "plain")
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **package_env)
    if way == "recording":
        cmd[3:3] = ["-p", "bench_no_report"]
        env["PYTHONPATH"] = os.pathsep.join(p for p in [str(root / "plugins"), env.get("PYTHONPATH", "")] if p)
    proc = subprocess.Popen(cmd, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc, time.perf_counter()


def run_side_by_side(sides: list[tuple[Path, int, str]], package_env: dict[str, str]) -> dict[str, tuple[float, float]]:
    """Runs each (project, port, way) at once; each way's wall time and CPU time."""
    started = {way: (start(root, port, way, package_env), way) for root, port, way in sides}
    out: dict[str, tuple[float, float]] = {}
    waiting = {proc.pid: (proc, t0, way) for (proc, t0), way in started.values()}
    # Each pipe is read by a thread of its own, so that no run blocks on a full pipe.
    outputs: dict[int, bytes] = {}
    readers = [threading.Thread(target=lambda p=proc: outputs.__setitem__(p.pid, p.stdout.read()))
               for proc, _, _ in waiting.values()]
    for t in readers:
        t.start()
    while waiting:
        pid, status, usage = os.wait4(-1, 0)
        if pid not in waiting:
            continue
        proc, t0, way = waiting.pop(pid)
        wall = time.perf_counter() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        out[way] = (wall, usage.ru_utime + usage.ru_stime)
        if proc.returncode != 0:
            for t in readers:
                t.join()
            raise SystemExit(f"the {way} run failed:\n{outputs.get(pid, b'').decode(errors='replace')[-3000:]}")
    for t in readers:
        t.join()
    return out


def check_last_run(root: Path, tests: int, calls: int, report: bool) -> None:
    db = root / ".zorvat" / "recordings.db"
    with sqlite3.connect(db) as conn:
        (sid,) = conn.execute("SELECT max(id) FROM sessions").fetchone()
        (n_calls,) = conn.execute("SELECT count(*) FROM api_calls WHERE session_id = ?", (sid,)).fetchone()
        (n_phases,) = conn.execute("SELECT count(*) FROM test_outcomes WHERE session_id = ?", (sid,)).fetchone()
    assert (n_calls, n_phases) == (tests * calls, tests * 3), (n_calls, n_phases)
    reports = list((root / ".zorvat").glob("report-*.html"))
    assert bool(reports) == report, reports
    for p in reports:
        p.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=2000)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    servers, ports = [], []
    for _ in range(2):
        queue: multiprocessing.Queue = multiprocessing.Queue()
        server = multiprocessing.Process(target=serve, args=(queue,), daemon=True)
        server.start()
        servers.append(server)
        ports.append(queue.get())
    ways = ["plain", "recording", "report"]
    times: dict[str, list[tuple[float, float]]] = {w: [] for w in ways}
    pairs: dict[str, list[float]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        roots = [Path(tmp) / "a", Path(tmp) / "b"]
        for root, port in zip(roots, ports):
            make_project(root, port, args.tests, args.calls)
        package_env = installed_copy(Path(tmp))
        # Warm the files, the imports and the back ends.
        run_side_by_side([(roots[0], ports[0], "plain"), (roots[1], ports[1], "report")], package_env)
        for root in roots:
            for p in (root / ".zorvat").glob("report-*.html"):
                p.unlink()
        for r in range(args.rounds):
            for way in ways[1:]:
                a, b = (0, 1) if r % 2 == 0 else (1, 0)
                got = run_side_by_side([(roots[a], ports[a], "plain"), (roots[b], ports[b], way)], package_env)
                check_last_run(roots[b], args.tests, args.calls, way == "report")
                times["plain"].append(got["plain"])
                times[way].append(got[way])
                for i, kind in enumerate(("wall", "cpu")):
                    pairs.setdefault(f"{way} {kind}", []).append(got[way][i] / got["plain"][i])
                # What the recording adds per call, in microseconds of CPU (test phases and start-up included).
                pairs.setdefault(f"{way} us", []).append((got[way][1] - got["plain"][1]) / (args.tests * args.calls) * 1e6)
        if package_env:
            print("package:            a copy of the built package laid out as installed")
    for server in servers:
        server.terminate()

    def med(way, i):
        return statistics.median(t[i] for t in times[way])

    print(f"project:            {args.tests} tests x {args.calls} calls, {args.rounds} rounds, "
          "each ratio's two runs side by side")
    for way in ways:
        print(f"{way + ':':<19} wall {med(way, 0):7.2f} s   cpu {med(way, 1):7.2f} s   (medians)")
    for way in ways[1:]:
        walls, cpus = pairs[f"{way} wall"], pairs[f"{way} cpu"]
        wall, cpu = statistics.median(walls), statistics.median(cpus)
        goal = ""
        if way == "recording":
            goal = f"  (goal <= 1.05 in both: {'met' if max(wall, cpu) <= 1.05 else 'NOT met'})"
        print(f"{way + '/plain:':<19} wall {wall:7.3f}x ({min(walls):.3f}-{max(walls):.3f})   "
              f"cpu {cpu:7.3f}x ({min(cpus):.3f}-{max(cpus):.3f})   (median of the rounds' ratios, their range){goal}")
    for way in ways[1:]:
        us = pairs[f"{way} us"]
        print(f"{way + ' cpu/call:':<19} {statistics.median(us):+7.1f} us ({min(us):+.1f} to {max(us):+.1f})   "
              "(what it adds to each call, test phases and start-up included; median of the rounds)")
    for kind in ("wall", "cpu"):
        print(f"recording/plain per round ({kind}): " + ", ".join(f"{x:.3f}" for x in pairs[f"recording {kind}"]))


if __name__ == "__main__":
    main()
