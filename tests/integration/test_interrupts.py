"""Ctrl+C in every command whose work is long: the work stops, changes nothing,
and the command line ends in one line with status 130; a command that finished
its write says so and ends with its status. Whenever the signal comes: during
the work, at a random moment, while the modules load, and while standard output
is a full pipe nobody reads."""

import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import termios
import textwrap
import time

import pytest

from zorvat._commands import COMMANDS
from zorvat.recorder import db

CALLS = 30000
LINKED = 8000

# A shell gives its foreground command SIGINT's default action, whatever its own
# (a suite started in the background of a script ignores SIGINT, and a child
# keeps an ignored signal ignored): each child starts as that command would.
FOREGROUND = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])"


def _spawn(args, **kw):
    return subprocess.Popen([sys.executable, "-c", FOREGROUND, *args], **kw)


def _insert(conn, sid, seq, path, body, query=None):
    db.insert_api_call(conn, sid, seq, method="GET", scheme="https", host="api.example.com", path=path,
                       query_params=query or {}, request_content_type=None, request_headers={}, request_body=None,
                       request_body_text=None, status_code=200, response_body=body, response_body_text=str(body),
                       response_headers={}, content_type="application/json", duration_ms=1,
                       test_id=f"tests/test_api.py::test_case_{seq // 10}", actor=None)


@pytest.fixture(scope="module")
def big_run(tmp_path_factory):
    """A run session of many calls (its report takes seconds)."""
    path = str(tmp_path_factory.mktemp("interrupts") / "recordings.db")
    conn = db.init_db(path)
    sid = db.create_session(conn, "run-20261214-120000", role="admin")
    body = {"code": 0, "data": {"list": [{"id": k, "name": f"名称{k}"} for k in range(40)]}}
    for seq in range(1, CALLS + 1):
        if seq % 10 == 1:
            db.insert_test_outcome(conn, sid, test_id=f"tests/test_api.py::test_case_{seq // 10}", outcome="passed",
                                   when_phase="call", duration_ms=1.0, longrepr=None, commit=False)
        _insert(conn, sid, seq, f"/admin-api/system/user/{seq}", body)
    conn.commit()
    conn.close()
    return path, sid


@pytest.fixture(scope="module")
def linked_runs(tmp_path_factory):
    """A recording whose calls refer to ids earlier calls listed, and a run of
    the same calls answered otherwise: links and differences by the thousand,
    outputs of hundreds of KB."""
    path = str(tmp_path_factory.mktemp("linked") / "recordings.db")
    conn = db.init_db(path)
    for name, code in (("rec-20261214-120000", 0), ("run-20261214-130000", 7)):
        sid = db.create_session(conn, name, role="admin")
        for seq in range(1, LINKED + 1):
            if seq % 2:
                ids = [seq * 100 + k for k in range(5)]
                body = {"code": code, "data": {"list": [{"id": i, "name": f"名称{i}"} for i in ids]}}
                _insert(conn, sid, seq, "/admin-api/system/user/page", body, {"pageNo": str(seq)})
            else:
                item = (seq - 1) * 100 + 3
                _insert(conn, sid, seq, f"/admin-api/system/user/{item}", {"code": code, "data": {"id": item}})
    conn.commit()
    conn.close()
    return path


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A generated project of 20,000 cases (its export takes a while)."""
    root = tmp_path_factory.mktemp("project") / "api_tests"
    for m in range(40):
        for s in range(10):
            suite = f"resource_{s}_action"
            cases = [{"case_id": f"{suite}_{i}", "desc": f"用例 {i}", "test_type": "positive",
                      "params": {"pageNo": 1, "keyword": f"名称{i}"}, "body": {"name": f"item-{m}-{s}-{i}"},
                      "expected": {"status_code": 200, "code": 0}} for i in range(50)]
            folder = root / f"module_{m:02d}"
            (folder / "testdata").mkdir(parents=True, exist_ok=True)
            # JSON is YAML: written without a YAML library's cost.
            (folder / "testdata" / f"{suite}.yaml").write_text(json.dumps(cases, ensure_ascii=False), encoding="utf-8")
            (folder / f"test_{suite}.py").write_text(f"def test_{suite}(api, case):\n    assert api\n")
    # Where push would send them (it never does without --apply).
    (root.parent / "zorvat.yaml").write_text("vantrel:\n  api:\n    base_url: http://127.0.0.1:9\n")
    return root


def _links(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT session_id, source_call_id, target_call_id, target_field FROM param_links").fetchall()


OLD_ENV = "# kept as it was\nbase_url: https://old.example.com\n"


def _files(folder):
    """What a folder holds: names and contents."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


