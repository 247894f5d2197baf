#include "zorvat/base/secret_shapes.hpp"

#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace std::string_view_literals;

namespace zorvat::secrets {

namespace {

constexpr std::size_t kMaxName = 64;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_escape(std::string_view t) {
    for (std::size_t i = t.find('%'); i != std::string_view::npos && i + 2 < t.size(); i = t.find('%', i + 1))
        if (hex(t[i + 1]) && hex(t[i + 2])) return true;
    return false;
}

bool secret(std::string_view name) { return !name.empty() && name.size() <= kMaxName && is_secret_sent_name(name); }

// A short list of lower-case words asked about for every key of every text:
// the length and last letter of each word are noted when compiled, so that
// most names are answered by one bit.
template <std::size_t N>
class WordList {
public:
    constexpr explicit WordList(const std::array<std::string_view, N>& words) : words_(words) {
        for (const std::string_view w : words)
            if (w.size() < ends_.size() && w.back() >= 'a' && w.back() <= 'z')
                ends_[w.size()] |= std::uint32_t{1} << (w.back() - 'a');
    }
    bool contains(std::string_view word) const {
        if (word.empty() || word.size() >= ends_.size() || word.back() < 'a' || word.back() > 'z' ||
            !((ends_[word.size()] >> (word.back() - 'a')) & 1))
            return false;
        for (const std::string_view w : words_)
            if (w == word) return true;
        return false;
    }

private:
    std::array<std::string_view, N> words_;
    std::array<std::uint32_t, 24> ends_{};
};

// ---- markup -----------------------------------------------------------------------

// Attributes and child elements that name a pair, and those that hold its value.
constexpr WordList kNamesPair{std::array{"name"sv, "key"sv, "property"sv, "param"sv, "parameter"sv, "field"sv,
                                         "attribute"sv, "var"sv, "variable"sv, "setting"sv, "option"sv, "header"sv,
                                         "paramname"sv, "parametername"sv, "fieldname"sv, "keyname"sv,
                                         "propertyname"sv, "attributename"sv}};
constexpr WordList kHoldsValue{std::array{"value"sv, "val"sv, "content"sv, "data"sv, "paramvalue"sv,
                                          "parametervalue"sv, "fieldvalue"sv, "propertyvalue"sv,
                                          "attributevalue"sv}};
// The same in a map's keys, which also name them so (CloudFormation's ParameterKey, HeaderName).
constexpr WordList kNamesPairKey{std::array{"parameterkey"sv, "headername"sv, "optionname"sv, "settingname"sv,
                                            "variablename"sv}};
constexpr WordList kHoldsValueKey{std::array{"headervalue"sv, "optionvalue"sv, "settingvalue"sv, "variablevalue"sv}};
// HTML elements that never close.
constexpr WordList kVoidElements{std::array{"area"sv, "base"sv, "br"sv, "col"sv, "embed"sv, "hr"sv, "img"sv,
                                            "input"sv, "link"sv, "meta"sv, "param"sv, "source"sv, "track"sv,
                                            "wbr"sv, "keygen"sv}};
bool names_pair(std::string_view lower) { return kNamesPair.contains(lower); }
bool holds_value(std::string_view lower) { return kHoldsValue.contains(lower); }
bool void_element(std::string_view lower) { return kVoidElements.contains(lower); }

bool xml_name_start(char c) { return alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
// A table: asked for every character of every tag.
constexpr std::array<bool, 256> kXmlNameChars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80 ||
                                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    return t;
}();
bool xml_name_char(char c) { return kXmlNameChars[static_cast<unsigned char>(c)]; }
// Where the name from `p` ends: sixteen bytes at a time, as names with a prefix
// (`soapenv:Envelope`, `wsse:BinarySecurityToken`) run to a dozen bytes and more.
std::size_t xml_name_end(std::string_view t, std::size_t p) {
#if defined(__SSE2__)
    const __m128i case_bit = _mm_set1_epi8(0x20), before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
    // "-", ".", the digits and ":" stand together, with "/" among them.
    const __m128i before_dash = _mm_set1_epi8('-' - 1), after_colon = _mm_set1_epi8(':' + 1);
    const __m128i slash = _mm_set1_epi8('/'), underscore = _mm_set1_epi8('_'), zero = _mm_setzero_si128();
    for (; p + 16 <= t.size(); p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
        const __m128i folded = _mm_or_si128(b, case_bit);
        __m128i in = _mm_and_si128(_mm_cmpgt_epi8(folded, before_a), _mm_cmplt_epi8(folded, after_z));
        in = _mm_or_si128(in, _mm_cmplt_epi8(b, zero));  // from 0x80 on
        in = _mm_or_si128(in, _mm_andnot_si128(_mm_cmpeq_epi8(b, slash),
                                               _mm_and_si128(_mm_cmpgt_epi8(b, before_dash), _mm_cmplt_epi8(b, after_colon))));
        in = _mm_or_si128(in, _mm_cmpeq_epi8(b, underscore));
        if (const unsigned out = ~static_cast<unsigned>(_mm_movemask_epi8(in)) & 0xFFFFu)
            return p + static_cast<std::size_t>(std::countr_zero(out));
    }
#endif
    while (p < t.size() && xml_name_char(t[p])) ++p;
    return p;
}
// Names compared byte for byte, for every tag: inlined, and up to 32 bytes in two
// overlapping reads (a prefixed name often runs past 16).
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    auto same = [&]<typename Word>(std::size_t at) {
        Word x, y;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        return x == y;
    };
#if defined(__SSE2__)
    if (n >= 16 && n <= 32) {
        auto same16 = [&](std::size_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
        };
        return same16(0) && same16(n - 16);
    }
#endif
    if (n > 16) return a == b;
    if (n >= 8) return same.template operator()<std::uint64_t>(0) && same.template operator()<std::uint64_t>(n - 8);
    if (n >= 4) return same.template operator()<std::uint32_t>(0) && same.template operator()<std::uint32_t>(n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// Where an attribute's name ends: a blank, "=", the tag's end, a quote, a "<".
constexpr detail::CharSet kAttrNameEnds(" \t\r\n=>/\"'<");

std::string_view local_part(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct Attr {
    std::string_view name;
    std::size_t value_begin = 0, value_end = 0;  // inside the quotes
    unsigned mark = 0;  // what its name is (markup_name), filled in by the reader
};

struct StartTag {
    std::string_view name;
    std::vector<Attr> attrs;
    std::size_t end = 0;  // past ">"
    bool self_closing = false;
    // A word with no "=value" (`<x.Y object at 0x7f..>`): XML has no such attribute, and the
    // HTML elements that have them are never named by a secret word. A Python repr, not markup.
    bool bare_word = false;
};

// Attribute starts from which no start tag can end: whatever tag they stand in
// fails from there, as the read from an attribute on depends on its position
// only. A "<" inside the attributes of a tag that failed (`<a x=<a x=<a x=...`)
// reads the same attributes again; the second read stops where the first
// failed, so every text costs its length once (the masking is linear).
struct DeadEnds {
    std::vector<bool> at;
    bool has(std::size_t p) const { return p < at.size() && at[p]; }
    void add(const std::vector<std::size_t>& starts, std::size_t size) {
        if (at.empty()) at.resize(size + 1);
        for (std::size_t p : starts) at[p] = true;
    }
};

// The start tag opening at `at` ("<" and a name) into `tag`; false when it is
// none (a "<" of prose or code, a tag cut short). `tag` and `visited` are the
// caller's, reused from tag to tag: a body holds thousands of tags.
bool start_tag(std::string_view t, std::size_t at, DeadEnds& dead, StartTag& tag, std::vector<std::size_t>& visited) {
    std::size_t p = at + 1;
    if (p >= t.size() || !xml_name_start(t[p])) return false;
    tag.attrs.clear();
    tag.end = 0;
    tag.self_closing = tag.bare_word = false;
    const std::size_t name_at = p;
    p = xml_name_end(t, p);
    tag.name = std::string_view(t.data() + name_at, p - name_at);
    if (p < t.size() && t[p] == '>') {  // most tags hold no attribute
        tag.end = p + 1;
        return true;
    }
    visited.clear();  // attribute starts read on the way
    auto fail = [&]() {
        dead.add(visited, t.size());
        return false;
    };
    while (true) {
        const std::size_t before = p;
        while (p < t.size() && blank(t[p])) ++p;
        if (p >= t.size()) return fail();
        if (p > before && dead.has(p)) return fail();
        if (p > before) visited.push_back(p);
        if (t[p] == '>') {
            tag.end = p + 1;
            return true;
        }
        if (t[p] == '/' && p + 1 < t.size() && t[p + 1] == '>') {
            tag.end = p + 2;
            tag.self_closing = true;
            return true;
        }
        if (p == before) return fail();  // an attribute needs a blank before it
        Attr a;
        const std::size_t attr_at = p;
        while (p < t.size() && !kAttrNameEnds(t[p])) ++p;
        if (p == attr_at) return fail();
        a.name = std::string_view(t.data() + attr_at, p - attr_at);
        std::size_t q = p;
        while (q < t.size() && blank(t[q])) ++q;
        if (q < t.size() && t[q] == '=') {
            ++q;
            while (q < t.size() && blank(t[q])) ++q;
            if (q >= t.size()) return fail();
            if (t[q] == '"' || t[q] == '\'') {
                const std::size_t close = detail::find_near(t, t[q], q + 1);
                if (close == std::string_view::npos) return fail();
                a.value_begin = q + 1;
                a.value_end = close;
                p = close + 1;
            } else {
                a.value_begin = q;
                while (q < t.size() && !blank(t[q]) && t[q] != '>') ++q;
                a.value_end = q;
                p = q;
            }
        } else {
            a.value_begin = a.value_end = p;
            tag.bare_word = true;
        }
        tag.attrs.push_back(a);
    }
}

struct Frame {
    std::string_view name;  // as written (prefix kept), compared without ASCII case
    bool masked = false;
    bool name_element = false;  // <name>, <key>: its text may name the pair
    bool value_next = false;    // a child naming a secret was closed: the next value child is masked
    // Never closed in the text: it ends with its line. Asked only where a line ends in its
    // text (-1 until then), as most bodies are one line or close every element.
    signed char to_line_end = -1;
    std::size_t end = 0;  // past its start tag
};

// A text as it stands but for the spans shown as kMasked: copied only where a
// span is replaced and at its end, as most of a body is kept as it is.
class MaskedCopy {
public:
    explicit MaskedCopy(std::string_view t) : t_(t) {}
    // The text's [b, e) shown as kMasked; spans come in the text's order.
    void replace(std::size_t b, std::size_t e) {
        if (out_.empty()) out_.reserve(t_.size());
        out_.append(t_.data() + done_, b - done_);
        out_.append(kMasked);
        done_ = e;
    }
    std::string finish() && {
        if (out_.empty()) return std::string(t_);
        out_.append(t_.data() + done_, t_.size() - done_);
        return std::move(out_);
    }

private:
    std::string_view t_;
    std::string out_;
    std::size_t done_ = 0;
};

// Masks the text leaf [b, e) between tags, its blanks kept.
void mask_leaf(MaskedCopy& out, std::string_view t, std::size_t b, std::size_t e) {
    while (b < e && blank(t[b])) ++b;
    while (e > b && blank(t[e - 1])) --e;
    if (b == e || t.substr(b, e - b) == kMasked) return;
    note_masked(t.substr(b, e - b));
    out.replace(b, e);
}


// ---- bare names ---------------------------------------------------------------------

bool ident_start(char c) { return alpha(c) || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || digit(c); }

// The end of a quoted value at `at` (its quote, or a backslash and its quote
// inside an encoded text); npos when it does not close on its line.
std::size_t quoted_value_end(std::string_view t, std::size_t at) {
    // A GraphQL block string, as it stands or inside an encoded text.
    for (std::string_view block : {std::string_view("\"\"\""), std::string_view("\\\"\\\"\\\"")})
        if (t.substr(at, block.size()) == block) {
            const std::size_t close = t.find(block, at + block.size());
            return close == std::string_view::npos ? close : close + block.size();
        }
    return detail::quoted_end(t, at);
}

// The value of a secret bare name at `at`, masked; returns where the text goes on.
std::size_t put_bare_value(std::string& out, std::string_view t, std::size_t at) {
    const char c = t[at];
    const bool escaped = c == '\\' && at + 1 < t.size() && (t[at + 1] == '"' || t[at + 1] == '\'');
    if (c == '"' || c == '\'' || escaped) {
        const std::size_t open = t.substr(at, 3) == "\"\"\"" ? 3 : t.substr(at, 6) == "\\\"\\\"\\\"" ? 6 : escaped ? 2 : 1;
        const std::size_t end = quoted_value_end(t, at);
        if (end == std::string_view::npos) {  // cut short: nothing of it is shown
            std::size_t stop = t.find('\n', at);
            if (stop == std::string_view::npos) stop = t.size();
            note_masked(t.substr(at + open, stop - at - open));
            out.append(t.substr(at, open));
            out.append(kMasked);
            return stop;
        }
        if (end - at == 2 * open || t.substr(at + open, end - at - 2 * open) == kMasked) {
            out.append(t.substr(at, end - at));
            return end;
        }
        note_masked(t.substr(at + open, end - at - 2 * open));
        out.append(t.substr(at, open));
        out.append(kMasked);
        out.append(t.substr(end - open, open));
        return end;
    }
    if (c == '{' || c == '[') return detail::append_masked_json_value(out, t, at);
    std::size_t end = at;
    static constexpr detail::CharSet kEnds(",)}] \t\r\n");
    while (end < t.size() && !kEnds(t[end])) ++end;
    const std::string_view word = t.substr(at, end - at);
    std::size_t next = end;
    while (next < t.size() && (t[next] == ' ' || t[next] == '\t')) ++next;
    // A variable, a literal without a secret, or the field an alias names.
    if (word.empty() || word.front() == '$' || word == kMasked || word == "\"***\"" || word == "null" ||
        word == "true" || word == "false" || word == "None" || word == "True" || word == "False" ||
        (next < t.size() && t[next] == '(')) {
        out.append(word);
        return end;
    }
    note_masked(word);
    out.append("\"***\"");
    return end;
}

// ---- pairs in prose ------------------------------------------------------------------

bool pair_name_start(char c) { return alpha(c) || digit(c) || c == '_'; }
// A table: the name before every "=" of a text is read back byte by byte.
constexpr detail::CharSet kPairNameChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.[]%");
bool pair_name_char(char c) { return kPairNameChars(c); }
bool plain_value(std::string_view v) {
    return v.empty() || v == kMasked || v == "true" || v == "false" || v == "null" || v == "True" ||
           v == "False" || v == "None";
}

// ---- URLs -------------------------------------------------------------------------

// A table: every byte of every URL is asked.
constexpr detail::CharSet kUrlStops(" \t\r\n\"'<>`\\{}|^\f\v");
bool url_stop(char c) { return kUrlStops(c); }

// ---- credentials by their value's shape ----------------------------------------------

// A table: the credential pass asks it for every character of every text.
constexpr std::array<bool, 256> kB64Chars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                         c == '+' || c == '/' || c == '-' || c == '_';
    return t;
}();
bool b64_char(char c) { return kB64Chars[static_cast<unsigned char>(c)]; }

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' || c == '-' ? 62 : 63;
}

// Base64 in either alphabet, its padding left out; nullopt when it is not
// whole bytes of UTF-8 text without control characters (but blanks).
std::optional<std::string> b64_text(std::string_view run) {
    if (run.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(run.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : run) {
        buffer = (buffer << 6) | static_cast<unsigned>(b64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            const auto byte = static_cast<unsigned char>((buffer >> bits) & 0xFF);
            if (byte < 0x20 && !blank(static_cast<char>(byte))) return std::nullopt;
            out.push_back(static_cast<char>(byte));
        }
    }
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Whether a base64 run holds a credential: JSON or form text (Docker's
// X-Registry-Auth, a `state` or `data` value) whose inside the one rule masks.
// Its first four letters tell whether it may: text opening as JSON or as a name.
bool b64_may_hold_secret(std::string_view run) {
    if (run.size() < 16) return false;
    // Its first byte, from the first two letters: most runs (a name, a digest, a signature) are
    // turned away by it before anything is decoded.
    const auto first = static_cast<char>(((b64_value(run[0]) << 2) | (b64_value(run[1]) >> 4)) & 0xFF);
    if (first != '{' && first != '[' && first != '_' && !alpha(first)) return false;
    // JSON opens with "{" or "[" (eyJ, ey, W3, ...): the first bytes tell before the rest is decoded.
    const std::optional<std::string> head = b64_text(run.substr(0, 4));
    if (!head || head->empty()) return false;
    return head->front() == '{' || head->front() == '[' || alpha(head->front()) || head->front() == '_';
}

bool b64_holds_secret(std::string_view run) {
    if (!b64_may_hold_secret(run)) return false;
    const std::optional<std::string> head = b64_text(run.substr(0, 4));
    const bool json_like = head->front() == '{' || head->front() == '[';
    const std::optional<std::string> decoded = b64_text(run);
    if (!decoded) return false;
    if (json_like) return mask_text(*decoded) != *decoded;
    // Form text: name=value pairs joined by "&" and nothing else.
    if (decoded->find('=') == std::string::npos ||
        std::any_of(decoded->begin(), decoded->end(), [](char c) { return blank(c); }))
        return false;
    return mask_pairs(*decoded) != *decoded;
}

// Whether the value-shape reading masks a run of base64 letters standing alone (no scheme
// before it): an NTLM authenticate message, or base64 that holds a secret.
bool b64_run_masked(std::string_view run) {
    return run.size() >= 16 && (run.starts_with("TlRMTVNTUAAD") || b64_holds_secret(run));
}

// The token of an authorization scheme at `at`: its end, or `at` when none stands there.
std::size_t token68_end(std::string_view t, std::size_t at) {
    std::size_t e = at;
    static constexpr detail::CharSet kToken68("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/");
    while (e < t.size() && kToken68(t[e]))
        ++e;
    while (e < t.size() && t[e] == '=') ++e;
    return e;
}

// Whether a Bearer token reads as one, not as the next word of a sentence
// ("a bearer token", "Bearer authentication"): a digit, a mark of base64 or
// of a JWT, or a capital inside it.
bool token_like(std::string_view v) {
    if (v.size() < 8 || v == kMasked) return false;
    static constexpr detail::CharSet kMarks("-._~+/=");
    for (std::size_t i = 0; i < v.size(); ++i)
        if (digit(v[i]) || kMarks(v[i]) ||
            (i > 0 && v[i] >= 'A' && v[i] <= 'Z'))
            return true;
    return false;
}

// The end of a Digest credential's parameters from `at` (name=token or name="text", joined by
// commas; a value in escaped quotes too, as a JSON text holds one), and whether one of them is
// the `response` that proves the password. At most 32 are read.
std::size_t digest_params_end(std::string_view t, std::size_t at, bool& proves) {
    proves = false;
    std::size_t end = at, i = at;
    for (int n = 0; n < 32; ++n) {
        std::size_t p = i;
        const std::size_t name_begin = p;
        while (p < t.size() && (alpha(t[p]) || digit(t[p]) || t[p] == '-' || t[p] == '_')) ++p;
        if (p == name_begin || p - name_begin > 16 || p >= t.size() || t[p] != '=') break;
        const bool response = text::ascii_lower(t.substr(name_begin, p - name_begin)) == "response";
        ++p;
        if (p + 1 < t.size() && t[p] == '\\' && t[p + 1] == '"') {
            std::size_t close = p + 2;
            while (close + 1 < t.size() && !(t[close] == '\\' && t[close + 1] == '"') && t[close] != '\n') ++close;
            p = close + 1 < t.size() && t[close] == '\\' ? close + 2 : close;
        } else if (p < t.size() && t[p] == '"') {
            ++p;
            while (p < t.size() && t[p] != '"' && t[p] != '\n') p += t[p] == '\\' ? 2 : 1;
            if (p < t.size() && t[p] == '"') ++p;
            p = std::min(p, t.size());
        } else {
            while (p < t.size() && !blank(t[p]) && t[p] != ',' && t[p] != '"' && t[p] != '\\' && t[p] != '\'') ++p;
        }
        proves = proves || response;
        end = p;
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
        if (p >= t.size() || t[p] != ',') break;
        ++p;
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
        i = p;
    }
    return end;
}

// A table: the credential pass reads back the name before every colon of a text.
constexpr detail::CharSet kHeaderNameChars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.");
bool header_name_char(char c) { return kHeaderNameChars(c); }

// Where a header line may start inside a text: the text's start, a line
// break, a line break written as an escape (\n in an encoded text), a quote
// (`curl -H 'X-Api-Key: ...'`).
bool line_start_before(std::string_view t, std::size_t at) {
    if (at == 0) return true;
    const char c = t[at - 1];
    if (c == '\n' || c == '\r' || c == '"' || c == '\'') return true;
    return at >= 2 && t[at - 2] == '\\' && (c == 'n' || c == 'r');
}

}  // namespace

// user%5Bpassword%5D is user[password] (D32).
// A name written in another encoding is judged as what it spells (D40): markup's
// character references (`pass&#119;ord`), JSON's and code's escapes
// (`pass\u0077ord`, `\x70wd`), a MIME encoded word (`=?UTF-8?B?cGFzc3dvcmQ=?=`).
static bool sent_name_judged(std::string_view name, NameRole role) {
    if (is_secret_name(name, role)) return true;
    // Asked for every key of every text: a name with no mark of an encoding is done here.
    static constexpr detail::CharSet kEncodingMarks("%+&\\=");
    if (kEncodingMarks.find_in(name) == std::string_view::npos) return false;
    const bool percent = has_escape(name) || name.find('+') != std::string_view::npos;
    const bool refs = name.find('&') != std::string_view::npos && name.find(';') != std::string_view::npos;
    const bool escapes = name.find('\\') != std::string_view::npos;
    const bool word = name.starts_with("=?") && name.ends_with("?=");
    if (!percent && !refs && !escapes && !word) return false;
    std::string decoded(name);
    bool changed = false;
    if (has_escape(decoded) || decoded.find('+') != std::string::npos) {
        std::string d = detail::percent_decoded_text(decoded);
        if (d != decoded && is_secret_name(d, role)) return true;
    }
    if (decoded.find('&') != std::string::npos && decoded.find(';') != std::string::npos) {
        std::string d = detail::char_refs_decoded(decoded);
        changed = changed || d != decoded;
        decoded = std::move(d);
    }
    if (decoded.find('\\') != std::string::npos) {
        std::string d = detail::escapes_decoded(decoded);
        changed = changed || d != decoded;
        decoded = std::move(d);
    }
    if (decoded.starts_with("=?") && decoded.ends_with("?=")) {
        if (auto d = detail::encoded_word_decoded(decoded)) {
            changed = true;
            decoded = std::move(*d);
        }
    }
    if (!changed || decoded.empty() || decoded.size() > kMaxName) return false;
    return is_secret_name(decoded, role) || (has_escape(decoded) && is_secret_name(detail::percent_decoded_text(decoded), role));
}

bool is_secret_sent_name(std::string_view name, NameRole role) {
    // Asked for every key of every text, the same few come back: the last answers are kept in
    // front, which spares the decoding checks and the name rule's own table.
    constinit thread_local detail::RecentNames<bool> recent;
    const auto role_key = static_cast<unsigned char>(role);
    if (const bool* kept = recent.find(name, role_key)) return *kept;
    const bool secret = sent_name_judged(name, role);
    recent.keep(name, secret, role_key);
    return secret;
}

// A short key lower-cased into `buffer` without allocating: asked for every key of every text.
static std::string_view lowered_key(std::string_view key, char (&buffer)[16]) {
    for (std::size_t i = 0; i < key.size(); ++i)
        buffer[i] = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    return std::string_view(buffer, key.size());
}

bool names_pair_key(std::string_view key) {
    if (key.size() > 16 || key.size() < 3) return false;
    char buffer[16];
    const std::string_view lower = lowered_key(key, buffer);
    return names_pair(lower) || kNamesPairKey.contains(lower);
}

bool holds_pair_value_key(std::string_view key) {
    if (key.size() > 16 || key.size() < 3) return false;
    char buffer[16];
    const std::string_view lower = lowered_key(key, buffer);
    return holds_value(lower) || kHoldsValueKey.contains(lower);
}

// In place, as mask_fields judges the parsed map (D35).
// Whether the `"key":` ending at the colon `c` names a pair.
static bool names_pair_at(std::string_view t, std::size_t c) {
    std::size_t q = c;
    while (q > 0 && blank(t[q - 1])) --q;
    if (q == 0 || t[q - 1] != '"') return false;
    const std::size_t open = t.rfind('"', q - 2 < q ? q - 2 : 0);
    if (open == std::string_view::npos || q - 1 - open > 17 || q - 1 - open < 4) return false;
    // Every key that names a pair starts with one of these letters (names_pair_key).
    static constexpr detail::CharSet kFirst("kpfavsohnKPFAVSOHN");
    return kFirst(t[open + 1]) && names_pair_key(t.substr(open + 1, q - 2 - open));
}

// Whether some `"key":` of the text names a pair: a text without one is done at once.
bool names_some_pair(std::string_view t) {
    for (std::size_t c = detail::find_near(t, ':', 0); c != std::string_view::npos; c = detail::find_near(t, ':', c + 1))
        if (names_pair_at(t, c)) return true;
    return false;
}

std::string mask_named_pairs(std::string_view t) {
    if (t.find('"') == std::string_view::npos || !names_some_pair(t)) return std::string(t);
    // The value members and the name members' values of every open level, kept in two lists
    // (a level's own are the last ones while it is innermost), so no level allocates. A name
    // is judged only when its map closes with a value member: most maps have none.
    struct Level {
        bool map = false;
        std::size_t values_from = 0, names_from = 0;
    };
    std::vector<Level> stack;
    std::vector<std::size_t> values;                         // where value members' values start
    std::vector<std::pair<std::size_t, std::size_t>> names;  // the text of name members' values
    std::vector<std::size_t> hide;
    // What a map's key says (1: it holds the pair's value, 2: it names the pair), kept per thread:
    // the keys of one list's maps come back in every map, and of a session's bodies in every body.
    thread_local detail::RecentNames<unsigned char> recent_keys;
    const auto key_marks = [&](std::string_view key) -> unsigned {
        if (const unsigned char* kept = recent_keys.find(key)) return *kept;
        const auto marks = static_cast<unsigned char>((holds_pair_value_key(key) ? 1 : 0) | (names_pair_key(key) ? 2 : 0));
        recent_keys.keep(key, marks);
        return marks;
    };
    for (std::size_t i = detail::find_any<'{', '[', '}', ']', '"'>(t, 0); i != std::string_view::npos;
         i = i + 1 < t.size() ? detail::find_any<'{', '[', '}', ']', '"'>(t, i + 1) : std::string_view::npos) {
        const char c = t[i];
        if (c == '{' || c == '[') {
            stack.push_back(Level{c == '{', values.size(), names.size()});
        } else if (c == '}' || c == ']') {
            if (stack.empty()) continue;
            const Level& level = stack.back();
            if (values.size() > level.values_from &&
                std::any_of(names.begin() + static_cast<std::ptrdiff_t>(level.names_from), names.end(), [&](const auto& n) {
                    return secret(t.substr(n.first, n.second - n.first));
                }))
                hide.insert(hide.end(), values.begin() + static_cast<std::ptrdiff_t>(level.values_from), values.end());
            values.resize(level.values_from);
            names.resize(level.names_from);
            stack.pop_back();
        } else {
            // A backslash escapes the byte after it, whatever it is.
            std::size_t end = i + 1;
            while (end < t.size()) {
                const std::size_t at = detail::find_any<'"', '\n', '\\'>(t, end);
                if (at == std::string_view::npos) {
                    end = t.size();
                    break;
                }
                end = at;
                if (t[at] != '\\') break;
                end += 2;
            }
            if (end >= t.size() || t[end] != '"') {
                i = std::min(end, t.size());
                continue;
            }
            std::size_t colon = end + 1;
            while (colon < t.size() && blank(t[colon])) ++colon;
            if (!stack.empty() && stack.back().map && colon < t.size() && t[colon] == ':') {
                const std::string_view key = t.substr(i + 1, end - i - 1);
                std::size_t v = colon + 1;
                while (v < t.size() && blank(t[v])) ++v;
                const unsigned marks = v < t.size() ? key_marks(key) : 0;
                if (marks & 1) values.push_back(v);
                if ((marks & 2) && t[v] == '"') {
                    const std::size_t close = t.find('"', v + 1);
                    if (close != std::string_view::npos) names.emplace_back(v + 1, close);
                }
            }
            i = end;
        }
    }
    if (hide.empty()) return std::string(t);
    std::sort(hide.begin(), hide.end());
    std::string out;
    out.reserve(t.size());
    std::size_t done = 0;
    for (std::size_t at : hide) {
        if (at < done) continue;  // inside a value masked already
        out.append(t.substr(done, at - done));
        done = detail::append_masked_json_value(out, t, at);
    }
    out.append(t.substr(done));
    return out;
}

bool may_hold_pairs(std::string_view text) {
    static constexpr detail::CharSet kPairMarks("\"'<:=%");
    if (kPairMarks.find_in(text) != std::string_view::npos) return true;
    // Shapes read by their layout: a key block's armour, a table's separators over lines (D48, D50).
    if (key_blocks_may_mask(text) || csv_tables_may_mask(text)) return true;
    // A credential by its value's shape: a long run of base64, or an authorization scheme's token.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        run = b64_char(text[i]) ? run + 1 : 0;
        if (run >= 16) return true;
        if (run == 0 && (text[i] == ' ' || text[i] == '\t') && i >= 5) {
            const std::string word = text::ascii_lower(text.substr(i >= 6 ? i - 6 : i - 5, i >= 6 ? 6 : 5));
            if (word.ends_with("bearer") || word.ends_with("basic")) return true;
        }
    }
    return false;
}

// Whether the markup pass could change anything in the text (D44): every
// element name and every name before an "=" (each attribute's, and more) read
// once, with no allocation. Nothing is masked unless an element or attribute
// has a secret name, or names a pair (`name="..."`, `<key>`); a name element
// whose own text is read here and is not secret is passed. A superset of what
// the full reading masks: it says false only when that reading keeps the text
// as it is.
// What the markup reading asks of an element's or attribute's name, all of
// its local part (the namespace prefix left out): secret, naming a pair,
// holding a pair's value, an HTML element that never closes, code (script,
// style). The names of a session's bodies come back in every body (`<item>`,
// `<id>`), so the answers for short names are kept per thread (D45); the rule
// is a function of the name alone, so an answer never goes stale.
enum : unsigned { kMarkSecret = 1, kMarkPair = 2, kMarkValue = 4, kMarkVoid = 8, kMarkCode = 16 };
// A table of the answers for the names of recent bodies, two places per name found
// by its length and its first and last eight bytes (no hash over every byte), the
// one used least lately taken for a new name: a session's bodies hold a few dozen
// names, every one asked for in every tag.
class MarkupNames {
public:
    static constexpr std::size_t kLongest = 40;
    [[gnu::always_inline]] const unsigned* find(std::string_view name) {
        if (name.size() - 1 >= kLongest) return nullptr;  // empty (the size wraps round) or too long
        const Key k = key(name);
        Set& set = sets_[k.place()];
        // The first and last eight bytes hold the whole of a name up to 16 long.
        auto holds = [&](const Slot& s) {
            return s.key == k && (name.size() <= 16 || std::memcmp(s.name + 8, name.data() + 8, name.size() - 16) == 0);
        };
        // The way just used is written to only when it was the other one.
        if (holds(set.ways[0])) {
            if (set.older == 0) set.older = 1;
            return &set.ways[0].answer;
        }
        if (holds(set.ways[1])) {
            if (set.older != 0) set.older = 0;
            return &set.ways[1].answer;
        }
        return nullptr;
    }
    void keep(std::string_view name, unsigned answer) {
        if (name.empty() || name.size() > kLongest) return;
        const Key k = key(name);
        Set& set = sets_[k.place()];
        Slot& s = set.ways[set.older];
        set.older ^= 1;
        std::memcpy(s.name, name.data(), name.size());
        s.key = k;
        s.answer = answer;
    }

private:
    // A name's length and its first and last bytes (eight, four, two or one of each, the
    // two reads overlapping): compared as three words, no byte compared on its own.
    struct Key {
        std::uint64_t head = 0, tail = 0;
        std::size_t size = ~std::size_t{0};  // none
        bool operator==(const Key&) const = default;
        std::size_t place() const {
            const std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + size) * 0xC2B2AE3D27D4EB4FULL);
            return static_cast<std::size_t>(h >> 56);  // 256 sets
        }
    };
    [[gnu::always_inline]] static Key key(std::string_view name) {
        Key k;
        const std::size_t n = k.size = name.size();
        auto ends = [&]<typename Word>() {
            Word a, b;
            std::memcpy(&a, name.data(), sizeof a);
            std::memcpy(&b, name.data() + n - sizeof b, sizeof b);
            k.head = a;
            k.tail = b;
        };
        if (n >= 8)
            ends.template operator()<std::uint64_t>();
        else if (n >= 4)
            ends.template operator()<std::uint32_t>();
        else if (n >= 2)
            ends.template operator()<std::uint16_t>();
        else
            k.head = static_cast<unsigned char>(name[0]);
        return k;
    }
    struct Slot {
        Key key;
        char name[kLongest];
        unsigned answer = 0;
    };
    struct Set {
        Slot ways[2];
        unsigned char older = 0;
    };
    std::array<Set, 256> sets_;
};
// Found once per text by its readers: a thread's own variable in a shared library costs a call.
// Never inlined, or the compiler finds the variable again at every use of the reference.
[[gnu::noinline]] static MarkupNames& markup_names() {
    thread_local MarkupNames seen;
    return seen;
}
// Asked once per name of a session: kept out of the readers' loops.
[[gnu::noinline]] static unsigned markup_name_judged(MarkupNames& seen, std::string_view name) {
    const std::string_view local = local_part(name);
    char buffer[16];
    // The word lists hold no name longer than 16.
    const std::string_view lower = local.size() <= 16 ? lowered_key(local, buffer) : std::string_view();
    const unsigned verdict = (secret(local) ? kMarkSecret : 0u) | (names_pair(lower) ? kMarkPair : 0u) |
                             (holds_value(lower) ? kMarkValue : 0u) | (void_element(lower) ? kMarkVoid : 0u) |
                             (lower == "script" || lower == "style" ? kMarkCode : 0u);
    seen.keep(name, verdict);
    return verdict;
}
[[gnu::always_inline]] static inline unsigned markup_name(MarkupNames& seen, std::string_view name) {
    if (const unsigned* kept = seen.find(name)) return *kept;
    return markup_name_judged(seen, name);
}

static bool markup_may_mask(std::string_view t) {
    // The local part of a name: secret (2), or a pair's name (1), or a plain name (0).
    MarkupNames& names = markup_names();
    auto judge = [&](std::string_view name) -> int {
        const unsigned verdict = markup_name(names, name);
        return (verdict & kMarkSecret) ? 2 : (verdict & kMarkPair) ? 1 : 0;
    };
    // Each "<" and each "=" is judged on its own: read in the text's order, a body is done at
    // its first secret name.
    for (std::size_t lt = detail::find_first_of3(t, 0, '<', '=', '='); lt != std::string_view::npos;
         lt = detail::find_first_of3(t, lt + 1, '<', '=', '=')) {
        if (t[lt] == '=') {
            std::size_t end = lt;
            while (end > 0 && blank(t[end - 1])) --end;
            std::size_t begin = end;
            while (begin > 0 && !kAttrNameEnds(t[begin - 1])) --begin;
            if (begin < end && judge(std::string_view(t.data() + begin, end - begin)) != 0) return true;
            continue;
        }
        std::size_t p = lt + 1;
        if (p >= t.size() || !xml_name_start(t[p])) continue;
        while (p < t.size() && xml_name_char(t[p])) ++p;
        const std::string_view name(t.data() + lt + 1, p - lt - 1);
        const int verdict = judge(name);
        if (verdict == 2) return true;
        if (verdict == 0) continue;
        // A name element (`<name>`, `<key>`): judged by its text when it is one leaf closed
        // at once by its own close tag; anything else is left to the full reading.
        if (p >= t.size() || t[p] != '>') return true;
        const std::size_t next = detail::find_near(t, '<', p + 1);
        if (next == std::string_view::npos) continue;  // never closed: it names nothing
        const std::string_view close = t.substr(next);
        if (!close.starts_with("</") || close.substr(2, name.size()) != name || close.size() <= name.size() + 2 ||
            close[name.size() + 2] != '>')
            return true;
        // Its text matters only to a value element standing next (`<value>`, `<data>`): a
        // start tag without attributes of another name that follows at once takes that turn.
        const std::size_t after = detail::find_near(t, '<', next + name.size() + 3);
        if (after != std::string_view::npos && after + 1 < t.size() && xml_name_start(t[after + 1])) {
            std::size_t q = after + 1;
            while (q < t.size() && xml_name_char(t[q])) ++q;
            const std::string_view following = local_part(t.substr(after + 1, q - after - 1));
            char buffer[16];
            if (q < t.size() && t[q] == '>' && following.size() <= 16 && !holds_value(lowered_key(following, buffer)))
                continue;
        }
        if (after != std::string_view::npos && secret(text::strip(t.substr(p + 1, next - p - 1)))) return true;
    }
    return false;
}

// Markup is read where it stands, never rebuilt, so the body keeps its layout (D30).
static std::string mask_markup_read(std::string_view t);
std::string mask_markup(std::string_view t) {
    if (t.find('<') == std::string_view::npos || !markup_may_mask(t)) return std::string(t);
    return mask_markup_read(t);
}

// Element names are compared as ASCII lower case, other bytes as they are.
static char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
static bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (same_name(a, b)) return true;  // most close tags are written as their start tags
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ascii_fold(a[i]) != ascii_fold(b[i])) return false;
    return true;
}

