#include "zorvat/base/secrets.hpp"

#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/secret_shapes.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvat::secrets {

namespace {

// ---- the table of words ------------------------------------------------------------
//
// The words and exceptions stand in one table, src/zorvat/base/secret_rule.txt,
// which the build writes into secret_rule.inc here and into the generated
// project's runtime (which carries its own copy), so both judge alike. The
// words were first chosen with the keyword lists of well-kept secret scanners
// (detect-secrets' keyword plugin, gitleaks' generic-api-key rule) and the names
// real recordings carry, then checked against the names of real API clients
// (tests/data/secret_names.tsv). Words are compared lower-cased, whole.

enum Role : unsigned {
    kSecret = 1,            // the word alone makes the name secret
    kEndsWord = 2,          // ... also as the end of a longer word (accesstoken, jsessionid)
    kKeyQualifier = 4,      // "key" after it is secret (api key, x-key, adminKey)
    kIdQualifier = 8,       // "id" after it is secret: a session's id is the session (sessionId, secret_id)
    kAbout = 16,            // as the last word, the name tells about a secret (tokenCount)
    kLastOnly = 32,         // secret only as the last word: `userPass`, `X-Sign`, but `passRate`, `signIn`
    kPassQualifier = 64,    // joined before "pass" it is secret (dbpass, userpass); not bypass, compass
    kCodeQualifier = 128,   // "code(s)" after it is a one-time code (smsCode, oneTimeCode, recoveryCodes)
    kList = 256,            // a last word naming a list: about it, unless it lists what a long secret word names
    kAlone = 512,           // as the last word, secret after prefixes only (sid, X-Sid; not CallSid); in a header
                            // or cookie name after any words (connect.sid, X-Forwarded-Authorization)
    kCounted = 1024,        // before "token(s)" a count or a page cursor (max_tokens, next_token)
    kKeyPart = 2048,        // after "key" the key's own text (keyContent)
    kOwner = 4096,          // before "session" a session of something else (flashPromotionSessionId)
    kPrefix = 8192,         // may stand before an "alone" word (X-Sid, X-OWA-CANARY)
    kSwitch = 16384,        // first, or right before a secret word: a yes-or-no or a switch (isPass,
                            // Access-Control-Allow-Credentials)
    kTail = 1u << 15,       // in a header or cookie name also the end of the last word (__Secure-3PSID)
    kLink = 1u << 16,       // "link", "url" or "uri" after it is a one-time link (resetLink, recovery_url)
    kFactor = 1u << 17,     // a second login factor (mfa, 2fa): with it, "id" after a trust word is secret
    kTrust = 1u << 18,      // "id" after it, with a factor word, skips a login factor (twoFactorTrustId)
    kWhole = 1u << 19,      // "header(s)", "value" or "data" after it is the whole of it (authorization_header)
    kCarries = 1u << 20,    // as the last word after a token word, the token itself (id_token_hint)
    kKeyId = 1u << 21,      // its key's id is the public half of a signing pair (AccessKeyId)
    kBetween = 1u << 22,    // may stand between a key qualifier and its "key" (SNwkSIntKey)
    kVendor = 1u << 23,     // "key" ending a name holding it is the vendor's service key (tencentLbsKey)
    kDivides = 1u << 24,    // the words before it name the value (accountIdsWithNewAuth)
    kRate = 1u << 25,       // the name is a rate or a share (tokensPerMinute)
    kSigner = 1u << 26,     // before "signature", a person's motto or closing (personalSignature)
    kJoinedWord = 1u << 27, // written as two words by camelCase, it is one (OAuth, oneTime)
    kPublic = 1u << 28,     // before "key", a public key (stripe_publishable_key)
    kVault = 1u << 29,      // a service that keeps secrets or keys: the name refers to what it keeps (SecretsManagerSecretId)
    kLoose = 1u << 30,      // in a header or cookie name anywhere, the name is secret (rememberMe)
    kTicketQualifier = 1u << 31,  // "ticket(s)" after it is a platform's credential (jsapi_ticket)
};

struct Word {
    std::string_view text;
    unsigned roles;
};

#include "zorvat/base/secret_rule.inc"

bool has_non_ascii(std::string_view w) {
    for (char c : w)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

unsigned roles_of(std::string_view word) {
    static const std::unordered_map<std::string_view, unsigned>& table =
        *new std::unordered_map<std::string_view, unsigned>([] {
            std::unordered_map<std::string_view, unsigned> t;
            for (const Word& w : kWords) t.emplace(w.text, w.roles);
            return t;
        }());
    const auto it = table.find(word);
    return it == table.end() ? 0u : it->second;
}

// Whether a list of what `w` names is a list of secrets: `w` is or ends in a
// long secret word (token, password, secret, ...), not an abbreviation that
// also names ordinary things (sid, pin, auth).
bool lists_secrets(std::string_view w) {
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](const Word& e) { return (e.roles & kEndsWord) && w.ends_with(e.text); });
}

// A single word that is secret by itself: a secret word (but an "alone" one,
// judged by where it stands), a longer word ending in one (accesstoken,
// clientsecret, jsessionid), a qualifier joined to "key" (apikey, adminkey),
// "pass" or "code(s)", a session's id (sessid) or an access key's
// (accesskeyid); the id of another credential is a reference (apikeyid).
bool secret_word(std::string_view w) {
    static const std::vector<std::string_view>& ends = *new std::vector<std::string_view>([] {
        std::vector<std::string_view> out;
        for (const Word& e : kWords)
            if (e.roles & kEndsWord) out.push_back(e.text);
        return out;
    }());
    if ((roles_of(w) & (kSecret | kAlone)) == kSecret) return true;
    for (std::string_view e : ends)
        if (w.size() > e.size() && w.ends_with(e)) {
            // nexttoken, maxtoken: a page cursor or a count, as next_token is.
            if (e == "token" && (roles_of(w.substr(0, w.size() - e.size())) & kCounted)) continue;
            return true;
        }
    if (w.size() > 4 && w.ends_with("key") && (roles_of(w.substr(0, w.size() - 3)) & kKeyQualifier)) return true;
    if (w.size() > 5 && w.ends_with("pass") && (roles_of(w.substr(0, w.size() - 4)) & kPassQualifier)) return true;
    if (w.size() > 5 && w.ends_with("code") && (roles_of(w.substr(0, w.size() - 4)) & kCodeQualifier)) return true;
    if (w.size() > 6 && w.ends_with("codes") && (roles_of(w.substr(0, w.size() - 5)) & kCodeQualifier)) return true;
    if (w.size() > 4 && w.ends_with("list") && lists_secrets(w.substr(0, w.size() - 4))) return true;  // tokenlist
    if (has_non_ascii(w))
        for (std::string_view c : kChineseSecrets)
            if (w.find(c) != std::string_view::npos) return true;
    if (w.size() > 3 && w.ends_with("id")) {
        const std::string_view head = w.substr(0, w.size() - 2);
        return (roles_of(head) & kIdQualifier) ||
               (head.size() > 3 && head.ends_with("key") && (roles_of(head.substr(0, head.size() - 3)) & kKeyId));
    }
    return false;
}

enum class CharClass { Upper, Lower, Digit, Other };

// A name is read by code point, as the generated runtime reads it with Python's
// string methods (D42): a digit is what str.isdigit() calls one (also ², ٣, ３),
// any other character beyond ASCII belongs to a word as a letter.
CharClass class_of(char32_t c) {
    if (c >= 'A' && c <= 'Z') return CharClass::Upper;
    if (c >= 'a' && c <= 'z') return CharClass::Lower;
    if (c >= '0' && c <= '9') return CharClass::Digit;
    if (c < 0x80) return CharClass::Other;
    return text::is_digit(c) ? CharClass::Digit : CharClass::Lower;
}

