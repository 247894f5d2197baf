// yaml.safe_dump: PyYAML SafeRepresenter's node choices written by our own
// block-style emitter, which picks and lays out each scalar as PyYAML's
// emitter does (plain, single- or double-quoted, literal; folded at 80
// columns; indentless sequences under keys; "? " for keys that cannot be
// simple), the resolver deciding which strings must be quoted.
#include "zorvat/base/yaml.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value_detail.hpp"
#include "zorvat/base/yaml_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorvat::yaml {

namespace {

using detail::kTagPrefix;

constexpr int kMaxDepth = 1000;
constexpr int kBestIndent = 2;
constexpr int kBestWidth = 80;
// A key is written as a simple key ("key: value") while its text, plus the
// short form of its tag, stays under this many characters.
constexpr std::size_t kMaxSimpleKey = 128;

// base64.encodebytes: lines of 76 characters, each ended by a newline.
std::string encode_base64(std::string_view data) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
        std::size_t k = std::min<std::size_t>(3, data.size() - i);
        if (k > 1) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (k > 2) n |= static_cast<unsigned char>(data[i + 2]);
        line += kAlpha[(n >> 18) & 63];
        line += kAlpha[(n >> 12) & 63];
        line += k > 1 ? kAlpha[(n >> 6) & 63] : '=';
        line += k > 2 ? kAlpha[n & 63] : '=';
        if (line.size() == 76) {
            out += line;
            out += '\n';
            line.clear();
        }
    }
    if (!line.empty()) {
        out += line;
        out += '\n';
    }
    return out;
}

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string v = float_repr(d);
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v.find('.') == std::string::npos) {
        auto e = v.find('e');
        if (e != std::string::npos) v.replace(e, 1, ".0e");
    }
    return v;
}

// A run of a text's characters: its bytes and how many code points they are.
struct Utf8Piece {
    std::string_view bytes;
    std::size_t points = 0;
};

// A text's code points by index, without a copy of it (four bytes a code
// point would cost several times a large value): a cursor walks to the index
// asked for, from where it stands or from either end, and the writer asks for
// indices close together, so that a scalar is still written in linear time.
// A byte that is no part of a UTF-8 character (only from core callers) is a
// code point of its own, its surrogate escape, which is always escaped.
class Utf8Points {
public:
    explicit Utf8Points(std::string_view s) : s_(s) {
        for (std::size_t pos = 0; pos < s.size(); ++size_) text::next_code_point_or_escape(s, pos);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char32_t operator[](std::size_t i) const {
        seek(i);
        std::size_t pos = pos_;
        return text::next_code_point_or_escape(s_, pos);
    }
    char32_t back() const { return (*this)[size_ - 1]; }
    Utf8Piece piece(std::size_t start, std::size_t n) const {
        seek(start);
        const std::size_t from = pos_;
        seek(start + n);
        return {s_.substr(from, pos_ - from), n};
    }

private:
    void seek(std::size_t i) const {
        if (i < idx_ && i < idx_ - i) idx_ = pos_ = 0;
        else if (i > idx_ && size_ - i < i - idx_) idx_ = size_, pos_ = s_.size();
        for (; idx_ < i; ++idx_) text::next_code_point_or_escape(s_, pos_);
        for (; idx_ > i; --idx_) pos_ = previous(pos_);
    }
    // Where the code point before the one at byte `p` begins. Every byte that
    // is not a continuation byte begins one; a continuation byte belongs to
    // the character of the lead byte before it when that decodes up to `p`,
    // and is a code point of its own otherwise.
    std::size_t previous(std::size_t p) const {
        auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(s_[k]) & 0xC0) == 0x80; };
        if (!continuation(p - 1)) return p - 1;
        for (std::size_t back = 2; back <= 4 && back <= p; ++back) {
            const std::size_t q = p - back;
            if (continuation(q)) continue;
            std::size_t end = q;
            return text::decode_utf8(s_, end, /*surrogates=*/true) >= 0 && end == p ? q : p - 1;
        }
        return p - 1;
    }

    std::string_view s_;
    std::size_t size_ = 0;
    mutable std::size_t idx_ = 0, pos_ = 0;
};