// Where each element name of a text is closed last (names compared as ASCII
// lower case): an open-addressing table, its slots of an earlier text (when
// reused) told apart by their text's number rather than cleared.
class LastClose {
public:
    void start() {
        if (++text_ == 0) {  // after 2^32 texts: every slot is cleared once
            for (Slot& s : slots_) s.text = 0;
            text_ = 1;
        }
        used_ = 0;
        if (slots_.empty()) slots_.resize(64);
    }
    void note(std::string_view name, std::size_t at) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const std::uint32_t h = hash(name);
        Slot& s = find(name, h);
        if (s.text != text_) {
            s = Slot{name, h, text_, at};
            ++used_;
        } else {
            s.at = at;
        }
    }
    // npos when the name is never closed.
    std::size_t last(std::string_view name) const {
        const Slot& s = const_cast<LastClose*>(this)->find(name, hash(name));
        return s.text == text_ ? s.at : std::string_view::npos;
    }

private:
    struct Slot {
        std::string_view name;
        std::uint32_t hash = 0, text = 0;
        std::size_t at = 0;
    };
    // Eight bytes at a time: every close tag's name is hashed.
    static std::uint32_t hash(std::string_view name) {
        // Bit 5 set on every byte folds ASCII case (names equal without it hash alike); same_folded
        // tells the names apart.
        constexpr std::uint64_t kFold = 0x2020202020202020ULL, kMul = 0x9E3779B97F4A7C15ULL;
        std::uint64_t h = name.size() * kMul;
        std::size_t i = 0;
        for (; i + 8 <= name.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, name.data() + i, 8);
            h = (h ^ (w | kFold)) * kMul;
        }
        std::uint64_t w = 0;
        for (std::size_t k = 0; i + k < name.size(); ++k)
            w |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i + k]) | 0x20u) << (8 * k);
        h = (h ^ w) * kMul;
        return static_cast<std::uint32_t>(h >> 32);
    }
    // The slot of the name, or the empty slot where it goes.
    Slot& find(std::string_view name, std::uint32_t h) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.text != text_ || (s.hash == h && same_folded(s.name, name))) return s;
        }
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.text == text_) find(s.name, s.hash) = s;
    }
    std::vector<Slot> slots_;
    std::uint32_t text_ = 0;
    std::size_t used_ = 0;
};

