// The method walk: a character scanner over one type body that reports every
// top-level declaration with a parameter list and a body, without parsing Java.
#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"

#include "zorvat/base/text.hpp"

namespace zorvat::mardeck {

namespace {

// Identifier characters after the first letter are whatever the regex-word test accepts, while the
// first must be an ASCII letter or underscore.
constexpr auto is_word = text::is_re_word;
bool is_ascii_ident_start(char32_t c) { return c == U'_' || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_blank4(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

// `\b([A-Za-z_]\w*)\s*\(` anchored at i: the position just past the "(", or 0.
std::size_t match_method_name(TextView body, std::size_t i) {
    if (!is_ascii_ident_start(body[i])) return 0;
    // This is the `\b` of the pattern: a name that starts in the middle of a word never matches.
    if (i > 0 && is_word(body[i - 1])) return 0;
    std::size_t j = i + 1, n = body.size();
    while (j < n && is_word(body[j])) ++j;
    while (j < n && text::is_space(body[j])) ++j;
    // A match always returns at least 2, so 0 can mark no match.
    return j < n && body[j] == U'(' ? j + 1 : 0;
}

}  // namespace

// Spans come back in text order; an unbalanced bracket ends the walk and returns the spans found
// so far.
std::vector<MethodSpan> iter_method_signatures(TextView body) {
    std::vector<MethodSpan> spans;
    const std::size_t n = body.size();
    // `last_separator` is where the next declaration begins: just past the last top-level ';' or
    // '}', or 0 at the start.
    std::size_t i = 0, last_separator = 0;
    long depth = 0, paren_depth = 0;
    static constexpr std::u32string_view kThrows = U"throws";
    while (i < n) {
        const char32_t ch = body[i];
        if (ch == U'"') {
            // Skipping literals whole keeps the braces and parentheses inside them out of both
            // depths.
            i = ostrel::_string_end(body, i) + 1;
        } else if (ch == U'\'') {
            i = ostrel::_char_end(body, i) + 1;
        } else if (ch == U'{') {
            if (paren_depth > 0) {
                // A brace group inside parentheses (array value, lambda, anonymous class).
                std::ptrdiff_t close = ostrel::find_balanced(body, i);
                if (close < 0) break;
                i = static_cast<std::size_t>(close) + 1;
            } else {
                ++depth;
                ++i;
            }
        } else if (ch == U'}') {
            // Closing a top-level block, such as a nested class or an initializer, starts a new
            // declaration.
            if (--depth == 0) last_separator = i + 1;
            ++i;
        } else if (ch == U'(') {
            ++paren_depth;
            ++i;
        } else if (ch == U')') {
            --paren_depth;
            ++i;
        } else if (ch == U';' && depth == 0 && paren_depth == 0) {
            last_separator = ++i;
        } else if (depth != 0 || paren_depth != 0 || !(ch == U'_' || text::is_alpha(ch))) {
            ++i;
        } else {
            const std::size_t past = match_method_name(body, i);
            if (!past) {
                // Stepping one character into a word is harmless, because the boundary check
                // rejects every later position in that word.
                ++i;
                continue;
            }
            const std::size_t paren_open = past - 1;
            const std::ptrdiff_t close = ostrel::find_balanced(body, paren_open);
            if (close < 0) break;
            const std::size_t paren_close = static_cast<std::size_t>(close);
            std::size_t after = paren_close + 1;
            while (after < n && is_blank4(body[after])) ++after;
            // With "throws", the scan jumps to the first '{' or ';' after it.
            if (body.substr(after).starts_with(kThrows)) {
                after += kThrows.size();
                while (after < n && body[after] != U'{' && body[after] != U';') ++after;
            }
            if (after < n && body[after] == U'{') {
                // Tracing "int x; void f() throws E { }" gives {6, 25, 13, 14}: the start after
                // ';', the body's '{', and the two parentheses.
                spans.push_back({last_separator, after, paren_open, paren_close});
                const std::ptrdiff_t body_close = ostrel::find_balanced(body, after);
                if (body_close < 0) break;
                // The whole body is skipped, so calls inside it are never reported.
                i = last_separator = static_cast<std::size_t>(body_close) + 1;
            } else if (after < n && body[after] == U';') {
                // A bodiless declaration, such as an abstract method, only moves the separator.
                i = last_separator = after + 1;
            } else {
                // An annotation's arguments, a call inside an initializer, an
                // enum constant's arguments: walk the group itself.
                i = paren_open;
            }
        }
    }
    return spans;
}

}  // namespace zorvat::mardeck
