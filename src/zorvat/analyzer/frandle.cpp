/*
 * Finds parameter links in a recorded session: a value that a call sends (query parameter,
 * request-body leaf or numeric path segment) and that an earlier successful call to the business
 * host returned or sent. detect_dependencies loads the calls and hands them to find_links, which
 * infers the business host, builds a ValueIndex of every leaf value and counts in how many
 * responses each value appears. match_call_params then looks each target value up by canonical
 * key, where numbers meet by value and numeric strings meet their numbers, and picks the latest
 * earlier occurrence as the source. compute_confidence scores the pair, and links below the
 * threshold are dropped. The rest may be confirmed interactively before they replace the session's
 * stored links.
 */
#include "zorvat/analyzer/frandle.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/common/rundell.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/recorder/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <unordered_set>

namespace zorvat::frandle {

namespace {

// Prefix that json_path puts before request-body leaves; the kReqDot node flag also tests member
// names for it.
constexpr std::string_view kReqPrefix = "req.";
// Depth budget given to flatten: each nested dict or list uses one level, so a container met when
// the budget reaches zero is dropped, along with all its leaves.
constexpr int kFlattenDepth = 6;
// Occurrence path bits: a request-body leaf, and a path that begins with "req."
// (request-body leaves, or response members so named); the rest is the node id.
constexpr std::uint32_t kReqFlag = 0x80000000u;
// Set by add_leaf and add_occurrence and read by is_request_path; frequency ignores occurrences
// that carry it.
constexpr std::uint32_t kReqPathFlag = 0x40000000u;
// Low 30 bits hold the node id; push_node refuses to create a node whose id would not fit here.
constexpr std::uint32_t kNodeMask = 0x3fffffffu;

// ---- reading numbers as Python's int() and float() do ----------------------------

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only views are trimmed, so no text is copied; a string of spaces comes back empty.
std::string_view strip_ascii_space(std::string_view s) {
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// digit (_? digit)*: the end of the run starting at i, or npos when none starts there.
std::size_t scan_digits(std::string_view s, std::size_t i) {
    // Returning npos instead of i lets callers tell "no digit here" apart from a run that ends at
    // once.
    if (i >= s.size() || !ascii_digit(s[i])) return std::string_view::npos;
    ++i;
    // An underscore is accepted only between two digits: "1_000" scans to its end, while "1__0"
    // and "1_" stop after the "1".
    while (i < s.size()) {
        if (ascii_digit(s[i])) ++i;
        else if (s[i] == '_' && i + 1 < s.size() && ascii_digit(s[i + 1])) i += 2;
        else break;
    }
    return i;
}

// Removes a single sign only, so "+-1" leaves "-1", which scan_digits then rejects.
std::string_view skip_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

// Empty text fails because scan_digits returns npos, not 0. " -1_0 " passes; "1.0" fails at the
// dot.
bool ascii_int_shape(std::string_view s) {
    s = skip_sign(strip_ascii_space(s));
    return scan_digits(s, 0) == s.size();
}

// Lowercases only `a`, and only ASCII letters, so lower_b must already be lowercase.
bool iequals(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_b[i]) return false;
    }
    return true;
}

// Cheap pre-check of float() syntax. At least one digit is needed before or after the dot, so "1."
// and ".5" pass and "." fails; an exponent must have digits, so "1e" fails.
bool ascii_float_shape(std::string_view s) {
    s = skip_sign(strip_ascii_space(s));
    if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
    std::size_t i = 0;
    bool digits = false;
    // The comma operator updates both the position and the flag when a digit run is present.
    if (std::size_t j = scan_digits(s, i); j != std::string_view::npos) i = j, digits = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (std::size_t j = scan_digits(s, i); j != std::string_view::npos) i = j, digits = true;
    }
    // ".e5" stops here: neither the integer nor the fraction part had a digit.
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
    // Walks the text by code point. ASCII bytes are limited to digits, spaces and the signs and
    // letters that make up exponents, inf, infinity and nan; non-ASCII code points must be Unicode
    // spaces or decimal digits.
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            if (ascii_digit(static_cast<char>(c)) || ascii_space(c)) continue;
            if (std::string_view("+-._eEiInNfFtTyYaA").find(static_cast<char>(c)) != std::string_view::npos) continue;
            return false;
        }
        // Multi-byte characters are decoded, and pos moves past the whole sequence.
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

// int(text) for a str; nullopt when it does not read.
std::optional<Value> read_int(std::string_view s) {
    // Most non-numbers are turned away here, so py_int only throws for texts that look numeric and
    // still fail.
    if (has_non_ascii(s) ? !non_ascii_may_be_number(s) : !ascii_int_shape(s)) return std::nullopt;
    try {
        // The result may be a big int when the digits go past 64 bits.
        return py_int(s);
    } catch (const ValueError&) {
        return std::nullopt;  // also the digit limit of int()
    }
}

// float(text) for a str; nullopt when it does not read.
std::optional<double> read_float(std::string_view s) {
    // py_float may still return inf or nan for texts such as "inf"; callers that need a finite
    // number check that themselves.
    if (has_non_ascii(s) ? !non_ascii_may_be_number(s) : !ascii_float_shape(s)) return std::nullopt;
    try {
        return py_float(s);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// Both bounds are powers of two that a double holds exactly: -2^63 is included and 2^63 is not, so
// the cast below stays within int64.
bool fits_int64(double t) { return t >= -9223372036854775808.0 && t < 9223372036854775808.0; }

// int(d) of a finite float, exact at any size.
Value int_of_float(double d) {
    // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
    double t = std::trunc(d);
    if (fits_int64(t)) return Value(static_cast<std::int64_t>(t));
    // A truncated double is a whole number, so printing it with no decimals gives its exact
    // digits: 1e20 becomes the 21-digit text "100000000000000000000".
    return Value::integer_from_text(fmt::format("{:.0f}", t));
}

// False for inf and nan, because their isfinite test fails before trunc is compared.
bool is_integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// ---- canonical keys ------------------------------------------------------------------

// A value key in a form that hashes and compares the way Python's dict does
// for the kinds an index holds: numbers by value whatever their kind, strings
// by text, anything else by py_hash/py_equal.
struct Key {
    // The kind picks which of the following fields carries the value; the others keep their
    // defaults.
    enum Kind : std::uint8_t { None, Int, Big, Float, Str, Other };
    // None stays the kind for a None value, and it also marks a default Key.
    Kind kind = None;
    std::int64_t i = 0;
    double f = 0.0;
    // A view only: the text it points at must outlive the Key.
    std::string_view s;            // Str text or Big digits
    // Points at the value itself, so that value must outlive the key.
    const Value* other = nullptr;  // Other
};

// splitmix64's finaliser: every bit of the input reaches the low bits that
// pick a cell of the open-addressing table.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct KeyHash {
    // raw gives a per-kind value, and mix64 spreads it so that the tag (high half) and the cell
    // (low bits) both depend on every input bit.
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(mix64(raw(k))); }
    static std::uint64_t raw(const Key& k) {
        switch (k.kind) {
        case Key::None: return 0x6a09e667u;
        // An Int hashes as its own bits; integral floats and numeric strings were already turned
        // into Int, so 3, 3.0 and "3" hash alike.
        case Key::Int: return static_cast<std::uint64_t>(k.i);
        case Key::Big: return std::hash<std::string_view>()(k.s) ^ 0x3c6ef372u;
        case Key::Float: {
            // Every NaN shares one hash, because KeyEq treats any two NaNs as equal even when
            // their bit patterns differ.
            if (std::isnan(k.f)) return 0x7ff8u;
            std::uint64_t bits;
            std::memcpy(&bits, &k.f, sizeof bits);
            // Zero never reaches this branch: -0.0 and 0.0 are integral and became Int 0, so
            // hashing the raw bits cannot split equal floats.
            return std::hash<std::uint64_t>()(bits);
        }
        case Key::Str: return std::hash<std::string_view>()(k.s);
        case Key::Other: return py_hash(*k.other);
        }
        return 0;
    }
};

