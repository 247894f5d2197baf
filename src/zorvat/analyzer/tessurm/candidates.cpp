// Which calls may be a login at all: a call made by a client that is already
// logged in (it carries the session's bearer or a token the session received)
// or one that writes a resource (create, update, ... a user with a username
// and a password) is no login, whatever its body holds.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>

namespace zorvat::tessurm {

namespace {

// Words that end a path writing a resource or an account. Sign-ups, joins,
// invitations and password resets carry a username and a password like a login
// does, and replaying one at every test login makes a new account each time.
constexpr std::array<std::string_view, 15> kWriteActions = {
    "create", "add",    "save",   "insert", "update",        "edit",           "register",      "delete",
    "remove", "signup", "join",   "invite", "resetpassword", "forgotpassword", "changepassword"};

// A POST to one of these collections creates a member of it.
constexpr std::array<std::string_view, 2> kAccountCollections = {"users", "accounts"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A path segment that names a record rather than an action: no letter at all,
// a placeholder, or an id made of hexadecimal digits and dashes.
bool id_like(std::string_view seg) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') return true;
    bool letter = false, digit = false, hex_only = true;
    for (char c : seg) {
        letter = letter || ascii_alpha(c);
        digit = digit || ascii_digit(c);
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!(ascii_digit(c) || (l >= 'a' && l <= 'f') || c == '-')) hex_only = false;
    }
    return !letter || (digit && hex_only);
}

// The words of a segment: split at "-", "_", "." and where a lower-case letter
// meets an upper-case one (createUser), lower-cased.
std::vector<std::string> words_of(std::string_view seg) {
    std::vector<std::string> words;
    std::string cur;
    char prev = 0;
    for (char c : seg) {
        if (c == '-' || c == '_' || c == '.') {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            if (c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z' && !cur.empty()) {
                words.push_back(std::move(cur));
                cur.clear();
            }
            cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        prev = c;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// The first element of a header value that is a list, as text ("" for none).
std::string header_text(const Value& v) {
    const Value& item = v.is_list() && !v.as_list().empty() ? v.as_list().front() : v;
    return item.is_none() ? std::string() : str(item);
}

// A value that can be a credential: long, no blank, letters and digits, and
// not the recorder's mask (a masked value says nothing about who sent it).
bool credential_like(std::string_view value) {
    if (value.size() < 16 || value == secrets::kMasked) return false;
    bool letter = false, digit = false;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
        letter = letter || ascii_alpha(c);
        digit = digit || ascii_digit(c);
    }
    return letter && digit;
}

// Answered, and not refused: what a credential that works is answered with.
bool answered_ok(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    return status >= 200 && status < 400;
}


// A Set-Cookie line's name=value up to its first attribute, with its name and
// value apart; none for a line without a name.
struct CookiePair {
    std::string whole, name, value;
};
std::optional<CookiePair> cookie_pair(const Value& item) {
    const std::string whole = header_text(item);
    std::string cookie = text::strip(whole.substr(0, whole.find(';')));
    const std::size_t eq = cookie.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    std::string name = text::strip(cookie.substr(0, eq));
    std::string value = text::strip(cookie.substr(eq + 1));
    return CookiePair{std::move(cookie), std::move(name), std::move(value)};
}

// Whether a Set-Cookie line deletes its cookie: a Max-Age of zero or less, or
// an Expires at the epoch (Shiro's `rememberMe=deleteMe; Max-Age=0`, Express's
// clearCookie). It hands nothing out, whatever its value.
bool deletes_cookie(const Value& item) {
    const std::string whole = text::ascii_lower(header_text(item));
    for (std::size_t at = whole.find(';'); at != std::string::npos; at = whole.find(';', at + 1)) {
        const std::size_t end = whole.find(';', at + 1);
        const std::string attr = text::strip(whole.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        if (attr.starts_with("max-age=")) {
            const std::string n = text::strip(attr.substr(8));
            if (!n.empty() && (n.front() == '-' || n.find_first_not_of('0') == std::string::npos)) return true;
        } else if (attr.starts_with("expires=") && attr.find("1970") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Calls visit(name, value) for the fields of a response body's maps until it
// returns true. A credential is handed out in a few nested maps ({"data":
// {"accessToken": ...}}); lists are records, never credentials, and are not
// walked: every call of a session without a login passes here.
template <class Visit>
bool any_body_field(const Value& call, Visit visit) {
    const Value* body = call.get("response_body");
    if (!body || !body->is_dict()) return false;
    std::vector<std::pair<const Dict*, int>> stack{{&body->as_dict(), 0}};
    while (!stack.empty()) {
        auto [map, depth] = stack.back();
        stack.pop_back();
        for (const auto& [k, item] : *map) {
            if (item.is_dict()) {
                if (depth < 3) stack.emplace_back(&item.as_dict(), depth + 1);
            } else if (k.is_str() && visit(k.as_str(), item)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> write_action_of_path(std::string_view path) {
    const std::vector<std::string> segments = text::split(path, "/");
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->empty() || id_like(*it)) continue;
        // A login that also registers (login-or-register) stays a login.
        const std::string lower = text::ascii_lower(*it);
        for (const auto& k : login_page_keywords())
            if (lower.find(k) != std::string::npos) return std::nullopt;
        const std::vector<std::string> words = words_of(*it);
        if (words.empty()) return std::nullopt;
        // The first and last word, and the first and last pair of words
        // written as one (sign-up, signUp, reset-password).
        std::vector<std::string> heads{words.front(), words.back()};
        if (words.size() >= 2) {
            heads.push_back(words[0] + words[1]);
            heads.push_back(words[words.size() - 2] + words.back());
        }
        for (const std::string& w : heads)
            for (std::string_view action : kWriteActions)
                if (w == action) return w;
        return std::nullopt;  // only the last word of the path counts
    }
    return std::nullopt;
}

std::optional<std::string> account_collection_of(const Value& call) {
    if (text::upper(field_text(call, "method")) != "POST") return std::nullopt;
    const std::vector<std::string> segments = text::split(field_text(call, "path"), "/");
    auto last = std::find_if(segments.rbegin(), segments.rend(), [](const std::string& s) { return !s.empty(); });
    if (last == segments.rend()) return std::nullopt;
    const std::string lower = text::ascii_lower(*last);
    for (std::string_view collection : kAccountCollections)
        if (lower == collection) return lower;
    return std::nullopt;
}

std::string bearer_of(const Value& call) {
    const Dict* headers = field_map(call, "request_headers");
    if (!headers) return {};
    for (const auto& [name, value] : *headers) {
        if (text::ascii_lower(str(name)) != "authorization") continue;
        const std::string v = text::strip(header_text(value));
        if (v.size() < 7 || text::ascii_lower(v.substr(0, 7)) != "bearer ") continue;
        std::string credential = text::strip(v.substr(7));
        if (credential_like(credential)) return credential;
    }
    return {};
}

void BearerTally::add(const Value& call) {
    if (!answered_ok(call)) return;
    std::string bearer = bearer_of(call);
    if (!bearer.empty()) ++sent_[std::move(bearer)];
}

bool BearerTally::sent_by_another(const Value& call) const {
    const std::string bearer = bearer_of(call);
    if (bearer.empty()) return false;
    auto it = sent_.find(bearer);
    const std::size_t own = answered_ok(call) ? 1 : 0;
    return it != sent_.end() && it->second > own;
}

std::optional<std::string> SessionCredentials::set_aside(const Value& call) const {
    if (auto action = write_action_of_path(field_text(call, "path")))
        return "path ends in the write action `" + *action + "`: a call that writes a resource, not a login";
    const std::string bearer = bearer_of(call);
    if (!bearer.empty() && (bearers_.count(bearer) || tokens_.count(bearer)))
        return std::string(kSessionBearerReason);
    if (auto collection = account_collection_of(call))
        return "a POST to the collection `" + *collection + "` creates an account, not a login";
    if (tokens_.empty()) return std::nullopt;
    if (const Dict* headers = field_map(call, "request_headers")) {
        for (const auto& [name, value] : *headers) {
            const std::string n = str(name);
            if (text::ascii_lower(n) == "cookie") continue;  // cookies come before any login
            const std::string v = header_text(value);
            for (const std::string& token : tokens_)
                if (v.find(token) != std::string::npos)
                    return "carries a token the session received earlier (header `" + n + "`)";
        }
    }
    return std::nullopt;
}

std::vector<std::string> handed_out_tokens(const Value& call, bool with_cookies) {
    std::vector<std::string> out;
    // Body fields and headers named like a token (accessToken, X-Auth-Token).
    if (const Dict* headers = field_map(call, "response_headers")) {
        for (const auto& [name, value] : *headers) {
            const std::string n = text::ascii_lower(str(name));
            if (n == "set-cookie") {
                if (!with_cookies) continue;
                const List one{value};
                for (const Value& item : value.is_list() ? value.as_list() : one)
                    if (auto cookie = cookie_pair(item); cookie && credential_like(cookie->value))
                        out.push_back(std::move(cookie->whole));
                continue;
            }
            // Named secret by the shared rule (X-Auth-Token, X-Session-Id,
            // Authorization): a name like a token alone missed authKey and apiKey.
            if (!secrets::is_secret_header(n)) continue;
            std::string v = text::strip(header_text(value));
            if (v.size() > 7 && text::ascii_lower(v.substr(0, 7)) == "bearer ") v = text::strip(v.substr(7));
            if (credential_like(v)) out.push_back(std::move(v));
        }
    }
    any_body_field(call, [&](const std::string& name, const Value& item) {
        if (item.is_str() && secrets::is_secret_field(name) && credential_like(item.as_str()))
            out.push_back(item.as_str());
        return false;
    });
    return out;
}

bool masked_value(std::string_view value) {
    const std::string stripped = text::strip(value);
    std::string_view v = stripped;
    // A scheme word before the masked part ("Bearer ***", "Bearer ***4e5f").
    if (const std::size_t blank = v.find(' '); blank != std::string_view::npos) {
        v.remove_prefix(blank);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    }
    if (v.starts_with(secrets::kMasked)) return true;
    if (v.size() >= 3 && v.find_first_not_of('*') == std::string_view::npos) return true;
    // The redaction marks of other tools: [REDACTED], <masked>, FILTERED.
    if (v.size() >= 2 && ((v.front() == '[' && v.back() == ']') || (v.front() == '<' && v.back() == '>')))
        v = v.substr(1, v.size() - 2);
    const std::string lower = text::ascii_lower(v);
    return lower == "redacted" || lower == "masked" || lower == "filtered" || lower == "hidden";
}

bool hands_out_credential(const Value& call) {
    // Each name judged in its role: a header, a Set-Cookie cookie (connect.sid: D23), a body field.
    auto credential_as = [](secrets::NameRole role) {
        return [role](const std::string& name, const Value& v) {
            if (!secrets::is_secret_name(name, role)) return false;
            const std::string text = v.is_str() ? text::strip(v.as_str()) : std::string();
            return !text.empty() && !masked_value(text) && text != "null" && text != "undefined";
        };
    };
    const auto header = credential_as(secrets::NameRole::Header);
    const auto cookie_credential = credential_as(secrets::NameRole::Cookie);
    const auto credential = credential_as(secrets::NameRole::Field);
    if (const Dict* headers = field_map(call, "response_headers")) {
        for (const auto& [name, value] : *headers) {
            const std::string n = str(name);
            if (text::ascii_lower(n) != "set-cookie") {
                if (header(n, value.is_list() && !value.as_list().empty() ? value.as_list().front() : value))
                    return true;
                continue;
            }
            // A cookie named like a session or token (JSESSIONID, SESSION,
            // connect.sid, token): the credential a form login hands out.
            const List one{value};
            for (const Value& item : value.is_list() ? value.as_list() : one)
                if (auto cookie = cookie_pair(item);
                    cookie && !deletes_cookie(item) && cookie_credential(cookie->name, Value(cookie->value)))
                    return true;
        }
    }
    return any_body_field(call, credential);
}

const Value* contract_body(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    if (status < 200 || status >= 300) return nullptr;
    const Value* body = call.get("response_body");
    return body && zendrik::is_dict_body(*body) ? body : nullptr;
}

const Value* failing_business_code(const Value& call, const BusinessSuccess& success) {
    if (!success) return nullptr;
    const Value* body = contract_body(call);
    const Value* code = body ? body->get(success->first) : nullptr;
    // An absent code says nothing against the answer, as for a converted call.
    return code && !py_equal(*code, success->second) ? code : nullptr;
}

bool sends_credential(const Value& call) {
    const Value* body = call.get("request_body");
    if (!body || !body->is_dict()) return false;
    // At any depth of the body (A37).
    if (find_password_field(*body)) return true;
    // Without a password, only a field that names the user alone: an
    // application's call sends createUser, lastLogin or userId all the time.
    return sends_user_alone(*body);
}

namespace {

// Whether one of `words` is a word of `table` or ends in one (loginerror,
// authfailure).
bool holds_word(const std::vector<std::string>& words, std::span<const std::string_view> table) {
    for (const std::string& w : words)
        for (std::string_view k : table)
            if (w == k || (w.size() > k.size() && w.ends_with(k))) return true;
    return false;
}

// The words that say an answer reports a failure, in an address or a status
// word: an error, a failure, a refusal, a credential found invalid.
constexpr std::string_view kFailureWords[] = {
    "error", "errors", "fail", "failed", "failure", "denied", "invalid", "unauthorized", "forbidden",
    "rejected", "refused"};
// The words that say an address or a step succeeded (/login/success).
constexpr std::string_view kSuccessWords[] = {"success", "succeeded", "successful", "ok"};

// The value of a response header, any spelling of its name; "" for none.
std::string response_header(const Value& call, std::string_view lower_name) {
    const Dict* headers = field_map(call, "response_headers");
    if (!headers) return {};
    for (const auto& [k, v] : *headers)
        if (text::ascii_lower(str(k)) == lower_name) return text::strip(header_text(v));
    return {};
}

// Where a redirect sends the client: the Location's path and query, without
// its scheme and host; nullopt for an answer that is no redirect.
std::optional<std::string> redirect_target(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    if (status < 300 || status >= 400) return std::nullopt;
    std::string location = response_header(call, "location");
    if (location.empty()) return std::nullopt;
    if (const std::size_t scheme = location.find("://"); scheme != std::string::npos) {
        const std::size_t path = location.find('/', scheme + 3);
        location = path == std::string::npos ? "/" : location.substr(path);
    }
    if (const std::size_t hash = location.find('#'); hash != std::string::npos) location.resize(hash);
    return location;
}

// Whether an address is a login page: its path names a login (/login,
// /signin, /wp-login.php) and not a login that succeeded (/login/success).
bool login_page_address(std::string_view target) {
    const std::string path = text::ascii_lower(target.substr(0, target.find('?')));
    bool login = false;
    for (const auto& k : login_page_keywords()) login = login || path.find(k) != std::string::npos;
    return login && !holds_word(secrets::name_words(path), kSuccessWords);
}

// Whether an HTML text holds a password input: the login form served again.
// One pass over the text; each tag is read once.
bool holds_password_input(std::string_view html) {
    const std::string lower = text::ascii_lower(html);
    for (std::size_t at = lower.find("<input"); at != std::string::npos; at = lower.find("<input", at + 6)) {
        const std::size_t end = lower.find('>', at);
        const std::string_view tag = std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (std::size_t t = tag.find("type"); t != std::string_view::npos; t = tag.find("type", t + 4)) {
            std::size_t i = t + 4;
            while (i < tag.size() && tag[i] == ' ') ++i;
            if (i >= tag.size() || tag[i] != '=') continue;
            ++i;
            while (i < tag.size() && (tag[i] == ' ' || tag[i] == '"' || tag[i] == '\'')) ++i;
            if (tag.substr(i).starts_with("password")) return true;
        }
        if (end == std::string::npos) break;
        at = end - 5;  // the next search starts after this tag
    }
    return false;
}

// A body member's name as the word reader reads it, its last word.
std::string last_word(std::string_view name) {
    std::vector<std::string> words = secrets::name_words(name);
    return words.empty() ? std::string() : std::move(words.back());
}

// How a flag was written, for a reason: the bare word for a boolean, the
// value as JSON writes it otherwise (`success` 0, `ok` "false").
std::string flag_shown(const Value& v, std::string_view word) {
    if (v.is_bool()) return std::string(word);
    if (v.is_str()) {
        // Appended, not `"\"" + text`: g++ 12 at -O3 takes that for an
        // overlapping copy and stops the release build.
        std::string shown = "\"";
        shown += secrets::mask_plain(v.as_str());
        shown += '"';
        return shown;
    }
    return str(v);
}

// Messages that say the client is not logged in (any more). Each stands for
// a class of them: not logged in, log in first or again, an ended session.
constexpr std::string_view kNotLoggedInPhrases[] = {
    "未登录", "没有登录", "请先登录", "重新登录", "登录过期", "登录已过期", "登录超时", "登录失效", "会话过期",
    "not logged in", "login required", "unauthenticated", "not authenticated", "session expired",
    "session has expired", "log in again", "login again"};

}  // namespace

std::optional<bool> flag_truth(const Value& v) {
    // Read as the host reads a truth value written as data: a boolean, a
    // number (0 is false), or a text that spells one (CPython's strtobool:
    // y, yes, t, true, on, 1 / n, no, f, false, off, 0). Anything else is no flag.
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return !py_equal(v, Value(std::int64_t{0}));
    if (v.is_float()) return v.as_float() != 0.0;
    if (!v.is_str()) return std::nullopt;
    const std::string t = text::ascii_lower(text::strip(v.as_str()));
    for (std::string_view yes : {"y", "yes", "t", "true", "on", "1"})
        if (t == yes) return true;
    for (std::string_view no : {"n", "no", "f", "false", "off", "0"})
        if (t == no) return false;
    return std::nullopt;
}

namespace {

// One map of an answer as an envelope: a success flag that is false, an
// error flag that is true, a status word of failure, and (`top`) an error
// member that holds something. The verdict names the member in backquotes.
std::optional<std::string> failed_by_envelope(const Dict& body, bool top) {
    for (const auto& [k, v] : body) {
        if (!k.is_str()) continue;
        const std::string last = last_word(k.as_str());
        // The word itself, or a longer word ending in a success word of more
        // than two letters (issuccess), not one that ends in "ok" (webhook).
        const bool success_flag = std::any_of(std::begin(kSuccessWords), std::end(kSuccessWords), [&](std::string_view w) {
            return last == w || (w.size() > 2 && last.ends_with(w));
        });
        const bool error_flag = last == "error" || last == "errors";
        if (success_flag || (error_flag && !v.is_str() && !v.is_list() && !v.is_dict())) {
            const std::optional<bool> truth = flag_truth(v);
            if (truth && !*truth && success_flag) return "`" + k.as_str() + "` " + flag_shown(v, "false");
            if (truth && *truth && error_flag) return "`" + k.as_str() + "` " + flag_shown(v, "true");
            if (truth) continue;
        }
        if (last == "status" || last == "state" || last == "result" || last == "outcome") {
            if (v.is_str() && holds_word(secrets::name_words(v.as_str()), kFailureWords))
                return "`" + k.as_str() + "` \"" + secrets::mask_plain(v.as_str()) + "\"";
            // A status that is a flag ({"status": false}); a number is a code.
            if (v.is_bool() && !v.as_bool()) return "`" + k.as_str() + "` false";
            continue;
        }
        if (!top) continue;
        const std::vector<std::string> words = secrets::name_words(k.as_str());
        if (words.size() == 1 && error_flag) {
            const bool holds = (v.is_str() && !text::strip(v.as_str()).empty() && !flag_truth(v)) ||
                               (v.is_list() && !v.as_list().empty()) || (v.is_dict() && !v.as_dict().empty());
            if (holds) return "`" + k.as_str() + "` in the answer";
        }
    }
    return std::nullopt;
}

}  // namespace

// A back end says "failed" by more than its status (A32): Spring Security
// redirects to /login?error, Django renders the form again, envelopes carry a flag.
std::optional<std::string> failed_by_answer(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    if (status >= 400) return std::string();
    // A redirect back to the login page, to the attempt's own address (the
    // form again) or to an error address (/login?error, /auth/failure).
    if (auto target = redirect_target(call)) {
        const std::string shown = secrets::mask_url(*target);
        const std::string own = field_text(call, "path");
        if (login_page_address(*target)) return "redirected to the login page `" + shown + "`";
        if (!own.empty() && target->substr(0, target->find('?')) == own)
            return "redirected to the login address again `" + shown + "`";
        if (holds_word(secrets::name_words(*target), kFailureWords)) return "redirected to an error address `" + shown + "`";
        return std::nullopt;
    }
    if (status < 200 || status >= 300) return std::nullopt;
    // The login form served again: an HTML page that asks for a password.
    const Value* text_body = call.get("response_body_text");
    if (text_body && text_body->is_str() && holds_password_input(text_body->as_str()))
        return std::string("the login form served again");
    // The envelope: a success flag that is false, a status word of failure,
    // an error member that holds something; a flag also one level down
    // ({"data": {"success": false}}), and written in any spelling the host
    // reads as a truth value (false, 0, "false", "0", "no": A38).
    const Value* body = call.get("response_body");
    if (!body || !body->is_dict()) return std::nullopt;
    if (auto verdict = failed_by_envelope(body->as_dict(), /*top=*/true)) return verdict;
    for (const auto& [k, v] : body->as_dict()) {
        if (!v.is_dict() || !k.is_str()) continue;
        if (auto verdict = failed_by_envelope(v.as_dict(), /*top=*/false)) return "`" + k.as_str() + "." + verdict->substr(1);
    }
    return std::nullopt;
}

bool not_logged_in_answer(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    // 401, and the session-expired statuses of some servers (419, 440).
    if (status == 401 || status == 419 || status == 440) return true;
    if (auto target = redirect_target(call)) return login_page_address(*target);
    const Value* body = contract_body(call);
    if (!body) return false;
    for (std::string_view key : zendrik::CODE_KEY_CANDIDATES) {
        const Value* code = body->get(key);
        if (code && ((code->is_int() && py_equal(*code, Value(std::int64_t{401}))) ||
                     (code->is_str() && text::strip(code->as_str()) == "401")))
            return true;
    }
    for (const char* key : {"msg", "message", "error", "errorMessage", "error_description", "detail"}) {
        const Value* v = body->get(key);
        if (!v || !v->is_str()) continue;
        const std::string lower = text::lower(v->as_str());
        for (std::string_view phrase : kNotLoggedInPhrases)
            if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

bool logout_call(const Value& call) {
    const std::vector<std::string> segments = text::split(field_text(call, "path"), "/");
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->empty()) continue;
        const std::vector<std::string> words = secrets::name_words(*it);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string one = words[i], two = i + 1 < words.size() ? words[i] + words[i + 1] : std::string();
            for (std::string_view end : {"logout", "signout", "logoff", "signoff"})
                if (one == end || two == end) return true;
        }
        return false;  // only the last segment names the action
    }
    return false;
}

bool logged_in_answer(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    if (status < 200 || status >= 400) return false;
    return !is_login_page(call) && !not_logged_in_answer(call) && !logout_call(call);
}

Value answer_shape(const Value& call) {
    List out{Value(field_int(call, "status_code"))};
    out.push_back(Value(redirect_target(call).value_or(std::string())));
    const Value* body = contract_body(call);
    for (std::string_view key : zendrik::CODE_KEY_CANDIDATES) {
        const Value* v = body ? body->get(key) : nullptr;
        out.push_back(v ? Value(List{*v}) : Value(List{}));
    }
    out.push_back(Value(failed_by_answer(call).has_value()));
    return Value(std::move(out));
}

bool carries_data(const Value& call) {
    const Value* body = call.get("response_body");
    if (!body) return false;
    if (body->is_list()) return !body->as_list().empty();
    if (!body->is_dict()) return false;
    for (const auto& [k, v] : body->as_dict())
        if ((v.is_dict() && !v.as_dict().empty()) || (v.is_list() && !v.as_list().empty())) return true;
    return false;
}

bool SessionEnd::known_end(const Value& shape) const {
    return std::any_of(end_shapes_.begin(), end_shapes_.end(), [&](const Value& s) { return py_equal(s, shape); });
}

void SessionEnd::learn(const Value& shape) {
    if (!known_end(shape) && end_shapes_.size() < kMaxShapes) end_shapes_.push_back(shape);
}

SessionEnd::Answer SessionEnd::add(const Value& call, bool attempt) {
    if (attempt) {
        in_ = attempted_ = true;
        return Answer::Attempt;
    }
    const Answer out = attempted_ ? Answer::After : Answer::Before;
    if (logout_call(call)) {
        const bool was = in_;
        in_ = false;
        return was ? Answer::Logout : out;
    }
    std::string endpoint = text::upper(field_text(call, "method")) + " " + field_text(call, "path");
    if (const std::size_t q = endpoint.find('?'); q != std::string::npos) endpoint.resize(q);
    const bool data = carries_data(call);
    const Value shape = answer_shape(call);
    // The session ends where the client is told so: in words or by the
    // status, by an answer of a shape that said so before, or where an
    // endpoint that answered it with its data answers it without, in another
    // status or code, whatever the message says (请先登陆, a new language).
    bool ended = not_logged_in_answer(call) || (!data && known_end(shape));
    if (!ended && !data && in_) {
        auto it = with_data_.find(endpoint);
        if (it != with_data_.end() && !py_equal(it->second, shape)) {
            ended = true;
            learn(shape);
        }
    }
    if (ended) {
        const bool was = in_;
        in_ = false;
        if (!data && without_.size() < kMaxEndpoints) without_.insert_or_assign(endpoint, shape);
        return was ? Answer::NotLoggedIn : out;
    }
    if (!in_) {
        // What a client that is not logged in is answered: when the endpoint
        // later answers a logged-in client with data in another shape, this
        // shape said "not logged in".
        if (!data && (without_.size() < kMaxEndpoints || without_.count(endpoint)))
            without_.insert_or_assign(endpoint, shape);
        return out;
    }
    if (data) {
        if (with_data_.size() < kMaxEndpoints || with_data_.count(endpoint)) with_data_.insert_or_assign(endpoint, shape);
        if (auto it = without_.find(endpoint); it != without_.end() && !py_equal(it->second, shape)) learn(it->second);
    }
    return Answer::LoggedIn;
}

namespace {

// A value that may be a business code: an integer, or a short text of
// letters, digits, "_", "-" and "." ("0000", "E1001", "SUCCESS").
bool code_like(const Value& v);

}  // namespace

bool code_member(std::string_view name, const Value& value) {
    return code_like(value) && !named_code_member(name) && !secrets::is_secret_field(name);
}

Value answer_codes(const Value& call) {
    List members;
    if (const Value* body = contract_body(call))
        for (const auto& [k, v] : body->as_dict())
            if (k.is_str() && code_member(k.as_str(), v)) members.push_back(Value(List{k, v}));
    return Value(List{answer_shape(call), Value(std::move(members))});
}

namespace {

bool code_like(const Value& v) {
    if (v.is_int()) return true;
    if (!v.is_str()) return false;
    const std::string& t = v.as_str();
    if (t.empty() || t.size() > 16) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.';
    });
}

}  // namespace

bool named_code_member(std::string_view name) {
    return std::find(zendrik::CODE_KEY_CANDIDATES.begin(), zendrik::CODE_KEY_CANDIDATES.end(), name) !=
           zendrik::CODE_KEY_CANDIDATES.end();
}

void MemberTally::add_body(const Value& body) {
    if (!body.is_dict()) return;
    ++bodies_;
    for (const auto& [k, v] : body.as_dict()) {
        if (!k.is_str() || !code_like(v) || named_code_member(k.as_str())) continue;
        auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == k.as_str(); });
        if (it == members_.end()) {
            if (members_.size() >= 64 || !code_member(k.as_str(), v)) continue;
            members_.emplace_back(k.as_str(), Member{});
            it = members_.end() - 1;
        }
        auto& values = it->second.values;
        auto slot = std::find_if(values.begin(), values.end(), [&](const auto& p) { return py_equal(p.first, v); });
        if (slot != values.end()) ++slot->second;
        else if (values.size() < 8) values.emplace_back(v, 1);
    }
}

std::optional<std::pair<std::string, Value>> MemberTally::unlike(const Value& body) const {
    if (!body.is_dict() || bodies_ == 0) return std::nullopt;
    for (const auto& [name, member] : members_) {
        const Value* v = body.get(name);
        if (!v || !code_like(*v)) continue;
        for (const auto& [value, count] : member.values) {
            // One value on (nearly) every logged-in answer: the member says
            // how the request went, and the answer at hand says otherwise.
            if (count >= 3 && static_cast<double>(count) >= 0.7 * static_cast<double>(bodies_) && !py_equal(value, *v))
                return std::pair{name, *v};
        }
    }
    return std::nullopt;
}

SessionContract::Client& SessionContract::client_of(const Value& call) {
    std::string key = repr(call.get_or_none("actor"));
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    // Past the bound, the clients not told apart share one.
    if (clients_.size() >= kMaxClients) return clients_.begin()->second;
    return clients_[std::move(key)];
}

SessionEnd::Answer SessionContract::add(const Value& call, bool attempt) {
    const Value* body = contract_body(call);
    if (body) all_.add_body(*body);
    Client& client = client_of(call);
    const SessionEnd::Answer answer = client.end.add(call, attempt);
    if (attempt) {
        // What the client was answered before this attempt no longer tells
        // the state the recording ends in.
        if (client.pending) attempts_.add_body(*client.pending);
        client.pending.reset();
        ++attempt_count_;
        after_last_ = zendrik::ContractTally();
        members_after_last_ = MemberTally();
        if (!body) return answer;
        client.pending = *body;
        Dict members;
        for (const auto& [k, v] : body->as_dict())
            if (!v.is_dict() && !v.is_list()) members.set(k, v);
        Value shown(Dict{{"status_code", call.get_or_none("status_code")}, {"response_body", Value(std::move(members))}});
        const bool known = std::any_of(attempt_answers_.begin(), attempt_answers_.end(),
                                       [&](const Value& a) { return py_equal(a, shown); });
        if (!known && attempt_answers_.size() < kMaxAttemptAnswers) attempt_answers_.push_back(std::move(shown));
        return answer;
    }
    // The client's answer right after its attempt: "not logged in" says the
    // attempt failed, and its own answer judges no login (A34).
    if (client.pending) {
        if (answer != SessionEnd::Answer::NotLoggedIn) attempts_.add_body(*client.pending);
        client.pending.reset();
    }
    // Before the first attempt the client is not logged in yet; after its
    // session ended it is not any more, until the next attempt: what it is
    // answered then judges no login (A33, A35).
    if (answer != SessionEnd::Answer::LoggedIn || !body) return answer;
    after_first_.add_body(*body);
    after_last_.add_body(*body);
    members_after_first_.add_body(*body);
    members_after_last_.add_body(*body);
    return answer;
}

SessionContract::Phase SessionContract::judged() const {
    if (attempt_count_ == 0) return Phase::All;
    // Whether the rule of `tally` lets one of the attempts pass.
    auto passes_one = [&](const zendrik::ContractTally& tally) {
        const BusinessSuccess rule = tally.best_code();
        if (!rule || attempt_answers_.empty()) return true;
        return std::any_of(attempt_answers_.begin(), attempt_answers_.end(),
                           [&](const Value& a) { return failing_business_code(a, rule) == nullptr; });
    };
    // The answers after the last attempt are also after the first: a session
    // that ends with a failed attempt and "not logged in" answers after it
    // (a logout, then a typo) is read from all its logged-in answers.
    if (after_last_.bodies() > 0 && (passes_one(after_last_) || !passes_one(after_first_))) return Phase::AfterLast;
    if (after_first_.bodies() > 0) return Phase::AfterFirst;
    return Phase::Attempts;
}

zendrik::ContractTally SessionContract::judge() const {
    switch (judged()) {
        case Phase::All: return all_;
        case Phase::AfterLast: return after_last_;
        case Phase::AfterFirst: return after_first_;
        case Phase::Attempts: break;
    }
    // An attempt whose next call is not recorded yet (the last call) counts.
    zendrik::ContractTally attempts = attempts_;
    for (const auto& [key, client] : clients_)
        if (client.pending) attempts.add_body(*client.pending);
    return attempts;
}

std::optional<std::pair<std::string, Value>> SessionContract::unlike_member(const Value& call) const {
    const Value* body = contract_body(call);
    if (!body) return std::nullopt;
    switch (judged()) {
        case Phase::AfterLast: return members_after_last_.unlike(*body);
        case Phase::AfterFirst: return members_after_first_.unlike(*body);
        default: return std::nullopt;
    }
}

bool sends_any(const Value& call, const std::vector<std::string>& tokens) {
    if (tokens.empty()) return false;
    const Dict* headers = field_map(call, "request_headers");
    if (!headers) return false;
    for (const auto& [name, value] : *headers) {
        const std::string v = header_text(value);
        for (const std::string& token : tokens)
            if (v.find(token) != std::string::npos) return true;
    }
    return false;
}

void SessionCredentials::observe(const Value& call) {
    if (answered_ok(call)) {
        std::string bearer = bearer_of(call);
        if (!bearer.empty()) bearers_.insert(std::move(bearer));
    }
    // Cookies are not counted: a login page sets its session cookie before
    // the login itself.
    for (std::string& token : handed_out_tokens(call, /*with_cookies=*/false)) tokens_.insert(std::move(token));
}

struct RecordingContract::State {
    // The sessions done, each through the tally its logins are judged by.
    zendrik::ContractTally done;
    zendrik::ContractTally every;  // every answer, for the token path
    std::optional<Value> session;  // of the calls being read
    SessionContract contract;

    void finish() {
        if (session) done.merge(contract.judge());
        contract = SessionContract();
    }
};

RecordingContract::RecordingContract() : state_(std::make_unique<State>()) {}
RecordingContract::~RecordingContract() = default;
RecordingContract::RecordingContract(RecordingContract&&) noexcept = default;
RecordingContract& RecordingContract::operator=(RecordingContract&&) noexcept = default;

void RecordingContract::add(const Value& call) {
    if (!call.is_dict()) throw TypeError("calls must hold RecordedCall dicts");
    State& s = *state_;
    const Value session = call.get_or_none("session_id");
    if (!s.session || !py_equal(*s.session, session)) {
        s.finish();
        s.session = session;
    }
    if (const Value* body = contract_body(call)) s.every.add_body(*body);
    // A login attempt as the detection counts one: a POST of a login body
    // (JSON, or a form) that sends a credential and writes no resource.
    const bool attempt = text::upper(field_text(call, "method")) == "POST" && sends_credential(call) &&
                         (is_form_post(call) || is_json_login_call(call).recognised) &&
                         !write_action_of_path(field_text(call, "path")) && !account_collection_of(call);
    s.contract.add(call, attempt);
}

Dict RecordingContract::result() const {
    zendrik::ContractTally judged = state_->done;
    if (state_->session) judged.merge(state_->contract.judge());
    if (judged.bodies() == 0) return state_->every.result();
    return judged.result_with_tokens(state_->every);
}

}  // namespace zorvat::tessurm