// The first "</" + `name` (compared as ASCII lower case) in `t` from `from`; npos when none.
static std::size_t find_close_of(std::string_view t, std::string_view name, std::size_t from) {
    for (std::size_t c = t.find("</", from); c != std::string_view::npos; c = t.find("</", c + 2))
        if (c + 2 + name.size() <= t.size() && same_folded(t.substr(c + 2, name.size()), name)) return c;
    return std::string_view::npos;
}

static std::string mask_markup_read(std::string_view t) {
    MaskedCopy out(t);
    std::vector<Frame> stack;
    // The texts of the open name elements, innermost last: kept apart so that a frame is
    // pushed and popped as plain bytes, and their room is reused from element to element.
    std::vector<std::string> name_texts;
    std::size_t open_names = 0;
    auto masked_now = [&] { return !stack.empty() && stack.back().masked; };
    auto keep_text = [&](std::string_view leaf) {
        if (!stack.empty() && stack.back().name_element) name_texts[open_names - 1].append(leaf);
    };
    auto pop = [&] {
        if (stack.back().name_element) --open_names;
        stack.pop_back();
    };
    // Where each element name is closed last: an element with no close tag after it (a repr
    // such as `<MagicMock name='refresh_token' id='1'>` in prose, a body cut short) holds its
    // line's text only, never the rest of the text. Read once, where a line first ends in an
    // element's text.
    LastClose last_close;
    bool closes_read = false;
    auto to_line_end = [&](Frame& f) {
        if (f.to_line_end < 0) {
            if (!closes_read) {
                closes_read = true;
                last_close.start();
                for (std::size_t c = t.find("</"); c != std::string_view::npos; c = t.find("</", c + 2)) {
                    std::size_t p = c + 2;
                    while (p < t.size() && xml_name_char(t[p])) ++p;
                    if (p > c + 2) last_close.note(t.substr(c + 2, p - c - 2), c);
                }
            }
            const std::size_t closed = last_close.last(f.name);
            f.to_line_end = closed == std::string_view::npos || closed < f.end;
        }
        return f.to_line_end != 0;
    };
    // A tag's parts are read into the same room each time (a body holds thousands of tags).
    // Room for the depth and attributes of most bodies at once, rather than grown a step at a time.
    stack.reserve(32);
    StartTag tag;
    tag.attrs.reserve(16);
    std::vector<std::size_t> visited;
    visited.reserve(16);
    MarkupNames& names = markup_names();
    DeadEnds dead;
    std::size_t next_gt = 0;
    std::size_t next_nl = t.find('\n');  // the first line end from the leaf on (or past it), or npos
    std::size_t i = 0;
    while (i < t.size()) {
        // Most tags stand right after the one before (`</a><b>`): no text leaf between.
        std::size_t lt = i;
        if (t[i] != '<') {
            lt = detail::find_near(t, '<', i);
            // The text leaf before the tag [leaf, leaf_end).
            std::size_t leaf = i;
            const std::size_t leaf_end = lt == std::string_view::npos ? t.size() : lt;
            if (next_nl < leaf) next_nl = t.find('\n', leaf);
            if (next_nl < leaf_end && !stack.empty() && to_line_end(stack.back())) {
                if (masked_now()) mask_leaf(out, t, leaf, next_nl);
                keep_text(t.substr(leaf, next_nl - leaf));
                while (!stack.empty() && to_line_end(stack.back())) pop();
                leaf = next_nl;
            }
            if (masked_now()) mask_leaf(out, t, leaf, leaf_end);
            keep_text(std::string_view(t.data() + leaf, leaf_end - leaf));
            if (lt == std::string_view::npos) break;
        }
        // The character after "<" tells the kind of tag: compared first, as tags are many.
        const char kind = lt + 1 < t.size() ? t[lt + 1] : '\0';
        const std::string_view rest(t.data() + lt, t.size() - lt);  // no substr check: made for every tag
        if (kind == '!' && rest.starts_with("<!--")) {
            const std::size_t close = t.find("-->", lt + 4);
            i = close == std::string_view::npos ? t.size() : close + 3;
            continue;
        }
        if (kind == '!' && rest.starts_with("<![CDATA[")) {
            const std::size_t close = t.find("]]>", lt + 9);
            const std::size_t inner_end = close == std::string_view::npos ? t.size() : close;
            const std::string_view inner = t.substr(lt + 9, inner_end - lt - 9);
            keep_text(inner);
            if (masked_now() && !inner.empty() && inner != kMasked) {
                note_masked(inner);
                out.replace(lt + 9, inner_end);
            }
            i = close == std::string_view::npos ? t.size() : close + 3;
            continue;
        }
        if (kind == '!' || kind == '?') {
            const std::size_t close = t.find('>', lt);
            i = close == std::string_view::npos ? t.size() : close + 1;
            continue;
        }
        if (kind == '/') {
            // Most close tags close the innermost element, written as its start tag was.
            const std::size_t innermost = stack.empty() ? 0 : stack.back().name.size();
            std::size_t p = lt + 2 + innermost;
            const bool closes_innermost = innermost > 0 && p <= t.size() &&
                                          same_name(std::string_view(t.data() + lt + 2, innermost), stack.back().name) &&
                                          (p == t.size() || !xml_name_char(t[p]));
            if (!closes_innermost) {
                p = lt + 2;
                while (p < t.size() && xml_name_char(t[p])) ++p;
            }
            // The next ">" is looked for once for every close tag before it (`</a</a</a...`);
            // most close tags end where their name does.
            if (next_gt < p) next_gt = p < t.size() && t[p] == '>' ? p : t.find('>', p);
            const std::size_t close = next_gt;
            if (p == lt + 2 || close == std::string_view::npos) {
                i = lt + 1;
                continue;
            }
            const std::string_view name(t.data() + lt + 2, p - lt - 2);
            // Looked for among the innermost levels only: HTML leaves many elements open
            // (<p>, <li>), and a hostile body must not make each close tag walk them all.
            std::size_t keep = stack.size();  // the frames below the one closed: all when none is
            if (closes_innermost) {
                keep = stack.size() - 1;
                if (!stack.back().name_element) {  // most elements: nothing to learn from it
                    stack.pop_back();
                    i = close + 1;
                    continue;
                }
            } else {
                const std::size_t lowest = stack.size() - std::min<std::size_t>(stack.size(), 64);
                for (std::size_t k = stack.size(); k > lowest; --k)
                    if (same_folded(stack[k - 1].name, name)) {
                        keep = k - 1;
                        break;
                    }
            }
            while (stack.size() > keep) {
                Frame& f = stack.back();
                if (f.name_element && stack.size() > 1 && secret(text::strip(name_texts[open_names - 1])))
                    stack[stack.size() - 2].value_next = true;
                pop();
            }
            i = close + 1;
            continue;
        }
        if (!start_tag(t, lt, dead, tag, visited)) {
            i = lt + 1;
            continue;
        }
        // Every question about the element's name, asked once (kept per thread).
        const unsigned element = markup_name(names, tag.name);
        bool masked = masked_now() || (!tag.bare_word && (element & kMarkSecret));
        if (!stack.empty() && stack.back().value_next) {
            masked = masked || (element & kMarkValue);
            stack.back().value_next = false;
        }
        // <param name="client_secret" value="...">, <entry key="password">...</entry>
        bool pair = false;
        unsigned marks = 0;  // of all the attributes' names
        for (Attr& a : tag.attrs) {
            a.mark = markup_name(names, a.name);
            marks |= a.mark;
            if ((a.mark & kMarkPair) && !pair && secret(t.substr(a.value_begin, a.value_end - a.value_begin)))
                pair = true;
        }
        if ((marks & kMarkSecret) || ((masked || pair) && (marks & kMarkValue))) {
            for (const Attr& a : tag.attrs) {
                if (a.value_end == a.value_begin) continue;
                const bool hide = ((a.mark & kMarkSecret) && !(a.name.size() >= 5 && same_folded(a.name.substr(0, 5), "xmlns"))) ||
                                  ((masked || pair) && (a.mark & kMarkValue));
                if (!hide || t.substr(a.value_begin, a.value_end - a.value_begin) == kMasked) continue;
                note_masked(t.substr(a.value_begin, a.value_end - a.value_begin));
                out.replace(a.value_begin, a.value_end);
            }
        }
        i = tag.end;
        if (tag.self_closing || (element & kMarkVoid)) continue;
        if (element & kMarkCode) {
            // Code, not markup: left to the text rules (quoted and bare pairs, lines).
            const std::size_t close = find_close_of(t, local_part(tag.name), i);
            i = close == std::string_view::npos ? t.size() : close;
            continue;
        }
        Frame& f = stack.emplace_back();
        f.name = tag.name;
        f.masked = masked || pair;
        f.name_element = element & kMarkPair;
        f.end = i;
        if (f.name_element) {
            if (open_names == name_texts.size()) name_texts.emplace_back();
            name_texts[open_names++].clear();
        }
    }
    return std::move(out).finish();
}

