"""A process whose daemon threads are inside native calls (with the interpreter
lock released) when it ends keeps its own exit status: no abort, no hang."""

import importlib.util
import os
import random
import shutil
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import yaml

from helpers.java_tree import write_tree
from helpers.seeds import draw_seed
from helpers.recordings import call, make_session

TESTS = Path(__file__).resolve().parent.parent
RUNS = 25  # a fault seen in 1 run of 10 shows here with near certainty
RUNS_HANDLERS = 15  # a fault of 1 run in 5 shows here in 96% of the test's runs
TIMEOUT = 60
ENDS_WITHIN = 45  # seconds: ended, not hung (a run takes one to a few on a busy machine)

# Daemon threads loop on released calls of several modules: the case export,
# the Java class index, a store read, and core work writing to the console
# streams (which take the lock back from released work).
WORKERS = """
import os, sys, threading, time
from pathlib import Path
from zorvat import _support
from zorvat.analyzer import brennic, hobbart, plinvo, quorley
from zorvat.analyzer.backend_enrich import gildrow
from zorvat.recorder import db

work = Path(sys.argv[1])

def export():
    plinvo.format_cases_as_json(work / "api_tests")

def scan():
    gildrow.build_gildrow(work / "java")

def read_store(conn=[]):
    if not conn:
        conn.append(db.init_db(str(work / "recordings.db")))
    db.get_api_calls(conn[0], 1)

def convert():
    brennic.convert_to_analysis_json(str(work / "recordings.db"), session_id=1, target_call_id=5)

def report():
    out = work / f"report-{os.getpid()}-{threading.get_ident()}.html"
    quorley.generate_report(str(work / "recordings.db"), 1, output_path=str(out))

# Every module that releases the lock.
RELEASING = (export, scan, read_store, convert, report)

def console():
    _support.write_streams("x" * 200 + chr(10), "")

def quiet():  # a released call that holds no lock of the core: safe to fork beside
    _support.write_streams("", "")

def sessions():
    hobbart.main()

sys.argv = ["zorvat-sessions", "--db", str(work / "recordings.db")]

def loop(step):
    while True:
        step()

def start_workers(steps=(export, scan, read_store, console)):
    for step in steps * 2:
        threading.Thread(target=loop, args=(step,), daemon=True).start()
"""

ENDINGS = {
    "sys.exit(3)": ("sys.exit(3)", 3),
    "falls off the end": ("pass", 0),
}


def make_work(root: Path) -> Path:
    suite = root / "api_tests" / "users" / "testdata" / "user_create.yaml"
    suite.parent.mkdir(parents=True)
    cases = [{"case_id": i, "desc": f"case {i}", "test_type": "positive", "params": {"a": i},
              "expected": {"status_code": 200}} for i in range(40)]
    suite.write_text(yaml.safe_dump(cases), encoding="utf-8")
    write_tree(root / "java", {
        f"src/main/java/com/x/C{i}.java": f"package com.x;\npublic class C{i} extends Base {{ int f{i}; }}\n"
        for i in range(60)
    })
    make_session(root / "recordings.db", [call(path=f"/api/items/{i}") for i in range(50)])
    broken = root / "broken" / "a" / "testdata" / "x.yaml"  # a case file that does not parse
    broken.parent.mkdir(parents=True)
    broken.write_text("a: [1, 2\n", encoding="utf-8")
    # Two case trees, each read for long (every plain scalar of a case file is
    # typed by a compiled pattern): an export alternating between them is
    # never served from the last one read.
    numbers = ", ".join(map(str, range(300_000)))
    for tree in ("long_a", "long_b"):
        long_file = root / tree / "m" / "testdata" / "ids.yaml"
        long_file.parent.mkdir(parents=True)
        long_file.write_text("- case_id: 1\n  test_type: positive\n  expected: {status_code: 200}\n"
                             f"  notes: [{numbers}]\n", encoding="utf-8")
    return root


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return make_work(tmp_path_factory.mktemp("exit_work"))