// Whether a word of a name is a number (words are split between digits and letters).
bool number_word(std::string_view w) {
    if (w.empty()) return false;
    std::size_t pos = 0;
    return class_of(text::next_code_point(w, pos)) == CharClass::Digit;
}

// The lower-cased words of a name: split at every ASCII character that is not
// a letter or digit, at camelCase (tokenCount, APIKey), and between letters
// and digits. Characters beyond ASCII belong to words.
void split_words(std::string_view name, std::string& lower, std::vector<std::string_view>& words) {
    lower.clear();
    words.clear();
    // Reserved up front, so the views taken below stay valid while it grows.
    lower.reserve(name.size());
    std::size_t start = std::string::npos;
    auto close = [&] {
        if (start != std::string::npos) words.emplace_back(lower.data() + start, lower.size() - start);
        start = std::string::npos;
    };
    CharClass prev = CharClass::Other;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(name, pos);
        const CharClass cls = class_of(c);
        if (cls == CharClass::Other) {
            close();
            prev = cls;
            continue;
        }
        bool boundary = start == std::string::npos;
        if (!boundary) {
            if (cls == CharClass::Upper && prev == CharClass::Lower) boundary = true;
            else if (cls == CharClass::Upper && prev == CharClass::Upper && pos < name.size() &&
                     name[pos] >= 'a' && name[pos] <= 'z')
                boundary = true;  // the K of APIKey
            else if ((cls == CharClass::Digit) != (prev == CharClass::Digit)) boundary = true;
        }
        if (boundary) {
            close();
            start = lower.size();
        }
        if (cls == CharClass::Upper) lower.push_back(static_cast<char>(c - 'A' + 'a'));
        else lower.append(name.substr(at, pos - at));
        prev = cls;
    }
    close();
}

bool is_seq(const Value& v) { return v.is_list() || v.is_tuple(); }

// ---- JWTs ------------------------------------------------------------------------

bool b64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
}

std::optional<std::string> b64url_decode(std::string_view s) {
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : s) {
        buffer = (buffer << 6) | static_cast<unsigned>(b64url_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// The first part of a JWT: base64url of a JSON object.
bool is_json_header(std::string_view part) {
    const std::optional<std::string> decoded = b64url_decode(part);
    if (!decoded) return false;
    const std::size_t first = decoded->find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (*decoded)[first] != '{') return false;
    try {
        return json::loads(*decoded).is_dict();
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t run_end(std::string_view text, std::size_t at) {
    while (at < text.size() && b64url_char(text[at])) ++at;
    return at;
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
int hex_byte(char hi, char lo) { return hex_value(hi) * 16 + hex_value(lo); }

// Whether an escape ends right before `at`: a percent escape (`%3D`, `%22`;
// `%253D` encoded twice), a JSON escape (a backslash and u003d, or n). Its last characters
// are base64url letters, but the escape stands for a delimiter (a form's
// `token%3DeyJ...`, a query's `%22eyJ...%22`), so a token may start after it.
bool escape_before(std::string_view text, std::size_t at) {
    auto hex2 = [&](std::size_t i) { return hex_char(text[i]) && hex_char(text[i + 1]); };
    if (at >= 3 && text[at - 3] == '%' && hex2(at - 2)) return true;
    if (at >= 5 && text.substr(at - 5, 3) == "%25" && hex2(at - 2)) return true;
    if (at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' && hex2(at - 4) && hex2(at - 2)) return true;
    return at >= 2 && text[at - 2] == '\\' && std::string_view("nrtbf").find(text[at - 1]) != std::string_view::npos;
}

// The next JWT at or after `from`, as [begin, end); nullopt when none. Its
// header starts with "{" and then a quote, a blank or "}", so its text starts
// with "ey", "ew" or "e3": every other "e" is passed over at once.
// The next "e" followed by "y", "w" or "3" at or after `from`, or npos: sixteen bytes at a time
// where the machine compares them in one step ("e" is the commonest letter of a text).
static std::size_t next_header_start(std::string_view t, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i e = _mm_set1_epi8('e'), y = _mm_set1_epi8('y'), w = _mm_set1_epi8('w'), three = _mm_set1_epi8('3');
    for (; i + 17 <= t.size(); i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + 1));
        const __m128i seconds = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, y), _mm_cmpeq_epi8(next, w)),
                                             _mm_cmpeq_epi8(next, three));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, e), seconds))))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    for (; i + 1 < t.size(); ++i)
        if (t[i] == 'e' && (t[i + 1] == 'y' || t[i + 1] == 'w' || t[i + 1] == '3')) return i;
    return std::string_view::npos;
}

std::optional<std::pair<std::size_t, std::size_t>> next_jwt(std::string_view text, std::size_t from) {
    while (true) {
        const std::size_t begin = next_header_start(text, from);
        if (begin == std::string_view::npos) return std::nullopt;
        if (begin > 0 && b64url_char(text[begin - 1]) && !escape_before(text, begin)) {
            from = run_end(text, begin);
            continue;
        }
        const std::size_t end1 = run_end(text, begin);
        from = end1;
        if (end1 >= text.size() || text[end1] != '.') continue;
        const std::size_t end2 = run_end(text, end1 + 1);
        if (end2 == end1 + 1 || end2 >= text.size() || text[end2] != '.') continue;
        if (!is_json_header(text.substr(begin, end1 - begin))) continue;
        std::size_t end = run_end(text, end2 + 1);
        // An encrypted token (JWE) has five parts.
        for (int more = 0; more < 2 && end < text.size() && text[end] == '.'; ++more) {
            const std::size_t next = run_end(text, end + 1);
            if (next == end + 1) break;
            end = next;
        }
        return std::make_pair(begin, end);
    }
}

// ---- masking -----------------------------------------------------------------------

// A string leaf under a name that is not secret, read by the one reader of texts. True when it changed.
bool mask_text_in(Value& v) {
    if (!v.is_str()) return false;
    const std::string& text = v.as_str();
    std::string shown = mask_text(text);
    if (shown == text) return false;
    v = Value(std::move(shown));
    return true;
}

// Every leaf of a value under a secret name. Iterative: the depth comes from recorded data.
bool mask_all(Value& root) {
    bool changed = false;
    for_each_leaf(root, [&](Value& leaf) {
        if (!worth_masking(leaf)) return;
        note_masked_value(leaf);
        leaf = Value(std::string(kMasked));
        changed = true;
    });
    return changed;
}