struct KeyEq {
    bool operator()(const Key& a, const Key& b) const {
        // A kind mismatch means the values differ: numbers were already sorted into Int, Big or
        // Float by value, and a Float is never integral.
        if (a.kind != b.kind) return false;
        switch (a.kind) {
        case Key::None: return true;
        case Key::Int: return a.i == b.i;
        case Key::Big:
        case Key::Str: return a.s == b.s;
        // Unlike ==, NaN matches NaN here, so a NaN key finds its own slot again.
        case Key::Float: return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
        case Key::Other: return py_equal(*a.other, *b.other);
        }
        return false;
    }
};

// A key as a slot of the index keeps it: 16 bytes, so the slots of a large
// session stay compact in memory.
struct StoredKey {
    // Same kind codes as Key; the union below holds the member that goes with the kind.
    Key::Kind kind = Key::None;
    bool given = false;  // the key was handed in as it is (not a leaf to normalise)
    // Text length for Str and Big; for other kinds the copied view is empty, so this is 0.
    std::uint32_t len = 0;
    union {
        std::int64_t i;
        double f;
        const Value* other;
        const char* s;
    };

    // The integer member is zeroed, so an unused union is all zero bits.
    StoredKey() : i(0) {}
    // Keeps a raw pointer plus a length instead of a view, so the text must stay where it is for
    // as long as the slot exists.
    explicit StoredKey(const Key& k) : kind(k.kind), len(static_cast<std::uint32_t>(k.s.size())), i(0) {
        switch (k.kind) {
        case Key::Int: i = k.i; break;
        case Key::Float: f = k.f; break;
        case Key::Big:
        case Key::Str: s = k.s.data(); break;
        case Key::Other: other = k.other; break;
        case Key::None: break;
        }
    }
    // Same rules as KeyEq, compared against a stored key's pointer and length.
    bool equals(const Key& k) const {
        if (kind != k.kind) return false;
        switch (kind) {
        case Key::None: return true;
        case Key::Int: return i == k.i;
        case Key::Big:
        case Key::Str: return len == k.s.size() && std::memcmp(s, k.s.data(), len) == 0;
        case Key::Float: return f == k.f || (std::isnan(f) && std::isnan(k.f));
        case Key::Other: return py_equal(*other, *k.other);
        }
        return false;
    }
};

// Scratch text for Big digits that are not held by a Value.
struct KeyScratch {
    // One buffer reused by each key that needs its own digits, so a Key pointing into it goes
    // stale when the next such key is built; add_leaf copies it out for that reason.
    std::string digits;
};

// `stable`: v outlives the key, so its digits may be referenced.
Key key_of_int_value(const Value& v, KeyScratch& scratch, bool stable) {
    Key k;
    if (v.is_big_int()) {
        k.kind = Key::Big;
        if (stable) {
            // The view points into the value's own big-int text, which is why `stable` must hold.
            k.s = v.as_big_int().text();
        } else {
            scratch.digits = v.as_big_int().text();
            k.s = scratch.digits;
        }
    } else {
        k.kind = Key::Int;
        k.i = v.as_int();
    }
    return k;
}

// Integral floats become Int or Big, so 3.0 meets 3, and a value past int64 such as 1e20 meets a
// Big key whose text has the same digits.
Key key_of_float(double d, KeyScratch& scratch) {
    Key k;
    if (is_integral(d)) {
        double t = std::trunc(d);
        if (fits_int64(t)) {
            k.kind = Key::Int;
            k.i = static_cast<std::int64_t>(t);
        } else {
            k.kind = Key::Big;
            // The Key views scratch.digits, so it is valid only until scratch is used again.
            scratch.digits = fmt::format("{:.0f}", t);
            k.s = scratch.digits;
        }
    } else {
        k.kind = Key::Float;
        k.f = d;
    }
    return k;
}

// The key of a value taken as it is (no string parsing).
Key key_as_given(const Value& v, KeyScratch& scratch) {
    Key k;
    switch (v.kind()) {
    case Value::Kind::None: return k;
    case Value::Kind::Bool:
        k.kind = Key::Int;
        k.i = v.as_bool() ? 1 : 0;
        return k;
    case Value::Kind::Int: return key_of_int_value(v, scratch, true);
    case Value::Kind::Float: return key_of_float(v.as_float(), scratch);
    case Value::Kind::Str:
        k.kind = Key::Str;
        k.s = v.as_str();
        return k;
    // Any other kind (list, dict, bytes and the like) is keyed by the value itself through py_hash
    // and py_equal.
    default:
        k.kind = Key::Other;
        k.other = &v;
        return k;
    }
}

// The key of a value after normalisation (a numeric string becomes its number).
Key key_normalized(const Value& v, KeyScratch& scratch) {
    if (!v.is_str()) return key_as_given(v, scratch);
    const std::string& s = v.as_str();
    // The parsed Value is a temporary, so a big result must copy its digits (stable = false).
    if (auto n = read_int(s)) return key_of_int_value(*n, scratch, false);
    if (auto d = read_float(s); d && std::isfinite(*d)) return key_of_float(*d, scratch);
    Key k;
    k.kind = Key::Str;
    k.s = s;
    return k;
}

// Python truthiness worked out from the key; a Big key counts as true whatever its digits.
bool key_truthy(const Key& k) {
    switch (k.kind) {
    case Key::None: return false;
    case Key::Int: return k.i != 0;
    case Key::Big: return true;
    case Key::Float: return k.f != 0.0;
    case Key::Str: return !k.s.empty();
    case Key::Other: return truthy(*k.other);
    }
    return false;
}

// ---- call fields ---------------------------------------------------------------------

const Value* field(const Value& call, std::string_view name) { return call.get(name); }

// The text of a field, "" when missing or false.
std::string text_or_empty(const Value* v) {
    // Missing and falsy fields give "": 0 gives "" instead of "0", and a non-string value that is
    // true is turned into text with str.
    if (!v || !truthy(*v)) return {};
    return v->is_str() ? v->as_str() : str(*v);
}

// Only int and float status codes between 200 and 299 count; the string "200", a big int and None
// do not, while the float 250.5 does.
bool successful_numeric_status(const Value* status) {
    if (!status) return false;
    if (status->is_int()) {
        if (status->is_big_int()) return false;
        std::int64_t n = status->as_int();
        return n >= 200 && n < 300;
    }
    if (status->is_float()) {
        double d = status->as_float();
        return d >= 200 && d < 300;
    }
    return false;
}

// A missing or falsy timestamp gives 0.0, and a target timestamp of 0 switches off the time window
// in match_call_params.
double timestamp_of(const Value& call) {
    const Value* ts = field(call, "timestamp");
    if (!ts || !truthy(*ts)) return 0.0;
    return coerce_float(*ts);
}


bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Puts the explain lines on one line, joined by " | ".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += " | ";
        joined += lines[i];
    }
    return joined;
}

// A static empty dict stands in for a call id the map lacks, so every field lookup on it finds
// nothing.
const Value& empty_call() {
    static const Value empty{Dict{}};
    return empty;
}

}  // namespace

// ---- value keys ------------------------------------------------------------------------

Value normalize_value(const Value& value) {
    // Gives the Value that key_normalized would key: "0042" gives 42, "7.0" gives 7, "2.50" gives
    // 2.5, and non-numeric or non-finite text comes back unchanged.
    if (!value.is_str()) return value;
    const std::string& s = value.as_str();
    if (auto n = read_int(s)) return *n;
    if (auto d = read_float(s); d && std::isfinite(*d)) {
        if (is_integral(*d)) return int_of_float(*d);
        return Value(*d);
    }
    return value;
}

// Lenient int(): anything it cannot read gives 0 instead of an error. "3.9" fails read_int, reads
// as the float 3.9 and truncates to 3; "inf" and NaN give 0.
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

// The common small int returns at once; a big int is clamped by its sign to the int64 limits.
std::int64_t coerce_int64(const Value& value) {
    if (value.is_int() && !value.is_big_int()) return value.as_int();
    Value n = coerce_int(value);
    if (!n.is_big_int()) return n.as_int();
    // For example, a 30-digit id becomes INT64_MAX, so ids past 64 bits can collide in Stamp and
    // CallMap.
    return n.as_big_int().negative() ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
}

// Lenient float(): unreadable values give 0.0. Text that reads as inf or nan is returned as it is.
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
        // from_chars reports an error for digits beyond the double range, and that case gives 0.0
        // instead of inf.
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

