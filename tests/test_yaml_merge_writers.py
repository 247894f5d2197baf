"""Every writer that merges its blocks into a user's YAML file refuses a file
whose top level is not a mapping, with the file, line and column, and writes
nothing (decision E37); a file with no node, or a mapping after a `---`
line, is merged into and stays one readable mapping."""

import pytest
import yaml

from helpers.commands import Stdin, run_cli
from helpers.recordings import call, make_session
from zorvat._errors import YamlError
from zorvat.analyzer import brennic, tessurm

NOT_MAPS = {
    "bare line": ("OLD-VERSION\n", "a scalar", (1, 1)),
    "number": ("3.5\n", "a scalar", (1, 1)),
    "null": ("~\n", "a scalar", (1, 1)),
    "quoted text": ('"x: y"\n', "a scalar", (1, 1)),
    "block list": ("# my hosts\n\n- a\n- b\n", "a list", (3, 1)),
    "flow list after a marker": ("---\n[1, 2]\n", "a list", (2, 1)),
}


@pytest.fixture
def work(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.stdin", Stdin(b"", tty=True))
    make_session(tmp_path / "rec.db", [
        call("POST", "/api/login", request_body={"username": "a", "password": "p"},
             response_body={"code": 0, "data": {"accessToken": "t"}}),
        call("GET", "/api/users", request_headers={"Authorization": "Bearer t"},
             response_body={"code": 0, "data": []}),
    ], name="baseline")
    # no login in it: the skeleton path
    make_session(tmp_path / "rec.db", [call("GET", "/api/items", response_body={"code": 0, "data": []})],
                 name="no-login")
    (tmp_path / "p").mkdir()
    return tmp_path


# writer: (file it merges into, command line)
COMMANDS = {
    "convert --gen-env": ("env.yaml", ["analyze", "convert", "--db", "rec.db", "-s", "1", "--call-id", "2",
                                       "--gen-env", "env.yaml"]),
    "convert --gen-env, skeleton": ("env.yaml", ["analyze", "convert", "--db", "rec.db", "-s", "2", "--call-id", "3",
                                                 "--gen-env", "env.yaml"]),
    "detect-login --write-env": ("env.yaml", ["detect-login", "--db", "rec.db", "-s", "1", "--write-env", "env.yaml"]),
    "auth-import": ("p/env.local.yaml", ["auth-import", "--output", "p/env.local.yaml",
                                         "--header", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz"]),
}


@pytest.mark.parametrize("kind", NOT_MAPS)
@pytest.mark.parametrize("writer", COMMANDS)
def test_a_file_that_is_not_a_mapping_is_refused_with_its_place(work, capsys, writer, kind):
    name, argv = COMMANDS[writer]
    text, found, (line, column) = NOT_MAPS[kind]
    target = work / name
    target.write_text(text, encoding="utf-8")
    code, out, err = run_cli(capsys, *argv)
    # Every writer, auth-import's overlay too, refuses the same documents (an explicit null included).
    assert code == 1 and out == ""
    assert err.count("\n") == 1, err
    assert f"expected a mapping of settings at the top level, but found {found} (line {line}, column {column})" in err
    assert err.rstrip("\n").endswith(str(target) if writer == "auth-import" else name)
    assert target.read_text(encoding="utf-8") == text
    assert sorted(p.name for p in target.parent.iterdir() if p.name.startswith(target.name)) == [target.name]


@pytest.mark.parametrize("kind", NOT_MAPS)
def test_the_api_writers_refuse_it_too(work, kind):
    text = NOT_MAPS[kind][0]
    target = work / "env.yaml"
    target.write_text(text, encoding="utf-8")
    chain = tessurm.detect_login_chain("rec.db", 1)
    for write in (lambda: tessurm.write_env_yaml(chain, str(target)),
                  lambda: brennic.generate_env_yaml("rec.db", 1, str(target)),
                  lambda: brennic.generate_env_yaml("rec.db", 2, str(target))):
        with pytest.raises(YamlError, match="expected a mapping of settings at the top level") as info:
            write()
        assert info.value.filename == str(target)
        assert target.read_text(encoding="utf-8") == text


MERGEABLE = {
    "empty document": ("---\n", {}),
    "comments only": ("# to be filled\n", {}),
    "mapping after a marker": ("--- # settings\nfoo: 1\n", {"foo": 1}),
    "mapping after a directive": ("%YAML 1.1\n---\nfoo: 1\n", {"foo": 1}),
    # A mapping PyYAML reads as one, in flow style too: merged into, keeping every key and value.
    "flow mapping": ('{"base_url": "http://a", "extra": {"x": [1, 2]}}\n',
                     {"base_url": "http://a", "extra": {"x": [1, 2]}}),
    "flow mapping between comments, after a marker": (
        "# mine\n--- {base_url: 'http://a',\n  extra: !!str 7,\n  e: [a, b]}\n# the end\n",
        {"base_url": "http://a", "extra": "7", "e": ["a", "b"]}),
    "empty flow mapping": ("{}\n", {}),
}


@pytest.mark.parametrize("kind", MERGEABLE)
@pytest.mark.parametrize("writer", COMMANDS)
def test_a_file_with_no_node_or_a_marked_mapping_is_merged_into(work, capsys, writer, kind):
    name, argv = COMMANDS[writer]
    text, kept = MERGEABLE[kind]
    target = work / name
    target.write_text(text, encoding="utf-8")
    code, _, err = run_cli(capsys, *argv)
    assert code == 0, err
    after = target.read_text(encoding="utf-8")
    merged = yaml.safe_load(after)
    assert isinstance(merged, dict) and kept.items() <= merged.items()
    assert "auth" in merged
    # The user's comments around the mapping stay (the overlay keeps what it can of its text).
    if writer != "auth-import":
        assert all(line in after.splitlines() for line in text.splitlines() if line.startswith("#"))


@pytest.mark.parametrize("writer", [w for w in COMMANDS if w != "auth-import"])
def test_a_flow_mapping_whose_values_block_style_cannot_keep_is_left_as_it_is(work, capsys, writer):
    """A !!set read back in block style would be a map to the host: refused, the file kept."""
    name, argv = COMMANDS[writer]
    text = "{hosts: !!set {a, b}, base_url: 'http://a'}\n"
    target = work / name
    target.write_text(text, encoding="utf-8")
    code, out, err = run_cli(capsys, *argv)
    assert code == 1 and "written in flow style" in err and err.count("\n") == 1
    assert target.read_text(encoding="utf-8") == text