// A header or query value: each element of a list is masked on its own.
Value masked_item(const Value& v) {
    if (is_seq(v)) {
        List out;
        out.reserve(v.as_list().size());
        for (const Value& item : v.as_list()) out.push_back(masked_item(item));
        return v.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    if (!worth_masking(v)) return v;
    note_masked_value(v);
    return Value(std::string(kMasked));
}

// A value under a name that is not secret: a URL-like text as a URL, JWTs in any text.
Value masked_plain(const Value& v) {
    if (is_seq(v)) {
        List out;
        out.reserve(v.as_list().size());
        for (const Value& item : v.as_list()) out.push_back(masked_plain(item));
        return v.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    if (!v.is_str()) return v;
    std::string shown = mask_plain(v.as_str());
    return shown == v.as_str() ? v : Value(std::move(shown));
}

// A map, or a list of (name, value) pairs, with the values of secret names
// masked (names judged in their role: query names as fields, header names as
// headers); anything else as it is.
Value masked_pairs_value(const Value& pairs, NameRole role) {
    if (pairs.is_dict()) {
        Dict out;
        out.reserve(pairs.as_dict().size());
        for (const auto& [k, v] : pairs.as_dict())
            // A name as sent (user%5Bpin%5D, D32); an ordinary value's URLs masked (D33).
            out.set(k, is_secret_sent_name(str(k), role) ? masked_item(v) : masked_plain(v));
        return Value(std::move(out));
    }
    if (is_seq(pairs)) {
        List out;
        out.reserve(pairs.as_list().size());
        for (const Value& item : pairs.as_list()) {
            if (is_seq(item) && item.as_list().size() == 2) {
                const Value& name = item.as_list()[0];
                const Value& value = item.as_list()[1];
                List pair{name, is_secret_sent_name(str(name), role) ? masked_item(value) : masked_plain(value)};
                out.push_back(item.is_tuple() ? Value::tuple(std::move(pair)) : Value(std::move(pair)));
            } else {
                out.push_back(item);
            }
        }
        return pairs.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    return pairs;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The name before a separator, as written in a text body: blanks, quotes and
// the marks of a list item or a flow map around it left out.
std::string_view bare_name(std::string_view name) {
    while (!name.empty() && (is_blank(name.front()) || std::string_view("\"'{[,-").find(name.front()) != std::string_view::npos))
        name.remove_prefix(1);
    while (!name.empty() && (is_blank(name.back()) || name.back() == '"' || name.back() == '\''))
        name.remove_suffix(1);
    return name;
}

std::string percent_decoded(std::string_view text) {
    // Written into a buffer of the text's size (decoding only shortens it): asked for every
    // form value of every body.
    std::string out(text.size(), '\0');
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out[n++] = ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_char(text[i + 1]) && hex_char(text[i + 2])) {
            out[n++] = static_cast<char>(hex_byte(text[i + 1], text[i + 2]));
            i += 2;
        } else {
            out[n++] = c;
        }
    }
    out.resize(n);
    return out;
}

// One `name<sep>value` piece with the value masked when the name is secret.
// A quoted value keeps its quotes and what follows them.
void append_masked_piece(std::string& out, std::string_view piece, std::size_t sep) {
    // A double-quoted name before ":" was judged with its value by quoted_pairs_masked.
    std::string_view raw = piece.substr(0, sep);
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    if (piece[sep] == ':' && raw.ends_with('"')) {
        out.append(piece);
        return;
    }
    std::string decoded;
    std::string_view name = bare_name(piece.substr(0, sep));
    // A form or query name is judged as it was sent (user%5Bpin%5D is user[pin]).
    if (piece[sep] == '=' && name.find_first_of("%+") != std::string_view::npos) {
        decoded = percent_decoded(name);
        name = decoded;
    }
    // Prose lines have colons too: only a short name is taken for one, and no
    // call or block (`login(password: ...`, GraphQL's, judged by mask_bare_pairs: D31).
    if (name.empty() || name.size() > 64 || (piece[sep] == ':' && name.find_first_of("(){}<>") != std::string_view::npos) ||
        !is_secret_sent_name(name)) {
        // A form value can carry encoded text with pairs of its own (data=%7B%22password%22...).
        if (piece[sep] == '=' && piece.find('%', sep) != std::string_view::npos) {
            out.append(piece.substr(0, sep + 1));
            out.append(mask_encoded(piece.substr(sep + 1)));
        } else {
            out.append(piece);
        }
        return;
    }
    std::size_t start = sep + 1;
    while (start < piece.size() && is_blank(piece[start])) ++start;
    std::size_t stop = piece.size();
    while (stop > start && is_blank(piece[stop - 1])) --stop;
    if (start == stop) {
        out.append(piece);
        return;
    }
    const char q = piece[start];
    if (q == '"' || q == '\'') {
        std::size_t close = start + 1;
        while (close < stop && piece[close] != q) close += (q == '"' && piece[close] == '\\') ? 2 : 1;
        if (close < stop) {
            note_masked(piece.substr(start + 1, close - start - 1));
            out.append(piece.substr(0, start + 1));
            out.append(kMasked);
            out.append(piece.substr(close));
            return;
        }
    }
    note_masked(piece.substr(start, stop - start));
    out.append(piece.substr(0, start));
    out.append(kMasked);
    out.append(piece.substr(stop));
}

// ---- quoted names in text bodies ------------------------------------------------
//
// A body the JSON reader refuses still holds JSON when it starts with a
// byte-order mark, has one document a line (JSON Lines), is wrapped in a
// call (JSONP), or was cut short. Every `"name": value` pair of such a text
// is judged where it stands, and the text keeps its own layout: a secret
// text value keeps its quotes, a map or list under a secret name keeps its
// keys and has every leaf masked, as a parsed body's would.

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the quoted text opening at `at` (one past its closing quote).
// A JSON text has no raw line break, so a quote left open ends at the line's
// end (or the text's): one stray quote in prose spoils one line at most.
// `closed` tells whether the closing quote was there, `escaped` whether a backslash stands inside.
std::size_t quoted_end(std::string_view text, std::size_t at, bool& closed, bool& escaped) {
    const char q = text[at];
    escaped = false;
    const std::size_t n = text.size();
    // From one quote, line break or backslash to the next, eight bytes at a time;
    // a backslash passes over the byte after it.
    for (std::size_t i = at + 1;;) {
        const std::size_t j = detail::find_first_of3(text, i, q, '\n', '\\');
        if (j == std::string_view::npos) break;
        if (text[j] == q) {
            closed = true;
            return j + 1;
        }
        if (text[j] == '\n') {
            closed = false;
            return j;
        }
        escaped = true;
        i = j + 2;
        if (i >= n) break;
    }
    closed = false;
    return n;
}
std::size_t quoted_end(std::string_view text, std::size_t at, bool& closed) {
    bool escaped = false;
    return quoted_end(text, at, closed, escaped);
}

std::size_t skip_json_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && json_blank(text[i])) ++i;
    return i;
}

// A bare word with no secret in it: JSON's and Python's null and truth values.
bool blank_literal(std::string_view t) {
    return t == "null" || t == "true" || t == "false" || t == "None" || t == "True" || t == "False";
}

// The quoted text [at, end) as a leaf under a secret name: quotes kept.
void append_masked_quoted(std::string& out, std::string_view text, std::size_t at, std::size_t end, bool closed) {
    const std::size_t inner_end = closed ? end - 1 : end;
    const std::string_view inner = text.substr(at + 1, inner_end - at - 1);
    if (inner.empty() || inner == kMasked) {
        out.append(text.substr(at, end - at));
        return;
    }
    note_masked(inner);
    out.push_back(text[at]);
    out.append(kMasked);
    if (closed) out.push_back(text[at]);
}

constexpr detail::CharSet kScalarStops(",:{}[]\"' \t\r\n");