// ---- business hosts ----------------------------------------------------------------

std::vector<std::string> host_tokens(std::string_view host) {
    // Lowercases the host and splits it on every character other than a-z and 0-9. Pieces made
    // only of digits and pieces in GENERIC_HOST_TOKENS are dropped, and the rest come back sorted
    // and without duplicates. The sort is what lets share_token use binary_search.
    std::string t = text::lower(text::strip(host));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && !(ascii_digit(t[i]) || (t[i] >= 'a' && t[i] <= 'z'))) ++i;
        std::size_t start = i;
        bool all_digits = true;
        while (i < t.size() && (ascii_digit(t[i]) || (t[i] >= 'a' && t[i] <= 'z'))) {
            if (!ascii_digit(t[i])) all_digits = false;
            ++i;
        }
        // start == i only once the text is used up; an all-digit piece such as "443" is skipped.
        if (i == start || all_digits) continue;
        std::string_view piece(t.data() + start, i - start);
        if (std::find(GENERIC_HOST_TOKENS.begin(), GENERIC_HOST_TOKENS.end(), piece) != GENERIC_HOST_TOKENS.end())
            continue;
        out.emplace_back(piece);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// True when some token of `a` is also in both b and c; b and c must be sorted, as host_tokens
// returns them.
bool share_token(const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const std::vector<std::string>& c) {
    for (const std::string& t : a)
        if (std::binary_search(b.begin(), b.end(), t) && std::binary_search(c.begin(), c.end(), t)) return true;
    return false;
}

}  // namespace

// Two hosts belong together when they are equal apart from case, or when a single token appears in
// both of them and in the business host. With no business tokens, only equal hosts match.
bool same_business_cluster(std::string_view source_host, std::string_view target_host,
                           std::string_view business_host) {
    std::string s = text::lower(source_host);
    std::string t = text::lower(target_host);
    if (s.empty() || t.empty()) return false;
    if (s == t) return true;
    auto b = host_tokens(business_host);
    if (b.empty()) return false;
    return share_token(host_tokens(s), host_tokens(t), b);
}

// The call's host needs to be present and not a probable third party. With no business host every
// remaining host counts; otherwise it must share the business host's cluster, with business_host
// given as both target and business host.
bool is_business_call(const Value& call, std::string_view business_host) {
    std::string host = text::lower(text_or_empty(field(call, "host")));
    if (host.empty()) return false;
    if (noctaff::is_probable_third_party_host(host)) return false;
    if (business_host.empty()) return true;
    return same_business_cluster(host, business_host, business_host);
}

// ---- value index ---------------------------------------------------------------------

struct ValueIndex::Impl {
    // Leaf paths as a tree of nodes, one per map member or list element met,
    // so indexing builds no path text; json_path() spells a path on demand.
    enum : std::uint8_t { kTextEmpty = 1, kTextIsReq = 2, kReqDot = 4, kIndexNode = 8, kTextNode = 16 };
    // One step of a leaf path; parent indexes nodes, and node 0 is the root.
    struct PathNode {
        std::uint32_t parent;
        // kTextEmpty: the path text up to here is empty. kTextIsReq: the text is exactly "req".
        // kReqDot: the text begins with "req.". kIndexNode and kTextNode pick the union member and
        // how path_text spells the node.
        std::uint8_t flags;
        union {
            // The name is read back as a string, so non-string names are first turned into owned
            // text by child_key.
            const Value* key;    // member name
            std::uint64_t item;  // list index, or text id of a kTextNode
        };
    };
    // One distinct canonical key, and the first value seen with it.
    struct Slot {
        StoredKey key;
        const Value* first;  // first leaf (normalised on demand) or the given key
        std::uint64_t hash;  // kept for growing the table without hashing again
    };
    // A leaf waiting for its slot (leaves are looked up a call at a time, so
    // the table cells can be fetched ahead of use).
    struct Item {
        // The key may point into the leaf, into batch_digits or at the leaf itself; all of these
        // stay valid until flush has handled it.
        Key key;
        std::uint64_t hash;
        const Value* leaf;
        std::uint32_t stamp;
        // A node id with kReqFlag and kReqPathFlag added.
        std::uint32_t path;
        bool own_digits;  // key.s lies in batch_digits
    };
    // One occurrence waiting for finish to group it under its slot.
    struct Pending {
        std::uint32_t slot;
        Occurrence occ;
    };

    // Index 0 is the root created by the constructor; ids must fit kNodeMask.
    std::vector<PathNode> nodes;
    // A deque keeps references to its elements valid as it grows, so StoredKey pointers into texts
    // and PathNode pointers into owned stay good.
    std::deque<std::string> texts;  // key texts and digits that no Value holds
    std::deque<Value> owned;        // keys and leaves that no call holds

    // One entry per indexed call or added occurrence; Occurrence::stamp indexes it.
    std::vector<Stamp> stamps;
    std::vector<Slot> slots;
    // Open addressing over slots: (hash tag << 32) | (slot index + 1); 0 is an empty cell.
    std::vector<std::uint64_t> table;
    std::vector<Item> batch;
    // Holds Big digits for the current batch; flush clears it once every item has been placed.
    std::deque<std::string> batch_digits;

    std::vector<Pending> pending;
    // Finished form: the occurrences of slot s are occs[offsets[s] .. offsets[s+1]).
    std::vector<std::uint32_t> offsets;
    std::vector<Occurrence> occs;
    // Per slot, 1 when the occurrences are in non-decreasing call_seq (or call_ts) order;
    // match_call_params may only binary search when they are.
    std::vector<char> seq_sorted, ts_sorted;

    // Scratch used by add_leaf and add_key; a key is copied out of it before the next leaf is
    // normalised.
    KeyScratch scratch;

    // The root has an empty text, so each top-level member name is checked for "req" and "req.".
    Impl() {
        PathNode root{};
        root.parent = 0;
        root.flags = kTextEmpty;
        root.item = 0;
        nodes.push_back(root);
        // 1024 cells before the first grow.
        table.assign(1024, 0);
    }

    std::uint32_t push_node(const PathNode& n) {
        // The new node's id equals nodes.size(), so this check keeps every id within kNodeMask.
        if (nodes.size() > kNodeMask) throw RuntimeError("too many recorded values to index");
        nodes.push_back(n);
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    std::uint32_t child_key(std::uint32_t parent, const Value& key) {
        std::string_view name;
        const Value* key_ptr = &key;
        if (key.is_str()) {
            name = key.as_str();
        } else {
            // A member name that is no str enters the path as its text.
            owned.emplace_back(str(key));
            key_ptr = &owned.back();
            name = key_ptr->as_str();
        }
        const PathNode& p = nodes[parent];
        PathNode n{};
        n.parent = parent;
        n.key = key_ptr;
        // Under an empty text this name begins the path. "req" sets kTextIsReq and a name like
        // "req.x" sets kReqDot; an empty name keeps the text empty, so the next name still counts
        // as the first.
        if (p.flags & kTextEmpty) {
            n.flags = static_cast<std::uint8_t>((name.empty() ? kTextEmpty : 0) | (name == "req" ? kTextIsReq : 0) |
                                                (name.substr(0, kReqPrefix.size()) == kReqPrefix ? kReqDot : 0));
        } else {
            // Under a non-empty text, kReqDot carries on when the parent's text was "req" or began
            // with "req.": {"req": {"id": 5}} spells "req.id".
            n.flags = (p.flags & (kReqDot | kTextIsReq)) ? kReqDot : 0;
        }
        return push_node(n);
    }

    // An index node inherits only kReqDot: under "req" it spells "req[0]", which does not begin
    // with "req.". It also never carries kTextEmpty, so a member below it gets a dot, as in
    // "[0].id".
    std::uint32_t child_index(std::uint32_t parent, std::size_t i) {
        PathNode n{};
        n.parent = parent;
        n.item = i;
        n.flags = static_cast<std::uint8_t>(kIndexNode | (nodes[parent].flags & kReqDot));
        return push_node(n);
    }

    // A free-standing path text hung under the root; path_text stops climbing at such a node.
    std::uint32_t text_node(std::string_view text) {
        texts.emplace_back(text);
        PathNode n{};
        n.parent = 0;
        n.item = texts.size() - 1;
        n.flags = static_cast<std::uint8_t>(kTextNode | (text.empty() ? kTextEmpty : 0) |
                                            (text.substr(0, kReqPrefix.size()) == kReqPrefix ? kReqDot : 0));
        return push_node(n);
    }

    // Climbs from the leaf to the root (or to a text node), then spells the path from the top
    // down: {"items":[{"id":7}]} gives "items[0].id". At most 64 levels are kept; paths built by
    // flatten are no deeper than six levels.
    std::string path_text(std::uint32_t id) const {
        std::uint32_t chain[64];
        std::size_t depth = 0;
        while (id != 0 && depth < 64) {
            chain[depth++] = id;
            if (nodes[id].flags & kTextNode) break;
            id = nodes[id].parent;
        }
        std::string text;
        while (depth > 0) {
            const PathNode& n = nodes[chain[--depth]];
            if (n.flags & kTextNode) {
                // A text node can only be the topmost entry in the chain, so it sets the text
                // before any later step adds to it.
                text = texts[n.item];
            } else if (n.flags & kIndexNode) {
                text += "[";
                text += std::to_string(n.item);
                text += "]";
            } else {
                const std::string& name = n.key->as_str();
                // No dot before the first name, and none after an empty name that left the text
                // empty.
                if (!text.empty()) text += ".";
                text += name;
            }
        }
        return text;
    }

    // Tag from the high half and cell from the low bits of the same mixed hash.
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    std::size_t cell_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (table.size() - 1); }

