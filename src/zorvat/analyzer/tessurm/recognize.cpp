// Lenient reads of recorded calls and the recognisers built on them: login
// pages, JSON and form logins, CSRF calls and CSRF token hints, each with the
// reason texts the command shows.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/text.hpp"

#include <cmath>
#include <limits>

namespace zorvat::tessurm {

namespace {

// A recorded path as a reason quotes it: a session id rewritten into it
// (`;jsessionid=...`) shown masked (A24, A29).
std::string shown_path(const Value& call) { return secrets::mask_secret_path_params(field_text(call, "path")); }

// A plain substring test, so case matching is up to the caller: every caller here lowers the
// haystack first. An empty keyword list always gives false.
bool contains_any(std::string_view haystack, const Keywords& keywords) {
    for (const auto& k : keywords) {
        if (haystack.find(k) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

// ---- lenient field reads ------------------------------------------------------

std::string field_text(const Value& call, std::string_view key) {
    const Value* v = call.get(key);
    // A missing key and any value that truthy rejects both read as empty text, so callers cannot
    // tell an absent field from an empty one.
    if (!v || !truthy(*v)) return std::string();
    return str(*v);
}

std::int64_t field_int(const Value& call, std::string_view key) {
    const Value* v = call.get(key);
    // Missing or falsy reads as 0, so a call without a seq compares as seq 0 in the ordering tests
    // below.
    if (!v || !truthy(*v)) return 0;
    return py_int_clamped(*v);
}

const Dict* field_map(const Value& call, std::string_view key) {
    const Value* v = call.get(key);
    // A value that is set but is no dict is treated as absent rather than raising, so a malformed
    // header map simply matches nothing.
    if (!v || !truthy(*v) || !v->is_dict()) return nullptr;
    return &v->as_dict();
}

// ---- recognisers ----------------------------------------------------------------

std::string call_base_url(const Value& call) {
    std::string scheme = field_text(call, "scheme");
    if (scheme.empty()) scheme = "http";
    std::string out = scheme + "://" + field_text(call, "host");
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string request_content_type(const Value& call) {
    std::string ct = field_text(call, "request_content_type");
    // An explicit request_content_type field wins over the headers; otherwise the first header
    // whose name lowers to content-type, in map order, supplies the value.
    if (!ct.empty()) return ct;
    const Dict* headers = field_map(call, "request_headers");
    if (!headers) return std::string();
    for (const auto& [k, v] : *headers) {
        if (text::lower(str(k)) == "content-type") return str(v);
    }
    return std::string();
}

bool is_login_page(const Value& call) {
    // The GET test is exact, unlike the POST tests below, which uppercase the method first; only
    // the lowered path is matched against the keywords.
    if (field_text(call, "method") != "GET") return false;
    return contains_any(text::lower(field_text(call, "path")), login_page_keywords());
}

std::optional<std::size_t> find_previous_login_page(const List& calls, const Value& login_call) {
    const std::int64_t login_seq = field_int(login_call, "seq");
    const std::string login_host = field_text(login_call, "host");
    // Walks backwards so the nearest earlier page is returned. Only calls with a lower seq on the
    // same host count, which also skips the login call itself. A non-dict entry throws only if it
    // is reached before a match.
    for (std::size_t i = calls.size(); i-- > 0;) {
        const Value& c = calls[i];
        if (!c.is_dict()) throw TypeError("calls must hold RecordedCall dicts");
        if (field_int(c, "seq") >= login_seq) continue;
        if (field_text(c, "host") != login_host) continue;
        if (is_login_page(c)) return i;
    }
    return std::nullopt;
}

std::optional<std::string> csrf_header_name(const Value& call) {
    const Dict* headers = field_map(call, "request_headers");
    if (!headers) return std::nullopt;
    for (const auto& [k, v] : *headers) {
        std::string name = str(k);
        // Only the header name is tested; the first match in map order is returned, whatever its
        // value.
        if (csrf_header_search(name)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> find_csrf_header_in_business_requests(const List& calls, std::int64_t after_seq) {
    for (const Value& c : calls) {
        if (!c.is_dict()) throw TypeError("calls must hold RecordedCall dicts");
        // Scans in list order, not seq order, and takes the first call with a seq strictly after
        // after_seq that sends a matching header.
        if (field_int(c, "seq") <= after_seq) continue;
        if (auto name = csrf_header_name(c)) return name;
    }
    return std::nullopt;
}

TokenHint find_csrf_token_hints(const Value& call) {
    if (const Dict* headers = field_map(call, "response_headers")) {
        for (const auto& [k, v] : *headers) {
            std::string name = str(k);
            // Response headers are tried before the body. A matching name whose value is a list is
            // returned with no value, and the body is then not searched.
            if (!csrf_header_search(name)) continue;
            TokenHint hint{std::move(name), std::nullopt};
            if (!v.is_list()) hint.value = str(v);
            return hint;
        }
    }
    const std::string body = field_text(call, "response_body_text");
    if (body.empty()) return {};
    // Each pattern is compiled once on first use and never destroyed. The meta pattern is tried
    // before the hidden-input one, and the first match supplies the name and value groups.
    static const re::Regex& meta = *new re::Regex(kHtmlMetaCsrfPattern, re::IGNORECASE);
    static const re::Regex& hidden = *new re::Regex(kHtmlHiddenTokenPattern, re::IGNORECASE);
    for (const re::Regex* rx : {&meta, &hidden}) {
        if (auto m = rx->search(body)) return TokenHint{m->group("name"), m->group("value")};
    }
    return {};
}

Recognition is_json_login_call(const Value& call) {
    if (text::upper(field_text(call, "method")) != "POST") return {};
    // Any content type containing json passes, such as application/problem+json.
    if (text::lower(request_content_type(call)).find("json") == std::string::npos) return {};
    const Value* raw = call.get("request_body");
    // A missing request body is passed on as a default Value rather than as a null pointer.
    const Value body = raw ? *raw : Value();
    // The credentials at any depth, both from the password's level (A37).
    const auto level = find_credential_level(body);
    auto user = find_user_field(body);
    auto pass = find_password_field(body);
    // The credential reason needs the level and both fields; without them, a login-like path alone
    // still recognises the call, with a generic reason.
    if (level && user && pass) {
        return {true, {"request body contains `" + level->shown(*user) + "` and `" + level->shown(*pass) + "`"}};
    }
    if (contains_any(text::lower(field_text(call, "path")), login_path_keywords())) {
        return {true, {"login-like path with JSON request body"}};
    }
    return {};
}

bool is_form_post(const Value& call) {
    if (text::upper(field_text(call, "method")) != "POST") return false;
    return text::lower(request_content_type(call)).find("application/x-www-form-urlencoded") != std::string::npos;
}

Recognition is_form_login_call(const Value& call, const List& calls) {
    if (text::upper(field_text(call, "method")) != "POST") return {};
    const std::string path = text::lower(field_text(call, "path"));
    const std::string ct = text::lower(request_content_type(call));
    const std::int64_t status = field_int(call, "status_code");
    // Only form-urlencoded POSTs qualify. The three reasons after this are independent, and any
    // one of them recognises the call.
    if (ct.find("application/x-www-form-urlencoded") == std::string::npos) return {};
    Recognition r;
    if (contains_any(path, login_path_keywords())) {
        r.reasons.push_back("form-urlencoded POST to login-like path `" + shown_path(call) + "`");
    }
    // Any 3xx counts: a 302 on a form POST to /account/save is enough on its own. A missing status
    // reads as 0 and adds nothing.
    if (status >= 300 && status < 400) {
        r.reasons.push_back("response status " + std::to_string(status) + " indicates redirect after login");
    }
    if (auto page = find_previous_login_page(calls, call)) {
        r.reasons.push_back("preceded by login page `" + shown_path(calls[*page]) + "`");
    }
    r.recognised = !r.reasons.empty();
    return r;
}

std::vector<std::string> is_csrf_call(const Value& call) {
    std::vector<std::string> reasons;
    // Any status of 400 or more rules the call out; a missing status reads as 0, and the call is
    // then judged on its path and token hint.
    if (field_int(call, "status_code") >= 400) return reasons;
    if (contains_any(text::lower(field_text(call, "path")), csrf_path_keywords())) {
        reasons.push_back("path contains csrf keyword `" + shown_path(call) + "`");
    }
    TokenHint hint = find_csrf_token_hints(call);
    // A hint without a non-empty name adds no reason; an empty vector means the call is not taken
    // as a CSRF step.
    if (hint.name && !hint.name->empty()) {
        reasons.push_back("response contains csrf token hint `" + *hint.name + "`");
    }
    return reasons;
}

}  // namespace zorvat::tessurm