// After "(", "{" or "," only: prose has `word: value` too (D31).
// Whether some ":" of the text follows a name without double quotes standing after "(", "{" or
// ",": a JSON text, whose names are all quoted, is done at once.
// Whether a name without quotes ends at the colon `c` after "(", "{" or ",", or a name in single quotes.
static bool bare_member_at(std::string_view t, std::size_t c) {
    std::size_t p = c;
    while (p > 0 && (t[p - 1] == ' ' || t[p - 1] == '\t')) --p;
    const std::size_t name_end = p;
    while (p > 0 && ident_char(t[p - 1])) --p;
    if (p == name_end) return p > 0 && t[p - 1] == '\'';  // a name in single quotes
    while (p > 0 && blank(t[p - 1])) --p;
    return p > 0 && (t[p - 1] == '(' || t[p - 1] == '{' || t[p - 1] == ',');
}

bool has_bare_member(std::string_view t) {
    for (std::size_t c = detail::find_near(t, ':', 0); c != std::string_view::npos; c = detail::find_near(t, ':', c + 1))
        if (bare_member_at(t, c)) return true;
    return false;
}

std::string mask_bare_pairs(std::string_view t) {
    if (t.find(':') == std::string_view::npos ||
        (t.find('(') == std::string_view::npos && t.find('{') == std::string_view::npos) ||
        !has_bare_member(t))
        return std::string(t);
    std::string out;
    std::size_t done = 0;  // text before it is in `out`
    std::size_t i = 0;
    // Where a name may start: not after a name's character, "-" or ".".
    auto starts_here = [&](std::size_t at) {
        return !(at > 0 && (ident_char(t[at - 1]) || t[at - 1] == '-' || t[at - 1] == '.'));
    };
    while (i < t.size()) {
        // Only a name before a colon can be judged, and a quote the reading meets is read as a
        // name (or passed over): the reading goes from one to the next, and the words between,
        // which it would read and pass, are not read.
        const std::size_t at = detail::find_any<':', '\''>(t, i);
        if (at == std::string_view::npos) break;
        if (t[at] == ':') {
            std::size_t s = at;
            while (s > i && (t[s - 1] == ' ' || t[s - 1] == '\t')) --s;
            const std::size_t name_end = s;
            while (s > i && ident_char(t[s - 1])) --s;
            if (s == name_end || !ident_start(t[s]) || !starts_here(s)) {
                i = at + 1;
                continue;
            }
            i = s;
        } else if (!starts_here(at)) {
            i = at + 1;
            continue;
        } else {
            i = at;
        }
        const bool quoted_name = t[i] == '\'';
        std::size_t end = i + 1;
        std::string_view name;
        if (quoted_name) {
            while (end < t.size() && t[end] != '\'' && t[end] != '\n' && end - i <= kMaxName) ++end;
            if (end >= t.size() || t[end] != '\'') {
                i = end;
                continue;
            }
            name = t.substr(i + 1, end - i - 1);
            ++end;
        } else {
            while (end < t.size() && ident_char(t[end])) ++end;
            name = t.substr(i, end - i);
        }
        std::size_t p = end;
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
        if (p >= t.size() || t[p] != ':' || (p + 1 < t.size() && t[p + 1] == ':')) {
            i = end;
            continue;
        }
        // Only after "(", "{" or ",": an argument or a member, not prose (looked at only
        // for a name before a colon, as most words are none).
        std::size_t b = i;
        while (b > 0 && blank(t[b - 1])) --b;
        const bool member = b > 0 && (t[b - 1] == '(' || t[b - 1] == '{' || t[b - 1] == ',');
        if (!member || !secret(name)) {
            i = end;
            continue;
        }
        std::size_t v = p + 1;
        while (v < t.size() && blank(t[v])) ++v;
        if (v >= t.size()) break;
        if (out.empty()) out.reserve(t.size());
        out.append(t.substr(done, v - done));
        done = i = put_bare_value(out, t, v);
    }
    if (done == 0) return std::string(t);
    out.append(t.substr(done));
    return out;
}

