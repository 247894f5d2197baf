// Helpers of the login detection shared by its source files and the Python
// binding: keyword tables and key matching, lenient field reads of recorded
// calls, call recognisers, common headers, diagnostics and env.yaml rendering.
#pragma once

#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/analyzer/zendrik.hpp"
#include "zorvat/analyzer/tessurm/tessurm.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/common/noctaff.hpp"

#include <map>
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
// True for a (lower-cased) header name that belongs to the connection or one
// hop rather than to the request: never a common header.
bool connection_header_name(std::string_view lower_name);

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
// A login body's credential fields (find_password_field, find_user_field):
// the first field in the body's order whose name the login word reader
// (password_field_name, user_field_name: public, tessurm.hpp) calls a
// password or a user name; a body with a password field and no user word
// takes the text field right before the password (Drupal's `name`,
// WordPress's `log`).
// A user field that names the user with nothing before it (email, mobile,
// userName, loginname): alone, without a password, it still makes a login
// attempt (an SMS login); a qualified one (createUser, lastLogin,
// parentAccount, userId) is an application's field there.
bool bare_user_field_name(std::string_view name);
std::optional<BodyField> find_password_field(const Value& body);
std::optional<BodyField> find_user_field(const Value& body);
// The map of a login body that holds its credentials, at any depth (the
// RealWorld shape {"user": {"email", "password"}}, GraphQL's `variables`,
// JSON-RPC's `params`): the level of the first password field, each level
// before the levels under it; the top level when no level holds one. The
// user name and the password come from that level (A37). `path`: the names
// that lead to it.
struct CredentialLevel {
    const Dict* map = nullptr;
    std::vector<std::string> path;
    // A field of the level as a reason names it: `user.password`.
    std::string shown(const BodyField& field) const;
};
std::optional<CredentialLevel> find_credential_level(const Value& body);
// Whether a body names the user alone (bare_user_field_name) at any level.
bool sends_user_alone(const Value& body);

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
std::optional<std::string> csrf_header_name(const Value& call);  // of one call's request headers
TokenHint find_csrf_token_hints(const Value& call);
Recognition is_json_login_call(const Value& call);
Recognition is_form_login_call(const Value& call, const List& calls);
bool is_form_post(const Value& call);  // a POST of a form-urlencoded body: what a form login needs first
std::vector<std::string> is_csrf_call(const Value& call);

// ---- login candidates ---------------------------------------------------------
// The write action (create, add, save, insert, update, edit, register, delete,
// remove) that the last word of a path names, as the first or last word of its
// last segment that is no id; nullopt for none, and for a segment that names a
// login (login-or-register).
std::optional<std::string> write_action_of_path(std::string_view path);
inline constexpr std::string_view kSessionBearerReason =
    "carries the session's bearer Authorization: sent by a client already logged in";
