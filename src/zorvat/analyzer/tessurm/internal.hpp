// Helpers of the login detection shared by its source files and the Python
// binding: keyword tables and key matching, lenient field reads of recorded
// calls, call recognisers, common headers, diagnostics and env.yaml rendering.
#pragma once

#include "zorvat/analyzer/tessurm/tessurm.hpp"

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::tessurm {

using Keywords = std::vector<std::string>;

// ---- tables ---------------------------------------------------------------
const Keywords& username_keys();
const Keywords& password_keys();
const Keywords& login_path_keywords();
const Keywords& login_page_keywords();
const Keywords& csrf_path_keywords();
const Keywords& dynamic_form_keywords();
const Keywords& ignored_login_body_keys();
const Keywords& auth_mode_choices();
const Keywords& csrf_body_keys();
const Keywords& common_header_skip_names();  // a set: only membership counts
const Keywords& placeholder_tokens();         // a set: only membership counts

inline constexpr double kCommonHeaderThreshold = 0.4;
inline constexpr std::size_t kCommonHeaderMaxValueLen = 256;

inline constexpr std::string_view kKeyPartPattern = "[A-Za-z0-9_]+";
inline constexpr std::string_view kCsrfHeaderPattern = "(?i)csrf|xsrf";
inline constexpr std::string_view kHtmlMetaCsrfPattern =
    R"(<meta[^>]+name=["\'](?P<name>csrf-token|xsrf-token)["\'][^>]+content=["\'](?P<value>[^"\']+)["\'])";
inline constexpr std::string_view kHtmlHiddenTokenPattern =
    R"(<input[^>]+type=["\']hidden["\'][^>]+name=["\'](?P<name>[^"\']*(?:csrf|authenticity)[^"\']*)["\'][^>]+value=["\'](?P<value>[^"\']+)["\'])";

// True when the CSRF header pattern finds "csrf" or "xsrf" (any case) in `text`.
bool csrf_header_search(std::string_view text);

// ---- key matching and body fields --------------------------------------------
// Candidate words of a key given as its text form.
std::set<std::string> key_candidates(std::string_view key_text);
bool key_matches(std::string_view key_text, const Keywords& keywords);
bool key_matches(const Value& key, const Keywords& keywords);  // key written as text first

bool is_dynamic_form_key(std::string_view key_text);
Value sanitize_form_value(std::string_view key_text, const Value& value, bool yaml_mode);
Value sanitize_form_mapping(const Value& mapping, bool yaml_mode);  // dict in, new dict out
Value drop_ignored_login_keys(const Value& body);                     // non-dicts come back as they are

struct BodyField {
    std::string key;
    Value value;
    std::size_t position = 0;  // of the member in the body's order
};
std::optional<BodyField> find_body_field(const Value& body, const Keywords& keys);
std::optional<std::string> find_body_path(const Value& body, const Keywords& keys, std::string_view prefix = "");

// ---- lenient reads of RecordedCall fields ----------------------------------
// Missing key = None; an empty value gives "", 0 or an empty dict.
std::string field_text(const Value& call, std::string_view key);
std::int64_t field_int(const Value& call, std::string_view key);
const Dict* field_map(const Value& call, std::string_view key);  // nullptr: no entries

// ---- call recognisers --------------------------------------------------------
struct Recognition {
    bool recognised = false;
    std::vector<std::string> reasons;
};
struct TokenHint {
    std::optional<std::string> name;
    std::optional<std::string> value;
};

std::string call_base_url(const Value& call);
std::string request_content_type(const Value& call);
bool is_login_page(const Value& call);
// Index into `calls` of the latest earlier login page on the login call's host.
std::optional<std::size_t> find_previous_login_page(const List& calls, const Value& login_call);
std::optional<std::string> find_csrf_header_in_business_requests(const List& calls, std::int64_t after_seq);
TokenHint find_csrf_token_hints(const Value& call);
Recognition is_json_login_call(const Value& call);
Recognition is_form_login_call(const Value& call, const List& calls);
std::vector<std::string> is_csrf_call(const Value& call);

// ---- base URL, common headers, accounts, diagnostics ---------------------------
std::string guess_global_base_url(const Value& session, const List& calls);
bool looks_like_random_token(std::string_view value);
Value compute_common_headers(const List& calls, std::int64_t login_seq = 0,
                             double threshold = kCommonHeaderThreshold,
                             const std::optional<std::string>& primary_host = std::nullopt);
List collect_actor_accounts(const List& calls);
Value build_login_diagnostics(const List& calls);

// ---- chains ------------------------------------------------------------------
Value build_multi_step_chain(const Value& login_call, const std::vector<std::string>& login_reasons,
                             const Value* csrf_call, const std::vector<std::string>& csrf_reasons,
                             const std::string& global_base_url,
                             const std::optional<std::string>& inject_header_name,
                             const Value& username, const Value& password);
Value build_placeholder_chain(const std::string& global_base_url, const std::string& note);
// The detection over a session row (None when missing) and its calls.
Value detect_login_chain_from(const Value& session, const List& calls, std::string_view auth_mode);
void check_auth_mode(std::string_view auth_mode);

// ---- env.yaml text -------------------------------------------------------------
std::string quote_text(std::string_view text);   // JSON string that YAML reads back unchanged
std::string yaml_quoted(const Value& v);          // of the value's text form
std::string yaml_json(const Value& v);            // one-line JSON
std::string yaml_bare(const Value& v);            // plain when YAML reads it back as the same text
std::vector<std::string> format_step_yaml(const Value& step, std::string_view indent = "    ");
std::vector<std::string> render_accounts_block(const Value& accounts, std::string_view indent = "  ");
bool is_auth_complete(const Value& auth);
std::string replace_top_level_block(std::string_view content, std::string_view block_name,
                                    std::string_view new_block);

// ---- detect-login command ----------------------------------------------------
void print_explain(const Value& chain, std::ostream& err);
Value safe_chain_for_json(const Value& chain);

struct DetectLoginOptions {
    std::string db;
    std::int64_t session_id = 0;
    bool explain = false;
    bool json = false;
    std::optional<std::string> write_env;
    bool no_merge = false;
    bool force_overwrite = false;
    std::string auth_mode = "auto";
};
// Runs the command; returns the exit status. Status lines go to `err`, JSON to `out`.
int run_detect_login(const DetectLoginOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zorvat::tessurm
