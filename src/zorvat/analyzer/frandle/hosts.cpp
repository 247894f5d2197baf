// Which recorded calls belong to the application under test: host tokens,
// business clusters and the business host of a base URL.
#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"

#include <algorithm>
#include <cctype>

namespace zorvat::frandle {

// Lowercases and strips the host, then splits it on every character that is not an ASCII digit or
// a to z. Pieces that are all digits or listed in GENERIC_HOST_TOKENS are dropped. For example,
// "Shop-42.Example" gives the pieces shop, 42 and example, and 42 is dropped. The result is sorted
// and deduplicated because share_token looks tokens up with binary_search.
std::vector<std::string> host_tokens(std::string_view host) {
    std::string t = text::lower(text::strip(host));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && !(ascii_digit(t[i]) || (t[i] >= 'a' && t[i] <= 'z'))) ++i;
        std::size_t start = i;
        bool all_digits = true;
        while (i < t.size() && (ascii_digit(t[i]) || (t[i] >= 'a' && t[i] <= 'z'))) {
            if (!ascii_digit(t[i])) all_digits = false;
            ++i;
        }
        // An empty piece only happens when the text ends in separators. It is skipped like an
        // all-digit piece.
        if (i == start || all_digits) continue;
        std::string_view piece(t.data() + start, i - start);
        if (std::find(GENERIC_HOST_TOKENS.begin(), GENERIC_HOST_TOKENS.end(), piece) != GENERIC_HOST_TOKENS.end())
            continue;
        out.emplace_back(piece);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// True when some token of a is also in both b and c. b and c must be sorted, as host_tokens
// returns them.
bool share_token(const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const std::vector<std::string>& c) {
    for (const std::string& t : a)
        if (std::binary_search(b.begin(), b.end(), t) && std::binary_search(c.begin(), c.end(), t)) return true;
    return false;
}

}  // namespace

// Hosts that are equal after lowercasing match even without a business host. Otherwise a token
// must be common to the source, the target and the business host, and an empty business token list
// never matches.
bool same_business_cluster(std::string_view source_host, std::string_view target_host,
                           std::string_view business_host) {
    std::string s = text::lower(source_host);
    std::string t = text::lower(target_host);
    if (s.empty() || t.empty()) return false;
    if (s == t) return true;
    auto b = host_tokens(business_host);
    if (b.empty()) return false;
    return share_token(host_tokens(s), host_tokens(t), b);
}

// Passing business_host as both target and business means the call's host must equal it or share
// one of its tokens. With no business host, every host not judged third party counts.
bool is_business_call(const Value& call, std::string_view business_host) {
    std::string host = text::lower(str_or(field(call, "host")));
    if (host.empty()) return false;
    if (noctaff::is_probable_third_party_host(host)) return false;
    if (business_host.empty()) return true;
    return same_business_cluster(host, business_host, business_host);
}

std::string business_host_of(std::string_view url) {
    // The network location as urlsplit finds it: after an optional scheme, a
    // "//" opens it and the next "/", "?" or "#" ends it.
    std::string_view rest = url;
    std::size_t colon = url.find(':');
    // A colon at index 0 cannot end a scheme, so ":x" is read from its start.
    if (colon != std::string_view::npos && colon > 0) {
        auto c0 = static_cast<unsigned char>(url[0]);
        bool scheme = (c0 < 0x80) && std::isalpha(c0);
        for (std::size_t i = 0; scheme && i < colon; ++i) {
            auto c = static_cast<unsigned char>(url[i]);
            if (!(c < 0x80 && (std::isalnum(c) || c == '+' || c == '-' || c == '.'))) scheme = false;
        }
        // A name like "localhost" also passes the scheme check, so "localhost:8080/x" loses
        // "localhost:" and gives an empty host below.
        if (scheme) rest = url.substr(colon + 1);
    }
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    return text::lower(rest.substr(0, end));
}

}  // namespace zorvat::frandle