// The run t[start, start + n), as text() takes it.
std::string_view piece(std::string_view t, std::size_t start, std::size_t n) { return t.substr(start, n); }
Utf8Piece piece(const Utf8Points& t, std::size_t start, std::size_t n) { return t.piece(start, n); }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool is_break(char32_t c) { return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
// The scalar functions below take the text as code points: Utf8Points, or
// the UTF-8 text itself when it is ASCII.
template <typename S>
bool is_blank_or_end(const S& s, std::size_t i) {
    if (i >= s.size()) return true;
    char32_t c = s[i];
    return c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c);
}
// Characters past ASCII that a YAML stream may hold as they are.
bool is_unicode_printable(char32_t c) {
    return c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
           (c >= 0x10000 && c < 0x10FFFF);
}

// Which styles a scalar's text allows.
struct Analysis {
    bool empty = false, multiline = false;
    bool flow_plain = true, block_plain = true, single_quoted = true, block = true;
};

template <typename S>
Analysis analyze(const S& s, bool allow_unicode) {
    Analysis a;
    if (s.empty()) {
        a.empty = true;
        a.flow_plain = false;
        a.block = false;
        return a;
    }
    bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
    bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
    bool break_space = false, space_break = false, prev_space = false, prev_break = false;
    auto starts3 = [&](char32_t c) { return s.size() >= 3 && char32_t(s[0]) == c && char32_t(s[1]) == c && char32_t(s[2]) == c; };
    if (starts3('-') || starts3('.')) block_ind = flow_ind = true;
    bool preceded_by_ws = true;
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        bool followed_by_ws = is_blank_or_end(s, i + 1);
        if (i == 0) {
            if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) flow_ind = block_ind = true;
            if (c == '?' || c == ':') {
                flow_ind = true;
                if (followed_by_ws) block_ind = true;
            }
            if (c == '-' && followed_by_ws) flow_ind = block_ind = true;
        } else {
            if (std::u32string_view(U",?[]{}").find(c) != std::u32string_view::npos) flow_ind = true;
            if (c == ':') {
                flow_ind = true;
                if (followed_by_ws) block_ind = true;
            }
            if (c == '#' && preceded_by_ws) flow_ind = block_ind = true;
        }
        if (is_break(c)) line_breaks = true;
        if (!(c == '\n' || (c >= 0x20 && c <= 0x7E))) {
            // A raw NEL is a line break that every reader makes "\n" (or folds
            // into a space), unlike U+2028/2029, which stay: only its escape
            // "\N" reads back as itself (PyYAML writes it raw and loses it).
            if (c == 0x85) {
                special = true;
            } else if (is_unicode_printable(c)) {
                if (!allow_unicode) special = true;
            } else {
                special = true;
            }
        }
        if (c == ' ') {
            if (i == 0) leading_space = true;
            if (i == n - 1) trailing_space = true;
            if (prev_break) break_space = true;
            prev_space = true;
            prev_break = false;
        } else if (is_break(c)) {
            if (i == 0) leading_break = true;
            if (i == n - 1) trailing_break = true;
            if (prev_space) space_break = true;
            prev_space = false;
            prev_break = true;
        } else {
            prev_space = prev_break = false;
        }
        preceded_by_ws = c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c);
    }
    if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
    if (trailing_space) a.block = false;
    if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
    if (space_break || special) a.flow_plain = a.block_plain = a.single_quoted = a.block = false;
    if (line_breaks) a.flow_plain = a.block_plain = false;
    if (flow_ind) a.flow_plain = false;
    if (block_ind) a.block_plain = false;
    a.multiline = line_breaks;
    return a;
}

enum class Style { Plain, Single, Double, Literal };

// A scalar as the representer gives it.
struct Scalar {
    std::string tag;   // short name under tag:yaml.org,2002:
    std::string text;  // the text, unless `str` points at a str's own
    const std::string* str = nullptr;
    bool plain_implicit = false;   // its plain form reads back as its tag
    bool quoted_implicit = false;  // its quoted form does (a str)
    bool literal = false;          // the representer asks for a literal block

    std::string_view view() const { return str ? std::string_view(*str) : std::string_view(text); }
};

Scalar scalar_of(const Value& v) {
    using K = Value::Kind;
    Scalar s;
    switch (v.kind()) {
        case K::None: s = {"null", "null"}; break;
        case K::Bool: s = {"bool", v.as_bool() ? "true" : "false"}; break;
        case K::Int: s = {"int", v.int_text()}; break;
        case K::Float: s = {"float", float_text(v.as_float())}; break;
        case K::Str: s = {"str", {}}; s.str = &v.as_str(); break;  // not copied: a kept value may be large
        case K::Bytes: s = {"binary", encode_base64(v.as_str())}; s.literal = true; break;
        case K::Date: s = {"timestamp", date_isoformat(v.as_date())}; break;
        case K::DateTime: s = {"timestamp", datetime_isoformat(v.as_datetime(), ' ')}; break;
        default: break;
    }
    s.plain_implicit = resolve_plain(s.view()) == std::string(kTagPrefix) + s.tag;
    s.quoted_implicit = s.tag == "str";
    return s;
}

