"""A process forked while other threads of it are inside core work gives a
child that can do the same work: no lock of the core stays held in the child
by a thread it does not have."""

import os
import subprocess
import sys
import textwrap

import pytest

from helpers.seeds import draw_seed

# Threads of the parent run `work()` over and over while the main thread forks;
# each child runs `child()`, which must end with a true value.
HARNESS = textwrap.dedent("""
    import os, random, signal, sys, threading, time
    from pathlib import Path

    root, runs = Path(sys.argv[1]), int(sys.argv[2])
    moments = random.Random(int(sys.argv[3]))  # the test's seed: the forks' moments replay
    {setup}
    def loop():
        while True:
            work()

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.1)
    children = []
    for _ in range(runs):
        time.sleep(moments.random() * 0.002)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if child() else 3)
        children.append(pid)
    deadline = time.monotonic() + 20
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
            time.sleep(0.002)
    print(hung, failed)
""")

# The case loads of an export or a check: the catalog cache's lock is taken
# twice a load, and a load that finds another's memo frees it under the lock.
# The children load a small project through the same cache (before: 3 of 150
# hung for ever).
CATALOGS = """
from zorvat.analyzer import pernaxe

def project(name, catalogs, cases):
    for m in range(catalogs):
        d = root / name / f"m{m}" / "testdata"
        d.mkdir(parents=True)
        (d / "cases.yaml").write_text("".join(
            f"- case_id: {i}\\n  desc: d{i}\\n  body: {{a: {i}}}\\n  expected: {{status_code: 200}}\\n"
            for i in range(cases)))
    return str(root / name)

big, small = project("big", 40, 100), project("small", 1, 1)
work = lambda: pernaxe.load_project_cases(big)
child = lambda: len(pernaxe.load_project_cases(small)) == 1
"""

# A class index kept across the fork: the parent's threads resolve request
# bodies through its reader caches, the child resolves one with the same index
# (before: 23-28 of 400 hung).
CLASS_INDEX = """
from zorvat.analyzer.backend_enrich import gildrow, skelbin

package = root / "src/main/java/com/x/dto"
package.mkdir(parents=True)
for i in range(60):
    fields = "".join(f"    private Part{j} p{j};\\n" for j in range(i + 1, min(60, i + 4)))
    (package / f"Part{i}.java").write_text(
        f"package com.x.dto;\\npublic class Part{i} {{\\n    private String name{i};\\n{fields}}}\\n")
index = gildrow.build_gildrow(str(root))

def work():
    for i in range(0, 60, 7):
        skelbin.resolve_dto(f"Part{i}", str(root), index)

child = lambda: list(skelbin.resolve_dto("Part50", str(root), index).fields) == ["name50", "p51", "p52", "p53"]
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("setup, runs", [
    # At the hang rates seen before, a run of the old code shows one with 98% certainty or more.
    pytest.param(CATALOGS, 150, id="case loads"),
    pytest.param(CLASS_INDEX, 300, id="class index"),
])
def test_children_forked_beside_core_work_do_the_same_work(tmp_path, setup, runs):
    script = HARNESS.replace("{setup}", setup)
    seed = draw_seed()
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(runs), str(seed)], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"], f"hung children, failed children (seed {seed})"
