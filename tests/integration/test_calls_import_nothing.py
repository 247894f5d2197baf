"""No call of any binding module imports or looks a module up by name (C32):
what a call needs from the host was loaded with its module, or, for a
neighbour loaded on first use, by its first call and kept."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import module_calls

TESTS = Path(__file__).resolve().parent.parent
ROOT = TESTS.parent
WATCH_SOURCE = Path(__file__).resolve().parent / "module_table_watch.c"

# Every call once (a neighbour loaded on first use loads then), then every
# call again with three watches on, each of which a probe shows working:
# - the native watch (module_table_watch.c): every C function by which the
#   package's libraries could import, read the module table or fetch
#   sys.modules, wherever the interpreter defines it;
# - builtins.__import__: C code that imports through it (nanobind's import_)
#   calls it from the frame of the Python code that called the binding, which
#   stands at a call, not at an import statement;
# - importlib: an entry of the import system (import_module, find_spec,
#   reload, a resource lookup by package name) reached from a binding with no
#   host code between them.
# Imports made inside host code a binding runs (argparse's patterns) have a
# frame of that code, and are the host's own.
GUARD = textwrap.dedent("""
    import builtins, ctypes, dis, importlib, importlib.util, json, operator, os, sys, warnings
    from importlib import _bootstrap
    from pathlib import Path
    import module_calls as mc

    warnings.simplefilter("ignore")
    work, watch_lib = Path(sys.argv[1]), sys.argv[2]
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

    by_name = {f.__code__ for f in (importlib.import_module, importlib.reload, importlib.util.find_spec,
                                    _bootstrap._gcd_import, _bootstrap._find_and_load, _bootstrap.__import__)}
    importlib_dir = os.path.dirname(importlib.__file__)

    def in_import_system(code):
        return code.co_filename.startswith(("<frozen importlib", importlib_dir))

    def profile(frame, event, arg):
        if event != "call" or frame.f_code not in by_name or not current[0]:
            return
        outer = frame.f_back
        while outer is not None and in_import_system(outer.f_code):
            outer = outer.f_back
        if (outer is not None and outer.f_code.co_filename in callers and outer.f_code is not watched.__code__
                and outer.f_code.co_code[outer.f_lasti] != IMPORT_NAME):
            seen.add((current[0], "importlib." + frame.f_code.co_name))

    native = ctypes.PyDLL(watch_lib)
    native.watch_entry.restype = ctypes.c_char_p
    prefix = os.path.realpath(mc.package_folder()) + os.sep
    patched = native.watch_install(prefix.encode(), os.path.realpath(watch_lib).encode())

    callers = {mc.__file__, "<string>"}  # the calls of the table, and the probes
    probes = [("probe", "import", lambda w, t: operator.call(builtins.__import__, "os")),
              ("probe", "native", lambda w, t: native.watch_probe()),
              ("probe", "importlib", lambda w, t: operator.call(importlib.import_module, "os"))]
    builtins.__import__ = watched
    sys.setprofile(profile)
    native.watch_set(1)
    try:
        for module, name, fn in probes + calls:
            current[0] = f"{module}.{name}"
            before = native.watch_count()
            mc.run_quietly(fn, work, "again")
            for i in range(before, native.watch_count()):
                seen.add((current[0], native.watch_entry(i).decode()))
            current[0] = None
    finally:
        native.watch_set(0)
        sys.setprofile(None)
        builtins.__import__ = real_import
    print(json.dumps({"patched": patched, "seen": sorted(seen)}))
""")


def _build_watch(folder: Path) -> Path:
    compiler = shutil.which(os.environ.get("CC") or "cc") or shutil.which("gcc")
    assert compiler, "the import check builds its native watch with a C compiler"
    out = folder / "module_table_watch.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(out), str(WATCH_SOURCE), "-ldl"], check=True)
    return out


def test_no_call_of_any_module_imports(tmp_path):
    work = module_calls.make_work(tmp_path / "work")
    watch = _build_watch(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "integration")]))
    r = subprocess.run([sys.executable, "-c", GUARD, str(work), str(watch)], capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    seen = [tuple(x) for x in result["seen"]]
    # Each probe (C code importing through __import__; native code reading the
    # module table and importing; importlib called from C) is seen: the
    # watches work.
    assert ("probe.import", "os") in seen
    assert {"PyImport_GetModuleDict()", "PySys_GetObject(modules)", "PyImport_ImportModule(os)"} <= {
        what for who, what in seen if who == "probe.native"}
    assert ("probe.importlib", "importlib.import_module") in seen
    assert result["patched"] > 3  # the package's own slots, not only the probe's
    assert [s for s in seen if not s[0].startswith("probe.")] == [], seen
    # Every binding module had its calls watched.
    covered = {module for module, _, _ in module_calls.calls()}
    built = {p.name.split(".")[0] for p in Path(module_calls.package_folder()).rglob("*.so")
             if not p.name.startswith("lib")}
    assert {m.rsplit(".", 1)[-1] for m in covered} >= built


# The module table is named in no binding's source: a sys.modules dict kept
# at load could be read in any call (a dict read), past the watches above.
def test_no_binding_keeps_the_module_table():
    found = []
    for path in sorted((ROOT / "bindings").rglob("*.[ch]pp")):
        code = re.sub(r"//[^\n]*|/\*.*?\*/", "", path.read_text("utf-8"), flags=re.S)
        found += [f"{path.relative_to(ROOT)}: {m.group(0)}"
                  for m in re.finditer(r'PyImport_GetModuleDict|"modules"|sys\.modules', code)]
    assert found == []
