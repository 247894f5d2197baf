"""A recorded pytest run against a plain one.

A real pytest project is made in a temporary folder: its conftest.py is the
package's runtime template, its env.yaml points at a loopback back end, and
--tests tests (default 2,000) each send --calls calls (default 5) through
the `api_session` fixture. The project is run three ways, in one run of this
benchmark, each way once per round with the order rotated between rounds:

- plain:     `record.enabled: false`, so Zorvat's recorder is never loaded;
- recording: `record.enabled: true`, the report left out (a plugin hides the
             report module, as a Zorvat without it would be);
- report:    `record.enabled: true` with the report rendered at the end.

Each run is a pytest process of its own; its wall time and CPU time (user +
system, from the child's resource usage) are taken. The three runs of a round
follow each other within seconds, so their ratios see the same load on the
machine, while the load drifts between rounds (a shared machine's runs of one
way differ by 10% and more): the goal is judged on the median over the rounds
of each round's ratio. The ratio of the medians over the rounds is printed
too. Goal: recording costs at most 1.05x the plain run. The report's time is
printed as measured. Every recorded run is checked to have stored all its
calls and test phases.

    python bench/bench_pytest_run.py [--tests 2000] [--calls 5] [--rounds 5]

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
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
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


def run(root: Path, port: int, way: str, package_env: dict[str, str]) -> tuple[float, float]:
    set_recording(root, port, way != "plain")
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **package_env)
    if way == "recording":
        cmd[3:3] = ["-p", "bench_no_report"]
        env["PYTHONPATH"] = os.pathsep.join(p for p in [str(root / "plugins"), env.get("PYTHONPATH", "")] if p)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"the {way} run failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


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
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    ports: multiprocessing.Queue = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(ports,), daemon=True)
    server.start()
    port = ports.get()
    ways = ["plain", "recording", "report"]
    times: dict[str, list[tuple[float, float]]] = {w: [] for w in ways}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        make_project(root, port, args.tests, args.calls)
        package_env = installed_copy(root)
        run(root, port, "plain", package_env)  # warm the files, the imports and the back end
        run(root, port, "report", package_env)
        for p in (root / ".zorvat").glob("report-*.html"):
            p.unlink()
        for r in range(args.rounds):
            for way in ways[r % 3:] + ways[:r % 3]:
                times[way].append(run(root, port, way, package_env))
                if way != "plain":
                    check_last_run(root, args.tests, args.calls, way == "report")
        if package_env:
            print("package:            a copy of the built package laid out as installed")
    server.terminate()

    def med(way, i):
        return statistics.median(t[i] for t in times[way])

    def paired(way, i):
        return [t[i] / p[i] for t, p in zip(times[way], times["plain"])]

    print(f"project:            {args.tests} tests x {args.calls} calls, {args.rounds} rounds")
    for way in ways:
        print(f"{way + ':':<19} wall {med(way, 0):7.2f} s   cpu {med(way, 1):7.2f} s   (medians)")
    for way in ways[1:]:
        wall, cpu = statistics.median(paired(way, 0)), statistics.median(paired(way, 1))
        goal = f"  (goal <= 1.05: {'met' if wall <= 1.05 else 'NOT met'})" if way == "recording" else ""
        print(f"{way + '/plain:':<19} wall {wall:7.3f}x   cpu {cpu:7.3f}x   (median of the rounds' ratios){goal}")
    for way in ways[1:]:
        print(f"{way + '/plain:':<19} wall {med(way, 0) / med('plain', 0):7.3f}x   "
              f"cpu {med(way, 1) / med('plain', 1):7.3f}x   (ratio of the medians)")
    print("recording/plain per round (wall): " + ", ".join(f"{x:.3f}" for x in paired("recording", 0)))
    print("recording/plain per round (cpu):  " + ", ".join(f"{x:.3f}" for x in paired("recording", 1)))


if __name__ == "__main__":
    main()
