// zorvat.analyzer.quorley: the HTML run report and `zorvat analyze report`.
#include "support/argparse.hpp"
#include "support/interrupt.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/quorley/internal.hpp"
#include "zorvat/analyzer/quorley/quorley.hpp"
#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/shared_ptr.h>

#include <initializer_list>

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvat;
using namespace zorvat::bind;

namespace {

using ConnPtr = std::shared_ptr<recorder::Connection>;

// cazzum, loaded once, with the lock held, at the start of the first call
// that embeds a diff (before the core's work: the core asks for the diff from
// its released work, where nothing may be imported), and kept. Its
// `diff_sessions` is read at each use, so a caller may replace it there.
PyObject* g_cazzum = nullptr;

void load_diff_module(bool wanted) {
    if (wanted) host_module(g_cazzum, "zorvat.analyzer.cazzum");
}

// The run diff; any error becomes the page's warning (its message), while
// Ctrl+C and exits still end the call.
Value embed_diff(const std::string& db, std::int64_t baseline, std::int64_t run) {
    zorvat::bind::gil_acquire gil;
    std::string message;
    try {
        // The module kept by load_diff_module; the call runs in a section
        // (C32): a thread ended inside a replaced function parks there.
        nb::handle cazzum = loaded_host_object(g_cazzum, "zorvat.analyzer.cazzum");
        nb::dict kw;
        kw["run_session"] = run;
        return from_py(call_host(cazzum.attr("diff_sessions"), nb::make_tuple(py_str(db), baseline), kw));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            throw Interrupted{};
        }
        message = nb::cast<std::string>(nb::str(e.value()));
    }
    throw RuntimeError(message);
}

// --open: the file URI of the report in the default browser; whether one
// could be opened changes nothing. Called with the lock held once the core's
// work is over (webbrowser is imported here, never inside that work).
PyObject* g_webbrowser = nullptr;  // loaded at the first --open and kept; `open` read on it at each use

void open_in_browser(const std::string& path) {
    try {
        nb::object resolved = call_host_args(py_path(path).attr("resolve"));
        nb::object uri = call_host_args(resolved.attr("as_uri"));
        call_host_args(nb::handle(host_module(g_webbrowser, "webbrowser")).attr("open"), uri);
    } catch (nb::python_error&) {
    }
}

// An outcome table as a dict: outcome word -> the field `pick` reads.
template <class Pick>
nb::dict outcome_dict(Pick pick) {
    nb::dict d;
    for (const auto& o : quorley::outcome_table()) d[o.word] = pick(o);
    return d;
}

}  // namespace

namespace {

// The names taken from the neighbours at load, and the constant tables.
void init_tables(nb::module_& m) {
    // What the module always needs is bound at load; the run diff is loaded on first use.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.recorder.db", {"DEFAULT_DB_PATH", "get_api_calls", "get_connection", "get_session",
                                "get_test_outcomes", "list_run_sessions", "resolve_db_path"});

    // Outcome rank order differs from the phase priority; "unknown" ranks but has no icon or class.
    m.attr("_OUTCOME_ICON") = outcome_dict([](const quorley::OutcomeInfo& o) { return o.icon; });
    m.attr("_OUTCOME_CLASS") = outcome_dict([](const quorley::OutcomeInfo& o) { return o.css_class; });
    {
        nb::dict rank;
        for (const char* w : {"passed", "failed", "error", "skipped", "unknown"})
            rank[w] = quorley::outcome_rank(Value(w));
        m.attr("_OUTCOME_RANK") = rank;
    }
    m.attr("_BODY_PREVIEW_LIMIT") = quorley::BODY_PREVIEW_LIMIT;
    {
        nb::dict reasons;
        for (const auto& r : quorley::reasons()) reasons[nb::int_(r.code)] = r.text;
        m.attr("_REASONS") = reasons;
    }
    m.attr("_HTML_TEMPLATE") = quorley::HTML_TEMPLATE;
    m.attr("_CSS") = quorley::CSS;
    m.attr("_JS") = quorley::JS;
}

