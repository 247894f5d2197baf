/*
 * Outcome words are looked up in one shared table that gives each its icon, CSS class and sort
 * rank, with fallbacks for words not in it. Alongside sit HTML escaping and helpers that read
 * fields of a Value as text, integers or sums. Ranks put error (0) first, then failed (1), skipped
 * (2), "unknown" (3), passed (4), and any other value last (99).
 */
#include "zorvat/analyzer/quorley/internal.hpp"

#include "zorvat/base/byte_table.hpp"
#include "zorvat/base/errors.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>


namespace zorvat::quorley {

const std::vector<OutcomeInfo>& outcome_table() {
    // The vector is allocated with new and never deleted, so the reference stays valid even for
    // code that runs during static destruction.
    static const std::vector<OutcomeInfo>& table = *new std::vector<OutcomeInfo>{
        {"passed", "\u2713", "pass", 4},
        {"failed", "\u2717", "fail", 1},
        {"error", "\u26a0", "err", 0},
        {"skipped", "\u2013", "skip", 2},
    };
    return table;
}

namespace {

const OutcomeInfo* find_outcome(const Value& outcome) {
    // A non-string outcome such as null never matches; strings are compared with each table word
    // in order.
    if (!outcome.is_str()) return nullptr;
    for (const OutcomeInfo& o : outcome_table())
        if (outcome.as_str() == o.word) return &o;
    return nullptr;
}

}  // namespace

const char* outcome_icon(const Value& outcome) {
    const OutcomeInfo* o = find_outcome(outcome);
    return o ? o->icon : "?";
}

const char* outcome_class(const Value& outcome) {
    const OutcomeInfo* o = find_outcome(outcome);
    return o ? o->css_class : "unk";
}

int outcome_rank(const Value& outcome) {
    if (const OutcomeInfo* o = find_outcome(outcome)) return o->rank;
    // "unknown" has no table row, yet it ranks 3, between skipped and passed; any other word or a
    // non-string ranks 99.
    if (outcome.is_str() && outcome.as_str() == "unknown") return UNKNOWN_RANK;
    return UNLISTED_RANK;
}

namespace {

// What each byte is written as in the page: itself, or its entity.
constexpr text::ByteTable kEntities = [] {
    text::ByteTable t;
    t.set('&', "&amp;");
    t.set('<', "&lt;");
    t.set('>', "&gt;");
    t.set('"', "&quot;");
    t.set('\'', "&#x27;");
    return t;
}();

}  // namespace

// The page is mostly escaped bodies, which hold a mark every few bytes (the
// tags of XML, the quotes of JSON): written through the entities' table.
void append_escaped(std::string& out, std::string_view s) { kEntities.append(out, s); }

std::string html_escape(std::string_view s) {
    std::string out;
    // Reserves an eighth extra for entities: an 80-byte input reserves 90 bytes, and the string
    // grows further if more marks are escaped.
    out.reserve(s.size() + s.size() / 8);
    append_escaped(out, s);
    return out;
}

std::string text_or_empty(const Value& d, std::string_view key) {
    return str_or(d.get(key));
}

Value add_numbers(const Value& a, const Value& b) {
    if (!a.is_number() || !b.is_number())
        throw TypeError("unsupported operand type(s) for +: '" + type_name(a) + "' and '" + type_name(b) + "'");
    // The integer path is taken only for two plain ints, and overflow is checked before adding.
    // For example, INT64_MAX + 1 fails the check and falls through to the float sum.
    if (!a.is_float() && !b.is_float() && !a.is_big_int() && !b.is_big_int()) {
        const std::int64_t x = a.as_int(), y = b.as_int();
        const bool overflow = (y > 0 && x > std::numeric_limits<std::int64_t>::max() - y) ||
                              (y < 0 && x < std::numeric_limits<std::int64_t>::min() - y);
        if (!overflow) return Value(x + y);
    }
    return Value(a.as_float() + b.as_float());
}

Value int_or_zero(const Value& d, std::string_view key) {
    const Value* v = d.get(key);
    // An absent or falsy value (0, "", null) gives int 0 without converting; anything else goes
    // through py_int_of.
    if (!v || !truthy(*v)) return Value(0);
    return py_int_of(*v);
}

}  // namespace zorvat::quorley
