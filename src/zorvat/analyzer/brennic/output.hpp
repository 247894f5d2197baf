// What the conversion writes and how it is driven: analysis-document files,
// env.yaml generated from a recording (through the login detection and the
// contract inference, or a skeleton), and the `zorvat analyze convert` command.
#pragma once

#include "zorvat/analyzer/brennic/brennic.hpp"
#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/common/noctaff.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::recorder {
class Connection;
}

namespace zorvat::brennic {

// ---- files ----------------------------------------------------------------------
// The file name of an analysis document: module, action word and resource.
std::string analysis_file_name(const Value& document);
// Where the document named `name` goes in `dir`: that name, unless a document of
// another endpoint (method and path template) holds it; then the name with the
// lower-cased method, then with a short hash of method and path. Over-long
// names are cut to fit and kept unique with a hash.
std::filesystem::path document_path(const std::filesystem::path& dir, const std::string& name,
                                    const Value& document);

// ---- saving ---------------------------------------------------------------------
// Where a conversion's document went. `kept` says why nothing was written: the
// document came from a failed call, and `path` already holds the document of
// its endpoint built from a successful one.
struct SavedDocument {
    std::string path;
    std::optional<std::string> kept;
};
// The steps around the conversion. `convert` builds the document (its errors
// reach the caller before anything is written); `write_plan_sidecars` is called
// with the output directory once the document file is in place.
SavedDocument convert_and_save(const std::function<Value()>& convert, const std::string& output_dir,
                               const std::function<void(const std::string&)>& write_plan_sidecars);

// ---- env.yaml ---------------------------------------------------------------------
// The neighbours env.yaml generation loads on first use (login and account
// detection, the env.yaml writer and block helpers, contract inference), and
// the store reads it makes itself. Each must be set, but for the two that
// scan_sessions stands in for.
struct EnvGenServices {
    // LoginChain dict; ValueError for a rejected auth mode or a session without calls.
    std::function<Value(const std::string& db_path, std::int64_t session_id, const std::string& auth_mode)>
        detect_login_chain;
    std::function<Value(const std::string& db_path, std::int64_t session_id)> detect_accounts;
    std::function<Value(const std::string& db_path, const std::vector<std::int64_t>& session_ids)>
        detect_accounts_multi;
    // Returns the written path.
    std::function<std::string(const Value& chain, const std::string& output_path, const Value& contract)>
        write_env_yaml;
    std::function<Value(const List& calls)> infer_response_contract;
    std::function<std::string(const Value& contract)> render_response_contract_block;
    // The common_headers block as detect-login writes it; unset: none is written.
    std::function<std::string(const Value& common_headers)> render_common_headers_block;
    std::function<bool(const Value& auth)> is_auth_complete;
    std::function<std::string(const std::string& content, const std::string& block, const std::string& new_block)>
        replace_top_level_block;
    // (the primary session's row or None, the calls of every listed session in order)
    std::function<std::pair<Value, List>(const std::string& db_path, std::int64_t primary,
                                         const std::vector<std::int64_t>& session_ids)>
        load_sessions;
    // Set instead of load_sessions and infer_response_contract when the calls
    // can be taken one at a time (the contract is then the core's own): hands
    // the primary session's row (or None) to `row`, then every call of the
    // listed sessions in order to `call`, each holding what for_each_env_call
    // gives; a call is dropped once `call` returns.
    std::function<void(const std::string& db_path, std::int64_t primary, const std::vector<std::int64_t>& session_ids,
                       const std::function<void(const Value& row)>& row, const std::function<void(Value&& call)>& call)>
        scan_sessions;
};

// The calls of the listed sessions, one at a time and in order, holding what
// generate_env_yaml reads of them: the columns the skeleton and the contract
// look at, the response body as its contract view (the other columns None).
void for_each_env_call(recorder::Connection& conn, const std::vector<std::int64_t>& session_ids,
                       const std::function<void(Value&& call)>& each);

struct EnvGenOptions {
    std::string db_path;
    std::optional<std::int64_t> session_id;
    std::string output_path = std::string(DEFAULT_ENV_YAML);
    std::vector<std::int64_t> session_ids;
    std::string auth_mode = std::string(DEFAULT_AUTH_MODE);
};

std::string generate_env_yaml(const EnvGenOptions& options, const EnvGenServices& services);

// The skeleton's values, picked from the recording (exposed for tests).
struct SkeletonValues {
    std::string base_url;
    std::string login_path;  // empty: none found
    std::string tenant_id;   // empty: none found
};
SkeletonValues skeleton_values(const Value& session_row, const List& calls);
// skeleton_values fed one call at a time.
class SkeletonTally {
public:
    explicit SkeletonTally(const Value& session_row);
    void add(const Value& call);
    SkeletonValues result() const;

private:
    SkeletonValues values_;
    bool base_from_calls_ = false;  // the row gives no base URL
    noctaff::BaseUrlTally hosts_;
};
// The skeleton's top-level blocks in file order: (name, text without a final newline).
// `headers_block` is the rendered common_headers block; empty for the
// skeleton's own "common_headers: {}".
std::vector<std::pair<std::string, std::string>> skeleton_blocks(const SkeletonValues& values,
                                                                 const std::string& contract_block,
                                                                 const std::string& headers_block = {});

// ---- the command ----------------------------------------------------------------
// Where the analysis documents go.
inline constexpr std::string_view DEFAULT_OUTPUT_DIR = ".zorvat";

struct ConvertCommandOptions {
    std::string db;
    std::optional<std::int64_t> session_id;
    std::optional<std::string> sessions;
    std::optional<std::int64_t> target_call_id;
    std::optional<std::string> target_path;
    std::optional<std::string> target_method;
    std::optional<std::string> api_name;
    std::string output_dir = std::string(DEFAULT_OUTPUT_DIR);
    bool stdout_ = false;
    std::optional<std::string> gen_env;
    std::string env_yaml = std::string(DEFAULT_ENV_YAML);
    std::string auth_mode = std::string(DEFAULT_AUTH_MODE);
};

// `db_default`: the database the command reads when --db is not given.
inline cli::Command<ConvertCommandOptions> convert_command_line(const std::string& db_default = recorder::DEFAULT_DB_PATH) {
    using O = ConvertCommandOptions;
    return {.description = "将录制数据转换为 .zorvat/*.json",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the session's calls and stored parameter links from the recordings database (--db), "
                      "and the test_strategy block and account roles of --env-yaml. Writes the analysis document "
                      "<module>_<action>_<resource>.json (system_update_post.json) and the plan side file PLAN.md "
                      "into --output-dir (default .zorvat), or prints the document with --stdout; with --gen-env it "
                      "writes env.yaml instead (merged into an existing one block by block).",
            .groups = {{.required = true}, {.required = true}},
            .options = {
                cli::db_option(&O::db, cli::HelpLanguage::Chinese, db_default),
                {{.flags = {"--session-id", "-s"}, .help = "单 Session ID", .type = cli::Type::Int, .dest = "session_id",
                  .group = 0},
                 &O::session_id},
                {{.flags = {"--sessions"},
                  .help = "多 Session 合并分析（逗号分隔），用于跨角色流程。示例：--sessions 5,6,7",
                  .dest = "sessions",
                  .group = 0},
                 &O::sessions},
                {{.flags = {"--call-id"}, .help = "目标 API call ID", .type = cli::Type::Int, .dest = "target_call_id",
                  .group = 1},
                 &O::target_call_id},
                {{.flags = {"--path"}, .help = "目标 API path", .dest = "target_path", .group = 1}, &O::target_path},
                {{.flags = {"--method"}, .help = "目标 HTTP method（与 --path 配合）", .dest = "target_method"},
                 &O::target_method},
                {{.flags = {"--api-name"}, .help = "接口中文名称", .dest = "api_name"}, &O::api_name},
                {{.flags = {"--output-dir", "-o"}, .help = "输出目录", .default_value = std::string(DEFAULT_OUTPUT_DIR),
                  .dest = "output_dir"},
                 &O::output_dir},
                {{.flags = {"--stdout"}, .help = "输出到 stdout 而不是文件", .action = cli::Action::StoreTrue, .dest = "stdout"},
                 &O::stdout_},
                {{.flags = {"--gen-env"},
                  .help = "从录制数据生成 env.yaml（默认路径 api_tests/env.yaml）",
                  .optional_value = true,
                  .const_value = std::string(DEFAULT_ENV_YAML),
                  .metavar = "PATH",
                  .dest = "gen_env"},
                 &O::gen_env},
                {{.flags = {"--env-yaml"},
                  .help = "读取 test_strategy: 块的 env.yaml 路径（默认 api_tests/env.yaml）；文件不存在或无该块时按内置默认全开",
                  .default_value = std::string(DEFAULT_ENV_YAML),
                  .metavar = "PATH",
                  .dest = "env_yaml"},
                 &O::env_yaml},
                {{.flags = {"--auth-mode"},
                  .help = "传给 --gen-env 的认证模式：auto（默认，识别失败时返回 mode=unknown + diagnostics，不再 fallback "
                          "到其它模式）/ multi_step（强制构造 multi_step，找不到登录调用时写占位）。",
                  .default_value = std::string(DEFAULT_AUTH_MODE),
                  .choices = {"auto", "multi_step"},
                  .dest = "auth_mode"},
                 &O::auth_mode},
            }};
}

// The session list and id the command hands on.
struct CommandSessions {
    std::optional<std::int64_t> session_id;
    std::optional<std::vector<std::int64_t>> session_ids;  // nullopt: no list given
};

// What the command calls; each returns what the function of the same name returns.
// What --gen-env wrote, and the warning lines to show with it (the recorded
// login that the chain is modelled on failed; headers recorded masked were left
// out of common_headers).
struct GeneratedEnv {
    std::string path;
    std::optional<std::string> warning;
};

struct ConvertCommandServices {
    std::function<GeneratedEnv(const ConvertCommandOptions&, const CommandSessions&)> generate_env_yaml;
    std::function<Value(const ConvertCommandOptions&, const CommandSessions&)> convert_to_analysis_json;
    std::function<SavedDocument(const ConvertCommandOptions&, const CommandSessions&)> convert_and_save;
    // target_recorded of the options' target in the sessions (checked before --gen-env writes).
    std::function<bool(const ConvertCommandOptions&, const CommandSessions&)> target_recorded;
};

// Parses --sessions: nullopt for a piece that is not an integer.
std::optional<std::vector<std::int64_t>> parse_sessions(std::string_view text);

// Runs the command after option parsing; returns the exit status.
int run_convert_command(const ConvertCommandOptions& options, const ConvertCommandServices& services,
                        std::ostream& out, std::ostream& err);

}  // namespace zorvat::brennic