def run_child(script: str, *args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    try:
        return subprocess.run([sys.executable, "-c", script, *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process did not end (a hang at exit)")


def run_many(script: str, *args: str) -> list[subprocess.CompletedProcess]:
    with ThreadPoolExecutor(max_workers=3) as pool:
        return list(pool.map(lambda _: run_child(script, *args), range(RUNS)))


def assert_all_ended_with(results, status):
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != status]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise than with {status}: {bad[:3]}"


@pytest.mark.parametrize("ending", ENDINGS)
def test_exit_status_is_the_programs_own_while_daemon_threads_are_in_native_calls(work, ending):
    statement, status = ENDINGS[ending]
    script = WORKERS + textwrap.dedent(f"""
        start_workers()
        # Vary the moment of exit so that it meets the threads at different points.
        time.sleep(0.05 + (os.getpid() % 7) / 50)
        {statement}
    """)
    results = run_many(script, str(work))
    assert_all_ended_with(results, status)


@pytest.mark.parametrize("db_flag", [
    # An exact option: the entry parses it without running Python code.
    "--db",
    # A prefix is argparse's to read: Python code run inside the call, with the lock held.
    "--d",
])
def test_exit_status_while_daemon_threads_run_a_command_entry(work, db_flag):
    script = WORKERS + f"sys.argv[1] = {db_flag!r}\n" + textwrap.dedent("""
        start_workers((sessions, sessions))
        time.sleep(0.05 + (os.getpid() % 7) / 50)
        sys.exit(3)
    """)
    results = run_many(script, str(work))
    assert_all_ended_with(results, 3)


def test_exit_status_while_daemon_threads_end_commands_with_their_own_errors(work):
    # A command's own error line (decision C20) is written and its SystemExit
    # raised by threads that the interpreter may end while they do it.
    script = WORKERS + textwrap.dedent("""
        from zorvat.analyzer import quellot
        sys.argv = ["zorvat-links", "--db", str(work / "recordings.db"), "--call-id", "999999"]

        def own_error():
            try:
                quellot.main()
            except SystemExit:
                pass

        start_workers((own_error, own_error))
        time.sleep(0.05 + (os.getpid() % 7) / 50)
        sys.exit(3)
    """)
    results = run_many(script, str(work))
    assert_all_ended_with(results, 3)
    assert any("zorvat-links: error: Call #999999 not found." in r.stderr for r in results)


def test_calls_made_by_late_exit_handlers_still_work(work):
    # An exit handler registered before Zorvat was loaded runs after Zorvat's
    # own: its released calls, beside threads in released calls, give their result.
    script = textwrap.dedent("""
        import atexit, os
        def late():
            from zorvat.analyzer import plinvo
            os.write(1, str(len(plinvo.format_cases_as_json(work / "api_tests")["cases"])).encode())
        atexit.register(late)
    """) + WORKERS + "start_workers((export, scan, read_store))\n"
    r = subprocess.run([sys.executable, "-c", script, str(work)], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=str(TESTS)), timeout=TIMEOUT)
    assert (r.returncode, r.stdout) == (0, "40"), r.stderr[-500:]


def test_forked_children_use_released_calls_and_end_normally(work):
    # The parent's threads pass through the gate without pause while it forks
    # (a released call that touches nothing else), so a child may inherit the
    # gate's lock held; each child still uses released calls from several
    # threads and ends with its own status.
    script = WORKERS + textwrap.dedent("""
        def gate_only():
            _support.write_streams("", "")
        for _ in range(4):
            threading.Thread(target=loop, args=(gate_only,), daemon=True).start()
        time.sleep(0.05)
        for n in range(30):
            pid = os.fork()
            if pid == 0:
                for step in (export, scan):
                    threading.Thread(target=loop, args=(step,), daemon=True).start()
                export(); scan()
                sys.exit(5)
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 5:
                os._exit(100 + n)
        sys.exit(4)
    """)
    r = run_child(script, str(work))
    assert r.returncode == 4, r.stderr[-500:]


# Exit handlers registered before Zorvat is loaded run after every handler
# Zorvat registers. Each case has them wait for threads that loop on released
# calls of every module; a thread coming back from such a call must be let
# through for as long as exit handlers run.
CALLS_AT_IMPORT = """
import time, __main__
end = time.monotonic() + 1
while time.monotonic() < end:
    for step in __main__.RELEASING:
        step()
"""

HANDLER_CASES = {
    # a service's clean-up: set a stop flag and join its workers
    "join": ("""
        import atexit, threading
        stop = threading.Event()
        threads = []
        def clean_up():
            stop.set()
            for t in threads:
                t.join()
        atexit.register(clean_up)
    """, """
        def until_stopped(step):
            while not stop.is_set():
                step()
        threads += [threading.Thread(target=until_stopped, args=(s,), daemon=True) for s in RELEASING]
        for t in threads:
            t.start()
    """),
    # a handler that takes a lock a worker holds around its calls
    "lock": ("""
        import atexit, threading
        locks = {}
        def clean_up():
            for lock in list(locks.values()):
                lock.acquire()
        atexit.register(clean_up)
    """, """
        def locked(step):
            lock = locks[step] = threading.Lock()
            while True:
                with lock:
                    step()
        for s in RELEASING:
            threading.Thread(target=locked, args=(s,), daemon=True).start()
    """),
    # an open thread pool whose callbacks call Zorvat: multiprocessing's own
    # exit handler joins the thread that runs them
    "thread pool": ("""
        from multiprocessing.pool import ThreadPool
    """, """
        pool = ThreadPool(len(RELEASING))
        def again(step):
            def done(_):
                step()
                again(step)
            pool.apply_async(step, callback=done)
        for s in RELEASING:
            again(s)
    """),
    # a daemon thread importing a module whose top level calls Zorvat, and a
    # handler importing the same module (it waits for the module's lock)
    "import": (f"""
        import atexit, importlib, os, sys, tempfile
        folder = tempfile.mkdtemp(dir=sys.argv[1])  # the test's own folder: removed with it
        with open(os.path.join(folder, "calls_at_import.py"), "w") as f:
            f.write({CALLS_AT_IMPORT!r})
        sys.path.insert(0, folder)
        atexit.register(lambda: importlib.import_module("calls_at_import"))
    """, """
        threading.Thread(target=importlib.import_module, args=("calls_at_import",), daemon=True).start()
    """),
}


def run_timed(script: str, *args: str) -> tuple[int, float, str]:
    started = time.monotonic()
    r = run_child(script, *args)
    return r.returncode, time.monotonic() - started, r.stderr[-300:]


def ends_with_status_3_in_time(script: str, work: Path) -> None:
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda _: run_timed(script, str(work)), range(RUNS_HANDLERS)))
    bad = [r for r in results if r[0] != 3 or r[1] > ENDS_WITHIN]
    assert not bad, f"{len(bad)} of {RUNS_HANDLERS} runs ended otherwise than with 3 in time: {bad[:3]}"