// A map or list opening at `at`, under a secret name: keys and marks kept,
// every leaf masked. Returns the end; a container cut short runs to the end
// of the text.
std::size_t append_masked_container(std::string& out, std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            ++depth;
            out.push_back(c);
            ++i;
        } else if (c == '}' || c == ']') {
            out.push_back(c);
            ++i;
            if (--depth == 0) return i;
        } else if (c == '"' || c == '\'') {
            bool closed = false;
            const std::size_t end = quoted_end(text, i, closed);
            const std::size_t next = skip_json_blanks(text, end);
            if (next < text.size() && text[next] == ':') out.append(text.substr(i, end - i));  // a key
            else append_masked_quoted(out, text, i, end, closed);
            i = end;
        } else if (kScalarStops(c)) {
            out.push_back(c);
            ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && !kScalarStops(text[end])) ++end;
            const std::string_view word = text.substr(i, end - i);
            const std::size_t next = skip_json_blanks(text, end);
            if (blank_literal(word) || (next < text.size() && text[next] == ':')) {
                out.append(word);  // or a bare key
            } else {
                note_masked(word);
                out.append("\"***\"");
            }
            i = end;
        }
    }
    return i;
}

// The value after a secret name's ":" at `at`; returns its end.
std::size_t append_masked_value(std::string& out, std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '"' || c == '\'') {
        bool closed = false;
        const std::size_t end = quoted_end(text, at, closed);
        append_masked_quoted(out, text, at, end, closed);
        return end;
    }
    if (c == '{' || c == '[') return append_masked_container(out, text, at);
    std::size_t end = at;
    static constexpr detail::CharSet kValueEnds(",}]\r\n");
    while (end < text.size() && !kValueEnds(text[end])) ++end;
    std::size_t stop = end;
    while (stop > at && is_blank(text[stop - 1])) --stop;
    const std::string_view word = text.substr(at, stop - at);
    if (word.empty() || blank_literal(word) || word == kMasked) {
        out.append(word);
    } else {
        note_masked(word);
        out.append("\"***\"");
    }
    out.append(text.substr(stop, end - stop));
    return end;
}

// The name a quoted key stands for: its escapes read as JSON's.
std::string key_name(std::string_view quoted) {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    try {
        const Value v = json::loads(quoted);
        if (v.is_str()) return v.as_str();
    } catch (const std::exception&) {
    }
    return std::string(inner);
}

// A quoted JSON text that holds JSON text: read, masked as a text, and written
// again as JSON writes a text (\u escapes kept when it had them); nullopt when
// nothing in it was secret or it is no JSON text.
std::optional<std::string> masked_json_string(std::string_view quoted) {
    Value v;
    try {
        v = json::loads(quoted);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!v.is_str()) return std::nullopt;
    std::string shown = mask_text(v.as_str());
    if (shown == v.as_str()) return std::nullopt;
    return json::quote(shown, detail::holds_pair_of(quoted, '\\', 'u'));
}

// Whether a quoted text holds another shape: JSON text written into it (`\"`), markup, a call, a
// percent escape or a URL. Read once: every quoted text of a body is asked.
bool holds_other_shape(std::string_view quoted) {
    static constexpr detail::CharSet kMarks("\\<(%:");
    for (std::size_t k = kMarks.find_in(quoted); k != std::string_view::npos; k = kMarks.find_in(quoted, k + 1)) {
        switch (quoted[k]) {
            case '\\':
                if (k + 1 < quoted.size() && quoted[k + 1] == '"') return true;
                break;
            case ':':
                if (quoted.substr(k, 3) == "://") return true;
                break;
            default: return true;
        }
    }
    return false;
}

// Every `"name": value` pair of a text with the values of secret names masked; nullopt when none is.
std::optional<std::string> quoted_pairs_masked(std::string_view text) {
    std::string out;
    std::size_t done = 0;  // text before it is in `out`
    std::size_t i = 0;
    while ((i = detail::find_near(text, '"', i)) != std::string_view::npos) {
        bool closed = false, escaped = false;
        const std::size_t end = quoted_end(text, i, closed, escaped);
        if (!closed) {
            i = end;
            continue;
        }
        const std::size_t colon = skip_json_blanks(text, end);
        if (colon >= text.size() || text[colon] != ':') {
            // A JSON text written into a JSON text ("{\"token\": ...}"), at any depth, or another
            // shape (markup, a GraphQL query, an encoded form, a URL): its pairs are judged too.
            if (holds_other_shape(text.substr(i, end - i))) {
                // A namespace's or a page's URL in an attribute comes back in every body.
                thread_local detail::KeptTexts<std::optional<std::string>> kept;
                if (auto masked = kept.get(text.substr(i, end - i), masked_json_string)) {
                    if (out.empty()) out.reserve(text.size());
                    out.append(text.substr(done, i - done));
                    out.append(*masked);
                    done = end;
                }
            }
            i = end;
            continue;
        }
        // Prose has quotes too: only a short name is taken for one (as by lines).
        // Most keys hold no escape (the search for the closing quote saw none): judged where they stand.
        if (end - i > 66) {
            i = end;
            continue;
        }
        const std::string_view quoted_key(text.data() + i, end - i);
        const std::string_view bare_key(text.data() + i + 1, end - i - 2);
        if (!(escaped ? is_secret_sent_name(key_name(quoted_key)) : is_secret_sent_name(bare_key))) {
            i = end;
            continue;
        }
        const std::size_t value = skip_json_blanks(text, colon + 1);
        if (value >= text.size()) break;
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(done, value - done));
        done = i = append_masked_value(out, text, value);
    }
    if (done == 0) return std::nullopt;
    out.append(text.substr(done));
    return out;
}

// name=value pairs joined by "&", secret values masked (JWTs not yet).
// OAuth's authorization response (the redirect to the client, its query, its fragment or a
// form_post body) carries `code` with the `state` the client sent: a one-time code that logs
// in whoever redeems it first (D52). A `code` without `state` is a business code.
}  // namespace

bool authorization_response(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view pair = text.substr(start, amp - start);
        std::string_view name = pair.substr(0, pair.find('='));
        // The first pair of a query or a fragment written with its address: `/cb?state=...`.
        if (const std::size_t mark = name.find_last_of("?#"); mark != std::string_view::npos) name.remove_prefix(mark + 1);
        if (name.size() <= 13) {
            const std::string lower = text::ascii_lower(name);
            if (lower == "state" || lower == "session_state") return true;
        }
        start = amp + 1;
    }
    return false;
}

namespace {

void append_masked_pairs(std::string& out, std::string_view text) {
    std::size_t start = 0;
    const bool authorization = text.find("code") != std::string_view::npos && authorization_response(text);
    while (true) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) out.append(piece);
        else if (authorization && eq + 1 < piece.size() && eq >= 4 &&
                 text::ascii_lower(piece.substr(eq - 4, 4)) == "code" &&
                 (eq == 4 || piece[eq - 5] == '?' || piece[eq - 5] == '#')) {
            out.append(piece.substr(0, eq + 1));
            out.append(kMasked);
        } else append_masked_piece(out, piece, eq);
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
}

}  // namespace

