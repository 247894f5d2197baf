// repr/str of values and int()/float() parsing of text, as CPython does them.
#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/value_detail.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>

namespace zorvat {

namespace detail {

// Maps a code point to its digit value: ASCII digits directly, other ASCII to -1, and higher code
// points through ICU's category Nd, so U+0661 gives 1 and a letter gives -1.
int decimal_value(std::uint32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    if (cp < 0x80) return -1;
    auto c = static_cast<UChar32>(cp);
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(c);
}

}  // namespace detail

// ---- float repr ---------------------------------------------------------------------

std::size_t detail::format_float_repr(double d, char* out) {
    // o is the write cursor and every return gives o - out, the count written; the caller's buffer
    // must hold at least 32 chars (float_repr passes 40).
    char* o = out;
    if (std::isnan(d)) return static_cast<std::size_t>(std::copy_n("nan", 3, o) - out);
    if (std::isinf(d)) {
        if (d < 0) *o++ = '-';
        return static_cast<std::size_t>(std::copy_n("inf", 3, o) - out);
    }
    // The sign is written before the zero test, so negative zero comes out as -0.0.
    if (std::signbit(d)) *o++ = '-';
    if (d == 0) return static_cast<std::size_t>(std::copy_n("0.0", 3, o) - out);
    // Most data holds short decimals (12.5, 0.731): find the fewest decimals
    // k that read back to d. Below 2^50 the candidate m = d * 10^k is off by
    // less than 1/8, and a decimal that reads back lies within 1/8 of it, so
    // rounding finds the one candidate; the division (both exact operands)
    // rounds as float() would. Between 1e-4 and 2^50 repr writes no exponent.
    double a = std::fabs(d);
    constexpr double kTwo50 = 1125899906842624.0;
    if (a >= 1e-4 && a < kTwo50) {
        // Only scales up to 10^8 are tried, so a value needing more than eight decimals falls
        // through to the general path below.
        static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
        for (int k = 0; k <= 8; ++k) {
            double p = a * kPow10[k];
            // Once the scaled value reaches 2^50 the 1/8 bound no longer holds, so the search
            // stops and the general path decides.
            if (p >= kTwo50) break;
            // Adding 0.5 and truncating rounds the non-negative p to the nearest integer.
            auto mi = static_cast<std::uint64_t>(p + 0.5);
            // Trace for 12.5: k=0 gives mi=13 and 13/1 != 12.5, so the next k is tried; k=1 gives
            // 125/10 == 12.5 and is kept.
            if (static_cast<double>(mi) / kPow10[k] != a) continue;
            char digits[24];
            auto r = std::to_chars(digits, digits + sizeof digits, mi);
            int nd = static_cast<int>(r.ptr - digits);
            // Three layouts: k=0 writes "mi.0" (3.0 gives 3.0); nd <= k pads zeros after "0."
            // (0.001: mi=1, k=3 gives 0.001); otherwise the point splits the digits (125, k=1
            // gives 12.5).
            if (k == 0) {
                o = std::copy_n(digits, nd, o);
                *o++ = '.';
                *o++ = '0';
            } else if (nd <= k) {
                *o++ = '0';
                *o++ = '.';
                o = std::fill_n(o, k - nd, '0');
                o = std::copy_n(digits, nd, o);
            } else {
                o = std::copy_n(digits, nd - k, o);
                *o++ = '.';
                o = std::copy_n(digits + nd - k, k, o);
            }
            return static_cast<std::size_t>(o - out);
        }
    }
    // Shortest digits that read back to d, in scientific form: d.ddde[+-]x.
    char buf[40];
    // With no precision given, to_chars writes the shortest digits that read back; the absolute
    // value is used because the sign is already out.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    char digits[24];
    int nd = 0, exp10 = 0;
    const char* p = buf;
    // Copies the mantissa digits without the point, leaving p on the 'e'.
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;
    // The exponent's sign was consumed above; the remaining characters are its decimal digits.
    for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (eneg) exp10 = -exp10;
    while (nd > 1 && digits[nd - 1] == '0') --nd;
    // Python writes value = 0.digits * 10^decpt; exponent form when decpt
    // is below -3 or above 16.
    int decpt = exp10 + 1;
    // Example: 1e16 has decpt 17 and so is written 1e+16, and 5e-05 has decpt -4, so both take the
    // exponent form.
    if (decpt <= -4 || decpt > 16) {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            o = std::copy_n(digits + 1, nd - 1, o);
        }
        // The exponent gets at least two digits and a third only from 100 up: 1e+20, 5e-05,
        // 1e+300.
        int e = decpt - 1;
        *o++ = 'e';
        *o++ = e < 0 ? '-' : '+';
        e = std::abs(e);
        if (e >= 100) *o++ = static_cast<char>('0' + e / 100);
        *o++ = static_cast<char>('0' + (e / 10) % 10);
        *o++ = static_cast<char>('0' + e % 10);
    } else if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        // For decpt from -3 to 0, zeros follow "0.": digits 123 with decpt -3 give 0.000123.
        o = std::fill_n(o, -decpt, '0');
        o = std::copy_n(digits, nd, o);
    } else if (decpt >= nd) {
        // Every digit sits before the point, padded with zeros up to decpt, and ".0" marks it as a
        // float, e.g. 2^53 gives 9007199254740992.0.
        o = std::copy_n(digits, nd, o);
        o = std::fill_n(o, decpt - nd, '0');
        *o++ = '.';
        *o++ = '0';
    } else {
        // Here the point falls inside the digits: as a trace, digits 12345 with decpt 2 give
        // 12.345.
        o = std::copy_n(digits, decpt, o);
        *o++ = '.';
        o = std::copy_n(digits + decpt, nd - decpt, o);
    }
    return static_cast<std::size_t>(o - out);
}

