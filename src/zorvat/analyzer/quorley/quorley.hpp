// The HTML run report: one self-contained page per recorded test run with its
// summary, an optional diff against a baseline session, and every test with
// the raw HTTP text of its recorded calls, searchable and filterable in the page.
#pragma once

#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace zorvat::recorder {
class Connection;
}

namespace zorvat::quorley {

// The ReportData of one session, read through an open store connection (which
// stays open): `session`, `tests`, `counts`, `stats`, `total_calls`,
// `total_tests`, `generated_at`. ValueError "session #N not found in DB".
Value load_report_data(recorder::Connection& conn, std::int64_t session_id);

// The complete page of a ReportData.
std::string render_html(const Value& data);

// report-<sanitised session name>.html beside the database (absolute).
std::string default_output_path(const std::string& db_path, const Value& data);

// Embeds the run diff: called with the resolved database path, the baseline
// and the run session; returns the RunDiffReport or throws, and the error's
// what() becomes the page's warning card.
using DiffProvider =
    std::function<Value(const std::string& db_path, std::int64_t baseline_session_id, std::int64_t run_session_id)>;

// Reads, renders and writes the report of one session; returns the written
// path (the output path as given, or the absolute default path). The page goes
// to a temporary file as it is made and replaces the target only once
// complete, so a failure leaves an old report whole.
std::string generate_report(const std::string& db_path, std::int64_t session_id,
                            const std::optional<std::string>& output_path,
                            std::optional<std::int64_t> baseline_session_id, bool include_diff,
                            const DiffProvider& diff);

// `zorvat analyze report`.
struct CommandOptions {
    std::string db;
    std::optional<std::int64_t> session_id;
    std::optional<std::string> output;
    std::optional<std::int64_t> baseline_session_id;
    bool include_diff = false;
    bool open_browser = false;
};

inline cli::Command<CommandOptions> command_line() {
    using O = CommandOptions;
    return {.description = "Render a run-* session as an HTML execution report.",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the run session (and, with --include-diff, the baseline session) from the recordings "
                      "database (--db). Writes one HTML page: --output, by default report-<session name>.html "
                      "beside the database (.zorvat/report-<session name>.html for the default database).",
            .options = {
                cli::db_option(&O::db, cli::HelpLanguage::English),
                {{.flags = {"--session-id"}, .help = "Run session ID (default: newest run-*)", .type = cli::Type::Int},
                 &O::session_id},
                {{.flags = {"--output", "-o"}, .help = "Output HTML path"}, &O::output},
                {{.flags = {"--baseline-session-id"}, .help = "Baseline session ID to compare against (enables diff)",
                  .type = cli::Type::Int},
                 &O::baseline_session_id},
                {{.flags = {"--include-diff"}, .help = "Embed baseline-vs-run diff (requires --baseline-session-id)",
                  .action = cli::Action::StoreTrue},
                 &O::include_diff},
                {{.flags = {"--open"}, .help = "Open the generated report in the default browser",
                  .action = cli::Action::StoreTrue, .dest = "open_browser"},
                 &O::open_browser},
            }};
}

// Returns the exit status (2: no run session to report on; 1: "Error: ..."
// for a missing session); `open_report` receives the written path when --open
// was given. Other errors (an unreadable database, an unwritable file) propagate.
int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err, const DiffProvider& diff,
                const std::function<void(const std::string& path)>& open_report);

}  // namespace zorvat::quorley