namespace {

// "v", "v3", "2": a version between a qualifier and its "key" (apiV3Key); bare
// digits only after a qualifier of two letters or more (S3Key is an object's key).
bool version_word(std::string_view w, std::string_view qualifier) {
    const bool v = w.starts_with('v');
    if (v) w.remove_prefix(1);
    if (!v && qualifier.size() < 2) return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool names_token(std::string_view w) { return w == "jwt" || w == "tokens" || w.ends_with("token"); }

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

using Words = std::vector<std::string_view>;

// The rule on a name's words. `loose`: a header or cookie name, where a
// session word or Authorization ends a secret name whatever stands before it.
bool judge_words(Words words, bool loose) {
    // What stands before "with" or "to" names the value (accountIdsWithNewAuth, maxTokensToSample).
    for (std::size_t i = 1; i < words.size(); ++i)
        if (roles_of(words[i]) & kDivides) {
            words.resize(i);
            break;
        }
    // A number at the end is a version or a variant of what the words before it name (CodeVersion1, oAuth2).
    while (words.size() > 1 && number_word(words.back())) words.pop_back();
    const std::size_t n = words.size();
    // isPass, hasPassword, allowCredentials: a yes-or-no or a switch about a secret;
    // tokensPerMinute: a rate.
    if (n > 1 && ((roles_of(words.front()) & kSwitch) ||
                  std::any_of(words.begin(), words.end(), [](std::string_view w) { return roles_of(w) & kRate; })))
        return false;
    // Whether only prefixes stand before words[i]: a sid or a canary is a secret
    // alone (sid, X-Sid, X-OWA-CANARY); after other words it names something
    // else (AccountSid, CallSid, credential_sid, timeBasedCanary), but in a
    // header or cookie name (connect.sid, X-Forwarded-Authorization).
    auto alone_at = [&](std::size_t i) {
        if (loose) return true;
        for (std::size_t j = 0; j < i; ++j)
            if (!(roles_of(words[j]) & kPrefix)) return false;
        return true;
    };
    const std::string_view last = words.back();
    const std::string_view before = n > 1 ? words[n - 2] : std::string_view();
    const unsigned last_roles = roles_of(last);
    const unsigned before_roles = roles_of(before);
    // A secret or a key kept by a service that keeps them is named, not given: the name or ARN of
    // what Secrets Manager keeps (SecretsManagerSecretId, secretManagerStoredPassword), a key of a
    // KMS (gcpKmsEncryptionKey) (D26).
    // The key right after one is its own key, unclear (secretsManagerKey, kmsKey): judged as before.
    const bool ends_in_key = last == "key" || last == "keys";
    for (std::size_t i = 0; i < n; ++i)
        if ((roles_of(words[i]) & kVault) && !(ends_in_key && i + 2 == n) &&
            ((i > 0 && (roles_of(words[i - 1]) & kSecret)) || ends_in_key))
            return false;
    // The whole of a secret under a name about it (issue 64, D24): id_token_hint,
    // authorization_header, resetLink.
    if ((last_roles & kCarries) && names_token(before)) return true;
    if ((before_roles & kWhole) && one_of(last, {"header", "headers", "value", "data", "string", "payload"})) return true;
    // The value of what a secret is about: a key's check value (KeyCheckValue), a policy's; but
    // an authorization's (AuthResponseValue) (D26).
    if (n > 1 && one_of(last, {"value", "values"}) && (before_roles & kAbout) &&
        std::none_of(words.begin(), words.end() - 1, [](std::string_view w) { return roles_of(w) & kWhole; }))
        return false;
    if ((before_roles & kLink) && one_of(last, {"link", "links", "url", "urls", "uri"})) return true;
    if ((before_roles & kPublic) && (last == "key" || last == "keys")) return false;  // tokenSigningPublicKeys
    if (last_roles & kAbout) return (last_roles & kList) && n >= 2 && lists_secrets(before);
    if (has_non_ascii(last))
        for (std::string_view a : kChineseAbout)
            if (last.size() > a.size() && last.ends_with(a)) return false;
    // A count of tokens or a page cursor (max_tokens, input_tokens, next_token, pageToken).
    if ((last == "token" || last == "tokens") && (before_roles & kCounted)) return false;
    // What a key may sign is a key usage (keyCertSign, crlSign; D26).
    if (last_roles & kLastOnly) return !(last == "sign" && (before_roles & kSigner));
    if (last_roles & kAlone) return alone_at(n - 1);
    // A session cookie with a framework's or a vendor's name before it (D23).
    static const std::vector<std::string_view>& tails = *new std::vector<std::string_view>([] {
        std::vector<std::string_view> out;
        for (const Word& e : kWords)
            if (e.roles & kTail) out.push_back(e.text);
        return out;
    }());
    if (loose && std::any_of(tails.begin(), tails.end(), [&](std::string_view e) { return last.ends_with(e); }))
        return true;
    // A cookie that logs a browser in, named by what it does (rememberMe, wordpress_logged_in_...).
    if (loose && std::any_of(words.begin(), words.end(), [](std::string_view w) { return roles_of(w) & kLoose; }))
        return true;
    // A vendor's service key (tencentLbsKey, baiduMapKey; D24).
    if (last == "key" && std::any_of(words.begin(), words.end() - 1, [](std::string_view w) { return roles_of(w) & kVendor; }))
        return true;
    // The id of a credential is a reference to it (credentialId, apiKeyId,
    // D25); a session's id is the session, an access key's id goes with its
    // signatures, and a trust or challenge id skips a login factor.
    if (n > 1 && one_of(last, {"id", "ids", "identifier"})) {
        if (before == "key") return n > 2 && (roles_of(words[n - 3]) & kKeyId);
        if (before_roles & kTrust)
            return std::any_of(words.begin(), words.end() - 2, [](std::string_view w) { return roles_of(w) & kFactor; });
        if (!(before_roles & kIdQualifier)) return false;
    }
    thread_local std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view w = words[i];
        const unsigned roles = roles_of(w);
        const unsigned prev = i > 0 ? roles_of(words[i - 1]) : 0u;
        // A session of something else (flashPromotionSessionId, checkout_session);
        // a header or cookie name ending in one is a login's.
        if ((roles & kIdQualifier) && (prev & kOwner) && !(loose && i + 1 == n)) continue;
        // A switch right before a secret word makes a setting about it
        // (Access-Control-Allow-Credentials), a person before a signature their motto.
        // Tokens counted or handed on wherever they stand (userInputTokenDistribution; D26).
        const bool counted = (w == "token" || w == "tokens") && (prev & kCounted);
        if (!counted && secret_word(w) && !(prev & kSwitch) && !(w == "signature" && (prev & kSigner)))
            return true;
        if (i + 1 < n) {
            const std::string_view next = words[i + 1];
            if (roles & kKeyQualifier) {
                std::size_t j = i + 1;
                // A version (apiV3Key) or an integrity or encryption word (SNwkSIntKey) may stand between.
                while (j + 1 < n && (version_word(words[j], w) || (roles_of(words[j]) & kBetween))) ++j;
                if (words[j] == "key") return true;  // apiKey, apiV3Key
            }
            if ((roles & kIdQualifier) && next == "id") return true;
            if ((roles & kCodeQualifier) && (next == "code" || next == "codes")) return true;
            if ((roles & kTicketQualifier) && (next == "ticket" || next == "tickets")) return true;
            // keyContent, keyMaterial; but a public key's (publicKeyPem).
            if (w == "key" && (roles_of(next) & kKeyPart) && !(prev & kPublic)) return true;
            // Two words that spell a secret word together: passWord, Pass-Word, PassCode.
            if (!secret_word(next)) {
                joined.assign(w);
                joined.append(next);
                if (secret_word(joined)) return true;
            }
        }
    }
    return false;
}

// A name written as one lower-case word, read as its camelCase spelling
// (issue 64, D24): a secret word inside it with a word of its own after it
// (dynsessconf as dyn Sess Conf), or a last-only word after a word of the
// table (apisign as api Sign). Empty when there is no such reading.
Words spelled_apart(std::string_view w) {
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return {};
    static const std::vector<std::string_view>& inner = *new std::vector<std::string_view>([] {
        std::vector<std::string_view> out;
        for (const Word& e : kWords)
            if ((e.roles & (kSecret | kEndsWord)) && !(e.roles & kAlone) && e.text.size() >= 4 &&
                std::all_of(e.text.begin(), e.text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
                out.push_back(e.text);
        // Longest first, as one reading is taken: "session" before "sess".
        std::stable_sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
        return out;
    }());
    for (std::string_view s : inner) {
        for (std::size_t at = w.find(s); at != std::string_view::npos; at = w.find(s, at + 1)) {
            const std::string_view head = w.substr(0, at), rest = w.substr(at + s.size());
            if ((head.empty() || head.size() >= 3) && rest.size() >= 3 &&
                std::string_view("aeiouy").find(rest.front()) == std::string_view::npos &&
                std::none_of(std::begin(kWordEndings), std::end(kWordEndings),
                             [&](std::string_view e) { return rest.starts_with(e); })) {
                Words out;
                if (!head.empty()) out.push_back(head);
                out.push_back(s);
                out.push_back(rest);
                return out;
            }
        }
    }
    for (const Word& e : kWords)
        if ((e.roles & kLastOnly) && w.size() >= e.text.size() + 2 && w.ends_with(e.text)) {
            const std::string_view head = w.substr(0, w.size() - e.text.size());
            if (roles_of(head) != 0) return {head, e.text};
        }
    return {};
}

// The words of a name as the rule reads them: split_words, then OAuth,
// oneTime, twoFactor joined into one word however they are written. The words
// are views of one text without the marks between them, so two neighbours join.
void read_words(std::string_view name, std::string& lower, Words& words) {
    split_words(name, lower, words);
    thread_local std::string pair;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (kept > 0 && words[kept - 1].data() + words[kept - 1].size() == words[i].data()) {
            pair.assign(words[kept - 1]);
            pair.append(words[i]);
            if (roles_of(pair) & kJoinedWord) {
                words[kept - 1] = std::string_view(words[kept - 1].data(), pair.size());
                continue;
            }
        }
        words[kept++] = words[i];
    }
    words.resize(kept);
}

bool judge_name(std::string_view name, bool loose) {
    thread_local std::string lower;
    thread_local Words words;
    read_words(name, lower, words);
    if (words.empty()) return false;
    if (judge_words(words, loose)) return true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        Words apart = spelled_apart(words[i]);
        if (apart.empty()) continue;
        Words read(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
        read.insert(read.end(), apart.begin(), apart.end());
        read.insert(read.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        if (judge_words(std::move(read), loose)) return true;
    }
    return false;
}

}  // namespace

bool is_secret_name(std::string_view name, NameRole role) {
    // Asked for every header of every recorded call and every key of every
    // body a report shows: the same few hundred names come back, so answers
    // are kept per thread, in two bounded generations: a full young table
    // becomes the old one, and a name found there is kept young again. A text
    // read by several passes (a form of 20,000 indexed names) then finds its
    // names again, where emptying one table when full would judge them anew.
    constexpr std::size_t kGeneration = 16384;
    struct Known {
        std::unordered_map<std::string, bool> young, old;
    };
    const bool loose = role != NameRole::Field;
    if (name.size() > 64) return judge_name(name, loose);  // recorded keys can be any size: only short ones are kept
    // In front, the last answers for short names: the keys of one body (id,
    // name, status, ...) are asked again and again.
    constinit thread_local detail::RecentNames<bool> recent;
    const unsigned char role_key = loose ? 1 : 0;
    if (const bool* kept = recent.find(name, role_key)) return *kept;
    thread_local Known known[2];
    thread_local std::string key;
    key.assign(name);
    Known& k = known[loose ? 1 : 0];
    bool secret;
    if (const auto it = k.young.find(key); it != k.young.end()) {
        secret = it->second;
    } else {
        if (const auto old = k.old.find(key); old != k.old.end()) secret = old->second;
        else secret = judge_name(name, loose);
        if (k.young.size() >= kGeneration) {
            k.old = std::move(k.young);
            k.young.clear();
        }
        k.young.emplace(key, secret);
    }
    recent.keep(name, secret, role_key);
    return secret;
}

std::vector<std::string> name_words(std::string_view name) {
    std::string lower;
    Words words;
    read_words(name, lower, words);
    return std::vector<std::string>(words.begin(), words.end());
}

bool worth_masking(const Value& v) {
    if (v.is_none() || v.is_bool()) return false;
    if (v.is_str()) return !v.as_str().empty() && v.as_str() != kMasked;
    return true;
}

bool has_jwt(std::string_view text) {
    if (text.find('.') == std::string_view::npos) return false;
    return next_jwt(text, 0).has_value();
}

std::optional<std::string> jwts_masked(std::string_view text) {
    if (text.find('.') == std::string_view::npos) return std::nullopt;
    auto found = next_jwt(text, 0);
    if (!found) return std::nullopt;
    std::string out;
    std::size_t done = 0;
    do {
        out.append(text.substr(done, found->first - done));
        note_masked(text.substr(found->first, found->second - found->first));
        out.append(kMasked);
        done = found->second;
    } while ((found = next_jwt(text, done)));
    out.append(text.substr(done));
    return out;
}

std::string mask_jwts(std::string_view text) {
    std::optional<std::string> masked = jwts_masked(text);
    return masked ? std::move(*masked) : std::string(text);
}

bool mask_fields(Value& root) {
    bool changed = false;
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* v = stack.back();
        stack.pop_back();
        if (v->is_dict()) {
            Dict& d = v->as_dict_mut();
            // {"name": "DB_PASSWORD", "value": ...}: a pair named by a member (D35).
            bool named_pair = false;
            for (std::size_t i = 0; i < d.size() && !named_pair; ++i) {
                const Value& k = d.items()[i].first;
                const Value& slot = d.value_at(i);
                named_pair = k.is_str() && names_pair_key(k.as_str()) && slot.is_str() && slot.as_str().size() <= 64 &&
                             is_secret_sent_name(slot.as_str());
            }
            // OAuth's authorization response kept as a map (a form post to the client): `code` with
            // `state`, every member a text as a form's are (D52).
            std::size_t code_at = d.size();
            bool state = false, texts = true;
            for (std::size_t i = 0; i < d.size() && texts; ++i) {
                const Value& k = d.items()[i].first;
                texts = k.is_str() && d.value_at(i).is_str();
                if (!texts || k.as_str().size() > 13) continue;
                const std::string lower = text::ascii_lower(k.as_str());
                if (lower == "code") code_at = i;
                else if (lower == "state" || lower == "session_state") state = true;
            }
            if (!texts || !state) code_at = d.size();
            for (std::size_t i = 0; i < d.size(); ++i) {
                Value& slot = d.value_at(i);
                const Value& key = d.items()[i].first;
                // A key as sent (pass&#119;ord, user%5Bpin%5D) is judged decoded (D40).
                const bool secret_key = key.is_str() ? is_secret_sent_name(key.as_str()) : is_secret_name(str(key));
                if (secret_key || i == code_at || (named_pair && key.is_str() && holds_pair_value_key(key.as_str())))
                    changed = mask_all(slot) || changed;
                else if (slot.is_dict() || is_seq(slot)) stack.push_back(&slot);
                else changed = mask_text_in(slot) || changed;
            }
        } else if (is_seq(*v)) {
            for (Value& item : v->as_list_mut()) {
                if (item.is_dict() || is_seq(item)) stack.push_back(&item);
                else changed = mask_text_in(item) || changed;
            }
        } else {
            changed = mask_text_in(*v) || changed;
        }
    }
    return changed;
}


std::string mask_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_masked_pairs(out, text);
    if (std::optional<std::string> masked = jwts_masked(out)) return std::move(*masked);
    return out;
}