@pytest.mark.parametrize("case", HANDLER_CASES)
def test_exit_handlers_waiting_for_threads_in_released_calls_end(work, case):
    before, start = HANDLER_CASES[case]
    script = textwrap.dedent(before) + WORKERS + textwrap.dedent(start) + textwrap.dedent("""
        time.sleep(0.3 + (os.getpid() % 7) / 20)
        sys.exit(3)
    """)
    ends_with_status_3_in_time(script, work)


# Threads whose released calls fail for the first time in the process as the
# program ends (an exit handler registered after Zorvat's import runs first and
# switches them to a missing database or a broken case file): the errors'
# Python classes must be at hand without an import while the interpreter may
# be finalising.
FIRST_ERRORS_AT_EXIT = """
import atexit
ending = threading.Event()
atexit.register(ending.set)

def fails_at_exit(step, good, bad):
    while True:
        try:
            step(bad if ending.is_set() else good)
        except Exception:
            pass

db_file, missing = str(work / "recordings.db"), str(work / "no" / "such.db")
for args in (
    (lambda p: brennic.convert_to_analysis_json(p, session_id=1, target_call_id=5), db_file, missing),
    (lambda p: quorley.generate_report(p, 1, output_path=str(work / f"r-{os.getpid()}.html")), db_file, missing),
    (plinvo.format_cases_as_json, work / "api_tests", work / "broken"),  # a YamlError
) * 3:
    threading.Thread(target=fails_at_exit, args=args, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""


def test_errors_raised_first_as_the_program_ends_keep_its_status(work):
    # Looked up when the first error was translated, the classes' import at
    # exit waited for the lock there for ever (a hang) or was ended by the
    # interpreter inside a C++ handler (an abort): 56 of 100 runs.
    ends_with_status_3_in_time(WORKERS + FIRST_ERRORS_AT_EXIT, work)


# Threads inside long released calls (a large case export, conversions with
# their path templates) when the program ends: exit() then runs the static
# destructors of the loaded libraries under them, and core work must find its
# compiled patterns, tables and empty values still there.
LONG_CALLS_AT_EXIT = """
def exports(first, then):
    def export(trees=[work / then, work / first]):
        trees.reverse()
        plinvo.format_cases_as_json(trees[0])
    return export

