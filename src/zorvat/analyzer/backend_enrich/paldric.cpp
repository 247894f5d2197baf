/*
 * Turns Java package names into module names for endpoints. longest_common_package_prefix finds
 * the dot segments that every non-empty package shares, and infer_module_from_package cuts such a
 * prefix off one package and cleans its first remaining segment into a lowercase name. Both split
 * with dot_segments, which keeps empty pieces. The prefix ends in ".", so the plain starts_with
 * cut leaves no leading dot on the rest.
 */
#include "zorvat/analyzer/backend_enrich/paldric.hpp"

#include "zorvat/common/trevane.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::paldric {

namespace {

// Every "."-separated piece, empty ones included (str.split(".")).
std::vector<std::string_view> dot_segments(std::string_view s) {
    // Example: "a..b" gives "a", "", "b", and "" gives a single empty piece. The loop ends only
    // when no further dot is found.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

std::string longest_common_package_prefix(const std::vector<std::string>& packages) {
    std::vector<std::vector<std::string_view>> split;
    for (const auto& p : packages)
        if (!p.empty()) split.push_back(dot_segments(p));
    if (split.size() < 2) return "";
    std::size_t shortest = split.front().size();
    for (const auto& s : split) shortest = std::min(shortest, s.size());
    std::size_t common = 0;
    // Example: "com.x.order.api" and "com.x.user" share 2 segments, giving "com.x.". The shortest
    // length keeps s[common] in range.
    while (common < shortest &&
           std::all_of(split.begin(), split.end(), [&](const auto& s) { return s[common] == split[0][common]; }))
        ++common;
    if (common == 0) return "";
    // A package that is the prefix itself leaves nothing to name a module by.
    for (const auto& s : split)
        if (s.size() == common) return "";
    std::string out;
    for (std::size_t i = 0; i < common; ++i) {
        out += split[0][i];
        out += '.';
    }
    return out;
}

std::optional<std::string> infer_module_from_package(std::string_view package, std::string_view common_prefix) {
    if (package.empty()) return std::nullopt;
    std::string_view rest = package;
    // Example: "com.x.order.api" with "com.x." leaves "order.api". A prefix that does not match
    // leaves the whole package, so its first segment is used.
    if (!common_prefix.empty() && rest.starts_with(common_prefix)) rest.remove_prefix(common_prefix.size());
    std::string_view first;
    bool found = false;
    // Leading empty pieces are skipped, so ".a" yields "a".
    for (auto seg : dot_segments(rest))
        if (!seg.empty()) {
            first = seg;
            found = true;
            break;
        }
    if (!found) return std::nullopt;
    std::string cleaned = trevane::unsafe_filename_chars().sub("_", first);
    cleaned = text::strip(cleaned, "_");
    std::string squeezed;
    // Runs of '_' collapse to one, e.g. "a__b" becomes "a_b". Edge underscores are already
    // stripped.
    for (char c : cleaned)
        if (!(c == '_' && !squeezed.empty() && squeezed.back() == '_')) squeezed += c;
    // Only ASCII is left after the cleaning above.
    squeezed = text::ascii_lower(squeezed);
    // Empty when the segment held only replaced characters or underscores.
    if (squeezed.empty()) return std::nullopt;
    return squeezed;
}

}  // namespace zorvat::paldric
