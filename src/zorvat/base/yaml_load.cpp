// yaml.safe_load: libyaml events, composed into nodes and constructed into
// Values with PyYAML SafeLoader's resolvers and constructors.
#include "zorvat/base/yaml.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value_detail.hpp"
#include "zorvat/base/yaml_detail.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace zorvat::yaml {

namespace detail {

namespace {

bool is_break(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

Source::Source(std::u32string text) : text_(std::move(text)) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
        char32_t c = text_[i];
        if (!is_break(c)) continue;
        if (c == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
        line_starts_.push_back(i + 1);
    }
}

Mark Source::clamp(Mark m) const {
    // libyaml puts the end of a text without a final line break on a line
    // of its own; PyYAML leaves it at the end of the last line.
    if (m.line >= line_starts_.size()) {
        m.line = line_starts_.size() - 1;
        m.column = text_.size() - line_starts_.back();
    }
    return m;
}

Mark Source::mark_at(std::size_t pointer) const {
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), pointer);
    const auto line = static_cast<std::size_t>(after - line_starts_.begin()) - 1;
    return Mark{line, pointer - line_starts_[line], true};
}

std::size_t Source::pointer(std::size_t line, std::size_t column) const {
    if (line >= line_starts_.size()) return text_.size();
    return std::min(line_starts_[line] + column, text_.size());
}

namespace {

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, static_cast<char32_t>(c));
    return out;
}

std::string mark_text(const Source& src, Mark m) {
    m = src.clamp(m);
    // PyYAML's Mark.get_snippet over the text followed by '\0'.
    const std::u32string& buf = src.text();
    std::size_t pointer = src.pointer(m.line, m.column);
    auto at = [&](std::size_t i) -> char32_t { return i < buf.size() ? buf[i] : U'\0'; };
    auto stop = [&](char32_t c) { return c == U'\0' || is_break(c); };
    const double half = 75 / 2.0 - 1;
    std::string head, tail;
    std::size_t start = pointer;
    while (start > 0 && !stop(at(start - 1))) {
        --start;
        if (static_cast<double>(pointer - start) > half) {
            head = " ... ";
            start += 5;
            break;
        }
    }
    std::size_t end = pointer;
    std::size_t len = buf.size() + 1;
    while (end < len && !stop(at(end))) {
        ++end;
        if (static_cast<double>(end - pointer) > half) {
            tail = " ... ";
            end -= 5;
            break;
        }
    }
    std::string snippet = to_utf8(std::u32string_view(buf).substr(start, end - start));
    return fmt::format("  in \"<unicode string>\", line {}, column {}:\n    {}{}{}\n{}^", m.line + 1, m.column + 1, head,
                       snippet, tail, std::string(4 + pointer - start + head.size(), ' '));
}

}  // namespace

std::string marked_message(const Source& src, const std::string* context, Mark context_mark,
                           const std::string* problem, Mark problem_mark) {
    std::vector<std::string> lines;
    if (context) lines.push_back(*context);
    context_mark = src.clamp(context_mark);
    problem_mark = src.clamp(problem_mark);
    if (context_mark.set && (!problem || !problem_mark.set || context_mark.line != problem_mark.line ||
                             context_mark.column != problem_mark.column))
        lines.push_back(mark_text(src, context_mark));
    if (problem) lines.push_back(*problem);
    if (problem_mark.set) lines.push_back(mark_text(src, problem_mark));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace detail

// ---- resolver ------------------------------------------------------------------------------

namespace {

using detail::kTagPrefix;

std::string tag_of(std::string_view name) { return std::string(kTagPrefix) + std::string(name); }

// Python's re.match with a pattern ending in '$' also accepts one final newline.
bool py_match(const re::Regex& rx, std::string_view v) {
    if (rx.fullmatch(v)) return true;
    return v.ends_with('\n') && rx.fullmatch(v.substr(0, v.size() - 1));
}

const re::Regex& bool_rx() {
    static const re::Regex& rx =
        *new re::Regex("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
    return rx;
}
const re::Regex& float_rx() {
    static const re::Regex& rx =
        *new re::Regex(R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
                       R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))");
    return rx;
}
const re::Regex& int_rx() {
    static const re::Regex& rx = *new re::Regex(
        R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)");
    return rx;
}
const re::Regex& null_rx() {
    static const re::Regex& rx = *new re::Regex("~|null|Null|NULL|");
    return rx;
}
const re::Regex& timestamp_rx() {
    static const re::Regex& rx = *new re::Regex(
        R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
        R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?)"
        R"((?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)");
    return rx;
}

}  // namespace

std::string resolve_plain(std::string_view v) {
    // Resolvers by first character, in PyYAML's registration order:
    // bool, float, int, merge, null, timestamp, value.
    if (v.empty()) return tag_of("null");
    char c = v[0];
    if (std::string_view("yYnNtTfFoO").find(c) != std::string_view::npos && py_match(bool_rx(), v)) return tag_of("bool");
    bool digit = c >= '0' && c <= '9';
    if ((digit || c == '-' || c == '+' || c == '.') && py_match(float_rx(), v)) return tag_of("float");
    if ((digit || c == '-' || c == '+') && py_match(int_rx(), v)) return tag_of("int");
    if (c == '<' && (v == "<<" || v == "<<\n")) return tag_of("merge");
    if ((c == '~' || c == 'n' || c == 'N') && py_match(null_rx(), v)) return tag_of("null");
    if (digit && py_match(timestamp_rx(), v)) return tag_of("timestamp");
    if (c == '=' && (v == "=" || v == "=\n")) return tag_of("value");
    return tag_of("str");
}

// ---- composer --------------------------------------------------------------------------------