std::string float_repr(double d) {
    char buf[40];
    return std::string(buf, detail::format_float_repr(d, buf));
}

// ---- str repr --------------------------------------------------------------------------

namespace {

void append_escaped(std::string& out, std::uint32_t cp) {
    if (cp < 0x100) out += fmt::format("\\x{:02x}", cp);
    else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
    else out += fmt::format("\\U{:08x}", cp);
}

void append_str_repr(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double quote; with
    // both kinds present the single quote is chosen and escaped where it occurs.
    char quote = has_single && !has_double ? '"' : '\'';
    out.reserve(out.size() + s.size() + 2);
    out.push_back(quote);
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII is copied byte by byte with just the chosen quote and the backslash
        // escaped; everything else, ASCII controls included, goes through the decoder below.
        if (c >= 0x20 && c < 0x7F) {
            if (c == static_cast<unsigned char>(quote) || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t start = i;
        // decode_utf8 moves i past the sequence it reads, so start..i spans the original bytes of
        // cp.
        std::int32_t cp = text::decode_utf8(s, i, /*surrogates=*/true);
        if (cp < 0) {
            // Not valid UTF-8: show each byte as Python shows a surrogate escape.
            append_escaped(out, 0xDC00 + static_cast<unsigned char>(s[start]));
            i = start + 1;
            continue;
        }
        // Tab, newline and carriage return get short escapes, printable code points keep their
        // original UTF-8 bytes, and the rest go to append_escaped.
        if (cp == '\t') out += "\\t";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (text::is_printable(static_cast<char32_t>(cp))) out.append(s.substr(start, i - start));
        else append_escaped(out, static_cast<std::uint32_t>(cp));
    }
    out.push_back(quote);
}

void append_bytes_repr(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Same quote rule as for str, but bytes are never decoded: each byte outside 0x20..0x7E, other
    // than tab, newline and return, is written as \xNN.
    char quote = has_single && !has_double ? '"' : '\'';
    out += 'b';
    out.push_back(quote);
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back(quote);
}

// Example: -330 gives -05:30, 60 gives +01:00.
std::string offset_text(int minutes) {
    char sign = minutes < 0 ? '-' : '+';
    int m = std::abs(minutes);
    return fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
}

std::string timezone_repr(int minutes) {
    if (minutes == 0) return "datetime.timezone.utc";
    // timedelta normalises to days >= -1 and 0 <= seconds < 86400.
    long secs = minutes * 60L;
    // Days are floored toward minus infinity: -330 minutes gives secs -19800, days -1, then secs
    // 66600, so timedelta(days=-1, seconds=66600).
    long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    secs -= days * 86400;
    std::string td;
    // Zero fields are left out: 60 minutes gives datetime.timedelta(seconds=3600).
    if (days) td = fmt::format("days={}", days);
    if (secs) td += fmt::format("{}seconds={}", td.empty() ? "" : ", ", secs);
    return fmt::format("datetime.timezone(datetime.timedelta({}))", td);
}

// Limit on nesting of lists, tuples and dicts; past it repr raises RuntimeError instead of
// recursing further.
constexpr int kMaxReprDepth = 1000;

void append_repr(std::string& out, const Value& v, int depth) {
    using K = Value::Kind;
    // depth starts at 0 in repr and each container level adds one.
    if (depth > kMaxReprDepth) throw RuntimeError("maximum recursion depth exceeded while getting the repr of an object");
    switch (v.kind()) {
        case K::None: out += "None"; return;
        case K::Bool: out += v.as_bool() ? "True" : "False"; return;
        case K::Int: out += v.int_text(); return;
        case K::Float: out += float_repr(v.as_float()); return;
        case K::Str: append_str_repr(out, v.as_str()); return;
        case K::Bytes: append_bytes_repr(out, v.as_str()); return;
        case K::List:
        case K::Tuple: {
            const List& l = v.as_list();
            bool tuple = v.is_tuple();
            out += tuple ? '(' : '[';
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                append_repr(out, l[i], depth + 1);
            }
            // A one-element tuple needs the trailing comma: (1,), not (1).
            if (tuple && l.size() == 1) out += ',';
            out += tuple ? ')' : ']';
            return;
        }
        case K::Dict: {
            out += '{';
            bool first = true;
            // Entries come out in the order the dict yields them.
            for (const auto& [k, x] : v.as_dict()) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, k, depth + 1);
                out += ": ";
                append_repr(out, x, depth + 1);
            }
            out += '}';
            return;
        }
        case K::Date: {
            const Date& d = v.as_date();
            out += fmt::format("datetime.date({}, {}, {})", d.year, d.month, d.day);
            return;
        }
        case K::DateTime: {
            const DateTime& d = v.as_datetime();
            out += fmt::format("datetime.datetime({}, {}, {}, {}, {}", d.year, d.month, d.day, d.hour, d.minute);
            // Seconds are shown when nonzero or when microseconds are, since microseconds need the
            // seconds slot before them: 12:30:00.5 ends "12, 30, 0, 500000)".
            if (d.microsecond) out += fmt::format(", {}, {}", d.second, d.microsecond);
            else if (d.second) out += fmt::format(", {}", d.second);
            // A present offset of zero prints datetime.timezone.utc through timezone_repr.
            if (d.utcoffset_minutes) out += ", tzinfo=" + timezone_repr(*d.utcoffset_minutes);
            out += ')';
            return;
        }
    }
}

}  // namespace