// Where a node sits, which decides its layout.
struct Context {
    bool root = false;
    bool sequence = false;    // an item of a block sequence
    bool mapping = false;     // a key or value of a block mapping
    bool simple_key = false;  // a key written as "key:"
};

class Emitter {
public:
    using Sink = std::function<void(std::string_view)>;

    // With a sink, the text goes to it in pieces and run() returns "".
    Emitter(bool allow_unicode, bool sort_keys, const Sink* sink = nullptr)
        : allow_unicode_(allow_unicode), sort_keys_(sort_keys), sink_(sink) {}

    std::string run(const Value& data) {
        find_anchors(data, 0);
        // A large text is laid out once rather than grown by doubling, which
        // briefly holds up to three times its size.
        if (!sink_)
            if (const std::size_t size = size_estimate(data, 0); size > kPiece) out_.reserve(size);
        Context root;
        root.root = true;
        node(data, root, 0);
        write_indent();
        // A plain scalar at the root has no visible end: mark it.
        if (open_ended_) {
            indicator("...", true);
            write_indent();
        }
        if (sink_) {
            hand_on();
            return {};
        }
        return std::move(out_);
    }

private:
    // What a sink is handed at a time (about).
    static constexpr std::size_t kPiece = 65536;

    // ---- low-level writing ---------------------------------------------------------

    // Every piece of out_ ends after a whole character: only whole ones are appended.
    void hand_on() {
        if (out_.empty()) return;
        (*sink_)(out_);
        out_.clear();
    }
    void piece_written() {
        if (sink_ && out_.size() >= kPiece) hand_on();
    }

    void text(std::string_view ascii) { text(Utf8Piece{ascii, ascii.size()}); }
    void text(const Utf8Piece& p) {
        column_ += static_cast<int>(p.points);
        if (sink_ && p.bytes.size() >= kPiece) {
            // A long run of a large value goes on as it is, not through out_.
            hand_on();
            (*sink_)(p.bytes);
            return;
        }
        out_ += p.bytes;
        piece_written();
    }

    void indicator(std::string_view ind, bool need_whitespace, bool whitespace = false, bool indention = false) {
        if (!whitespace_ && need_whitespace) text(" ");
        text(ind);
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    void line_break(char32_t br = '\n') {
        text::append_utf8(out_, static_cast<char32_t>(br));
        piece_written();
        whitespace_ = true;
        indention_ = true;
        column_ = 0;
    }

    // To the current indentation, on a new line unless only indentation was
    // written so far.
    void write_indent() {
        int indent = std::max(indent_, 0);
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) line_break();
        if (column_ < indent) {
            whitespace_ = true;
            out_.append(static_cast<std::size_t>(indent - column_), ' ');
            column_ = indent;
            piece_written();
        }
    }

    void increase_indent(bool flow, bool indentless = false) {
        indents_.push_back(indent_);
        if (indent_ < 0) indent_ = flow ? kBestIndent : 0;
        else if (!indentless) indent_ += kBestIndent;
    }
    void decrease_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    // ---- nodes -----------------------------------------------------------------------

    static bool is_sequence(const Value& v) { return v.is_list() || v.is_tuple(); }

    // About the size of the text: every string with its indentation and the
    // punctuation around it, and room for a long one's folded lines (quoting
    // and escapes may take more).
    static std::size_t size_estimate(const Value& v, std::size_t depth) {
        if (v.is_str()) return v.as_str().size() + v.as_str().size() / 8 + 2 * depth + 4;
        std::size_t size = 2 * depth + 8;
        if (is_sequence(v)) {
            for (const Value& item : v.as_list()) size += size_estimate(item, depth + 1);
        } else if (v.is_dict()) {
            for (const auto& [k, item] : v.as_dict()) size += size_estimate(k, depth) + size_estimate(item, depth + 1);
        } else {
            size += 24;
        }
        return size;
    }

    // ---- anchors --------------------------------------------------------------------

