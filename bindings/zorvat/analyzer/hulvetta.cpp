// zorvat.analyzer.hulvetta: the project check of a generated pytest project
// and its command (`zorvat check`). The test collections run as child
// processes of the host interpreter.
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/hulvetta.hpp"
#include "zorvat/analyzer/hulvetta_internal.hpp"

#include <nanobind/stl/pair.h>

namespace nb = nanobind;
namespace hv = zorvat::hulvetta;
using zorvat::Value;
using namespace zorvat::bind;
using namespace nb::literals;

namespace {

// Runs the child through the host's subprocess module: environment with
// UTF-8 output forced, standard input inherited, no time-out; the outputs
// decoded as UTF-8 with every undecodable sequence replaced.
// os and subprocess, loaded with the module: children are run from core work.
PyObject* g_os = nullptr;
PyObject* g_subprocess = nullptr;

// The core calls this once per child while hulvetta and _run_collect have the GIL released, so it
// takes the GIL back before touching any Python object; the ChildRun it returns carries the exit
// code and both decoded outputs.
hv::ChildRun run_child(const std::string& cwd, const std::vector<std::string>& argv) {
    zorvat::bind::gil_acquire gil;
    nb::handle os = loaded_host_object(g_os, "os");
    nb::handle subprocess = loaded_host_object(g_subprocess, "subprocess");
    // A fresh dict filled from os.environ, so the child's variables can change without touching
    // this process's own environment.
    nb::dict env;  // dict(os.environ)
    // The final 1 lets copied entries overwrite existing ones; a nonzero result means a Python
    // error is already set, which python_error raises as a C++ exception.
    if (PyDict_Merge(env.ptr(), os.attr("environ").ptr(), 1) != 0) throw nb::python_error();
    // Set after the copy, so these two values replace whatever the parent's environment held for
    // them.
    env["PYTHONIOENCODING"] = "utf-8";
    env["PYTHONUTF8"] = "1";
    nb::list args;
    for (const auto& a : argv) args.append(py_path_str(a));
    // With no input or timeout argument the child inherits standard input and run waits until it
    // exits; check stays at its default, so a failing child raises nothing and shows up only
    // through returncode.
    nb::object proc = subprocess.attr("run")(args, "cwd"_a = py_path_str(cwd), "env"_a = env,
                                             "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"));
    hv::ChildRun r;
    r.returncode = nb::cast<int>(proc.attr("returncode"));
    // Decoding with 'replace' cannot fail on malformed bytes, so a child that writes invalid UTF-8
    // still yields text for the report.
    r.out = nb::cast<std::string>(proc.attr("stdout").attr("decode")("utf-8", "replace"));
    r.err = nb::cast<std::string>(proc.attr("stderr").attr("decode")("utf-8", "replace"));
    return r;
}

std::string python_executable() {
    // Read on every call rather than cached, so the core gets whatever sys.executable holds at
    // that moment; a null here comes back with no Python error set, hence the explicit
    // RuntimeError.
    PyObject* exe = PySys_GetObject("executable");  // borrowed; no import
    if (!exe) throw zorvat::RuntimeError("lost sys.executable");
    return arg_path(exe, "sys.executable");
}

// Path(p).resolve() as text: absolute, symbolic links resolved.
std::string resolved(const std::string& p) {
    // A relative path is resolved against the current working directory, which main relies on
    // before it hands paths to the core.
    nb::object path = py_path(p).attr("resolve")();
    return arg_path(path, "path");
}

// Takes the Python object that to_py builds from a scan's findings as a list, the return type of
// the _scan_* bindings.
nb::list py_findings(const Value& v) { return nb::borrow<nb::list>(to_py(v)); }

// The whole list is built before iteration starts, so the caller iterates over a finished snapshot
// rather than a lazy directory walk.
nb::object py_path_list_iter(const std::vector<std::string>& paths) {
    nb::list out;
    for (const auto& p : paths) out.append(py_path(p));
    return nb::iter(out);
}

}  // namespace

