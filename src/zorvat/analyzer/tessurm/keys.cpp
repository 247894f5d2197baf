// Keyword tables of the login detection and the one key-matching rule: a key
// becomes a few candidate words and a keyword matches when it equals one.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::tessurm {

const Keywords& username_keys() {
    static const Keywords& k = *new Keywords{"username", "user", "account", "email", "login",
                                             "loginname", "mobile", "phone", "email_or_mobile_number"};
    return k;
}
const Keywords& password_keys() {
    static const Keywords& k = *new Keywords{"password", "passwd", "pwd", "secret"};
    return k;
}
const Keywords& login_path_keywords() {
    static const Keywords& k = *new Keywords{"login", "signin", "sign-in", "oauth/token", "authenticate", "/sessions"};
    return k;
}
const Keywords& login_page_keywords() {
    static const Keywords& k = *new Keywords{"login", "signin", "sign-in", "sign_in"};
    return k;
}
const Keywords& csrf_path_keywords() {
    static const Keywords& k = *new Keywords{"csrf", "xsrf"};
    return k;
}
const Keywords& dynamic_form_keywords() {
    static const Keywords& k = *new Keywords{"captcha", "challenge", "validate", "seccode", "gt",
                                             "csrf", "xsrf", "token", "authenticity", "authenticity_token"};
    return k;
}
const Keywords& ignored_login_body_keys() {
    static const Keywords& k =
        *new Keywords{"fingerprint", "spesloginreq", "speslogin", "deviceid", "device_id", "devicefingerprint"};
    return k;
}
const Keywords& auth_mode_choices() {
    static const Keywords& k = *new Keywords{"auto", "multi_step"};
    return k;
}
const Keywords& csrf_body_keys() {
    static const Keywords& k = *new Keywords{"csrftoken", "csrf_token", "token", "xsrf", "xsrftoken"};
    return k;
}
const Keywords& common_header_skip_names() {
    static const Keywords& k = *new Keywords{"authorization", "cookie", "content-length", "content-type",
                                             "proxy-connection", "te", "trailer", "transfer-encoding",
                                             "upgrade-insecure-requests", "referer", "origin"};
    return k;
}
bool connection_header_name(std::string_view lower_name) {
    // The connection's own headers, not the request's: replayed against another
    // base URL (Host), another body (Content-Length) or another hop, they break
    // every request of the generated tests. HTTP/2 pseudo-headers (":authority"
    // is the Host) are the request line, and a CORS preflight's questions belong
    // to the browser.
    static const Keywords& k = *new Keywords{
        "host",    "content-length",     "connection", "keep-alive",        "proxy-connection",
        "te",      "trailer",            "trailers",   "transfer-encoding", "upgrade",
        "proxy-authorization", "proxy-authenticate"};
    if (std::find(k.begin(), k.end(), lower_name) != k.end()) return true;
    return lower_name.starts_with(":") || lower_name.starts_with("access-control-request-");
}
const Keywords& placeholder_tokens() {
    static const Keywords& k = *new Keywords{"", "todo", "__todo__", "__todo_dynamic__", "unknown"};
    return k;
}

bool csrf_header_search(std::string_view text) {
    static const re::Regex& rx = *new re::Regex(kCsrfHeaderPattern);
    return rx.search(text).has_value();
}

// ---- key matching -------------------------------------------------------------

std::set<std::string> key_candidates(std::string_view key_text) {
    std::set<std::string> out;
    const std::string norm = text::lower(text::strip(key_text));
    if (norm.empty()) return out;
    out.insert(norm);
    std::string hyphen = norm;
    std::replace(hyphen.begin(), hyphen.end(), '-', '_');
    out.insert(hyphen);
    // Maximal runs of [A-Za-z0-9_]; UTF-8 continuation and lead bytes are never
    // part of a run, so scanning bytes finds exactly the pattern's matches.
    std::size_t i = 0;
    while (i < norm.size()) {
        auto part = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        if (!part(norm[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < norm.size() && part(norm[j])) ++j;
        out.insert(text::lower(std::string_view(norm).substr(i, j - i)));
        i = j;
    }
    out.erase(std::string());
    return out;
}

bool key_matches(std::string_view key_text, const Keywords& keywords) {
    const auto cands = key_candidates(key_text);
    if (cands.empty()) return false;
    for (const auto& kw : keywords) {
        if (cands.count(text::lower(kw))) return true;
    }
    return false;
}

bool key_matches(const Value& key, const Keywords& keywords) {
    if (key.is_str()) return key_matches(std::string_view(key.as_str()), keywords);
    return key_matches(std::string_view(str(key)), keywords);
}

bool is_dynamic_form_key(std::string_view key_text) { return key_matches(key_text, dynamic_form_keywords()); }

Value sanitize_form_value(std::string_view key_text, const Value& value, bool yaml_mode) {
    if (is_dynamic_form_key(key_text)) return Value(yaml_mode ? "__TODO_DYNAMIC__" : "***");
    return value;
}

Value sanitize_form_mapping(const Value& mapping, bool yaml_mode) {
    Dict out;
    for (const auto& [k, v] : mapping.as_dict()) {
        out.set(k, key_matches(k, dynamic_form_keywords()) ? Value(yaml_mode ? "__TODO_DYNAMIC__" : "***") : v);
    }
    return Value(std::move(out));
}

Value drop_ignored_login_keys(const Value& body) {
    if (!body.is_dict()) return body;
    Dict out;
    for (const auto& [k, v] : body.as_dict()) {
        if (!key_matches(k, ignored_login_body_keys())) out.set(k, v);
    }
    return Value(std::move(out));
}

std::optional<BodyField> find_body_field(const Value& body, const Keywords& keys) {
    if (!body.is_dict()) return std::nullopt;
    std::size_t position = 0;
    for (const auto& [k, v] : body.as_dict()) {
        if (key_matches(k, keys)) return BodyField{str(k), v, position};
        ++position;
    }
    return std::nullopt;
}

std::optional<std::string> find_body_path(const Value& body, const Keywords& keys, std::string_view prefix) {
    // Depth first in field order, every key of a level before its nested values;
    // an explicit stack keeps deep bodies off the call stack.
    struct Item {
        const Value* node;
        std::string prefix;
    };
    std::vector<Item> stack{{&body, std::string(prefix)}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        const Value& node = *item.node;
        if (node.is_dict()) {
            const Dict& d = node.as_dict();
            std::vector<Item> children;
            for (const auto& [k, v] : d) {
                const std::string ktext = str(k);
                if (key_matches(std::string_view(ktext), keys)) return item.prefix + ktext;
            }
            for (const auto& [k, v] : d) {
                if (v.is_dict() || v.is_list()) {
                    children.push_back({&v, item.prefix + str(k) + "."});
                }
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
        } else if (node.is_list()) {
            const List& l = node.as_list();
            if (!l.empty()) stack.push_back({&l.front(), item.prefix});
        }
    }
    return std::nullopt;
}

}  // namespace zorvat::tessurm
