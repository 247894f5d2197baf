// Method name, return type, path variables and request body of one controller method.
#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::mardeck {

namespace {

// Reads the parts of one controller method signature that endpoint records need: the method name
// and return type from the text before the parameter list, and the path variables and request body
// from the text inside it. The parameter text is split at top-level commas, and each piece is
// parsed into leading annotations, a type and a name. extract_path_params and extract_request_body
// each split and parse the same text independently. Scanning is done by hand over code points,
// with match_annotation_name following the pattern written beside it.
bool is_blank4(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }
constexpr auto is_word = text::is_re_word;
// Identifier starts are ASCII only, while the characters that follow are tested with
// text::is_re_word.
bool is_ascii_ident_start(char32_t c) { return c == U'_' || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

TextView lstrip_view(TextView t) {
    std::size_t b = 0;
    while (b < t.size() && text::is_space(t[b])) ++b;
    return t.substr(b);
}

// str.split() over code points.
std::vector<TextView> split_ws(TextView t) {
    std::vector<TextView> out;
    std::size_t i = 0, n = t.size();
    while (i < n) {
        while (i < n && text::is_space(t[i])) ++i;
        if (i == n) break;
        std::size_t s = i;
        while (i < n && !text::is_space(t[i])) ++i;
        out.push_back(t.substr(s, i - s));
    }
    return out;
}

// Only modifiers at the front of the return-type tokens are dropped; one that appears after the
// type stays.
constexpr std::u32string_view kReturnModifiers[] = {U"public", U"protected", U"private", U"static",
                                                    U"final",  U"abstract",  U"synchronized", U"default"};

// `@\s*([A-Za-z_][\w]*(?:\s*\.\s*[A-Za-z_][\w]*)*)` matched at the start of t:
// the end of the match and the dotted name's last segment, or nothing.
std::optional<std::pair<std::size_t, Text>> match_annotation_name(TextView t) {
    const std::size_t n = t.size();
    if (n == 0 || t[0] != U'@') return std::nullopt;
    // For "@ org . x . Foo(" the match ends just after "Foo" and the name is "Foo"; for "@a.(" it
    // ends after "a", since no identifier follows the dot.
    std::size_t i = 1;
    while (i < n && text::is_space(t[i])) ++i;
    if (i >= n || !is_ascii_ident_start(t[i])) return std::nullopt;
    std::size_t seg_start = i;
    ++i;
    while (i < n && is_word(t[i])) ++i;
    std::size_t end = i, last_start = seg_start, last_end = i;
    // Further segments: blanks, ".", blanks, identifier; a dot not followed by
    // an identifier leaves the match where it was.
    for (;;) {
        std::size_t j = end;
        while (j < n && text::is_space(t[j])) ++j;
        if (j >= n || t[j] != U'.') break;
        ++j;
        while (j < n && text::is_space(t[j])) ++j;
        if (j >= n || !is_ascii_ident_start(t[j])) break;
        last_start = j;
        ++j;
        while (j < n && is_word(t[j])) ++j;
        end = last_end = j;
    }
    return std::pair{end, Text(t.substr(last_start, last_end - last_start))};
}

}  // namespace

Text extract_method_name(TextView sig, std::size_t paren_open_local) {
    // A paren at offset 0 leaves no room for a name, so the result is empty.
    if (paren_open_local == 0) return Text();
    // An offset past the end of sig raises IndexError instead of reading out of range.
    if (paren_open_local - 1 >= sig.size()) throw IndexError("string index out of range");
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(paren_open_local) - 1;
    while (i >= 0 && is_blank4(sig[static_cast<std::size_t>(i)])) --i;
    const std::ptrdiff_t end = i + 1;
    while (i >= 0 && is_word(sig[static_cast<std::size_t>(i)])) --i;
    // If the character before the paren, after the blanks, is not a word character, the result is
    // empty.
    return Text(sig.substr(static_cast<std::size_t>(i + 1), static_cast<std::size_t>(end - (i + 1))));
}

Text extract_return_type(TextView sig, std::size_t paren_open_local, TextView method_name) {
    const std::size_t limit = std::min(paren_open_local, sig.size());
    std::size_t at;
    if (method_name.empty()) {
        at = limit;
    } else {
        if (method_name.size() > limit) return Text();
        // rfind takes the last occurrence before the paren, so a name that also appears inside the
        // return type still splits at the method name.
        at = sig.substr(0, limit).rfind(method_name);
        if (at == Text::npos) return Text();
    }
    // A name at the very start has nothing before it, so there is no return type.
    if (at == 0) return Text();
    TextView before = sig.substr(0, at);
    while (!before.empty() && text::is_space(before.back())) before.remove_suffix(1);
    const Text stripped = strip32(ostrel::strip_annotations(before));
    // Tokens are joined again with single spaces: "public static Map<String,  Long> all(" gives
    // "Map<String, Long>".
    std::vector<TextView> tokens = split_ws(stripped);
    std::size_t first = 0;
    while (first < tokens.size() &&
           std::find(std::begin(kReturnModifiers), std::end(kReturnModifiers), tokens[first]) != std::end(kReturnModifiers))
        ++first;
    Text out;
    for (std::size_t k = first; k < tokens.size(); ++k) {
        if (k > first) out += U' ';
        out += tokens[k];
    }
    return out;
}

std::vector<Text> split_top_level_params(TextView t) {
    std::vector<Text> parts;
    // One depth counts all four bracket kinds together, so generic "<" and ">" protect their
    // commas: "Map<String, Long> m, int n" splits into two parts. String and char literals are
    // skipped whole, so commas and brackets inside them are not counted.
    long depth = 0;
    std::size_t start = 0, i = 0;
    const std::size_t n = t.size();
    while (i < n) {
        const char32_t ch = t[i];
        if (ch == U'"') {
            i = ostrel::_string_end(t, i) + 1;
            continue;
        }
        if (ch == U'\'') {
            i = ostrel::_char_end(t, i) + 1;
            continue;
        }
        if (ch == U'(' || ch == U'{' || ch == U'[' || ch == U'<') {
            ++depth;
        } else if (ch == U')' || ch == U'}' || ch == U']' || ch == U'>') {
            --depth;
        } else if (ch == U',' && depth == 0) {
            // Pieces between commas are kept even when empty ("a,,b" gives "a", "", "b"); only an
            // empty tail after the last comma is dropped.
            parts.push_back(strip32(t.substr(start, i - start)));
            start = i + 1;
        }
        ++i;
    }
    if (start < n) {
        Text tail = strip32(t.substr(start));
        if (!tail.empty()) parts.push_back(std::move(tail));
    }
    return parts;
}

std::optional<ParsedParam> parse_param(TextView part) {
    // A blank piece is not a parameter.
    if (strip32(part).empty()) return std::nullopt;
    ParsedParam p;
    TextView rest = lstrip_view(part);
    // Leading annotations are peeled off one at a time. A "@" that does not start a name, or an
    // argument list without a balanced close, ends the peeling and leaves the rest as type and
    // name text.
    while (!rest.empty() && rest[0] == U'@') {
        auto m = match_annotation_name(rest);
        if (!m) break;
        std::size_t end = m->first;
        Text args;
        if (end < rest.size() && rest[end] == U'(') {
            const std::ptrdiff_t close = ostrel::find_balanced(rest, end);
            if (close < 0) break;
            // Arguments are kept as raw text without their parentheses; an annotation with no
            // argument list gets an empty Text.
            args = Text(rest.substr(end + 1, static_cast<std::size_t>(close) - end - 1));
            end = static_cast<std::size_t>(close) + 1;
        }
        p.annotations.emplace_back(strip32(m->second), std::move(args));
        rest = lstrip_view(rest.substr(end));
    }
    // rest.rsplit(None, 1)
    std::size_t e = rest.size();
    while (e > 0 && text::is_space(rest[e - 1])) --e;
    std::size_t s = e;
    while (s > 0 && !text::is_space(rest[s - 1])) --s;
    // The last whitespace-separated token is the name and everything before it is the type, so a
    // piece with a single token gives nullopt. Example: "@Valid @RequestBody Page<A, B> body"
    // gives annotations Valid and RequestBody, type "Page<A, B>" and name "body".
    if (s == 0) return std::nullopt;
    std::size_t type_end = s;
    while (type_end > 0 && text::is_space(rest[type_end - 1])) --type_end;
    if (type_end == 0) return std::nullopt;
    p.type = strip32(rest.substr(0, type_end));
    p.name = strip32(rest.substr(s, e - s));
    return p;
}

// position counts path variables only: in "@RequestParam int q, @PathVariable Long id", id gets
// position 0.
std::vector<PathParam> extract_path_params(TextView params_text) {
    std::vector<PathParam> out;
    for (const Text& part : split_top_level_params(params_text)) {
        std::optional<ParsedParam> p = parse_param(part);
        if (!p) continue;
        auto ann = std::find_if(p->annotations.begin(), p->annotations.end(),
                                [](const auto& a) { return is_pathvar_annotation(a.first); });
        if (ann == p->annotations.end()) continue;
        // The Java parameter name is the default; a non-empty "value", or else "name", replaces
        // it.
        Text name = p->name;
        if (!ann->second.empty()) {
            const ostrel::AnnotationArgs args = ostrel::parse_annotation_args(ann->second);
            for (std::u32string_view key : {U"value", U"name"}) {
                const Text* raw = args.get(key);
                if (!raw) continue;
                std::optional<Text> decoded = ostrel::decode_string_value(*raw);
                if (decoded && !decoded->empty()) {
                    name = std::move(*decoded);
                    break;
                }
            }
        }
        out.push_back(PathParam{utf8(name), utf8(p->type), static_cast<std::int64_t>(out.size())});
    }
    return out;
}

// Only the first parameter carrying a body annotation is described; any later one is ignored.
std::optional<RequestBodyInfo> extract_request_body(TextView params_text) {
    for (const Text& part : split_top_level_params(params_text)) {
        std::optional<ParsedParam> p = parse_param(part);
        if (!p) continue;
        if (std::none_of(p->annotations.begin(), p->annotations.end(),
                         [](const auto& a) { return is_requestbody_annotation(a.first); }))
            continue;
        RequestBodyInfo info;
        for (const auto& [name, args] : p->annotations) {
            // A validated annotation without arguments adds no groups.
            if (!is_validated_annotation(name) || args.empty()) continue;
            const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(args);
            const Text* value = parsed.get(U"value");
            const Text raw = value ? *value : Text();
            std::vector<Text> elements;
            // "value" may hold an array or a single element. Each element goes through
            // parse_class_ref, and elements that fail or give an empty name are dropped.
            if (auto arr = ostrel::decode_array_value(raw)) elements = std::move(*arr);
            else elements.push_back(raw);
            for (const Text& element : elements)
                if (auto group = ostrel::parse_class_ref(element); group && !group->empty())
                    info.validation_groups.push_back(utf8(*group));
        }
        TextView type = p->type;
        std::size_t lt = type.find(U'<');
        // type_name drops the generic arguments and then the package, so "com.x.Page<Item>" gives
        // "Page", while raw_type keeps the full text.
        const Text cut = strip32(lt == TextView::npos ? type : type.substr(0, lt));
        std::size_t dot = cut.rfind(U'.');
        info.type_name = utf8(dot == Text::npos ? TextView(cut) : TextView(cut).substr(dot + 1));
        info.raw_type = utf8(p->type);
        return info;
    }
    return std::nullopt;
}

}  // namespace zorvat::mardeck