NB_MODULE(hulvetta, m) {
    const auto set_up = init_module(m, kNeedPath | kNeedStdio);  // returns pathlib.Path objects; a command entry
    // Stored in the globals at import, while the GIL is held, so run_child can later read them
    // during core work.
    host_module(g_os, "os");
    host_module(g_subprocess, "subprocess");
    // The module hands on pernaxe's methodology scan under its own name (the same
    // function object), so pernaxe loads with it; the check itself calls the core.
    nb::module_ pernaxe = nb::module_::import_("zorvat.analyzer.pernaxe");
    nb::module_::import_("zorvat.common.stdio");
    m.doc() = "Validate a generated pytest project before it is committed.";

    // The very same function object as pernaxe's, so hulvetta.scan_case_methodology is
    // pernaxe.scan_case_methodology holds.
    m.attr("scan_case_methodology") = pernaxe.attr("scan_case_methodology");
    // Patterns and key sets are built from the core's own constants, so Python code reading them
    // sees exactly what the checks use.
    m.attr("_HARDCODED_PATH_ID_RE") = py_pattern(hv::kHardcodedPathIdPattern);
    m.attr("_HARDCODED_ID_ASSIGN_RE") = py_pattern(hv::kHardcodedIdAssignPattern);
    m.attr("_RESPONSE_JSON_CALL_RE") = py_pattern(hv::kResponseJsonCallPattern);
    m.attr("_PASSWORD_KEYS") = py_str_frozenset(hv::password_keys());
    m.attr("_USERNAME_KEYS") = py_str_frozenset(hv::username_keys());
    m.attr("_SAFE_SECRET_PLACEHOLDERS") = py_str_frozenset(hv::safe_secret_placeholders());
    m.attr("_SUPPORTED_AUTH_TYPES") = py_str_frozenset(hv::supported_auth_types());

    m.def(
        "hulvetta",
        [](nb::handle project_dir, nb::handle root_dir) {
            // Both arguments and sys.executable are read while the GIL is held; after the release
            // below, Python is reached only through run_child.
            std::string project = arg_path(project_dir, "project_dir"), root = arg_path(root_dir, "root_dir");
            std::string python = python_executable();
            Value report;
            {
                // The GIL comes back when this scope ends, before to_py builds the Python report.
                zorvat::bind::gil_release release;
                report = hv::hulvetta(project, root, python, run_child);
            }
            return to_py(report);
        },
        nb::arg("project_dir").none(), nb::arg("root_dir").none(),
        nb::sig("def hulvetta(project_dir: str | os.PathLike, root_dir: str | os.PathLike) -> dict"),
        "Run the eight project checks and return the validation report.");

    m.def(
        "_detect_pytest_ini",
        [](nb::handle project_dir, nb::handle root_dir) {
            // Returned as a (found, path) tuple, with the path as text.
            auto [found, path] = hv::detect_pytest_ini(arg_path(project_dir, "project_dir"), arg_path(root_dir, "root_dir"));
            return nb::make_tuple(found, py_path_str(path));
        },
        nb::arg("project_dir").none(), nb::arg("root_dir").none());
    m.def("_has_test_files", [](nb::handle project_dir) { return hv::has_test_files(arg_path(project_dir, "project_dir")); },
          nb::arg("project_dir").none());
    m.def(
        "_iter_python_files",
        [](nb::handle project_dir) { return py_path_list_iter(hv::iter_python_files(arg_path(project_dir, "project_dir"))); },
        nb::arg("project_dir").none());
    m.def(
        "_run_collect",
        [](nb::handle cwd, nb::handle has_tests) {
            std::string dir = arg_path(cwd, "cwd");
            // Converted before the release below, while the GIL is still held.
            bool tests = arg_bool(has_tests, "has_tests");
            std::string python = python_executable();
            Value r;
            {
                zorvat::bind::gil_release release;
                r = hv::run_collect(dir, tests, python, run_child);
            }
            return to_py(r);
        },
        nb::arg("cwd").none(), nb::arg("has_tests").none());
    m.def("_scan_for_hardcoded_ids",
          [](nb::handle d) { return py_findings(hv::scan_for_hardcoded_ids(arg_path(d, "project_dir"))); },
          nb::arg("project_dir").none());
    m.def("_scan_for_response_json_calls",
          [](nb::handle d) { return py_findings(hv::scan_for_response_json_calls(arg_path(d, "project_dir"))); },
          nb::arg("project_dir").none());
    m.def("_scan_env_for_secrets",
          [](nb::handle d) { return py_findings(hv::scan_env_for_secrets(arg_path(d, "project_dir"))); },
          nb::arg("project_dir").none());
    m.def("_scan_env_for_unsupported_auth_type",
          [](nb::handle d) { return py_findings(hv::scan_env_for_unsupported_auth_type(arg_path(d, "project_dir"))); },
          nb::arg("project_dir").none());
    m.def(
        "_looks_like_credential",
        [](nb::handle key, nb::handle value) { return hv::looks_like_credential(arg_str(key, "key"), arg_str(value, "value")); },
        nb::arg("key").none(), nb::arg("value").none());
    m.def(
        "_print_report",
        [](nb::handle report) {
            // The report is copied into a Value while the GIL is still held, so print_report works
            // on that copy.
            Value r = arg_dict_value(report, "report");
            zorvat::bind::gil_release release;
            PyOStream out("stdout");
            hv::print_report(r, out);
        },
        nb::arg("report").none());

    m.def(
        "main",
        []() {
            call_module_function(stdio_module(), "configure_utf8_stdio");
            const auto o = parse_command(hv::command_line());
            // Resolved here so relative command-line paths are fixed against the current directory
            // before the core runs.
            std::string project = resolved(o.project_dir);
            std::string root = resolved(o.root_dir);
            const bool as_json = o.json;
            std::string python = python_executable();
            // Whatever run_command returns is handed back to run_command_core.
            run_command_core([&] {
                PyOStream out("stdout");
                return hv::run_command(project, root, as_json, python, run_child, out);
            });
        },
        nb::sig("def main() -> None"), "Run the project check command on sys.argv.");
}
