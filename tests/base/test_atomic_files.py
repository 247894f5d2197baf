"""Files are replaced whole: a write cut short by a file-size limit leaves the old
file byte for byte, and no temporary file behind."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

CHAIN = {"mode": "multi_step", "global_base_url": "http://127.0.0.1:1", "username": "admin",
         "password": "s3cret-" + "x" * 4000, "common_headers": {"tenant-id": "1"},
         "steps": [{"name": "login", "method": "POST", "path": "/login", "body": {"username": "admin"}}]}

WRITERS = {
    "env.yaml": "from zorvat.analyzer import tessurm\ntessurm.write_env_yaml(CHAIN, TARGET)",
    "PLAN.md": "from zorvat.analyzer import planning\nplanning.write_plan_sidecars(os.path.dirname(TARGET))",
}


def run_limited(code, target, limit):
    script = textwrap.dedent(f"""
        import os, resource, signal, json
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        CHAIN = json.loads({json_text()!r})
        TARGET = {str(target)!r}
        # Imported before the limit: an editable install may rebuild on first import.
        import zorvat.analyzer.tessurm, zorvat.analyzer.planning
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        try:
    """) + textwrap.indent(code, "    ") + "\nexcept OSError as e:\n    print('OSError', e.errno)\n"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)


def json_text():
    import json
    return json.dumps(CHAIN)


@pytest.mark.parametrize("name", sorted(WRITERS))
def test_a_cut_write_leaves_the_old_file_whole(tmp_path, name):
    if name == "PLAN.md":
        # Enough documents that the plan outgrows the limit.
        for i in range(60):
            (tmp_path / f"m_r{i}.json").write_text('{"apis": [{"method": "GET", "path": "/r%d"}], "test_cases": []}' % i)
    target = tmp_path / name
    old = "# written by hand\nbase_url: \"http://keep.me\"\nmy_block:\n  a: 1\n".encode()
    target.write_bytes(old)
    os.chmod(target, 0o640)
    result = run_limited(WRITERS[name], target, len(old) + 64)
    assert "OSError 27" in result.stdout, result.stderr
    assert target.read_bytes() == old
    assert oct(target.stat().st_mode & 0o777) == oct(0o640)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".json")) == [name]


def test_a_new_env_yaml_is_private_and_a_link_is_written_through(tmp_path):
    from zorvat.analyzer import tessurm

    tessurm.write_env_yaml(CHAIN, str(tmp_path / "env.yaml"))
    assert (tmp_path / "env.yaml").stat().st_mode & 0o777 == 0o600
    # A dangling link creates its target; the link stays a link.
    link = tmp_path / "link.yaml"
    link.symlink_to(tmp_path / "real" / "env.yaml")
    (tmp_path / "real").mkdir()
    tessurm.write_env_yaml(CHAIN, str(link))
    assert link.is_symlink() and (tmp_path / "real" / "env.yaml").read_text().startswith("base_url:")


def test_a_fifo_or_device_is_written_into_never_replaced(tmp_path):
    import stat
    import threading

    from zorvat.analyzer import tessurm

    fifo = tmp_path / "pipe.yaml"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    tessurm.write_env_yaml(CHAIN, str(fifo), merge=False)
    reader.join(10)
    assert got and got[0].startswith(b"base_url:")
    assert stat.S_ISFIFO(fifo.stat().st_mode) and sorted(p.name for p in tmp_path.iterdir()) == ["pipe.yaml"]
    # What `-o /dev/null` names stays the device.
    tessurm.write_env_yaml(CHAIN, os.devnull, merge=False)
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def killed_writer_copy(target, payload):
    """Kills a process while it writes `target` over and over; returns the copy it left."""
    script = textwrap.dedent(f"""
        from zorvat.analyzer import drovik
        payload = {{"x": "y" * {len(payload)}}}
        print("ready", flush=True)
        while True:
            drovik.write_overlay({str(target)!r}, payload)
    """)
    for _ in range(20):
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
        child.stdout.readline()
        deadline = time.monotonic() + 30
        copies = []
        while not copies and time.monotonic() < deadline:
            copies = [p for p in target.parent.iterdir() if p.name.startswith(target.name + ".tmp-")]
        child.kill()
        child.wait()
        copies = [p for p in target.parent.iterdir() if p.name.startswith(target.name + ".tmp-")]
        if copies:
            return copies[0]
    pytest.fail("no writer was killed between making and renaming its copy")


def test_the_next_write_removes_copies_a_killed_writer_left(tmp_path):
    from zorvat.analyzer import drovik

    target = tmp_path / "env.local.yaml"
    left = killed_writer_copy(target, "y" * 20_000_000)
    hours_ago = time.time() - 7 * 3600
    # copies named without their writer (as older versions named them) go once they are hours old
    old = [tmp_path / "env.local.yaml.tmp-0123456789abcdef", tmp_path / "env.local.yaml.tmp-fedcba9876543210"]
    # only this file's own copies go: other files' copies, other names, a directory, a young copy
    # without its writer, and a copy of a writer on another host (its pid tells nothing here) stay
    dead_pid = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                              capture_output=True, text=True).stdout.strip()
    kept = [tmp_path / "env.yaml.tmp-0123456789abcdef", tmp_path / "env.local.yaml.tmp-notours",
            tmp_path / "env.local.yaml.tmp-0123456789ABCDEF", tmp_path / "env.local.yaml.bak",
            tmp_path / "env.local.yaml.tmp-aaaaaaaaaaaaaaab",
            tmp_path / f"env.local.yaml.tmp-{dead_pid}-00000000-0123456789abcdef"]
    for p in old + kept:
        p.write_text("password: s3cret\n")
    for p in old + kept[:4]:
        os.utime(p, (hours_ago, hours_ago))
    (tmp_path / "env.local.yaml.tmp-aaaaaaaaaaaaaaaa").mkdir()
    drovik.write_overlay(str(target), {"headers": {"a": "b"}})
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["env.local.yaml", "env.local.yaml.tmp-aaaaaaaaaaaaaaaa"] + [p.name for p in kept])
    assert not left.exists()


WRITE_LOOP = """
import os, sys
from zorvat.analyzer import drovik, planning, tessurm
kind, target, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
CHAIN = {chain!r}
CHAIN["password"] += "x" * 200_000  # a write long enough to overlap the others' renames
failed = 0
for i in range(n):
    try:
        if kind == "overlay":
            drovik.write_overlay(target, {{"headers": {{"x-n": str(i)}}, "pad": "p" * 200_000}})
        elif kind == "plan":
            planning.write_plan_sidecars(os.path.dirname(target))
        else:
            tessurm.write_env_yaml(CHAIN, target, merge=False)
    except OSError as e:
        failed += 1
        print(e, file=sys.stderr)
