// The type declarations of a Java source text: the first one and the types
// nested one level inside it.
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include "zorvat/base/text.hpp"

#include <unordered_map>

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;
using ostrel::Text;
using ostrel::TextView;

// ---- type declarations ----------------------------------------------------------------

namespace {

// The body search of find_class_decl (the first "{" outside angle brackets and
// literals) for many starts in one text. A scan that reaches, outside angle
// brackets, a position where an earlier scan was outside them too goes on
// exactly as that one did, so it takes that one's answer: stretches outside
// angle brackets are scanned once.
class BodyOpenFinder {
public:
    explicit BodyOpenFinder(TextView text) : t_(text), seen_(text.size(), kUnknown) {}

    std::ptrdiff_t find(std::size_t start) {
        path_.clear();
        std::ptrdiff_t result = -1;
        std::size_t depth = 0;
        std::size_t i = start;
        while (i < t_.size()) {
            if (depth == 0) {
                if (seen_[i] != kUnknown) {
                    result = seen_[i];
                    break;
                }
                path_.push_back(i);
            }
            char32_t c = t_[i];
            if (c == U'"' || c == U'\'') {
                i = (c == U'"' ? ostrel::_string_end(t_, i) : ostrel::_char_end(t_, i)) + 1;
                continue;
            }
            if (c == U'<') {
                ++depth;
            } else if (c == U'>') {
                if (depth > 0) --depth;
            } else if (c == U'{' && depth == 0) {
                result = static_cast<std::ptrdiff_t>(i);
                break;
            }
            ++i;
        }
        for (std::size_t p : path_) seen_[p] = result;
        return result;
    }

private:
    static constexpr std::ptrdiff_t kUnknown = -2;
    TextView t_;
    std::vector<std::ptrdiff_t> seen_;
    std::vector<std::size_t> path_;
};

}  // namespace

std::vector<TypeDeclSpan> _scan_nested(TextView body) {
    std::vector<TypeDeclSpan> spans;
    const std::size_t n = body.size();

    // The search from position i looks at body[i:], where i counts as a word
    // boundary. Its first match is either the declaration anchored at i, or the
    // first match with real word boundaries after i; the latter is found once
    // and reused by every later i before it.
    bool have_next = false;
    std::optional<ostrel::DeclMatch> next;      // first real-boundary match after the last search's start
    // A match's body braces depend only on where its name ends: both are
    // remembered, so declarations without a body are not searched again.
    BodyOpenFinder body_open(body);
    std::unordered_map<std::size_t, std::ptrdiff_t> close_of;  // opening brace -> its closer
    auto braces = [&](const ostrel::DeclMatch& m) -> std::pair<std::ptrdiff_t, std::ptrdiff_t> {
        std::ptrdiff_t open = body_open.find(m.name_end);
        if (open < 0) return {-1, -1};
        auto it = close_of.find(static_cast<std::size_t>(open));
        if (it == close_of.end())
            it = close_of.emplace(static_cast<std::size_t>(open), ostrel::find_balanced(body, static_cast<std::size_t>(open))).first;
        return {open, it->second};
    };

    std::ptrdiff_t depth = 0;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = body[i];
        if (c == U'"') { i = ostrel::_string_end(body, i) + 1; continue; }
        if (c == U'\'') { i = ostrel::_char_end(body, i) + 1; continue; }
        if (c == U'{') { ++depth; ++i; continue; }
        if (c == U'}') { --depth; ++i; continue; }
        if (depth == 0 && (c == U'_' || c == U'@' || text::is_alpha(c))) {
            std::optional<ostrel::DeclMatch> m = ostrel::match_class_decl_at(body, i);
            if (!m) {
                if (!have_next || (next && next->start <= i)) {
                    next = ostrel::search_class_decl_in(body, i + 1);
                    have_next = true;
                }
                m = next;
            }
            if (m) {
                auto [open, close] = braces(*m);
                if (close >= 0) {
                    spans.push_back({m->kind, m->name, static_cast<std::size_t>(open), static_cast<std::size_t>(close)});
                    i = static_cast<std::size_t>(close) + 1;
                    continue;
                }
            }
            ++i;
            continue;
        }
        ++i;
    }
    return spans;
}

void find_declarations(TextView text, FileDeclarations& out) {
    out.first = ostrel::find_class_decl(text);
    out.nested.clear();
    if (!out.first) return;
    const std::size_t offset = out.first->body_open_idx + 1;
    out.nested = _scan_nested(text.substr(offset, out.first->body_close_idx - offset));
    for (TypeDeclSpan& s : out.nested) {
        s.body_open += offset;
        s.body_close += offset;
    }
}

std::vector<TypeDeclSpan> type_decls_of(const FileDeclarations& found) {
    std::vector<TypeDeclSpan> spans;
    if (!found.first) return spans;
    const ostrel::ClassDecl& d = *found.first;
    spans.push_back({d.kind, d.name, d.body_open_idx, d.body_close_idx});
    spans.insert(spans.end(), found.nested.begin(), found.nested.end());
    return spans;
}

std::vector<TypeDeclSpan> _iter_type_decls(TextView text) {
    FileDeclarations found;
    find_declarations(text, found);
    return type_decls_of(found);
}

}  // namespace zorvat::gildrow