// A POST whose last segment is a collection of accounts (users, accounts):
// it creates one. nullopt for any other call.
std::optional<std::string> account_collection_of(const Value& call);
// The credential of the call's `Authorization: Bearer ...` header, when it can
// be one (not a placeholder or the recorder's mask); "" otherwise.
std::string bearer_of(const Value& call);
// The tokens the call's response hands out: body fields and headers named like
// a token and, `with_cookies`, the name=value pairs of its Set-Cookie headers.
std::vector<std::string> handed_out_tokens(const Value& call, bool with_cookies);
// Whether a recorded value is masked, not sent: the recorder's "***", a shown
// part of one ("***4e5f", "Bearer ***"), only asterisks, or another tool's
// redaction mark ([REDACTED], <masked>).
bool masked_value(std::string_view value);
// Whether the call's answer hands out a credential: a text the shared secret
// rule names (accessToken, token, authKey, apiKey, sessionKey, X-Auth-Token,
// a JSESSIONID cookie) in its body (nested maps too) or headers, not masked.
bool hands_out_credential(const Value& call);
// The body of a 2xx answer when it is a non-empty map: what the session's
// response contract is inferred from (as the conversion infers it), and judged by.
const Value* contract_body(const Value& call);
// The contract's business success rule: (code member, success value), or
// nullopt when the session's answers show none (HTTP status only).
using BusinessSuccess = std::optional<std::pair<std::string, Value>>;
// The business code of a 2xx answer when it is not the success value (a login
// answered 200 {"code": 1002000000, "msg": "登录失败..."} failed); nullptr when
// the answer holds none or the success value, or there is no such rule.
const Value* failing_business_code(const Value& call, const BusinessSuccess& success);
// Whether the call sends a credential: its request body holds a username-like
// or password-like field (what the chain takes its user name and password
// from). A call recognised by its path, a redirect or a login page alone sends
// none: it never beats a login attempt that does, failed or not (A26).
bool sends_credential(const Value& call);
// Why an answer says the login attempt it answers failed, by every channel
// that needs no contract: HTTP 400 and up (""), a redirect back to the login
// page, to the attempt's own address or to an error address (/login?error),
// the login form served again (a page with a password input), a success flag
// that is false, a status word of failure ("status": "error"), an error
// member that holds something. nullopt when none says so; the business code,
// judged by the session's contract, may still.
std::optional<std::string> failed_by_answer(const Value& call);
// A value written as a truth value, read as the host reads one: a boolean,
// a number (0 false), or a text CPython's strtobool reads (true/false, 1/0,
// yes/no, y/n, t/f, on/off, any case); nullopt for anything else (A38).
std::optional<bool> flag_truth(const Value& v);
// Whether an answer tells the client it is not logged in (any more): HTTP
// 401 (419, 440), a redirect to a login page, an envelope whose code is 401 or
// whose message says so ("未登录", "登录已过期", "session expired").
bool not_logged_in_answer(const Value& call);
// Whether the call ends its session: the last segment of its path names a
// logout (logout, log-out, signOut, logoff).
bool logout_call(const Value& call);
// Whether a client that is logged in was answered: 200-399, no login page,
// no "not logged in" answer, no logout.
bool logged_in_answer(const Value& call);
// What tells two answers of login attempts apart: the status, the redirect
// target, the members the contract may take as the business code, and
// whether a channel says it failed. Attempts answered alike fail or succeed
// together.
Value answer_shape(const Value& call);
// Whether a member of an answer may be a business code: a name of zendrik's
// code table (named_code_member), or a scalar under a name of its own that
// is not secret and holds an integer or a short text of letters, digits,
// "_", "-" and "." (code_member: retCode 1001, rtnCode "E0401") (A38).
bool named_code_member(std::string_view name);
bool code_member(std::string_view name, const Value& value);
// What two login answers are compared by (A22, A32): answer_shape and the
// code members under names of their own, in the body's order.
Value answer_codes(const Value& call);
// What the answers say of a logged-in client's session, fed a session's calls
// one at a time (A35): a session starts at a login attempt and ends at a
// logout, at an answer that says "not logged in" in words or by its status
// (not_logged_in_answer), or where an endpoint that answered the client with
// its data answers it without, in another status or code (answer_shape),
// whatever its message says; an answer of the shape seen there then ends it
// on every endpoint. Bounded: at most kMaxEndpoints endpoints and
// kMaxShapes such shapes are kept.
class SessionEnd {
public:
    enum class Answer {
        Before,       // before the first attempt
        Attempt,      // a login attempt
        LoggedIn,     // answered to a logged-in client
        NotLoggedIn,  // says the client is not logged in: its session ends here
        Logout,       // a logout: its session ends here
        After,        // after the session ended, before the next attempt
    };
    Answer add(const Value& call, bool attempt);

private:
    static constexpr std::size_t kMaxEndpoints = 256;
    static constexpr std::size_t kMaxShapes = 16;
    bool known_end(const Value& shape) const;
    void learn(const Value& shape);
    bool in_ = false;
    bool attempted_ = false;
    std::map<std::string, Value> with_data_;    // endpoint -> shape of its last answer with data, logged in
    std::map<std::string, Value> without_;      // endpoint -> shape of its answer without data, not logged in
    std::vector<Value> end_shapes_;             // shapes that said "not logged in"
};
// Whether an answer carries data: a non-empty map or list in its body, or a
// body that is a non-empty list.
bool carries_data(const Value& call);

