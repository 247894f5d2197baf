"""Binding support: argument checks, error mapping, the argparse bridge, console streams."""

import json
import os
import subprocess
import sys

import pytest
import yaml

from zorvat import _support


@pytest.mark.parametrize(
    "func, value, expected",
    [
        (_support.check_str, "日本", "日本"),
        (_support.check_int, 7, 7),
        (_support.check_int, 3.9, 3),
        (_support.check_int, -3.9, -3),
        (_support.check_int, True, 1),
    ],
)
def test_argument_checks_accept(func, value, expected):
    assert func(value) == expected


@pytest.mark.parametrize(
    "func, value, got",
    [
        (_support.check_str, 3, "int"),
        (_support.check_str, None, "NoneType"),
        (_support.check_int, "3", "str"),
        (_support.check_int, [1], "list"),
    ],
)
def test_argument_checks_name_the_argument(func, value, got):
    expected = "str" if func is _support.check_str else "int"
    with pytest.raises(TypeError) as info:
        func(value)
    assert str(info.value) == f"Argument 'value' has incorrect type (expected {expected}, got {got})"


def test_integer_argument_rejects_nan():
    with pytest.raises(ValueError):
        _support.check_int(float("nan"))


@pytest.mark.parametrize(
    "kind, exc",
    [
        ("type", TypeError),
        ("value", ValueError),
        ("key", KeyError),
        ("overflow", OverflowError),
        ("os", FileNotFoundError),
        ("runtime", RuntimeError),
        ("yaml", yaml.YAMLError),
    ],
)
def test_core_errors_become_python_errors(kind, exc):
    with pytest.raises(exc) as info:
        _support.raise_core(kind, "boom")
    if kind == "os":
        assert info.value.filename == "missing.txt"
        assert info.value.strerror == "boom"
    elif kind == "key":
        assert info.value.args == ("boom",)
    else:
        assert str(info.value) == "boom"


def test_exit_status_becomes_system_exit():
    with pytest.raises(SystemExit) as info:
        _support.raise_core("exit", "3")
    assert info.value.code == 3


def test_parser_defaults_and_values():
    args = _support.parse_demo([])
    assert args == {
        "db": ".zorvat/recordings.db",
        "gen_env": None,
        "header": None,
        "json": False,
        "mode": "auto",
        "session_id": None,
        "sessions": None,
        "threshold": 0.5,
    }
    args = _support.parse_demo(["-s", "3", "--gen-env", "--header", "a", "--header", "b", "--json", "-t", "0.7"])
    assert args["session_id"] == 3
    assert args["gen_env"] == "api_tests/env.yaml"
    assert args["header"] == ["a", "b"]
    assert args["json"] is True
    assert args["threshold"] == 0.7
    assert _support.parse_demo(["--gen-env", "x.yaml"])["gen_env"] == "x.yaml"
    # prefix matching is argparse's own
    assert _support.parse_demo(["--sessions", "1,2"])["sessions"] == "1,2"
    assert _support.parse_demo(["--thr", "0.1"])["threshold"] == 0.1


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["-s", "1", "--sessions", "1,2"], "not allowed with argument"),
        (["--mode", "other"], "invalid choice"),
        (["-s", "x"], "invalid int value"),
        (["--nope"], "unrecognized arguments"),
    ],
)
def test_parser_usage_errors_exit_2(argv, fragment, capsys):
    with pytest.raises(SystemExit) as info:
        _support.parse_demo(argv)
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage:")
    assert fragment in err


def _demo_argparse():
    """The demo table as argparse itself parses it: the oracle of the bridge."""
    import argparse

    p = argparse.ArgumentParser()
    group = p.add_mutually_exclusive_group()
    p.add_argument("--db", default=".zorvat/recordings.db")
    group.add_argument("--session-id", "-s", type=int)
    group.add_argument("--sessions")
    p.add_argument("--threshold", "-t", type=float, default=0.5)
    p.add_argument("--mode", default="auto", choices=["auto", "multi_step"])
    p.add_argument("--gen-env", nargs="?", const="api_tests/env.yaml")
    p.add_argument("--header", action="append")
    p.add_argument("--json", action="store_true")
    return p