print(failed)
"""


@pytest.mark.parametrize("kind, name", [("overlay", "env.local.yaml"), ("env", "env.yaml"), ("plan", "PLAN.md")])
def test_several_processes_writing_one_file_never_fail(tmp_path, kind, name):
    # A writer never removes the copy of another writer that is still alive: that
    # copy's rename failed with FileNotFoundError.
    target = tmp_path / name
    if kind == "plan":  # the plan of 300 analysis documents
        for i in range(300):
            (tmp_path / f"m_r{i}.json").write_text(
                '{"apis": [{"method": "GET", "path": "/r%d"}], "test_cases": []}' % i)
    code = WRITE_LOOP.format(chain=CHAIN)
    writers = [subprocess.Popen([sys.executable, "-c", code, kind, str(target), "300"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    results = [w.communicate(timeout=300) for w in writers]
    assert [(out.strip(), err) for out, err in results] == [("0", "")] * 4
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix != ".json") == [name]


# A daemon thread writes one file over and over while the program ends (or forks).
WRITER_AT_EXIT = """
import os, sys, threading, time
from zorvat.analyzer import drovik, tessurm
kind, target, delay, how = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
CHAIN = {chain!r}
CHAIN["password"] += "x" * 2_000_000
errors = []

def write_for_ever():
    while True:
        try:
            if kind == "overlay":  # written piece by piece
                drovik.write_overlay(target, {{"headers": {{"a": "b"}}, "pad": "p" * 5_000_000}})
            else:                  # written in one piece
                tessurm.write_env_yaml(CHAIN, target, merge=False)
        except OSError as e:
            errors.append(e)

threading.Thread(target=write_for_ever, daemon=True).start()
time.sleep(delay)
if how == "fork":  # children that end at once leave the parent's copy to the parent
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        os.waitpid(pid, 0)
        time.sleep(0.01)
    print(errors, file=sys.stderr)
sys.exit(5)
"""


@pytest.mark.parametrize("how", ["exit", "fork"])
@pytest.mark.parametrize("kind, name", [("overlay", "env.local.yaml"), ("env", "env.yaml")])
def test_a_copy_being_written_goes_with_the_process(tmp_path, kind, name, how):
    # The copy a thread was filling as the program ended stayed behind (270 of 300 runs
    # of a report), holding what the file holds, until the next write of that name.
    code = WRITER_AT_EXIT.format(chain=CHAIN)
    runs = []
    for i in range(6):
        folder = tmp_path / str(i)
        folder.mkdir()
        runs.append((folder, subprocess.Popen([sys.executable, "-c", code, kind, str(folder / name),
                                               str(0.1 + i * 0.07), how], stderr=subprocess.PIPE, text=True)))
    for folder, proc in runs:
        _, err = proc.communicate(timeout=120)
        assert (proc.returncode, err) == (5, "[]\n" if how == "fork" else "")
        assert [p.name for p in folder.iterdir() if ".tmp-" in p.name] == []