namespace {

using detail::Mark;
using detail::Source;

constexpr int kMaxDepth = 1000;

struct Node {
    enum Kind { Scalar, Sequence, Mapping } kind;
    std::string tag;
    std::string value;
    std::vector<Node*> items;
    std::vector<std::pair<Node*, Node*>> pairs;  // a mapping's own pairs (merge keys taken out when flattened)
    // The mappings its merge keys name, in the order the host's loader lays
    // their pairs out (a list of mappings reversed); their keys come first and
    // a later one's value wins, as in a dict built from those pairs. Kept as
    // references, not copied pairs: mappings that merge a shared mapping twice
    // per level would otherwise double at every level.
    std::vector<Node*> merges;
    Mark start;
    bool open = false;
    bool flattened = false;
    std::uint64_t expanded = 0;  // nodes it stands for with its aliases written out; 0: not counted yet
    std::uint64_t expanded_bytes = 0;  // bytes of scalar text it stands for, counted with `expanded`
};

const char* node_id(const Node& n) {
    return n.kind == Node::Scalar ? "scalar" : (n.kind == Node::Sequence ? "sequence" : "mapping");
}

struct ParserDeleter {
    void operator()(yaml_parser_t* p) const {
        yaml_parser_delete(p);
        delete p;
    }
};

class Event {
public:
    Event() = default;
    ~Event() { clear(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* get() { return &ev_; }
    const yaml_event_t& operator*() const { return ev_; }
    const yaml_event_t* operator->() const { return &ev_; }
    void clear() {
        if (live_) yaml_event_delete(&ev_);
        live_ = false;
    }
    void set_live() { live_ = true; }
private:
    yaml_event_t ev_{};
    bool live_ = false;
};

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line, m.column, true}; }

const char* token_id(yaml_token_type_t t) {
    switch (t) {
        case YAML_STREAM_START_TOKEN: return "<stream start>";
        case YAML_STREAM_END_TOKEN: return "<stream end>";
        case YAML_VERSION_DIRECTIVE_TOKEN:
        case YAML_TAG_DIRECTIVE_TOKEN: return "<directive>";
        case YAML_DOCUMENT_START_TOKEN: return "<document start>";
        case YAML_DOCUMENT_END_TOKEN: return "<document end>";
        case YAML_BLOCK_SEQUENCE_START_TOKEN: return "<block sequence start>";
        case YAML_BLOCK_MAPPING_START_TOKEN: return "<block mapping start>";
        case YAML_BLOCK_END_TOKEN: return "<block end>";
        case YAML_FLOW_SEQUENCE_START_TOKEN: return "[";
        case YAML_FLOW_SEQUENCE_END_TOKEN: return "]";
        case YAML_FLOW_MAPPING_START_TOKEN: return "{";
        case YAML_FLOW_MAPPING_END_TOKEN: return "}";
        case YAML_BLOCK_ENTRY_TOKEN: return "-";
        case YAML_FLOW_ENTRY_TOKEN: return ",";
        case YAML_KEY_TOKEN: return "?";
        case YAML_VALUE_TOKEN: return ":";
        case YAML_ALIAS_TOKEN: return "<alias>";
        case YAML_ANCHOR_TOKEN: return "<anchor>";
        case YAML_TAG_TOKEN: return "<tag>";
        case YAML_SCALAR_TOKEN: return "<scalar>";
        default: return "<token>";
    }
}

// The kind of the token that starts at a mark, found by scanning the text
// again (only on the error path): PyYAML names it in its parser messages.
std::string token_at(std::string_view text, const yaml_mark_t& at) {
    std::unique_ptr<yaml_parser_t, ParserDeleter> p(new yaml_parser_t);
    if (!yaml_parser_initialize(p.get())) return "<token>";
    yaml_parser_set_input_string(p.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Several tokens may start at one mark; the parser has already taken a
    // stream start or the block ends there.
    std::string block_end;
    for (;;) {
        yaml_token_t tok;
        if (!yaml_parser_scan(p.get(), &tok)) break;
        yaml_token_type_t type = tok.type;
        yaml_mark_t m = tok.start_mark;
        yaml_token_delete(&tok);
        if (type == YAML_NO_TOKEN) break;
        if (m.line == at.line && m.column == at.column && type != YAML_STREAM_START_TOKEN) {
            if (type != YAML_BLOCK_END_TOKEN) return token_id(type);
            block_end = token_id(type);
        }
        if (type == YAML_STREAM_END_TOKEN) break;
    }
    return block_end.empty() ? "<token>" : block_end;
}

// ---- tabs ------------------------------------------------------------------------------------
// PyYAML's scanner skips only spaces between tokens, and a plain scalar ends at
// a tab: a tab stands only inside a quoted scalar, a comment or a block
// scalar's text. libyaml takes tabs as separation in more places, so a file it
// reads can be one the generated project's runtime (PyYAML) refuses; such a
// tab is refused here, with the message PyYAML gives. Found with libyaml's
// tokens, whose places the parse has already checked.

struct RefusedTab {
    const char* context;
    Mark context_mark;
    std::string problem;
    Mark mark;
};

// `mark_of` gives a token mark in the source's columns.
template <class MarkOf>
std::optional<RefusedTab> find_refused_tab(std::string_view text, const Source& src, const MarkOf& mark_of) {
    const std::u32string& t = src.text();
    if (t.find(U'\t') == std::u32string::npos) return std::nullopt;
    std::unique_ptr<yaml_parser_t, ParserDeleter> p(new yaml_parser_t);
    if (!yaml_parser_initialize(p.get())) throw RuntimeError("cannot create a YAML parser");
    yaml_parser_set_input_string(p.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    auto at = [&](const yaml_mark_t& m) {
        const Mark k = mark_of(m);
        return src.pointer(k.line, k.column);
    };
    auto refused = [&](std::size_t ptr, const char* context = "while scanning for the next token",
                       std::optional<std::size_t> context_ptr = std::nullopt,
                       std::string problem = "found character '\\t' that cannot start any token") {
        const Mark here = src.mark_at(ptr);
        return RefusedTab{context, context_ptr ? src.mark_at(*context_ptr) : here, std::move(problem), here};
    };
    std::size_t pos = !t.empty() && t[0] == 0xFEFF ? 1 : 0;
    bool after_tag = false;
    std::size_t tag_start = 0;
    for (;;) {
        yaml_token_t tok;
        if (!yaml_parser_scan(p.get(), &tok)) {
            // libyaml refuses some tabs itself (at a token's start, in an
            // indentation); PyYAML refuses them as any other.
            // A tab on the way to the fault (in the token libyaml gave up on, a
            // plain key that found no ':'), outside quotes and comments, or the
            // fault itself.
            const std::size_t ptr = at(p->problem_mark);
            for (std::size_t k = pos; k < std::min(ptr, t.size()); ++k) {
                if (t[k] == U'\t') return refused(k);
                if (t[k] == U'|' || t[k] == U'>') break;  // a block scalar's text may hold tabs
                if (t[k] == U'#' && (k == 0 || t[k - 1] == U' ' || t[k - 1] == U'\n' || t[k - 1] == U'\r')) {
                    while (k < ptr && t[k] != U'\n' && t[k] != U'\r') ++k;
                } else if (t[k] == U'\'' || t[k] == U'"') {
                    const char32_t q = t[k];
                    for (++k; k < ptr && t[k] != q; ++k)
                        if (q == U'"' && t[k] == U'\\') ++k;
                }
            }
            if (ptr < t.size() && t[ptr] == U'\t') return refused(ptr);
            return std::nullopt;
        }
        const yaml_token_type_t type = tok.type;
        const std::size_t start = at(tok.start_mark), end = at(tok.end_mark);
        const yaml_scalar_style_t style = type == YAML_SCALAR_TOKEN ? tok.data.scalar.style : YAML_ANY_SCALAR_STYLE;
        yaml_token_delete(&tok);
        if (type == YAML_NO_TOKEN) return std::nullopt;
        // Between tokens: spaces, line breaks and comments only.
        const std::size_t gap_end = type == YAML_STREAM_END_TOKEN ? t.size() : std::max(pos, start);
        for (std::size_t k = pos; k < gap_end; ++k) {
            if (t[k] == U'#') {
                while (k < gap_end && t[k] != U'\n' && t[k] != U'\r' && t[k] != 0x85 && t[k] != 0x2028 && t[k] != 0x2029)
                    ++k;
            } else if (t[k] == U'\t') {
                // A tag must be followed by a space.
                if (after_tag && k == pos)
                    return refused(k, "while scanning a tag", tag_start, "expected ' ', but found '\\t'");
                return refused(k);
            }
        }
        if (type == YAML_STREAM_END_TOKEN) return std::nullopt;
        if (style == YAML_PLAIN_SCALAR_STYLE || type == YAML_VERSION_DIRECTIVE_TOKEN ||
            type == YAML_TAG_DIRECTIVE_TOKEN) {
            for (std::size_t k = start; k < end; ++k)
                if (t[k] == U'\t') return refused(k);
        } else if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) {
            // Its header: the indicators, then spaces and a comment to the end of the line.
            std::size_t k = start + 1;
            while (k < end && (t[k] == U'+' || t[k] == U'-' || (t[k] >= U'0' && t[k] <= U'9'))) ++k;
            const char* block = "while scanning a block scalar";
            if (k < end && t[k] == U'\t')
                return refused(k, block, start, "expected chomping or indentation indicators, but found '\\t'");
            while (k < end && t[k] == U' ') ++k;
            if (k < end && t[k] == U'\t')
                return refused(k, block, start, "expected a comment or a line break, but found '\\t'");
        }
        after_tag = type == YAML_TAG_TOKEN;
        if (after_tag) tag_start = start;
        pos = std::max(pos, end);
    }
}

// ---- lone surrogate escapes --------------------------------------------------------------------
// A "\uD800".."\uDFFF" escape is rewritten as "\U0010D800".."\U0010DFFF"
// (the same four digits, so the case is kept) for libyaml, which takes that
// code point of a private-use plane; a double-quoted scalar turns it back
// into its surrogate (kept in its three-byte form, as lone surrogates travel),
// any other scalar back into the text it was. The eight-digit form
// "\U0000D800" is rewritten alike (with a plane of its own, so that the
// other scalars get back what they held). Only done when the text holds such
// an escape, with planes (16, 15, 14, 13) of which the text holds nothing that
// could be taken for a rewritten escape.
struct Marker {
    std::string_view digits;  // what "\U" and the four digits take between them
    unsigned char lead, second;  // the first two bytes of the marker code points
};
constexpr Marker kMarkers[] = {{"0010", 0xF4, 0x8D}, {"000F", 0xF3, 0xBD}, {"000E", 0xF3, 0xAD}, {"000D", 0xF3, 0x9D}};

// The markers of one text: of "\uDxxx" escapes and of "\U0000Dxxx" ones.
struct Markers {
    const Marker* short_form = nullptr;
    const Marker* long_form = nullptr;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "D" or "d", then 8..F: the first two digits of a surrogate.
bool surrogate_digits(std::string_view s, std::size_t i) {
    if (i + 4 > s.size() || (s[i] != 'd' && s[i] != 'D')) return false;
    const char c = s[i + 1];
    return ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && is_hex(s[i + 2]) &&
           is_hex(s[i + 3]);
}

// Whether `text` (valid UTF-8) holds something the rewrite could be confused with:
// the marker code points themselves, or the rewritten text.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

bool holds_markers(std::string_view text, const Marker& m) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == m.lead && static_cast<unsigned char>(text[i + 1]) == m.second && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 2]) >= 0xA0)
            return true;
        if (b == '\\' && (text[i + 1] == 'U') && ascii_iequal(text.substr(i + 2, 4), m.digits) &&
            surrogate_digits(text, i + 6))
            return true;
    }
    return false;
}