@pytest.mark.parametrize("argv", [
    [], ["--db", "x.db"], ["--db=x.db"], ["--db="], ["--db", ""], ["--db", "a", "--db", "b"], ["--db", " -x"],
    ["--db=-x"], ["--session-id", "007"], ["--session-id=12"], ["--threshold", "2"], ["--threshold", "1.25"],
    ["--threshold", "1e3"], ["--threshold", "1_0"], ["--mode", "multi_step"], ["--gen-env=x.yaml"], ["--gen-env"],
    ["--gen-env", "x.yaml"], ["--header", "a", "--header", "b=c"], ["--json", "--json"], ["--sessions", "1,2", "--json"],
    ["--db", "-1"], ["--ses", "1"], ["-s", "2"], ["--session-id", "\u0661"], ["--", "--json"],
    ["--db=--"], ["--db=--", "--json"], ["--threshold=--"], ["--db=---"],
])
def test_the_bridge_parses_as_argparse_does(argv):
    def outcome(parse):
        try:
            return parse()
        except SystemExit as exc:  # a usage error, as argparse ends it
            return ("exit", exc.code)

    assert outcome(lambda: _support.parse_demo(argv)) == outcome(lambda: vars(_demo_argparse().parse_args(argv)))


def test_a_plain_command_line_is_parsed_without_argparse():
    code = ("import sys; from zorvat import _support; "
            "a = _support.parse_demo(['--db', 'x', '--json', '--header=h', '--session-id', '4']); "
            "b = 'argparse' in sys.modules; _support.parse_demo(['-s', '1']); "
            "print(a['db'], a['json'], a['header'], a['session_id'], b, 'argparse' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["x", "True", "['h']", "4", "False", "True"]


@pytest.fixture(scope="session")
def decimal_comma_locale(tmp_path_factory):
    """A locale whose decimal point is a comma, and the environment a child needs to set it."""
    import locale
    import shutil

    name, current = "de_DE.UTF-8", locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, name)
        return name, {}
    except locale.Error:
        pass
    finally:
        locale.setlocale(locale.LC_NUMERIC, current)
    # Not installed: made from the C library's sources into a folder of our own, if it has them.
    localedef = shutil.which("localedef")
    if not localedef or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no decimal-comma locale: de_DE.UTF-8 is not installed and localedef cannot make it")
    where = tmp_path_factory.mktemp("locales")
    subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(where / name)], capture_output=True)
    if not (where / name).is_dir():
        pytest.skip("no decimal-comma locale: localedef could not make de_DE.UTF-8")
    return name, {"LOCPATH": str(where)}


_NUMBERS_UNDER_A_LOCALE = r"""
import json, locale, sys
locale.setlocale(locale.LC_NUMERIC, sys.argv[1])
from zorvat import _support
read = [_support.parse_demo(argv)["threshold"]
        for argv in (["--threshold", "0.9"], ["--threshold=1.25"], ["--threshold", "10.0625"], ["-t", "0.3"])]
print(json.dumps([locale.localeconv()["decimal_point"], read]))
"""


def test_numbers_are_read_alike_in_every_locale(decimal_comma_locale):
    # A program that set a decimal-comma locale and then calls a command's main.
    name, env = decimal_comma_locale
    done = subprocess.run([sys.executable, "-c", _NUMBERS_UNDER_A_LOCALE, name], capture_output=True, text=True,
                          env={**os.environ, **env}, check=True)
    assert json.loads(done.stdout) == [",", [0.9, 1.25, 10.0625, 0.3]]


def test_parser_help_shows_description(capsys):
    with pytest.raises(SystemExit) as info:
        _support.parse_demo(["--help"])
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert "演示命令" in out and "--session-id SESSION_ID, -s SESSION_ID" in out


def test_streams_reach_python_streams(capsys):
    print("before", flush=True)
    _support.write_streams("出力\n", "错误\n")
    print("after")
    captured = capsys.readouterr()
    assert captured.out == "before\n出力\nafter\n"
    assert captured.err == "错误\n"


