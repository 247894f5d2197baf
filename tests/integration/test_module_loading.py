"""What loading a module brings in with it, and what a process holding Zorvat
objects prints when it ends."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent

# module -> the other Zorvat modules it loads with it (each one's own package
# files aside); modules loaded on first use only are listed as never loaded.
LOADS = {
    "zorvat.common.trevane": set(),
    "zorvat.common.noctaff": set(),
    "zorvat.common.rundell": set(),
    "zorvat.analyzer.zendrik": set(),
    "zorvat.analyzer.veskom": set(),
    "zorvat.recorder.wembler": {"zorvat.common.noctaff", "zorvat.recorder._normalize", "zorvat.recorder.db"},
    "zorvat.analyzer.hobbart": {"zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.frandle": {"zorvat.common.noctaff", "zorvat.common.trevane", "zorvat.common.rundell",
                                "zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.tessurm": {"zorvat.common.noctaff", "zorvat.common.stdio", "zorvat.recorder._normalize",
                                "zorvat.recorder.db"},
    "zorvat.analyzer.brennic": {"zorvat.common.trevane", "zorvat.common.rundell", "zorvat.analyzer.veskom",
                                "zorvat.analyzer.planning", "zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.cazzum": {"zorvat.common.trevane", "zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.quorley": {"zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.morvessa": {"zorvat.analyzer.frandle", "zorvat.analyzer.tessurm", "zorvat.common.noctaff",
                                 "zorvat.common.trevane", "zorvat.common.rundell", "zorvat.common.stdio",
                                 "zorvat.recorder._normalize", "zorvat.recorder.db"},
    "zorvat.analyzer.quellot": {"zorvat.common.stdio", "zorvat.recorder.db"},
    "zorvat.analyzer.pernaxe": set(),
    "zorvat.analyzer.hulvetta": {"zorvat.analyzer.pernaxe", "zorvat.common.stdio"},
    "zorvat.commands.upgrade": set(),
    "zorvat.analyzer.backend_enrich.mardeck": {"zorvat.analyzer.backend_enrich.ostrel"},
    "zorvat.analyzer.backend_enrich.ombrith": {"zorvat.analyzer.backend_enrich.ostrel",
                                               "zorvat.analyzer.backend_enrich.gildrow"},
    "zorvat.analyzer.backend_enrich.istrova": {"zorvat.analyzer.backend_enrich.ostrel",
                                               "zorvat.analyzer.backend_enrich.gildrow",
                                               "zorvat.analyzer.backend_enrich.skelbin"},
    "zorvat.analyzer.backend_enrich.paldric": {"zorvat.common.trevane"},
}
# zorvat._errors: every module loads the error classes with it (no thread may
# import them inside a call).
PACKAGES = {"zorvat", "zorvat._commands", "zorvat._errors", "zorvat._program", "zorvat.common", "zorvat.recorder", "zorvat.analyzer", "zorvat.commands",
            "zorvat.analyzer.backend_enrich"}

PROBE = """
import importlib, json, sys, threading
before = set(sys.modules)
threads = threading.active_count()
importlib.import_module(sys.argv[1])
print(json.dumps({"loaded": sorted(m for m in set(sys.modules) - before if m.startswith("zorvat")),
                  "threads": threading.active_count() - threads}))
"""


@pytest.mark.parametrize("module", sorted(LOADS))
def test_a_module_loads_what_it_always_needs_and_nothing_it_loads_on_first_use(module):
    done = subprocess.run([sys.executable, "-c", PROBE, module], capture_output=True, text=True, check=True)
    seen = json.loads(done.stdout)
    assert set(seen["loaded"]) - PACKAGES - {module} == LOADS[module]
    assert seen["threads"] == 0


def test_the_dependency_command_binds_its_neighbours_names_at_load():
    from zorvat.analyzer import frandle
    from zorvat.common import noctaff, rundell, stdio, trevane
    from zorvat.recorder import db

    for neighbour, names in [
        (noctaff, ["infer_primary_base_url", "is_probable_third_party_host"]),
        (trevane, ["extract_resource_name"]),
        (stdio, ["configure_utf8_stdio"]),
        (rundell, ["flatten_json", "is_trivial", "leaf_name"]),
        (db, ["DEFAULT_DB_PATH", "clear_param_links", "get_api_calls", "get_connection", "insert_param_link"]),
    ]:
        for name in names:
            assert getattr(frandle, name) is getattr(neighbour, name)


def test_a_script_that_ends_holding_a_recorder_prints_nothing_more(tmp_path):
    # The recorder, its hook inside the client session and a store connection
    # are all still referenced from the script's globals when the process ends.
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import requests
        from helpers.loopback import LoopbackServer, Reply
        from zorvat.recorder import db
        from zorvat.recorder.wembler import WemblerRecorder

        server = LoopbackServer().start()
        server.route("GET", "/api/a", lambda req: Reply.json({{"code": 0}}))
        recorder = WemblerRecorder({str(tmp_path / "r.db")!r}, "run-1")
        recorder.start()
        session = requests.Session()
        recorder.attach(session)
        response = session.get(server.url("/api/a"))
        recorder.close()
        with db.get_connection({str(tmp_path / "r.db")!r}) as conn:
            calls = db.get_api_calls(conn, 1)
        server.stop()
        print(len(calls))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "1\n", "")


# Imports the given modules one after the other (or runs a command) and prints,
# after each, the shared objects the process has mapped.
MAPS_PROBE = """
import importlib, json, sys
def mapped():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1].rsplit("/", 1)[-1].split(".so")[0] for line in maps if ".so" in line})
seen = {}
if sys.argv[1] == "--command":
    from zorvat.cli import main
    main(sys.argv[2:])
    seen["command"] = mapped()
else:
    for name in sys.argv[1:]:
        importlib.import_module(name)
        seen[name] = mapped()
print(json.dumps(seen))
"""


def _mapped(*argv):
    done = subprocess.run([sys.executable, "-c", MAPS_PROBE, *argv], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc/self/maps")
def test_only_the_push_loads_the_http_library():
    from zorvat._commands import COMMANDS

    push = "zorvat.integrations.farrowet"
    others = sorted(({module for module, _ in COMMANDS.values()} | set(LOADS)) - {push})
    seen = _mapped(*others, push)
    assert "libzorvat_core" in seen[others[0]]
    assert [name for name, libs in seen.items() if "libcurl" in libs] == [push]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc/self/maps")
def test_listing_the_sessions_does_not_load_the_http_library(tmp_path):
    from zorvat.recorder import db

    conn = db.init_db(str(tmp_path / "r.db"))
    db.create_session(conn, "run-1")
    conn.commit()
    conn.close()
    libs = _mapped("--command", "sessions", "--db", str(tmp_path / "r.db"))["command"]
    assert "libzorvat_core" in libs and "libcurl" not in libs
