/*
 * Normalizes recorded HTTP traffic for the store. Headers are filtered (hop-by-hop dropped, a
 * request's host and content-length dropped, secret names masked), and bodies are parsed as form
 * pairs or JSON by content type and shape. Requests are admitted by host allow-list, path prefix
 * and browser-noise patterns, and URLs are masked for notices. Most stored columns come two ways.
 * The Value builders (filter_headers, parse_pairs) make a value, while stored_headers and
 * stored_pairs write JSON text directly through jsoncol::append_quoted without one.
 * stored_query_params uses the direct writer and falls back to json::dumps of the dict once a
 * query has more than 16 distinct names.
 */
#include "zorvat/recorder/normalize.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/json_columns.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace zorvat::recorder {

namespace {

// Only ASCII A–Z change (adding 32 maps 'A' 65 to 'a' 97), so bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Lower case, because header_rule compares them against the ascii_lower of the name.
constexpr std::array<std::string_view, 7> kHopByHop = {"connection", "keep-alive", "proxy-connection",
                                                       "transfer-encoding", "te", "trailer", "upgrade"};
// Matched against the lowered last path segment from its last dot, so "app.min.JS" gives ".js" and
// matches, while "x.tar.gz" gives ".gz" and does not.
constexpr std::array<std::string_view, 17> kAssetExtensions = {
    ".js", ".mjs", ".css", ".map", ".png", ".jpg", ".jpeg", ".gif", ".svg",
    ".ico", ".webp", ".bmp", ".woff", ".woff2", ".ttf", ".otf", ".eot"};

// -1 marks a non-hex character; callers test for >= 0 before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// unquote_plus: "+" is a blank, "%XX" a byte; the bytes are read as UTF-8.
std::string unquote_plus(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    // Only a decoded %XX can produce invalid UTF-8 here, so the replacement pass runs only when
    // one was seen.
    bool escaped = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
            escaped = true;
        } else {
            bytes.push_back(c);
        }
    }
    return escaped ? text::replace_invalid_utf8(bytes) : bytes;
}

// Calls fn(name, value) for each pair of a form-encoded text, in order, blank
// values kept; fn returns false to stop early.
template <class Fn>
void for_each_pair(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    // Using <= lets the last piece be read; after it, start becomes size + 1 and the loop ends.
    // Empty text yields one empty piece and no pairs.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        start = amp + 1;
        // Empty pieces from "a=1&&b=2" or a leading or trailing '&' are skipped, but "=x" is kept
        // as an empty name with value "x".
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string name = unquote_plus(piece.substr(0, eq));
        // A piece without '=' is all name, with an empty value.
        std::string value = eq == std::string_view::npos ? std::string() : unquote_plus(piece.substr(eq + 1));
        if (!fn(std::move(name), std::move(value))) return;
    }
}

// Pairs of a form-encoded text, in order, blank values kept.
Value parse_pairs(std::string_view text) {
    Dict out;
    for_each_pair(text, [&](std::string name, std::string value) {
        // A repeated name turns its string into a list, and later repeats append to it, so
        // "a=1&a=2&a=3" gives {"a": ["1", "2", "3"]} at a's first position.
        Value* existing = out.find_mut(std::string_view(name));
        if (!existing) {
            out.set(Value(std::move(name)), Value(std::move(value)));
        } else if (existing->is_list()) {
            existing->as_list_mut().push_back(Value(std::move(value)));
        } else {
            *existing = Value(List{*existing, Value(std::move(value))});
        }
        return true;
    });
    return Value(std::move(out));
}

