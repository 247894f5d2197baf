"""Calls of every binding module over one small work tree, for the tests that
run them all: no call imports (C32), and threads inside each module's calls
when the program ends (C7, C9, C32). A child program runs them, so this file
imports nothing of zorvat at its top.

``CALLS`` maps each module to its calls; each call takes the work tree and a
tag unique to the calling thread (files it writes carry it). ``LONG`` names the
calls that do long core work, the ones exit tests run threads inside."""

from __future__ import annotations

import io
import os
import sys
import threading
from pathlib import Path

import yaml


def make_work(root: Path) -> Path:
    """The tree every call reads: a recording, a case tree, a Java tree, a
    project, a manifest."""
    from helpers.java_tree import write_tree
    from helpers.recordings import call, make_session

    root.mkdir(parents=True, exist_ok=True)
    login = call("POST", "/api/auth/login", request_body={"username": "admin", "password": "pw"},
                 response_body={"code": 0, "data": {"accessToken": "t0k3n"}})
    items = [call("GET", f"/api/items/{i}", request_headers={"Authorization": "Bearer t0k3n"},
                  response_body={"code": 0, "data": {"id": i, "name": f"n{i}"}}) for i in range(1, 40)]
    created = call("POST", "/api/items", request_body={"name": "n", "parentId": 7},
                   response_body={"code": 0, "data": {"id": 7}})
    make_session(root / "recordings.db", [login, created, *items], name="baseline")
    make_session(root / "recordings.db", [login, created, *items[:10]], name="run-20261214-1200")

    project = root / "api_tests"
    suite = project / "users" / "testdata" / "user_create.yaml"
    suite.parent.mkdir(parents=True)
    cases = [{"case_id": i, "desc": f"case {i}", "test_type": "positive", "params": {"a": i},
              "expected": {"status_code": 200}} for i in range(40)]
    suite.write_text(yaml.safe_dump(cases), encoding="utf-8")
    (project / "env.yaml").write_text("base_url: http://localhost:8080\n", encoding="utf-8")
    (project / "test_users.py").write_text("def test_x():\n    assert 1\n", encoding="utf-8")

    java = {
        "src/main/java/com/x/common/Result.java": """
            package com.x.common;
            public class Result<T> { private Integer code; private T data; }
        """,
        "src/main/java/com/x/ErrorCodes.java": """
            package com.x;
            public interface ErrorCodes { ErrorCode NOT_FOUND = new ErrorCode(1_001, "not found"); }
        """,
        "src/main/java/com/x/ItemDTO.java": """
            package com.x;
            public class ItemDTO { private String name; private Long parentId; private String creator; }
        """,
        "src/main/java/com/x/ItemController.java": """
            package com.x;
            import com.x.common.Result;
            @RestController
            @RequestMapping("/api/items")
            public class ItemController {
                @PostMapping
                public Result<ItemDTO> create(@RequestBody ItemDTO dto) {
                    throw new ServiceException(ErrorCodes.NOT_FOUND);
                }
                @GetMapping("/{id}")
                public Result<ItemDTO> get(@PathVariable("id") Long id) { return null; }
            }
        """,
    }
    java.update({f"src/main/java/com/x/C{i}.java": f"package com.x;\npublic class C{i} extends ItemDTO {{ int f{i}; }}\n"
                 for i in range(40)})
    write_tree(root / "java", java)
    (root / "manifest.json").write_text('{"baselines": []}', encoding="utf-8")
    return root


_ENTRY = threading.Lock()  # sys.argv and the streams are the process's: one entry at a time


def _quiet(fn):
    """Runs a command entry with its output captured and its exit taken."""
    def run(*args):
        with _ENTRY:
            out, err, argv = sys.stdout, sys.stderr, sys.argv
            try:
                sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
                fn(*args)
            except SystemExit:
                pass
            finally:
                sys.stdout, sys.stderr, sys.argv = out, err, argv
    return run


def _main(module: str, *argv: str):
    """`module.main()` with `argv` (``{w}`` is the work tree, ``{t}`` the tag)."""
    @_quiet
    def run(work, tag):
        import importlib
        sys.argv = [f"zorvat-{module.rsplit('.', 1)[-1]}", *(a.format(w=work, t=tag) for a in argv)]
        # Loaded by the first round; the import check's importlib watch then
        # sees only what the module's own code does.
        (sys.modules.get(module) or importlib.import_module(module)).main()
    return run


