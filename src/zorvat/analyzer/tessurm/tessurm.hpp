// Login and environment detection: the login chain (login step, optional CSRF
// step), accounts per role and common headers of a recorded session, and the
// env.yaml blocks rendered, written and merged from them.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::tessurm {

// The LoginChain of one session: a dict with `mode`, `steps`, `global_base_url`,
// `username`, `password`, `notes`, `common_headers` and, when no login call was
// recognised, `diagnostics`. Opens and closes its own store connection.
// ValueError "auth_mode must be one of ('auto', 'multi_step'), got '...'" for
// another mode (before the store is touched), and "Session #N has no recorded
// API calls" for a session without calls.
Value detect_login_chain(const std::string& db_path, std::int64_t session_id,
                         std::string_view auth_mode = "auto");

// The one-line warning to show when the chain's login failed in the recording
// (its `recorded_failure`): "Warning: the recorded login failed (call N, POST
// /path: HTTP 400: message). ..."; nullopt for a chain without one.
std::optional<std::string> login_failure_warning(const Value& chain);

// The one-line warning of an env.yaml writer when the chain's common headers
// hold values the recording masked ("***"), which common_headers leaves out:
// "Warning: common_headers leaves out X-Api-Key, X-Sign: ..."; nullopt for none.
std::optional<std::string> masked_headers_warning(const Value& chain);

// AuthAccount dicts (`role`, `username`, `password`), one per actor, in the order
// of each actor's first usable login; empty unless at least two were found.
List detect_accounts(const std::string& db_path, std::int64_t session_id);
// The same over the calls of all listed sessions, pooled in list order.
List detect_accounts_multi(const std::string& db_path, const std::vector<std::int64_t>& session_ids);

// The ResponseContract of a recording (`success`, `data_path`, `token_path`)
// as env.yaml gets it, fed the calls of its sessions one session after another,
// each in recording order: the success rule and data path read per session as
// the login detection judges its logins, from what a logged-in client was
// answered, never from the "not logged in" answers before the first login
// attempt; the token path from every answer (the login's hands the token out).
// A session without a login attempt counts with all its answers (A28).
class RecordingContract {
public:
    RecordingContract();
    ~RecordingContract();
    RecordingContract(RecordingContract&&) noexcept;
    RecordingContract& operator=(RecordingContract&&) noexcept;
    void add(const Value& call);
    Dict result() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct WriteResult {
    std::string path;    // the output path as given
    std::string status;  // "written" or "auth_skipped"
};

// Writes env.yaml from a LoginChain (which may carry `accounts`) and an optional
// ResponseContract (None: no contract). With `merge` and an existing file the
// owned blocks are replaced in place and everything else is kept; with
// `skip_if_configured` an already complete auth block is kept ("auth_skipped").
// Missing parent directories are created.
WriteResult write_env_yaml(const Value& chain, const std::string& output_path, bool merge = true,
                           const Value& response_contract = Value(), bool skip_if_configured = true);

// `block` put before the first top-level entry of env.yaml's text: after a
// leading `---` line (and the directives and comments before it), which a
// block put in front of would turn into a second document.
std::string prepend_top_level(const std::string& content, const std::string& block);

// A merge must not make a file that read as a YAML mapping unreadable (a
// layout the text edits do not foresee): ValueError naming the file, which
// is then left as it is (E37). `before` and `after` are the texts.
void check_merged(std::string_view before, std::string_view after, const std::string& file);

// The text of a YAML mapping written in flow style ({"base_url": "http://a"})
// laid out in block style, which the writers' text merges edit: its comments
// and directives before and after the mapping stay, the mapping itself is
// written anew with every key and value as they read. Any other text is
// returned as it is. ValueError naming `file` when the block text would not
// read back as the same mapping (a tag such as !!set).
std::string as_block_mapping(std::string_view content, const std::string& file);

// The login word reader (keys.cpp): whether a field name names a password or
// a user, read into words by the shared secret rule's reader
// (secrets::name_words), never by whole names. A password field is a name the
// secret rule calls secret that holds a password word (j_password, loginPwd,
// userPass, LoginForm[password]); a user field a name that is not secret whose
// last word is a user word (j_username, userAccount, Input.Email, principal)
// or a mark of one after a user word (userName, loginId, mobileNumber). The
// one judgement of credential names: the login detection and the project
// check's plaintext scan (hulvetta) call it, nothing keeps a copy.
bool password_field_name(std::string_view name);
bool user_field_name(std::string_view name);

// Block texts: lines joined by "\n", no final line break.
std::string render_auth_block(const Value& chain);
std::string render_common_headers_block(const Value& common_headers);  // dict or None
std::string render_response_contract_block(const Value& contract);     // "" for None or {}
std::string render_test_strategy_block();
std::string render_request_block();

}  // namespace zorvat::tessurm