# The long commands: (words, arguments, what its finished work left) with
# {db}, {sid}, {linked} and {out} (a folder of the test's own) filled in. Each
# one's effects are its folder's files and the links table.
LONG = {
    "report": (("analyze", "report"), ["--db", "{db}", "--session-id", "{sid}", "-o", "{out}/report.html"],
               lambda files, links: "report.html" in files),
    "deps": (("analyze", "deps"), ["--db", "{linked}", "--session-id", "1"], lambda files, links: bool(links)),
    "convert --gen-env": (("analyze", "convert"),
                          ["--db", "{db}", "--session-id", "{sid}", "--call-id", "5", "--gen-env", "{out}/env.yaml"],
                          lambda files, links: files["env.yaml"] != OLD_ENV.encode()),
    "detect-login --write-env": (("detect-login",), ["--db", "{db}", "--session-id", "{sid}", "--write-env",
                                                     "{out}/env.yaml"],
                                 lambda files, links: files["env.yaml"] != OLD_ENV.encode()),
    "export": (("export",), ["--project-dir", "{project}", "--format", "csv", "--output", "{out}/cases.csv"],
               lambda files, links: "cases.csv" in files),
    "diff --output": (("analyze", "diff"), ["--db", "{linked}", "--baseline-session", "1", "--run-session", "2",
                                            "--output", "{out}/diff.json"],
                      lambda files, links: "diff.json" in files),
    # Commands that write nothing: their whole effect is their output (push
    # without --apply shows what it would send; check finds the cases lack
    # security cases, its status 1).
    # (Its root the project's folder: from this clone, its pytest would collect this suite.)
    "check": (("check",), ["--project-dir", "{project}", "--root-dir", "{root}"], lambda files, links: True, 1),
    "push (dry run)": (("push",), ["--project-dir", "{project}"], lambda files, links: True),
}


class Setting:
    """A long command ready to run in a folder of its own, and its effects."""

    def __init__(self, name, big_run, linked_runs, project, tmp_path):
        self.words, pattern, self.finished, *status = LONG[name]
        self.status = status[0] if status else 0
        self.out = tmp_path / "out"
        self.out.mkdir()
        (self.out / "env.yaml").write_text(OLD_ENV)
        self.linked = str(tmp_path / "linked.db")
        shutil.copyfile(linked_runs, self.linked)
        values = {"db": big_run[0], "sid": str(big_run[1]), "linked": self.linked, "out": str(self.out),
                  "project": str(project), "root": str(project.parent)}
        self.args = [a.format(**values) for a in pattern]
        self.before = self.effects()

    def effects(self):
        return _files(self.out), _links(self.linked)

    def command(self, ready_after_load=True):
        """The command line as the console script runs it, with "ready" printed
        once the interpreter has started and the command's module is loaded (a
        development install checks its build at that import); or, with
        `ready_after_load` false, as the dispatcher starts loading that module
        (an audit hook: inside the dispatcher, so the signal never lands in
        this script's own lines)."""
        module = f"__import__('zorvat._commands').__dict__['_commands'].COMMANDS[{self.words!r}][0]"
        if ready_after_load:
            load = f"import importlib; importlib.import_module({module}); print('ready', flush=True); "
        else:
            load = (f"name = {module}; sys.addaudithook(lambda event, args: event == 'import' and args[0] == name "
                    "and print('ready', flush=True)); ")
        # As the console script calls it: the program, ending the process.
        code = f"import sys; from zorvat.cli import main; {load}sys.exit(main())"
        return [sys.executable, "-c", code, *self.words, *self.args]

    def prog(self):
        return "zorvat " + " ".join(self.words)


def _run_and_signal(args, delay, sig=signal.SIGINT):
    proc = _spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    if delay:
        time.sleep(delay)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out, err


@pytest.fixture(params=sorted(LONG))
def setting(request, big_run, linked_runs, project, tmp_path):
    return Setting(request.param, big_run, linked_runs, project, tmp_path)


def test_ctrl_c_during_the_work_stops_it_changing_nothing(setting):
    # Sent a moment after the command starts, into its work, which takes it
    # seconds (not into the few lines of this script before it).
    status, out, err = _run_and_signal(setting.command(), 0.05)
    assert (status, out, err) == (130, "", f"{setting.prog()}: interrupted\n")
    assert setting.effects() == setting.before


