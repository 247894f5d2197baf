// zorvat.analyzer.cazzum: the run diff of a test-run session against its
// recording baseline, and the `zorvat analyze diff` command.
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/cazzum.hpp"
#include "zorvat/analyzer/cazzum_internal.hpp"
#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/shared_ptr.h>

#include <memory>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace cz = zorvat::cazzum;

namespace {

// Accepts only a list or tuple and raises an argument type error that names the parameter for
// anything else, including None, so callers can use as_list on the result.
Value call_list_arg(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    return from_py(h);
}

// Builds the response contract from the two Python arguments: code_path may be None, and
// success_value is converted as it is, whatever its type.
cz::Contract contract_args(nb::handle code_path, nb::handle success_value) {
    cz::Contract c;
    c.code_path = arg_opt_str(code_path, "code_path");
    c.success_value = from_py(success_value);
    return c;
}

}  // namespace

namespace {

// Registers the public diff entry points, plus private helpers that resolve the run session, read
// contract defaults from an environment YAML file and parse the CLI's success value.
void init_diff(nb::module_& m) {
    m.def(
        "build_report",
        [](nb::handle baseline_calls, nb::handle run_calls, nb::handle code_path, nb::handle success_value) {
            Value base = call_list_arg(baseline_calls, "baseline_calls");
            Value run = call_list_arg(run_calls, "run_calls");
            cz::Contract c = contract_args(code_path, success_value);
            Value report;
            // Every Python argument is converted before this call, so the lambda given to
            // run_released reads only the C++ values base, run and c.
            report = run_released([&] { return cz::build_report(base.as_list(), run.as_list(), c); });
            return to_py(report);
        },
        nb::arg("baseline_calls").none(), nb::arg("run_calls").none(), nb::arg("code_path").none() = "code",
        nb::arg("success_value").none() = 0,
        nb::sig("def build_report(baseline_calls: list, run_calls: list, code_path: str | None = 'code', "
                "success_value: object = 0) -> dict"),
        "The run-diff report of two call lists (recording order), without the session ids.");

    // run_session is passed through from_py without a type check, so an id, a name or the default
    // "latest" all reach cz::diff_sessions, which opens the database at db itself.
    m.def(
        "diff_sessions",
        [](nb::handle db_path, nb::handle baseline_session_id, nb::handle run_session, nb::handle code_path,
           nb::handle success_value) {
            std::string db = arg_path(db_path, "db_path");
            std::int64_t baseline = arg_int(baseline_session_id, "baseline_session_id");
            Value run = from_py(run_session);
            cz::Contract c = contract_args(code_path, success_value);
            Value report;
            report = run_released([&] { return cz::diff_sessions(db, baseline, run, c); });  // stops on Ctrl+C
            return to_py(report);
        },
        nb::arg("db_path").none(), nb::arg("baseline_session_id").none(), nb::arg("run_session").none() = "latest",
        nb::arg("code_path").none() = "code", nb::arg("success_value").none() = 0,
        nb::sig("def diff_sessions(db_path: str | os.PathLike, baseline_session_id: int, run_session: int | str | None = 'latest', "
                "code_path: str | None = 'code', success_value: object = 0) -> dict"),
        "The run-diff report of a run session (id, name or 'latest') against a baseline session, with both ids.");

    // Works on a Connection object the caller already holds, and returns the resolved run session
    // id.
    m.def(
        "_resolve_run_session_id",
        [](nb::handle conn, nb::handle run_session) {
            std::shared_ptr<recorder::Connection> c;
            // The !c test also rejects a cast that succeeds but yields an empty pointer.
            if (!nb::try_cast(conn, c) || !c) raise_arg_type("conn", "Connection", conn);
            Value run = from_py(run_session);
            // The release guard is created only after conn and run_session are converted, and it
            // lasts through the resolve call.
            zorvat::bind::gil_release release;
            return cz::resolve_run_session_id(*c, run);
        },
        nb::arg("conn").none(), nb::arg("run_session").none());

    m.def(
        "_load_response_contract_defaults",
        [](nb::handle env_yaml_path) {
            cz::Contract c = cz::load_response_contract_defaults(arg_path(env_yaml_path, "env_yaml_path"));
            // Returns a pair (code_path or None, success_value).
            return nb::make_tuple(py_opt_str(c.code_path), to_py(c.success_value));
        },
        nb::arg("env_yaml_path").none());

    // Converts the raw CLI text, which may be None, into the success value used by the contract.
    m.def(
        "_parse_success_value_cli", [](nb::handle raw) { return to_py(cz::parse_success_value_cli(arg_opt_str(raw, "raw"))); },
        nb::arg("raw").none());
}

// Each step wrapper converts its arguments to C++ values. Where a step returns positions, the
// wrapper hands back the caller's own Python objects at those positions.
void init_steps(nb::module_& m) {
    // The single steps of the diff, as the module's private functions.
    m.def(
        "_key_for",
        [](nb::handle call) {
            // "call" is the argument name used in any error the step raises.
            auto [method, tmpl] = cz::steps::key_for(from_py(call), "call");
            return nb::make_tuple(py_str(method), py_str(tmpl));
        },
        nb::arg("call").none(), nb::sig("def _key_for(call: dict) -> tuple[str, str]"));
    m.def(
        "_group_by_endpoint",
        [](nb::handle calls) {
            Value list = call_list_arg(calls, "calls");
            nb::dict out;
            // members holds indices into calls. For example, if the key (GET, /x) maps to indices
            // 0 and 2, the entry is (GET, /x) -> [calls[0], calls[2]].
            for (const auto& [key, members] : cz::steps::group_by_endpoint(list.as_list(), "calls")) {
                nb::list group;
                // The group is built by indexing the original handle, so it contains the caller's
                // own objects, not copies converted back from Value.
                for (std::size_t i : members) group.append(calls[i]);
                out[nb::make_tuple(py_str(key.first), py_str(key.second))] = group;
            }
            return out;
        },
        nb::arg("calls").none(), nb::sig("def _group_by_endpoint(calls: list) -> dict[tuple[str, str], list]"));
    m.def(
        "_pick_baseline_peer",
        [](nb::handle peers) -> nb::object {
            Value list = call_list_arg(peers, "peers");
            std::optional<std::size_t> at = cz::steps::pick_baseline_peer(list.as_list(), "peers");
            // Returns the chosen peer object itself, or None when the step picks no index.
            return at ? nb::borrow(peers[*at]) : nb::none();
        },
        nb::arg("peers").none(), nb::sig("def _pick_baseline_peer(peers: list) -> dict | None"));
    m.def(
        "_diff_call",
        [](nb::handle run_call, nb::handle baseline_peer, nb::handle code_path, nb::handle success_value) {
            // baseline_peer may be None, which means the run call has no peer in the baseline.
            return to_py(cz::steps::diff_call(from_py(run_call), from_py(baseline_peer),
                                              arg_opt_str(code_path, "code_path"), from_py(success_value)));
        },
        nb::arg("run_call").none(), nb::arg("baseline_peer").none(), nb::arg("code_path").none(),
        nb::arg("success_value").none(),
        nb::sig("def _diff_call(run_call: dict, baseline_peer: dict | None, code_path: str | None, "
                "success_value: object) -> dict"));
    m.def(
        "_response_code_from_body",
        [](nb::handle body, nb::handle code_path) {
            // code_path may be None. The step reads the response code out of the converted body.
            return to_py(cz::steps::response_code_from_body(from_py(body), arg_opt_str(code_path, "code_path")));
        },
        nb::arg("body").none(), nb::arg("code_path").none(),
        nb::sig("def _response_code_from_body(body: object, code_path: str | None) -> object"));
    m.def("_response_msg", [](nb::handle body) { return cz::steps::response_msg(from_py(body)); },
          nb::arg("body").none(), nb::sig("def _response_msg(body: object) -> str"));
    // msg must be a str. None is rejected with an argument error, even though the binding allows
    // None to be passed.
    m.def("_looks_like_failure_msg", [](nb::handle msg) { return cz::steps::looks_like_failure_msg(arg_str(msg, "msg")); },
          nb::arg("msg").none(), nb::sig("def _looks_like_failure_msg(msg: str) -> bool"));
    m.def(
        "_request_field_names",
        [](nb::handle call) {
            nb::set out;
            // Names come back as a set, so duplicates collapse.
            for (const std::string& name : cz::steps::request_field_names(from_py(call), "call")) out.add(py_str(name));
            return out;
        },
        nb::arg("call").none(), nb::sig("def _request_field_names(call: dict) -> set[str]"));
    m.def(
        "_flatten",
        [](nb::handle obj, nb::handle prefix, nb::handle out) {
            std::string p = arg_str(prefix, "prefix");
            // Nothing is returned. Names are added one at a time through out.add, so they build up
            // in the caller's set next to whatever it already holds.
            if (!PyAnySet_Check(out.ptr())) raise_arg_type("out", "set", out);
            nb::object add = out.attr("add");
            for (const std::string& name : cz::steps::flatten(from_py(obj), p)) add(py_str(name));
        },
        nb::arg("obj").none(), nb::arg("prefix").none(), nb::arg("out").none(),
        nb::sig("def _flatten(obj: object, prefix: str, out: set[str]) -> None"));
    m.def(
        "_request_headers",
        [](nb::handle call) {
            nb::dict out;
            // Both header names and values are returned as Python str.
            for (const auto& [name, value] : cz::steps::request_headers(from_py(call), "call")) out[py_str(name)] = py_str(value);
            return out;
        },
        nb::arg("call").none(), nb::sig("def _request_headers(call: dict) -> dict[str, str]"));

    m.def(
        "main",
        [] {
            // UTF-8 stdio is configured before the arguments are parsed and before anything is
            // written.
            call_module_function(stdio_module(), "configure_utf8_stdio");
            const auto o = parse_command(cz::command_line());
            run_command_core([&] {
                // The output streams are created inside the callback given to run_command_core and
                // wrap Python's stdout and stderr, so the command writes through Python's streams.
                PyOStream out("stdout"), err("stderr");
                return cz::run_command(o, out, err);
            });
        },
        "The `zorvat analyze diff` command; reads sys.argv.");
}

}  // namespace

// Sets up the module, copies the named attributes from other modules, exposes two constants and
// then registers every function.
NB_MODULE(cazzum, m) {
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
    // The neighbours' names are bound at load, so a missing neighbour fails the import.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.common.trevane", {"normalize_path_template"});
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.recorder.db", {"DEFAULT_DB_PATH", "get_api_calls", "get_connection"});
    m.doc() = "The run diff: a test-run session compared endpoint by endpoint with its recording baseline.";

    // The header skip list is exposed as a frozenset and the failure keywords as a tuple, so
    // Python code cannot change either one.
    m.attr("_HEADER_DIFF_SKIP") = py_str_frozenset(cz::HEADER_DIFF_SKIP);
    m.attr("_FAILURE_MSG_KEYWORDS") = py_str_tuple(cz::FAILURE_MSG_KEYWORDS);

    init_diff(m);
    init_steps(m);
}
