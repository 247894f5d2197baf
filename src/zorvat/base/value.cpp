/*
 * Value is a tagged value: kind_ names the Python type, store_ says how the union u_ holds it (a
 * plain scalar, an inline string, or a shared_ptr<void> to heap data such as BigInt, DateTime,
 * List or Dict). Copies share heap data, and the mutable accessors give a Value its own copy first
 * while the data is shared. Equality, hashing and ordering follow Python: numbers compare exactly
 * across int64, decimal-text big ints and doubles, and ints, big ints and floats hash as residues
 * modulo 2^61-1. Dict keeps items in insertion order and, past eight items, adds an open-addressed
 * index of item positions whose hashes must agree with py_hash.
 */
#include "zorvat/base/value.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/value_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace zorvat {

using detail::Num;

// ---- construction ------------------------------------------------------------

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i) {
    kind_ = Kind::Int;
    // Values up to INT64_MAX stay inline; larger ones become a BigInt from their decimal text, so
    // 2^63 is held as "9223372036854775808".
    if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        u_.i = static_cast<std::int64_t>(i);
    } else {
        store_ = Store::Shared;
        new (&u_.p) std::shared_ptr<void>(std::make_shared<BigInt>(std::to_string(i)));
    }
}

// Each heap-held kind goes through the (Kind, shared_ptr) constructor.
Value::Value(DateTime d) : Value(Kind::DateTime, std::make_shared<DateTime>(d)) {}

Value::Value(List l) : Value(Kind::List, std::make_shared<List>(std::move(l))) {}
Value::Value(Dict d) : Value(Kind::Dict, std::make_shared<Dict>(std::move(d))) {}

Value Value::tuple(List l) { return Value(Kind::Tuple, std::make_shared<List>(std::move(l))); }
Value Value::bytes(std::string b) {
    // Bytes reuse the string storage; only the kind is changed.
    Value v(std::move(b));
    v.kind_ = Kind::Bytes;
    return v;
}

// Placement-news the payload for the store_ already set: string text is copied, while a shared
// payload gains a reference and stays shared with o.
void Value::copy_rest(const Value& o) {
    if (store_ == Store::String) new (&u_.s) std::string(o.u_.s);
    else new (&u_.p) std::shared_ptr<void>(o.u_.p);
}
Value Value::dict() { return Value(Dict{}); }

// Accepts only an optional sign followed by ASCII digits; leading zeros are dropped, so the text
// of any big int made here is canonical.
Value Value::integer_from_text(std::string_view text) {
    std::string_view t = text;
    bool neg = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) throw ValueError(fmt::format("invalid integer text: '{}'", text));
    for (char c : t)
        if (c < '0' || c > '9') throw ValueError(fmt::format("invalid integer text: '{}'", text));
    while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
    // Eighteen digits or fewer are below 10^18 and always fit in int64, so "-0" and "007" take
    // this path.
    if (t.size() < 19) {
        std::int64_t v = 0;
        for (char c : t) v = v * 10 + (c - '0');
        return Value(neg ? -v : v);
    }
    // Up to 19 digits may still fit; compare against the limits as text.
    static constexpr std::string_view kMax = "9223372036854775807";
    static constexpr std::string_view kMinAbs = "9223372036854775808";
    // At equal length, comparing the text is comparing the numbers. The negative limit is 2^63,
    // and 0 - v wrapped in uint64 casts to INT64_MIN for it.
    if (t.size() == 19) {
        std::string_view lim = neg ? kMinAbs : kMax;
        if (t <= lim) {
            std::uint64_t v = 0;
            for (char c : t) v = v * 10 + std::uint64_t(c - '0');
            return Value(neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
        }
    }
    // What is left has a magnitude of at least 2^63, the range num_cmp expects of every big int.
    std::string s;
    s.reserve(t.size() + 1);
    if (neg) s.push_back('-');
    s.append(t);
    return Value(Kind::Int, std::make_shared<BigInt>(std::move(s)));
}

// ---- accessors -----------------------------------------------------------------

void Value::wrong_kind(const char* expected) const {
    throw TypeError(fmt::format("expected {}, got {}", expected, type_name(*this)));
}

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) wrong_kind("bool");
    return u_.b;
}

