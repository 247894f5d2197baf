"""Every path argument of a module function takes a str or an os.PathLike alike (the
recorder's constructor takes a str only, as its callers are told)."""

from pathlib import Path

import pytest

from helpers.recordings import make_session
from helpers.sessions import admin_calls
from zorvat.analyzer import brennic, cazzum, frandle, planning, quellot, quorley, tessurm
from zorvat.analyzer.backend_enrich import gildrow, mardeck, ombrith, ostrel
from zorvat.recorder import db

CHAIN = {"mode": "single", "steps": [], "global_base_url": "http://127.0.0.1", "username": "admin",
         "password": "admin123", "notes": [], "common_headers": {}}

# Each case calls one function with `p` applied to every path it passes
# (str or pathlib.Path) inside a folder holding a recorded session `rec`.
CASES = {
    "brennic.convert_to_analysis_json": lambda p, d, rec: brennic.convert_to_analysis_json(
        p(rec.db_path), rec.session_id, target_call_id=rec.call_ids[3]),
    "brennic.convert_and_save": lambda p, d, rec: brennic.convert_and_save(
        p(rec.db_path), rec.session_id, target_call_id=rec.call_ids[3], output_dir=p(d / "out")),
    "brennic.generate_env_yaml": lambda p, d, rec: brennic.generate_env_yaml(
        p(rec.db_path), rec.session_id, p(d / "env.yaml")),
    "cazzum.diff_sessions": lambda p, d, rec: cazzum.diff_sessions(p(rec.db_path), rec.session_id, rec.session_id),
    "frandle.detect_dependencies": lambda p, d, rec: frandle.detect_dependencies(p(rec.db_path), rec.session_id),
    "quellot.collect_links": lambda p, d, rec: quellot.collect_links(p(rec.db_path), rec.call_ids[3]),
    "planning.write_plan_sidecars": lambda p, d, rec: planning.write_plan_sidecars(p(d)),
    "quorley.generate_report": lambda p, d, rec: quorley.generate_report(
        p(rec.db_path), rec.session_id, output_path=p(d / "report.html")),
    "tessurm.detect_login_chain": lambda p, d, rec: tessurm.detect_login_chain(p(rec.db_path), rec.session_id),
    "tessurm.detect_accounts": lambda p, d, rec: tessurm.detect_accounts(p(rec.db_path), rec.session_id),
    "tessurm.detect_accounts_multi": lambda p, d, rec: tessurm.detect_accounts_multi(p(rec.db_path), [rec.session_id]),
    "tessurm.write_env_yaml": lambda p, d, rec: tessurm.write_env_yaml(CHAIN, p(d / "t.yaml"), merge=False),
    "gildrow.build_gildrow": lambda p, d, rec: gildrow.build_gildrow(p(d), [p("src")]),
    "mardeck.scan_repo": lambda p, d, rec: mardeck.scan_repo(p(d), [p("src")]),
    "ostrel.iter_java_files": lambda p, d, rec: list(ostrel.iter_java_files(p(d), [p("src")])),
    "db.init_db": lambda p, d, rec: (db.init_db(p(d / "new.db")).close(), (d / "new.db").exists()),
    "ombrith.build_error_code_index": lambda p, d, rec: ombrith.build_error_code_index(p(d), [p("src")]),
}


@pytest.mark.parametrize("name", CASES)
def test_a_path_object_acts_as_its_text(name, tmp_path):
    rec = make_session(tmp_path / "recordings.db", admin_calls(), name="run")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "A.java").write_text("package p;\nclass A {}\n", encoding="utf-8")
    run = CASES[name]
    assert run(Path, tmp_path, rec) == run(str, tmp_path, rec)