    // Slot for a key, created on first use. Key views must stay valid, so
    // digits held by no Value (`copy`) are copied into `texts` first.
    std::uint32_t slot_for(const Key& key, std::uint64_t hash, const Value* first, bool given, bool copy) {
        // When the key is present, its slot is reused and first, given and copy are ignored.
        auto [pos, found] = probe(key, hash);
        if (found) return *found;
        const std::uint32_t tag = tag_of(hash);
        StoredKey stored(key);
        stored.given = given;
        // Digits in batch_digits or scratch are about to be freed, so the slot keeps its own copy
        // in texts.
        if (copy) {
            texts.emplace_back(key.s);
            stored.s = texts.back().data();
        }
        auto slot = static_cast<std::uint32_t>(slots.size());
        slots.push_back({stored, first, hash});
        // slot + 1 is stored so that 0 can mean an empty cell.
        table[pos] = (static_cast<std::uint64_t>(tag) << 32) | (slot + 1);
        // Keeps the table at most half full, so a probe always reaches an empty cell and the loop
        // in probe ends.
        if (slots.size() * 2 > table.size()) grow();
        return slot;
    }

    // Uses the same KeyHash as insertion, so a target value finds a slot created from a leaf.
    std::optional<std::uint32_t> find(const Key& key) const { return probe(key, KeyHash()(key)).second; }

    // Linear probe: the key's slot when present, else the empty cell where it would go.
    std::pair<std::size_t, std::optional<std::uint32_t>> probe(const Key& key, std::uint64_t hash) const {
        const std::size_t mask = table.size() - 1;
        const std::uint32_t tag = tag_of(hash);
        std::size_t pos = cell_of(hash);
        // Cells are compared by tag first; equals, which may call py_equal, runs only on a tag
        // match.
        while (std::uint64_t cell = table[pos]) {
            if (static_cast<std::uint32_t>(cell >> 32) == tag) {
                auto slot = static_cast<std::uint32_t>(cell) - 1;
                if (slots[slot].key.equals(key)) return {pos, slot};
            }
            pos = (pos + 1) & mask;
        }
        return {pos, std::nullopt};
    }

    // Reinserts each cell using its slot's stored hash, so no key is hashed again and slot numbers
    // stay the same.
    void grow() {
        std::vector<std::uint64_t> bigger(table.size() * 2, 0);
        const std::size_t mask = bigger.size() - 1;
        for (std::uint64_t cell : table) {
            if (!cell) continue;
            std::size_t pos = static_cast<std::size_t>(slots[static_cast<std::uint32_t>(cell) - 1].hash) & mask;
            while (bigger[pos]) pos = (pos + 1) & mask;
            bigger[pos] = cell;
        }
        table.swap(bigger);
    }

    // Skips values that rundell::is_trivial accepts. A leaf from a request body, or one whose path
    // text begins with "req.", also gets kReqPathFlag.
    void add_leaf(std::uint32_t stamp, std::uint32_t path, const Value& leaf) {
        if (rundell::is_trivial(leaf)) return;
        if ((path & kReqFlag) || (nodes[path & kNodeMask].flags & kReqDot)) path |= kReqPathFlag;
        Item item{key_normalized(leaf, scratch), 0, &leaf, stamp, path, false};
        // Digits left in scratch would be overwritten by the next leaf, so they move into
        // batch_digits and the item remembers that it owns them.
        if (item.key.kind == Key::Big && item.key.s.data() == scratch.digits.data()) {
            batch_digits.push_back(scratch.digits);
            item.key.s = batch_digits.back();
            item.own_digits = true;
        }
        item.hash = KeyHash()(item.key);
        batch.push_back(item);
    }

    // Looks the waiting leaves up, fetching table cells, slots and key texts
    // a few leaves ahead: the table outgrows the caches on large sessions.
    void flush() {
        // The look-ahead distances put the table read first, then the slot and then the key text.
        // The prefetches are only hints: if slot_for grows the table during the loop, they may
        // touch the wrong cells, but each lookup still probes afresh.
        constexpr std::size_t kCellAhead = 16, kSlotAhead = 8, kTextAhead = 4;
        const std::size_t n = batch.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kCellAhead < n) __builtin_prefetch(&table[cell_of(batch[i + kCellAhead].hash)]);
            if (i + kSlotAhead < n) {
                std::uint64_t cell = table[cell_of(batch[i + kSlotAhead].hash)];
                if (cell) __builtin_prefetch(&slots[static_cast<std::uint32_t>(cell) - 1]);
            }
            if (i + kTextAhead < n) {
                std::uint64_t cell = table[cell_of(batch[i + kTextAhead].hash)];
                if (cell) {
                    const StoredKey& k = slots[static_cast<std::uint32_t>(cell) - 1].key;
                    if (k.kind == Key::Str) __builtin_prefetch(k.s);
                }
            }
            const Item& it = batch[i];
            // Leaves create slots with given = false, so key() later normalises the first leaf
            // again to rebuild the key.
            std::uint32_t slot = slot_for(it.key, it.hash, it.leaf, false, it.own_digits);
            pending.push_back({slot, {it.stamp, it.path, it.leaf}});
        }
        // Clearing both together ends the lifetime of the digit views the items held.
        batch.clear();
        batch_digits.clear();
    }

    // Leaves of `obj` in flattening order (depth-first, insertion order, at
    // most six levels), as the shared flattening helper lists them.
    void flatten(const Value& obj, std::uint32_t prefix, int depth, std::uint32_t stamp, std::uint32_t flag) {
        // A budget of zero drops the container and everything in it.
        if (depth <= 0) return;
        if (obj.is_dict()) {
            for (const auto& [k, v] : obj.as_dict()) {
                std::uint32_t p = child_key(prefix, k);
                // Only dicts and lists are descended into; every other kind is indexed as a leaf.
                // An empty container adds nothing.
                if (v.is_dict() || v.is_list()) flatten(v, p, depth - 1, stamp, flag);
                else add_leaf(stamp, p | flag, v);
            }
        } else if (obj.is_list()) {
            const List& items = obj.as_list();
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t p = child_index(prefix, i);
                const Value& v = items[i];
                if (v.is_dict() || v.is_list()) flatten(v, p, depth - 1, stamp, flag);
                else add_leaf(stamp, p | flag, v);
            }
        }
    }

    // A counting sort turns pending into one run per slot. Because it is stable, each run keeps
    // the order in which occurrences were added. Example: pending slots [1,0,1] give offsets
    // [0,1,3], and the occurrences land at occs[1], occs[0] and occs[2].
    void finish() {
        const std::size_t n = slots.size();
        offsets.assign(n + 1, 0);
        for (const Pending& p : pending) ++offsets[p.slot + 1];
        for (std::size_t s = 0; s < n; ++s) offsets[s + 1] += offsets[s];
        occs.resize(pending.size());
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const Pending& p : pending) occs[fill[p.slot]++] = p.occ;
        // Frees the pending buffer, since the grouped copy now holds everything.
        pending.clear();
        pending.shrink_to_fit();
        seq_sorted.assign(n, 1);
        ts_sorted.assign(n, 1);
        for (std::size_t s = 0; s < n; ++s) {
            for (std::uint32_t i = offsets[s] + 1; i < offsets[s + 1]; ++i) {
                const Stamp& a = stamps[occs[i - 1].stamp];
                const Stamp& b = stamps[occs[i].stamp];
                if (a.call_seq > b.call_seq) seq_sorted[s] = 0;
                // Written as !(a <= b), so a NaN timestamp also marks the slot as unsorted and
                // sends match_call_params to its linear scan.
                if (!(a.call_ts <= b.call_ts)) ts_sorted[s] = 0;
            }
        }
    }
};