def _out(work: Path, tag: str, name: str) -> Path:
    folder = work / "out" / tag
    folder.mkdir(parents=True, exist_ok=True)
    return folder / name


def _index(work: Path, cache={}):
    from zorvat.analyzer.backend_enrich import gildrow
    if "index" not in cache:
        cache["index"] = gildrow.build_gildrow(work / "java")
    return cache["index"]


def _recorder(work, tag):
    import types
    from zorvat.recorder.wembler import WemblerRecorder
    r = WemblerRecorder(str(_out(work, tag, "rec.db")), f"run-{tag}")
    r.start()
    request = types.SimpleNamespace(url="http://h/api/x?token=1", method="GET", headers={"A": "b"}, body=None)
    r._record(types.SimpleNamespace(request=request, headers={}, status_code=200, text="{}", elapsed=None), actor=None)
    r.close()


class _Headers:  # a mapping with items() that is not a dict
    def items(self):
        return [("Content-Type", "application/json"), ("Authorization", "x")]

    def keys(self):
        return ["Content-Type", "Authorization"]

    def __getitem__(self, k):
        return dict(self.items())[k]


def _calls() -> dict[str, dict[str, object]]:
    from zorvat import _support, _text, _value
    from zorvat.analyzer import (brennic, cazzum, drovik, frandle, hulvetta, morvessa, pernaxe, planning, plinvo,
                                 quellot, quorley, tessurm, veskom, zendrik)
    from zorvat.analyzer.backend_enrich import (belquin, gildrow, istrova, mardeck, ombrith, ostrel, paldric,
                                                skelbin)
    from zorvat.common import noctaff, rundell, trevane
    from zorvat.integrations import farrowet
    from zorvat.recorder import _normalize, db

    def dbp(work):
        return str(work / "recordings.db")

    return {
        "zorvat._support": {
            "streams": lambda w, t: _support.write_streams("", ""),
            "error": lambda w, t: _support.raise_core("yaml", "x"),
        },
        "zorvat._text": {"lower": lambda w, t: _text.lower("ÀSS" * 50)},
        "zorvat._value": {"yaml": lambda w, t: _value.yaml_safe_load(_value.yaml_safe_dump({"a": [1, 2.5, None]}))},
        "zorvat.common.trevane": {"template": lambda w, t: trevane.normalize_path_template("/api/items/123/x")},
        "zorvat.common.noctaff": {"base": lambda w, t: noctaff.infer_primary_base_url(
            db.get_api_calls(db.init_db(dbp(w)), 1))},
        "zorvat.common.rundell": {"flatten": lambda w, t: rundell.flatten_json({"a": {"b": [1, {"c": 2}]}})},
        "zorvat.recorder.db": {"read": lambda w, t: db.get_api_calls(db.init_db(dbp(w)), 1)},
        "zorvat.recorder._normalize": {"headers": lambda w, t: _normalize.filter_request_headers(_Headers())},
        "zorvat.recorder.wembler": {"record": _recorder},
        "zorvat.analyzer.veskom": {"schema": lambda w, t: veskom.infer_body_schema({"a": [{"b": 1}], "c": "x"})},
        "zorvat.analyzer.zendrik": {"contract": lambda w, t: zendrik.infer_response_contract(
            db.get_api_calls(db.init_db(dbp(w)), 1))},
        "zorvat.analyzer.planning": {"sidecars": lambda w, t: planning.write_plan_sidecars(_out(w, t, "x").parent)},
        "zorvat.analyzer.brennic": {
            "convert": lambda w, t: brennic.convert_to_analysis_json(dbp(w), session_id=1, target_call_id=2),
            "save": lambda w, t: brennic.convert_and_save(dbp(w), session_id=1, target_call_id=2,
                                                          output_dir=str(_out(w, t, "docs"))),
            "env": lambda w, t: brennic.generate_env_yaml(dbp(w), 1, str(_out(w, t, "env.yaml"))),
            "main": _main("zorvat.analyzer.brennic", "--db", "{w}/recordings.db", "--session-id", "1",
                          "--call-id", "2", "--output-dir", "{w}/out/{t}/cmd-docs",
                          "--gen-env", "{w}/out/{t}/cmd-env.yaml"),
        },
        "zorvat.analyzer.tessurm": {
            "chain": lambda w, t: tessurm.detect_login_chain(dbp(w), 1),
            "write": lambda w, t: tessurm.write_env_yaml(tessurm.detect_login_chain(dbp(w), 1),
                                                         str(_out(w, t, "t-env.yaml"))),
            "main": _main("zorvat.analyzer.tessurm", "--db", "{w}/recordings.db", "--session-id", "1",
                          "--write-env", "{w}/out/{t}/dl-env.yaml"),
        },
        "zorvat.analyzer.frandle": {
            "deps": lambda w, t: frandle.detect_dependencies(dbp(w), 1),
            "main": _main("zorvat.analyzer.frandle", "--db", "{w}/recordings.db", "-s", "2", "--json"),
        },
        "zorvat.analyzer.cazzum": {
            "diff": lambda w, t: cazzum.diff_sessions(dbp(w), 1, run_session=2),
            "main": _main("zorvat.analyzer.cazzum", "--db", "{w}/recordings.db", "--baseline-session-id", "1"),
        },
        "zorvat.analyzer.quellot": {
            "links": lambda w, t: quellot.collect_links(dbp(w), 3),
            "main": _main("zorvat.analyzer.quellot", "--db", "{w}/recordings.db", "--call-id", "3"),
        },
        "zorvat.analyzer.quorley": {
            "report": lambda w, t: quorley.generate_report(dbp(w), 2, output_path=str(_out(w, t, "r.html")),
                                                           baseline_session_id=1, include_diff=True),
            "main": _main("zorvat.analyzer.quorley", "--db", "{w}/recordings.db", "--session-id", "2",
                          "-o", "{w}/out/{t}/cmd.html"),
        },
        "zorvat.analyzer.hobbart": {"main": _main("zorvat.analyzer.hobbart", "--d", "{w}/recordings.db")},
        "zorvat.analyzer.pernaxe": {"load": lambda w, t: pernaxe.load_project_cases(w / "api_tests")},
        "zorvat.analyzer.plinvo": {
            "export": lambda w, t: plinvo.export_cases(w / "api_tests", "csv", _out(w, t, "cases.csv")),
            "main": _main("zorvat.analyzer.plinvo", "--project-dir", "{w}/api_tests", "--format", "json",
                          "--output", "{w}/out/{t}/cases.json"),
        },
        "zorvat.analyzer.hulvetta": {
            "check": lambda w, t: hulvetta.hulvetta(w / "api_tests", w),
            "main": _main("zorvat.analyzer.hulvetta", "--project-dir", "{w}/api_tests", "--root-dir", "{w}"),
        },
        "zorvat.analyzer.morvessa": {
            "manifest": lambda w, t: morvessa.validate_manifest(w / "manifest.json"),
            "main": _main("zorvat.analyzer.morvessa", "--manifest", "{w}/manifest.json", "--db", "{w}/recordings.db"),
        },
        "zorvat.analyzer.drovik": {
            "parse": lambda w, t: drovik.parse_curl_text("curl -H 'Authorization: Bearer x' http://h/api"),
            "main": _main("zorvat.analyzer.drovik", "--curl", "curl -H 'X-Token: abc' http://h/api",
                          "--output", "{w}/out/{t}/env.local.yaml"),
        },
        "zorvat.integrations.farrowet": {
            "push": lambda w, t: farrowet.push(w / "api_tests"),
            "main": _main("zorvat.integrations.farrowet", "--project-dir", "{w}/api_tests"),
        },
        "zorvat.commands.upgrade": {"run": _upgrade},
        "zorvat.analyzer.backend_enrich.ostrel": {
            "walk": lambda w, t: list(ostrel.iter_java_files(w / "java", module_roots=["../elsewhere", "src"])),
        },
        "zorvat.analyzer.backend_enrich.gildrow": {
            "build": lambda w, t: gildrow.build_gildrow(w / "java", module_roots=["../elsewhere", "src"]),
        },
        "zorvat.analyzer.backend_enrich.mardeck": {
            "scan": lambda w, t: mardeck.scan_repo(w / "java", module_roots=["../elsewhere", "src"]),
        },
        "zorvat.analyzer.backend_enrich.ombrith": {
            "index": lambda w, t: ombrith.build_error_code_index(w / "java", module_roots=["../elsewhere", "src"]),
        },
        "zorvat.analyzer.backend_enrich.skelbin": {
            "dto": lambda w, t: skelbin.resolve_dto("ItemDTO", w / "java", _index(w), importing_file_package="com.x"),
        },
        "zorvat.analyzer.backend_enrich.belquin": {
            "response": lambda w, t: belquin.resolve_response("Result<ItemDTO>", w / "java", _index(w),
                                                              hint_imports=["com.x.common.Result"],
                                                              hint_package="com.x"),
        },
        "zorvat.analyzer.backend_enrich.istrova": {
            "audit": lambda w, t: istrova.find_audit_fields(_index(w), w / "java"),
        },
        "zorvat.analyzer.backend_enrich.paldric": {
            "module": lambda w, t: paldric.infer_module_from_package("com.x.module.user", "com.x"),
        },
    }