// Where the rewrites lengthened a line: (line, column of the "U") in the rewritten
// text, in order, so that a mark can be told in the given text's columns.
using Rewrites = std::vector<std::pair<std::size_t, std::size_t>>;
constexpr std::size_t kRewriteGrowth = 4;  // "u" became "U0010"

// The form of a surrogate escape whose letter is at `i` (after an unescaped
// backslash): 4 for "\uDxxx", 8 for "\U0000Dxxx", 0 for none.
int surrogate_escape_at(std::string_view text, std::size_t i) {
    if (text[i] == 'u') return surrogate_digits(text, i + 1) ? 4 : 0;
    if (text[i] == 'U') return text.substr(i + 1, 4) == "0000" && surrogate_digits(text, i + 5) ? 8 : 0;
    return 0;
}

bool rewrite_surrogate_escapes(std::string_view text, std::string& out, Rewrites& at, Markers& markers) {
    if (text.find("\\u") == std::string_view::npos && text.find("\\U") == std::string_view::npos) return false;
    bool short_form = false, long_form = false;
    {
        std::size_t backslashes = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (backslashes % 2 == 1) {
                const int form = surrogate_escape_at(text, i);
                short_form = short_form || form == 4;
                long_form = long_form || form == 8;
            }
            backslashes = text[i] == '\\' ? backslashes + 1 : 0;
        }
    }
    if (!short_form && !long_form) return false;
    markers = {};
    for (const Marker& m : kMarkers) {
        if (holds_markers(text, m)) continue;
        if (short_form && !markers.short_form) markers.short_form = &m;
        else if (long_form && !markers.long_form) markers.long_form = &m;
    }
    // Then libyaml refuses the escape, as it always did.
    if ((short_form && !markers.short_form) || (long_form && !markers.long_form)) return false;
    out.reserve(text.size() + 64);
    std::size_t backslashes = 0, line = 0, column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        // An escape only where the backslash is not itself escaped.
        if (backslashes % 2 == 1) {
            if (const int form = surrogate_escape_at(text, i); form != 0) {
                out += 'U';
                if (form == 4) {
                    at.emplace_back(line, column);
                    out += markers.short_form->digits;
                    column += 1 + kRewriteGrowth;
                } else {
                    // As long as what it replaces: no column moves.
                    out += markers.long_form->digits;
                    column += 5;
                    i += 4;
                }
                backslashes = 0;
                continue;
            }
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        out.push_back(c);
        // Lines and columns as libyaml counts them (characters; its line breaks).
        const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        const bool brk = (c == '\n' || c == '\r') && !crlf;
        const bool wide_brk = (b == 0x85 && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2) ||
                              ((b == 0xA8 || b == 0xA9) && i > 1 && static_cast<unsigned char>(text[i - 1]) == 0x80 &&
                               static_cast<unsigned char>(text[i - 2]) == 0xE2);
        if (brk || wide_brk) {
            ++line;
            column = 0;
        } else if ((b & 0xC0) != 0x80 && !crlf) {
            ++column;
        }
    }
    return true;
}

void restore_surrogate_escapes(std::string& value, bool double_quoted, const Markers& markers) {
    std::string out;
    bool changed = false;
    auto marker_at = [&](std::size_t i) -> const Marker* {
        const auto b = static_cast<unsigned char>(value[i]);
        for (const Marker* m : {markers.short_form, markers.long_form}) {
            if (m && b == m->lead && i + 3 < value.size() && static_cast<unsigned char>(value[i + 1]) == m->second &&
                static_cast<unsigned char>(value[i + 2]) >= 0xA0)
                return m;
        }
        return nullptr;
    };
    auto escape_at = [&](std::size_t i) -> const Marker* {
        if (value[i] != '\\' || i + 1 >= value.size() || value[i + 1] != 'U' || !surrogate_digits(value, i + 6))
            return nullptr;
        for (const Marker* m : {markers.short_form, markers.long_form})
            if (m && std::string_view(value).substr(i + 2, 4) == m->digits) return m;
        return nullptr;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (double_quoted && marker_at(i)) {
            if (!changed) out.assign(value, 0, i), changed = true;
            out.push_back(static_cast<char>(0xED));
            out.push_back(value[i + 2]);
            out.push_back(value[i + 3]);
            i += 3;
            continue;
        }
        if (!double_quoted) {
            if (const Marker* m = escape_at(i)) {
                if (!changed) out.assign(value, 0, i), changed = true;
                out += m == markers.short_form ? "\\u" : "\\U0000";
                i += 5;
                continue;
            }
        }
        if (changed) out.push_back(value[i]);
    }
    if (changed) value = std::move(out);
}

