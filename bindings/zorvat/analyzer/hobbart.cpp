// zorvat.analyzer.hobbart: the session listing command (`zorvat sessions`).
#include "support/argparse.hpp"
#include "support/support.hpp"

#include "zorvat/analyzer/hobbart.hpp"

namespace nb = nanobind;
using namespace zorvat::bind;

NB_MODULE(hobbart, m) {
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
    // What the command always needs is imported at load.
    nb::module_::import_("zorvat.common.stdio");
    nb::module_::import_("zorvat.recorder.db");
    m.doc() = "The session listing command.";
    m.def("main", []() {
        call_module_function(stdio_module(), "configure_utf8_stdio");
        const auto o = parse_command(zorvat::hobbart::command_line());
        run_command_released([&] {  // stops on Ctrl+C, also while its output waits for a reader
            PyOStream out("stdout");
            zorvat::hobbart::run(o.db_path, o.json, out);
        });
    });
}