namespace {

// Where the blank line after a part's headers starts and where the part's text starts.
std::optional<std::pair<std::size_t, std::size_t>> part_head_end(std::string_view text, std::size_t from) {
    const std::size_t crlf = text.find("\r\n\r\n", from);
    const std::size_t lf = text.find("\n\n", from);
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
    if (crlf < lf) return std::make_pair(crlf, crlf + 4);
    return std::make_pair(lf, lf + 2);
}

// The name="..." of a part's Content-Disposition header (not its filename).
std::string part_name(std::string_view headers) {
    const std::string lower = text::ascii_lower(headers);
    std::size_t at = 0;
    while ((at = lower.find("name=", at)) != std::string::npos) {
        const char before = at > 0 ? lower[at - 1] : ';';
        at += 5;
        if (before != ';' && before != ' ' && before != '\t') continue;  // filename=
        if (at < headers.size() && headers[at] == '"') {
            const std::size_t close = headers.find('"', at + 1);
            if (close == std::string_view::npos) return "";
            return std::string(headers.substr(at + 1, close - at - 1));
        }
        const std::size_t stop = headers.find_first_of(";\r\n", at);
        return std::string(headers.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
    }
    // A name in another encoding (RFC 2231: name*=UTF-8''pass%77ord), judged decoded.
    for (at = lower.find("name*="); at != std::string::npos; at = lower.find("name*=", at + 6)) {
        const char before = at > 0 ? lower[at - 1] : ';';
        if (before != ';' && before != ' ' && before != '\t') continue;
        const std::size_t stop = std::min(headers.find_first_of(";\r\n", at), headers.size());
        std::string_view value = headers.substr(at + 6, stop - at - 6);
        if (const std::size_t lang = value.find("''"); lang != std::string_view::npos) value.remove_prefix(lang + 2);
        return percent_decoded(value);
    }
    return "";
}

// The next line at or after `from` that starts with `delim`, or npos.
std::size_t next_delimiter(std::string_view text, std::string_view delim, std::size_t from) {
    std::size_t at = from;
    while ((at = text.find(delim, at)) != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n') return at;
        ++at;
    }
    return at;
}

}  // namespace

std::optional<std::string> mask_multipart(std::string_view text) {
    // Parts hold parts two levels deep at most (mixed inside form-data); deeper
    // ones are read as text, so nesting never costs the text once per level.
    thread_local int depth = 0;
    if (depth >= 3) return std::nullopt;
    struct Level {
        Level() { ++depth; }
        ~Level() { --depth; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
    } const level;
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    if (text.substr(start, 2) != "--") return std::nullopt;
    const std::size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view delim = text.substr(start, eol - start);
    if (delim.ends_with('\r')) delim.remove_suffix(1);
    // A boundary is at most 70 characters (RFC 2046), without blanks; a part has a Content-Disposition.
    if (delim.size() < 3 || delim.size() > 72 || delim.find_first_of(" \t") != std::string_view::npos ||
        text::ascii_lower(text.substr(eol, 4096)).find("content-disposition") == std::string::npos)
        return std::nullopt;
    std::string out(text.substr(0, eol + 1));
    std::size_t pos = eol + 1;
    while (pos < text.size()) {
        // One part: up to the next boundary line, its headers up to the first blank line.
        const std::size_t next = next_delimiter(text, delim, pos);
        const std::string_view part = text.substr(pos, (next == std::string_view::npos ? text.size() : next) - pos);
        if (const auto head = part_head_end(part, 0)) {
            // The line break before a boundary belongs to the boundary.
            std::size_t body_end = part.size();
            if (body_end > head->second && part[body_end - 1] == '\n') --body_end;
            if (body_end > head->second && part[body_end - 1] == '\r') --body_end;
            const std::string_view body = part.substr(head->second, body_end - head->second);
            // A part's headers keep their layout; a URL in them (a file name) is masked as a request line is.
            const std::string_view head_text = part.substr(0, head->second);
            if (may_hold_url(head_text)) out.append(mask_urls(head_text));
            else out.append(head_text);
            const std::string name = part_name(part.substr(0, head->first));
            if (!body.empty() && !name.empty() && name.size() <= 64 && is_secret_sent_name(name)) {
                note_masked(body);
                out.append(kMasked);
            } else {
                out.append(mask_text(body));
            }
            out.append(part.substr(body_end));
        } else {
            out.append(part);  // no part here: left as it is
        }
        if (next == std::string_view::npos) break;
        const std::size_t line_end = text.find('\n', next);
        pos = line_end == std::string_view::npos ? text.size() : line_end + 1;
        out.append(text.substr(next, pos - next));
        if (text.substr(next + delim.size(), 2) == "--") {  // the closing boundary, then the epilogue
            out.append(text.substr(pos));
            break;
        }
    }
    return out;
}

namespace {

// Levels of encoding read inside one another. Real values are encoded three
// times at most; each level is a decoding of the whole value, so a value
// encoded again and again (`%252525...`) would cost its length once per
// level: past the last level read, a value that still decodes to other text
// is masked whole, as nothing cheap tells what it holds.
constexpr int kEncodedLevels = 6;
thread_local int encoded_depth = 0;

struct EncodedLevel {
    EncodedLevel() { ++encoded_depth; }
    ~EncodedLevel() { --encoded_depth; }
    EncodedLevel(const EncodedLevel&) = delete;
    EncodedLevel& operator=(const EncodedLevel&) = delete;
};

}  // namespace

std::string mask_encoded(std::string_view value) {
    if (value.find('%') == std::string_view::npos) return std::string(value);
    const std::string decoded = percent_decoded(value);
    if (encoded_depth >= kEncodedLevels) return decoded == value ? std::string(value) : std::string(kMasked);
    const EncodedLevel level;
    // JSON is judged pair by pair (mask_text); any other text as a body, line by line.
    const std::size_t first = decoded.find_first_not_of(" \t\r\n");
    const bool json_like = first != std::string::npos && (decoded[first] == '{' || decoded[first] == '[');
    std::string shown = json_like ? mask_text(decoded) : mask_text(decoded);
    // Encoded twice (%257B): decoding shortens the text, so this ends.
    if (shown == decoded && decoded.size() < value.size()) shown = mask_encoded(decoded);
    if (shown == decoded) return std::string(value);
    // Encoded again as it came: the bytes it encoded, "+" for a blank when it used one, its hex case.
    bool encoded[256] = {};
    bool lower_hex = false;
    for (std::size_t i = 0; i + 2 < value.size(); ++i)
        if (value[i] == '%' && hex_char(value[i + 1]) && hex_char(value[i + 2])) {
            encoded[hex_byte(value[i + 1], value[i + 2])] = true;
            lower_hex = lower_hex || (value[i + 1] >= 'a' && value[i + 1] <= 'f') || (value[i + 2] >= 'a' && value[i + 2] <= 'f');
        }
    const bool plus = value.find('+') != std::string_view::npos;
    const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out(shown.size() * 3, '\0');
    std::size_t n = 0;
    for (char ch : shown) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && plus) {
            out[n++] = '+';
        } else if ((encoded[c] && c != '*') || c == '%' || (c == '+' && plus) || c == '&' || c == '=') {
            out[n++] = '%';
            out[n++] = digits[c >> 4];
            out[n++] = digits[c & 15];
        } else {
            out[n++] = ch;
        }
    }
    out.resize(n);
    return out;
}

