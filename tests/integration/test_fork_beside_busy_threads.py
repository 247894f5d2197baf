"""A process forked while its threads are busy inside every module's calls gives
children that do the work of every module and end: no lock of the package, nor
of a library it uses (SQLite's static mutexes, PCRE2's JIT allocator, ICU's
converter cache, libcurl's global init), is held in a child by a thread it does
not have (C58). The fork moments are random, drawn from a printed seed that
ZORVAT_TEST_SEED replays."""

import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

# The parent: threads loop over every long call of every module (module_calls.LONG)
# while the main thread forks at random moments; each child runs a call of each
# module's API (no command entry: those share a Python lock of the harness's)
# and ends 0, or 3 when a call failed. A child that has not ended within the
# deadline counts as hung and is killed. Prints "<hung> <failed> <forks>".
HARNESS = r"""
import os, random, signal, sys, threading, time, warnings
from pathlib import Path
import module_calls as mc

warnings.simplefilter("ignore")
work, forks, seed = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
table = mc._calls()
# The children read a copy no parent thread opens: a connection the parent had
# open at the fork shares SQLite's per-file state with the child's (SQLite's own
# rule: no database is used across a fork), which no fork handler can set right.
import shutil
shutil.copy(work / "recordings.db", work / "child-recordings.db")

def loop(fn):
    tag = mc.thread_tag()
    while True:
        mc.run_quietly(fn, work, tag)

for module, names in mc.LONG.items():
    for name in names:
        threading.Thread(target=loop, args=(table[module][name],), daemon=True).start()

from zorvat import _text
from zorvat.analyzer import brennic, frandle, plinvo, quorley, tessurm
from zorvat.analyzer.backend_enrich import gildrow, ostrel
from zorvat.common import trevane
from zorvat.recorder import db

def child():
    tag = mc.thread_tag()
    dbp = str(work / "child-recordings.db")
    # A fresh database: SQLite's open, its allocations and the file list.
    conn = db.init_db(str(mc._out(work, tag, "child.db")))
    db.create_session(conn, "child", role=None)
    conn.close()
    assert len(db.get_api_calls(db.init_db(dbp), 1)) == 41
    assert trevane.normalize_path_template(f"/api/items/{os.getpid()}/x") == "/api/items/{item_id}/x"
    assert _text.lower("ÀSS") == "àss"
    brennic.convert_to_analysis_json(dbp, session_id=1, target_call_id=2)
    tessurm.detect_login_chain(dbp, 1)
    frandle.detect_dependencies(dbp, 1)
    quorley.generate_report(dbp, 2, output_path=str(mc._out(work, tag, "r.html")))
    plinvo.export_cases(work / "api_tests", "csv", mc._out(work, tag, "cases.csv"))
    gildrow.build_gildrow(work / "java")
    list(ostrel.iter_java_files(work / "java"))
    return True

time.sleep(0.3)  # every thread inside its loop
children = []
for _ in range(forks):
    time.sleep(rnd.uniform(0, 0.03))
    pid = os.fork()
    if pid == 0:
        try:
            ok = child()
        except BaseException as exc:
            os.write(2, f"child: {exc!r}\n".encode())
            ok = False
        os._exit(0 if ok else 3)
    children.append(pid)
deadline = time.monotonic() + 60
hung = failed = 0
for pid in children:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += os.waitstatus_to_exitcode(status) != 0
            break
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.005)
# (the threads' command entries swap sys.stdout: written to the descriptor)
os.write(1, f"{hung} {failed} {forks}\n".encode())
os._exit(0)
"""

FORKS = int(os.environ.get("ZORVAT_FORKS", "60"))


@pytest.fixture
def seed():
    value = int(os.environ.get("ZORVAT_TEST_SEED") or random.SystemRandom().randrange(2**32))
    print(f"fork moments from seed {value} (replay: ZORVAT_TEST_SEED={value})")
    return value


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_children_forked_beside_busy_threads_in_every_module_end(tmp_path, seed):
    import module_calls

    work = module_calls.make_work(tmp_path / "work")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "integration")]))
    done = subprocess.run([sys.executable, "-c", HARNESS, str(work), str(FORKS), str(seed)], capture_output=True,
                          text=True, env=env, cwd=work, timeout=400)
    assert done.returncode == 0, done.stderr[-3000:]
    hung, failed, forks = map(int, done.stdout.split())
    assert (hung, failed) == (0, 0), f"of {forks} children, {hung} hung, {failed} failed: {done.stderr[-3000:]}"