for step in (exports("long_a", "long_b"), exports("long_b", "long_a")) * 3 + (convert, convert):
    threading.Thread(target=loop, args=(step,), daemon=True).start()
time.sleep(0.3 + (os.getpid() % 7) / 50)
sys.exit(3)
"""


def test_threads_inside_core_work_while_static_destructors_run_keep_the_status(work):
    # Destroyed at exit, a compiled pattern crashed the next match in the
    # thread (a conversion's path template: 2 runs in 1000 of short calls;
    # threads in long exports: 425 runs in 1000).
    ends_with_status_3_in_time(WORKERS + LONG_CALLS_AT_EXIT, work)


@pytest.mark.skipif(not sys.platform.startswith("linux") or not shutil.which("nm"),
                    reason="reads ELF libraries with binutils' nm")
def test_no_library_of_the_package_registers_a_static_destructor():
    # Every static, whichever threads use it: a library with no exit-time
    # destructor does not even import __cxa_atexit. nanobind's own are its own.
    folder = Path(importlib.util.find_spec("zorvat._value").origin).parent
    libraries = [p for p in folder.rglob("*.so") if p.name != "libnanobind.so"]
    registering = [str(p.relative_to(folder)) for p in libraries
                   if "__cxa_atexit" in subprocess.run(["nm", "-D", "--undefined-only", str(p)], capture_output=True,
                                                       text=True, check=True).stdout]
    assert len(libraries) > 30 and registering == []


FORK_LATE = textwrap.dedent("""
        import atexit, os, sys
        def fork_late():
            for n in range(10):
                pid = os.fork()
                if pid == 0:
                    start_workers(RELEASING)
                    time.sleep(0.05 + n / 50)
                    return  # the child ends as its parent was about to: status 3
                if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 3:
                    os._exit(100 + n)
        atexit.register(fork_late)
