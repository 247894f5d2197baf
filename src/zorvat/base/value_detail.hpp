// Internals shared by the value model's source files (numbers, UTF-8 decoding).
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvat::detail {

struct Num {
    enum Kind { Int, Big, Float } kind = Int;
    std::int64_t i = 0;
    double d = 0;
    const std::string* big = nullptr;
};

Num num_of(const Value& v);
int num_cmp(const Num& a, const Num& b);       // -1, 0, 1; 2 when unordered
std::string integral_double_text(double d);    // exact decimal text of an integral double
double big_to_double(const std::string& text); // ValueError when too large
std::size_t str_hash(std::string_view s);
std::size_t count_code_points(std::string_view s);
// CPython's float repr written into out (at least 32 chars); returns its length.
std::size_t format_float_repr(double d, char* out);
// ASCII decimal float text ("1.5e3", "-inf", "nan") as float() reads it;
// out-of-range values become inf or 0. nullopt when not such a text.
std::optional<double> parse_decimal_float(std::string_view s);

// Decodes one code point of UTF-8 (lone surrogates encoded as three bytes are
// accepted, as they come from Python strings); returns -1 on a malformed
// sequence and advances i past what was read.
inline std::int32_t decode_utf8(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n;
    std::int32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else { ++i; return -1; }
    if (i + static_cast<std::size_t>(n) >= s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k <= n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::int32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF) { ++i; return -1; }
    i += static_cast<std::size_t>(n) + 1;
    return cp;
}

// Python's str.isprintable() for one code point.
bool is_printable(std::uint32_t cp);
// Python's str.isspace() for one code point.
bool is_space(std::uint32_t cp);
// The decimal value of a Unicode decimal digit (category Nd), else -1.
int decimal_value(std::uint32_t cp);

}  // namespace zorvat::detail