// Scalar members of answers that may be a business code under a name of its
// own (retCode, rtnFlag, respCode): per member, how often each value stood
// (A38). A code is an integer or a short text of letters, digits, "_", "-"
// and "."; members the named code table holds (zendrik) and secret names are
// left to their own judgement. Bounded: 64 members, 8 values each.
class MemberTally {
public:
    void add_body(const Value& body);
    // The member of `body` that holds a code unlike the one every counted
    // answer holds (a value seen at least 3 times and in 70% of them):
    // (name, its value in `body`); nullopt when none.
    std::optional<std::pair<std::string, Value>> unlike(const Value& body) const;
    std::size_t bodies() const { return bodies_; }

private:
    struct Member {
        std::vector<std::pair<Value, std::size_t>> values;
    };
    std::size_t bodies_ = 0;
    std::vector<std::pair<std::string, Member>> members_;
};

// The business success rule of a session's answers, fed its calls one at a
// time, read from what a logged-in client was answered (A27, A35): the answers
// after the last login attempt (the state the recording ends in), unless they
// fail every attempt while the answers after the first attempt let one pass;
// then those; with no answer after any attempt, the attempts' own answers
// (a session of logins only), but for an attempt whose next call was answered
// "not logged in" (A34). The answers before the first attempt ("not logged in"
// polls of a front end, {"code": 401, "msg": "未登录"}) and after its session
// ended (SessionEnd) judge no login; a session without any attempt is read
// over all its answers.
class SessionContract {
public:
    // `attempt`: the call is a login attempt (recognised, sending a credential).
    // What the call's answer says of the session (SessionEnd).
    SessionEnd::Answer add(const Value& call, bool attempt);
    BusinessSuccess success() const { return judge().best_code(); }
    // The tally the rule is read from.
    zendrik::ContractTally judge() const;
    // A code member under a name of its own (MemberTally) of the call's 2xx
    // answer that is unlike the one the answers the rule is read from hold:
    // (name, value); nullopt when none, or when the rule is read from the
    // attempts' own answers or a session without attempts.
    std::optional<std::pair<std::string, Value>> unlike_member(const Value& call) const;

private:
    // At most this many distinct code members of the attempts' answers are
    // kept to tell whether a rule lets one of them pass.
    static constexpr std::size_t kMaxAttemptAnswers = 64;
    enum class Phase { All, AfterLast, AfterFirst, Attempts };
    Phase judged() const;
    zendrik::ContractTally all_;
    zendrik::ContractTally after_first_;
    zendrik::ContractTally after_last_;
    zendrik::ContractTally attempts_;
    MemberTally members_after_first_;
    MemberTally members_after_last_;
    std::size_t attempt_count_ = 0;
    // Per client (the calls' actor: the roles of one recording log in and
    // out on their own): where its session ends, and its last attempt's
    // answer body, counted with the attempts' once the client's next call
    // did not say "not logged in" (A34). At most kMaxClients are told apart.
    static constexpr std::size_t kMaxClients = 64;
    struct Client {
        SessionEnd end;
        std::optional<Value> pending;
    };
    std::map<std::string, Client> clients_;
    Client& client_of(const Value& call);
    std::vector<Value> attempt_answers_;  // {"status_code", "response_body": code members}
};
// Whether a request header of the call holds one of `tokens`.
bool sends_any(const Value& call, const std::vector<std::string>& tokens);
// The bearer credentials a session's calls sent and were answered (200-399),
// counted over every call: a bearer another call of the session sent is the
// session's, before or after the call that carries it.
class BearerTally {
public:
    void add(const Value& call);
    bool sent_by_another(const Value& call) const;

private:
    std::map<std::string, std::size_t> sent_;
};
// What a session has shown of its credentials so far, fed its calls in
// recording order: the bearer credentials its calls sent and were answered
// (below 400), and the tokens its responses handed out.
class SessionCredentials {
public:
    // Why `call` is no login candidate, however its body looks: its path ends
    // in a write action, or it carries the session's bearer or a token the
    // session received earlier. nullopt: it may be a login.
    std::optional<std::string> set_aside(const Value& call) const;
    // Takes in what `call` shows, for the calls after it.
    void observe(const Value& call);

private:
    std::set<std::string> bearers_;
    std::set<std::string> tokens_;
};

