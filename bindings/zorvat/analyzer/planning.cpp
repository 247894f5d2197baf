// zorvat.analyzer.planning: candidate test values per request field and the
// plan side file beside the analysis documents.
#include "support/paths.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/planning.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;

NB_MODULE(planning, m) {
    // No kNeedPath flag: write_plan_sidecars hands its folder back as str, not as a pathlib.Path.
    const auto set_up = init_module(m);
    m.doc() = "Test-data planning: each field's data catalog and the plan files beside an analysis document.";
    m.attr("PLAN_FILE_NAME") = planning::kPlanFileName;
    m.def(
        "build_field_data_catalog",
        [](nb::handle name, nb::handle declared_type, nb::handle source, nb::handle schema) {
            std::string n = arg_str(name, "name");
            std::string t = arg_str(declared_type, "declared_type");
            std::string s = arg_str(source, "source");
            Value sch;
            // None leaves sch as a default Value; anything else must be a dict, checked by
            // arg_dict before from_py converts it.
            if (!schema.is_none()) {
                arg_dict(schema, "schema");
                sch = from_py(schema);
            }
            return to_py(planning::build_field_data_catalog(n, t, s, sch));
        },
        nb::arg("name").none(), nb::arg("declared_type").none(), nb::kw_only(), nb::arg("source").none() = "body",
        nb::arg("schema").none() = nb::none(),
        nb::sig("def build_field_data_catalog(name: str, declared_type: str, *, source: str = 'body', schema: dict | None = None) -> dict"),
        "The test-data candidates of one field, by kind, from its name, declared type and schema.");
    m.def(
        "write_plan_sidecars",
        [](nb::handle output_dir) {
            // Converted to a filesystem path while the GIL is still held.
            const std::filesystem::path dir = arg_fs_path(output_dir, "output_dir");
            std::filesystem::path written;
            {
                zorvat::bind::gil_release release;
                // The files are written without the GIL; the returned folder is turned into text
                // only after the release scope has ended.
                written = planning::write_plan_sidecars(dir);
            }
            return py_path_str(written);
        },
        nb::arg("output_dir").none(),
        nb::sig("def write_plan_sidecars(output_dir: str | os.PathLike) -> str"),
        "Writes the plan files beside an analysis document folder; returns the folder.");
}
