// Push of a generated project's Vantrel rows to a Vantrel test-management
// server over REST: search each row's external id, then update or create; the
// server's paths, methods, headers and fields come from zorvat.yaml. Dry run by default.
#pragma once

#include "zorvat/analyzer/plinvo/plinvo.hpp"
#include "zorvat/base/command_line.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/base/value.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zorvat::farrowet {

// Header names (lower case) whose values the dry run masks.
inline constexpr const char* kSensitiveHeaderKeys[] = {"authorization", "cookie",       "csrftoken", "x-csrf-token",
                                                       "x-api-key",     "x-auth-token", "token"};
// Credential headers are dropped when a redirect leaves the origin: besides the
// names above and the shared secret rule, any header whose lower-cased name
// contains one of these words (dropping one too many costs nothing there).
inline constexpr const char* kSensitiveHeaderWords[] = {"token", "auth", "cookie", "secret", "key", "password", "session"};

inline constexpr double kDefaultTimeout = 10.0;
inline constexpr const char* kDefaultExternalIdKey = "number";
inline constexpr const char* kDefaultExternalIdColumn = "number";

// `zorvat push`; the binding resolves the project folder.
struct PushOptions {
    std::string project_dir = std::string(DEFAULT_PROJECT_DIR);
    bool apply = false;
    std::string external_id_key = kDefaultExternalIdKey;
    double timeout = kDefaultTimeout;
};

inline cli::Command<PushOptions> push_command_line() {
    using O = PushOptions;
    return {.description = "Push generated test cases to Vantrel via REST (dry-run by default).",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the testdata/*.yaml catalogs below --project-dir and the vantrel section of "
                      "zorvat.yaml (looked up in the parent of --project-dir, then in it, then in the working "
                      "directory): vantrel.api.base_url, the server's paths, methods and headers. Sends requests "
                      "only with --apply. Writes no file.",
            .options = {
                {{.flags = {"--project-dir"}, .help = "Generated pytest project directory",
                  .default_value = std::string(DEFAULT_PROJECT_DIR)},
                 &O::project_dir},
                {{.flags = {"--apply"}, .help = "Actually send requests. Without this flag the tool only prints payloads.",
                  .action = cli::Action::StoreTrue},
                 &O::apply},
                {{.flags = {"--external-id-key"}, .help = "Field name used as idempotent external ID (default: number).",
                  .default_value = std::string(kDefaultExternalIdKey)},
                 &O::external_id_key},
                // A timeout of 0, below it or NaN never reaches the server (C57).
                {{.flags = {"--timeout"}, .help = "HTTP timeout in seconds (default: 10).", .type = cli::Type::Float,
                  .default_value = kDefaultTimeout, .range = {.min = 0.0, .above = true, .finite = true}},
                 &O::timeout},
            }};
}

// A name of kSensitiveHeaderKeys, or one the shared secret rule names.
bool is_sensitive_header(std::string_view name);

// The `api` entry of the project's `vantrel` configuration, or an empty map.
Value load_api_contract(const std::string& project_dir);
// "Content-Type: application/json", then the configured headers (texts).
Value resolve_headers(const Value& contract);
// A copy with the values of sensitive headers as the shared partial display
// shows them (at most the last 4 characters, from 16 on), JWTs masked in the others.
Value mask_headers(const Value& headers);
// The request body of a row: the whole row, or the fields of `field_map`.
Value map_row_to_payload(const Value& row, const Value& contract);

struct SendResult {
    long status = 0;
    Value payload;  // the body's JSON value, else its text ("" when empty)
};
// `body` null: nothing is sent after the headers. `keep_method`: a redirect
// that would turn the request into a GET is the final response.
SendResult send(const std::string& method, const std::string& url, const Value& headers, const Value& body,
                double timeout, bool keep_method = false);

// The host's part of the push: filling the update path template from the found
// case with the host's text-template rules, each placeholder's text URL-encoded.
struct Services {
    std::function<std::string(const std::string& tmpl, const Value& found)> fill_update_path;
    plinvo::ScriptFunctions script_functions;
    // Called between rows, so that an interrupt from the user ends a long push.
    std::function<void()> check_interrupt;
};

// The found case (a map) or none. Dry-run lines go to `out`.
std::optional<Value> search_existing(const std::string& base_url, const Value& contract, const Value& headers,
                                     const std::string& external_id_key, const std::string& external_id_value,
                                     double timeout, bool dry_run, std::ostream& out);

// One row: its status line ("skip: ...", "dry-run", "ok: ...", "error: ...").
std::string push_one(const Value& row, const Value& contract, const std::string& base_url, const Value& headers,
                     const std::string& external_id_key, double timeout, bool dry_run, const Services& services,
                     std::ostream& out);

// The whole push; returns the exit status (2 for a missing configuration,
// 1 when rows share an external id).
int push(const std::string& project_dir, bool apply, const std::string& external_id_key, double timeout,
         const Services& services, std::ostream& out, std::ostream& err);

}  // namespace zorvat::farrowet