class Loader {
public:
    Loader(std::string_view text, const Source& src, Rewrites rewrites = {}, std::optional<Markers> markers = {})
        : text_(text), src_(src), parser_(new yaml_parser_t), rewrites_(std::move(rewrites)),
          surrogate_markers_(markers.has_value()), markers_(markers.value_or(Markers{})) {
        if (!yaml_parser_initialize(parser_.get())) throw RuntimeError("cannot create a YAML parser");
        yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

    [[noreturn]] void error(const char* context, Mark cm, const std::string& problem, Mark pm) {
        tab_first(pm);
        std::string ctx = context ? context : "";
        throw YamlError(detail::marked_message(src_, context ? &ctx : nullptr, cm, &problem, pm));
    }

    // The host's scanner meets a tab it refuses as soon as it reads it: a
    // fault found further on is never reached.
    void tab_first(Mark pm) const {
        const auto tab = find_refused_tab(text_, src_, [this](const yaml_mark_t& m) { return mark_of(m); });
        if (!tab || src_.pointer(tab->mark.line, tab->mark.column) >= src_.pointer(pm.line, pm.column)) return;
        const std::string ctx = tab->context;
        throw YamlError(detail::marked_message(src_, &ctx, tab->context_mark, &tab->problem, tab->mark));
    }

    void next(Event& e) {
        e.clear();
        if (!yaml_parser_parse(parser_.get(), e.get())) parser_error();
        e.set_live();
    }

    // The character at a mark, as PyYAML shows it in "but found %r".
    std::string char_at(Mark m) const {
        std::size_t ptr = src_.pointer(m.line, m.column);
        std::string ch;
        if (ptr < src_.text().size()) text::append_utf8(ch, static_cast<char32_t>(src_.text()[ptr]));
        else ch = std::string(1, '\0');
        return str_repr(ch);
    }

    [[noreturn]] void parser_error() {
        const yaml_parser_t& p = *parser_;
        std::string problem = p.problem ? p.problem : "unknown error";
        if (p.error == YAML_READER_ERROR) throw YamlError(problem);
        if (p.error == YAML_MEMORY_ERROR) throw RuntimeError("out of memory while reading YAML");
        std::string ctx = p.context ? p.context : "";
        Mark pm = mark_of(p.problem_mark);
        tab_first(pm);
        // Where libyaml words a problem differently from PyYAML, use PyYAML's words.
        static const std::pair<std::string_view, std::string_view> kSame[] = {
            {"mapping values are not allowed in this context", "mapping values are not allowed here"},
            {"block sequence entries are not allowed in this context", "sequence entries are not allowed here"},
            {"mapping keys are not allowed in this context", "mapping keys are not allowed here"},
            {"found unexpected document indicator", "found unexpected document separator"},
        };
        for (auto [from, to] : kSame)
            if (problem == from) problem = to;
        if (problem == "found a tab character that violates indentation" ||
            problem == "found a tab character where an indentation space is expected") {
            // PyYAML's scanner meets the tab as the next token's first character.
            ctx = "while scanning for the next token";
            problem = "found character '\\t' that cannot start any token";
            throw YamlError(detail::marked_message(src_, &ctx, pm, &problem, pm));
        }
        if (problem == "did not find expected tag URI") {
            problem = "expected URI, but found " + char_at(pm);
        } else if (problem == "did not find expected alphabetic or numeric character") {
            problem = "expected alphabetic or numeric character, but found " + char_at(pm);
        } else if (problem == "did not find expected whitespace or line break") {
            problem = "expected ' ', but found " + char_at(pm);
        } else if (problem == "found character that cannot start any token") {
            problem = fmt::format("found character {} that cannot start any token", char_at(pm));
        } else if (problem == "found unknown escape character") {
            ctx = "while scanning a double-quoted scalar";
            pm.column += 1;  // PyYAML points past the backslash
            problem = "found unknown escape character " + char_at(pm);
        } else if (problem == "did not find expected hexdecimal number") {
            ctx = "while scanning a double-quoted scalar";
            // Find the escape (\x, \u or \U) and its first character that is no hex digit.
            const std::u32string& t = src_.text();
            std::size_t k = std::min(src_.pointer(pm.line, pm.column), t.size());
            while (k > 0 && !(t[k] == U'\\' && k + 1 < t.size() && (t[k + 1] == U'x' || t[k + 1] == U'u' || t[k + 1] == U'U')))
                --k;
            char32_t letter = k + 1 < t.size() ? t[k + 1] : U'x';
            std::size_t n = letter == U'x' ? 2 : (letter == U'u' ? 4 : 8);
            std::size_t bad = k + 2;
            while (bad < k + 2 + n && bad < t.size() && std::isxdigit(static_cast<int>(t[bad] < 128 ? t[bad] : 0))) ++bad;
            // PyYAML shows the bad character but marks the first digit.
            Mark bad_mark = pm;
            std::size_t here = src_.pointer(pm.line, pm.column);
            bad_mark.column = pm.column + bad - here;
            pm.column = pm.column + (k + 2) - here;
            problem = fmt::format("expected escape sequence of {} hexadecimal numbers, but found {}", n, char_at(bad_mark));
        } else if (problem == "did not find expected comment or line break" && ctx == "while scanning a block scalar") {
            std::size_t ptr = src_.pointer(pm.line, pm.column);
            bool after_space = ptr > 0 && (src_.text()[ptr - 1] == U' ' || src_.text()[ptr - 1] == U'\t');
            problem = after_space ? "expected a comment or a line break, but found " + char_at(pm)
                                  : "expected chomping or indentation indicators, but found " + char_at(pm);
        } else if (p.error == YAML_PARSER_ERROR && problem.starts_with("did not find expected ")) {
            // PyYAML names the token it found instead.
            std::string found = str_repr(token_at(text_, p.problem_mark));
            std::string what = problem.substr(std::string_view("did not find expected ").size());
            if (what == "'-' indicator" || what == "key") problem = "expected <block end>, but found " + found;
            else if (what == "node content") problem = "expected the node content, but found " + found;
            else if (what == "<document start>") problem = "expected '<document start>', but found " + found;
            else if (what == "',' or ']'" || what == "',' or '}'") problem = fmt::format("expected {}, but got {}", what, found);
        }
        throw YamlError(detail::marked_message(src_, p.context ? &ctx : nullptr,
                                               p.context ? mark_of(p.context_mark) : Mark{}, &problem, pm));
    }

    // PyYAML's Composer.get_single_node.
    Node* single_node() {
        Event e;
        next(e);  // stream start
        next(e);
        Node* doc = nullptr;
        if (e->type != YAML_STREAM_END_EVENT) {
            doc = compose_document();
            next(e);
        }
        if (e->type != YAML_STREAM_END_EVENT)
            error("expected a single document in the stream", doc->start, "but found another document",
                  mark_of(e->start_mark));
        return doc;
    }

    // A tab the parse took where PyYAML refuses one (find_refused_tab).
    void check_tabs() const { tab_first(Mark{std::numeric_limits<std::size_t>::max() / 2, 0, true}); }

    std::size_t node_count() const { return nodes_.size(); }
    // Bytes of scalar text the document holds itself (each node once).
    std::uint64_t scalar_bytes() const {
        std::uint64_t total = 0;
        for (const Node& n : nodes_)
            if (n.kind == Node::Scalar) total += n.value.size();
        return total;
    }

private:
    Node* new_node(Node::Kind k, std::string tag, const yaml_event_t& e) {
        nodes_.push_back(Node{k, std::move(tag), {}, {}, {}, {}, mark_of(e.start_mark)});
        return &nodes_.back();
    }

    void check_anchor(const yaml_char_t* anchor, const yaml_event_t& e) {
        if (!anchor) return;
        auto it = anchors_.find(reinterpret_cast<const char*>(anchor));
        if (it != anchors_.end()) {
            std::string ctx = fmt::format("found duplicate anchor {}; first occurrence",
                                          str_repr(reinterpret_cast<const char*>(anchor)));
            std::string problem = "second occurrence";
            tab_first(mark_of(e.start_mark));
            throw YamlError(detail::marked_message(src_, &ctx, it->second->start, &problem, mark_of(e.start_mark)));
        }
    }

    void add_anchor(const yaml_char_t* anchor, Node* n) {
        if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = n;
    }

    // Iterative, so deep nesting cannot exhaust the stack.
    Node* compose_document() {
        anchors_.clear();
        struct Frame {
            Node* node;
            Node* key;
        };
        std::vector<Frame> stack;
        Node* root = nullptr;
        auto attach = [&](Node* n) {
            if (stack.empty()) {
                root = n;
                return;
            }
            Frame& f = stack.back();
            if (f.node->kind == Node::Sequence) {
                f.node->items.push_back(n);
            } else if (!f.key) {
                f.key = n;
            } else {
                f.node->pairs.emplace_back(f.key, n);
                f.key = nullptr;
            }
        };
        Event e;
        while (!root) {
            next(e);
            const yaml_event_t& ev = *e;
            switch (ev.type) {
                case YAML_ALIAS_EVENT: {
                    const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
                    auto it = anchors_.find(name);
                    if (it == anchors_.end())
                        error(nullptr, {}, fmt::format("found undefined alias {}", str_repr(name)), mark_of(ev.start_mark));
                    if (it->second->open)
                        error(nullptr, {}, fmt::format("found recursive alias {}", str_repr(name)), mark_of(ev.start_mark));
                    attach(it->second);
                    break;
                }
                case YAML_SCALAR_EVENT: {
                    check_anchor(ev.data.scalar.anchor, ev);
                    std::string value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                    if (surrogate_markers_)
                        restore_surrogate_escapes(value, ev.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE,
                                                  markers_);
                    const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
                    std::string resolved;
                    if (!tag || std::string_view(tag) == "!")
                        resolved = ev.data.scalar.plain_implicit ? resolve_plain(value) : tag_of("str");
                    else
                        resolved = tag;
                    Node* n = new_node(Node::Scalar, std::move(resolved), ev);
                    n->value = std::move(value);
                    add_anchor(ev.data.scalar.anchor, n);
                    attach(n);
                    break;
                }
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
                    const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
                    const char* tag = reinterpret_cast<const char*>(seq ? ev.data.sequence_start.tag
                                                                        : ev.data.mapping_start.tag);
                    check_anchor(anchor, ev);
                    if (stack.size() >= static_cast<std::size_t>(kMaxDepth))
                        throw RuntimeError("maximum recursion depth exceeded while composing a YAML node");
                    std::string resolved = !tag || std::string_view(tag) == "!" ? tag_of(seq ? "seq" : "map") : tag;
                    Node* n = new_node(seq ? Node::Sequence : Node::Mapping, std::move(resolved), ev);
                    n->open = true;
                    add_anchor(anchor, n);
                    stack.push_back({n, nullptr});
                    break;
                }
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: {
                    Node* n = stack.back().node;
                    stack.pop_back();
                    n->open = false;
                    attach(n);
                    break;
                }
                default: break;  // document start
            }
        }
        next(e);  // document end
        return root;
    }

