#include "zorvat/recorder/json_columns.hpp"

#include "zorvat/base/json_escapes.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value_detail.hpp"

#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

namespace zorvat::recorder::jsoncol {

namespace {

// Anything unusual is left to json::loads, which knows every rule and message
// of the host's reader; these readers take the plain texts that make up
// nearly every body, and give exactly what json::loads (and json::dumps of
// its result) gives for them.
constexpr std::size_t kMaxIntDigits = 4300;
constexpr unsigned kFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseInsituFlag;

bool plain_text(std::string_view text) {
    return !text.starts_with("\xEF\xBB\xBF") && text::is_valid_utf8(text);
}

struct Number {
    enum Kind { Int, Big, Float } kind = Int;
    std::int64_t i = 0;
    double d = 0;
};

// A number's text as json::loads reads it; false for what only it handles.
bool read_number(std::string_view t, Number& out) {
    bool negative = t.starts_with('-');
    std::string_view word = negative ? t.substr(1) : t;
    if (word.empty()) return false;
    if (word[0] == 'N' || word[0] == 'I') {
        out.kind = Number::Float;
        if (word == "Infinity") out.d = negative ? -std::numeric_limits<double>::infinity()
                                                 : std::numeric_limits<double>::infinity();
        else if (t == "NaN") out.d = std::numeric_limits<double>::quiet_NaN();
        else return false;
        return true;
    }
    bool fraction = false;
    for (char c : word)
        if (c == '.' || c == 'e' || c == 'E') {
            fraction = true;
            break;
        }
    if (fraction) {
        auto d = detail::parse_decimal_float(t);
        out.kind = Number::Float;
        out.d = d ? *d : 0.0;
        return true;
    }
    if (word.size() > kMaxIntDigits) return false;
    if (word.size() <= 19) {
        std::uint64_t u = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return false;
            u = u * 10 + static_cast<std::uint64_t>(c - '0');
        }
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative && u <= kMax) {
            out.kind = Number::Int;
            out.i = static_cast<std::int64_t>(u);
            return true;
        }
        if (negative && u <= kMax + 1) {
            out.kind = Number::Int;
            out.i = u == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
            return true;
        }
    }
    // Outside int64: kept as its text, which JSON's grammar already makes canonical.
    out.kind = Number::Big;
    return true;
}

// Handler methods RapidJSON needs but never calls with the flags above.
template <class Derived>
struct RawNumbersOnly {
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
};

template <class Handler>
bool parse_in_place(char* buffer, std::size_t size, Handler& h) {
    rapidjson::InsituStringStream is(buffer);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
    // A NUL byte ends the in-place reading early: the text is not one JSON value then.
    return r && is.Tell() == size;
}

// ---- the stored text -------------------------------------------------------------

// A JSON string as json.dumps writes it with ensure_ascii=False.
// Whether any of the eight bytes of `w` must be escaped: below 0x20, '"' or '\\'.
// (A byte that borrows marks a byte after it too, but only after a true one.)
inline bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return (((w - 0x20 * kOnes) & ~w & kHigh) | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes))) != 0;
}

// Most texts need no escape and are copied whole, eight bytes at a time past
// their plain head; one that holds JSON written as a text (every key and value
// quoted again) escapes every few bytes and goes through the table.
void append_quoted_at(std::string& out, const char* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (needs_escape(w)) break;
    }
    while (i < n && json::kStringEscapes.size_of(static_cast<unsigned char>(s[i])) == 1) ++i;
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    out.append(s, i);
    if (i < n) json::kStringEscapes.append(out, std::string_view(s + i, n - i));
    out.push_back('"');
}

class Canonical : public RawNumbersOnly<Canonical> {
public:
    void start(std::size_t size_hint) {
        out.reserve(size_hint + size_hint / 8 + 16);
        levels_.reserve(8);
        keys_.reserve(32);
    }

    bool Null() { return scalar("null", 4); }
    bool Bool(bool b) { return b ? scalar("true", 4) : scalar("false", 5); }

    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        std::string_view t(str, len);
        Number n;
        if (!read_number(t, n)) return false;
        before_value();
        switch (n.kind) {
            case Number::Int: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, n.i);
                out.append(buf, static_cast<std::size_t>(r.ptr - buf));
                break;
            }
            case Number::Big: out.append(t); break;
            case Number::Float:
                if (std::isnan(n.d)) out += "NaN";
                else if (std::isinf(n.d)) out += n.d > 0 ? "Infinity" : "-Infinity";
                else {
                    char buf[40];
                    out.append(buf, detail::format_float_repr(n.d, buf));
                }
                break;
        }
        return true;
    }

    bool String(const char* str, rapidjson::SizeType len, bool) {
        before_value();
        append_quoted_at(out, str, len);
        return true;
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        Level& l = levels_.back();
        std::string_view k(str, len);
        // A repeated key keeps its first place and its last value: the general path.
        if (l.count < kScan) {
            for (std::size_t i = l.keys_begin; i < keys_.size(); ++i)
                if (keys_[i] == k) return false;
            keys_.push_back(k);
        } else {
            if (!l.seen) l.seen = std::make_unique<std::unordered_set<std::string_view>>(
                             keys_.begin() + static_cast<std::ptrdiff_t>(l.keys_begin), keys_.end());
            if (!l.seen->insert(k).second) return false;
        }
        if (l.count++) out += ", ";
        append_quoted_at(out, str, len);
        out += ": ";
        return true;
    }

    bool StartObject() { return open('{', true); }
    bool EndObject(rapidjson::SizeType) { return close('}'); }
    bool StartArray() { return open('[', false); }
    bool EndArray(rapidjson::SizeType) { return close(']'); }

    std::string out;