// Found once per text, as markup_names is: a thread's own variable costs a call at every use.
[[gnu::noinline]] static detail::RecentNames<bool>& prose_names() {
    thread_local detail::RecentNames<bool> judged;
    return judged;
}

// The free-text rule's `name=value` (secret_text.cpp) for body texts and their
// text fields: a logfmt line or a cookie string holds pairs no "&" joins.
std::string mask_prose_pairs(std::string_view t) {
    static constexpr detail::CharSet kValueEnds("&,; \t\r\n)}]'\"<>?#");
    // The attributes of a page (class=, href=, type=) come back at every row and in every body:
    // their answers are kept here, in front of the rule's own table, which every pass shares.
    detail::RecentNames<bool>& judged = prose_names();
    auto secret_name = [&](std::string_view name) {
        if (const bool* kept = judged.find(name)) return *kept;
        const bool answer = secret(name);
        judged.keep(name, answer);
        return answer;
    };
    std::string out;
    std::size_t done = 0;
    std::size_t from = 0;  // where a name may start: a value read is no name's
    // From one "=" to the next: the name is the whole run of name characters before it.
    for (std::size_t end = detail::find_near(t, '=', 0); end != std::string_view::npos;
         end = detail::find_near(t, '=', std::max(end + 1, from))) {
        // A value read ends at a byte no name holds, so the run never reaches back into one.
        std::size_t i = end;
        while (i > from) {
            if (pair_name_char(t[i - 1])) {
                --i;
                continue;
            }
            // Only a letter of another script goes on a name past an ASCII byte that is none of its own.
            if (static_cast<unsigned char>(t[i - 1]) < 0x80) break;
            const std::size_t letter = detail::letter_before(t, i);
            if (letter == 0 || i - letter < from) break;
            i -= letter;
        }
        if (i == end || !(pair_name_start(t[i]) || detail::letter_at(t, i))) continue;
        const std::string_view name = t.substr(i, end - i);
        if ((end + 1 < t.size() && t[end + 1] == '=') || !secret_name(name)) continue;
        const std::size_t v = end + 1;
        std::size_t stop = v, open = 0;
        if (v + 1 < t.size() && t[v] == '\\' && (t[v + 1] == '"' || t[v + 1] == '\'')) {
            // A quote written escaped (JSON holding a command line: `api_key=\"k1\"`) closes at
            // the next escaped one; cut off, the value runs to its line's end.
            open = 2;
            const std::size_t e = detail::quoted_end(t, v);
            stop = e != std::string_view::npos ? e - 2 : std::min(t.find_first_of("\r\n", v), t.size());
        } else if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
            open = 1;
            stop = v + 1;
            while (stop < t.size() && t[stop] != t[v] && t[stop] != '\n') stop += t[stop] == '\\' ? 2 : 1;
            stop = std::min(stop, t.size());
        } else {
            // "?" and "#" end it too: a URL's path parameter (;jsessionid=...?q=1) was masked by mask_urls.
            while (stop < t.size() && !kValueEnds(t[stop])) ++stop;
        }
        const std::string_view value = t.substr(v + open, stop - v - open);
        if (!plain_value(value)) {
            if (out.empty()) out.reserve(t.size());
            note_masked(value);
            out.append(t.substr(done, v + open - done));
            out.append(kMasked);
            done = stop;
        }
        from = std::max(stop, end + 1);
    }
    if (done == 0) return std::string(t);
    out.append(t.substr(done));
    return out;
}

