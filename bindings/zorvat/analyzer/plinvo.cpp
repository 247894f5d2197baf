// zorvat.analyzer.plinvo: exports of a generated project's cases (markdown,
// JSON, CSV, summary, Vantrel CSV) and the export command.
#include "plinvo_scripts.hpp"
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/plinvo/plinvo.hpp"
#include "zorvat/base/secrets.hpp"

namespace nb = nanobind;
namespace pv = zorvat::plinvo;
using zorvat::List;
using zorvat::Value;
using namespace zorvat::bind;

namespace {

// The export's work runs without the GIL, and stops on Ctrl+C (run_released).
template <class F>
auto without_gil(F&& f) {
    // Only forwards to run_released and returns the callable's result, so each export binding
    // below reads as one call.
    return run_released(std::forward<F>(f));
}

void export_main() {
    // init_imports copied configure_utf8_stdio onto this module at load, so the name exists here
    // before any command runs.
    call_module_function(own_module(), "configure_utf8_stdio");
    const auto o = parse_command(pv::export_command_line());
    // The script function table is gathered before the released run and passed into the core with
    // the options.
    auto functions = plinvo_scripts::script_functions();
    with_command_errors([&] {
        run_command_released([&] {  // stops on Ctrl+C; the file is put in place only when complete
            // One stream for each of stdout and stderr, both handed to the core.
            PyOStream out("stdout"), err("stderr");
            pv::run_export_command(o.project_dir, o.format, o.output, functions, out, err);
        });
    });
}

// Names taken from the neighbours when the module loads.
void init_imports(nb::module_& m) {
    // Importing pernaxe here makes plinvo's own import fail if pernaxe cannot load.
    nb::module_ pernaxe = nb::module_::import_("zorvat.analyzer.pernaxe");
    // The re-exported names are pernaxe's own function objects, not wrappers.
    m.attr("load_project_cases") = pernaxe.attr("load_project_cases");
    m.attr("summarize_project_cases") = pernaxe.attr("summarize_project_cases");
    m.attr("configure_utf8_stdio") = nb::module_::import_("zorvat.common.stdio").attr("configure_utf8_stdio");
}

void init_tables(nb::module_& m) {
    // The header tables are exposed as lists, the key spellings below as tuples.
    m.attr("_CSV_HEADERS") = py_str_list(pv::kCsvHeaders);
    m.attr("_VANTREL_HEADERS") = py_str_list(pv::kVantrelHeaders);
    // Three spellings each for the priority and the precondition key.
    m.attr("_PRIORITY_KEYS") = py_str_tuple(std::initializer_list<const char*>{"priority", "Priority", "P"});
    m.attr("_PRECONDITION_KEYS") =
        py_str_tuple(std::initializer_list<const char*>{"precondition", "preconditions", "Preconditions"});
}

void bind_case_texts(nb::module_& m) {
    // Each case helper requires a dict through arg_dict_value and returns the core's text as str.
    m.def("_priority_from_case", [](nb::handle c) { return pv::priority_from_case(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _priority_from_case(case: dict) -> str"),
          "The case's priority: its own priority key, else one derived from its test type.");
    m.def("_preconditions_from_case", [](nb::handle c) { return pv::preconditions_from_case(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _preconditions_from_case(case: dict) -> str"),
          "The case's precondition text: its own, else the authentication state it needs.");
    m.def("_steps_from_case", [](nb::handle c) { return pv::steps_from_case(arg_dict_value(c, "case")); }, nb::arg("case").none(),
          nb::sig("def _steps_from_case(case: dict) -> str"), "The one-line steps text of a case.");
    // Requires a dict here, whereas _expected_to_nl below accepts any object.
    m.def("_expected_as_text", [](nb::handle e) { return pv::expected_as_text(arg_dict_value(e, "expected")); },
          nb::arg("expected").none(), nb::sig("def _expected_as_text(expected: dict) -> str"),
          "The expectation as one-line JSON with sorted keys; empty for an empty map.");
    // Masking is done by the shared secrets code, the same masking used for any text leaving the
    // project.
    m.def("_mask_case_text", [](nb::handle t) { return zorvat::secrets::mask_text(arg_str(t, "text")); },
          nb::arg("text").none(), nb::sig("def _mask_case_text(text: str) -> str"),
          "A case or failure text as it leaves the project: secret values and JWTs masked.");
}

// The four plain formats.
void bind_plain_formats(nb::module_& m) {
    m.def(
        "format_cases_as_json",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            // The JSON export comes back as a Value and is converted to a dict after the released
            // work ends.
            return to_py(without_gil([&] { return pv::format_cases_as_json(dir); }));
        },
        nb::arg("project_dir").none(), nb::sig("def format_cases_as_json(project_dir: str | os.PathLike) -> dict"),
        "The export document: the case summary and one entry per case.");
    // Binds one text format: the formatter pointer f is captured by value so each binding calls
    // its own function, and m by reference, which is only used during this call.
    auto text_format = [&m](const char* name, std::string (*f)(const std::string&), const char* sig, const char* doc) {
        m.def(
            name,
            [f](nb::handle project_dir) {
                std::string dir = arg_path(project_dir, "project_dir");
                // The returned string is converted to Python only after the released work has
                // ended.
                return without_gil([&] { return f(dir); });
            },
            nb::arg("project_dir").none(), nb::sig(sig), doc);
    };
    // The three text formats share one signature, taking the project directory and returning the
    // text.
    text_format("format_cases_as_markdown", pv::format_cases_as_markdown,
                "def format_cases_as_markdown(project_dir: str | os.PathLike) -> str",
                "A markdown page with the totals and a table of the cases.");
    text_format("format_cases_as_csv", pv::format_cases_as_csv,
                "def format_cases_as_csv(project_dir: str | os.PathLike) -> str",
                "CSV for test-management imports (Jira, TestRail, ZenTao, Tapd), with a byte-order mark.");
    text_format("format_cases_as_summary", pv::format_cases_as_summary,
                "def format_cases_as_summary(project_dir: str | os.PathLike) -> str",
                "A markdown page with counts by priority, type and module and a table of the cases.");
}

void bind_vantrel(nb::module_& m) {
    m.def(
        "_load_vantrel_config",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            // The config lookup reads files, so it runs released like the formats.
            return to_py(without_gil([&] { return pv::load_vantrel_config(dir); }));
        },
        nb::arg("project_dir").none(), nb::sig("def _load_vantrel_config(project_dir: str | os.PathLike) -> dict"),
        "The `vantrel` section of the first zorvat.yaml that has one (project parent, project, working directory).");
    m.def("_vantrel_feature_uri", [](nb::handle c) { return pv::vantrel_feature_uri(arg_dict_value(c, "config")); },
          nb::arg("config").none(), nb::sig("def _vantrel_feature_uri(config: dict) -> str"));
    m.def("_expected_to_nl", [](nb::handle e) { return pv::expected_to_nl(from_py(e)); }, nb::arg("expected").none(),
          nb::sig("def _expected_to_nl(expected: object) -> str"), "The expectation as Chinese prose.");
    // The core's path is returned as a pathlib.Path, one reason the module asks for kNeedPath.
    m.def("_script_file_from_case", [](nb::handle c) { return py_path(pv::script_file_from_case(arg_dict_value(c, "case"))); },
          nb::arg("case").none(), nb::sig("def _script_file_from_case(case: dict) -> pathlib.Path"));
    m.def(
        "_test_functions_from_script",
        [](nb::handle script_path) {
            // A set, so a function name that turns up more than once appears once.
            nb::set out;
            for (const std::string& name : plinvo_scripts::test_functions(arg_path(script_path, "script_path"))) {
                out.add(py_str(name));
            }
            return out;
        },
        nb::arg("script_path").none(), nb::sig("def _test_functions_from_script(script_path: str | os.PathLike) -> set[str]"));
    m.def(
        "_interface_name_from_case",
        [](nb::handle c) {
            // The script function table is fetched on every call, as in the other Vantrel
            // bindings.
            Value case_value = arg_dict_value(c, "case");
            return pv::interface_name_from_case(case_value, plinvo_scripts::script_functions());
        },
        nb::arg("case").none(), nb::sig("def _interface_name_from_case(case: dict) -> str"),
        "The test function that covers the case, from its script's test functions.");
    m.def(
        "_relative_posix_path",
        [](nb::handle path, nb::handle base) {
            return pv::relative_posix_path(arg_path(path, "path"), arg_path(base, "base"));
        },
        nb::arg("path").none(), nb::arg("base").none(),
        nb::sig("def _relative_posix_path(path: str | os.PathLike, base: str | os.PathLike) -> str"));
    m.def(
        "_svn_script_path_from_case",
        [](nb::handle c, nb::handle project_dir, nb::handle config) {
            Value case_value = arg_dict_value(c, "case");
            std::string dir = arg_path(project_dir, "project_dir");
            // The config must be a dict as well; all three arguments are converted before the core
            // call.
            return pv::svn_script_path_from_case(case_value, dir, arg_dict_value(config, "config"));
        },
        nb::arg("case").none(), nb::arg("project_dir").none(), nb::arg("config").none(),
        nb::sig("def _svn_script_path_from_case(case: dict, project_dir: str | os.PathLike, config: dict) -> str"));
    m.def("_steps_from_case_detailed", [](nb::handle c) { return pv::steps_from_case_detailed(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _steps_from_case_detailed(case: dict) -> str"),
          "The numbered Chinese steps of a case (its own steps when it lists them).");
    m.def(
        "_build_vantrel_rows",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            auto functions = plinvo_scripts::script_functions();
            // The rows are built without the GIL; every Python object is made afterwards.
            pv::VantrelRows rows = without_gil([&] { return pv::build_vantrel_rows(dir, functions); });
            nb::list out_rows;
            for (const List& row : rows.rows) out_rows.append(to_py(Value(row)));
            // columns is moved out since rows is not read again; the result is a (columns, rows)
            // tuple.
            return nb::make_tuple(to_py(Value(std::move(rows.columns))), out_rows);
        },
        nb::arg("project_dir").none(),
        nb::sig("def _build_vantrel_rows(project_dir: str | os.PathLike) -> tuple[list, list[list]]"));
    m.def(
        "format_cases_as_vantrel_csv",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            auto functions = plinvo_scripts::script_functions();
            // Returns the CSV text straight from the released call.
            return without_gil([&] { return pv::format_cases_as_vantrel_csv(dir, functions); });
        },
        nb::arg("project_dir").none(), nb::sig("def format_cases_as_vantrel_csv(project_dir: str | os.PathLike) -> str"),
        "CSV of the Vantrel rows (configured or default columns), with a byte-order mark.");
    m.def(
        "build_vantrel_payload",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            auto functions = plinvo_scripts::script_functions();
            // The payload is wrapped in a Value before to_py turns it into a list of dicts.
            return to_py(Value(without_gil([&] { return pv::build_vantrel_payload(dir, functions); })));
        },
        nb::arg("project_dir").none(), nb::sig("def build_vantrel_payload(project_dir: str | os.PathLike) -> list[dict]"),
        "The Vantrel rows as maps from column name to cell, one per case.");
}

void bind_export(nb::module_& m) {
    m.def(
        "export_cases",
        [](nb::handle project_dir, nb::handle output_format, nb::handle output_path) {
            // All three arguments are converted before the work is released.
            std::string format = arg_str(output_format, "output_format");
            std::string dir = arg_path(project_dir, "project_dir");
            std::string output = arg_path(output_path, "output_path");
            auto functions = plinvo_scripts::script_functions();
            without_gil([&] {
                pv::export_cases(dir, format, output, functions);
                // The 0 is never used by the caller.
                return 0;
            });
            // Returns the caller's own output_path object, so a pathlib.Path passed in comes back
            // as that Path, not as text.
            return nb::borrow(output_path);
        },
        nb::arg("project_dir").none(), nb::arg("output_format").none(), nb::arg("output_path").none(),
        nb::sig("def export_cases(project_dir: str | os.PathLike, output_format: str, output_path: str | os.PathLike) "
                "-> str | os.PathLike"),
        "Write the project's cases in one format (markdown, json, csv, summary, vantrel) to the output file.");
    m.def("main", &export_main, nb::sig("def main() -> None"), "The case export command.");
}

}  // namespace

NB_MODULE(plinvo, m) {
    const auto set_up = init_module(m, kNeedPath);  // returns pathlib.Path objects
    // Loaded before any binding is added, since the Vantrel and export bindings read
    // plinvo_scripts.
    plinvo_scripts::load();
    m.doc() = "Exports of a generated project's cases: markdown, JSON, CSV, summary and Vantrel CSV.";
    // Neighbour names are taken first, so a failing neighbour import stops the load before any
    // binding is added.
    init_imports(m);
    init_tables(m);
    bind_case_texts(m);
    bind_plain_formats(m);
    bind_vantrel(m);
    bind_export(m);
}