std::string str_repr(std::string_view utf8) {
    std::string out;
    append_str_repr(out, utf8);
    return out;
}

std::string repr(const Value& v) {
    std::string out;
    append_repr(out, v, 0);
    return out;
}

std::string date_isoformat(const Date& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

std::string datetime_isoformat(const DateTime& d, char sep) {
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", d.year, d.month, d.day, sep, d.hour,
                                  d.minute, d.second);
    // Microseconds are shown only when nonzero, always six digits: 5 gives .000005.
    if (d.microsecond) out += fmt::format(".{:06d}", d.microsecond);
    // A present offset is written as +HH:MM, so zero gives +00:00.
    if (d.utcoffset_minutes) out += offset_text(*d.utcoffset_minutes);
    return out;
}

std::string str(const Value& v) {
    switch (v.kind()) {
        // Text comes back as it stands, dates and datetimes in ISO form with a space between date
        // and time, every other kind as its repr.
        case Value::Kind::Str: return v.as_str();
        case Value::Kind::Date: return date_isoformat(v.as_date());
        case Value::Kind::DateTime: return datetime_isoformat(v.as_datetime(), ' ');
        default: return repr(v);
    }
}

std::string str_or(const Value* v, std::string_view fallback) {
    if (!v || !truthy(*v)) return std::string(fallback);
    return str(*v);
}

// ---- int() and float() ----------------------------------------------------------------