// ---- base URL, common headers, accounts, diagnostics ---------------------------
std::string guess_global_base_url(const Value& session, const List& calls);
// guess_global_base_url fed one call at a time (the calls are counted only
// when the session's own base URL does not decide).
class GlobalBaseUrl {
public:
    explicit GlobalBaseUrl(const Value& session);
    void add(const Value& call);
    std::string result() const;

private:
    std::string session_base_;
    bool decided_ = false;
    noctaff::BaseUrlTally hosts_;
};

bool looks_like_random_token(std::string_view value);
Value compute_common_headers(const List& calls, std::int64_t login_seq = 0,
                             double threshold = kCommonHeaderThreshold,
                             const std::optional<std::string>& primary_host = std::nullopt);
// Whether compute_common_headers counts a call, its seq and the primary host
// aside (nullopt: not counted), and then its headers (nullptr: none).
std::optional<const Dict*> common_header_source(const Value& call);
// compute_common_headers' counts, fed the counted calls one at a time.
class CommonHeaderTally {
public:
    void add(const Dict* headers);  // the headers of a counted call (nullptr: none)
    Value result(double threshold) const;

private:
    struct Stat {
        std::string name;                                          // as first counted, trimmed
        std::vector<std::pair<std::string, std::int64_t>> values;  // in order of first occurrence
    };
    std::vector<Stat> stats_;
    std::map<std::string, std::size_t> index_;  // lower-cased name -> stats slot
    std::size_t total_ = 0;
};
List collect_actor_accounts(const List& calls);
Value build_login_diagnostics(const List& calls);
// build_login_diagnostics fed one call at a time.
class LoginDiagnostics {
public:
    // `set_aside`: why the call, login-shaped or not, is no login candidate.
    // The index of the call's entry among the candidates, when it has one.
    std::optional<std::size_t> add(const Value& call, const std::optional<std::string>& set_aside = std::nullopt);
    void set_skip_reason(std::size_t index, const std::string& reason);
    Value result() const;

private:
    List candidates_;
    bool login_path_seen_ = false;
    bool password_field_seen_ = false;
};

// ---- chains ------------------------------------------------------------------
Value build_multi_step_chain(const Value& login_call, const std::vector<std::string>& login_reasons,
                             const Value* csrf_call, const std::vector<std::string>& csrf_reasons,
                             const std::string& global_base_url,
                             const std::optional<std::string>& inject_header_name,
                             const Value& username, const Value& password);
Value build_placeholder_chain(const std::string& global_base_url, const std::string& note);
// The detection over a session row (None when missing) and its calls, fed one
// at a time in recording order (seq never decreasing, as the store reads them):
// what the detection needs is kept as the calls pass (the base URL counts, the
// login pages, the common header counts per host, the diagnostics while no
// login may be found, the login candidates with what follows each), no call else.
//
// Of the calls recognised as a login, the one taken is the first of the best
// standing: a login whose token or cookie later calls send, then one whose
// answer hands out a credential, then one answered 200-399, then one with no
// status, then one that failed (400 and up, or a business code other than the
// success value of the session's response contract). A candidate carrying a
// bearer that another call of the session sent (later ones too) is set aside
// when that call is seen.
class LoginScan {
public:
    explicit LoginScan(const Value& session) : base_url_(session) {}
    void add(Value&& call);
    std::size_t calls() const { return calls_; }
    Value result(std::string_view auth_mode) const;