// A URL anywhere shows as the request line does (D33).
std::size_t detail::url_end(std::string_view t, std::size_t at) {
    std::size_t e = at + 3;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a namespace's or a link's URL runs for dozens of bytes. A blank or
    // control byte, or one of the marks, may stop it; the table tells which does.
    {
        const __m128i top = _mm_set1_epi8(' '), quote = _mm_set1_epi8('"'), apostrophe = _mm_set1_epi8('\''),
                      lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), tick = _mm_set1_epi8('`'),
                      backslash = _mm_set1_epi8('\\'), caret = _mm_set1_epi8('^'),
                      braces_from = _mm_set1_epi8(static_cast<char>(0x80 - '{')),
                      braces_below = _mm_set1_epi8(static_cast<char>('}' - '{' + 1 - 0x80));
        for (; e + 16 <= t.size(); e += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + e));
            const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, top), bytes);
            const __m128i braces = _mm_cmplt_epi8(_mm_add_epi8(bytes, braces_from), braces_below);
            const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, apostrophe));
            const __m128i angles = _mm_or_si128(_mm_cmpeq_epi8(bytes, lt), _mm_cmpeq_epi8(bytes, gt));
            const __m128i others = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tick), _mm_cmpeq_epi8(bytes, backslash)),
                                                _mm_cmpeq_epi8(bytes, caret));
            unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(low, braces), _mm_or_si128(_mm_or_si128(quotes, angles), others))));
            for (; hits; hits &= hits - 1)
                if (url_stop(t[e + static_cast<std::size_t>(std::countr_zero(hits))])) break;
            if (hits) {
                e += static_cast<std::size_t>(std::countr_zero(hits));
                break;
            }
        }
    }
#endif
    while (e < t.size() && !url_stop(t[e])) ++e;
    // Punctuation that closes a sentence or a list is not the URL's.
    static constexpr detail::CharSet kTrailing(".,;:)!");
    while (e > at + 3 && kTrailing(t[e - 1])) --e;
    return e;
}

namespace {

// The next "://" from `from` on, or npos. An envelope or a page names a namespace before a colon
// every few bytes (`soapenv:Body`), where `find` calls memchr at each colon.
std::size_t find_url_separator(std::string_view t, std::size_t from) {
#if defined(__SSE2__)
    // Sixteen places at a time: a colon there, a slash after it and after that.
    const __m128i colon = _mm_set1_epi8(':'), slash = _mm_set1_epi8('/');
    for (; from + 18 <= t.size(); from += 16) {
        const char* p = t.data() + from;
        const __m128i colons = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), colon);
        const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), slash),
                                              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), slash));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(colons, slashes))))
            return from + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    return t.find("://", from);
}

// Where the scheme before the separator at `at` starts (letters, digits, "+-."; a letter first),
// not before `from`; `at` itself when none stands there.
std::size_t scheme_start(std::string_view t, std::size_t at, std::size_t from) {
    std::size_t s = at;
    while (s > from && (alpha(t[s - 1]) || digit(t[s - 1]) || t[s - 1] == '+' || t[s - 1] == '-' || t[s - 1] == '.')) --s;
    while (s < at && !alpha(t[s])) ++s;
    return s;
}

// A URL's "://" written percent-encoded, once or more (`%3A%2F%2F`, `%253A%252F%252F`, either hex
// case): where it starts from `from` on, and its length; npos when none.
struct EncodedSeparator {
    std::size_t at = std::string_view::npos, size = 0;
};
EncodedSeparator find_encoded_separator(std::string_view t, std::size_t from) {
    // One character of it at `p`, encoded with `levels` "25"s: `%`, the "25"s, its two hex digits.
    auto encoded = [&](std::size_t p, std::size_t levels, char hi, char lo) {
        if (p + 3 + 2 * levels > t.size() || t[p] != '%') return false;
        for (std::size_t k = 0; k < levels; ++k)
            if (t[p + 1 + 2 * k] != '2' || t[p + 2 + 2 * k] != '5') return false;
        const char h = t[p + 1 + 2 * levels], l = t[p + 2 + 2 * levels];
        return h == hi && (l == lo || (l | 0x20) == (lo | 0x20));
    };
    for (std::size_t at = t.find('%', from); at != std::string_view::npos; at = t.find('%', at + 1)) {
        // The "25"s after this "%" are its levels (none holds a "%", so each is read once); only
        // the whole run of them can be followed by the colon's "3A".
        std::size_t levels = 0;
        while (at + 2 + 2 * levels < t.size() && t[at + 1 + 2 * levels] == '2' && t[at + 2 + 2 * levels] == '5') ++levels;
        const std::size_t one = 3 + 2 * levels;
        if (encoded(at, levels, '3', 'a') && encoded(at + one, levels, '2', 'f') && encoded(at + 2 * one, levels, '2', 'f'))
            return {at, 3 * one};
    }
    return {};
}

// Every URL written percent-encoded (a file name's RFC 5987 value, `filename*=UTF-8''https%3A%2F%2F...`,
// one quoted in prose) judged decoded, as a form's encoded value is, and encoded again as it came (D63).
std::string mask_encoded_urls(std::string&& text) {
    EncodedSeparator sep = find_encoded_separator(text, 0);
    if (sep.at == std::string_view::npos) return std::move(text);
    const std::string_view t = text;
    std::string out;
    std::size_t done = 0;
    while (sep.at != std::string_view::npos) {
        const std::size_t s = scheme_start(t, sep.at, done);
        if (s == sep.at) {
            sep = find_encoded_separator(t, sep.at + sep.size);
            continue;
        }
        // url_end reads on from three bytes past where it starts: past the whole encoded separator here.
        const std::size_t e = detail::url_end(t, sep.at + sep.size - 3);
        out.append(t.substr(done, s - done));
        out.append(mask_encoded(t.substr(s, e - s)));
        done = e;
        sep = find_encoded_separator(t, e);
    }
    out.append(t.substr(done));
    return out;
}

std::string mask_plain_urls(std::string_view t) {
    std::size_t at = find_url_separator(t, 0);
    if (at == std::string_view::npos) return std::string(t);
    // A namespace's URL comes back in every body of a SOAP or XML session.
    thread_local detail::KeptTexts<std::string> kept_urls;
    detail::KeptTexts<std::string>& kept = kept_urls;
    std::string out;
    std::size_t done = 0;
    while (at != std::string_view::npos) {
        const std::size_t s = scheme_start(t, at, done);
        if (s == at) {  // no scheme: not read further, so "://" repeated costs its length once
            at = find_url_separator(t, at + 3);
            continue;
        }
        const std::size_t e = detail::url_end(t, at);
        out.append(t.substr(done, s - done));
        out.append(kept.get(t.substr(s, e - s), mask_url));
        done = e;
        at = find_url_separator(t, std::max(e, at + 3));
    }
    out.append(t.substr(done));
    return out;
}

}  // namespace

bool may_hold_url(std::string_view t) {
    return t.find("://") != std::string_view::npos || find_encoded_separator(t, 0).at != std::string_view::npos;
}

std::string mask_urls(std::string_view t) { return mask_encoded_urls(mask_plain_urls(t)); }