namespace {

// Python first maps non-ASCII spaces to ' ' and Unicode decimal digits to ASCII;
// any other non-ASCII character makes the text invalid ('?').
std::string to_ascii_digits(std::string_view text) {
    // One output byte per input code point or bad byte: U+0661 becomes '1', a non-ASCII space ' ',
    // any other non-ASCII character '?'.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));  // ASCII stays as it is
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::int32_t cp = zorvat::text::decode_utf8(text, i, /*surrogates=*/true);
        if (cp < 0) {
            out.push_back('?');  // one per byte
            i = start + 1;
            continue;
        }
        if (text::is_space(static_cast<char32_t>(cp))) out.push_back(' ');
        else if (int dv = detail::decimal_value(static_cast<std::uint32_t>(cp)); dv >= 0) out.push_back(static_cast<char>('0' + dv));
        else out.push_back('?');
    }
    return out;
}

// Just the six ASCII whitespace characters; non-ASCII spaces were already mapped to ' ' by
// to_ascii_digits.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view strip_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string truncated_repr(std::string_view text, std::size_t max_points) {
    std::string r = str_repr(text);
    // %.200R: at most that many code points of the repr.
    std::size_t n = 0, i = 0;
    // Each step moves past a lead byte and its continuation bytes (10xxxxxx), so the cut never
    // splits a character; a repr longer than max_points loses its closing quote.
    while (i < r.size() && n < max_points) {
        ++i;
        while (i < r.size() && (static_cast<unsigned char>(r[i]) & 0xC0) == 0x80) ++i;
        ++n;
    }
    r.resize(i);
    return r;
}

// Cap on digits for text-to-int conversion, counted without the sign, matching the figure the
// error message names.
constexpr std::size_t kMaxIntDigits = 4300;

}  // namespace

Value py_int(std::string_view text) {
    // The lambda throws, so return fail() never returns; its Value return type only lets it stand
    // in return statements.
    auto fail = [&]() -> Value {
        throw ValueError("invalid literal for int() with base 10: " + truncated_repr(text, 200));
    };
    // Unicode digits and spaces become ASCII first so the checks below see ASCII only; the error
    // message still quotes the original text.
    std::string ascii = to_ascii_digits(text);
    std::string_view s = strip_ascii(ascii);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // The first character after the sign must be a digit, so "", "+" and "_1" fail.
    if (s.empty() || s[0] < '0' || s[0] > '9') return fail();
    std::string digits;
    digits.reserve(s.size() + 1);
    if (neg) digits.push_back('-');
    // An underscore must sit between digits: "1_000" gives 1000, while "1__0" and "1_" fail.
    bool prev_underscore = false;
    for (char c : s) {
        if (c == '_') {
            if (prev_underscore) return fail();
            prev_underscore = true;
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
            prev_underscore = false;
        } else {
            return fail();
        }
    }
    if (prev_underscore) return fail();
    // E.g. "-12" gives digits "-12" and ndigits 2; leading zeros count, so "007" has 3.
    std::size_t ndigits = digits.size() - (neg ? 1 : 0);
    if (ndigits > kMaxIntDigits)
        throw ValueError(fmt::format("Exceeds the limit ({} digits) for integer string conversion: value has {} "
                                     "digits; use sys.set_int_max_str_digits() to increase the limit",
                                     kMaxIntDigits, ndigits));
    return Value::integer_from_text(digits);
}

Value py_int_of(const Value& v) {
    switch (v.kind()) {
        // Floats are truncated toward zero: 2.9 gives 2, -2.9 gives -2.
        case Value::Kind::Bool: return Value(v.as_bool() ? 1 : 0);
        case Value::Kind::Int: return v;
        case Value::Kind::Float: {
            double d = std::trunc(v.as_float());
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
            // ±9.2e18 lies inside int64's range, so the cast is exact; beyond it the exact
            // integral decimal from {:.0f} builds a big int, e.g. 1e19 gives 10000000000000000000.
            if (d >= -9.2e18 && d <= 9.2e18) return Value(static_cast<std::int64_t>(d));
            return Value::integer_from_text(fmt::format("{:.0f}", d));
        }
        case Value::Kind::Str:
        // Bytes take the same text path as str.
        case Value::Kind::Bytes: return py_int(v.as_str());
        default:
            throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                            type_name(v) + "'");
    }
}