    // At most this many candidates are followed at once; a candidate seen
    // while as many are followed is not taken (long sessions that log in
    // again and again keep the cost of one call bounded).
    static constexpr std::size_t kMaxCandidates = 8;

private:
    struct Candidate {
        Value call;
        Recognition rec;
        bool form = false;
        std::int64_t seq = 0;
        int standing = 0;                 // 0 failed, 1 no status, 2 answered 200-399
        std::string channel;              // of a failed one: the channel that says so ("" for HTTP 400 and up)
        bool token_used = false;          // a later call sends what its response handed out
        bool credential = false;          // its answer (200-399) hands out a credential
        // Answered 200-399 with a body holding a business code: it may still
        // have failed, which only the session's contract (known at the end) tells.
        bool uncertain = false;
        // Of an attempt: a logged-in client was answered after it, before the
        // next attempt (`closed`), so many times. The attempt answered
        // differently from the one that let the client in failed.
        std::size_t let_in = 0;
        bool closed = false;
        // Its answer's shape and code members (answer_codes). Two with equal ones fail or
        // succeed together, whatever the contract or the comparison says.
        Value codes;
        std::vector<std::string> tokens;  // what its response handed out
        std::string bearer;               // the bearer it sent, while no other call sent it
        std::optional<std::size_t> diagnostics_entry;
        // What follows it: common header counts per normalised host and over
        // every host, the first CSRF header of a business request, the CSRF step.
        std::map<std::string, CommonHeaderTally> headers_by_host;
        CommonHeaderTally headers;
        std::optional<std::string> inject;
        std::optional<Value> csrf;
        std::vector<std::string> csrf_reasons;

        // Its body sends a credential (a username-like or password-like field).
        bool sends_credential = false;
        // Of an attempt: the call after it was seen. Until then it may still
        // fail by that call's answer ("not logged in": A34) and beats nothing.
        bool next_seen = false;
        std::string actor;  // the client that sent it (repr of the call's actor): its next call decides
        bool pending() const { return sends_credential && !next_seen && standing > 0; }

        // A login attempt that sends a credential stands above every call
        // recognised by its path, a redirect or a login page alone, failed or
        // not (A26): ranks 6-11 against 0-5. Within a tier: a token later
        // calls send, a credential handed out, a logged-in client answered
        // after it, answered 200-399, no status, failed.
        int tier() const { return sends_credential ? 6 : 0; }
        int rank() const {
            return tier() + (standing == 0 ? 0 : token_used ? 5 : credential ? 4 : let_in > 0 ? 3 : standing);
        }
        int best_rank() const { return tier() + (standing == 0 ? 0 : !tokens.empty() ? 5 : credential ? 4 : 3); }
        // An attempt whose answer hands out nothing the session shows may be
        // found failed by comparing it with the one that let the client in.
        bool compared() const { return sends_credential && standing > 0 && !credential && !token_used; }
        // What it stands at whatever the contract says: a login that may have
        // failed by its business code or by the comparison beats nothing of
        // its tier until the end.
        int sure_rank() const { return uncertain || compared() || pending() ? tier() : rank(); }
        static constexpr int kTopRank = 11;
        // Whether this earlier candidate is taken before `later` whatever follows.
        bool beats(const Candidate& later) const {
            if (may_vanish()) return false;
            if (sure_rank() >= later.best_rank()) return true;
            // Answered alike, they fail or succeed together, and whichever was
            // let in shows it for both: the earlier is taken.
            return !pending() && (uncertain || compared()) && (later.uncertain || later.compared()) &&
                   py_equal(codes, later.codes) &&
                   alike_rank(false) >= later.alike_rank(true);
        }
        // The rank without the proof of a logged-in answer after it, or the
        // best it can reach so (`best`).
        int alike_rank(bool best) const {
            return tier() + (standing == 0                   ? 0
                             : (best ? !tokens.empty() : token_used) ? 5
                             : credential                    ? 4
                                                             : standing);
        }
        bool may_vanish() const { return !bearer.empty(); }
    };
    void follow(Candidate& cand, const Value& call, bool attempt, SessionEnd::Answer answer) const;
    void prune();
    // True once a candidate is sure to be taken whatever follows: no other
    // call is looked at as a login, and nothing kept for "no login" is needed.
    bool settled() const;
    // Whether this candidate could still be taken.
    bool may_win(const Candidate& cand) const;