ValueIndex::ValueIndex() : impl_(std::make_unique<Impl>()) {}
ValueIndex::ValueIndex(ValueIndex&&) noexcept = default;
ValueIndex& ValueIndex::operator=(ValueIndex&&) noexcept = default;
ValueIndex::~ValueIndex() = default;

// Indexes only dict calls to the business host that have a 2xx numeric status. A response body of
// any kind other than None is flattened; a request body only when it is a dict, with its leaves
// marked by kReqFlag.
ValueIndex ValueIndex::build(const List& calls, std::string_view business_host) {
    ValueIndex index;
    Impl& im = *index.impl_;
    for (const Value& call : calls) {
        if (!call.is_dict() || !is_business_call(call, business_host)) continue;
        if (!successful_numeric_status(field(call, "status_code"))) continue;
        const Value* id = field(call, "id");
        const Value* seq = field(call, "seq");
        // Missing id or seq fields become 0; timestamps go through timestamp_of.
        Stamp stamp{id ? coerce_int64(*id) : 0, seq ? coerce_int64(*seq) : 0, timestamp_of(call)};
        auto stamp_at = static_cast<std::uint32_t>(im.stamps.size());
        im.stamps.push_back(stamp);
        if (const Value* resp = field(call, "response_body"); resp && !resp->is_none())
            im.flatten(*resp, 0, kFlattenDepth, stamp_at, 0);
        if (const Value* req = field(call, "request_body"); req && req->is_dict())
            im.flatten(*req, 0, kFlattenDepth, stamp_at, kReqFlag);
        // Flushing after each call keeps the batch to one call's leaves, so the prefetch window
        // stays in cache.
        im.flush();
    }
    im.finish();
    return index;
}

// Looks a key up as it is, with no string parsing, and creates a given slot on first use; a key
// equal to an existing one returns that slot. The key is kept in owned, so the slot may point at
// it.
std::size_t ValueIndex::add_key(Value key) {
    Impl& im = *impl_;
    im.owned.push_back(std::move(key));
    const Value& k = im.owned.back();
    Key canon = key_as_given(k, im.scratch);
    return im.slot_for(canon, KeyHash()(canon), &k, true, false);
}

// Records a hand-made occurrence under a text path; it becomes visible through occurrences() only
// after finish().
void ValueIndex::add_occurrence(std::size_t slot, Stamp stamp, std::string_view json_path, Value value) {
    Impl& im = *impl_;
    im.owned.push_back(std::move(value));
    auto stamp_at = static_cast<std::uint32_t>(im.stamps.size());
    im.stamps.push_back(stamp);
    std::uint32_t path = im.text_node(json_path);
    // A path text that begins with "req." marks the occurrence as a request path, just as it does
    // for indexed leaves.
    if (im.nodes[path].flags & Impl::kReqDot) path |= kReqPathFlag;
    im.pending.push_back({static_cast<std::uint32_t>(slot), {stamp_at, path, &im.owned.back()}});
}

void ValueIndex::finish() { impl_->finish(); }

std::size_t ValueIndex::key_count() const { return impl_->slots.size(); }

// A given slot returns the stored key; a leaf slot normalises its first leaf again, so a slot
// first met as "0042" returns 42.
Value ValueIndex::key(std::size_t slot) const {
    const Impl::Slot& s = impl_->slots[slot];
    return s.key.given ? *s.first : normalize_value(*s.first);
}

// Valid only after finish, because offsets and occs are built there.
std::span<const ValueIndex::Occurrence> ValueIndex::occurrences(std::size_t slot) const {
    const Impl& im = *impl_;
    return std::span<const Occurrence>(im.occs.data() + im.offsets[slot], im.offsets[slot + 1] - im.offsets[slot]);
}

const ValueIndex::Stamp& ValueIndex::stamp(const Occurrence& occ) const { return impl_->stamps[occ.stamp]; }

// Request-body leaves get the "req." prefix: {"user": {"id": 3}} sent as the body gives
// "req.user.id".
std::string ValueIndex::json_path(const Occurrence& occ) const {
    std::string text = impl_->path_text(occ.path & kNodeMask);
    if (occ.path & kReqFlag) return std::string(kReqPrefix) + text;
    return text;
}

bool ValueIndex::is_request_path(const Occurrence& occ) const {
    return (occ.path & kReqPathFlag) != 0;
}

// For each slot, counts the distinct call ids whose non-request occurrences hold the value.
// find_links compares these counts against the high-frequency threshold.
std::vector<std::int64_t> ValueIndex::frequency() const {
    const Impl& im = *impl_;
    std::vector<std::int64_t> freq(im.slots.size(), 0);
    std::vector<std::int64_t> ids;
    for (std::size_t s = 0; s < im.slots.size(); ++s) {
        ids.clear();
        for (std::uint32_t i = im.offsets[s]; i < im.offsets[s + 1]; ++i) {
            const Occurrence& occ = im.occs[i];
            if (is_request_path(occ)) continue;
            std::int64_t id = im.stamps[occ.stamp].call_id;
            // Drops consecutive repeats first and sorts only when more than one id remains: ids
            // [4,4,9,4] become [4,9,4], and then [4,9], for a count of 2.
            if (ids.empty() || ids.back() != id) ids.push_back(id);
        }
        if (ids.size() > 1) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        freq[s] = static_cast<std::int64_t>(ids.size());
    }
    return freq;
}

// ---- links -------------------------------------------------------------------------------

Dict Link::to_dict() const {
    // The "_explain" list is added only when explain lines were kept.
    Dict d;
    d.set("target_call_id", target_call_id);
    d.set("source_call_id", source_call_id);
    d.set("target_location", target_location);
    d.set("target_field", target_field);
    d.set("source_field", source_field);
    d.set("matched_value", matched_value);
    d.set("confidence", confidence);
    if (explain) {
        List lines;
        lines.reserve(explain->size());
        for (const std::string& l : *explain) lines.emplace_back(l);
        d.set("_explain", Value(std::move(lines)));
    }
    return d;
}

// Maps call id to call, using the same coerce_int64 id as Stamp. A later call with the same id
// replaces an earlier one, and a call with no id maps to 0. The map holds pointers, so calls must
// outlive it.
CallMap build_call_map(const List& calls) {
    CallMap map;
    map.reserve(calls.size());
    for (const Value& call : calls) {
        const Value* id = call.get("id");
        map[id ? coerce_int64(*id) : 0] = &call;
    }
    return map;
}

