"""A process forked while another of its threads is inside core work gives a
child that can do the same work: no lock of the core stays held in the child
by a thread it does not have."""

import os
import subprocess
import sys
import textwrap

import pytest

# Threads of the parent load a large project over and over (the catalog cache's
# lock is taken and given back twice a load, and a load that finds another's
# memo frees it under the lock); the main thread forks meanwhile, each child
# loads a small project through the same cache. Before, about 1 child in 40
# hung for ever in its first load.
SCRIPT = textwrap.dedent("""
    import os, random, signal, sys, threading, time
    from pathlib import Path
    from zorvat.analyzer import pernaxe

    root, runs = Path(sys.argv[1]), int(sys.argv[2])

    def project(name, catalogs, cases):
        for m in range(catalogs):
            d = root / name / f"m{m}" / "testdata"
            d.mkdir(parents=True)
            (d / "cases.yaml").write_text("".join(
                f"- case_id: {i}\\n  desc: d{i}\\n  body: {{a: {i}}}\\n  expected: {{status_code: 200}}\\n"
                for i in range(cases)))
        return str(root / name)

    big, small = project("big", 40, 100), project("small", 1, 1)

    def loop():
        while True:
            pernaxe.load_project_cases(big)

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    children = []
    for _ in range(runs):
        time.sleep(random.random() * 0.002)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if len(pernaxe.load_project_cases(small)) == 1 else 3)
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


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_children_forked_beside_case_loads_load_cases(tmp_path):
    runs = 150  # at 1 hang in 40, a run of the old code shows one with 98% certainty
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), str(runs)], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"], "hung children, failed children"