std::int64_t py_int_clamped(const Value& v) {
    // Small ints skip conversion; others follow int() rules, which may throw, and a big result is
    // clamped by its sign, e.g. 2**70 gives INT64_MAX.
    if (v.is_int() && !v.is_big_int()) return v.as_int();
    const Value n = py_int_of(v);
    if (!n.is_big_int()) return n.as_int();
    return n.as_big_int().negative() ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
}

// A null or falsy value gives 0 with no conversion.
std::int64_t py_int_clamped_or_zero(const Value* v) { return v && truthy(*v) ? py_int_clamped(*v) : 0; }

namespace {

// Only a is folded to lower case, so b must already be lower case, as each literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

// Reads a decimal float (no underscores) the way Python's float() does;
// nullopt when the text is not one.
std::optional<double> detail::parse_decimal_float(std::string_view s) {
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // Case is ignored, so "Inf", "-INFINITY" and "NaN" are accepted; a leading '-' negates even
    // the NaN.
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return neg ? -inf : inf;
    }
    if (iequals(body, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return neg ? -nan : nan;
    }
    // Shape check: digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0, n = body.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') { ++i; ++int_digits; }
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && body[i] >= '0' && body[i] <= '9') { ++i; ++frac_digits; }
    }
    // The mantissa needs a digit on at least one side of the point: "1." and ".5" pass, "." and
    // "e5" fail.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && body[i] >= '0' && body[i] <= '9') { ++i; ++exp_digits; }
        // An exponent marker needs digits: "1e" and "1e+" fail.
        if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over, such as a second point or trailing letters, rejects the text.
    if (i != n) return std::nullopt;
    double d = 0;
    // The sign was removed above and is applied at the end, so from_chars sees only the unsigned
    // body.
    auto res = std::from_chars(body.data(), body.data() + n, d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity, underflow zero: decide by the decimal exponent.
        long exp = 0;
        auto epos = body.find_first_of("eE");
        if (epos != std::string_view::npos) {
            std::string e(body.substr(epos + 1));
            exp = std::strtol(e.c_str(), nullptr, 10);
            // Clamping to ±100000 keeps mag + exp small for exponent texts with huge values.
            if (std::abs(exp) > 100000) exp = exp < 0 ? -100000 : 100000;
        }
        std::string_view mant = body.substr(0, epos);
        // Position of the first significant digit relative to the point.
        auto dot = mant.find('.');
        std::string_view ip = mant.substr(0, dot);
        std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
        long mag;
        // mag places the first significant digit: the integer digits from the first nonzero one,
        // or minus the fraction's leading zeros; an all-zero mantissa gets -100000 and ends as 0.
        auto nz = ip.find_first_not_of('0');
        if (nz != std::string_view::npos) mag = static_cast<long>(ip.size() - nz);
        else {
            auto fz = fp.find_first_not_of('0');
            mag = fz == std::string_view::npos ? -100000 : -static_cast<long>(fz);
        }
        // Trace: "1e400" has mag 1 and exp 400, sum 401 > 0, so inf; "0.001e-400" has mag -2, sum
        // -402, so 0.0.
        d = mag + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + n) {
        return std::nullopt;
    }
    // Applying the sign last also makes "-0" give -0.0.
    return neg ? -d : d;
}

double py_float(std::string_view text) {
    // The message quotes the repr of the original text, not the ASCII-mapped one.
    auto fail = [&]() -> double { throw ValueError("could not convert string to float: " + str_repr(text)); };
    std::string ascii = to_ascii_digits(text);
    std::string_view s = strip_ascii(ascii);
    std::string cleaned;
    // Underscores are checked and removed only when present: "1_0.5" reads as 10.5, while "_1",
    // "1_" and "1_.5" fail.
    if (s.find('_') != std::string_view::npos) {
        // An underscore must sit between two digits.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '_') {
                bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                          std::isdigit(static_cast<unsigned char>(s[i + 1]));
                if (!ok) return fail();
            } else {
                cleaned.push_back(s[i]);
            }
        }
        s = cleaned;
    }
    auto d = detail::parse_decimal_float(s);
    if (!d) return fail();
    return *d;
}

}  // namespace zorvat
