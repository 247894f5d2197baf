// The package and import lines of a Java source text.
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include "zorvat/base/text.hpp"

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;
using ostrel::Text;
using ostrel::TextView;

// ---- package and imports ------------------------------------------------------------

namespace {

constexpr auto is_ws = text::is_re_space;
constexpr auto is_word = text::is_re_word;

inline std::size_t skip_ws(TextView t, std::size_t i) {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}

inline bool word_at(TextView t, std::size_t i, std::u32string_view w) {
    return t.size() >= i && t.size() - i >= w.size() && t.compare(i, w.size(), w) == 0;
}

// "KEYWORD\s+" at i: the position after the white space, or npos.
std::size_t keyword_ws(TextView t, std::size_t i, std::u32string_view kw) {
    if (!word_at(t, i, kw)) return TextView::npos;
    i += kw.size();
    if (i >= t.size() || !is_ws(t[i])) return TextView::npos;
    return skip_ws(t, i);
}

// "[\w.*]+\s*;" (or "[\w.]+" for a package) at i: the run's end and the
// position after ";", or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> name_and_semicolon(TextView t, std::size_t i, bool star) {
    std::size_t j = i;
    while (j < t.size() && (is_word(t[j]) || t[j] == U'.' || (star && t[j] == U'*'))) ++j;
    if (j == i) return std::nullopt;
    std::size_t k = skip_ws(t, j);
    if (k >= t.size() || t[k] != U';') return std::nullopt;
    return std::pair{j, k + 1};
}

std::size_t next_line_start(TextView t, std::size_t pos) {
    std::size_t nl = t.find(U'\n', pos);
    return nl == TextView::npos ? TextView::npos : nl + 1;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> parse_package_and_imports(TextView text) {
    std::string package = text::from_u32(ostrel::find_package(text));
    std::vector<std::string> imports;
    // "(?m)^\s*import\s+(?:static\s+)?([\w.*]+)\s*;", every match in order.
    std::size_t ls = 0;
    while (ls != TextView::npos && ls <= text.size()) {
        std::size_t reached = skip_ws(text, ls);
        std::size_t i = keyword_ws(text, reached, U"import");
        if (i != TextView::npos) {
            std::optional<std::pair<std::size_t, std::size_t>> m;
            std::size_t name_at = i;
            std::size_t after_static = keyword_ws(text, i, U"static");
            if (after_static != TextView::npos && (m = name_and_semicolon(text, after_static, true))) name_at = after_static;
            else m = name_and_semicolon(text, i, true);
            if (m) {
                imports.push_back(text::from_u32(text.substr(name_at, m->first - name_at)));
                ls = next_line_start(text, m->second);
                continue;
            }
        }
        // Every line start up to `reached` skips to the same place and fails the same way.
        ls = next_line_start(text, reached);
    }
    return {std::move(package), std::move(imports)};
}

}  // namespace zorvat::gildrow