""")


def test_a_fork_in_a_late_exit_handler_gives_a_child_that_ends_with_its_status(work):
    # The handler runs after Zorvat's: in the child its daemon threads are in
    # released calls when the interpreter finalises. (The parent's threads are
    # in calls that hold no lock of the core: a fork beside one that does may
    # leave the child that lock held, which no exit handling can mend.)
    script = FORK_LATE + WORKERS + "start_workers((quiet,))\ntime.sleep(0.2)\nsys.exit(3)\n"
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda _: run_timed(script, str(work)), range(3)))
    assert [r[0] for r in results] == [3] * 3, results


FORK_WHILE_BUSY = textwrap.dedent("""
    import types
    from zorvat.recorder.wembler import WemblerRecorder

    class SlowElapsed:
        # read inside the recording hook: the thread stays inside the recorder meanwhile
        def total_seconds(self):
            time.sleep(0.02)
            return 0.001

    def recording(r=WemblerRecorder(str(work / f"forks-{os.getpid()}.db"), "run-forks")):
        if r.session_id is None:
            r.start()
        request = types.SimpleNamespace(url="http://h/x", method="GET", headers={}, body=None)
        r._record(types.SimpleNamespace(request=request, headers={}, status_code=200, text="",
                                        elapsed=SlowElapsed()), actor=None)

    start_workers(RELEASING + (console, recording))
    time.sleep(0.3)
    slowest = 0.0
    for n in range(20):
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            sys.exit(5)  # the child's exit: its own calls only, and it has none
        status = os.waitpid(pid, 0)[1]
        slowest = max(slowest, time.monotonic() - started)
        if os.waitstatus_to_exitcode(status) != 5:
            os._exit(100 + n)
    print(round(slowest, 3), file=sys.stderr)
    sys.exit(4)
""")


def test_a_forked_child_ends_at_once_while_parent_threads_are_in_released_calls(work):
    # The parent's threads are inside every kind of released call, and one is
    # inside a recording hook, when it forks; a child counts only its own calls.
    r = run_child(WORKERS + FORK_WHILE_BUSY, str(work))
    assert r.returncode == 4, r.stderr[-500:]
    assert float(r.stderr.split()[-1]) < 4.0, r.stderr[-500:]  # was 5 s (a recording hook) or never


# A console write under way when another thread forks: the child must not start with the
# stream's lock held by a thread it does not have (its last flush aborted it: "could not
# acquire lock for <_io.BufferedWriter name='<stdout>'> at interpreter shutdown", seen on
# Debian's python3 under load). The stream is one of the host's own whose write takes long,
# and the fork comes in the middle of it.
FORK_DURING_A_WRITE = """
import os, sys, threading, time
from zorvat import _support

class SlowStream:
    def __init__(self):
        self.started = threading.Event()
        self.done = False
    def write(self, text):
        self.started.set()
        time.sleep(0.3)
        self.done = True
        return len(text)
    def flush(self):
        pass

slow = sys.stdout = SlowStream()
threading.Thread(target=_support.write_streams, args=("x\\n", ""), daemon=True).start()
slow.started.wait(10)
pid = os.fork()
if pid == 0:
    os._exit(0 if slow.done else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), file=sys.stderr)
"""


def test_a_fork_waits_for_a_console_write_under_way():
    r = subprocess.run([sys.executable, "-c", FORK_DURING_A_WRITE], capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert (r.returncode, r.stderr.strip()) == (0, "0"), r.stderr[-500:]


# A thread makes its first released calls, and has its first core errors
# translated, while the main thread forks after a delay; the child's own
# thread then does the same. Nothing is imported inside a call or an error
# translation, so no import lock held by a parent thread the child does not
# have can stop the child. (The calls hold no lock of the core: a fork beside
# one that does is the core's own after-fork matter.)
FORK_DURING_FIRST_CALLS = """
import os, sys, threading, time
from zorvat import _support
delay = float(sys.argv[2])

def first_calls(rounds):
    for _ in range(rounds):
        _support.write_streams("", "")
        for kind in ("yaml", "value", "os"):
            try:
                _support.raise_core(kind, "first")
            except Exception:
                pass

threading.Thread(target=first_calls, args=(20000,), daemon=True).start()
time.sleep(delay)
pid = os.fork()
if pid == 0:
    # Threads of their own: the first may reuse the identity of the parent's
    # calling thread, which would pass for the owner of what that one held.
    for _ in range(2):
        threading.Thread(target=time.sleep, args=(30,), daemon=True).start()
    t = threading.Thread(target=first_calls, args=(2,), daemon=True)
    t.start()
    t.join(10)
    os._exit(5 if t.is_alive() else 0)
