// zorvat.analyzer.quellot: the link view of one recorded call (`zorvat analyze links`).
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/quellot.hpp"
#include "zorvat/recorder/store.hpp"

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace ql = zorvat::quellot;

namespace {

// The prior-call inference of brennic, taken from that module when it is first needed.
Value infer_prior_call(const Value& target, const Value& call_map) {
    zorvat::bind::gil_acquire gil;
    // brennic is loaded on first use only: the link view needs it for this inference alone.
    nb::object infer = nb::module_::import_("zorvat.analyzer.brennic").attr("_infer_stateful_dependency");
    return from_py(infer(to_py(target), to_py(call_map)));
}

}  // namespace

NB_MODULE(quellot, m) {
    init_module(m);
    // The neighbours' names are bound at load, so a missing neighbour fails the import.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.recorder.db",
         {"DEFAULT_DB_PATH", "get_api_call", "get_api_calls", "get_connection", "get_links_for_call"});
    m.doc() = "The link view: one recorded call with its stored parameter links and its inferred prior call.";

    m.def(
        "collect_links",
        [](nb::handle db_path, nb::handle call_id) {
            std::string db = arg_path(db_path, "db_path");
            std::int64_t id = arg_int(call_id, "call_id");
            Value result;
            {
                zorvat::bind::gil_release release;
                result = ql::collect_links(db, id, infer_prior_call);
            }
            return to_py(result);
        },
        nb::arg("db_path").none(), nb::arg("call_id").none(),
        nb::sig("def collect_links(db_path: str | os.PathLike, call_id: int) -> dict"),
        "The call (or None), its stored parameter links with their source calls, and its inferred prior call.");

    m.def(
        "_format_human",
        [](nb::handle result) {
            if (!PyDict_Check(result.ptr())) raise_arg_type("result", "dict", result);
            return ql::format_human(from_py(result));
        },
        nb::arg("result").none(), nb::sig("def _format_human(result: dict) -> str"));

    m.def(
        "main",
        [] {
            call_module_function("zorvat.common.stdio", "configure_utf8_stdio");
            const auto o = parse_command(ql::command_line());
            run_command_core([&] {
                PyOStream out("stdout"), err("stderr");
                return ql::run_command(o, infer_prior_call, out, err);
            });
        },
        "The `zorvat analyze links` command; reads sys.argv.");
}