def test_ctrl_c_at_a_random_moment_stops_the_command_or_lets_it_end_as_it_did(setting, rnd):
    for _ in range(3):
        delay = rnd.uniform(0.05, 2.5)
        status, out, err = _run_and_signal(setting.command(), delay)
        if status == 130:
            # (deps shows its links before it stores them: part of them may be out)
            assert err == f"{setting.prog()}: interrupted\n", delay
            assert setting.effects() == setting.before, delay
        else:
            # Finished: its own lines and status, its files written.
            assert status == setting.status, (delay, status, err)
            assert "interrupted" not in err and "Traceback" not in err, delay
            assert setting.finished(*setting.effects()), delay
            setting.before = setting.effects()


def test_ctrl_c_while_the_native_modules_load_is_one_line_and_status_130(big_run, linked_runs, project, tmp_path,
                                                                         rnd):
    setting = Setting("report", big_run, linked_runs, project, tmp_path)
    outcomes = set()
    # "ready" comes as the command's modules start to load (the core library,
    # the binding library, their host modules): the signal lands anywhere in that.
    for _ in range(12):
        status, out, err = _run_and_signal(setting.command(ready_after_load=False), rnd.uniform(0, 0.3))
        assert (status, out, err) == (130, "", f"{setting.prog()}: interrupted\n")
        assert setting.effects() == setting.before
        outcomes.add(status)
    assert outcomes == {130}


# A console script as pip writes it, with a Ctrl+C at the k-th import, compile
# or exec from the package's first line to the moment the dispatcher's try is
# in place (the package's first lines, its finder, the dispatcher's module).
# What comes before (the interpreter's start-up, the import system finding the
# package) is CPython's. The file is named as the console script, as pip's is.
AT_START = textwrap.dedent("""
    import os, signal, sys
    k, count_file = int(os.environ.pop("AT_K")), os.environ.pop("AT_COUNT")
    state = {"count": 0, "on": False, "done": False}
    def hook(event, args):
        if state["on"] and not state["done"] and event in ("import", "exec", "compile"):
            state["count"] += 1
            if state["count"] == k:
                os.kill(os.getpid(), signal.SIGINT)
        # The exec of the package's code: its first line comes next.
        if event == "exec" and getattr(args[0], "co_filename", "").endswith(os.path.join("zorvat", "__init__.py")):
            state["on"] = True
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "entry_in_place":
            state["done"] = True
            sys.setprofile(None)
    sys.addaudithook(hook)
    sys.setprofile(profile)
    try:
        import re
        from zorvat.cli import ENTRY
        if __name__ == "__main__":
            sys.argv[0] = re.sub(r"(-script\\.pyw|\\.exe)?$", "", sys.argv[0])
            sys.exit(ENTRY())
    finally:
        with open(count_file, "w") as f:
            f.write(str(state["count"]))
""")