for _ in range(300):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.05)
os.kill(pid, 9)
sys.exit(5)
"""


@pytest.mark.parametrize("delay", ["0", "0.005", "0.015"])
def test_a_fork_while_another_thread_makes_its_first_calls_gives_a_child_that_ends(work, delay):
    # Each run a fresh process, so the thread's calls are the process's first
    # (before, the first one imported the error classes: 15-19 children of 20
    # hung at a 5 ms delay). bench/exit_stress.py-style repetition: scripts/fork_first_calls.py.
    results = [run_child(FORK_DURING_FIRST_CALLS, str(work), delay) for _ in range(12)]
    assert [r.returncode for r in results] == [0] * len(results)


# Threads inside every long call of every module (module_calls.LONG: the
# conversions, env.yaml generation and merges, reports, exports, checks, Java
# scans, the recorder, every command entry) when the program ends: the status
# is the program's own (a crash is SIGSEGV) and no copy a writer was filling
# stays beside its target. scripts/exit_every_module.py runs it by the hundred,
# one module at a time.
EVERY_MODULE_AT_EXIT = """
import os, sys, threading, time, warnings
from pathlib import Path
import module_calls as mc

warnings.simplefilter("ignore")
work, modules, delay = Path(sys.argv[1]), sys.argv[2], float(sys.argv[3])  # the threads' entries set sys.argv
table = mc._calls()
modules = modules.split(",") if modules else list(mc.LONG)

def loop(fn):
    tag = mc.thread_tag()
    while True:
        mc.run_quietly(fn, work, tag)

for module in modules:
    for name in mc.LONG[module]:
        threading.Thread(target=loop, args=(table[module][name],), daemon=True).start()
time.sleep(delay + (os.getpid() % 11) / 40)
{ending}
"""

RUNS_EVERY_MODULE = 24  # per ending; each run has threads in every module's long calls


def every_module_script(ending: str) -> str:
    return EVERY_MODULE_AT_EXIT.format(ending=ending)


def left_copies(folder: Path) -> list[str]:
    return [str(p.relative_to(folder)) for p in folder.rglob("*") if ".tmp-" in p.name]


@pytest.mark.parametrize("ending", ENDINGS)
def test_threads_inside_every_long_call_of_every_module_at_exit(tmp_path, ending):
    import module_calls

    work = module_calls.make_work(tmp_path / "work")
    statement, status = ENDINGS[ending]
    script = every_module_script(statement)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "integration")]))

    def one(i):
        try:
            r = subprocess.run([sys.executable, "-c", script, str(work), "", str(0.2 + (i % 4) / 10)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                               timeout=TIMEOUT, cwd=work)  # nothing a call defaults to the cwd reaches the clone
        except subprocess.TimeoutExpired:
            return "hung", ""
        return r.returncode, r.stderr[-300:]

    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(one, range(RUNS_EVERY_MODULE)))
    bad = [r for r in results if r[0] != status]
    assert not bad, f"{len(bad)} of {RUNS_EVERY_MODULE} runs ended otherwise than with {status}: {bad[:3]}"
    assert left_copies(work) == []


# Daemon threads inside the first load of the package's native modules when
# the program ends (C56). Without the exit's wait for them, 1 run in 20 to 200
# of the first program died (an abort or SIGSEGV); 1 in 500 still did while
# the exit did not wait for the import system's own steps around a load. Seeded; the
# seed is printed with a failure.
FIRST_LOAD_RUNS = 800  # a fault of 1 run in 200 shows here in 98% of the test's runs
SCANNERS = [f"zorvat.analyzer.backend_enrich.{m}"
            for m in ("ostrel", "gildrow", "skelbin", "belquin", "mardeck", "ombrith", "istrova", "paldric")]

FIRST_LOADS_AT_EXIT = """
import importlib, sys, threading, time
import zorvat
for name in sys.argv[1].split(","):
    threading.Thread(target=importlib.import_module, args=(name,), daemon=True).start()
if float(sys.argv[2]):
    time.sleep(float(sys.argv[2]))