    // The identity of a container that several places hold (a YAML alias, or
    // one Python object met twice), as the host's representer tells objects
    // apart; scalars and the empty tuple are always written out again.
    static const void* alias_key(const Value& v) {
        if (v.is_tuple() && v.as_list().empty()) return nullptr;
        if (!is_sequence(v) && !v.is_dict()) return nullptr;
        return v.shared_identity();
    }

    // Serializer.anchor_node: a container met a second time gets the next
    // anchor name; its children are walked on the first meeting only, so a
    // shared node is written once, however often it is held.
    void find_anchors(const Value& v, int depth) {
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while representing an object");
        if (const void* key = alias_key(v)) {
            auto [it, fresh] = anchors_.try_emplace(key, 0);
            if (!fresh) {
                if (it->second == 0) it->second = ++last_anchor_;
                return;
            }
        }
        if (is_sequence(v)) {
            for (const Value& item : v.as_list()) find_anchors(item, depth + 1);
        } else if (v.is_dict()) {
            for_each_item(v.as_dict(), [&](const Dict::Item& it) {
                find_anchors(it.first, depth + 1);
                find_anchors(it.second, depth + 1);
            });
        }
    }

    // The anchor name of v when it has one ("id001"), else empty.
    std::string anchor_of(const Value& v) const {
        const void* key = alias_key(v);
        if (!key) return {};
        auto it = anchors_.find(key);
        return it == anchors_.end() || it->second == 0 ? std::string() : fmt::format("id{:03d}", it->second);
    }

    bool written_before(const Value& v) const {
        const void* key = alias_key(v);
        return key && written_.count(key) != 0;
    }

    void node(const Value& v, const Context& c, int depth) {
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while representing an object");
        if (const std::string anchor = anchor_of(v); !anchor.empty()) {
            if (!written_.insert(alias_key(v)).second) {
                indicator("*" + anchor, true);
                return;
            }
            indicator("&" + anchor, true);
        }
        if (is_sequence(v)) {
            if (v.as_list().empty()) empty_collection("[", "]");
            else sequence(v.as_list(), c, depth);
        } else if (v.is_dict()) {
            if (v.as_dict().empty()) empty_collection("{", "}");
            else mapping(v.as_dict(), depth);
        } else {
            scalar(scalar_of(v), c);
        }
    }

    void empty_collection(const char* open, const char* close) {
        indicator(open, true, true);
        increase_indent(true);
        decrease_indent();
        indicator(close, false);
    }

    void sequence(const List& items, const Context& c, int depth) {
        // Under a key, a sequence's dashes line up with the key.
        increase_indent(false, c.mapping && !indention_);
        Context item;
        item.sequence = true;
        for (const Value& v : items) {
            write_indent();
            indicator("-", true, false, true);
            node(v, item, depth + 1);
        }
        decrease_indent();
    }

    // The items in the order they are written.
    std::vector<const Dict::Item*> ordered_items(const Dict& d) const {
        std::vector<const Dict::Item*> items;
        items.reserve(d.size());
        for (const auto& it : d) items.push_back(&it);
        if (sort_keys_) {
            // sorted(mapping.items()); the host keeps the order when keys do not compare.
            auto sorted = items;
            try {
                std::stable_sort(sorted.begin(), sorted.end(), [](const Dict::Item* a, const Dict::Item* b) {
                    if (py_equal(a->first, b->first)) return py_less(a->second, b->second);
                    return py_less(a->first, b->first);
                });
                items = std::move(sorted);
            } catch (const TypeError&) {
            }
        }
        return items;
    }

    // The items in the order they are written; the dict's own order (a large
    // one is not listed again) unless the keys are sorted.
    template <typename F>
    void for_each_item(const Dict& d, F&& f) const {
        if (!sort_keys_) {
            for (const auto& it : d) f(it);
            return;
        }
        for (const Dict::Item* it : ordered_items(d)) f(*it);
    }

    void mapping(const Dict& d, int depth) {
        increase_indent(false);
        Context key, value;
        key.mapping = value.mapping = true;
        key.simple_key = true;
        for_each_item(d, [&](const Dict::Item& it) {
            write_indent();
            if (is_simple_key(it.first)) {
                node(it.first, key, depth + 1);
                indicator(":", false);
            } else {
                indicator("?", true, false, true);
                node(it.first, value, depth + 1);
                write_indent();
                indicator(":", true, false, true);
            }
            node(it.second, value, depth + 1);
        });
        decrease_indent();
    }