@pytest.mark.parametrize("script, entry, args, prog", [
    ("zorvat-diff", "diff", ["--help"], "zorvat-diff"),
    ("zorvat", "main", ["analyze", "diff", "--help"], "zorvat analyze diff"),
])
def test_ctrl_c_in_the_packages_first_lines_is_one_line_and_status_130(tmp_path, script, entry, args, prog):
    from concurrent.futures import ThreadPoolExecutor

    path = tmp_path / script
    path.write_text(AT_START.replace("ENTRY", entry), encoding="utf-8")

    def run(k):
        env = dict(os.environ, AT_K=str(k), AT_COUNT=str(tmp_path / f"count{k}"))
        proc = _spawn([sys.executable, str(path), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                      cwd=tmp_path, env=env)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err

    status, out, _ = run(0)
    assert status == 0 and out
    events = int((tmp_path / "count0").read_text())
    assert events >= 4  # the package, its finder, the command list, the dispatcher
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for k, got in zip(range(1, events + 1), pool.map(run, range(1, events + 1))):
            assert got == (130, "", f"{prog}: interrupted\n"), k


def _pipe_held(reader_fd):
    """How many bytes the pipe whose reading end this is holds, and its size."""
    size = fcntl.fcntl(reader_fd, 1032)  # F_GETPIPE_SZ
    held = fcntl.ioctl(reader_fd, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(held, sys.byteorder), size


def _wait_until_the_writer_waits(proc):
    """Until the child's output fills its pipe (the kernel counts it full with
    a page or so still free) and stops growing: the child waits on it."""
    last = -1
    while proc.poll() is None:
        held, size = _pipe_held(proc.stdout.fileno())
        if held >= size // 2 and held == last:
            return
        last = held
        time.sleep(0.05)


@pytest.mark.parametrize("words, args", [
    (("analyze", "deps"), ["--session-id", "1"]),
    (("analyze", "deps"), ["--session-id", "2", "--json"]),
    (("analyze", "diff"), ["--baseline-session", "1", "--run-session", "2"]),
], ids=["deps", "deps --json", "diff"])
def test_ctrl_c_while_the_output_waits_for_a_reader_stops_the_command_storing_nothing(linked_runs, tmp_path,
                                                                                         words, args):
    linked = str(tmp_path / "linked.db")
    shutil.copyfile(linked_runs, linked)
    links = _links(linked)
    proc = _spawn([sys.executable, "-m", "zorvat.cli", *words, "--db", linked, *args],
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # A pager that waits: nothing is read until the pipe is full and the
        # command waits on it (or has ended, which the assertions below tell).
        _wait_until_the_writer_waits(proc)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        out = proc.stdout.read()
        err = proc.stderr.read().decode()
    assert (status, err) == (130, f"zorvat {' '.join(words)}: interrupted\n")
    assert 0 < len(out)
    assert _links(linked) == links


API = textwrap.dedent("""
    import signal, sys
    from zorvat.analyzer import quorley
    if sys.argv[4] == "exit":
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
    print("ready", flush=True)
    quorley.generate_report(sys.argv[1], int(sys.argv[2]), output_path=sys.argv[3])
""")


@pytest.mark.parametrize("sig, handler, status, last_line", [
    (signal.SIGINT, "default", -signal.SIGINT, "KeyboardInterrupt"),  # uncaught: CPython ends by SIGINT
    (signal.SIGTERM, "exit", 7, None),
])
def test_the_python_api_acts_on_the_signal_once_the_work_stopped(big_run, tmp_path, sig, handler, status, last_line):
    path, sid = big_run
    out_file = tmp_path / "report.html"
    status_got, out, err = _run_and_signal([sys.executable, "-c", API, path, str(sid), str(out_file), handler], 0.05, sig)
    assert out == ""
    assert status_got == status
    if last_line:
        assert err.strip().splitlines()[-1] == last_line
    assert os.listdir(tmp_path) == []


ENV_API = textwrap.dedent("""
    import sys
    from zorvat.analyzer import brennic
    print("ready", flush=True)
    brennic.generate_env_yaml(sys.argv[1], int(sys.argv[2]), output_path=sys.argv[3])
""")


def test_the_env_writer_of_the_python_api_stops_leaving_the_file_as_it_was(big_run, tmp_path):
    env = tmp_path / "env.yaml"
    env.write_text(OLD_ENV)
    status, out, err = _run_and_signal([sys.executable, "-c", ENV_API, big_run[0], str(big_run[1]), str(env)], 0.05)
    assert (status, out, err.strip().splitlines()[-1]) == (-signal.SIGINT, "", "KeyboardInterrupt")
    assert _files(tmp_path) == {"env.yaml": OLD_ENV.encode()}


# Each way the command line starts as the process's program; a Ctrl+C arrives
# as the interpreter shuts down after the command ended (an object of the
# script's own, dropped in that shutdown, sends it).
LATE_SIGNAL = textwrap.dedent("""
    import os, runpy, signal, sys, time
    class Late:
        def __del__(self, kill=os.kill, pid=os.getpid(), sig=signal.SIGINT, sleep=time.sleep):
            kill(pid, sig)
            sleep(0.2)
    late = Late()
    how, sys.argv = sys.argv[1], sys.argv[1:]
    if how == "console script":
        from zorvat.cli import main
        sys.exit(main())
    elif how == "command's console script":
        from zorvat.cli import diff
        sys.exit(diff())
    else:
        runpy.run_module(how, run_name="__main__", alter_sys=True)
""")


@pytest.mark.parametrize("how, words", [
    ("console script", ["analyze", "diff"]),
    ("zorvat", ["analyze", "diff"]),
    ("command's console script", []),
    ("zorvat.analyzer.cazzum", []),
])
def test_ctrl_c_as_the_interpreter_shuts_down_leaves_the_commands_end_as_it_was(linked_runs, tmp_path, how, words):
    out_file = tmp_path / "diff.json"
    args = [*words, "--db", linked_runs, "--baseline-session", "1", "--run-session", "2", "--output", str(out_file)]
    proc = _spawn([sys.executable, "-c", LATE_SIGNAL, how, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  text=True)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, "interrupted" in err, "Traceback" in err) == (0, False, False), (out, err)
    assert json.loads(out_file.read_text())


# A Ctrl+C at each point where the load of a command's modules runs Python
# code (the audit events of an import, a compile or an exec: a signal is acted
# on in the code that follows), the k-th one after the command's module starts
# to load, up to the call of its `main`. The binding library's own first
# set-up runs code of its own and drops its errors.
AT_EVENT = textwrap.dedent("""
    import os, signal, sys
    k, count_file, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sys.argv = sys.argv[3:]
    state = {"count": 0, "on": False, "started": False}
    def hook(event, args):
        if event == "import" and args[0] == name:
            state["on"] = True
        if state["on"] and not state["started"] and event in ("import", "exec", "compile"):
            state["count"] += 1
            if state["count"] == k:
                os.kill(os.getpid(), signal.SIGINT)
    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == "main" and getattr(arg, "__module__", "") == name:
            state["started"] = True
            sys.setprofile(None)
    sys.addaudithook(hook)
    sys.setprofile(profile)
    from zorvat.cli import main
    try:
        sys.exit(main())
    finally:
        with open(count_file, "w") as f:
            f.write(str(state["count"]))
""")


@pytest.mark.parametrize("words", sorted(COMMANDS), ids=" ".join)
def test_ctrl_c_at_each_step_of_a_commands_load_is_one_line_and_status_130(tmp_path, words):
    from concurrent.futures import ThreadPoolExecutor

    module = COMMANDS[words][0]
    count_file = tmp_path / "count"
    prog = "zorvat " + " ".join(words)

    def run(k):
        proc = _spawn([sys.executable, "-c", AT_EVENT, str(k), str(count_file) + str(k), module, *words, "--help"],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err

    status, out, _ = run(0)
    assert status == 0 and out
    events = int((tmp_path / "count0").read_text())
    assert events > 10
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for k, got in zip(range(1, events + 1), pool.map(run, range(1, events + 1))):
            assert got == (130, "", f"{prog}: interrupted\n"), k


# A Ctrl+C at each step of a native module's set-up that runs Python code (the
# audit events of its imports, file opens and attribute settings): the binding
# library aborts the process when a type's registration fails, so a
# KeyboardInterrupt raised there ended as "Critical nanobind error:
# nb_type_new(...)" and SIGABRT. The signal's handler now runs once the set-up
# has ended: the load is interrupted or done, never half done.
AT_SET_UP = textwrap.dedent("""
    import importlib, os, signal, sys
    k, first, then = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    state = {"on": False, "n": 0}
    def hook(event, args):
        if state["on"]:
            state["n"] += 1
            if state["n"] == k:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(3):  # Python code right after the signal: its handler could run here
                    pass
    sys.addaudithook(hook)
    import zorvat._errors, zorvat.common.stdio
    if first:
        importlib.import_module(first)
    try:
        state["on"] = True
        importlib.import_module(then)
        state["on"] = False
        for _ in range(3):
            pass
        print("loaded", state["n"])
    except KeyboardInterrupt:
        print("interrupted")
""")


@pytest.mark.parametrize("first, then", [
    ("", "zorvat.recorder.db"),  # the first native module (the binding library's own set-up)
    ("zorvat.common.trevane", "zorvat.analyzer.quorley"),  # a later one, loading a neighbour in its set-up
])
def test_ctrl_c_at_any_step_of_a_modules_set_up_interrupts_it_whole(first, then):
    from concurrent.futures import ThreadPoolExecutor

    def run(k):
        try:
            done = subprocess.run([sys.executable, "-c", FOREGROUND, sys.executable, "-c", AT_SET_UP, str(k), first,
                                   then], capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            return k, "hung", ""
        return k, done.returncode, done.stdout + done.stderr[-400:]

    # The steps of a load uninterrupted: each one is then the signal's moment.
    steps = int(run(0)[2].split()[1])
    assert steps > 5
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, range(1, steps + 1)))
    bad = [r for r in results if r[1] != 0 or r[2] not in ("interrupted\n", f"loaded {steps}\n")]
    assert not bad, bad[:3]
    assert any(r[2] == "interrupted\n" for r in results)