// generate_report and the command entry.
void bind_commands(nb::module_& m) {
    m.def(
        "generate_report",
        [](nb::handle db_path, nb::handle session_id, nb::handle output_path, nb::handle baseline_session_id,
           nb::handle include_diff) {
            std::string db = arg_path(db_path, "db_path");
            std::int64_t sid = arg_int(session_id, "session_id");
            std::optional<std::string> out = arg_opt_path(output_path, "output_path", NoPath::None);
            std::optional<std::int64_t> baseline = arg_opt_int(baseline_session_id, "baseline_session_id");
            bool with_diff = arg_bool(include_diff, "include_diff");
            load_diff_module(with_diff && baseline);
            std::string written =
                run_released([&] { return quorley::generate_report(db, sid, out, baseline, with_diff, embed_diff); });
            return py_path(written);
        },
        "db_path"_a.none(), "session_id"_a.none(), nb::kw_only(), "output_path"_a.none() = nb::none(),
        "baseline_session_id"_a.none() = nb::none(), "include_diff"_a.none() = false,
        nb::sig("def generate_report(db_path: str | os.PathLike, session_id: int, *, output_path: str | os.PathLike | None = None, "
                "baseline_session_id: int | None = None, include_diff: bool = False) -> pathlib.Path"),
        "Write the HTML report of one session and return its path (by default report-<name>.html beside the "
        "database); with include_diff and a baseline the run diff is embedded.");

    m.def(
        "main",
        [](nb::handle argv) {
            std::optional<std::vector<std::string>> args;
            if (!argv.is_none()) args = arg_str_list(argv, "argv");
            call_module_function(stdio_module(), "configure_utf8_stdio");
            const auto o = parse_command(quorley::command_line(), args);
            load_diff_module(o.include_diff && o.baseline_session_id);
            std::optional<std::string> to_open;
            run_command_core(
                [&] {
                    PyOStream out("stdout");
                    PyOStream err("stderr");
                    return quorley::run_command(o, out, err, embed_diff,
                                                [&](const std::string& path) { to_open = path; });
                },
                [&] {
                    if (to_open) open_in_browser(*to_open);
                });
        },
        "argv"_a.none() = nb::none(), nb::sig("def main(argv: list[str] | None = None) -> None"),
        "The `zorvat analyze report` command: parses argv (default: the process's command line).");
}

