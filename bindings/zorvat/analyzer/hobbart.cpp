// zorvat.analyzer.hobbart: the session listing command (`zorvat sessions`).
#include "support/argparse.hpp"
#include "support/db_path.hpp"
#include "support/support.hpp"

#include "zorvat/analyzer/hobbart.hpp"
#include "zorvat/recorder/store.hpp"

namespace nb = nanobind;
using namespace zorvat::bind;

namespace {

Parser sessions_parser() {
    Parser p;
    p.description = "列出已录制的 session";
    p.options = {
        db_option(zorvat::recorder::DEFAULT_DB_PATH, HelpLanguage::Chinese),
        {.flags = {"--json"}, .help = "以 JSON 格式输出", .action = ArgAction::StoreTrue},
    };
    return p;
}

}  // namespace

NB_MODULE(hobbart, m) {
    init_module(m);
    // What the command always needs is imported at load.
    nb::module_::import_("zorvat.common.stdio");
    nb::module_::import_("zorvat.recorder.db");
    m.doc() = "The session listing command.";
    m.def("main", []() {
        nb::module_::import_("zorvat.common.stdio").attr("configure_utf8_stdio")();
        ParsedArgs args = parse_args(sessions_parser());
        std::string db = db_path_arg(args, zorvat::recorder::DEFAULT_DB_PATH);
        bool as_json = args.flag("json");
        nb::gil_scoped_release release;
        PyOStream out("stdout");
        zorvat::hobbart::run(db, as_json, out);
    });
}