std::string mask_body_text(std::string_view text) {
    Value parsed;
    try {
        parsed = json::loads(text);
    } catch (const Error&) {
        return mask_text(text);
    }
    if (!mask_fields(parsed)) return std::string(text);
    json::DumpOptions o;
    o.ensure_ascii = false;
    o.default_str = true;
    return json::dumps(parsed, o);
}

namespace {

// "#..." of a URL: a fragment of pairs (OAuth's implicit grant answers
// `#access_token=...&state=...`) has the values of secret names masked.
void append_fragment(std::string& out, std::string_view hash) {
    if (hash.find('=') == std::string_view::npos) {
        out.append(hash);
        return;
    }
    out.push_back('#');
    append_masked_pairs(out, hash.substr(1));
}

}  // namespace

std::string mask_url(std::string_view url) {
    // A session id written into the path (`;jsessionid=...`) is masked too.
    const std::string params = url.find(';') == std::string_view::npos ? std::string() : mask_secret_path_params(url);
    if (!params.empty()) url = params;
    std::string out;
    out.reserve(url.size());
    // user:password@ of the authority.
    std::size_t rest = 0;
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
        const std::size_t auth = sep + 3;
        std::size_t end = url.find_first_of("/?#", auth);
        if (end == std::string_view::npos) end = url.size();
        const std::size_t at = url.substr(auth, end - auth).rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view info = url.substr(auth, at);
            const std::size_t colon = info.find(':');
            if (colon != std::string_view::npos && colon + 1 < info.size()) {
                note_masked(info.substr(colon + 1));
                out.append(url.substr(0, auth + colon + 1));
                out.append(kMasked);
                rest = auth + at;
            }
        }
    }
    const std::size_t q = url.find('?', rest);
    if (q == std::string_view::npos) {
        const std::size_t hash = url.find('#', rest);
        out.append(url.substr(rest, hash == std::string_view::npos ? std::string_view::npos : hash - rest));
        if (hash != std::string_view::npos) append_fragment(out, url.substr(hash));
    } else {
        const std::size_t hash = url.find('#', q);
        out.append(url.substr(rest, q + 1 - rest));
        append_masked_pairs(out, url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
        if (hash != std::string_view::npos) append_fragment(out, url.substr(hash));
    }
    if (std::optional<std::string> masked = jwts_masked(out)) return std::move(*masked);
    return out;
}

