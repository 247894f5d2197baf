// Value keys that hash and compare as Python's dict keys do.
#include "zorvat/analyzer/frandle/internal.hpp"

#include <fmt/format.h>

namespace zorvat::frandle {

// `stable`: v outlives the key, so its digits may be referenced.
Key key_of_int_value(const Value& v, KeyScratch& scratch, bool stable) {
    Key k;
    if (v.is_big_int()) {
        k.kind = Key::Big;
        if (stable) {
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

Key key_of_float(double d, KeyScratch& scratch) {
    Key k;
    if (is_integral(d)) {
        double t = std::trunc(d);
        if (fits_int64(t)) {
            k.kind = Key::Int;
            k.i = static_cast<std::int64_t>(t);
        } else {
            k.kind = Key::Big;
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
    if (auto n = read_int(s)) return key_of_int_value(*n, scratch, false);
    if (auto d = read_float(s); d && std::isfinite(*d)) return key_of_float(*d, scratch);
    Key k;
    k.kind = Key::Str;
    k.s = s;
    return k;
}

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

}  // namespace zorvat::frandle