// Whether a text holds a header line the credential pass masks: a secret name before a colon
// (no URL's "://") at a line's start, or after a line break written as an escape. Asked as the
// pass asks it, so a page of `xmlns:x="http://..."` attributes never sends its text there.
static bool holds_header_line(std::string_view t) {
    static constexpr detail::CharSet kLineEnds("\n\r\"'");
    for (std::size_t c = detail::find_near(t, ':', 0); c != std::string_view::npos; c = detail::find_near(t, ':', c + 1)) {
        if (c + 1 < t.size() && t[c + 1] == '/') continue;
        std::size_t s = c;
        const std::size_t floor = c > kMaxName ? c - kMaxName - 1 : 0;
        while (s > floor && header_name_char(t[s - 1])) --s;
        // The name starts the text or a line, or follows a line break written as an escape
        // (`\n`, whose letter is none of the name's).
        std::size_t i = s;
        if (s > 0 && !kLineEnds(t[s - 1])) {
            if (t[s - 1] != '\\' || (t[s] != 'n' && t[s] != 'r')) continue;
            i = s + 1;
        }
        if (i < c && c - i <= kMaxName && is_secret_sent_name(t.substr(i, c - i), NameRole::Header)) return true;
    }
    return false;
}

// What the colons of a text say to two passes, read once for both of them:
// a quoted key that names a pair, a name without quotes.
struct ColonMarks {
    bool names_pair = false, bare_member = false;
};

// Whether some `"key":` of the text names a pair, asked only at a colon after a quote or a blank
// (names_pair_at reads no other): markup's colons (`<soap:Body>`, `xmlns:wsse=`) follow a name,
// and are passed over sixteen at a time where the machine compares them in one step.
static bool names_pair_after_quote(std::string_view t) {
    auto quote_or_blank = [](char c) { return c == '"' || blank(c); };
    std::size_t i = 1;
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':'), quote = _mm_set1_epi8('"'), space = _mm_set1_epi8(' '),
                  tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; i + 16 <= t.size(); i += 16) {
        const __m128i colons = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)), colon);
        if (_mm_movemask_epi8(colons) == 0) continue;
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i - 1));
        const __m128i after_mark =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(before, quote), _mm_cmpeq_epi8(before, space)),
                         _mm_or_si128(_mm_cmpeq_epi8(before, tab), _mm_or_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(before, lf))));
        for (auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(colons, after_mark))); found != 0;
             found &= found - 1)
            if (names_pair_at(t, i + static_cast<std::size_t>(std::countr_zero(found)))) return true;
    }
#endif
    for (; i < t.size(); ++i)
        if (t[i] == ':' && quote_or_blank(t[i - 1]) && names_pair_at(t, i)) return true;
    return false;
}

// Whether a name without quotes ends at some colon of the text from `from` (bare_member_at),
// asked only at a colon whose byte before it is not a quote: bare_member_at reads no other.
static bool bare_member_after(std::string_view t, std::size_t from) {
    std::size_t i = std::max<std::size_t>(from, 1);
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':'), quote = _mm_set1_epi8('"');
    for (; i + 16 <= t.size(); i += 16) {
        const __m128i colons = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)), colon);
        if (_mm_movemask_epi8(colons) == 0) continue;
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i - 1));
        for (auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(before, quote), colons)));
             found != 0; found &= found - 1)
            if (bare_member_at(t, i + static_cast<std::size_t>(std::countr_zero(found)))) return true;
    }
#endif
    for (; i < t.size(); ++i)
        if (t[i] == ':' && t[i - 1] != '"' && bare_member_at(t, i)) return true;
    return false;
}

static ColonMarks colon_marks(std::string_view t) {
    ColonMarks m;
    // A pass asks only where its own mark is in the text (a quote for named pairs, a bracket for
    // bare names): without it, its answer is never read, and is not looked for at every colon.
    const bool pairs = t.find('"') != std::string_view::npos;
    const bool members = t.find('(') != std::string_view::npos || t.find('{') != std::string_view::npos;
    if (!members) {
        m.names_pair = pairs && names_pair_after_quote(t);
        return m;
    }
    for (std::size_t c = detail::find_near(t, ':', 0); c != std::string_view::npos; c = detail::find_near(t, ':', c + 1)) {
        m.names_pair = m.names_pair || (pairs && names_pair_at(t, c));
        m.bare_member = m.bare_member || bare_member_at(t, c);
        if (m.bare_member) {
            if (m.names_pair || !pairs) break;
            continue;
        }
        if (m.names_pair || !pairs) {
            // Only names without quotes are left to find: JSON's colons, each right after a
            // quote, end none, and are passed over sixteen bytes at a time.
            m.bare_member = bare_member_after(t, c + 1);
            break;
        }
    }
    return m;
}

// Whether the value-shape pass could find anything (D44): a blank after a word that reads an
// authorization scheme, a secret header line, or a run of 16 base64 letters. A superset of
// where the pass masks, read without its per-run work: most texts hold none.
static bool credential_values_may_mask(std::string_view t) {
    // "bearer" and "basic" end in "r" or "c" (and the others in "t", "m", "e"): only a blank or a
    // tab after one of them is looked at; "ntlm", the shortest, may open the text.
    auto scheme_before = [&](std::size_t b) {
        for (const std::size_t n : {std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{9}}) {
            if (b < n) continue;
            char buffer[16];
            const std::string_view word = lowered_key(t.substr(b - n, n), buffer);
            if (word == "basic" || word == "bearer" || word == "digest" || word == "ntlm" || word == "negotiate")
                return true;
        }
        return false;
    };
    auto ends_scheme = [](char c) {
        const char last = static_cast<char>(c | 0x20);
        return last == 'r' || last == 'c' || last == 't' || last == 'm' || last == 'e';
    };
    std::size_t b = 4;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a blank or a tab whose byte before folds to one of those letters.
    {
        const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), fold = _mm_set1_epi8(0x20);
        const __m128i r = _mm_set1_epi8('r'), c = _mm_set1_epi8('c'), tt = _mm_set1_epi8('t'), m = _mm_set1_epi8('m'),
                      e = _mm_set1_epi8('e');
        for (; b + 16 <= t.size(); b += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + b));
            const __m128i blanks = _mm_or_si128(_mm_cmpeq_epi8(here, space), _mm_cmpeq_epi8(here, tab));
            // An envelope or a page goes for dozens of bytes without a blank: the bytes before are not read there.
            if (_mm_movemask_epi8(blanks) == 0) continue;
            const __m128i before = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + b - 1)), fold);
            const __m128i lasts = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(before, r), _mm_cmpeq_epi8(before, c)),
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(before, tt), _mm_cmpeq_epi8(before, m)), _mm_cmpeq_epi8(before, e)));
            for (unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(blanks, lasts))); hits;
                 hits &= hits - 1)
                if (scheme_before(b + static_cast<std::size_t>(std::countr_zero(hits)))) return true;
        }
    }
#endif
    for (; b < t.size(); ++b)
        if ((t[b] == ' ' || t[b] == '\t') && ends_scheme(t[b - 1]) && scheme_before(b)) return true;
    if (holds_header_line(t)) return true;
    // Without a scheme or a header line, only a run of 16 base64 letters or more is masked, an
    // NTLM message or base64 that holds a secret (asked as the reading asks it): every 16th
    // byte is looked at, and the whole run around it only when it is a letter. The reading takes a
    // run from its first letter, or from the next one after an escape (\n in an encoded text).
    const std::size_t n = t.size();
    std::size_t i = 15;
    while (i < n) {
        if (!b64_char(t[i])) {
            i += 16;
            continue;
        }
        // A run of 16 through `i` holds the 8 bytes before it or the 8 after it: two of those
        // bytes turn most words away before the run is read.
        if (!(i >= 8 && b64_char(t[i - 8]) && b64_char(t[i - 4])) &&
            !(i + 8 < n && b64_char(t[i + 4]) && b64_char(t[i + 8]))) {
            i += 16;
            continue;
        }
        std::size_t begin = i;
        while (begin > 0 && b64_char(t[begin - 1])) --begin;
        std::size_t end = i + 1;
        while (end < n && b64_char(t[end])) ++end;
        // Most runs are words shorter than any the reading masks.
        if (end - begin >= 16) {
            if (b64_run_masked(t.substr(begin, end - begin))) return true;
            if (begin > 0 && t[begin - 1] == '\\' && (t[begin] == 'n' || t[begin] == 'r' || t[begin] == 't') &&
                b64_run_masked(t.substr(begin + 1, end - begin - 1)))
                return true;
        }
        i = end + 16;
    }
    return false;
}