namespace {

// A header or query value after its leading path: URLs anywhere in it (a
// Referer, Link's `<...>`, Refresh's `url=`, a redirect_uri), relative ones
// after "<" or "url=", and the shapes a text may hide (D32).
std::string mask_plain_rest(std::string_view value) {
    if (!may_hold_pairs(value) && !has_jwt(value)) return std::string(value);
    std::string out;
    std::size_t done = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::size_t at = std::string_view::npos;
        if (value[i] == '<' && i + 1 < value.size() && value[i + 1] == '/') at = i + 1;
        else if (value[i] == '=' && i >= 3 && text::ascii_lower(value.substr(i - 3, 3)) == "url" &&
                 i + 1 < value.size() && value[i + 1] == '/')
            at = i + 1;
        if (at == std::string_view::npos) continue;
        std::size_t end = at;
        while (end < value.size() && std::string_view(" \t>\"'").find(value[end]) == std::string_view::npos) ++end;
        out.append(value.substr(done, at - done));
        out.append(mask_url(value.substr(at, end - at)));
        done = i = end;
    }
    out.append(value.substr(done));
    return mask_text(out);
}

}  // namespace

namespace {

std::string mask_plain_read(std::string_view value) {
    if (value.starts_with("/")) {
        // A path (Location: /app;jsessionid=...?next=...): the URL up to its first blank.
        const std::size_t blank = value.find_first_of(" \t");
        std::string out = mask_url(value.substr(0, blank));
        if (blank != std::string_view::npos) out += mask_plain_rest(value.substr(blank));
        return out;
    }
    return mask_plain_rest(value);
}

}  // namespace

std::string mask_plain(std::string_view value) {
    // Asked for every header of every call a report or a link view shows: the
    // same values come back (User-Agent, Accept, a content type), so the short
    // ones are kept per thread, as is_secret_name keeps names (a bounded table,
    // emptied when full).
    constexpr std::size_t kLongest = 256, kEntries = 4096;
    if (value.size() > kLongest) return mask_plain_read(value);
    thread_local std::unordered_map<std::string, std::string> known;
    thread_local std::string key;
    key.assign(value);
    // A value the gate changed is read again while a run learns what it masks (D55).
    if (const auto it = known.find(key); it != known.end() && (!learning() || it->second == key)) return it->second;
    std::string shown = mask_plain_read(value);
    if (known.size() >= kEntries) known.clear();
    known.insert_or_assign(key, shown);
    return shown;
}

Value masked_query(const Value& query) {
    if (query.is_str()) return Value(mask_pairs(query.as_str()));
    return masked_pairs_value(query, NameRole::Field);
}

Value masked_headers(const Value& headers) { return masked_pairs_value(headers, NameRole::Header); }

Value masked_call(const Value& call) {
    if (!call.is_dict()) return call;
    Value out = call;
    Dict& d = out.as_dict_mut();
    for (const char* key : {"request_headers", "response_headers"})
        if (Value* v = d.find_mut(key)) *v = masked_headers(*v);
    if (Value* v = d.find_mut("query_params")) *v = masked_query(*v);
    for (const char* key : {"request_body", "response_body"})
        if (Value* v = d.find_mut(key)) {
            if (v->is_str()) *v = Value(mask_body_text(v->as_str()));
            else mask_fields(*v);
        }
    for (const char* key : {"request_body_text", "response_body_text"})
        if (Value* v = d.find_mut(key); v && v->is_str() && !v->as_str().empty())
            *v = Value(mask_body_text(v->as_str()));
    // A token can stand in the path itself (/reset/eyJ...).
    for (const char* key : {"path", "url"})
        if (Value* v = d.find_mut(key); v && v->is_str()) *v = Value(mask_url(v->as_str()));
    return out;
}

std::string shown_part(std::string_view value) {
    if (value.empty()) return "";
    note_masked(value);
    auto tail = [](std::string_view v) {
        const std::size_t n = text::length(v);
        if (n < 16) return std::string(kMasked);
        std::size_t pos = 0;
        for (std::size_t skipped = 0; skipped < n - 4; ++skipped) text::next_code_point(v, pos);
        return std::string(kMasked) + std::string(v.substr(pos));
    };
    // An authorization scheme word is no secret; a Basic credential is only
    // base64 of "user:password", so any of its text gives part of it away.
    const std::vector<std::string> parts = text::split_whitespace(value, 1);
    if (parts.size() == 2) {
        const std::string scheme = text::ascii_lower(parts[0]);
        if (scheme == "basic") return parts[0] + " " + std::string(kMasked);
        for (std::string_view known : {"bearer", "token", "jwt", "digest", "negotiate", "ntlm", "mac", "hmac"})
            if (scheme == known) return parts[0] + " " + tail(parts[1]);
    }
    return tail(value);
}

namespace detail {

std::size_t append_masked_json_value(std::string& out, std::string_view text, std::size_t at) {
    return append_masked_value(out, text, at);
}

std::string percent_decoded_text(std::string_view text) { return percent_decoded(text); }

std::optional<std::string> quoted_pairs_masked(std::string_view text) { return secrets::quoted_pairs_masked(text); }

}  // namespace detail

}  // namespace zorvat::secrets
