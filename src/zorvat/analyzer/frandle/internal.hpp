// What the frandle sources share among themselves: number reading, value keys,
// call fields. Only src/zorvat/analyzer/frandle/ includes this header.
#pragma once

#include "zorvat/analyzer/frandle/frandle.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::frandle {

inline constexpr std::string_view kReqPrefix = "req.";
inline constexpr int kFlattenDepth = 6;
// Occurrence path bits: a request-body leaf, and a path that begins with "req."
// (request-body leaves, or response members so named); the rest is the node id.
inline constexpr std::uint32_t kReqFlag = 0x80000000u;
inline constexpr std::uint32_t kReqPathFlag = 0x40000000u;
inline constexpr std::uint32_t kNodeMask = 0x3fffffffu;

// ---- reading numbers as Python's int() and float() do (numbers.cpp) -----------------

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// int(text) for a str; nullopt when it does not read.
std::optional<Value> read_int(std::string_view s);
// float(text) for a str; nullopt when it does not read.
std::optional<double> read_float(std::string_view s);

inline bool fits_int64(double t) { return t >= -9223372036854775808.0 && t < 9223372036854775808.0; }

// int(d) of a finite float, exact at any size.
Value int_of_float(double d);

inline bool is_integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// ---- canonical keys (keys.cpp) -------------------------------------------------------

// A value key in a form that hashes and compares the way Python's dict does
// for the kinds an index holds: numbers by value whatever their kind, strings
// by text, anything else by py_hash/py_equal.
struct Key {
    enum Kind : std::uint8_t { None, Int, Big, Float, Str, Other };
    Kind kind = None;
    std::int64_t i = 0;
    double f = 0.0;
    std::string_view s;            // Str text or Big digits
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
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(mix64(raw(k))); }
    static std::uint64_t raw(const Key& k) {
        switch (k.kind) {
        case Key::None: return 0x6a09e667u;
        case Key::Int: return static_cast<std::uint64_t>(k.i);
        case Key::Big: return std::hash<std::string_view>()(k.s) ^ 0x3c6ef372u;
        case Key::Float: {
            if (std::isnan(k.f)) return 0x7ff8u;
            std::uint64_t bits;
            std::memcpy(&bits, &k.f, sizeof bits);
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
        if (a.kind != b.kind) return false;
        switch (a.kind) {
        case Key::None: return true;
        case Key::Int: return a.i == b.i;
        case Key::Big:
        case Key::Str: return a.s == b.s;
        case Key::Float: return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
        case Key::Other: return py_equal(*a.other, *b.other);
        }
        return false;
    }
};

// A key as a slot of the index keeps it: 16 bytes, so the slots of a large
// session stay compact in memory.
struct StoredKey {
    // How the key's first value shows it: the normalised value of a bool or a
    // float keeps its kind (True, 42.0), which the key alone does not tell.
    enum Shown : std::uint8_t { AsKey, Bool, Float };

    Key::Kind kind = Key::None;
    Shown shown = AsKey;
    std::uint32_t len = 0;
    union {
        std::int64_t i;
        double f;
        const Value* other;
        const char* s;
    };

    StoredKey() : i(0) {}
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
    static Shown shown_of(const Value& v) {
        return v.is_bool() ? Bool : v.is_float() ? Float : AsKey;
    }
    Key view() const {
        Key k;
        k.kind = kind;
        switch (kind) {
        case Key::Int: k.i = i; break;
        case Key::Float: k.f = f; break;
        case Key::Big:
        case Key::Str: k.s = std::string_view(s, len); break;
        case Key::Other: k.other = other; break;
        case Key::None: break;
        }
        return k;
    }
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
    std::string digits;
};

// `stable`: v outlives the key, so its digits may be referenced.
Key key_of_int_value(const Value& v, KeyScratch& scratch, bool stable);
Key key_of_float(double d, KeyScratch& scratch);
// The key of a value taken as it is (no string parsing).
Key key_as_given(const Value& v, KeyScratch& scratch);
// The key of a value after normalisation (a numeric string becomes its number).
Key key_normalized(const Value& v, KeyScratch& scratch);
bool key_truthy(const Key& k);

// ---- call fields ---------------------------------------------------------------------

inline const Value* field(const Value& call, std::string_view name) { return call.get(name); }

inline bool successful_numeric_status(const Value* status) {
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

inline double timestamp_of(const Value& call) {
    const Value* ts = field(call, "timestamp");
    if (!ts || !truthy(*ts)) return 0.0;
    return coerce_float(*ts);
}


inline bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The link as the console shows it: a value matched between secret fields masked.
Link shown_link(const Link& link);

inline std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += " | ";
        joined += lines[i];
    }
    return joined;
}

inline const Value& empty_call() {
    static const Value& empty = *new Value{Dict{}};
    return empty;
}

}  // namespace zorvat::frandle