// Bool reads as 0 or 1; a big int never fits and throws ValueError.
std::int64_t Value::as_int_slow() const {
    if (kind_ == Kind::Bool) return u_.b ? 1 : 0;
    if (kind_ != Kind::Int) wrong_kind("int");
    if (store_ == Store::Plain) return u_.i;
    throw ValueError("Python int too large to convert to C long");
}

double Value::as_float_slow() const {
    switch (kind_) {
        case Kind::Float: return u_.d;
        case Kind::Bool: return u_.b ? 1.0 : 0.0;
        case Kind::Int:
            if (store_ == Store::Plain) return static_cast<double>(u_.i);
            // Big ints convert through their text, raising ValueError on overflow.
            return detail::big_to_double(as_big_int().text());
        // wrong_kind always throws, so control never leaves the switch here.
        default: wrong_kind("float");
    }
}

List& Value::as_list_mut() {
    if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_kind("list");
    auto& p = u_.p;
    // Shared with another Value: replace the pointer with a private copy so the change is not seen
    // through the other copies. Tuples pass too.
    if (p.use_count() > 1) p = std::make_shared<List>(*static_cast<const List*>(p.get()));
    return *static_cast<List*>(p.get());
}

Dict& Value::as_dict_mut() {
    if (kind_ != Kind::Dict) wrong_kind("dict");
    auto& p = u_.p;
    if (p.use_count() > 1) p = std::make_shared<Dict>(*static_cast<const Dict*>(p.get()));
    return *static_cast<Dict*>(p.get());
}

const Date& Value::as_date() const {
    if (kind_ != Kind::Date) wrong_kind("date");
    // Dates are held inline in the union, not on the heap.
    return u_.date;
}

const DateTime& Value::as_datetime() const {
    if (kind_ != Kind::DateTime) wrong_kind("datetime");
    return *static_cast<const DateTime*>(u_.p.get());
}

const BigInt& Value::as_big_int() const {
    if (!is_big_int()) wrong_kind("int");
    return *static_cast<const BigInt*>(u_.p.get());
}

std::string Value::int_text() const {
    if (kind_ == Kind::Bool) return u_.b ? "1" : "0";
    if (kind_ != Kind::Int) wrong_kind("int");
    if (store_ == Store::Plain) return std::to_string(u_.i);
    return as_big_int().text();
}

const Value* Value::get(std::string_view key) const {
    // Any kind but Dict gives nullptr instead of throwing.
    if (kind_ != Kind::Dict) return nullptr;
    return as_dict().find(key);
}

const Value& Value::get_or_none(std::string_view key) const {
    // One None that is never destroyed, returned for missing keys.
    static const Value& none = *new Value();
    const Value* v = get(key);
    return v ? *v : none;
}

const Value& Value::at(std::string_view key) const {
    const Value* v = get(key);
    if (!v) throw KeyError(std::string(key));
    return *v;
}

std::size_t Value::size() const {
    switch (kind_) {
        case Kind::List:
        case Kind::Tuple: return as_list().size();
        case Kind::Dict: return as_dict().size();
        case Kind::Bytes: return as_str().size();
        // A str's length is its code points (lead bytes); a bytes' is its bytes.
        case Kind::Str: return detail::count_code_points(as_str());
        default: throw TypeError(fmt::format("object of type '{}' has no len()", type_name(*this)));
    }
}

bool operator==(const Value& a, const Value& b) { return py_equal(a, b); }

// ---- type names, truth -----------------------------------------------------------

std::string type_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::None: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::Str: return "str";
        case Value::Kind::Bytes: return "bytes";
        case Value::Kind::List: return "list";
        case Value::Kind::Tuple: return "tuple";
        case Value::Kind::Dict: return "dict";
        case Value::Kind::Date: return "date";
        case Value::Kind::DateTime: return "datetime";
    }
    // Reached only by a kind outside the enumerators.
    return "object";
}

std::string type_name(const Value& v) { return type_name(v.kind()); }

