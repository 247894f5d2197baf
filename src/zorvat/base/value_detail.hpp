// Internals shared by the value model's source files (numbers, code points).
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

// The decimal value of a Unicode decimal digit (category Nd), else -1.
int decimal_value(std::uint32_t cp);

}  // namespace zorvat::detail