    std::string_view text_;
    const Source& src_;
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser_;
    std::deque<Node> nodes_;
    std::unordered_map<std::string, Node*> anchors_;
    Rewrites rewrites_;
    bool surrogate_markers_ = false;
    Markers markers_;

    // A mark of the parser in the given text's columns.
    Mark mark_of(const yaml_mark_t& m) const {
        Mark out = zorvat::yaml::mark_of(m);
        if (!surrogate_markers_) return out;
        auto first = std::lower_bound(rewrites_.begin(), rewrites_.end(), std::make_pair(m.line, std::size_t{0}));
        for (auto it = first; it != rewrites_.end() && it->first == m.line && it->second < m.column; ++it)
            out.column -= std::min(out.column, kRewriteGrowth);
        return out;
    }
};

// ---- aliases ----------------------------------------------------------------------------------

// What the document stands for once every alias is written out: its nodes and
// the bytes of its scalar texts, each counted up to its cap (then the cap).
// Both matter to a reader that walks the values: a few nodes can stand for
// millions of copies of one long text.
struct Expanded {
    std::uint64_t nodes;
    std::uint64_t bytes;
};

Expanded expanded_size(Node* root, Expanded cap) {
    std::vector<std::pair<Node*, std::size_t>> stack{{root, 0}};
    auto children = [](const Node* n) { return n->kind == Node::Sequence ? n->items.size() : 2 * n->pairs.size(); };
    auto child = [](const Node* n, std::size_t k) {
        return n->kind == Node::Sequence ? n->items[k] : (k % 2 == 0 ? n->pairs[k / 2].first : n->pairs[k / 2].second);
    };
    while (!stack.empty()) {
        auto& [n, next] = stack.back();
        if (n->expanded == 0 && next < children(n)) {
            Node* c = child(n, next++);
            if (c->expanded == 0) stack.emplace_back(c, 0);
            continue;
        }
        if (n->expanded == 0) {
            std::uint64_t total = 1;
            std::uint64_t bytes = std::min<std::uint64_t>(cap.bytes, n->kind == Node::Scalar ? n->value.size() : 0);
            for (std::size_t k = 0; k < children(n); ++k) {
                total = std::min(cap.nodes, total + child(n, k)->expanded);
                bytes = std::min(cap.bytes, bytes + child(n, k)->expanded_bytes);
            }
            n->expanded = total;
            n->expanded_bytes = bytes;
        }
        stack.pop_back();
    }
    return {root->expanded, root->expanded_bytes};
}

// ---- constructor -------------------------------------------------------------------------------

// Base-1e9 limbs for integers of any size written in base 2, 8, 16 or 60.
class Acc {
public:
    void mul_add(std::uint32_t m, std::uint32_t a) {
        std::uint64_t carry = a;
        for (auto& l : limbs_) {
            std::uint64_t x = std::uint64_t(l) * m + carry;
            l = static_cast<std::uint32_t>(x % 1000000000u);
            carry = x / 1000000000u;
        }
        while (carry) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
            carry /= 1000000000u;
        }
    }
    std::string text(bool neg) const {
        if (limbs_.empty()) return "0";
        std::string s = neg ? "-" : "";
        s += std::to_string(limbs_.back());
        for (std::size_t k = limbs_.size() - 1; k-- > 0;) s += fmt::format("{:09d}", limbs_[k]);
        return s;
    }
private:
    std::vector<std::uint32_t> limbs_;
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// int(text, base) for base 2, 8 or 16 (no sign, no prefix, underscores gone).
Value int_in_base(std::string_view digits, int base, bool neg) {
    if (digits.empty())
        throw ValueError(fmt::format("invalid literal for int() with base {}: {}", base, str_repr(digits)));
    Acc acc;
    for (char c : digits) {
        int d = digit_value(c);
        if (d >= base)
            throw ValueError(fmt::format("invalid literal for int() with base {}: {}", base, str_repr(digits)));
        acc.mul_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(d));
    }
    return Value::integer_from_text(acc.text(neg));
}