// The JSON text of parse_pairs(text) as the store keeps it (none when there
// are no pairs), written without the dict; nullopt for a text with many
// pairs, which goes through the dict.
std::optional<std::optional<std::string>> stored_pairs(std::string_view text) {
    // The outer nullopt means "use the dict". An empty inner optional means no pairs at all, which
    // the store keeps as none rather than "{}".
    constexpr std::size_t kFew = 16;
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    bool many = false;
    for_each_pair(text, [&](std::string name, std::string value) {
        // A linear search over at most 16 names, in the order they first appear, matching the
        // dict's insertion order.
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it != fields.end()) {
            it->second.push_back(std::move(value));
            return true;
        }
        // The 17th distinct name stops the scan; repeats of names already held never count toward
        // the limit.
        if (fields.size() == kFew) {
            many = true;
            return false;
        }
        fields.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
        return true;
    });
    if (many) return std::nullopt;
    if (fields.empty()) return std::optional<std::string>();
    std::string out = "{";
    for (const auto& [name, values] : fields) {
        // After the opening brace out has size 1, so only later fields get the ", " separator
        // json.dumps writes.
        if (out.size() > 1) out += ", ";
        jsoncol::append_quoted(out, name);
        out += ": ";
        // One value is written as a bare string and several as a list, the same shape parse_pairs
        // gives.
        if (values.size() == 1) {
            jsoncol::append_quoted(out, values[0]);
            continue;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ", ";
            jsoncol::append_quoted(out, values[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return std::optional<std::string>(std::move(out));
}

// Only the first non-whitespace character decides, so scalar JSON like "42" does not count, and
// empty or all-blank text gives false.
bool looks_like_json(std::string_view text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{' || c == '[';
    }
    return false;
}

// JSON content types parse as JSON; so does JSON-shaped text of a type that
// does not name another markup (servers that send JSON as text/plain).
bool wants_json(std::string_view ct_lower, std::string_view text) {
    // ct_lower must already be lower case. For example "application/vnd.api+json" parses,
    // "text/html" never does even with a '{' body, and "text/plain" holding "{...}" does.
    if (contains(ct_lower, "json")) return true;
    if (contains(ct_lower, "html") || contains(ct_lower, "xml") || contains(ct_lower, "form")) return false;
    return looks_like_json(text);
}

// Only ValueError becomes None; any other exception from json::loads propagates.
Value try_json(const std::string& text) {
    try {
        return json::loads(text);
    } catch (const ValueError&) {
        return Value();
    }
}

// Non-string keys are judged by their str() text.
std::string key_text(const Value& k) { return k.is_str() ? k.as_str() : str(k); }

enum class HeaderRule { Keep, Drop, Mask };

HeaderRule header_rule(std::string_view name, bool request) {
    std::string lower = ascii_lower(name);
    // Hop-by-hop names are dropped in both directions, host and content-length only on requests.
    if (one_of(lower, kHopByHop)) return HeaderRule::Drop;
    if (request && (lower == "host" || lower == "content-length")) return HeaderRule::Drop;
    // Judged as sent: the rule splits words at camelCase (X-ApiSign, X-OssSk), which lower case hides;
    // as a header name, so X-Forwarded-Authorization is masked (D23).
    return secrets::is_secret_header(name) ? HeaderRule::Mask : HeaderRule::Keep;
}

Value filter_headers(const Value& headers, bool request) {
    // None gives an empty dict. Kept keys retain their original case and type, and masked values
    // become the kMasked string.
    if (headers.is_none()) return Value(Dict{});
    if (!headers.is_dict()) throw TypeError("headers must be a dict, not " + type_name(headers));
    Dict out;
    for (const auto& [k, v] : headers.as_dict()) {
        HeaderRule rule = header_rule(key_text(k), request);
        if (rule == HeaderRule::Drop) continue;
        out.set(k, rule == HeaderRule::Mask ? Value(std::string(secrets::kMasked)) : v);
    }
    return Value(std::move(out));
}

// header_rule of the names a run sends and gets again and again, found once
// per thread (the recorder's thread stores every call's headers): judging a
// name by the secret rule costs more than writing the header.
HeaderRule known_header_rule(std::string_view name, bool request) {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Rules = std::unordered_map<std::string, HeaderRule, Hash, std::equal_to<>>;
    // Two maps, index 1 for requests and 0 for responses, because the same name can be dropped on
    // a request and kept on a response. Names are stored as sent, case included.
    thread_local Rules known[2];
    Rules& rules = known[request ? 1 : 0];
    if (auto it = rules.find(name); it != rules.end()) return it->second;
    HeaderRule rule = header_rule(name, request);
    // At 512 entries the whole map is cleared before the new name goes in.
    if (rules.size() >= 512) rules.clear();  // a run that sends ever new names keeps none for long
    rules.emplace(std::string(name), rule);
    return rule;
}

// The JSON text of the filtered map, as json.dumps(..., ensure_ascii=False) writes a dict of str.
std::optional<std::string> stored_headers(const HeaderList& headers, bool request) {
    std::string out;
    // 2 for the braces plus 8 per pair for four quotes, ": " and ", ".
    std::size_t size = 2;
    for (const auto& [k, v] : headers) size += k.size() + v.size() + 8;
    out.reserve(size);
    for (const auto& [k, v] : headers) {
        HeaderRule rule = known_header_rule(k, request);
        if (rule == HeaderRule::Drop) continue;
        // The brace is written with the first kept header, so an empty out below means every
        // header was dropped.
        out += out.empty() ? "{" : ", ";
        jsoncol::append_quoted(out, k);
        out += ": ";
        jsoncol::append_quoted(out, rule == HeaderRule::Mask ? secrets::kMasked : std::string_view(v));
    }
    // No kept header yields nullopt, whereas filter_headers returns an empty dict for the same
    // case.
    if (out.empty()) return std::nullopt;
    out.push_back('}');
    return out;
}

bool is_form(std::string_view ct_lower) { return contains(ct_lower, "application/x-www-form-urlencoded"); }

// Returns the parsed value and the raw text. A missing text gives (None, None); a form body with
// no pairs, unparsable JSON or any other type leaves the parsed value None.
std::pair<Value, Value> parse_body(const std::optional<std::string>& text, std::string_view content_type, bool form) {
    if (!text) return {Value(), Value()};
    std::string ct = ascii_lower(content_type);
    // form is true only for request bodies; responses never get form parsing.
    if (form && is_form(ct)) {
        Value fields = parse_pairs(*text);
        return {fields.as_dict().empty() ? Value() : fields, Value(*text)};
    }
    if (wants_json(ct, *text)) return {try_json(*text), Value(*text)};
    return {Value(), Value(*text)};
}

// The network location of a URL (or the text itself when it has no "://").
std::string_view netloc_of(std::string_view s) {
    std::size_t sep = s.find("://");
    if (sep != std::string_view::npos) s = s.substr(sep + 3);
    std::size_t end = s.find_first_of("/?#");
    return end == std::string_view::npos ? s : s.substr(0, end);
}

// Userinfo ends at the last '@'. "[::1]:8080" gives "::1", and a missing ']' keeps everything
// after '['. "h:80" gives "h", while a bare "::1" with two colons is kept whole.
std::string host_only(std::string_view netloc) {
    std::size_t at = netloc.rfind('@');
    if (at != std::string_view::npos) netloc = netloc.substr(at + 1);
    if (!netloc.empty() && netloc.front() == '[') {
        std::size_t close = netloc.find(']');
        return std::string(netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    std::size_t colon = netloc.find(':');
    if (colon != std::string_view::npos && netloc.find(':', colon + 1) == std::string_view::npos)
        netloc = netloc.substr(0, colon);
    return std::string(netloc);
}

}  // namespace

std::vector<std::string> normalize_allowed_hosts(const Value& hosts) {
    List items;
    if (hosts.is_none()) return {};
    if (hosts.is_str()) items.push_back(hosts);
    else if (hosts.is_list() || hosts.is_tuple()) items = hosts.as_list();
    else throw TypeError("allowed_hosts must be a str or a list or tuple of str, not " + type_name(hosts));
    std::vector<std::string> out;
    for (const Value& item : items) {
        if (!item.is_str()) throw TypeError("allowed_hosts entries must be str, not " + type_name(item));
        std::string trimmed = text::strip(item.as_str());
        std::string_view netloc = netloc_of(trimmed);
        std::size_t at = netloc.rfind('@');
        if (at != std::string_view::npos) netloc = netloc.substr(at + 1);
        std::string host = text::lower(netloc);
        if (host.empty() || std::find(out.begin(), out.end(), host) != out.end()) continue;
        out.push_back(std::move(host));
    }
    return out;
}

std::string host_with_port(std::string_view host, std::optional<std::int64_t> port) {
    if (host.empty()) return {};
    std::string out;
    // A host with ':' that is not already bracketed is taken as IPv6 and bracketed, so ("::1",
    // 8080) gives "[::1]:8080". An empty host gives empty text even with a port.
    bool bare_ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
    if (bare_ipv6) out.push_back('[');
    out.append(host);
    if (bare_ipv6) out.push_back(']');
    if (port) {
        out.push_back(':');
        out.append(std::to_string(*port));
    }
    return out;
}

bool should_record(std::string_view host, std::string_view path, const std::vector<std::string>& filter_prefixes,
                   bool include_browser_noise, const std::vector<std::string>& allowed_hosts) {
    // Each entry is compared with the lowered host as given (port included) and with its
    // normalized name (port, brackets and trailing dots dropped). So "ex.com" admits "Ex.com:443",
    // and "ex.com:443" matches the full text.
    if (!allowed_hosts.empty()) {
        std::string full = text::lower(host);
        std::string name = normalize_host_name(host);
        bool allowed = std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                                   [&](const std::string& a) { return a == full || a == name; });
        if (!allowed) return false;
    }
    if (!filter_prefixes.empty()) {
        // Prefixes are compared case-sensitively against the raw path.
        bool match = std::any_of(filter_prefixes.begin(), filter_prefixes.end(),
                                 [&](const std::string& p) { return path.substr(0, p.size()) == p; });
        if (!match) return false;
    }
    if (!include_browser_noise) {
        // The noise patterns are checked on the lowered path: dev-server reload paths, then an
        // asset extension on the last segment.
        std::string lower = ascii_lower(path);
        if (contains(lower, "/sockjs-node") || contains(lower, "/__webpack_hmr") || contains(lower, ".hot-update."))
            return false;
        std::string_view last = lower;
        std::size_t slash = last.rfind('/');
        if (slash != std::string_view::npos) last = last.substr(slash + 1);
        std::size_t dot = last.rfind('.');
        if (dot != std::string_view::npos && one_of(last.substr(dot), kAssetExtensions)) return false;
    }
    return true;
}

Value flatten_query_params(std::string_view query) { return parse_pairs(query); }

std::optional<std::string> stored_query_params(std::string_view query) {
    // The fast writer handles up to 16 names; more are built as a dict and dumped with the same
    // options, and no pairs gives nullopt.
    if (auto stored = stored_pairs(query)) return std::move(*stored);
    Value fields = parse_pairs(query);
    if (fields.as_dict().empty()) return std::nullopt;
    json::DumpOptions opts;
    opts.ensure_ascii = false;
    opts.default_str = true;
    return json::dumps(fields, opts);
}

Value filter_request_headers(const Value& headers) { return filter_headers(headers, true); }

Value extract_response_headers(const Value& headers) { return filter_headers(headers, false); }

std::optional<std::string> stored_request_headers(const HeaderList& headers) { return stored_headers(headers, true); }

std::optional<std::string> stored_response_headers(const HeaderList& headers) { return stored_headers(headers, false); }

std::pair<Value, Value> parse_request_body(const std::optional<std::string>& text, std::string_view content_type) {
    return parse_body(text, content_type, true);
}

std::pair<Value, Value> parse_response_body(const std::optional<std::string>& text, std::string_view content_type) {
    return parse_body(text, content_type, false);
}

// Repeats parse_body's choice without parsing, so true means JSON would be tried, not that it
// succeeds. Form request bodies are never JSON.
bool body_parses_as_json(std::string_view text, std::string_view content_type, bool request) {
    std::string ct = ascii_lower(content_type);
    if (request && is_form(ct)) return false;
    return wants_json(ct, text);
}

std::string normalize_host_name(std::string_view host_or_url) {
    std::string trimmed = text::strip(host_or_url);
    std::string host = text::lower(host_only(netloc_of(trimmed)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

std::string strip_userinfo(std::string_view url) {
    std::size_t sep = url.find("://");
    // Userinfo is only looked for after "://" or a leading "//"; any other text comes back
    // unchanged.
    std::size_t start = sep == std::string_view::npos ? (url.substr(0, 2) == "//" ? 2 : std::string_view::npos) : sep + 3;
    if (start == std::string_view::npos) return std::string(url);
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out.append(url.substr(start + at + 1));
    return out;
}

std::string url_for_notice(std::string_view url) {
    // A token can stand in the path too (/reset/eyJ...).
    std::string out = secrets::mask_jwts(strip_userinfo(url));
    const std::size_t q = out.find('?');
    if (q == std::string::npos) return out;
    const std::size_t frag = out.find('#', q);
    const std::size_t end = frag == std::string::npos ? out.size() : frag;
    std::string masked = out.substr(0, q + 1);
    std::size_t i = q + 1;
    // Using <= processes the last pair, so a trailing '&' or empty pairs are rebuilt as they were.
    // Names are compared without percent-decoding, and a pair without '=' is copied unchanged.
    while (i <= end) {
        std::size_t amp = out.find('&', i);
        if (amp == std::string::npos || amp > end) amp = end;
        std::string_view pair(out.data() + i, amp - i);
        const std::size_t eq = pair.find('=');
        // A secret-named pair keeps "name=" and gets kMasked in place of its value.
        if (eq != std::string_view::npos && secrets::is_secret_field(pair.substr(0, eq))) {  // a query name
            masked.append(pair.substr(0, eq + 1));
            masked.append(secrets::kMasked);
        } else {
            masked.append(pair);
        }
        if (amp < end) masked.push_back('&');
        i = amp + 1;
    }
    // The fragment, if any, is appended unmasked.
    masked.append(out, end, std::string::npos);
    return masked;
}

}  // namespace zorvat::recorder
