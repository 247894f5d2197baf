// zorvat.analyzer.quellot: the link view of one recorded call (`zorvat analyze links`).
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/brennic/brennic.hpp"
#include "zorvat/analyzer/quellot.hpp"
#include "zorvat/recorder/store.hpp"

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace ql = zorvat::quellot;

namespace {

// The call map as a Python dict, each call freed once Python holds its copy:
// the session's outline is never held twice.
nb::object map_to_py(Value&& call_map) {
    Dict& d = call_map.as_dict_mut();
    nb::dict out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        nb::object key = to_py(d.items()[i].first);
        out[key] = to_py(d.items()[i].second);
        d.value_at(i) = Value();
    }
    return out;
}

// Whether the name on brennic's module is still the native function brennic
// defines under it (not one a caller put there).
bool is_brennic_own(nb::handle f) {
    if (std::string_view(Py_TYPE(f.ptr())->tp_name) != "nanobind.nb_func") return false;
    nb::object module = nb::getattr(f, "__module__", nb::none());
    nb::object name = nb::getattr(f, "__name__", nb::none());
    return nb::isinstance<nb::str>(module) && nb::isinstance<nb::str>(name) &&
           std::string_view(nb::borrow<nb::str>(module).c_str()) == "zorvat.analyzer.brennic" &&
           std::string_view(nb::borrow<nb::str>(name).c_str()) == "_infer_stateful_dependency";
}

// brennic, loaded the first time an inference is asked for (the link view
// needs it for that alone). The core asks from its released work, where
// nothing may be imported: then the call stops (NeedsBrennic), the module is
// loaded with the lock held, and the call runs again, once per process.
PyObject* g_brennic = nullptr;
struct NeedsBrennic {};

template <class F>
auto with_brennic(F&& work, bool command = false) {
    for (;;) {
        try {
            // Stops on Ctrl+C (C37).
            return command ? run_command_released(work) : run_released(work);
        } catch (const NeedsBrennic&) {
        }
        host_module(g_brennic, "zorvat.analyzer.brennic");
    }
}

// The prior-call inference of brennic, read from that module at each use (a
// stand-in put there is called).
Value infer_prior_call(const Value& target, Value&& call_map) {
    if (!g_brennic) throw NeedsBrennic{};
    {
        zorvat::bind::gil_acquire gil;
        nb::object infer = nb::handle(g_brennic).attr("_infer_stateful_dependency");
        if (!is_brennic_own(infer)) {
            nb::object py_target = to_py(target);
            nb::object py_map = map_to_py(std::move(call_map));
            return from_py(call_host_args(infer, py_target, py_map));
        }
    }
    // brennic's own function reads the map in its core: the session's outline
    // need not become Python objects and then native values again.
    return brennic::infer_stateful_dependency(target, call_map.as_dict());
}

// Whether the inference infer_prior_call will run is brennic's own (its map
// then holds only the calls that inference may pick).
bool own_inference() {
    if (!g_brennic) throw NeedsBrennic{};
    zorvat::bind::gil_acquire gil;
    return is_brennic_own(nb::handle(g_brennic).attr("_infer_stateful_dependency"));
}

}  // namespace

NB_MODULE(quellot, m) {
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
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
            Value result = with_brennic([&] { return ql::collect_links(db, id, infer_prior_call, own_inference); });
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
            call_module_function(stdio_module(), "configure_utf8_stdio");
            const auto o = parse_command(ql::command_line());
            // The output is written once the view is made: a run stopped for
            // brennic has printed nothing.
            const int status = with_command_errors([&] {
                return with_brennic(
                    [&] {
                        PyOStream out("stdout"), err("stderr");
                        return ql::run_command(o, infer_prior_call, out, err, own_inference);
                    },
                    true);
            });
            if (status != 0) raise_system_exit(status);
        },
        "The `zorvat analyze links` command; reads sys.argv.");
}
