// The run diff: the calls of a test-run session compared endpoint by endpoint
// (method and path template) with the human baseline recording, with the
// `analyze diff` command that reads both sessions and writes the report as JSON.
#pragma once

#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/defaults.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zorvat::recorder {
class Connection;
}

namespace zorvat::cazzum {

// The business-code check used when nothing else is configured.
inline constexpr std::string_view DEFAULT_CODE_PATH = "code";
inline constexpr std::int64_t DEFAULT_SUCCESS_VALUE = 0;
inline constexpr std::string_view DEFAULT_RUN_SESSION = "latest";

// Request headers (lower case) that the header comparison never looks at:
// credentials, transport and tracing headers differ from run to run anyway.
inline constexpr std::array<std::string_view, 26> HEADER_DIFF_SKIP = {
    "authorization", "cookie", "content-length", "content-type", "host", "connection", "accept-encoding",
    "user-agent", "x-csrf-token", "x-xsrf-token", "csrf-token", "xsrf-token", "csrftoken", "x-request-id",
    "x-trace-id", "x-b3-traceid", "x-b3-spanid", "traceparent", "tracestate", "proxy-connection", "te", "trailer",
    "transfer-encoding", "upgrade-insecure-requests", "referer", "origin"};

// Substrings that mark a (lower-cased) response message as a failure.
inline constexpr std::array<std::string_view, 18> FAILURE_MSG_KEYWORDS = {
    "失败", "错误", "异常", "参数", "无效", "不存在", "权限", "未登录", "already", "not found", "invalid", "forbidden",
    "unauthori", "missing", "required", "denied", "fail", "error"};

// Where a response body keeps its message, in the order tried.
inline constexpr std::array<std::string_view, 5> MESSAGE_KEYS = {"msg", "message", "error", "errMsg",
                                                                 "errorMessage"};

// The business-code settings: the dot path of the code in a response body
// (none or empty: no business-code checks) and its success value (None: no
// code-based 2xx check).
struct Contract {
    std::optional<std::string> code_path = std::string(DEFAULT_CODE_PATH);
    Value success_value = Value(DEFAULT_SUCCESS_VALUE);
};

// The RunDiffReport of two call lists (RecordedCall dicts in recording order),
// without the session ids. TypeError naming the argument for a call that is
// not a dict; ValueError for a status_code text that holds no whole number.
Value build_report(const List& baseline_calls, const List& run_calls, const Contract& contract);

// The id of the run session: an int or a text of decimal digits as it is,
// else the newest session named `run_session` (None, "" and "latest": the
// newest "run-*" session). ValueError when there is none.
std::int64_t resolve_run_session_id(recorder::Connection& conn, const Value& run_session);

// Reads both sessions (one connection) and builds the complete report.
// ValueError for a baseline or run session without calls and for a run
// session that cannot be resolved.
Value diff_sessions(const std::string& db_path, std::int64_t baseline_session_id, const Value& run_session,
                    const Contract& contract);

// The business-code defaults from the response_contract block of env.yaml;
// the built-in defaults when the file is missing or unreadable.
Contract load_response_contract_defaults(const std::string& env_yaml_path);

// The success value given on the command line: an integer, a decimal number,
// true/false, or the text itself; None for none.
Value parse_success_value_cli(const std::optional<std::string>& raw);

struct CommandOptions {
    std::string db_path;
    std::int64_t baseline_session = 0;
    Value run_session = Value(std::string(DEFAULT_RUN_SESSION));
    std::string env_yaml = std::string(DEFAULT_ENV_YAML);
    std::optional<std::string> code_path;      // given: "" switches the code checks off
    std::optional<std::string> success_value;  // given: parsed by parse_success_value_cli
    std::optional<std::string> output;
};

inline cli::Command<CommandOptions> command_line() {
    using O = CommandOptions;
    return {.description = "Diff a pytest run recording against a baseline recording.",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads both sessions from the recordings database (--db) and the response_contract block of "
                      "--env-yaml. Writes the JSON report to standard output, or to --output (for the repair step, "
                      ".zorvat/repair_report.json).",
            .options = {
                cli::db_option(&O::db_path, cli::HelpLanguage::English),
                {{.flags = {"--baseline-session"},
                  .help = "Baseline (human) session ID",
                  .type = cli::Type::Int,
                  .required = true},
                 &O::baseline_session},
                {{.flags = {"--run-session"},
                  .help = "Run session ID, name, or 'latest' (default) for newest run-* session",
                  .default_value = std::string(DEFAULT_RUN_SESSION)},
                 &O::run_session},
                {{.flags = {"--env-yaml"},
                  .help = "env.yaml 路径,用来读取 response_contract 默认 code_path / success_value(默认 api_tests/env.yaml)",
                  .default_value = std::string(DEFAULT_ENV_YAML)},
                 &O::env_yaml},
                {{.flags = {"--code-path"}, .help = "Business code dot-path; 不传时从 --env-yaml 读取,兜底 'code'"},
                 &O::code_path},
                {{.flags = {"--success-value"}, .help = "Business code success value; 不传时从 --env-yaml 读取,兜底 0"},
                 &O::success_value},
                {{.flags = {"--output", "-o"}, .help = "Write JSON report to this path instead of stdout"}, &O::output},
            }};
}

// `analyze diff`: returns the exit status (0, or 1 after "Error: ..." for a
// session that cannot be compared). Other errors propagate.
int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zorvat::cazzum
