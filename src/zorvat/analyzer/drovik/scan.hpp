// Small scans of pasted text that the readers of its forms share (shell
// words, curl options, raw requests, header texts): views of the text, never
// copies of it (a paste may be large). Only the auth import's readers include this.
#pragma once

#include "zorvat/base/text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvat::drovik::scan {

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

inline bool is_escape(char c) { return c == '^' || c == '\\'; }
inline bool is_quote(char c) { return c == '\'' || c == '"'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// text::lstrip, text::rstrip and text::strip as views of the text itself (a
// paste may be large: no copy of it).
inline std::string_view lstrip_view(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!text::is_space(text::next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}
inline std::string_view rstrip_view(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const bool space = text::is_space(text::next_code_point(s, pos));
        if (!space) end = pos;
    }
    return s.substr(0, end);
}
inline std::string_view strip_view(std::string_view s) { return rstrip_view(lstrip_view(s)); }

// A header or cookie value less the ASCII white space at its ends (HTTP's
// own blanks, which no server keeps), where white space past ASCII (a
// no-break space) stays: curl sends it, and so does the replayed session.
inline std::string value_strip(std::string_view s) {
    constexpr std::string_view ascii_space = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    const std::size_t begin = s.find_first_not_of(ascii_space);
    if (begin == std::string_view::npos) return {};
    return std::string(s.substr(begin, s.find_last_not_of(ascii_space) + 1 - begin));
}

inline bool is_http_url(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

// Byte length of the character at `pos` and whether it is white space.
inline bool space_at(std::string_view s, std::size_t pos, std::size_t& next) {
    next = pos;
    const char32_t c = text::next_code_point(s, next);
    return text::is_space(c);
}

inline std::size_t skip_blanks(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    return pos;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `max` hex digits at `pos`; the count read goes to `used`.
inline std::uint32_t read_hex(std::string_view s, std::size_t pos, std::size_t max, std::size_t& used) {
    std::uint32_t v = 0;
    used = 0;
    while (used < max && pos + used < s.size()) {
        const int d = hex_value(s[pos + used]);
        if (d < 0) break;
        v = v * 16 + static_cast<std::uint32_t>(d);
        ++used;
    }
    return v;
}

inline void append_code_point(std::string& out, std::uint32_t cp) {
    // Lone surrogates and values past Unicode have no character: U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
}

// Where the $'...' string whose text starts at `pos` ends: its closing

}  // namespace zorvat::drovik::scan