    bool is_simple_key(const Value& k) const {
        if (written_before(k) && !anchor_of(k).empty()) return true;  // an alias
        if (is_sequence(k)) return k.as_list().empty();
        if (k.is_dict()) return k.as_dict().empty();
        Scalar s = scalar_of(k);
        const std::string_view raw = s.view();
        const bool ascii = is_ascii(raw);
        const Analysis a = ascii ? analyze(raw, allow_unicode_) : analyze(Utf8Points(raw), allow_unicode_);
        const std::size_t points = ascii ? raw.size() : Utf8Points(raw).size();
        // The tag's short form counts even when it is not written.
        return 2 + s.tag.size() + points < kMaxSimpleKey && !a.empty && !a.multiline;
    }

    // ---- scalars ---------------------------------------------------------------------

    Style choose_style(const Scalar& s, const Analysis& a, const Context& c) const {
        if (!s.literal && s.plain_implicit && !(c.simple_key && (a.empty || a.multiline)) && a.block_plain)
            return Style::Plain;
        if (s.literal && !c.simple_key && a.block) return Style::Literal;
        if (!s.literal && a.single_quoted && !(c.simple_key && a.multiline)) return Style::Single;
        return Style::Double;
    }

    void scalar(const Scalar& s, const Context& c) {
        const std::string_view raw = s.view();
        if (is_ascii(raw)) scalar_text(s, raw, c);
        else scalar_text(s, Utf8Points(raw), c);
    }

    template <typename S>
    void scalar_text(const Scalar& s, const S& t, const Context& c) {
        Analysis a = analyze(t, allow_unicode_);
        Style style = choose_style(s, a, c);
        bool tag_implied = style == Style::Plain ? s.plain_implicit : s.quoted_implicit;
        if (!tag_implied) indicator("!!" + s.tag, true);
        increase_indent(true);
        bool split = !c.simple_key;
        switch (style) {
            case Style::Plain: plain(t, split, c.root); break;
            case Style::Single: single_quoted(t, split); break;
            case Style::Double: double_quoted(t, split); break;
            case Style::Literal: literal(t); break;
        }
        decrease_indent();
    }

    // The breaks of t[start, end) as they are written inside a quoted or
    // plain scalar: a leading '\n' needs one more, as a single one reads
    // back as a space.
    template <typename S>
    void write_breaks(const S& t, std::size_t start, std::size_t end) {
        if (t[start] == '\n') line_break();
        for (std::size_t k = start; k < end; ++k) line_break(t[k]);
        write_indent();
    }

    template <typename S>
    void plain(const S& t, bool split, bool root) {
        if (root) open_ended_ = true;
        if (t.empty()) return;
        if (!whitespace_) text(" ");
        whitespace_ = false;
        indention_ = false;
        bool spaces = false, breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            char32_t ch = end < t.size() ? t[end] : 0;
            bool at_end = end == t.size();
            if (spaces) {
                if (ch != ' ') {
                    // A single space past the width becomes the line's end.
                    if (start + 1 == end && column_ > kBestWidth && split) {
                        write_indent();
                        whitespace_ = false;
                        indention_ = false;
                    } else {
                        text(piece(t, start, end - start));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    write_breaks(t, start, end);
                    whitespace_ = false;
                    indention_ = false;
                    start = end;
                }
            } else if (at_end || ch == ' ' || is_break(ch)) {
                text(piece(t, start, end - start));
                start = end;
            }
            if (!at_end) {
                spaces = ch == ' ';
                breaks = is_break(ch);
            }
        }
    }