std::vector<std::string_view> split_colons(std::string_view v) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto p = v.find(':', start);
        parts.push_back(v.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

// SafeConstructor.construct_yaml_int.
Value construct_int(std::string_view text) {
    std::string v;
    for (char c : text)
        if (c != '_') v.push_back(c);
    if (v.empty()) throw IndexError("string index out of range");
    bool neg = v[0] == '-';
    std::string_view s = v;
    if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
    if (s == "0") return Value(0);
    if (s.starts_with("0b")) return int_in_base(s.substr(2), 2, neg);
    if (s.starts_with("0x")) return int_in_base(s.substr(2), 16, neg);
    if (!s.empty() && s[0] == '0') return int_in_base(s, 8, neg);
    if (s.find(':') != std::string_view::npos) {
        // Sexagesimal: the first part may be long, the others are below 60.
        auto parts = split_colons(s);
        Acc acc;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            std::string digits = py_int(parts[k]).int_text();
            if (digits[0] == '-') throw ValueError(fmt::format("invalid literal for int() with base 10: {}", str_repr(parts[k])));
            if (k == 0) {
                for (char c : digits) acc.mul_add(10, static_cast<std::uint32_t>(c - '0'));
            } else {
                if (digits.size() > 9) throw ValueError("sexagesimal part out of range");
                acc.mul_add(60, static_cast<std::uint32_t>(std::stoul(digits)));
            }
        }
        return Value::integer_from_text(acc.text(neg));
    }
    Value r = py_int(s);
    if (!neg) return r;
    std::string t = r.int_text();
    return Value::integer_from_text(t == "0" ? t : "-" + t);
}

