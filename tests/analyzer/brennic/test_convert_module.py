"""What the module binds when it loads, and what it leaves for first use."""

import subprocess
import sys

from zorvat.analyzer import brennic, planning, veskom
from zorvat.common import rundell, stdio, trevane
from zorvat.recorder import db


def test_names_taken_from_neighbours():
    assert brennic.write_plan_sidecars is planning.write_plan_sidecars
    assert brennic.build_field_data_catalog is planning.build_field_data_catalog
    assert brennic.safe_filename_segment is trevane.safe_filename_segment
    assert brennic.leaf_name is rundell.leaf_name
    assert brennic.infer_body_schema is veskom.infer_body_schema
    assert brennic.configure_utf8_stdio is stdio.configure_utf8_stdio
    assert brennic.DEFAULT_DB_PATH == db.DEFAULT_DB_PATH
    assert brennic.get_connection is db.get_connection


def test_constant_tables():
    assert brennic._STRING_TYPES == {"String", "string", "str"}
    assert brennic._DATA_KEY_CANDIDATES == ["data", "result", "payload", "content"]
    assert brennic._HINT_TYPE_MAP == {bool: "boolean", int: "integer", float: "number", str: "string",
                                      list: "array", dict: "object"}


def test_loading_neither_runs_the_command_nor_loads_the_env_neighbours():
    code = ("import sys; sys.argv = ['x', '--bogus']; import zorvat.analyzer.brennic; "
            "print(sorted(m for m in ('zorvat.analyzer.tessurm', 'zorvat.analyzer.zendrik') if m in sys.modules))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, "[]\n", "")


def test_load_order_imports_then_constants_then_functions():
    names = [n for n in vars(brennic) if not n.startswith("__")]
    constants = ["_SIMPLE_BINDING_FIELD_RE", "_ARRAY_SINGLETON_FIELD_RE", "_PATH_SEGMENT_FIELD_RE",
                 "_DEFAULT_TEST_STRATEGY", "_PAGINATION_PAGE_KEYS", "_PAGINATION_SIZE_KEYS", "_AMBIGUOUS_ACTOR",
                 "_HEADER_NAMES_TO_SKIP", "_NUMERIC_TYPES", "_STRING_TYPES", "_F2_LOGIN_PATH_HINTS",
                 "_DATA_KEY_CANDIDATES", "_HINT_TYPE_MAP"]
    first = names.index("build_field_data_catalog")
    assert names[first:first + 2] == ["build_field_data_catalog", "write_plan_sidecars"]
    assert names[first + 2:names.index(constants[0])][-1] == "get_session"
    assert [n for n in names if n in constants] == constants
    assert names.index(constants[-1]) < names.index("convert_to_analysis_json") < names.index("main")
