"""The project check of a large generated project, next to its two pytest collections.

    python bench/bench_check.py [--modules 50] [--suites 10] [--cases 6] [--repeat 5]

Builds a generated project in a temporary folder (the runtime installed from the
package templates, env.yaml, pytest.ini, and per module one testdata catalog
and one parametrised test script per suite: 500 of each by default; the test
directory and the module folders are packages), then
times, in one run:
  - check: the check's own work, every step of `hulvetta` except the two
           collections (pytest.ini lookup, hard-coded id and response scans,
           the env.yaml checks, the methodology scan, the test file lookup);
  - collect: the two collection children (`python -m pytest --collect-only -q`
           in the root and in the project directory).
Goal: check under 10% of collect.
"""
import argparse
import importlib.resources
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from zorvat.analyzer import hulvetta as hv
from zorvat.analyzer import pernaxe

SCRIPT = '''\
"""{module}/{suite}: generated API test."""
from pathlib import Path

import pytest
import yaml

from api_tests.conftest import assert_response

CASES = yaml.safe_load((Path(__file__).parent / "testdata" / "{suite}.yaml").read_text(encoding="utf-8"))
PATH = "/admin-api/{module}/{suite}"


@pytest.mark.parametrize("case", CASES, ids=[str(c["case_id"]) for c in CASES])
def test_{suite}(api_session, contract, case):
    resp = api_session.post(PATH, json=case.get("body"), params=case.get("params"))
    assert_response(resp, contract, case["expected"])


def test_{suite}_unauth(unauth_session, contract):
    resp = unauth_session.post(PATH, json={{}})
    assert_response(resp, contract, {{"code": 401}})
'''


def catalog(module: str, suite: str, cases: int) -> str:
    lines = []
    for i in range(1, cases + 1):
        negative = i % 3 == 0
        lines += [
            f"- case_id: {suite}_{i:03d}",
            f"  desc: \"{'未登录访问' if i == cases else '创建' + suite} {i}\"",
            f"  test_type: {'negative' if negative else 'positive'}",
            f"  requires_auth: {'false' if i == cases else 'true'}",
            f"  priority: P{i % 3}",
            "  params:",
            f"    pageNo: {i}",
            "  body:",
            f"    name: \"{module}-{suite}-{i}\"",
            f"    sort: {i}",
            "    remark: 岗位调整",
            "  expected:",
            f"    status_code: {200 if not negative else 400}",
            f"    code: {0 if not negative else 1002000000}",
            "    data_fields: [id, name]",
        ]
    return "\n".join(lines) + "\n"


def build(root: Path, modules: int, suites: int, cases: int) -> Path:
    project = root / "api_tests"
    project.mkdir(parents=True)
    (project / "__init__.py").write_text("", encoding="utf-8")
    templates = importlib.resources.files("zorvat").joinpath("templates")
    for name in ("conftest.py", "pytest.ini", "fake_strategies.py", "env.yaml"):
        (project / name).write_bytes(templates.joinpath(name).read_bytes())
    for m in range(modules):
        module = f"mod{m:02d}"
        (project / module / "testdata").mkdir(parents=True)
        # Packages, so the suites of different modules may share file names.
        (project / module / "__init__.py").write_text("", encoding="utf-8")
        for s in range(suites):
            suite = f"res{s:02d}_create"
            (project / module / "testdata" / f"{suite}.yaml").write_text(catalog(module, suite, cases), encoding="utf-8")
            (project / module / f"test_{suite}.py").write_text(SCRIPT.format(module=module, suite=suite),
                                                             encoding="utf-8")
    return project


def own_work(project: str, root: str) -> float:
    start = time.perf_counter()
    hv._detect_pytest_ini(project, root)
    hv._scan_for_hardcoded_ids(project)
    hv._scan_for_response_json_calls(project)
    hv._scan_env_for_secrets(project)
    hv._scan_env_for_unsupported_auth_type(project)
    pernaxe.scan_case_methodology(project)
    hv._has_test_files(project)
    return time.perf_counter() - start


def collections(project: str, root: str) -> float:
    start = time.perf_counter()
    for cwd in (root, project):
        result = hv._run_collect(cwd, True)
        assert result["ok"], result["stdout"][-2000:]
    return time.perf_counter() - start


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--modules", type=int, default=50)
    ap.add_argument("--suites", type=int, default=10)
    ap.add_argument("--cases", type=int, default=6)
    ap.add_argument("--repeat", type=int, default=5, help="rounds of the check's own work (collections: 2)")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="bench_check_"))
    try:
        project = build(tmp, args.modules, args.suites, args.cases)
        p, r = str(project), str(tmp)
        files = args.modules * args.suites
        print(f"project: {files} test files, {files} catalogs, {files * args.cases} cases")
        own = [own_work(p, r) for _ in range(args.repeat)]
        children = [collections(p, r) for _ in range(2)]
        total_start = time.perf_counter()
        report = hv.hulvetta(p, r)
        total = time.perf_counter() - total_start
        own_med, child_med = statistics.median(own), statistics.median(children)
        print(f"{'part':<34}{'median s':>10}{'min s':>10}")
        print(f"{'check (own work, no children)':<34}{own_med:>10.3f}{min(own):>10.3f}")
        print(f"{'collect (two pytest children)':<34}{child_med:>10.3f}{min(children):>10.3f}")
        print(f"{'hulvetta (whole, once)':<34}{total:>10.3f}{'':>10}")
        print(f"check / collect = {own_med / child_med:.1%} (goal: under 10%); report ok: {report['ok']}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
