"""The shipped sample recording: the script that makes it, and the README's
commands on it."""

import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import yaml

from zorvat.recorder import db as store

ROOT = Path(__file__).resolve().parents[3]
SAMPLE = ROOT / "examples" / "admin-demo" / "recordings.db"


def zorvat(*args, cwd):
    return subprocess.run([sys.executable, "-m", "zorvat", *args], cwd=cwd, capture_output=True, text=True,
                          encoding="utf-8")


def test_script_records_the_admin_session(tmp_path):
    db_path = tmp_path / "rec" / "recordings.db"
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_sample_recording.py"), "--db", str(db_path),
                        "--port", "0"], capture_output=True, text=True, encoding="utf-8")
    assert r.returncode == 0, r.stderr
    with store.get_connection(str(db_path)) as conn:
        session = store.get_session(conn, 1)
        calls = store.get_api_calls(conn, 1)
    assert session["name"] == "admin-demo" and session["role"] == "admin"
    assert session["base_url"].startswith("http://127.0.0.1:")
    api = [(c["method"], c["path"]) for c in calls if c["path"].startswith("/admin-api/")]
    assert api == [
        ("POST", "/admin-api/system/captcha/get"), ("POST", "/admin-api/system/auth/login"),
        ("GET", "/admin-api/system/auth/get-permission-info"), ("GET", "/admin-api/system/post/page"),
        ("POST", "/admin-api/system/post/create"), ("GET", "/admin-api/system/post/get"),
        ("PUT", "/admin-api/system/post/update"), ("GET", "/admin-api/system/post/page"),
        ("DELETE", "/admin-api/system/post/delete"),
    ]
    noise = [c["path"] for c in calls if not c["path"].startswith("/admin-api/")]
    assert noise == ["/", "/static/css/app.css", "/static/js/app.js", "/favicon.ico", "/hm.gif", "/hm.gif"]
    login = calls[5]
    assert login["request_headers"]["tenant-id"] == "1" and "captchaVerification" in login["request_body"]
    assert all(c["response_body"]["code"] == 0 for c in calls if c["path"].startswith("/admin-api/system/post/"))


def test_script_on_a_busy_port_says_so_and_keeps_the_database(tmp_path):
    import socket

    db_path = tmp_path / "recordings.db"
    db_path.write_bytes(b"an earlier recording\n")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_sample_recording.py"), "--db", str(db_path),
                            "--port", str(port), "--serve"], capture_output=True, text=True, encoding="utf-8",
                           timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"make_sample_recording: port {port} is in use (is the back end already serving?); "
                        "pick another with --port N, or --port 0 for any free one\n")
    assert db_path.read_bytes() == b"an earlier recording\n"


def readme_main_job():
    """The README's first command without its set-up step, and the output it shows."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    setup = text[text.index("## Set-up"):]
    start = setup.index("```sh\n") + 6
    end = setup.index("```", start)
    steps = [shlex.split(part) for part in setup[start:end].replace("\\\n", " ").split("&&")]
    # The set-up, then the activation of the clone's environment where it made one.
    assert steps[:2] == [["scripts/setup.sh"], [".", "scripts/activate"]]
    shown = setup[setup.index("```\n", end + 3) + 4:]
    return steps[2:], shown[:shown.index("```")]


def git(*args, cwd):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd,
                          capture_output=True, text=True, check=True).stdout


def test_readme_main_job_on_the_sample(tmp_path):
    # A clone of what the job touches: the sample and the ignore files.
    shutil.copytree(SAMPLE.parent, tmp_path / "examples" / "admin-demo")
    for ignore in (".gitignore", "examples/.gitignore"):
        shutil.copy(ROOT / ignore, tmp_path / ignore)
    git("init", "-q", cwd=tmp_path)
    git("add", "-A", cwd=tmp_path)
    git("commit", "-qm", "clone", cwd=tmp_path)

    steps, shown = readme_main_job()
    out = ""
    for step in steps:
        if step[0] in ("mkdir", "cp"):
            subprocess.run(step, cwd=tmp_path, check=True)
            continue
        assert step[:3] in (["zorvat", "analyze", "convert"], ["zorvat", "analyze", "deps"])
        r = zorvat(*step[1:], cwd=tmp_path)
        assert (r.returncode, r.stderr) == (0, "")
        out += r.stdout
    assert out == shown
    # The job leaves the clone as it was: it works on a copy of the sample, in an ignored folder.
    assert git("status", "--porcelain", "--untracked-files=all", cwd=tmp_path) == ""
    assert (tmp_path / "examples/out/.zorvat/recordings.db").is_file()

    env = yaml.safe_load((tmp_path / "examples/out/api_tests/env.yaml").read_text(encoding="utf-8"))
    assert env["base_url"] == "http://127.0.0.1:48080"
    assert env["auth"]["accounts"] == [{"role": "admin", "username": "admin", "password": "admin123"}]
    assert env["auth"]["steps"][0]["path"] == "/admin-api/system/auth/login"
    assert env["common_headers"]["tenant-id"] == "1"
    assert env["response_contract"] == {"success": {"type": "business_code", "code_path": "code", "success_value": 0},
                                        "data_path": "data", "token_path": "data.accessToken"}

    doc = json.loads((tmp_path / "examples/out/.zorvat/system_update_post.json").read_text(encoding="utf-8"))
    api = doc["apis"][0]
    assert (api["module"], api["method"], api["path"], api["actor"]) == (
        "system", "PUT", "/admin-api/system/post/update", "admin")
    assert api["response"] == {"wrapper": "CommonResult", "data_type": "Boolean"}
    assert doc["test_cases"][0]["test_data"]["body"]["name"] == "高级测试工程师"
    # The dependency step ran first, so the document carries the stored link.
    assert [(d["method"], d["path"], d["source"]) for d in api["dependencies"]] == [
        ("GET", "/admin-api/system/post/get", "param_link")]
    cases = [" ".join([c["id"], c["test_type"], c["case_category"].ljust(8), c["priority"], c["testpoint"]])
             for c in doc["test_cases"]]
    listed = (ROOT / "README.md").read_text(encoding="utf-8").split("designed test cases, each with the request data to send:\n\n```\n")[1]
    assert cases == listed[:listed.index("```")].splitlines()
    assert (tmp_path / "examples/out/.zorvat/PLAN.md").exists()
