/*
 * Classifies recorded HTTP calls by host and path, and picks the host most likely to serve the
 * application under test. The marker tables drive substring and label tests, and
 * score_business_call turns one call dict into points from its host, method, path, content types,
 * status and headers. BaseUrlTally keeps per-host call counts, score sums and business-call counts
 * as calls arrive, and primary() narrows and ranks those hosts. infer_primary_base_url is that
 * tally run over a whole list.
 */
#include "zorvat/common/noctaff.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

namespace zorvat::noctaff {

const std::vector<std::string>& third_party_host_markers() {
    // Each table is built once on the heap and never freed, so the returned reference stays valid
    // even in code that runs during static destruction.
    static const std::vector<std::string>& v = *new std::vector<std::string>{
        "google", "googletag", "google-analytics", "baidu", "cnzz", "geetest", "microsoft",
        "edge.", "immersivetranslate", "imtintl", "doubleclick", "gstatic", "fontawesome",
        "cloudflareinsights"};
    return v;
}

const std::vector<std::string>& business_path_keywords() {
    static const std::vector<std::string>& v =
        *new std::vector<std::string>{"user", "order", "bookmarks", "bookmark", "notes", "api"};
    return v;
}

const std::vector<std::string>& auth_path_markers() {
    static const std::vector<std::string>& v = *new std::vector<std::string>{
        "/login", "/signin", "/sign-in", "/sign_in", "/logout", "/signout", "/sign-out",
        "/sign_out", "/oauth", "/oidc", "/openid", "/sso", "/saml", "/cas/", "/authenticate",
        "/authentication", "/auth/", "/auth.", "/token", "/refresh-token", "/refresh_token",
        "/captcha", "/verify-code", "/verifycode", "/sessions", "/session/"};
    return v;
}

const std::vector<std::string>& auth_host_name_markers() {
    static const std::vector<std::string>& v = *new std::vector<std::string>{
        "sso", "auth", "passport", "login", "accounts", "account", "oauth", "oidc", "openid", "idp", "iam", "cas"};
    return v;
}

namespace {

// A plain substring test in table order that stops at the first hit, so callers must lower-case
// `s` first.
bool contains_any(std::string_view s, const std::vector<std::string>& markers) {
    for (const auto& m : markers)
        if (s.find(m) != std::string_view::npos) return true;
    return false;
}

const Value* lookup(const Value& call, std::string_view key) { return call.as_dict().find(key); }

}  // namespace

bool is_probable_third_party_host(std::string_view host) {
    if (host.empty()) return false;
    return contains_any(text::lower(host), third_party_host_markers());
}

bool is_auth_only_path(std::string_view path) {
    if (path.empty()) return false;
    // Substring matching means "/api/auth/refresh" hits "/auth/", and "/users/login-history" hits
    // "/login" as well.
    return contains_any(text::lower(path), auth_path_markers());
}

bool looks_like_auth_host(std::string_view host) {
    if (host.empty()) return false;
    std::string low = text::lower(host);
    std::string_view label(low);
    // The port is cut before the first dot, so only the leftmost label is tested.
    // "SSO-east.example.com:8443" gives "sso-east", which matches "sso" followed by a dash, while
    // "ssoadmin" does not match.
    label = label.substr(0, label.find(':'));
    label = label.substr(0, label.find('.'));
    if (label.empty()) return false;
    for (const auto& m : auth_host_name_markers()) {
        if (label == m) return true;
        if (label.size() > m.size() && label.starts_with(m) && label[m.size()] == '-') return true;
    }
    return false;
}

std::int64_t score_business_call(const Value& call) {
    if (!call.is_dict())
        throw arg_type_error("call", "dict", type_name(call));
    std::string host = str_or(lookup(call, "host"), "");
    std::string path = str_or(lookup(call, "path"), "");
    std::string method = text::upper(str_or(lookup(call, "method"), ""));
    std::int64_t status = py_int_clamped_or_zero(lookup(call, "status_code"));
    std::string content_type = str_or(lookup(call, "content_type"), "");
    std::string request_content_type = str_or(lookup(call, "request_content_type"), "");
    const Value* headers = lookup(call, "request_headers");

    // For example, a POST to a non-third-party host at "/api/orders/5" with JSON in both
    // directions, status 201 and an X-CSRF-Token header scores 2+4+1+1+2+3+2+1+3 = 19. A GET of
    // "/" on a google host scores -8+1 = -7.
    std::int64_t score = 0;
    score += is_probable_third_party_host(host) ? -8 : 2;
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") score += 4;
    else if (method == "GET") score += 1;
    if (!path.empty() && path != "/" && path != "/favicon.ico") score += 1;
    if (std::count(path.begin(), path.end(), '/') >= 2) score += 1;
    // This is a substring test, so "/users" earns the points, and so does "/capital", which
    // contains "api".
    if (contains_any(text::lower(path), business_path_keywords())) score += 2;
    if (is_auth_only_path(path)) score -= 3;
    if (content_type.starts_with("application/json")) score += 3;
    else if (content_type.starts_with("text/html")) score += 1;
    if (request_content_type.starts_with("application/json")) score += 2;
    else if (request_content_type.starts_with("application/x-www-form-urlencoded")) score += 3;
    // A status of 0 earns nothing, and any other value below 400 earns one point.
    if (status != 0 && status < 400) score += 1;
    // Each header signal adds its points once, however many matching headers there are.
    if (headers && truthy(*headers) && headers->is_dict()) {
        bool requested_with = false, csrf = false;
        for (const auto& [key, value] : headers->as_dict()) {
            std::string name = text::lower(str(key));
            if (name == "x-requested-with") requested_with = true;
            if (name.find("csrf") != std::string::npos || name.find("xsrf") != std::string::npos) csrf = true;
        }
        if (requested_with) score += 2;
        if (csrf) score += 3;
    }
    return score;
}

std::string infer_primary_base_url(const List& calls) {
    BaseUrlTally tally;
    for (const Value& call : calls) tally.add(call);
    return tally.primary();
}

void BaseUrlTally::add(const Value& call) {
    if (!call.is_dict())
        throw arg_type_error("call", "dict", type_name(call));
    if (!any_) {
        // Only the first call speaks when no call has a host; a present key keeps even a false value.
        any_ = true;
        const Dict& first = call.as_dict();
        auto raw_text = [&](std::string_view key, std::string_view fallback) {
            const Value* v = first.find(key);
            if (!v) return std::string(fallback);
            return str(*v);
        };
        first_scheme_ = raw_text("scheme", "http");
        first_host_ = raw_text("host", kLoopbackHost);
    }
    // A call with no host, or an empty one, counts only through the first-call texts above: it is
    // neither scored nor tallied.
    std::string host = str_or(lookup(call, "host"), "");
    if (host.empty()) return;
    std::string path = str_or(lookup(call, "path"), "");
    std::string scheme = str_or(lookup(call, "scheme"), "http");
    // index_ maps a host to its slot in stats_, so the stored scheme is the one from that host's
    // first call.
    auto [it, fresh] = index_.try_emplace(host, stats_.size());
    if (fresh) stats_.push_back({host, scheme});
    HostStat& s = stats_[it->second];
    s.freq += 1;
    s.score += score_business_call(call);
    if (!is_auth_only_path(path)) s.business += 1;
}

std::string BaseUrlTally::primary() const {
    if (!any_) return "";
    if (stats_.empty()) return first_scheme_ + "://" + first_host_;

    std::vector<const HostStat*> pool;
    for (const auto& s : stats_) pool.push_back(&s);
    // A filter takes effect only if it leaves at least one host, so a recording of third-party
    // hosts alone still yields one of them.
    auto narrow = [&](auto keep) {
        std::vector<const HostStat*> next;
        for (const HostStat* s : pool)
            if (keep(*s)) next.push_back(s);
        if (!next.empty()) pool = std::move(next);
    };
    narrow([](const HostStat& s) { return !is_probable_third_party_host(s.host); });
    narrow([](const HostStat& s) { return s.business > 0; });
    // After the business filter this only removes hosts when no host had a business call, for
    // example when every call was a login.
    narrow([](const HostStat& s) { return !(looks_like_auth_host(s.host) && s.business == 0); });

    // Compared left to right: more business calls, then a higher score sum, then more calls, then
    // the shorter host. The strict > in the loop below keeps the first-seen host on a full tie.
    auto key = [](const HostStat& s) {
        return std::make_tuple(s.business, s.score, s.freq, -static_cast<std::int64_t>(text::length(s.host)));
    };
    const HostStat* best = pool.front();
    for (const HostStat* s : pool)
        if (key(*s) > key(*best)) best = s;
    return best->scheme + "://" + best->host;
}

}  // namespace zorvat::noctaff
