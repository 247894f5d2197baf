// zorvat.analyzer.morvessa: the baseline check of recorded sessions against a
// golden manifest (`zorvat baseline-check`).
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/morvessa.hpp"

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace mv = zorvat::morvessa;

NB_MODULE(morvessa, m) {
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
    // The neighbours' names are bound at load, so a missing neighbour fails the import.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        // mod.attr raises for a missing name too, so a neighbour that lacks one of these names
        // fails this import rather than a later call.
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    // Each name is bound on this module to the neighbour's own object.
    take("zorvat.analyzer.frandle", {"detect_dependencies"});
    take("zorvat.analyzer.tessurm", {"detect_login_chain"});
    take("zorvat.common.noctaff", {"infer_primary_base_url"});
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.recorder.db", {"get_api_calls", "get_connection"});
    m.doc() = "The baseline check: recorded baseline sessions against the figures of a golden manifest.";

    m.def(
        "_validate_sample",
        [](nb::handle sample) {
            // Checked before conversion, so a non-dict is rejected with an error about sample
            // instead of being converted as some other kind of value.
            if (!PyDict_Check(sample.ptr())) raise_arg_type("sample", "dict", sample);
            // Converted while the GIL is held; only the Value crosses into the released work.
            Value s = from_py(sample);
            Value result = run_released([&] { return mv::validate_sample(s); });  // stops on Ctrl+C
            return to_py(result);
        },
        nb::arg("sample").none(), nb::sig("def _validate_sample(sample: dict) -> dict"),
        "Checks one manifest sample against its recording (stored links are left as they are).");

    m.def(
        "validate_manifest",
        [](nb::handle manifest_path) {
            // Read before the release, since the argument is still a Python object.
            std::string path = arg_path(manifest_path, "manifest_path");
            Value report = run_released([&] { return mv::validate_manifest(path); });  // stops on Ctrl+C
            return to_py(report);
        },
        nb::arg("manifest_path").none(), nb::sig("def validate_manifest(manifest_path: str | os.PathLike) -> dict"),
        "The baseline report of every sample of a golden manifest file, in manifest order.");

    m.def(
        "main",
        [] {
            call_module_function(stdio_module(), "configure_utf8_stdio");
            // Parsed before run_command_core, so the command works on the finished options o.
            const auto o = parse_command(mv::command_line());
            run_command_core([&] {
                PyOStream out("stdout");
                // The result of run_command goes back to run_command_core.
                return mv::run_command(o, out);
            });
        },
        "The `zorvat baseline-check` command; reads sys.argv.");
}
