// Pieces of the auth import shared between its files and reached by the
// module's Python binding for its private helpers; no other module includes this.
#pragma once

#include "zorvat/analyzer/drovik/drovik.hpp"
#include "zorvat/base/header_gate.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::drovik {

// Scheme and authority of a URI reference by RFC 3986's generic syntax
// (absent when the reference has none; the authority is the text between
// "//" and the next "/", "?" or "#", user information and port included).
struct UriHead {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::size_t authority_at = 0;  // byte offset of the authority in the reference
};
UriHead split_uri_head(std::string_view s);

// The quote-boundary test with the character after the escape at byte
// offset `next` (the escape itself is not looked at).
bool quote_boundary_before(std::string_view text, std::size_t next, char quote);

// The words of a pasted command, their texts one after another in one
// buffer (a paste may hold millions of short words: a string each would cost
// several times the input), each with whether it is the first of its line (a
// line break outside quotes and escapes before it): where a new command of a
// paste of several may begin.
class Words {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t k) const {
        const std::size_t begin = k == 0 ? 0 : end(k - 1);
        return std::string_view(text_).substr(begin, end(k) - begin);
    }
    bool line_start(std::size_t k) const { return ends_[k] >> 31; }
    // Why the words are not what the shell passes to curl (a PowerShell
    // variable, whose value the text does not hold); empty when they are.
    std::string refusal;
    // What the shell would expand in the words, as written, each once: its
    // variables ("$TOKEN", "${BASE_URL}", "$1", "%TOKEN%"), command
    // substitutions ("$(...)", "`...`"), tilde prefixes and brace
    // expansions ("~", "{a,b}"). Read as written, and named.
    std::vector<std::string> variables;

private:
    friend class WordsBuilder;
    static constexpr std::uint32_t kLow = (std::uint32_t{1} << 31) - 1;
    std::size_t end(std::size_t k) const {
        const auto high = static_cast<std::size_t>(std::upper_bound(wraps_.begin(), wraps_.end(), k) - wraps_.begin());
        return (high << 31) | (ends_[k] & kLow);
    }
    std::string text_;
    // Where each word ends in text_ (each begins where the one before ends),
    // the top bit telling whether it is the first of its line: the low 31 bits
    // of the end (four bytes a word, as many words are short), and in wraps_
    // the first word past each further 2 GiB of text (so that any size reads
    // back). In blocks (a deque), so that growing never holds two copies.
    std::deque<std::uint32_t> ends_;
    std::vector<std::size_t> wraps_;
};
// The words of tokenize_curl_command with that mark.
Words tokenize_words(std::string_view text);
// The warning for an expansion the shell makes (Words::variables: "$TOKEN",
// "`whoami`", "~", "{a,b}", "%TOKEN%"), and the one for a request URL that holds it.
std::string shell_expansion_note(std::string_view expansion);
std::string shell_expansion_in_url(std::string_view expansion);
// Where the headers of a request go as they are read, in order, when they
// are not gathered in ParsedRequest::headers: a paste of very many is then
// never held as a list beside what it becomes.
class HeaderSink {
public:
    virtual ~HeaderSink() = default;
    virtual void expect(std::size_t headers) = 0;  // about how many come (a hint)
    virtual void add(HeaderPair&& header) = 0;
    // A cookie string of the request (ParsedRequest::cookies), in order.
    virtual void cookies(std::string_view raw) = 0;
};

// parse_curl_text of a command's words; the headers and cookie strings go to
// `sink` when one is given.
ParsedRequest parse_curl_words(const Words& words, HeaderSink* sink);
// parse_request_text of a text it lets go (leaving `text` empty) as soon as
// it is read (a large paste is not held beside its words), the headers and
// cookie strings handed to `sink`.
ParsedRequest parse_request_text_taking(std::string&& text, std::string_view default_scheme, HeaderSink& sink);