namespace {

// name.lower().rstrip("id").rstrip("_")
std::string reduce_name(std::string_view name) {
    // Strips trailing 'i' and 'd' characters in any order, then underscores: "user_id" gives
    // "user", "paid" gives "pa" and "id" gives "".
    std::string s = text::lower(name);
    while (!s.empty() && (s.back() == 'i' || s.back() == 'd')) s.pop_back();
    while (!s.empty() && s.back() == '_') s.pop_back();
    return s;
}

// Compared against the lowercased last name of a field path.
const std::array<std::string_view, 17> kPaginationFieldNames = {
    "page", "pagenum", "pagenumber", "pageindex", "pageidx", "size", "pagesize", "page_size", "limit",
    "pagelimit", "offset", "start", "startindex", "start_index", "rows", "perpage", "per_page"};

const std::array<std::string_view, 8> kLowEntropyStrings = {"Y", "N", "y", "n", "true", "false", "TRUE", "FALSE"};

// Bools, the ints 0 to 3, the floats 0.0 to 3.0 and a few yes/no spellings count as low entropy.
bool is_low_entropy(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Bool: return true;
    case Value::Kind::Int: return !v.is_big_int() && v.as_int() >= 0 && v.as_int() <= 3;
    case Value::Kind::Float: {
        double d = v.as_float();
        return d == 0.0 || d == 1.0 || d == 2.0 || d == 3.0;
    }
    case Value::Kind::Str:
        return std::find(kLowEntropyStrings.begin(), kLowEntropyStrings.end(), std::string_view(v.as_str())) !=
               kLowEntropyStrings.end();
    default: return false;
    }
}