"""


def test_daemon_threads_first_loading_the_package_modules_at_exit_end_cleanly():
    seed = draw_seed()
    rnd = random.Random(seed)
    # Most runs end at once; some a moment later, when the loads are further on.
    delays = [rnd.choice(["0", "0", "0", "0.001", "0.003", "0.01", "0.02"]) for _ in range(FIRST_LOAD_RUNS)]
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda d: run_child(FIRST_LOADS_AT_EXIT, ",".join(SCANNERS), d), delays))
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 0]
    assert not bad, f"seed {seed}: {len(bad)} of {FIRST_LOAD_RUNS} runs did not end with 0: {bad[:3]}"


# An exit handler registered before the package loaded runs after the
# package's wait: a thread it starts that loads a module of the package
# sleeps without the import system's locks, and the program's own thread
# still loads that same module.
LOAD_AFTER_THE_WAIT = """
import atexit, importlib, sys, threading

def late():
    threading.Thread(target=importlib.import_module, args=(sys.argv[1],), daemon=True).start()
    importlib.import_module(sys.argv[1])
    sys.stderr.write("loaded")

atexit.register(late)
import zorvat
"""


def test_a_load_started_after_the_exit_wait_neither_hangs_nor_crashes():
    results = run_many(LOAD_AFTER_THE_WAIT, SCANNERS[0])
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 0 or r.stderr != "loaded"]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise: {bad[:3]}"


# The same late load, of a module the program's own thread does not load: the
# thread that started it must be seen asleep, the load not run (a late load
# that ran would meet the interpreter's end as the first loads above did; the
# status alone would not tell it ran).
LATE_LOAD_SLEEPS = """
import atexit, importlib, sys, threading, time

def late():
    t = threading.Thread(target=importlib.import_module, args=(sys.argv[1],), daemon=True)
    t.start()
    from zorvat import _program
    end = time.monotonic() + 30
    while time.monotonic() < end:
        frame = sys._current_frames().get(t.ident)
        while frame is not None and frame.f_code is not _program._sleep_until_the_end.__code__:
            frame = frame.f_back
        if frame is not None:
            sys.stderr.write("asleep")
            return
        if not t.is_alive():
            sys.stderr.write("the late load ran" if sys.argv[1] in sys.modules else "the late load failed")
            return
        time.sleep(0.01)
    sys.stderr.write("neither asleep nor done in 30 s")

atexit.register(late)
import zorvat
"""


def test_a_load_started_after_the_exit_wait_sleeps_instead_of_running():
    r = run_child(LATE_LOAD_SLEEPS, SCANNERS[1])
    assert (r.returncode, r.stderr) == (0, "asleep")


# A console write holds the stream's lock while the interpreter's lock is let
# go for the system call; a thread the interpreter ends there keeps the stream's
# lock for good, and the interpreter's last flush of the stream then aborts the
# program (CPython's buffered streams wait one second for it). The stream here
# does what those do, with a write that takes its time: at the program's end the
# package lets the writes under way end and writes nothing more for other threads.
STREAM_HELD_AT_EXIT = """
import os, sys, threading, time
from zorvat import _support

class Stream:
    closed = False
    def __init__(self):
        self.lock = threading.Lock()
    def write(self, text):
        return len(text)
    def flush(self):
        if not self.lock.acquire(timeout=1):
            os.write(2, b"the stream's lock is held for good")
            os._exit(99)
        try:
            time.sleep(0.02)  # the system call
        finally:
            self.lock.release()

sys.stdout = Stream()

def loop():
    while True:
        _support.write_streams("x" * 200 + chr(10), "")

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2 + (os.getpid() % 7) / 50)
sys.exit(3)
"""


def test_console_writes_of_daemon_threads_leave_the_streams_lock_free_at_exit():
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda _: run_child(STREAM_HELD_AT_EXIT), range(10)))
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 3]
    assert not bad, f"{len(bad)} of 10 runs ended otherwise than with 3: {bad[:3]}"