    template <typename S>
    void single_quoted(const S& t, bool split) {
        indicator("'", true);
        bool spaces = false, breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            char32_t ch = end < t.size() ? t[end] : 0;
            bool at_end = end == t.size();
            if (spaces) {
                if (at_end || ch != ' ') {
                    if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != t.size())
                        write_indent();
                    else
                        text(piece(t, start, end - start));
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    write_breaks(t, start, end);
                    start = end;
                }
            } else if (at_end || ch == ' ' || is_break(ch) || ch == '\'') {
                if (start < end) {
                    text(piece(t, start, end - start));
                    start = end;
                }
            }
            if (ch == '\'' && !at_end) {
                text("''");
                start = end + 1;
            }
            if (!at_end) {
                spaces = ch == ' ';
                breaks = is_break(ch);
            }
        }
        indicator("'", false);
    }

    // Kept as they are inside double quotes; everything else is escaped.
    bool double_quoted_as_is(char32_t c) const {
        if (c == '"' || c == '\\' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
        if (c >= 0x20 && c <= 0x7E) return true;
        return allow_unicode_ && ((c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD));
    }

    static std::string escape(char32_t c) {
        switch (c) {
            case 0: return "\\0";
            case 0x07: return "\\a";
            case 0x08: return "\\b";
            case 0x09: return "\\t";
            case 0x0A: return "\\n";
            case 0x0B: return "\\v";
            case 0x0C: return "\\f";
            case 0x0D: return "\\r";
            case 0x1B: return "\\e";
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case 0x85: return "\\N";
            case 0xA0: return "\\_";
            case 0x2028: return "\\L";
            case 0x2029: return "\\P";
            default: break;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        int digits = c <= 0xFF ? 2 : (c <= 0xFFFF ? 4 : 8);
        std::string e = c <= 0xFF ? "\\x" : (c <= 0xFFFF ? "\\u" : "\\U");
        for (int k = digits - 1; k >= 0; --k) e += kHex[(c >> (4 * k)) & 0xF];
        return e;
    }

    template <typename S>
    void double_quoted(const S& t, bool split) {
        indicator("\"", true);
        std::size_t start = 0, n = t.size();
        for (std::size_t end = 0; end <= n; ++end) {
            bool at_end = end == n;
            char32_t ch = at_end ? 0 : t[end];
            if (at_end || !double_quoted_as_is(ch)) {
                if (start < end) {
                    text(piece(t, start, end - start));
                    start = end;
                }
                if (!at_end) {
                    text(escape(ch));
                    start = end + 1;
                }
            }
            // Past the width, the line may end at a space or right after an
            // escape: a trailing '\' joins the lines, and a space that would
            // start the next line is escaped.
            if (end > 0 && end + 1 < n && (ch == ' ' || start >= end) &&
                column_ + static_cast<int>(end) - static_cast<int>(start) > kBestWidth && split) {
                if (start < end) {
                    text(piece(t, start, end - start));
                    start = end;
                }
                text("\\");
                write_indent();
                whitespace_ = false;
                indention_ = false;
                if (t[start] == ' ') text("\\");
            }
        }
        indicator("\"", false);
    }

    template <typename S>
    void literal(const S& t) {
        // Chomping and indentation hints.
        std::string hints;
        if (!t.empty() && (t[0] == ' ' || is_break(t[0]))) hints += std::to_string(kBestIndent);
        if (t.empty() || !is_break(t.back())) hints += '-';
        else if (t.size() == 1 || is_break(t[t.size() - 2])) hints += '+';
        indicator("|" + hints, true);
        if (!hints.empty() && hints.back() == '+') open_ended_ = true;
        line_break();
        bool breaks = true;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= t.size(); ++end) {
            bool at_end = end == t.size();
            char32_t ch = at_end ? 0 : t[end];
            if (breaks) {
                if (at_end || !is_break(ch)) {
                    for (std::size_t k = start; k < end; ++k) line_break(t[k]);
                    if (!at_end) write_indent();
                    start = end;
                }
            } else if (at_end || is_break(ch)) {
                text(piece(t, start, end - start));
                if (at_end) line_break();
                start = end;
            }
            if (!at_end) breaks = is_break(ch);
        }
    }

    bool allow_unicode_, sort_keys_;
    const Sink* sink_;
    std::unordered_map<const void*, int> anchors_;  // 0: met once; else its anchor number
    std::unordered_set<const void*> written_;       // anchored nodes already written out
    int last_anchor_ = 0;
    std::string out_;
    int column_ = 0;
    int indent_ = -1;  // none yet
    std::vector<int> indents_;
    bool whitespace_ = true;  // the last thing written was whitespace
    bool indention_ = true;   // only indentation so far on this line
    bool open_ended_ = false;
};

}  // namespace

std::string json_string(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point_or_escape(s, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
                    c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out.append(s.substr(start, pos - start));
        }
    }
    out += '"';
    return out;
}

std::string safe_dump(const Value& data, bool allow_unicode, bool sort_keys) {
    Emitter e(allow_unicode, sort_keys);
    return e.run(data);
}

void safe_dump_to(const Value& data, bool allow_unicode, bool sort_keys,
                  const std::function<void(std::string_view)>& sink) {
    Emitter e(allow_unicode, sort_keys, &sink);
    e.run(data);
}

}  // namespace zorvat::yaml