// An optionally signed whole number of decimal digits with surrounding white space.
std::optional<Value> whole_number_text(std::string_view s) {
    // Leading and trailing Unicode spaces and Unicode decimal digits are allowed, with at most one
    // ASCII sign. " 20 " gives 20, while "2 0", "+" and "20.5" give nullopt.
    std::size_t pos = 0, n = s.size();
    auto peek = [&](std::size_t& p) {
        std::size_t q = p;
        char32_t c = text::next_code_point(s, q);
        return std::make_pair(c, q);
    };
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_space(c)) break;
        pos = q;
    }
    std::size_t start = pos;
    if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
    std::size_t digits = 0;
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_decimal(c)) break;
        pos = q;
        ++digits;
    }
    std::size_t end = pos;
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_space(c)) return std::nullopt;
        pos = q;
    }
    if (digits == 0) return std::nullopt;
    try {
        // Parses from the sign to the last digit; digit texts longer than py_int allows throw and
        // give nullopt.
        return py_int(s.substr(start, end - start));
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

// Names relate when, once reduced, they are equal or either ends with the other. "orderId" and
// "order_id" both reduce to "order". "id" reduces to "", and every name ends with "", so "id"
// relates to any name.
bool field_name_related(std::string_view target, std::string_view source) {
    std::string a = reduce_name(target);
    std::string b = reduce_name(source);
    return a == b || ends_with(a, b) || ends_with(b, a);
}

// Only a leaf named like a paging parameter whose value is a whole number from 0 to 1000 counts. A
// float is truncated, so 20.7 counts as 20; text must be a whole number, so "20.5" does not; bools
// fall to the default and do not count.
bool is_pagination_param(std::string_view field_path, const Value& value) {
    std::string name = text::lower(rundell::leaf_name(field_path));
    if (std::find(kPaginationFieldNames.begin(), kPaginationFieldNames.end(), name) == kPaginationFieldNames.end())
        return false;
    std::optional<Value> n;
    switch (value.kind()) {
    case Value::Kind::Int: n = value; break;
    case Value::Kind::Float:
        if (std::isfinite(value.as_float())) n = int_of_float(value.as_float());
        break;
    case Value::Kind::Str: n = whole_number_text(value.as_str()); break;
    default: break;
    }
    if (!n || n->is_big_int()) return false;
    return n->as_int() >= 0 && n->as_int() <= 1000;
}

// Applies the rules in a fixed order, and a later rule can raise or cap the score set by an
// earlier one; each rule that fires adds a line. Example: target "user_id", source "id" and value
// 12345, seen once, score 0.9 from the related names, then 1.0 from the id rule, and keep 1.0. The
// same link with the value 2 ends at 0.3.
std::pair<double, std::vector<std::string>> compute_confidence(std::string_view target_field,
                                                               std::string_view source_field, const Value& value,
                                                               std::int64_t value_count, const Value& target_call,
                                                               const Value& source_call,
                                                               std::string_view business_host) {
    const std::string t_name = rundell::leaf_name(target_field);
    const std::string s_name = rundell::leaf_name(source_field);
    const std::string t_lower = text::lower(t_name);
    const std::string s_lower = text::lower(s_name);
    std::vector<std::string> lines{"base=0.6"};
    double score;

    if (t_lower == s_lower) {
        score = 1.0;
        lines.emplace_back("field_name_exact_match → 1.0");
    } else if (field_name_related(t_name, s_name)) {
        score = 0.9;
        lines.push_back("field_name_related(" + str_repr(t_name) + ", " + str_repr(s_name) + ") → 0.9");
    } else {
        score = 0.6;
    }

    // Tested on the lowercased last name of the target, so "userId" counts.
    const bool target_ends_id = ends_with(t_lower, "id");
    if (target_ends_id && (s_lower == "data" || s_lower == "id")) {
        score = 1.0;
        lines.emplace_back("target_ends_id + source_is_data/id → 1.0");
    }
    // Compares the whole source path, so only a top-level "data" leaf qualifies here.
    if (source_field == "data" && target_ends_id) {
        score = 1.0;
        lines.emplace_back("source==data + target_ends_id → 1.0");
    }

    // value_count is the number of earlier matching occurrences; 2 and 3 leave the score as it is.
    if (value_count == 1) {
        score = std::max(score, 0.8);
        lines.emplace_back("value_count==1 → max(cur, 0.8)");
    } else if (value_count > 3) {
        score = std::min(score, 0.5);
        lines.push_back(fmt::format("value_count=={}>3 → min(cur, 0.5)", value_count));
    }

    if (is_low_entropy(value)) {
        score = std::min(score, 0.3);
        lines.push_back("low_entropy_value(" + repr(value) + ") → min(cur, 0.3)");
    } else if (value.is_int() && !value.is_big_int() && value.as_int() > -100 && value.as_int() < 100) {
        score = std::min(score, 0.3);
        lines.push_back(fmt::format("short_int({}) → min(cur, 0.3)", value.as_int()));
    }

    // A string value for an id-like target that is not all digits is capped at 0.4, so text ids
    // rank below numeric ones.
    if (value.is_str() && !text::isdigit(value.as_str()) && target_ends_id) {
        score = std::min(score, 0.4);
        lines.emplace_back("str_value_for_id_field → min(cur, 0.4)");
    }

    const Value* s_method = field(source_call, "method");
    const Value* t_method = field(target_call, "method");
    // A POST source followed by a DELETE, PUT or GET target on the same resource name raises the
    // score to 1.0; a missing path compares as "".
    if (s_method && s_method->is_str() && s_method->as_str() == "POST" && t_method && t_method->is_str() &&
        (t_method->as_str() == "DELETE" || t_method->as_str() == "PUT" || t_method->as_str() == "GET")) {
        const Value* t_path = field(target_call, "path");
        const Value* s_path = field(source_call, "path");
        std::string tp = t_path && t_path->is_str() ? t_path->as_str() : std::string();
        std::string sp = s_path && s_path->is_str() ? s_path->as_str() : std::string();
        if (trevane::extract_resource_name(tp) == trevane::extract_resource_name(sp)) {
            score = std::max(score, 1.0);
            lines.emplace_back("same_resource POST→DELETE/PUT/GET → max(cur, 1.0)");
        }
    }

    // Hosts are passed with the target first and the source second; for this test the order does
    // not matter.
    if (same_business_cluster(text_or_empty(field(target_call, "host")), text_or_empty(field(source_call, "host")),
                              business_host)) {
        score = std::max(score, 0.7);
        lines.emplace_back("same_business_host_cluster → max(cur, 0.7)");
    }

    // Clamps the score to at most 1.0.
    return {std::min(score, 1.0), std::move(lines)};
}

namespace {

// location always points at a string literal, so it needs no owner.
struct Target {
    const char* location;
    std::string field;
    Value value;
};

// Gathers the values a call sends, in this order: query parameters (non-string names as their
// text), flattened request-body leaves, then decimal path segments parsed as ints.
std::vector<Target> collect_targets(const Value& call) {
    std::vector<Target> targets;
    if (const Value* q = field(call, "query_params"); q && q->is_dict()) {
        for (const auto& [name, value] : q->as_dict())
            targets.push_back({"query_param", name.is_str() ? name.as_str() : str(name), value});
    }
    if (const Value* body = field(call, "request_body"); body && body->is_dict()) {
        for (rundell::Leaf& leaf : rundell::flatten_json(*body))
            targets.push_back({"body_field", leaf.path_text(), std::move(leaf.value)});
    }
    if (const Value* p = field(call, "path"); p && p->is_str()) {
        std::string_view path = p->as_str();
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        std::size_t index = 0, start = 0;
        while (true) {
            std::size_t slash = path.find('/', start);
            std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
            // text::isdecimal tests the piece, which py_int then parses.
            if (!piece.empty() && text::isdecimal(piece)) {
                Value text_piece{piece};
                // The triviality test runs on the segment's text, before it is parsed.
                if (!rundell::is_trivial(text_piece)) {
                    try {
                        targets.push_back({"path_segment", fmt::format("path[{}]", index), py_int(piece)});
                    } catch (const ValueError&) {
                        // more digits than int() reads: no number, no target
                    }
                }
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
            ++index;
        }
    }
    return targets;
}

// Rounds to two decimals for the stored confidence, so 0.899999 becomes 0.9.
double round2(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace

// Each target value is skipped when it is trivial, a paging parameter or a container. Otherwise
// its slot is found, and the occurrence from the latest earlier call (lower seq, within the time
// window if one applies) becomes the source of one Link. count, the number of earlier occurrences,
// feeds compute_confidence.
std::vector<Link> match_call_params(const Value& call, const MatchInput& in) {
    std::vector<Link> links;
    const double target_ts = timestamp_of(call);
    const Value* seq_v = field(call, "seq");
    const std::int64_t target_seq = seq_v ? coerce_int64(*seq_v) : 0;
    const Value* id_v = field(call, "id");
    const std::int64_t target_id = id_v ? coerce_int64(*id_v) : 0;
    // The window applies only when it is positive and the target has a timestamp.
    const bool windowed = in.time_window_seconds > 0 && target_ts > 0;
    const ValueIndex::Impl& im = in.index.impl();

    for (Target& t : collect_targets(call)) {
        const Value& value = t.value;
        if (rundell::is_trivial(value)) continue;
        if (is_pagination_param(t.field, value)) continue;
        // A repeated query parameter (a list) or a map carries no single value.
        if (value.is_list() || value.is_dict() || value.is_tuple()) continue;

        KeyScratch scratch;
        Key key = key_normalized(value, scratch);
        std::optional<std::uint32_t> hit = im.find(key);
        // freq_threshold is calls × high_freq_threshold, so 200 calls at 0.05 give 10: a value
        // found in the responses of 10 or more distinct calls is skipped. The check runs only for
        // a threshold above 1 and only on the first lookup.
        if (in.freq_threshold > 1.0 && hit) {
            std::int64_t f = *hit < in.freq.size() ? in.freq[*hit] : 0;
            if (static_cast<double>(f) >= in.freq_threshold) continue;
        }
        // Example: a float NaN keys as Float, while a leaf "nan" keys as Str "nan". The printed
        // form "nan" stays Str under key_normalized and so finds the text.
        if ((!hit || in.index.occurrences(*hit).empty()) && !value.is_str()) {
            // A number that missed may still meet its printed form (NaN meets "nan").
            Value printed(str(value));
            KeyScratch alt_scratch;
            Key alt = key_normalized(printed, alt_scratch);
            // The second lookup runs only when the printed form is true and keys differently;
            // otherwise the first hit is dropped, even one with no occurrences.
            if (key_truthy(alt) && !KeyEq()(alt, key)) hit = im.find(alt);
            else hit.reset();
        }
        if (!hit) continue;

        const std::uint32_t slot = *hit;
        std::span<const ValueIndex::Occurrence> occs = in.index.occurrences(slot);
        auto seq_of = [&](const ValueIndex::Occurrence& o) { return im.stamps[o.stamp].call_seq; };
        auto ts_of = [&](const ValueIndex::Occurrence& o) { return im.stamps[o.stamp].call_ts; };

        std::size_t count = 0;
        const ValueIndex::Occurrence* source = nullptr;
        // When a slot's occurrences are sorted, binary searches find the range of earlier calls
        // and the start of the window. Example: seqs [2,5,5,9] with target seq 8 give a range of
        // three with last = 5, and the source is the first occurrence with seq 5.
        if (im.seq_sorted[slot] && (!windowed || im.ts_sorted[slot])) {
            auto end = std::partition_point(occs.begin(), occs.end(),
                                            [&](const auto& o) { return seq_of(o) < target_seq; });
            auto begin = occs.begin();
            if (windowed)
                begin = std::partition_point(occs.begin(), end, [&](const auto& o) {
                    // Since the timestamps rise, occurrences outside the window come first; begin
                    // is the first one inside it.
                    return !(target_ts - ts_of(o) <= in.time_window_seconds);
                });
            // Nothing earlier, or nothing inside the window, gives no link.
            if (begin == end) continue;
            count = static_cast<std::size_t>(end - begin);
            const std::int64_t last = seq_of(*(end - 1));
            source = &*std::partition_point(begin, end, [&](const auto& o) { return seq_of(o) < last; });
        } else {
            // Unsorted slots get a linear scan; the strict > keeps the first occurrence among
            // equal seqs, as the binary search does.
            for (const auto& o : occs) {
                if (seq_of(o) >= target_seq) continue;
                if (windowed && !(target_ts - ts_of(o) <= in.time_window_seconds)) continue;
                ++count;
                if (!source || seq_of(o) > seq_of(*source)) source = &o;
            }
            if (!source) continue;
        }

        const ValueIndex::Stamp& st = im.stamps[source->stamp];
        auto sc = in.call_map.find(st.call_id);
        // A source id missing from the map uses the empty call, so its method, path and host all
        // read as absent.
        const Value& source_call = sc != in.call_map.end() && sc->second ? *sc->second : empty_call();
        std::string source_field = in.index.json_path(*source);
        auto [score, lines] = compute_confidence(t.field, source_field, value, static_cast<std::int64_t>(count), call,
                                                 source_call, in.business_host);
        Link link;
        link.target_call_id = target_id;
        link.source_call_id = st.call_id;
        link.target_location = t.location;
        link.target_field = std::move(t.field);
        link.source_field = std::move(source_field);
        link.matched_value = std::move(t.value);
        link.confidence = round2(score);
        // Lines are kept only when explanation was asked for; the score uses them either way.
        if (in.explain) link.explain = std::move(lines);
        links.push_back(std::move(link));
    }
    return links;
}

// ---- detection run -----------------------------------------------------------------------

std::string business_host_of(std::string_view url) {
    // The network location as urlsplit finds it: after an optional scheme, a
    // "//" opens it and the next "/", "?" or "#" ends it.
    std::string_view rest = url;
    std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        auto c0 = static_cast<unsigned char>(url[0]);
        // A scheme must start with an ASCII letter and go on with letters, digits, '+', '-' or
        // '.'.
        bool scheme = (c0 < 0x80) && std::isalpha(c0);
        for (std::size_t i = 0; scheme && i < colon; ++i) {
            auto c = static_cast<unsigned char>(url[i]);
            if (!(c < 0x80 && (std::isalnum(c) || c == '+' || c == '-' || c == '.'))) scheme = false;
        }
        if (scheme) rest = url.substr(colon + 1);
    }
    // With no "//", the result is empty, and is_business_call then accepts every host that is not
    // a third party.
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    return text::lower(rest.substr(0, end));
}

// Infers the business host, indexes the calls, counts response frequencies and maps ids to calls,
// then matches each business call's parameters. The status filter applies only to the index, so
// calls without a 2xx status are still matched as targets.
std::vector<Link> find_links(const List& calls, const DetectOptions& options) {
    const std::string business_host = business_host_of(noctaff::infer_primary_base_url(calls));
    const ValueIndex index = ValueIndex::build(calls, business_host);
    const std::vector<std::int64_t> freq = index.frequency();
    const CallMap call_map = build_call_map(calls);
    // The index, freq and call_map are locals here, and MatchInput refers to them, so it must not
    // outlive this call.
    const MatchInput in{index,
                        freq,
                        static_cast<double>(calls.size()) * options.high_freq_threshold,
                        call_map,
                        options.time_window_seconds,
                        options.explain,
                        business_host};
    std::vector<Link> links;
    for (const Value& call : calls) {
        if (!is_business_call(call, business_host)) continue;
        for (Link& l : match_call_params(call, in)) links.push_back(std::move(l));
    }
    return links;
}

// Shows each link and asks for an answer. An empty answer, y or yes accepts; n or no rejects; q or
// quit stops and returns what was accepted so far; anything else asks again. It returns the
// indices of accepted links, in order.
std::vector<std::size_t> review_links(const std::vector<Link>& links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line) {
    const std::size_t n = links.size();
    out << "\nDetected " << n << " parameter links. Confirm each:\n\n";
    auto call_of = [&](std::int64_t id) -> const Value& {
        auto it = call_map.find(id);
        return it != call_map.end() && it->second ? *it->second : empty_call();
    };
    auto text_of = [](const Value& call, std::string_view key) {
        const Value* v = call.get(key);
        return v ? str(*v) : std::string("None");
    };
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const Link& link = links[i];
        const Value& target = call_of(link.target_call_id);
        const Value& source = call_of(link.source_call_id);
        out << "  [" << (i + 1) << "/" << n << "]\n";
        out << "    Target: " << text_of(target, "method") << " " << text_of(target, "path") << " → "
            << link.target_field << "\n";
        out << "    Source: " << text_of(source, "method") << " " << text_of(source, "path") << " → "
            << link.source_field << "\n";
        out << "    Value:  " << str(link.matched_value) << "  (confidence: " << float_repr(link.confidence) << ")\n";
        if (link.explain) out << "    Explain: " << join_lines(*link.explain) << "\n";
        while (true) {
            out << "    Accept? [Y/n/q] ";
            out.flush();
            std::optional<std::string> line = read_line();
            // read_line returning nullopt means end of input, which ends the review with an error
            // instead of accepting or rejecting.
            if (!line) throw RuntimeError("EOF when reading a line");
            std::string answer = text::lower(text::strip(*line));
            if (answer.empty() || answer == "y" || answer == "yes") {
                kept.push_back(i);
                break;
            }
            if (answer == "n" || answer == "no") break;
            if (answer == "q" || answer == "quit") {
                out << "    Skipping remaining links.\n";
                out.flush();
                return kept;
            }
            out << "    Please enter Y, n, or q.\n";
        }
    }
    out.flush();
    return kept;
}

// Accepted links keep their order and are raised to confidence 1.0.
std::vector<Link> interactive_confirm(std::vector<Link> links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line) {
    std::vector<Link> kept;
    for (std::size_t i : review_links(links, call_map, out, read_line)) {
        links[i].confidence = 1.0;
        kept.push_back(std::move(links[i]));
    }
    return kept;
}

namespace {

// The call fields the detection reads, taken over from a store record.
Value call_from_record(recorder::RecordedCall&& rec) {
    // The fields are moved out of the record, so rec must not be used afterwards.
    Dict d;
    d.reserve(15);
    d.set("id", rec.id);
    d.set("session_id", rec.session_id);
    d.set("seq", rec.seq);
    d.set("timestamp", std::move(rec.timestamp));
    recorder::CallFields& f = rec.fields;
    d.set("method", std::move(f.method));
    d.set("scheme", std::move(f.scheme));
    d.set("host", std::move(f.host));
    d.set("path", std::move(f.path));
    d.set("query_params", std::move(f.query_params));
    d.set("request_content_type", std::move(f.request_content_type));
    d.set("request_headers", std::move(f.request_headers));
    d.set("request_body", std::move(f.request_body));
    d.set("status_code", std::move(f.status_code));
    d.set("response_body", std::move(f.response_body));
    d.set("content_type", std::move(f.content_type));
    return Value(std::move(d));
}

// Explain lines are not stored.
recorder::ParamLink stored_link(const Link& l) {
    recorder::ParamLink p;
    p.target_call_id = l.target_call_id;
    p.source_call_id = l.source_call_id;
    p.target_location = l.target_location;
    p.target_field = l.target_field;
    p.source_field = l.source_field;
    p.matched_value = l.matched_value;
    p.confidence = l.confidence;
    return p;
}

}  // namespace

// Everything runs on one store connection. A session with no calls gets a message and returns at
// once, leaving its stored links as they were. Otherwise the links at or above the confidence
// threshold, optionally reviewed, replace every stored link of the session, and an empty result
// clears them.
std::vector<Link> detect_dependencies(const std::string& db_path, std::int64_t session_id,
                                      const DetectOptions& options, Console& console) {
    return recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        std::vector<recorder::RecordedCall> rows = recorder::get_api_calls(conn, session_id);
        if (rows.empty()) {
            console.err << "Session #" << session_id << " has no API calls.\n";
            console.err.flush();
            return std::vector<Link>{};
        }
        List calls;
        calls.reserve(rows.size());
        // Each record is moved into a call, and rows is emptied afterwards to free what is left of
        // them.
        for (recorder::RecordedCall& rec : rows) calls.push_back(call_from_record(std::move(rec)));
        rows.clear();

        std::vector<Link> kept;
        for (Link& l : find_links(calls, options))
            if (l.confidence >= options.confidence_threshold) kept.push_back(std::move(l));
        // The review runs before any write, so an interrupted review leaves
        // the stored links as they were.
        if (options.interactive && !kept.empty())
            kept = interactive_confirm(std::move(kept), build_call_map(calls), console.out, console.read_line);

        recorder::clear_param_links(conn, session_id);
        for (const Link& l : kept) recorder::insert_param_link(conn, session_id, stored_link(l));
        return kept;
    });
}