private:
    static constexpr std::size_t kScan = 16;

    struct Level {
        bool dict = false;
        std::size_t count = 0;
        std::size_t keys_begin = 0;
        std::unique_ptr<std::unordered_set<std::string_view>> seen;
    };

    // The separator before a list item (a dict's value follows its key).
    void before_value() {
        if (levels_.empty()) return;
        Level& l = levels_.back();
        if (!l.dict && l.count++) out += ", ";
    }

    bool scalar(const char* text, std::size_t n) {
        before_value();
        out.append(text, n);
        return true;
    }

    bool open(char c, bool dict) {
        if (levels_.size() >= kMaxDepth) return false;
        before_value();
        out.push_back(c);
        Level l;
        l.dict = dict;
        l.keys_begin = keys_.size();
        levels_.push_back(std::move(l));
        return true;
    }

    bool close(char c) {
        keys_.resize(levels_.back().keys_begin);
        levels_.pop_back();
        out.push_back(c);
        return true;
    }

    std::vector<Level> levels_;
    std::vector<std::string_view> keys_;
};

// ---- the node list ------------------------------------------------------------------

class Flattener : public RawNumbersOnly<Flattener> {
public:
    Flattener(std::vector<Node>& nodes, const char* arena) : nodes_(nodes), arena_(arena) {}

    bool Null() { return add(Node::Kind::Null); }
    bool Bool(bool b) { return add(b ? Node::Kind::True : Node::Kind::False); }

    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        Number n;
        if (!read_number(std::string_view(str, len), n)) return false;
        Node node;
        switch (n.kind) {
            case Number::Int: node.kind = Node::Kind::Int; node.i = n.i; break;
            case Number::Float: node.kind = Node::Kind::Float; node.d = n.d; break;
            case Number::Big:
                node.kind = Node::Kind::BigInt;
                node.size = len;
                node.offset = static_cast<std::size_t>(str - arena_);
                break;
        }
        nodes_.push_back(node);
        return true;
    }

    bool String(const char* str, rapidjson::SizeType len, bool) {
        Node node;
        node.kind = Node::Kind::Str;
        node.size = len;
        node.offset = static_cast<std::size_t>(str - arena_);
        nodes_.push_back(node);
        return true;
    }
    bool Key(const char* str, rapidjson::SizeType len, bool copy) { return String(str, len, copy); }

    bool StartObject() { return open(Node::Kind::Dict); }
    bool EndObject(rapidjson::SizeType n) { return close(n); }
    bool StartArray() { return open(Node::Kind::List); }
    bool EndArray(rapidjson::SizeType n) { return close(n); }

private:
    bool add(Node::Kind k) {
        Node node;
        node.kind = k;
        nodes_.push_back(node);
        return true;
    }
    // The open containers form a chain through their own nodes (each holds
    // its parent's position until it closes), so no stack is allocated.
    bool open(Node::Kind k) {
        if (depth_ >= kMaxDepth) return false;
        Node node;
        node.kind = k;
        node.offset = innermost_;
        innermost_ = nodes_.size();
        ++depth_;
        nodes_.push_back(node);
        return true;
    }
    bool close(rapidjson::SizeType n) {
        Node& node = nodes_[innermost_];
        innermost_ = node.offset;
        node.offset = 0;
        node.size = n;
        --depth_;
        return true;
    }

    std::vector<Node>& nodes_;
    const char* arena_;
    std::size_t innermost_ = 0, depth_ = 0;
};

}  // namespace

void append_quoted(std::string& out, std::string_view s) { append_quoted_at(out, s.data(), s.size()); }

std::optional<std::string> canonical(std::string_view text) {
    if (!plain_text(text)) return std::nullopt;
    std::string buffer(text);
    Canonical h;
    h.start(text.size());
    if (!parse_in_place(buffer.data(), buffer.size(), h)) return std::nullopt;
    return std::move(h.out);
}

bool flatten(std::string_view text, std::vector<Node>& nodes, std::string& arena) {
    if (!plain_text(text)) return false;
    std::size_t base = arena.size(), first = nodes.size();
    arena.append(text);
    arena.push_back('\0');
    Flattener h(nodes, arena.data());
    if (!parse_in_place(arena.data() + base, text.size(), h)) {
        arena.resize(base);
        nodes.resize(first);
        return false;
    }
    return true;
}

}  // namespace zorvat::recorder::jsoncol