// filter_auth_material fed one header at a time, in order; the cookie
// strings are read at the end, before the Cookie headers, as there.
class AuthFilter {
public:
    AuthFilter(bool preserve_request_headers, bool keep_accept)
        : preserve_(preserve_request_headers), keep_accept_(keep_accept) {}
    void expect(std::size_t headers);
    // Sizes the cookie map for a long cookie string that comes first.
    void expect_cookies(std::string_view raw);
    void add(std::string name, std::string value);
    AuthMaterial finish(std::vector<std::string>&& cookie_values);
    // Kept headers replaced by a later one whose name differs only in case:
    // (the earlier name, the later name), each pair once.
    std::vector<std::pair<std::string, std::string>> case_replaced;

private:
    void add_cookies(std::string& raw);
    void keep(std::string&& name, std::string&& value);
    AuthMaterial m_;
    // Normalized name -> the kept name, for kept names that are not their own
    // normalized form (capitals): only these can differ from another in case
    // alone, so that a paste of lower-case names holds no second index.
    std::unordered_map<std::string, std::string> cased_;
    std::vector<std::string> cookie_headers_;
    bool preserve_, keep_accept_;
};

// Header text with where it came from ("line 3", "curl header 2", ...) for
// its error message; empty `where` gives the plain message.
HeaderPair parse_header_at(std::string_view raw, std::string_view where);
// The warning for a header line with white space between its name and the
// colon ("X-A : 1", or curl's "X-E ;"), which HTTP rejects (RFC 9112, 5.1):
// no server reads a header of that name, so no form writes it (X51, X59).
// Empty when the line has none; `where` names the line ("line 3", "curl header 2").
std::string blank_before_colon(std::string_view line, std::string_view where);

// The cookies of a cookie string set into `cookies` one by one, as
// parse_cookie_string reads them; reserve_cookies sizes an empty map for them.
void add_cookie_string(TextMap& cookies, std::string_view raw);
void reserve_cookies(TextMap& cookies, std::string_view raw);

// An Access-Control-Request-* header: a copied preflight's question about
// the real request, never part of a request to replay.
bool is_preflight_header(std::string_view name);

// The authority without its user information ("user:password@").
std::string_view host_part(std::string_view authority);

// A URL as curl reads it: the scheme when it has one ("name:/", any case, as
// written), the authority (after one to three slashes, or from the start when
// there is no scheme) and whether curl takes that form at all (four slashes
// or more it refuses).
struct CurlUrl {
    std::optional<std::string> scheme;
    std::string authority;
    std::size_t authority_at = 0;  // byte offset of the authority in the URL
    bool well_formed = true;
};
// The URL with the password of its user information (as curl reads it)
// written "***", or its user information dropped when `drop_user`.
std::string curl_url_without_password(std::string_view url, bool drop_user);
CurlUrl split_curl_url(std::string_view url);

// How the request URL is read for its base URL: by curl's rules (a missing
// scheme guessed, globs, only HTTP) or as a plain URI reference (a raw request).
struct UrlRules {
    bool curl = false;
    std::string default_scheme;  // curl: the scheme of a URL without one; empty: curl's guess
    bool globs = false;          // curl: {..} and [..] are globs
};
// The base URL (scheme and host, no user information) of the request URL,
// or empty with `why` the warning that says why none is written (empty when
// nothing needs saying: no URL from a raw request, or a relative one).
struct RequestBase {
    std::string base;
    std::string why;
};
RequestBase request_base_url(std::string_view url, const UrlRules& rules);
// build_overlay_payload with the request's base URL given.
Overlay build_overlay_with_base(const Value& headers, const Value& cookies, const Value& ttl_seconds,
                                std::string_view current_base_url, const std::string& base);

// Whether a byte is one of HTTP's control characters (CTL less the tab, which
// HTTP allows inside a value): none may stand in a header or cookie written.
inline bool is_http_control(char c) { return header_gate::is_control(c); }

// bytes.decode("utf-8-sig"): strict, one leading byte-order mark taken off.
std::string decode_utf8_sig(std::string_view bytes);

}  // namespace zorvat::drovik