// ---- command -----------------------------------------------------------------------------

namespace {

// A link as the command shows it: a password or token matched between two
// fields is masked, in the value and in the explanation lines that quote it.
Link shown_link(const Link& l) {
    // Works on a copy and masks only when either field name looks like a password; unmasked links
    // come back unchanged.
    Link shown = l;
    if (!secrets::is_password_like(l.source_field) && !secrets::is_password_like(l.target_field)) return shown;
    shown.matched_value = Value(std::string(secrets::kMasked));
    if (shown.explain) {
        for (std::string& line : *shown.explain) {
            for (std::string_view head : {"low_entropy_value(", "short_int("}) {
                // rfind at position 0 tests for the prefix. The quoted value between the head and
                // ") →" is replaced: "short_int(1234) → min(cur, 0.3)" keeps "short_int(", the
                // masked text and ") → min(cur, 0.3)".
                if (line.rfind(head, 0) != 0) continue;
                const std::size_t close = line.find(") \u2192 ");
                if (close != std::string::npos)
                    line = std::string(head) + std::string(secrets::kMasked) + line.substr(close);
            }
        }
    }
    return shown;
}

}  // namespace

// In JSON mode, messages and the review go to err, so out carries only the JSON. Every link is
// masked through shown_link before it is printed, and the result is 0 in each case.
int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err, const LineReader& read_line) {
    Console console{options.json ? err : out, err, read_line};
    std::vector<Link> links = detect_dependencies(options.db_path, options.session_id, options.detect, console);
    if (options.json) {
        List items;
        items.reserve(links.size());
        for (const Link& l : links) items.emplace_back(shown_link(l).to_dict());
        json::DumpOptions dump;
        dump.indent = 2;
        dump.ensure_ascii = false;
        dump.default_str = true;
        out << json::dumps(Value(std::move(items)), dump) << "\n";
        out.flush();
        return 0;
    }
    if (links.empty()) {
        out << "No parameter links detected.\n";
        out.flush();
        return 0;
    }
    out << "\nDetected " << links.size() << " parameter links:\n\n";
    for (const Link& link : links) {
        const Link l = shown_link(link);
        // One line per link, with its confidence to two decimals, then source and target as
        // call#id:field, then the value.
        out << "  [" << fmt::format("{:.2f}", l.confidence) << "] call#" << l.source_call_id << ":" << l.source_field
            << " → call#" << l.target_call_id << ":" << l.target_field << " = " << str(l.matched_value) << "\n";
        if (options.detect.explain && l.explain && !l.explain->empty())
            out << "          " << join_lines(*l.explain) << "\n";
    }
    out.flush();
    return 0;
}

}  // namespace zorvat::frandle