def _upgrade(work, tag):
    import argparse
    from zorvat.commands import upgrade
    target = _out(work, tag, "project")
    target.mkdir(exist_ok=True)
    (target / "env.yaml").write_text("base_url: http://h\n", encoding="utf-8")
    parser = argparse.ArgumentParser(prog="zorvat upgrade")
    upgrade.add_args(parser)
    _quiet(lambda: upgrade.run(parser.parse_args(["--dir", str(target)])))()


# The calls whose core work is long enough for a thread to be inside it at
# any moment (module: call names).
LONG = {
    "zorvat.analyzer.brennic": ("convert", "save", "env", "main"),
    "zorvat.analyzer.tessurm": ("chain", "write", "main"),
    "zorvat.analyzer.frandle": ("deps", "main"),
    "zorvat.analyzer.cazzum": ("diff", "main"),
    "zorvat.analyzer.quellot": ("links", "main"),
    "zorvat.analyzer.quorley": ("report", "main"),
    "zorvat.analyzer.hobbart": ("main",),
    "zorvat.analyzer.pernaxe": ("load",),
    "zorvat.analyzer.plinvo": ("export", "main"),
    "zorvat.analyzer.hulvetta": ("check", "main"),
    "zorvat.analyzer.morvessa": ("main",),
    "zorvat.analyzer.drovik": ("main",),
    "zorvat.integrations.farrowet": ("main",),
    "zorvat.commands.upgrade": ("run",),
    "zorvat.analyzer.planning": ("sidecars",),
    "zorvat.analyzer.zendrik": ("contract",),
    "zorvat.recorder.db": ("read",),
    "zorvat.recorder.wembler": ("record",),
    "zorvat.analyzer.backend_enrich.gildrow": ("build",),
    "zorvat.analyzer.backend_enrich.mardeck": ("scan",),
    "zorvat.analyzer.backend_enrich.ombrith": ("index",),
    "zorvat.analyzer.backend_enrich.skelbin": ("dto",),
    "zorvat.analyzer.backend_enrich.belquin": ("response",),
    "zorvat.analyzer.backend_enrich.istrova": ("audit",),
    "zorvat.analyzer.backend_enrich.ostrel": ("walk",),
}


def calls():
    """Every module's calls, each as (module, name, fn(work, tag))."""
    return [(module, name, fn) for module, named in _calls().items() for name, fn in named.items()]


def run_quietly(fn, work, tag):
    """One call; its errors (a missing project configuration, a refused root)
    are part of what it does. (The program ignores warnings: filters are not
    thread-safe to change per call.)"""
    try:
        fn(work, tag)
    except Exception:
        pass


def thread_tag() -> str:
    return f"{os.getpid()}-{threading.get_ident()}"


def package_folder() -> str:
    """The folder of the built modules."""
    import importlib.util
    return os.path.dirname(importlib.util.find_spec("zorvat._value").origin)
