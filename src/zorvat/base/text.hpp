// UTF-8 text helpers with the meaning Python's str methods give them (case
// mapping, whitespace and line-break sets, character classes, code-point widths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::text {

// ---- code points -----------------------------------------------------------
// Decodes the code point at byte offset `pos` and moves `pos` past it (inline:
// every text walk calls it per character). A malformed sequence gives -1 and
// moves `pos` past its longest valid start, at least one byte: one fault, as
// the host's decoder counts them. With `surrogates`, the three-byte form of
// U+D800..U+DFFF decodes too: the form in which lone surrogates of the host's
// strings are kept.
inline std::int32_t decode_utf8(std::string_view s, std::size_t& pos, bool surrogates = false) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    std::size_t len;
    std::int32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;                       // over-long
        else if (b == 0xED && !surrogates) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;        // over-long
        else if (b == 0xF4) hi = 0x8F;   // beyond U+10FFFF
    } else {
        ++pos;
        return -1;
    }
    std::size_t k = 1;
    for (; k < len && pos + k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[pos + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    pos += k;
    return k == len ? cp : -1;
}
// decode_utf8 with each fault decoded as U+FFFD (bytes.decode's "replace").
inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const std::int32_t cp = decode_utf8(s, pos);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}
// decode_utf8 (lone surrogates decoding) with each byte of a fault decoded as
// its surrogate escape U+DC80..U+DCFF, as the host's "surrogateescape" reads
// bytes that are not UTF-8.
inline char32_t next_code_point_or_escape(std::string_view s, std::size_t& pos) {
    const std::size_t start = pos;
    const std::int32_t cp = decode_utf8(s, pos, /*surrogates=*/true);
    if (cp >= 0) return static_cast<char32_t>(cp);
    pos = start + 1;
    return static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[start]));
}
// Appends the UTF-8 form of one code point (inline: the YAML and value
// writers call it per character).
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}
std::u32string to_u32(std::string_view s);
// Strict decoding (the host's "utf-8" codec): nullopt at the first fault.
std::optional<std::u32string> to_u32_strict(std::string_view s);
std::string from_u32(std::u32string_view s);
bool is_valid_utf8(std::string_view s);
// The first fault of Python's strict UTF-8 decoding: the bytes it covers
// [start, end) and the reason ("invalid start byte", ...); nullopt when valid.
struct Utf8Fault {
    std::size_t start = 0, end = 0;
    const char* reason = "";
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);
// The host's UnicodeDecodeError text for a fault ("'utf-8' codec can't decode
// byte 0xff in position 3: invalid start byte").
std::string utf8_fault_message(std::string_view s, const Utf8Fault& fault);
// bytes.decode('utf-8') without the result: UnicodeDecodeError (a ValueError)
// with the host's message at the first fault.
void check_utf8(std::string_view s);
// bytes.decode('utf-8', 'replace'): each fault becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// Code-point predicates, each as the str method of a one-character string.
bool is_space(char32_t c);      // str.isspace: bidi WS/B/S or category Zs
bool is_linebreak(char32_t c);  // a line boundary of str.splitlines
bool is_decimal(char32_t c);
bool is_digit(char32_t c);
bool is_numeric(char32_t c);
bool is_alpha(char32_t c);      // categories Lu Ll Lt Lm Lo
bool is_alnum(char32_t c);
bool is_printable(char32_t c);
bool is_cased(char32_t c);
bool is_lower(char32_t c);      // Lowercase property
bool is_upper(char32_t c);      // Uppercase property
bool is_title(char32_t c);      // category Lt

// The host's regular-expression classes over code points: "\\s" is
// str.isspace, "\\w" str.isalnum or "_"; ASCII is answered inline.
inline bool is_re_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return is_space(c);
}
inline bool is_re_word(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    return is_alnum(c);
}

// ---- case ------------------------------------------------------------------
std::string lower(std::string_view s);     // full mapping, final sigma
std::string upper(std::string_view s);     // full mapping (ß -> SS)
std::string casefold(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// ---- whole-string predicates (str.isdigit() ...) -----------------------------
bool isdigit(std::string_view s);
bool isdecimal(std::string_view s);
bool isnumeric(std::string_view s);
bool isalnum(std::string_view s);
bool isalpha(std::string_view s);
bool isspace(std::string_view s);
bool isprintable(std::string_view s);
bool isupper(std::string_view s);
bool islower(std::string_view s);
bool isascii(std::string_view s);

// ---- strip / split -----------------------------------------------------------
// Without `chars`: Python whitespace. With `chars`: any code point of it.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split() / str.split(None, maxsplit): runs of whitespace, no empty pieces.
std::vector<std::string> split(std::string_view s);
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit = -1);
std::vector<std::string> rsplit_whitespace(std::string_view s, int maxsplit = -1);
// str.split(sep, maxsplit); an empty `sep` raises ValueError("empty separator").
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// ---- widths ------------------------------------------------------------------
std::size_t length(std::string_view s);  // code points
std::string ljust(std::string_view s, std::size_t width, char32_t fill = U' ');
std::string rjust(std::string_view s, std::size_t width, char32_t fill = U' ');
std::string center(std::string_view s, std::size_t width, char32_t fill = U' ');
// The first `n` code points (all of `s` when it is shorter).
std::string_view prefix_code_points(std::string_view s, std::size_t n);
// Byte offset -> code-point index within `s` (the offset must be a boundary).
std::size_t code_point_index(std::string_view s, std::size_t byte_offset);

}  // namespace zorvat::text
