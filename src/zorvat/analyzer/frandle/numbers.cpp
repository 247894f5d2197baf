// Numbers read from recorded text the way Python's int() and float() read them,
// and the normalised form under which the value index keys a value.
#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace zorvat::frandle {

namespace {

std::string_view strip_ascii_space(std::string_view s) {
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// digit (_? digit)*: the end of the run starting at i, or npos when none starts there.
std::size_t scan_digits(std::string_view s, std::size_t i) {
    if (i >= s.size() || !ascii_digit(s[i])) return std::string_view::npos;
    ++i;
    while (i < s.size()) {
        if (ascii_digit(s[i])) ++i;
        else if (s[i] == '_' && i + 1 < s.size() && ascii_digit(s[i + 1])) i += 2;
        else break;
    }
    return i;
}

std::string_view skip_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

bool ascii_int_shape(std::string_view s) {
    s = skip_sign(strip_ascii_space(s));
    return scan_digits(s, 0) == s.size();
}

bool iequals(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_b[i]) return false;
    }
    return true;
}

bool ascii_float_shape(std::string_view s) {
    s = skip_sign(strip_ascii_space(s));
    if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
    std::size_t i = 0;
    bool digits = false;
    if (std::size_t j = scan_digits(s, i); j != std::string_view::npos) i = j, digits = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (std::size_t j = scan_digits(s, i); j != std::string_view::npos) i = j, digits = true;
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t j = scan_digits(s, i);
        if (j == std::string_view::npos) return false;
        i = j;
    }
    return i == s.size();
}

// A text with non-ASCII characters reads as a number only when those are
// Unicode spaces or decimal digits; anything else (most text) is refused here
// without going through the throwing parsers.
bool non_ascii_may_be_number(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            if (ascii_digit(static_cast<char>(c)) || ascii_space(c)) continue;
            if (std::string_view("+-._eEiInNfFtTyYaA").find(static_cast<char>(c)) != std::string_view::npos) continue;
            return false;
        }
        char32_t cp = text::next_code_point(s, pos);
        if (!text::is_space(cp) && !text::is_decimal(cp)) return false;
    }
    return true;
}

bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

}  // namespace

// int(text) for a str; nullopt when it does not read.
std::optional<Value> read_int(std::string_view s) {
    if (has_non_ascii(s) ? !non_ascii_may_be_number(s) : !ascii_int_shape(s)) return std::nullopt;
    try {
        return py_int(s);
    } catch (const ValueError&) {
        return std::nullopt;  // also the digit limit of int()
    }
}

// float(text) for a str; nullopt when it does not read.
std::optional<double> read_float(std::string_view s) {
    if (has_non_ascii(s) ? !non_ascii_may_be_number(s) : !ascii_float_shape(s)) return std::nullopt;
    try {
        return py_float(s);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// int(d) of a finite float, exact at any size.
Value int_of_float(double d) {
    double t = std::trunc(d);
    if (fits_int64(t)) return Value(static_cast<std::int64_t>(t));
    return Value::integer_from_text(fmt::format("{:.0f}", t));
}

// ---- value keys ------------------------------------------------------------------------

Value normalize_value(const Value& value) {
    if (!value.is_str()) return value;
    const std::string& s = value.as_str();
    if (auto n = read_int(s)) return *n;
    if (auto d = read_float(s); d && std::isfinite(*d)) {
        if (is_integral(*d)) return int_of_float(*d);
        return Value(*d);
    }
    return value;
}

Value coerce_int(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::None: return Value(0);
    case Value::Kind::Bool: return Value(value.as_bool() ? 1 : 0);
    case Value::Kind::Int: return value;
    case Value::Kind::Float: {
        double d = value.as_float();
        return std::isfinite(d) ? int_of_float(d) : Value(0);
    }
    case Value::Kind::Str:
    case Value::Kind::Bytes: {
        const std::string& s = value.as_str();
        if (auto n = read_int(s)) return *n;
        if (auto d = read_float(s); d && std::isfinite(*d)) return int_of_float(*d);
        return Value(0);
    }
    default: return Value(0);
    }
}

std::int64_t coerce_int64(const Value& value) {
    if (value.is_int() && !value.is_big_int()) return value.as_int();
    Value n = coerce_int(value);
    if (!n.is_big_int()) return n.as_int();
    return n.as_big_int().negative() ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
}

double coerce_float(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::None: return 0.0;
    case Value::Kind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Float: return value.as_float();
    case Value::Kind::Int: {
        if (!value.is_big_int()) return static_cast<double>(value.as_int());
        // float(int) rounds correctly and overflows past the largest double.
        const std::string& digits = value.as_big_int().text();
        double d = 0.0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (res.ec != std::errc() || !std::isfinite(d)) return 0.0;
        return d;
    }
    case Value::Kind::Str:
    case Value::Kind::Bytes: {
        if (auto d = read_float(value.as_str())) return *d;
        return 0.0;
    }
    default: return 0.0;
    }
}

}  // namespace zorvat::frandle