// SafeConstructor.construct_yaml_float.
double construct_float(std::string_view text) {
    std::string v;
    for (char c : text) {
        if (c == '_') continue;
        v.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (v.empty()) throw IndexError("string index out of range");
    double sign = 1;
    std::string_view s = v;
    if (s[0] == '-') sign = -1;
    if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
    if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (s.find(':') != std::string_view::npos) {
        auto parts = split_colons(s);
        double base = 1, value = 0;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            value += py_float(*it) * base;
            base *= 60;
        }
        return sign * value;
    }
    return sign * py_float(s);
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

void check_date(int y, int m, int d) {
    if (y < 1 || y > 9999) throw ValueError(fmt::format("year {} is out of range", y));
    if (m < 1 || m > 12) throw ValueError("month must be in 1..12");
    if (d < 1 || d > days_in_month(y, m)) throw ValueError("day is out of range for month");
}

// SafeConstructor.construct_yaml_timestamp.
Value construct_timestamp(std::string_view text) {
    static const re::Regex& rx =
        *new re::Regex(R"((?P<year>[0-9][0-9][0-9][0-9])-(?P<month>[0-9][0-9]?)-(?P<day>[0-9][0-9]?))"
                       R"((?:(?:[Tt]|[ \t]+)(?P<hour>[0-9][0-9]?):(?P<minute>[0-9][0-9]):(?P<second>[0-9][0-9]))"
                       R"((?:\.(?P<fraction>[0-9]*))?(?:[ \t]*(?P<tz>Z|(?P<tz_sign>[-+])(?P<tz_hour>[0-9][0-9]?))"
                       R"((?::(?P<tz_minute>[0-9][0-9]))?))?)?)");
    std::string_view v = text;
    auto m = rx.fullmatch(v);
    if (!m && v.ends_with('\n')) {
        v.remove_suffix(1);
        m = rx.fullmatch(v);
    }
    if (!m) throw TypeError("'NoneType' object is not subscriptable");
    auto num = [&](const char* g) { return std::stoi(m->group(g)); };
    int year = num("year"), month = num("month"), day = num("day");
    if (!m->matched(m->group_index("hour"))) {
        check_date(year, month, day);
        return Value(Date{year, month, day});
    }
    DateTime dt{year, month, day, num("hour"), num("minute"), num("second"), 0, std::nullopt};
    std::string fraction = m->group("fraction");
    if (!fraction.empty()) {
        fraction = fraction.substr(0, 6);
        while (fraction.size() < 6) fraction += '0';
        dt.microsecond = std::stoi(fraction);
    }
    if (m->matched(m->group_index("tz_sign"))) {
        int minutes = num("tz_hour") * 60;
        if (m->matched(m->group_index("tz_minute"))) minutes += num("tz_minute");
        if (m->group("tz_sign") == "-") minutes = -minutes;
        if (minutes <= -24 * 60 || minutes >= 24 * 60)
            throw ValueError("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24).");
        dt.utcoffset_minutes = minutes;
    } else if (m->matched(m->group_index("tz"))) {
        dt.utcoffset_minutes = 0;
    }
    check_date(dt.year, dt.month, dt.day);
    if (dt.hour > 23) throw ValueError("hour must be in 0..23");
    if (dt.minute > 59) throw ValueError("minute must be in 0..59");
    if (dt.second > 59) throw ValueError("second must be in 0..59");
    return Value(dt);
}

// binascii.a2b_base64 in its lenient form: characters outside the alphabet are
// skipped, and a completed padding ends the data.
std::string decode_base64(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (char c : s) {
        if (c == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        int v = val(c);
        if (v < 0) continue;
        pads = 0;
        auto u = static_cast<unsigned>(v);
        switch (quad) {
            case 0: quad = 1; left = u; break;
            case 1: quad = 2; out.push_back(static_cast<char>((left << 2) | (u >> 4))); left = u & 0x0F; break;
            case 2: quad = 3; out.push_back(static_cast<char>((left << 4) | (u >> 2))); left = u & 0x03; break;
            default: quad = 0; out.push_back(static_cast<char>((left << 6) | u)); left = 0; break;
        }
    }
    if (quad == 1)
        throw ValueError(fmt::format("Invalid base64-encoded string: number of data characters ({}) cannot be 1 more "
                                     "than a multiple of 4",
                                     out.size() / 3 * 4 + 1));
    if (quad != 0) throw ValueError("Incorrect padding");
    return out;
}

class Constructor {
public:
    explicit Constructor(const Source& src) : src_(src) {}

    Value construct(Node* n, int depth) {
        auto it = done_.find(n);
        if (it != done_.end()) return it->second;
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while constructing a YAML node");
        Value v = build(n, depth);
        done_.emplace(n, v);
        return v;
    }

    // PyYAML builds containers empty first and fills them round by round
    // (breadth first), so of several faults it reports the one met first in
    // that order. Walk the nodes in that order, raising what it would raise;
    // the depth-first construct() after it then meets no fault.
    void check(Node* root) {
        std::unordered_set<const Node*> seen, walked;
        std::deque<Node*> queue;
        auto fills_later = [](const Node* n) {
            return n->tag == kSeqTag || n->tag == kMapTag || n->tag == kSetTag || n->tag == kOmapTag ||
                   n->tag == kPairsTag;
        };
        auto visit = [&](Node* n) {
            if (!seen.insert(n).second) return;
            if (fills_later(n)) queue.push_back(n);
            else build(n, 0);
        };
        visit(root);
        while (!queue.empty()) {
            Node* n = queue.front();
            queue.pop_front();
            if (n->tag == kSeqTag) {
                if (n->kind != Node::Sequence)
                    error(nullptr, {}, fmt::format("expected a sequence node, but found {}", node_id(*n)), n->start);
                for (Node* c : n->items) visit(c);
            } else if (n->tag == kMapTag || n->tag == kSetTag) {
                if (n->kind != Node::Mapping)
                    error(nullptr, {}, fmt::format("expected a mapping node, but found {}", node_id(*n)), n->start);
                flatten(n, 0);
                // The pairs the mapping ends up with: those of its merged
                // mappings first, then its own; each mapping's are walked once.
                struct Step {
                    Node* m;
                    bool own;  // its own pairs, once its merged mappings are done
                };
                std::vector<Step> todo = {{n, false}};
                while (!todo.empty()) {
                    const Step step = todo.back();
                    todo.pop_back();
                    if (!step.own) {
                        if (!walked.insert(step.m).second) continue;
                        todo.push_back({step.m, true});
                        for (auto it = step.m->merges.rbegin(); it != step.m->merges.rend(); ++it)
                            todo.push_back({*it, false});
                        continue;
                    }
                    for (auto [k, v] : step.m->pairs) {
                        visit(k);
                        if (fills_later(k))
                            error("while constructing a mapping", n->start, "found unhashable key", k->start);
                        visit(v);
                    }
                }
            } else {
                bool omap = n->tag == kOmapTag;
                const char* ctx = omap ? "while constructing an ordered map" : "while constructing pairs";
                check_pairs_shape(n, ctx);
                for (Node* sub : n->items) {
                    visit(sub->pairs[0].first);
                    visit(sub->pairs[0].second);
                }
            }
        }
    }

private:
    static inline const std::string& kSeqTag = *new std::string(tag_of("seq"));
    static inline const std::string& kMapTag = *new std::string(tag_of("map"));
    static inline const std::string& kSetTag = *new std::string(tag_of("set"));
    static inline const std::string& kOmapTag = *new std::string(tag_of("omap"));
    static inline const std::string& kPairsTag = *new std::string(tag_of("pairs"));

    [[noreturn]] void error(const char* context, Mark cm, const std::string& problem, Mark pm) {
        std::string ctx = context ? context : "";
        throw YamlError(detail::marked_message(src_, context ? &ctx : nullptr, cm, &problem, pm));
    }

    void check_pairs_shape(Node* n, const char* ctx) {
        if (n->kind != Node::Sequence)
            error(ctx, n->start, fmt::format("expected a sequence, but found {}", node_id(*n)), n->start);
        for (Node* sub : n->items) {
            if (sub->kind != Node::Mapping)
                error(ctx, n->start, fmt::format("expected a mapping of length 1, but found {}", node_id(*sub)),
                      sub->start);
            if (sub->pairs.size() != 1)
                error(ctx, n->start, fmt::format("expected a single mapping item, but found {} items", sub->pairs.size()),
                      sub->start);
        }
    }

    const std::string& scalar(Node* n) {
        if (n->kind != Node::Scalar)
            error(nullptr, {}, fmt::format("expected a scalar node, but found {}", node_id(*n)), n->start);
        return n->value;
    }

    Value build(Node* n, int depth) {
        std::string_view tag = n->tag;
        if (tag.starts_with(kTagPrefix)) {
            std::string_view t = tag.substr(kTagPrefix.size());
            if (t == "null") {
                scalar(n);
                return Value();
            }
            if (t == "bool") {
                std::string v = scalar(n);
                for (char& c : v)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (v == "yes" || v == "true" || v == "on") return Value(true);
                if (v == "no" || v == "false" || v == "off") return Value(false);
                throw KeyError(v);  // raised as KeyError(v), as bool_values[v] does
            }
            if (t == "int") return construct_int(scalar(n));
            if (t == "float") return Value(construct_float(scalar(n)));
            if (t == "str") return Value(scalar(n));
            if (t == "timestamp") return construct_timestamp(scalar(n));
            if (t == "binary") {
                const std::string& v = scalar(n);
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (static_cast<unsigned char>(v[i]) >= 0x80) {
                        std::size_t pos = zorvat::detail::count_code_points(std::string_view(v).substr(0, i));
                        std::size_t j = i;
                        std::int32_t cp = text::decode_utf8(v, j, /*surrogates=*/true);
                        std::string ch;
                        text::append_utf8(ch, static_cast<char32_t>(cp));
                        error(nullptr, {},
                              fmt::format("failed to convert base64 data into ascii: 'ascii' codec can't encode "
                                          "character {} in position {}: ordinal not in range(128)",
                                          str_repr(ch), pos),
                              n->start);
                    }
                }
                try {
                    return Value::bytes(decode_base64(v));
                } catch (const ValueError& e) {
                    error(nullptr, {}, fmt::format("failed to decode base64 data: {}", e.what()), n->start);
                }
            }
            if (t == "seq") {
                if (n->kind != Node::Sequence)
                    error(nullptr, {}, fmt::format("expected a sequence node, but found {}", node_id(*n)), n->start);
                List items;
                items.reserve(n->items.size());
                for (Node* c : n->items) items.push_back(construct(c, depth + 1));
                return Value(std::move(items));
            }
            if (t == "map") return construct_mapping(n, depth);
            if (t == "set") {
                // The host's loader makes a set of the keys. The value model has
                // no set: its members become the keys of a dict of None, the
                // mapping a set is written as in YAML.
                const Value mapping = construct_mapping(n, depth);
                Dict members;
                members.reserve(mapping.as_dict().size());
                for (const auto& [k, v] : mapping.as_dict()) members.set(k, Value());
                return Value(std::move(members));
            }
            if (t == "omap" || t == "pairs") return construct_pairs(n, depth, t == "omap");
        }
        error(nullptr, {}, fmt::format("could not determine a constructor for the tag {}", str_repr(tag)), n->start);
    }

    Value construct_pairs(Node* n, int depth, bool omap) {
        const char* ctx = omap ? "while constructing an ordered map" : "while constructing pairs";
        if (n->kind != Node::Sequence)
            error(ctx, n->start, fmt::format("expected a sequence, but found {}", node_id(*n)), n->start);
        List out;
        for (Node* sub : n->items) {
            if (sub->kind != Node::Mapping)
                error(ctx, n->start, fmt::format("expected a mapping of length 1, but found {}", node_id(*sub)),
                      sub->start);
            if (sub->pairs.size() != 1)
                error(ctx, n->start, fmt::format("expected a single mapping item, but found {} items", sub->pairs.size()),
                      sub->start);
            Value k = construct(sub->pairs[0].first, depth + 1);
            Value v = construct(sub->pairs[0].second, depth + 1);
            out.push_back(Value::tuple({std::move(k), std::move(v)}));
        }
        return Value(std::move(out));
    }

    // SafeConstructor.flatten_mapping: takes the merge keys out of the
    // mapping's pairs and notes the mappings they name (flattened first), in
    // order; "=" keys become text keys. Once per node.
    void flatten(Node* node, int depth) {
        if (node->flattened) return;
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while constructing a YAML node");
        node->flattened = true;
        std::size_t index = 0;
        static const std::string& kMerge = *new std::string(tag_of("merge"));
        static const std::string& kValue = *new std::string(tag_of("value"));
        static const std::string& kStr = *new std::string(tag_of("str"));
        while (index < node->pairs.size()) {
            auto [key, value] = node->pairs[index];
            if (key->tag == kMerge) {
                node->pairs.erase(node->pairs.begin() + static_cast<std::ptrdiff_t>(index));
                if (value->kind == Node::Mapping) {
                    flatten(value, depth + 1);
                    node->merges.push_back(value);
                } else if (value->kind == Node::Sequence) {
                    for (Node* sub : value->items) {
                        if (sub->kind != Node::Mapping)
                            error("while constructing a mapping", node->start,
                                  fmt::format("expected a mapping for merging, but found {}", node_id(*sub)), sub->start);
                        flatten(sub, depth + 1);
                    }
                    // The host's loader lays a list's mappings out last first,
                    // so the first listed gives the value and the last the
                    // key order.
                    node->merges.insert(node->merges.end(), value->items.rbegin(), value->items.rend());
                } else {
                    error("while constructing a mapping", node->start,
                          fmt::format("expected a mapping or list of mappings for merging, but found {}",
                                      node_id(*value)),
                          value->start);
                }
            } else if (key->tag == kValue) {
                key->tag = kStr;
                ++index;
            } else {
                ++index;
            }
        }
    }

    Value construct_mapping(Node* n, int depth) {
        if (n->kind != Node::Mapping)
            error(nullptr, {}, fmt::format("expected a mapping node, but found {}", node_id(*n)), n->start);
        return mapping_of(n, depth);
    }

    // The dict a mapping node gives, whatever its tag: the pairs of its merged
    // mappings in order, then its own, as the host's dict takes them (a key
    // keeps its first place, the last value wins). Built once per node and
    // shared, so a mapping merged many times costs its size once, not once
    // per merge.
    Value mapping_of(Node* n, int depth) {
        if (auto it = mappings_.find(n); it != mappings_.end()) return it->second;
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while constructing a YAML node");
        flatten(n, depth);
        Dict d;
        for (Node* sub : n->merges) {
            const Value merged = mapping_of(sub, depth + 1);
            for (const auto& [k, v] : merged.as_dict()) d.set(k, v);
        }
        for (auto [kn, vn] : n->pairs) {
            Value k = construct(kn, depth + 1);
            if (k.is_list() || k.is_dict()) error("while constructing a mapping", n->start, "found unhashable key", kn->start);
            Value v = construct(vn, depth + 1);
            d.set(std::move(k), std::move(v));
        }
        Value out(std::move(d));
        mappings_.emplace(n, out);
        return out;
    }

    const Source& src_;
    std::unordered_map<const Node*, Value> done_;
    std::unordered_map<const Node*, Value> mappings_;
};

// PyYAML's Reader refuses characters outside its printable set up front.
std::u32string decode_checked(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        std::int32_t cp = zorvat::text::decode_utf8(text, i, /*surrogates=*/true);
        if (cp < 0 || (cp >= 0xD800 && cp < 0xE000))
            throw YamlError(fmt::format("'utf-8' codec can't decode byte #x{:02x}: invalid start byte\n  in "
                                       "\"<unicode string>\", position {}",
                                       static_cast<unsigned char>(text[start]), out.size()));
        auto c = static_cast<char32_t>(cp);
        bool ok = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                  (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!ok)
            throw YamlError(fmt::format("unacceptable character #x{:04x}: special characters are not allowed\n  in "
                                       "\"<unicode string>\", position {}",
                                       static_cast<std::uint32_t>(c), out.size()));
        out.push_back(c);
    }
    return out;
}

