"""Every output of the login detection for one recorded session, and the
checks its tests share: the chosen login, the failure warning where it is
said, the response contract, and that a wrong password reaches no output.

    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path="/login", username="admin", password=RIGHT, wrong=WRONG)
"""

from __future__ import annotations

import json

import yaml

from helpers.commands import run_cli
from zorvat.analyzer import tessurm as t

WARNING = "Warning: the recorded login failed"
COMMENT = "  # WARNING: 录制里的登录调用失败了（"


def leaves(value):
    """The values of a body at any depth (credentials may sit below its top level)."""
    if isinstance(value, dict):
        return [leaf for v in value.values() for leaf in leaves(v)]
    if isinstance(value, list):
        return [leaf for v in value for leaf in leaves(v)]
    return [value]


def every_output(capsys, tmp_path, db_path, sid):
    """The chain, and what each output says: the standard error of `--json`,
    `--explain` and a plain run, the JSON, both env.yaml writers' texts
    (`detect-login --write-env`, `analyze convert --gen-env`) and the latter's
    standard error."""
    chain = t.detect_login_chain(db_path, sid)
    args = ("detect-login", "-s", str(sid), "--db", db_path)
    outs = {}
    status, outs["json"], outs["json_err"] = run_cli(capsys, *args, "--json")
    assert status == 0, outs["json_err"]
    status, out, err = run_cli(capsys, *args, "--explain")
    assert status == 0, err
    outs["explain"] = out + err
    status, out, err = run_cli(capsys, *args)
    assert status == 0, err
    outs["plain"] = out + err
    env = tmp_path / f"env-{sid}.yaml"
    status, out, err = run_cli(capsys, *args, "--write-env", str(env))
    assert status == 0, err
    outs["write_env"] = env.read_text("utf-8")
    generated = tmp_path / f"gen-{sid}" / "env.yaml"
    status, out, outs["gen_err"] = run_cli(capsys, "analyze", "convert", "--db", db_path, "-s", str(sid),
                                           "--call-id", str(chain["steps"][0]["call_id"]),
                                           "--gen-env", str(generated))
    assert status == 0, outs["gen_err"]
    outs["gen_env"] = generated.read_text("utf-8")
    return chain, outs


def check_login(chain, outs, *, path, username, password, failure=None, success=None, wrong=None):
    """The chain and both env.yaml files log in at `path` with `username` and
    `password`. `failure`: the start of the reason every output warns with
    (None: no output warns). `success`: env.yaml's success rule. `wrong`: a
    password no output holds."""
    step = chain["steps"][0]
    assert (step["path"], chain["username"], chain["password"]) == (path, username, password)
    for name in ("write_env", "gen_env"):
        auth = yaml.safe_load(outs[name])["auth"]
        assert auth["steps"][0]["path"] == path, name
        assert password in leaves(auth["steps"][0]["body"]), name
    if failure is None:
        assert "recorded_failure" not in chain
        assert "recorded_failure" not in json.loads(outs["json"])
        for text in outs.values():
            assert WARNING not in text and COMMENT not in text
    else:
        reason = chain["recorded_failure"]["reason"]
        assert reason.startswith(failure), reason
        warning = (f"{WARNING} (call {step['call_id']}, POST {path}: {reason}). "
                   "The login chain is modelled on it: check its credentials before the tests run.")
        assert outs["json_err"] == warning + "\n"
        assert json.loads(outs["json"])["recorded_failure"]["reason"] == reason
        for name in ("explain", "plain", "gen_err"):
            assert warning in outs[name].splitlines(), name
        status = chain["recorded_failure"]["status_code"]
        for name in ("write_env", "gen_env"):
            assert any(line.startswith(f"{COMMENT}HTTP {status}") for line in outs[name].splitlines()), name
    if success is not None:
        assert yaml.safe_load(outs["gen_env"])["response_contract"]["success"] == success
    if wrong is not None:
        assert wrong not in json.dumps(chain, ensure_ascii=False)
        for name, text in outs.items():
            assert wrong not in text, name