// The report data and its pieces.
void bind_report_data(nb::module_& m) {
    m.def(
        "_load_report_data",
        [](nb::handle conn, nb::handle session_id) {
            ConnPtr c;
            if (!nb::try_cast<ConnPtr>(conn, c) || !c) raise_arg_type("conn", "Connection", conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            Value data;
            {
                zorvat::bind::gil_release release;
                data = quorley::load_report_data(*c, sid);
            }
            return to_py(data);
        },
        "conn"_a.none(), "session_id"_a.none(), "The ReportData of one session, read through an open connection.");
    m.def(
        "_pick_outcome", [](nb::handle phases) { return py_text(quorley::pick_outcome(from_py(phases))); },
        "phases"_a.none());
    m.def(
        "_pick_longrepr", [](nb::handle phases) { return to_py(quorley::pick_longrepr(from_py(phases))); },
        "phases"_a.none());
    m.def(
        "_module_of", [](nb::handle test_id) { return py_text(quorley::module_of(arg_text(test_id, "test_id"))); },
        "test_id"_a.none());
    m.def(
        "_default_output_path",
        [](nb::handle db_path, nb::handle data) {
            return py_path(quorley::default_output_path(arg_path(db_path, "db_path"), from_py(data)));
        },
        "db_path"_a.none(), "data"_a.none());
}

// The cards and the page.
void bind_rendering(nb::module_& m) {
    m.def(
        "_render_html", [](nb::handle data) { return py_text(quorley::render_html(from_py(data))); }, "data"_a.none());
    m.def(
        "_render_summary", [](nb::handle data) { return py_text(quorley::render_summary(from_py(data))); },
        "data"_a.none());
    m.def(
        "_render_diff", [](nb::handle diff) { return py_text(quorley::render_diff(from_py(diff))); }, "diff"_a.none());
    m.def(
        "_render_tests",
        [](nb::handle tests, nb::handle stats, nb::handle counts) {
            return py_text(quorley::render_tests(from_py(tests), from_py(stats), from_py(counts)));
        },
        "tests"_a.none(), "stats"_a.none(), "counts"_a.none());
    m.def(
        "_render_test_toolbar", [](nb::handle counts) { return py_text(quorley::render_test_toolbar(from_py(counts))); },
        "counts"_a.none());
    m.def(
        "_test_search_blob", [](nb::handle test) { return py_text(quorley::test_search_blob(from_py(test))); },
        "test"_a.none());
    m.def(
        "_render_test",
        [](nb::handle test, nb::handle stats) { return py_text(quorley::render_test(from_py(test), from_py(stats))); },
        "test"_a.none(), "stats"_a.none());
    m.def(
        "_render_call", [](nb::handle call) { return py_text(quorley::render_call(from_py(call))); }, "call"_a.none());
    m.def(
        "_empty_calls_hint", [](nb::handle stats) { return py_text(quorley::empty_calls_hint(from_py(stats))); },
        "stats"_a.none());
}

// The raw texts of a call and their helpers.
void bind_call_texts(nb::module_& m) {
    m.def(
        "_build_request_raw", [](nb::handle call) { return py_text(quorley::build_request_raw(from_py(call))); },
        "call"_a.none());
    m.def(
        "_build_response_raw", [](nb::handle call) { return py_text(quorley::build_response_raw(from_py(call))); },
        "call"_a.none());
    m.def(
        "_format_query_string",
        [](nb::handle query_params) { return py_text(quorley::format_query_string(from_py(query_params))); },
        "query_params"_a.none());
    m.def(
        "_header_lines",
        [](nb::handle headers) {
            nb::list out;
            for (const std::string& line : quorley::header_lines(from_py(headers))) out.append(py_text(line));
            return out;
        },
        "headers"_a.none());
    m.def(
        "_has_header",
        [](nb::handle headers, nb::handle target_name) {
            return quorley::has_header(from_py(headers), arg_str(target_name, "target_name"));
        },
        "headers"_a.none(), "target_name"_a.none());
    m.def(
        "_coerce_body_text",
        [](nb::handle text_field, nb::handle json_field) {
            return py_text(quorley::coerce_body_text(from_py(text_field), from_py(json_field)));
        },
        "text_field"_a.none(), "json_field"_a.none());
    m.def(
        "_truncate", [](nb::handle text) { return py_text(quorley::truncate(arg_text(text, "text"))); }, "text"_a.none());
    m.def(
        "_status_reason", [](nb::handle code) { return py_text(quorley::status_reason(from_py(code))); }, "code"_a.none());
    m.def(
        "_status_class", [](nb::handle status) { return py_text(quorley::status_class(from_py(status))); },
        "status"_a.none());
    m.def(
        "_short",
        [](nb::handle value, nb::handle limit) {
            std::int64_t n = arg_int(limit, "limit");
            return py_text(quorley::short_text(from_py(value), n < 0 ? 0 : static_cast<std::size_t>(n)));
        },
        "value"_a.none(), "limit"_a.none() = quorley::SHORT_LIMIT);
}

}  // namespace

NB_MODULE(quorley, m) {
    const auto set_up = init_module(m, kNeedPath | kNeedStdio);  // returns pathlib.Path objects; a command entry
    m.doc() = "The HTML run report: one self-contained page per recorded test run, and `zorvat analyze report`.";
    init_tables(m);
    bind_commands(m);
    bind_report_data(m);
    bind_rendering(m);
    bind_call_texts(m);
}
