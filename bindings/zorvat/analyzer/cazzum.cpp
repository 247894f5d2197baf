// zorvat.analyzer.cazzum: the run diff of a test-run session against its
// recording baseline, and the `zorvat analyze diff` command.
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/cazzum.hpp"
#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/shared_ptr.h>

#include <memory>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace cz = zorvat::cazzum;

namespace {

Value call_list_arg(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    return from_py(h);
}

cz::Contract contract_args(nb::handle code_path, nb::handle success_value) {
    cz::Contract c;
    c.code_path = arg_opt_str(code_path, "code_path");
    c.success_value = from_py(success_value);
    return c;
}

Parser diff_parser() {
    Parser p;
    p.description = "Diff a pytest run recording against a baseline recording.";
    p.options = {
        {.flags = {"--db"}, .help = "SQLite recording DB path", .default_value = std::string(recorder::DEFAULT_DB_PATH)},
        {.flags = {"--baseline-session"},
         .help = "Baseline (human) session ID",
         .type = ArgType::Int,
         .required = true},
        {.flags = {"--run-session"},
         .help = "Run session ID, name, or 'latest' (default) for newest run-* session",
         .default_value = std::string(cz::DEFAULT_RUN_SESSION)},
        {.flags = {"--env-yaml"},
         .help = "env.yaml 路径,用来读取 response_contract 默认 code_path / success_value(默认 api_tests/env.yaml)",
         .default_value = std::string(cz::DEFAULT_ENV_YAML)},
        {.flags = {"--code-path"}, .help = "Business code dot-path; 不传时从 --env-yaml 读取,兜底 'code'"},
        {.flags = {"--success-value"}, .help = "Business code success value; 不传时从 --env-yaml 读取,兜底 0"},
        {.flags = {"--output", "-o"}, .help = "Write JSON report to this path instead of stdout"},
    };
    return p;
}

}  // namespace

NB_MODULE(cazzum, m) {
    init_module(m);
    // The neighbours' names are bound at load, so a missing neighbour fails the import.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.common.trevane", {"normalize_path_template"});
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.recorder.db", {"DEFAULT_DB_PATH", "get_api_calls", "get_connection"});
    m.doc() = "The run diff: a test-run session compared endpoint by endpoint with its recording baseline.";

    m.attr("_HEADER_DIFF_SKIP") = py_str_frozenset(cz::HEADER_DIFF_SKIP);
    m.attr("_FAILURE_MSG_KEYWORDS") = py_str_tuple(cz::FAILURE_MSG_KEYWORDS);

    m.def(
        "build_report",
        [](nb::handle baseline_calls, nb::handle run_calls, nb::handle code_path, nb::handle success_value) {
            Value base = call_list_arg(baseline_calls, "baseline_calls");
            Value run = call_list_arg(run_calls, "run_calls");
            cz::Contract c = contract_args(code_path, success_value);
            Value report;
            {
                nb::gil_scoped_release release;
                report = cz::build_report(base.as_list(), run.as_list(), c);
            }
            return to_py(report);
        },
        nb::arg("baseline_calls").none(), nb::arg("run_calls").none(), nb::arg("code_path").none() = "code",
        nb::arg("success_value").none() = 0,
        nb::sig("def build_report(baseline_calls: list, run_calls: list, code_path: str | None = 'code', "
                "success_value: object = 0) -> dict"),
        "The run-diff report of two call lists (recording order), without the session ids.");

    m.def(
        "diff_sessions",
        [](nb::handle db_path, nb::handle baseline_session_id, nb::handle run_session, nb::handle code_path,
           nb::handle success_value) {
            std::string db = arg_str(db_path, "db_path");
            std::int64_t baseline = arg_int(baseline_session_id, "baseline_session_id");
            Value run = from_py(run_session);
            cz::Contract c = contract_args(code_path, success_value);
            Value report;
            {
                nb::gil_scoped_release release;
                report = cz::diff_sessions(db, baseline, run, c);
            }
            return to_py(report);
        },
        nb::arg("db_path").none(), nb::arg("baseline_session_id").none(), nb::arg("run_session").none() = "latest",
        nb::arg("code_path").none() = "code", nb::arg("success_value").none() = 0,
        nb::sig("def diff_sessions(db_path: str, baseline_session_id: int, run_session: int | str | None = 'latest', "
                "code_path: str | None = 'code', success_value: object = 0) -> dict"),
        "The run-diff report of a run session (id, name or 'latest') against a baseline session, with both ids.");

    m.def(
        "_resolve_run_session_id",
        [](nb::handle conn, nb::handle run_session) {
            std::shared_ptr<recorder::Connection> c;
            if (!nb::try_cast(conn, c) || !c) raise_arg_type("conn", "Connection", conn);
            Value run = from_py(run_session);
            nb::gil_scoped_release release;
            return cz::resolve_run_session_id(*c, run);
        },
        nb::arg("conn").none(), nb::arg("run_session").none());

    m.def(
        "_load_response_contract_defaults",
        [](nb::handle env_yaml_path) {
            cz::Contract c = cz::load_response_contract_defaults(arg_path(env_yaml_path, "env_yaml_path"));
            return nb::make_tuple(py_opt_str(c.code_path), to_py(c.success_value));
        },
        nb::arg("env_yaml_path").none());

    m.def(
        "_parse_success_value_cli", [](nb::handle raw) { return to_py(cz::parse_success_value_cli(arg_opt_str(raw, "raw"))); },
        nb::arg("raw").none());

    m.def(
        "main",
        [] {
            nb::module_::import_("zorvat.common.stdio").attr("configure_utf8_stdio")();
            ParsedArgs args = parse_args(diff_parser());
            cz::CommandOptions o;
            o.db_path = args.str("db").value_or(recorder::DEFAULT_DB_PATH);
            o.baseline_session = args.integer("baseline_session").value_or(0);
            if (auto run = args.str("run_session")) o.run_session = Value(*run);
            else o.run_session = Value();
            o.env_yaml = args.str("env_yaml").value_or(std::string(cz::DEFAULT_ENV_YAML));
            o.code_path = args.str("code_path");
            o.success_value = args.str("success_value");
            o.output = args.str("output");
            int status;
            {
                nb::gil_scoped_release release;
                PyOStream out("stdout"), err("stderr");
                status = cz::run_command(o, out, err);
            }
            if (status != 0) raise_system_exit(status);
        },
        "The `zorvat analyze diff` command; reads sys.argv.");
}