bool truthy(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None: return false;
        case Value::Kind::Bool: return v.as_bool();
        // A big int is never zero, so it is always true.
        case Value::Kind::Int: return v.is_big_int() || v.as_int() != 0;
        case Value::Kind::Float: return v.as_float() != 0.0;
        case Value::Kind::Str:
        case Value::Kind::Bytes: return !v.as_str().empty();
        case Value::Kind::List:
        case Value::Kind::Tuple: return !v.as_list().empty();
        case Value::Kind::Dict: return !v.as_dict().empty();
        case Value::Kind::Date:
        case Value::Kind::DateTime: return true;
    }
    return true;
}

// ---- numbers: exact comparison across int64, big ints and floats ----------------

namespace detail {

Num num_of(const Value& v) {
    Num n;
    if (v.is_float()) {
        n.kind = Num::Float;
        n.d = v.as_float();
    } else if (v.is_big_int()) {
        n.kind = Num::Big;
        // Points at the BigInt's text, so the Num must not outlive v.
        n.big = &v.as_big_int().text();
    } else {
        n.kind = Num::Int;
        n.i = v.as_int();
    }
    return n;
}

namespace {

// Three-way compare of two canonical decimal texts.
int cmp_decimal(std::string_view a, std::string_view b) {
    // Both texts are canonical (no leading zeros), so a longer magnitude is larger and equal
    // lengths compare as text; for negatives the result flips: "-12" against "-9" gives -1.
    bool na = !a.empty() && a[0] == '-', nb = !b.empty() && b[0] == '-';
    if (na != nb) return na ? -1 : 1;
    if (na) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    int r;
    if (a.size() != b.size()) r = a.size() < b.size() ? -1 : 1;
    else r = a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return na ? -r : r;
}

int sgn(double x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

}  // namespace

// Precondition: d is finite and integral, as every double of magnitude 2^63 or more is. For 2^64,
// frexp gives 0.5 and 65, the mantissa becomes 2^52 with 12 doublings left, and the limbs give
// 18446744073709551616.
std::string integral_double_text(double d) {
    // d is finite and integral: mantissa * 2^exp, written out exactly.
    if (d == 0) return "0";
    bool neg = d < 0;
    int exp = 0;
    double m = std::frexp(std::fabs(d), &exp);
    // Scales the fraction in [0.5, 1) to a 53-bit integer, moving exp to match.
    auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    exp -= 53;
    while (exp < 0) {  // integral, so the low bits are zero
        mant >>= 1;
        ++exp;
    }
    // Base 1e9 limbs, little end first.
    std::vector<std::uint32_t> limbs;
    while (mant) {
        limbs.push_back(static_cast<std::uint32_t>(mant % 1000000000u));
        mant /= 1000000000u;
    }
    // Each doubling runs over the base-1e9 limbs, carrying into a new top limb when needed.
    for (int k = 0; k < exp; ++k) {
        std::uint32_t carry = 0;
        for (auto& l : limbs) {
            std::uint64_t x = std::uint64_t(l) * 2 + carry;
            l = static_cast<std::uint32_t>(x % 1000000000u);
            carry = static_cast<std::uint32_t>(x / 1000000000u);
        }
        if (carry) limbs.push_back(carry);
    }
    std::string s = neg ? "-" : "";
    s += std::to_string(limbs.back());
    // The limbs below the top are written from high to low, each padded to nine digits.
    for (std::size_t k = limbs.size() - 1; k-- > 0;) s += fmt::format("{:09d}", limbs[k]);
    return s;
}

double big_to_double(const std::string& text) {
    // strtod rounds correctly (half to even), as Python's int -> float does.
    double d = std::strtod(text.c_str(), nullptr);
    // A big int beyond the double range becomes infinity, which is raised as overflow.
    if (std::isinf(d)) throw ValueError("int too large to convert to float");
    return d;
}

// Three-way compare of two numbers; 2 when unordered (NaN).
int num_cmp(const Num& a, const Num& b) {
    if (a.kind == Num::Float && b.kind == Num::Float) {
        if (std::isnan(a.d) || std::isnan(b.d)) return 2;
        return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
    }
    // An int or big int against a float: compare the other way round and flip the sign, keeping 2.
    if (b.kind == Num::Float && a.kind != Num::Float) {
        int r = num_cmp(b, a);
        return r == 2 ? 2 : -r;
    }
    if (a.kind == Num::Float) {
        double d = a.d;
        if (std::isnan(d)) return 2;
        if (std::isinf(d)) return d > 0 ? 1 : -1;
        // 2^63 is exactly representable, so both tests are exact and -2^63 itself falls through
        // and converts without loss.
        constexpr double kTwo63 = 9223372036854775808.0;
        if (b.kind == Num::Int) {
            if (d >= kTwo63) return 1;
            if (d < -kTwo63) return -1;
            // Integer parts decide first, then the fraction: 2.5 against 2 gives 1, and -2.5
            // against -2 gives -1.
            double t = std::trunc(d);
            auto ti = static_cast<std::int64_t>(t);
            if (ti != b.i) return ti < b.i ? -1 : 1;
            return sgn(d - t);
        }
        // b is a big int (|b| >= 2^63).
        if (std::fabs(d) < kTwo63) return b.big->front() == '-' ? 1 : -1;
        // Both sides are now integral and are compared as exact decimal text.
        return cmp_decimal(integral_double_text(d), *b.big);
    }
    if (a.kind == Num::Int && b.kind == Num::Int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    if (a.kind == Num::Big && b.kind == Num::Big) return cmp_decimal(*a.big, *b.big);
    // Against an int64, the big int's sign alone decides.
    if (a.kind == Num::Big) return a.big->front() == '-' ? -1 : 1;
    return b.big->front() == '-' ? 1 : -1;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace detail

// ---- equality -------------------------------------------------------------------

namespace {

int dt_cmp_fields(const DateTime& a, const DateTime& b) {
    auto t = [](const DateTime& x) {
        return std::tuple(x.year, x.month, x.day, x.hour, x.minute, x.second, x.microsecond);
    };
    auto ta = t(a), tb = t(b);
    // Naive datetimes compare field by field, as their offsets are both absent.
    return ta < tb ? -1 : (ta == tb ? 0 : 1);
}

// Days since 0001-01-01 (proleptic Gregorian), for UTC normalisation.
std::int64_t days_from_civil(int y, int m, int d) {
    // Counting from March puts the leap day at the end of the year; eras are 400-year cycles of
    // 146097 days. For 1 January the month index is 10 and the day of year 306. Only differences
    // and equality of results are used, so where the count starts does not matter.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe);
}

// Microseconds since an epoch, in UTC for an aware datetime.
__int128 dt_micros(const DateTime& x) {
    __int128 days = days_from_civil(x.year, x.month, x.day);
    __int128 secs = days * 86400 + x.hour * 3600 + x.minute * 60 + x.second;
    // Subtracting the offset moves an aware time to UTC: 10:00 at +60 minutes becomes 09:00.
    if (x.utcoffset_minutes) secs -= *x.utcoffset_minutes * 60;
    return secs * 1000000 + x.microsecond;
}

// 2 when the two cannot be compared (naive against aware).
int dt_cmp(const DateTime& a, const DateTime& b) {
    if (a.utcoffset_minutes.has_value() != b.utcoffset_minutes.has_value()) return 2;
    // Both naive here: no UTC conversion. Aware pairs compare as instants, so 10:00+01:00 equals
    // 09:00+00:00.
    if (!a.utcoffset_minutes) return dt_cmp_fields(a, b);
    auto ma = dt_micros(a), mb = dt_micros(b);
    return ma < mb ? -1 : (ma == mb ? 0 : 1);
}

}  // namespace

bool py_equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    // Numbers compare across kinds before kinds are checked; NaN gives 2 and so is never equal,
    // not even to itself.
    if (a.is_number() && b.is_number()) return detail::num_cmp(detail::num_of(a), detail::num_of(b)) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::None: return true;
        case K::Str:
        case K::Bytes: return a.as_str() == b.as_str();
        case K::List:
        case K::Tuple: {
            const List& x = a.as_list();
            const List& y = b.as_list();
            if (&x == &y) return true;  // shared: Python compares items by identity first
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!py_equal(x[i], y[i])) return false;
            return true;
        }
        case K::Dict: return a.as_dict() == b.as_dict();
        case K::Date: {
            const Date &x = a.as_date(), &y = b.as_date();
            return x.year == y.year && x.month == y.month && x.day == y.day;
        }
        // Naive against aware is unequal rather than an error here.
        case K::DateTime: return dt_cmp(a.as_datetime(), b.as_datetime()) == 0;
        default: return false;
    }
}

bool operator==(const Dict& a, const Dict& b) {
    // Order does not count: sizes first, then every key of a is looked up in b.
    if (&a == &b) return true;
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        const Value* o = b.find(k);
        if (!o || !py_equal(v, *o)) return false;
    }
    return true;
}