// Parses the one document of `text` (tabs checked as the host's loader checks
// them) and hands its loader and root node (null: no node) to `use`, while the
// text the loader reads is alive.
template <class Use>
auto with_document(std::string_view text, const Source& src, Use&& use) {
    // libyaml refuses a "\uDCE9" escape that the host's loader (and our own
    // dumper, for a file name kept as the host keeps it) makes a lone
    // surrogate: such escapes go through the parser as marker code points.
    std::string rewritten;
    Rewrites rewrites;
    Markers markers;
    const bool surrogates = rewrite_surrogate_escapes(text, rewritten, rewrites, markers);
    Loader loader(surrogates ? std::string_view(rewritten) : text, src, std::move(rewrites),
                  surrogates ? std::optional<Markers>(markers) : std::nullopt);
    Node* root = loader.single_node();
    loader.check_tabs();
    return use(loader, root);
}

}  // namespace

Value safe_load(std::string_view text, std::uint64_t max_alias_nodes) {
    Source src(decode_checked(text));
    return with_document(text, src, [&](Loader& loader, Node* root) -> Value {
        if (!root) return Value();
        // Aliases share their node (a few hundred bytes can stand for billions of
        // nodes), but every reader that walks the values writes them out: a
        // document whose aliases add more than the bound is refused here, for
        // every file a command reads, before anything walks it.
        if (max_alias_nodes != kUnbounded) {
            const Expanded cap{loader.node_count() + max_alias_nodes + 1, loader.scalar_bytes() + kMaxAliasBytes + 1};
            const Expanded size = expanded_size(root, cap);
            if (size.nodes >= cap.nodes)
                throw YamlError(fmt::format("the document's aliases stand for more than {} nodes", max_alias_nodes));
            if (size.bytes >= cap.bytes)
                throw YamlError(
                    fmt::format("the document's aliases stand for more than {} bytes of text", kMaxAliasBytes));
        }
        Constructor c(src);
        c.check(root);
        return c.construct(root, 0);
    });
}

std::optional<std::pair<std::size_t, std::size_t>> refused_tab(std::string_view text) {
    std::optional<Source> src;
    try {
        src.emplace(decode_checked(text));
    } catch (const YamlError&) {
        return std::nullopt;
    }
    const auto tab = find_refused_tab(text, *src, [](const yaml_mark_t& m) { return mark_of(m); });
    if (!tab) return std::nullopt;
    return std::pair{tab->mark.line + 1, tab->mark.column + 1};
}

void require_mapping(std::string_view text, const std::string& file) {
    naming_file(file, [&] {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        Source src(decode_checked(text));
        with_document(text, src, [&](Loader&, Node* root) {
            if (!root || root->kind == Node::Mapping) return;
            // An empty document (`---` alone) is nothing to merge into, as no node.
            if (root->kind == Node::Scalar && root->value.empty() && root->tag == tag_of("null"))
                return;
            const std::string problem = std::string("expected a mapping of settings at the top level, but found ") +
                                        (root->kind == Node::Sequence ? "a list" : "a scalar");
            throw YamlError(detail::marked_message(src, nullptr, Mark{}, &problem, root->start));
        });
    });
}

void require_mapping_if_yaml(std::string_view text, const std::string& file) {
    try {
        safe_load(text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text);
    } catch (const Error&) {
        return;  // not YAML: the merge keeps its text as it is (E7)
    }
    require_mapping(text, file);
}

std::optional<Value> load_mergeable_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
    const std::string bytes = fs::read_bytes(path);
    const std::string file = pathtext::from_fs(path);
    std::optional<Value> doc = naming_file(file, [&] {
        text::check_utf8(bytes);
        return safe_load(bytes);
    });
    require_mapping(bytes, file);
    return doc;
}

std::optional<Value> load_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
    const std::string bytes = fs::read_bytes(path);
    return naming_file(pathtext::from_fs(path), [&] {
        text::check_utf8(bytes);
        return safe_load(bytes);
    });
}

}  // namespace zorvat::yaml
