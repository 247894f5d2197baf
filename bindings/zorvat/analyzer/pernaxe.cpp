// zorvat.analyzer.pernaxe: the cases of a generated project's testdata
// catalogs, their export ids and summary, and the methodology scan.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/analyzer/pernaxe_internal.hpp"

namespace nb = nanobind;
namespace px = zorvat::pernaxe;
using zorvat::Dict;
using zorvat::List;
using zorvat::Value;
using namespace zorvat::bind;

namespace {

// Only the three keys the summary reads are converted, so a case's other
// values (whatever a catalog held) never matter.
List summary_input(nb::handle cases) {
    List out;
    // PySequence_List takes any iterable, so a tuple or generator of dicts works too; it returns a
    // new reference, hence steal, and a null result leaves an error set.
    nb::object items = nb::steal(PySequence_List(cases.ptr()));
    if (!items.is_valid()) {
        // The pending error is cleared and replaced by a type error about cases, so an int or None
        // passed as cases is reported against the argument.
        PyErr_Clear();
        raise_arg_type("cases", "list", cases);
    }
    // Iterates the copy, so the caller's iterable is consumed exactly once.
    for (nb::handle c : nb::borrow<nb::list>(items)) {
        // Every element must be a dict; the error is raised with the offending element itself.
        if (!PyDict_Check(c.ptr())) raise_arg_type("cases", "list of dict", c);
        Dict d;
        for (const char* key : {"module", "test_type", "requires_auth"}) {
            // PyDict_GetItemString gives a borrowed reference, or null for an absent key, which is
            // then left out of d rather than stored as None; for {'module': 'user', 'notes':
            // [...]} only {'module': 'user'} reaches the core.
            PyObject* v = PyDict_GetItemString(c.ptr(), key);
            if (v) d.set(Value(key), from_py(v));
        }
        out.push_back(Value(std::move(d)));
    }
    return out;
}

}  // namespace

NB_MODULE(pernaxe, m) {
    const auto set_up = init_module(m, kNeedPath);  // returns pathlib.Path objects
    m.doc() = "Helpers for reading and reviewing generated pytest case catalogs.";

    m.attr("_EXPECTATION_ASSERTION_KEYS") = py_str_frozenset(px::kExpectationAssertionKeys);
    m.attr("_GENERIC_EXPECTATION_TOKENS") = py_str_frozenset(px::kGenericExpectationTokens);
    m.attr("_GENERIC_DATA_TOKENS") = py_str_frozenset(px::kGenericDataTokens);
    // The placeholder tokens are exposed as a tuple, the three other tables as frozensets.
    m.attr("_PLACEHOLDER_TOKENS") = py_str_tuple(px::kPlaceholderTokens);

    m.def(
        "iter_testdata_files",
        [](nb::handle project_dir) {
            // Converted before the release, while the GIL is held.
            std::string dir = arg_path(project_dir, "project_dir");
            std::vector<px::CatalogFile> files;
            {
                zorvat::bind::gil_release release;
                files = px::iter_testdata_files(dir);
            }
            // The Path objects are built only after the GIL is back.
            nb::list out;
            for (const auto& f : files) out.append(py_path(f.text));
            // The list is complete before the iterator is returned, so every catalog has been
            // found before the first one is yielded.
            return nb::iter(out);
        },
        nb::arg("project_dir").none(), nb::sig("def iter_testdata_files(project_dir: str | os.PathLike) -> Iterator[pathlib.Path]"),
        "Yield every testdata/*.yaml catalog below the project directory, in path order.");

    m.def(
        "build_export_case_id",
        [](nb::handle module, nb::handle suite, nb::handle index) {
            // Each of the three arguments is checked and converted before the core builds the id.
            return px::build_export_case_id(arg_str(module, "module"), arg_str(suite, "suite"), arg_int(index, "index"));
        },
        nb::arg("module").none(), nb::arg("suite").none(), nb::arg("index").none(),
        nb::sig("def build_export_case_id(module: str, suite: str, index: int) -> str"),
        "Build a stable cross-export case ID.");

    m.def(
        "load_project_cases",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            Value cases = run_released([&] { return px::load_project_cases(dir); });  // stops on Ctrl+C
            return to_py(cases);
        },
        nb::arg("project_dir").none(), nb::sig("def load_project_cases(project_dir: str | os.PathLike) -> list[dict]"),
        "Load YAML testdata catalogs into a normalized list of case records.");

    m.def(
        "summarize_project_cases",
        [](nb::handle cases) { return to_py(px::summarize_project_cases(summary_input(cases))); },
        nb::arg("cases").none(), nb::sig("def summarize_project_cases(cases: list[dict]) -> dict"),
        "Produce aggregate counts for exports and reports.");

    m.def(
        "scan_case_methodology",
        [](nb::handle project_dir) {
            // Same shape as iter_testdata_files: convert the argument, run the scan without the
            // GIL, convert the result once the release scope has ended.
            std::string dir = arg_path(project_dir, "project_dir");
            Value scan;
            {
                zorvat::bind::gil_release release;
                scan = px::scan_case_methodology(dir);
            }
            return to_py(scan);
        },
        nb::arg("project_dir").none(), nb::sig("def scan_case_methodology(project_dir: str | os.PathLike) -> dict"),
        "Scan generated YAML cases for coverage and quality anti-patterns.");

    m.def("_slug", [](nb::handle text) { return px::slug(arg_str(text, "text")); }, nb::arg("text").none(),
          nb::sig("def _slug(text: str) -> str"));
    // Takes any object through from_py, unlike the case helpers below, which require a dict.
    m.def("_is_vague_expected", [](nb::handle expected) { return px::is_vague_expected(from_py(expected)); },
          nb::arg("expected").none(), nb::sig("def _is_vague_expected(expected: object) -> bool"));
    m.def("_has_generic_test_data", [](nb::handle c) { return px::has_generic_test_data(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _has_generic_test_data(case: dict) -> bool"));
    m.def("_is_security_case", [](nb::handle c) { return px::is_security_case(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _is_security_case(case: dict) -> bool"));
    m.def("_is_negative_case", [](nb::handle c) { return px::is_negative_case(arg_dict_value(c, "case")); },
          nb::arg("case").none(), nb::sig("def _is_negative_case(case: dict) -> bool"));
    // The flattened strings are collected into a list first, and the returned iterator walks that
    // list.
    m.def(
        "_flatten_scalars",
        [](nb::handle value) { return nb::iter(py_str_list(px::flatten_scalars(from_py(value)))); },
        nb::arg("value").none(), nb::sig("def _flatten_scalars(value: object) -> Iterator[str]"));
}
