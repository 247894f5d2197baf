#include "zorvat/analyzer/quorley/internal.hpp"

#include "zorvat/base/errors.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>


namespace zorvat::quorley {

const std::vector<OutcomeInfo>& outcome_table() {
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
    if (outcome.is_str() && outcome.as_str() == "unknown") return UNKNOWN_RANK;
    return UNLISTED_RANK;
}

namespace {

// What each byte is written as: itself, or its entity (at most 6 bytes; the
// rest of the 8 is slack, so every byte is one 8-byte copy).
struct EscapeTable {
    char text[256][8];
    unsigned char size[256];
};

constexpr EscapeTable kEscapes = [] {
    EscapeTable t{};
    for (int c = 0; c < 256; ++c) {
        t.text[c][0] = static_cast<char>(c);
        t.size[c] = 1;
    }
    auto entity = [&](unsigned char c, std::string_view e) {
        for (std::size_t i = 0; i < e.size(); ++i) t.text[c][i] = e[i];
        t.size[c] = static_cast<unsigned char>(e.size());
    };
    entity('&', "&amp;");
    entity('<', "&lt;");
    entity('>', "&gt;");
    entity('"', "&quot;");
    entity('\'', "&#x27;");
    return t;
}();

}  // namespace

// The page is mostly escaped bodies, which hold a mark every few bytes (the
// tags of XML, the quotes of JSON): each byte is one table copy, written in
// place into room for the longest entities (a long text is counted first, so
// that the room stays its own size).
void append_escaped(std::string& out, std::string_view s) {
    const auto* const d = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t room = n * 6;
    if (n > 16 * 1024) {
        room = 0;
        for (std::size_t i = 0; i < n; ++i) room += kEscapes.size[d[i]];
        if (room == n) {
            out.append(s);
            return;
        }
    }
    const std::size_t at = out.size();
    out.resize(at + room + 8);  // the last copy's slack
    char* const start = out.data() + at;
    char* o = start;
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(o, kEscapes.text[d[i]], 8);
        o += kEscapes.size[d[i]];
    }
    out.resize(at + static_cast<std::size_t>(o - start));
}

std::string html_escape(std::string_view s) {
    std::string out;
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
    if (!v || !truthy(*v)) return Value(0);
    return py_int_of(*v);
}

}  // namespace zorvat::quorley