// ---- hashing ----------------------------------------------------------------------

namespace {

// 2^61-1 is prime, and every numeric hash is a residue modulo it.
constexpr std::uint64_t kHashBits = 61;
constexpr std::uint64_t kModulus = (std::uint64_t(1) << kHashBits) - 1;

// -1 is never a hash, as in Python; it becomes -2.
std::int64_t fix_hash(std::int64_t h) { return h == -1 ? -2 : h; }

std::int64_t hash_int64(std::int64_t v) {
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN has one too; -1 gives -1 and
    // then -2.
    std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::int64_t x = static_cast<std::int64_t>(a % kModulus);
    return fix_hash(v < 0 ? -x : x);
}

std::int64_t hash_big(const std::string& text) {
    bool neg = text[0] == '-';
    unsigned __int128 x = 0;
    // The residue is kept below 2^61 digit by digit; x * 10 can pass 64 bits, hence 128-bit
    // arithmetic.
    for (std::size_t i = neg ? 1 : 0; i < text.size(); ++i) x = (x * 10 + unsigned(text[i] - '0')) % kModulus;
    auto h = static_cast<std::int64_t>(x);
    return fix_hash(neg ? -h : h);
}

std::int64_t hash_double(double v) {
    // Infinities hash to ±314159 and NaN to 0.
    if (!std::isfinite(v)) return std::isinf(v) ? (v > 0 ? 314159 : -314159) : 0;
    int e = 0;
    double m = std::frexp(v, &e);
    int sign = 1;
    if (m < 0) {
        sign = -1;
        m = -m;
    }
    std::uint64_t x = 0;
    while (m) {
        // Rotating left by 28 within 61 bits multiplies by 2^28 modulo 2^61-1, since 2^61 is 1
        // there; 28 mantissa bits are then added per step.
        x = ((x << 28) & kModulus) | x >> (kHashBits - 28);
        m *= 268435456.0;
        e -= 28;
        auto y = static_cast<std::uint64_t>(m);
        m -= static_cast<double>(y);
        x += y;
        if (x >= kModulus) x -= kModulus;
    }
    // Reduces the exponent to 0..60; for e = -1 it gives 60, and 2^60 is the inverse of 2 modulo
    // 2^61-1.
    e = e >= 0 ? e % int(kHashBits) : int(kHashBits) - 1 - ((-1 - e) % int(kHashBits));
    // For 1.0 the loop leaves 2^27 with e = -27, rotated by 34 back to 1, matching hash_int64(1).
    x = ((x << e) & kModulus) | x >> (kHashBits - e);
    auto h = static_cast<std::int64_t>(x) * sign;
    return fix_hash(h);
}

std::size_t mix(std::size_t h, std::size_t x) {
    // Combines in an order-dependent way, so sequences that differ in order usually hash
    // differently.
    return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

// Str values hash here in py_hash too, so the Dict index built by rebuild_index and the string
// lookups agree on where a str key lives.
std::size_t detail::str_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

std::size_t py_hash(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::None: return 0xFCA86420u;
        // 0 and 1, as for the ints that equal them.
        case K::Bool: return v.as_bool() ? 1 : 0;
        case K::Int:
            return static_cast<std::size_t>(v.is_big_int() ? hash_big(v.as_big_int().text()) : hash_int64(v.as_int()));
        case K::Float: return static_cast<std::size_t>(hash_double(v.as_float()));
        case K::Str: return detail::str_hash(v.as_str());
        // Tagged so bytes and str with the same contents hash apart.
        case K::Bytes: return mix(0xB7E5, detail::str_hash(v.as_str()));
        case K::Tuple:
        case K::List: {
            // Different seeds for tuples and lists.
            std::size_t h = v.is_tuple() ? 0x345678 : 0x9876;
            for (const auto& item : v.as_list()) h = mix(h, py_hash(item));
            return h;
        }
        case K::Dict: {
            // Order-independent, as equality is.
            std::size_t h = 0xD1C7;
            // Adding the item hashes makes the result independent of order, as Dict equality is.
            for (const auto& [k, x] : v.as_dict()) h += mix(py_hash(k), py_hash(x));
            return h;
        }
        case K::Date: {
            const Date& d = v.as_date();
            return mix(mix(mix(0xDA7E, d.year), d.month), d.day);
        }
        case K::DateTime: {
            const DateTime& d = v.as_datetime();
            auto us = dt_micros(d);
            // Hashed by the UTC instant, so aware datetimes that are equal across offsets hash
            // alike.
            return mix(0xDA7E71, static_cast<std::size_t>(static_cast<std::uint64_t>(us)));
        }
    }
    return 0;
}

// ---- ordering ----------------------------------------------------------------------

namespace {

[[noreturn]] void unorderable(const Value& a, const Value& b) {
    throw TypeError(fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

}  // namespace

bool py_less(const Value& a, const Value& b) {
    using K = Value::Kind;
    // NaN gives 2, so it is never less than anything.
    if (a.is_number() && b.is_number()) return detail::num_cmp(detail::num_of(a), detail::num_of(b)) == -1;
    if (a.kind() != b.kind()) unorderable(a, b);
    switch (a.kind()) {
        case K::Str:
        case K::Bytes: return a.as_str() < b.as_str();  // UTF-8 byte order is code-point order
        case K::List:
        case K::Tuple: {
            const List& x = a.as_list();
            const List& y = b.as_list();
            std::size_t n = std::min(x.size(), y.size());
            for (std::size_t i = 0; i < n; ++i)
                if (!py_equal(x[i], y[i])) return py_less(x[i], y[i]);
            return x.size() < y.size();
        }
        case K::Date: {
            const Date &x = a.as_date(), &y = b.as_date();
            return std::tuple(x.year, x.month, x.day) < std::tuple(y.year, y.month, y.day);
        }
        case K::DateTime: {
            int r = dt_cmp(a.as_datetime(), b.as_datetime());
            // Naive against aware throws here, where equality just says false.
            if (r == 2) throw TypeError("can't compare offset-naive and offset-aware datetimes");
            return r < 0;
        }
        // Kinds with no order, such as None and Dict, throw the host's TypeError.
        default: unorderable(a, b);
    }
}

// ---- Dict ----------------------------------------------------------------------------

namespace {
// Up to eight items are searched linearly without an index.
constexpr std::size_t kLinearMax = 8;
}

Dict::Dict(std::initializer_list<Item> items) {
    for (const auto& it : items) set(it.first, it.second);
}

void Dict::reserve(std::size_t n) {
    items_.reserve(n);
    // The index is built only for an empty dict with no index; its size is a power of two at least
    // twice n, so 20 gives 64, as probing masks with size - 1.
    if (n > kLinearMax && items_.empty() && table_.empty()) {
        std::size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        table_.assign(cap, -1);
    }
}

namespace {

bool same_key(const Value& a, const Value& b) {
    // Str keys compare by bytes without going through py_equal.
    return a.is_str() && b.is_str() ? a.as_str() == b.as_str() : py_equal(a, b);
}

}  // namespace

// kv holds n keys and n values alternately, and they are moved from. For small n a repeated key
// keeps its first position and takes the later value; larger n goes through set.
void Dict::assign_pairs(Value* kv, std::size_t n) {
    clear();
    if (n > kLinearMax) {
        reserve(n);
        for (std::size_t i = 0; i < n; ++i) set(std::move(kv[2 * i]), std::move(kv[2 * i + 1]));
        return;
    }
    items_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Value& k = kv[2 * i];
        Item* dup = nullptr;
        for (auto& it : items_)
            if (same_key(it.first, k)) {
                dup = &it;
                break;
            }
        if (dup) dup->second = std::move(kv[2 * i + 1]);
        else items_.emplace_back(std::move(k), std::move(kv[2 * i + 1]));
    }
}

void Dict::clear() {
    items_.clear();
    table_.clear();
}

std::ptrdiff_t Dict::index_of(const Value& key, std::size_t hash) const {
    // Without an index every item is compared; with one, hash must be py_hash(key), and probing
    // stops at the first empty slot.
    if (table_.empty()) {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (py_equal(items_[i].first, key)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    std::size_t mask = table_.size() - 1;
    // The index is at most half full, so an empty slot always ends the probe.
    for (std::size_t p = hash & mask;; p = (p + 1) & mask) {
        std::int32_t slot = table_[p];
        if (slot < 0) return -1;
        if (py_equal(items_[static_cast<std::size_t>(slot)].first, key)) return slot;
    }
}

std::ptrdiff_t Dict::index_of_str(std::string_view key) const {
    if (table_.empty()) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Value& k = items_[i].first;
            // Only str keys match a string, so a key of another kind never matches here.
            if (k.is_str() && k.as_str() == key) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }
    return index_of_str(key, detail::str_hash(key));
}

std::ptrdiff_t Dict::index_of_str(std::string_view key, std::size_t hash) const {
    std::size_t mask = table_.size() - 1;
    for (std::size_t p = hash & mask;; p = (p + 1) & mask) {
        std::int32_t slot = table_[p];
        if (slot < 0) return -1;
        const Value& k = items_[static_cast<std::size_t>(slot)].first;
        if (k.is_str() && k.as_str() == key) return slot;
    }
}

void Dict::insert_index(std::size_t item, std::size_t hash) {
    std::size_t mask = table_.size() - 1;
    std::size_t p = hash & mask;
    while (table_[p] >= 0) p = (p + 1) & mask;
    table_[p] = static_cast<std::int32_t>(item);
}

void Dict::rebuild_index() {
    table_.clear();
    // Eight or fewer items drop the index; nine build one of 32 slots, the first power of two of
    // at least 18.
    if (items_.size() <= kLinearMax) return;
    std::size_t cap = 16;
    while (cap < items_.size() * 2) cap <<= 1;
    table_.assign(cap, -1);
    for (std::size_t i = 0; i < items_.size(); ++i) insert_index(i, py_hash(items_[i].first));
}

const Value* Dict::find(const Value& key) const {
    // Str keys take the string path, whose hash is the one the index was built with.
    if (key.is_str()) return find(std::string_view(key.as_str()));
    // The hash is computed only when an index exists to use it.
    auto i = index_of(key, table_.empty() ? 0 : py_hash(key));
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

const Value* Dict::find(std::string_view key) const {
    auto i = index_of_str(key);
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

Value* Dict::find_mut(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
Value* Dict::find_mut(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Dict::operator[](const Value& key) {
    if (Value* v = find_mut(key)) return *v;
    set(key, Value());
    return items_.back().second;
}

void Dict::set(Value key, Value value) {
    std::size_t hash = 0;
    std::ptrdiff_t i;
    if (key.is_str()) {
        if (table_.empty()) {
            i = index_of_str(key.as_str());
        } else {
            hash = detail::str_hash(key.as_str());
            i = index_of_str(key.as_str(), hash);
        }
    } else {
        hash = table_.empty() ? 0 : py_hash(key);
        i = index_of(key, hash);
    }
    // An existing key keeps its position and takes the new value.
    if (i >= 0) {
        items_[static_cast<std::size_t>(i)].second = std::move(value);
        return;
    }
    items_.emplace_back(std::move(key), std::move(value));
    // The ninth item builds the index; after that a rebuild follows whenever the items fill more
    // than half the slots: the seventeenth item in 32 slots makes 34 > 32 and gives 64.
    if (table_.empty()) {
        if (items_.size() > kLinearMax) rebuild_index();
    } else if (items_.size() * 2 > table_.size()) {
        rebuild_index();
    } else {
        insert_index(items_.size() - 1, hash);
    }
}

bool Dict::erase(const Value& key) {
    auto i = index_of(key, table_.empty() ? 0 : py_hash(key));
    if (i < 0) return false;
    // Later items shift down a place, which makes every stored position stale, so the index is
    // rebuilt whole.
    items_.erase(items_.begin() + i);
    rebuild_index();
    return true;
}

}  // namespace zorvat
