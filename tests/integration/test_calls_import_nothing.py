"""No call of any binding module imports or looks a module up by name (C32):
what a call needs from the host was loaded with its module, or, for a
neighbour loaded on first use, by its first call and kept."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import module_calls

TESTS = Path(__file__).resolve().parent.parent

# Every call once (a neighbour loaded on first use loads then), then every
# call again with builtins.__import__ watched: C code that imports (nanobind's
# import_, PyImport_ImportModule) calls it from the frame of the Python code
# that called the binding, which stands at a call, not at an import statement.
# Imports made inside host code a binding runs (argparse's patterns) have a
# frame of that code, and are the host's own.
GUARD = textwrap.dedent("""
    import builtins, dis, json, operator, sys, warnings
    from pathlib import Path
    import module_calls as mc

    warnings.simplefilter("ignore")
    work = Path(sys.argv[1])
    calls = mc.calls()
    for _, _, fn in calls:
        mc.run_quietly(fn, work, "first")

    IMPORT_NAME = dis.opmap["IMPORT_NAME"]
    real_import = builtins.__import__
    current = [None]
    seen = set()

    def watched(name, *args, **kwargs):
        frame = sys._getframe(1)
        if (current[0] and frame.f_code.co_filename in callers
                and frame.f_code.co_code[frame.f_lasti] != IMPORT_NAME):
            seen.add((current[0], name))
        return real_import(name, *args, **kwargs)

    callers = {mc.__file__, "<string>"}  # the calls of the table, and the probe
    probe = ("probe", "probe", lambda w, t: operator.call(builtins.__import__, "os"))
    builtins.__import__ = watched
    try:
        for module, name, fn in [probe] + calls:
            current[0] = f"{module}.{name}"
            mc.run_quietly(fn, work, "again")
            current[0] = None
    finally:
        builtins.__import__ = real_import
    print(json.dumps(sorted(seen)))
""")


def test_no_call_of_any_module_imports(tmp_path):
    work = module_calls.make_work(tmp_path / "work")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "integration")]))
    r = subprocess.run([sys.executable, "-c", GUARD, str(work)], capture_output=True, text=True, env=env,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    seen = [tuple(x) for x in json.loads(r.stdout.strip().splitlines()[-1])]
    # The probe (C code importing from a call) is seen: the watch works.
    assert ("probe.probe", "os") in seen
    assert [s for s in seen if s[0] != "probe.probe"] == [], seen
    # Every binding module had its calls watched.
    covered = {module for module, _, _ in module_calls.calls()}
    built = {p.name.split(".")[0] for p in Path(module_calls.package_folder()).rglob("*.so")
             if not p.name.startswith("lib")}
    assert {m.rsplit(".", 1)[-1] for m in covered} >= built
