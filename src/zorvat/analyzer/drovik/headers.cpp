// Header texts ("Name: value") and cookie strings ("a=1; b=2") as every
// form gives them, and the ParsedRequest record.
#include "zorvat/analyzer/drovik/internal.hpp"
#include "zorvat/analyzer/drovik/scan.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <span>

namespace zorvat::drovik {

using namespace scan;

// ---- headers and cookies ------------------------------------------------------------

namespace {

// Whether the word before the value of a header line without a colon may be
// shown as the header's name: names are short words of letters and hyphens
// with few digits, where pasted tokens and keys are long or full of digits
// (or dots, "+", "/" and "=").
bool shows_as_header_name(std::string_view s) {
    if (s.empty() || s.size() > 40 || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    std::size_t digits = 0;
    for (const char c : s) {
        const bool digit = c >= '0' && c <= '9';
        digits += digit;
        if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
    }
    return digits <= 3;
}

}  // namespace

HeaderPair parse_header_at(std::string_view raw, std::string_view where) {
    const std::string_view line = lstrip_view(raw);
    std::size_t sep = line.find(':');
    if (sep == std::string_view::npos) {
        // The text may be a secret (a token pasted without its header name): the
        // message names the header by the word before its value, never the value.
        std::string message = "Invalid header";
        if (!where.empty()) message += " (" + std::string(where) + ")";
        const std::vector<std::string> parts = text::split(line);
        if (parts.size() > 1 && shows_as_header_name(parts[0])) {
            message += ": no colon after " + str_repr(parts[0]) + "; the value is not shown.";
        } else {
            message += ": no colon; the text is not shown.";
        }
        throw ValueError(message);
    }
    // An HTTP/2 pseudo-header keeps its leading colon in the name.
    if (sep == 0) {
        const std::size_t second = line.find(':', 1);
        if (second != std::string_view::npos) sep = second;
    }
    return {text::strip(line.substr(0, sep)), value_strip(line.substr(sep + 1))};
}

HeaderPair parse_header(std::string_view raw) { return parse_header_at(raw, {}); }

std::string blank_before_colon(std::string_view line, std::string_view where) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == ':') return {};  // an HTTP/2 pseudo-header keeps its colon
    std::size_t sep = line.find(':', start);
    if (sep == std::string_view::npos) {
        // curl sends "Name;" as "Name:", and "X-E ;" as "X-E :".
        const std::size_t end = line.find_last_not_of(" \t");
        if (line[end] != ';') return {};
        sep = end;
    }
    if (sep <= start || !is_blank(line[sep - 1])) return {};  // no name, or none before a blank
    return std::string(where) + " has white space between the header name and its colon, which HTTP rejects; "
                                "it was not written.";
}

std::string normalize_header_name(std::string_view name) { return text::lower(text::strip(name)); }

bool is_preflight_header(std::string_view name) {
    return normalize_header_name(name).starts_with("access-control-request-");
}

Value ParsedRequest::to_value(bool with_format) const {
    List pairs;
    pairs.reserve(headers.size());
    for (const auto& [k, v] : headers) pairs.push_back(Value::tuple({Value(k), Value(v)}));
    List cookie_list(cookies.begin(), cookies.end());
    Dict d{{Value("url"), Value(url)},
           {Value("method"), Value(method)},
           {Value("headers"), Value(std::move(pairs))},
           {Value("cookies"), Value(std::move(cookie_list))}};
    if (with_format) d.set(Value("input_format"), input_format ? Value(*input_format) : Value());
    return Value(std::move(d));
}

void reserve_cookies(TextMap& cookies, std::string_view raw) {
    // Sized once for a long cookie string (growing by doubling briefly holds
    // it three times over): one entry for each piece, for pieces of 16 bytes
    // and more, so that a string of tiny pieces is never given more room than
    // about four times its size.
    if (raw.size() > 65536)
        cookies.reserve(std::min<std::size_t>(std::count(raw.begin(), raw.end(), ';') + 1, raw.size() / 16 + 1));
}

TextMap parse_cookie_string(std::string_view raw) {
    TextMap cookies;
    reserve_cookies(cookies, raw);
    add_cookie_string(cookies, raw);
    return cookies;
}

void add_cookie_string(TextMap& cookies, std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find(';', start);
        if (end == std::string_view::npos) end = raw.size();
        // The value keeps a no-break space at its ends (see value_strip).
        const std::string piece = value_strip(raw.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        cookies.set(text::strip(std::string_view(piece).substr(0, eq)), value_strip(std::string_view(piece).substr(eq + 1)));
    }
}
}  // namespace zorvat::drovik