    GlobalBaseUrl base_url_;
    std::size_t calls_ = 0;
    // Until a login is sure: the login pages, the diagnostics, the common
    // header counts of every call, the session's credentials and bearers.
    List pages_;
    LoginDiagnostics diagnostics_;
    std::map<std::string, CommonHeaderTally> headers_by_host_;
    CommonHeaderTally headers_;
    SessionCredentials credentials_;
    std::map<std::string, std::size_t> bearers_;  // bearer -> calls that sent it, answered 200-399
    // The session's response contract, as the conversion infers it, while a
    // candidate's business code may still say it failed: its login attempts
    // are the recognised calls that send a credential, or, in a session where
    // none does, every recognised call.
    SessionContract contract_;
    SessionContract any_contract_;
    bool credential_attempt_ = false;
    std::vector<Candidate> candidates_;          // in recording order
};
void check_auth_mode(std::string_view auth_mode);

// ---- env.yaml text -------------------------------------------------------------
// The comment after the name of a common header whose recorded value is masked.
inline constexpr std::string_view kMaskedHeaderComment =
    "录制里的值已脱敏（***），不写进 common_headers；真实值用 `zorvat auth-import` 写进 env.local.yaml";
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
    std::string auth_mode = std::string(DEFAULT_AUTH_MODE);
};

inline cli::Command<DetectLoginOptions> detect_login_command_line() {
    using O = DetectLoginOptions;
    return {.description = "Detect auth/login chain from recorded traffic",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the session's calls from the recordings database (--db). With --write-env, writes the "
                      "detected blocks into that env.yaml (default api_tests/env.yaml), merged block by block into "
                      "an existing one unless --no-merge.",
            .options = {
                cli::db_option(&O::db, cli::HelpLanguage::English),
                {{.flags = {"--session-id", "-s"}, .help = "Recorded session ID (zorvat sessions lists them)",
                  .type = cli::Type::Int, .required = true},
                 &O::session_id},
                {{.flags = {"--explain"}, .help = "Print decision reasons to stderr", .action = cli::Action::StoreTrue},
                 &O::explain},
                {{.flags = {"--json"}, .help = "Print detected chain as JSON", .action = cli::Action::StoreTrue}, &O::json},
                {{.flags = {"--write-env"},
                  .help = "Write detected auth config into env.yaml",
                  .optional_value = true,
                  .const_value = std::string(DEFAULT_ENV_YAML),
                  .metavar = "PATH"},
                 &O::write_env},
                {{.flags = {"--no-merge"}, .help = "Overwrite env.yaml instead of merging blocks",
                  .action = cli::Action::StoreTrue},
                 &O::no_merge},
                {{.flags = {"--force-overwrite"},
                  .help = "Write auth even if env.yaml already has a complete auth block (default: skip)",
                  .action = cli::Action::StoreTrue},
                 &O::force_overwrite},
                {{.flags = {"--auth-mode"},
                  .help = "auto（默认）：识别失败时返回 mode=unknown + diagnostics，禁止自动 fallback 到其他模式。"
                          "multi_step：强制构造 multi_step，找不到登录调用时写占位。",
                  .default_value = std::string(DEFAULT_AUTH_MODE),
                  .choices = auth_mode_choices()},
                 &O::auth_mode},
            }};
}
// Runs the command; returns the exit status. Status lines go to `err`, JSON to `out`.
int run_detect_login(const DetectLoginOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zorvat::tessurm