_ONE_RUNTIME_PROBE = r"""
import importlib, json, os, pkgutil, sys
import zorvat
names = sorted(m.name for m in pkgutil.walk_packages(zorvat.__path__, "zorvat.")
               if not m.name.endswith(".__main__") and ".templates" not in m.name and ".lib" not in m.name)
native = [n for n in names if importlib.import_module(n).__spec__.origin.endswith(".so")]
loaded = set()
if os.path.exists("/proc/self/maps"):
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libnanobind" in line or "libzorvat_core" in line}
# A native object made by one module is taken by another: a store connection.
from zorvat.analyzer import cazzum
from zorvat.recorder import db
path = os.path.join(sys.argv[1], "r.db")
conn = db.init_db(path)
sid = db.create_session(conn, "run-1")
conn.commit()
print(json.dumps({"native": native, "loaded": sorted(loaded),
                  "resolved": cazzum._resolve_run_session_id(conn, "latest") == sid}))
"""


def test_every_module_shares_one_runtime(tmp_path):
    done = subprocess.run([sys.executable, "-c", _ONE_RUNTIME_PROBE, str(tmp_path)], capture_output=True, text=True,
                          check=True)
    seen = json.loads(done.stdout)
    assert len(seen["native"]) > 20 and "zorvat.recorder.db" in seen["native"]
    if seen["loaded"]:
        # One nanobind runtime and one core beside the package, whatever module loaded first.
        assert sorted(os.path.basename(p) for p in seen["loaded"]) == ["libnanobind.so", "libzorvat_core.so"]
    assert seen["resolved"] is True


# A fresh interpreter: Zorvat loaded first, the YAML library only afterwards
# (or never), as in a command that never reads YAML.
YAML_LATER = r"""
import sys
from zorvat import _support
assert "yaml" not in sys.modules  # the error classes came without the library
try:
    _support.raise_core("yaml", "boom")
except Exception as e:
    first = e
import yaml
import yaml.error
assert yaml.error.YAMLError is yaml.YAMLError and isinstance(first, yaml.YAMLError)
try:
    _support.raise_core("yaml", "boom")
except yaml.YAMLError:
    pass
try:
    yaml.safe_load("a: [1")
except yaml.error.YAMLError:
    pass
import sqlite3
import zorvat.recorder.db as db
try:
    db.init_db("/")
except sqlite3.OperationalError:
    print("ok")
"""


def test_error_classes_load_without_the_yaml_library_and_are_its_own_later():
    done = subprocess.run([sys.executable, "-c", YAML_LATER], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


class _Fspath:
    """A path whose __fspath__ raises (a Ctrl+C arriving inside it, say)."""

    def __init__(self, exc):
        self.exc = exc

    def __fspath__(self):
        raise self.exc


def _path_calls():
    from zorvat.analyzer import pernaxe, planning
    from zorvat.analyzer.backend_enrich import gildrow
    from zorvat.recorder import db

    return {
        "planning.write_plan_sidecars": planning.write_plan_sidecars,
        "pernaxe.load_project_cases": pernaxe.load_project_cases,
        "gildrow.build_gildrow": gildrow.build_gildrow,
        "db.init_db": db.init_db,
    }


@pytest.mark.parametrize("call", ["planning.write_plan_sidecars", "pernaxe.load_project_cases",
                                  "gildrow.build_gildrow", "db.init_db"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(143), ValueError("own failure")],
                         ids=lambda e: type(e).__name__)
def test_a_ctrl_c_inside_a_path_arguments_check_is_passed_on(call, exc):
    # Only a value that is no path is a wrong type (C62); a KeyboardInterrupt
    # raised while the path is asked for was turned into that TypeError.
    fn = _path_calls()[call]
    with pytest.raises(type(exc)) as info:
        fn(_Fspath(exc))
    assert info.value is exc
    with pytest.raises(TypeError, match="has incorrect type"):
        fn(object())
