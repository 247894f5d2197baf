"""Case export of a generated project (5,000 cases over 500 catalogs): every export
format and the reading of the catalogs, beside PyYAML's safe_load of the same catalogs.

Usage: python bench/bench_export.py [rounds]
Goal: the whole export, all five formats, within the time PyYAML alone needs to read
the catalogs (C loader where available).

Every round first rewrites each catalog (a comment naming the round), so the export
of the round starts from catalogs it has not read yet: its first format pays the
read, the others find the catalogs unchanged.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import yaml

from zorvat.analyzer import pernaxe, plinvo

MODULES, SUITES, CASES = 50, 10, 10  # 500 catalogs, 5,000 cases
FORMATS = ["markdown", "json", "csv", "summary", "vantrel"]
Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
ROWS = ["PyYAML safe_load", "catalog reading (pernaxe)", "same, catalogs unchanged",
        *[f"export {fmt}" for fmt in FORMATS], "whole export, 5 formats"]


def generate(root: Path) -> Path:
    project = root / "api_tests"
    for m in range(MODULES):
        module = f"module_{m:02d}"
        for s in range(SUITES):
            suite = f"resource_{s}_action"
            cases = []
            for i in range(CASES):
                kind = ["positive", "negative", "boundary", "security", ""][i % 5]
                case = {
                    "case_id": f"{suite}_{i}",
                    "desc": f"用例 {i}: {suite} {kind} check, with \"quotes\"",
                    "test_type": kind,
                    "requires_auth": i % 4 != 0,
                    "params": {"pageNo": 1, "pageSize": 10 + i, "keyword": f"名称{i}"},
                    "body": {"name": f"item-{m}-{s}-{i}", "status": i % 3, "tags": ["a", "b", f"t{i}"],
                             "detail": {"remark": "备注", "amount": 12.5 + i, "enabled": True}},
                    "expected": {"status_code": 200, "code": 0, "data_fields": ["id", "name"],
                                 "data_truthy": True},
                }
                if i % 3 == 0:
                    case["priority"] = f"p{i % 4}"
                if i % 7 == 0:
                    case["test_steps"] = ["准备数据", "调用接口", "校验结果"]
                cases.append(case)
            path = project / module / "testdata" / f"{suite}.yaml"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(yaml.safe_dump(cases, allow_unicode=True, sort_keys=False), encoding="utf-8")
            (project / module / f"test_{suite}.py").write_text(
                "import pytest\n\n"
                f"def test_{suite}(api, case):\n    assert api\n\n"
                f"def test_{suite}_unauth(api, case):\n    assert api\n",
                encoding="utf-8")
    (root / "zorvat.yaml").write_text(
        "vantrel:\n  feature_uri: feature/bench\n  svn_script_path_prefix: svn/trunk/\n", encoding="utf-8")
    return project


def pyyaml_read(project: Path) -> int:
    n = 0
    for path in sorted(project.glob("**/testdata/*.yaml")):
        n += len(yaml.load(path.read_text(encoding="utf-8"), Loader=Loader) or [])
    return n


def change_catalogs(project: Path, mark: str) -> None:
    for path in sorted(project.glob("**/testdata/*.yaml")):
        lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
        if lines[-1].startswith("# round "):
            lines.pop()
        path.write_text("".join(lines) + f"# {mark}\n", encoding="utf-8")


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        project = generate(root)
        out = root / "out"
        assert pyyaml_read(project) == len(pernaxe.load_project_cases(project)) == MODULES * SUITES * CASES
        samples: dict[str, list[float]] = {name: [] for name in ROWS}

        def export_all() -> None:
            for fmt in FORMATS:
                samples[f"export {fmt}"].append(timed(
                    lambda: plinvo.export_cases(project, fmt, out / f"cases.{fmt}")))

        for r in range(rounds):
            change_catalogs(project, f"round {r}")
            sides = [("PyYAML safe_load", lambda: pyyaml_read(project)), ("whole export, 5 formats", export_all)]
            # Alternate the order, so that load elsewhere on the machine does not favour one side.
            for name, fn in (sides if r % 2 == 0 else sides[::-1]):
                samples[name].append(timed(fn))
            change_catalogs(project, f"round {r}, reading alone")
            samples["catalog reading (pernaxe)"].append(timed(lambda: pernaxe.load_project_cases(project)))
            samples["same, catalogs unchanged"].append(timed(lambda: pernaxe.load_project_cases(project)))
        med = {name: statistics.median(ts) for name, ts in samples.items()}
        pyyaml = med["PyYAML safe_load"]
        whole = med["whole export, 5 formats"]
        print(f"{MODULES * SUITES} catalogs, {MODULES * SUITES * CASES} cases, {rounds} rounds, medians"
              f" ({Loader.__name__}); the first format of a round reads the changed catalogs")
        print(f"| {'step':<28} | {'seconds':>8} | {'vs PyYAML':>9} |")
        print(f"| {'-' * 28} | {'-' * 8} | {'-' * 9} |")
        for name in ROWS:
            print(f"| {name:<28} | {med[name]:8.3f} | {med[name] / pyyaml:8.2f}x |")
        print(f"goal {'met' if whole <= pyyaml else 'NOT met'}: whole export / PyYAML read = {whole / pyyaml:.2f}")


if __name__ == "__main__":
    main()