// A credential by its value's shape, whatever name it stands under (D40): an
// authorization scheme and its token inside any text, a header line of a
// secret name inside a longer text, base64 of JSON or form text that holds a
// secret. Each candidate is a run of base64 letters read once.
// nullopt when nothing in the text is a credential.
static std::optional<std::string> credential_values_masked(std::string_view t) {
    std::string out;
    std::size_t done = 0;
    auto hide = [&](std::size_t b, std::size_t e) {
        if (out.empty()) out.reserve(t.size());
        note_masked(t.substr(b, e - b));
        out.append(t.substr(done, b - done));
        out.append(kMasked);
        done = e;
    };
    std::size_t i = 0;
    while (i < t.size()) {
        // From one run of base64 letters to the next; a line break or tab written as an
        // escape (\r\n in an encoded text) is no letter of the run after it.
        while (i < t.size() && !b64_char(t[i])) ++i;
        if (i >= t.size()) break;
        if (i > 0 && t[i - 1] == '\\' && (t[i] == 'n' || t[i] == 'r' || t[i] == 't')) ++i;
        std::size_t run = i;
        while (run < t.size() && b64_char(t[run])) ++run;
        if (run == i) continue;
        const std::string_view word = t.substr(i, run - i);
        // Digest's answer to a challenge (its `response` proves the password), and NTLM's or
        // Negotiate's token (D52), as Bearer and Basic below.
        if (word.size() >= 4 && word.size() <= 9 && run < t.size() && (t[run] == ' ' || t[run] == '\t')) {
            char buffer[16];
            const std::string_view scheme = lowered_key(word, buffer);
            std::size_t v = run;
            while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
            std::size_t e = v;
            if (scheme == "digest") {
                bool proves = false;
                e = digest_params_end(t, v, proves);
                if (!proves) e = v;
            } else if (scheme == "ntlm" || scheme == "negotiate") {
                e = token68_end(t, v);
                if (e - v < 16) e = v;
            }
            if (e > v) {
                hide(v, e);
                i = e;
                continue;
            }
        }
        // An NTLM authenticate message ("NTLMSSP\0" and type 3) standing without its scheme.
        if (word.size() >= 16 && word.starts_with("TlRMTVNTUAAD")) {
            std::size_t e = run;
            while (e < t.size() && t[e] == '=') ++e;
            hide(i, e);
            i = e;
            continue;
        }
        // Bearer and Basic with their token (`Authorization: Bearer ...` copied into a message).
        if ((word.size() == 5 || word.size() == 6) && (word[0] == 'b' || word[0] == 'B')) {
            char buffer[16];
            const std::string_view scheme = lowered_key(word, buffer);
            std::size_t v = run;
            while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
            if ((scheme == "bearer" || scheme == "basic") && v > run) {
                const std::size_t e = token68_end(t, v);
                const std::string_view token = t.substr(v, e - v);
                bool credential = false;
                if (scheme == "bearer") {
                    credential = token_like(token);
                } else if (token.size() >= 4 && token != kMasked) {
                    std::string_view bare = token;
                    while (bare.ends_with('=')) bare.remove_suffix(1);
                    const bool alphabet = std::all_of(bare.begin(), bare.end(), b64_char);
                    const std::optional<std::string> pair = alphabet ? b64_text(bare) : std::nullopt;
                    credential = pair && pair->find(':') != std::string::npos;
                    // The password it carries is known by itself too (D55).
                    if (credential) note_masked(std::string_view(*pair).substr(pair->find(':') + 1));
                }
                if (credential) {
                    hide(v, e);
                    i = e;
                    continue;
                }
            }
        }
        // A header line of a secret name: at the text's start, after a line break (also one
        // written as an escape) or a quote.
        if (run < t.size() && (t[run] == ':' || t[run] == '.') && line_start_before(t, i)) {
            std::size_t name_end = i;
            while (name_end < t.size() && name_end - i <= kMaxName && header_name_char(t[name_end])) ++name_end;
            if (name_end < t.size() && t[name_end] == ':' && name_end - i <= kMaxName &&
                (name_end + 1 >= t.size() || t[name_end + 1] != '/') &&
                is_secret_sent_name(t.substr(i, name_end - i), NameRole::Header)) {
                std::size_t v = name_end + 1;
                while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
                std::size_t e = v;
                while (e < t.size() && std::string_view("\r\n\\\"'").find(t[e]) == std::string_view::npos) ++e;
                std::size_t shown_end = e;
                while (shown_end > v && (t[shown_end - 1] == ' ' || t[shown_end - 1] == '\t')) --shown_end;
                if (!plain_value(t.substr(v, shown_end - v))) hide(v, shown_end);
                i = std::max(e, run);
                continue;
            }
        }
        if (run - i >= 16 && b64_holds_secret(word)) {
            std::size_t e = run;
            while (e < t.size() && t[e] == '=') ++e;
            hide(i, e);
            i = e;
            continue;
        }
        i = run;
    }
    if (done == 0) return std::nullopt;
    out.append(t.substr(done));
    return out;
}

std::string mask_credential_values(std::string_view t) {
    std::optional<std::string> masked = credential_values_masked(t);
    return masked ? std::move(*masked) : std::string(t);
}

std::string_view text_pass_name(TextPass pass) {
    switch (pass) {
        case TextPass::Parts: return "parts";
        case TextPass::KeyBlocks: return "key blocks";
        case TextPass::BlockScalars: return "block scalars";
        case TextPass::CsvTables: return "csv tables";
        case TextPass::TomlPairs: return "toml pairs";
        case TextPass::QuotedPairs: return "quoted pairs";
        case TextPass::NamedPairs: return "named pairs";
        case TextPass::Markup: return "markup";
        case TextPass::BarePairs: return "bare pairs";
        case TextPass::Own: return "own";
        case TextPass::Urls: return "urls";
        case TextPass::ProsePairs: return "prose pairs";
        case TextPass::Jwts: return "jwts";
        case TextPass::Values: return "values";
    }
    return "";
}

// The one list every text reader runs (D41): a shape added here reaches every output.
std::string run_text_passes(std::string_view text) {
    std::string out(text);
    // The colons are read once for the passes that ask about them, again only after a pass changed the text.
    std::optional<ColonMarks> marks;
    auto colons = [&]() -> const ColonMarks& {
        if (!marks) marks = colon_marks(out);
        return *marks;
    };
    auto take = [&](std::string&& next) {
        if (next != out) {
            out = std::move(next);
            marks.reset();
        }
    };
    // A pass that tells a text it leaves as it is by nullopt is neither copied nor compared.
    auto take_masked = [&](std::optional<std::string>&& next) {
        if (next) {
            out = std::move(*next);
            marks.reset();
        }
    };
    for (TextPass pass : kTextPasses) {
        switch (pass) {
            case TextPass::Parts:
                // Each part was judged by this whole list on its own.
                if (auto parts = mask_multipart(out)) return std::move(*parts);
                break;
            case TextPass::KeyBlocks:
                if (key_blocks_may_mask(out)) take_masked(key_blocks_masked(out));
                break;
            case TextPass::BlockScalars:
                if (block_scalars_may_mask(out)) take_masked(block_scalars_masked(out));
                break;
            case TextPass::CsvTables:
                if (csv_tables_may_mask(out)) take_masked(csv_tables_masked(out));
                break;
            case TextPass::TomlPairs:
                if (toml_pairs_may_mask(out)) take_masked(toml_pairs_masked(out));
                break;
            case TextPass::QuotedPairs:
                if (out.find('"') != std::string::npos) take_masked(detail::quoted_pairs_masked(out));
                break;
            // Each pass is asked first whether it could change the text, as a pass that changes
            // nothing still copies it: most texts are short and hold one shape or none (D44).
            case TextPass::NamedPairs:
                if (out.find('"') != std::string::npos && colons().names_pair) take(mask_named_pairs(out));
                break;
            case TextPass::Markup:
                if (out.find('<') != std::string::npos && markup_may_mask(out)) take(mask_markup_read(out));
                break;
            case TextPass::BarePairs:
                if ((out.find('(') != std::string::npos || out.find('{') != std::string::npos) && colons().bare_member)
                    take(mask_bare_pairs(out));
                break;
            case TextPass::Own: take(text_step(out)); break;
            case TextPass::Urls:
                if (may_hold_url(out)) take(mask_urls(out));
                break;
            case TextPass::ProsePairs:
                if (out.find('=') != std::string::npos) take(mask_prose_pairs(out));
                break;
            case TextPass::Jwts:
                take_masked(jwts_masked(out));
                break;
            case TextPass::Values:
                if (!credential_values_may_mask(out)) break;
                if (std::optional<std::string> masked = credential_values_masked(out)) out = std::move(*masked);
                break;
        }
    }
    return out;
}

namespace detail {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_digit(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `count` hex digits at `at` as a number; -1 when they are not all there.
long hex_number(std::string_view t, std::size_t at, std::size_t count) {
    if (at + count > t.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int d = hex_digit(t[at + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

std::string char_refs_decoded(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::size_t semi = t[i] == '&' ? t.find(';', i) : std::string_view::npos;
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(t[i]);
            continue;
        }
        const std::string_view ref = t.substr(i + 1, semi - i - 1);
        long cp = -1;
        if (ref.size() > 2 && ref[0] == '#' && (ref[1] == 'x' || ref[1] == 'X')) cp = hex_number(ref, 2, ref.size() - 2);
        else if (ref.size() > 1 && ref[0] == '#' && std::all_of(ref.begin() + 1, ref.end(), digit))
            cp = std::stol(std::string(ref.substr(1)));
        else if (ref == "amp") cp = '&';
        else if (ref == "lt") cp = '<';
        else if (ref == "gt") cp = '>';
        else if (ref == "quot") cp = '"';
        else if (ref == "apos") cp = '\'';
        if (cp <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(t[i]);
            continue;
        }
        append_utf8(out, static_cast<std::uint32_t>(cp));
        i = semi;
    }
    return out;
}

std::string escapes_decoded(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        long cp = -1;
        std::size_t width = 0;
        if (t[i] == '\\' && i + 1 < t.size()) {
            if (t[i + 1] == 'u') cp = hex_number(t, i + 2, 4), width = 6;
            else if (t[i + 1] == 'x') cp = hex_number(t, i + 2, 2), width = 4;
        }
        if (cp <= 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(t[i]);
            continue;
        }
        append_utf8(out, static_cast<std::uint32_t>(cp));
        i += width - 1;
    }
    return out;
}

std::optional<std::string> encoded_word_decoded(std::string_view t) {
    // =?charset?B|Q?text?=
    const std::size_t q1 = t.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 3 >= t.size() || t[q1 + 2] != '?') return std::nullopt;
    const char kind = static_cast<char>(t[q1 + 1] | 0x20);
    const std::string_view body = t.substr(q1 + 3, t.size() - 2 - (q1 + 3));
    if (kind == 'b') {
        std::string_view bare = body;
        while (bare.ends_with('=')) bare.remove_suffix(1);
        if (!std::all_of(bare.begin(), bare.end(), b64_char)) return std::nullopt;
        return b64_text(bare);
    }
    if (kind != 'q') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const long v = body[i] == '=' ? hex_number(body, i + 1, 2) : -1;
        if (v >= 0) {
            out.push_back(static_cast<char>(v));
            i += 2;
        } else {
            out.push_back(body[i] == '_' ? ' ' : body[i]);
        }
    }
    return out;
}

std::size_t letter_at(std::string_view t, std::size_t i) {
    if (i >= t.size() || static_cast<unsigned char>(t[i]) < 0x80) return 0;
    std::size_t pos = i;
    const std::int32_t c = text::decode_utf8(t, pos);
    return c >= 0 && text::is_alnum(static_cast<char32_t>(c)) ? pos - i : 0;
}

std::size_t letter_before(std::string_view t, std::size_t i) {
    std::size_t lead = i;
    while (lead > 0 && i - lead < 3 && (static_cast<unsigned char>(t[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0 || static_cast<unsigned char>(t[lead - 1]) < 0xC0) return 0;
    --lead;
    const std::size_t size = letter_at(t, lead);
    return lead + size == i ? size : 0;
}

std::size_t quoted_end(std::string_view t, std::size_t at) {
    if (t[at] == '\\') {
        const char q = t[at + 1];
        for (std::size_t p = at + 2; p + 1 < t.size() && t[p] != '\n'; ++p)
            if (t[p] == '\\' && t[p + 1] == q) return p + 2;
        return std::string_view::npos;
    }
    const char q = t[at];
    for (std::size_t p = at + 1; p < t.size() && t[p] != '\n'; ++p) {
        if (t[p] == '\\') ++p;
        else if (t[p] == q) return p + 1;
    }
    return std::string_view::npos;
}

}  // namespace detail

}  // namespace zorvat::secrets
