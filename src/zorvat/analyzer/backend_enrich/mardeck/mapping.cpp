// Mapping, permission, summary and tag annotations of controllers and their methods.
#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"

#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::mardeck {

namespace {

// Classifies the annotations found on a controller class or method and reads their arguments into
// a route: the HTTP methods, the paths, the class base path and tag, a permission expression and
// an operation summary. Name tests compare a code-point name with narrow tables. Arguments are
// read through the ostrel annotation parser and value decoders. find_mapping and
// extract_class_context supply the parts that join_paths combines into one full path template.
template <std::size_t N>
bool member(const std::string_view (&table)[N], TextView name) {
    // Each narrow table entry is compared byte by byte, each byte widened to a code point, so a
    // match needs equal length and the same code at every position.
    return std::any_of(std::begin(table), std::end(table), [&](std::string_view s) {
        return s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(),
                                                     [](char a, char32_t b) { return char32_t(a) == b; });
    });
}

bool blank(TextView t) {
    // An empty view counts as blank, since all_of holds over no elements.
    return std::all_of(t.begin(), t.end(), [](char32_t c) { return text::is_space(c); });
}

}  // namespace

// Trims text::is_space code points from both ends; an input made only of spaces gives an empty
// Text.
Text strip32(TextView t) {
    std::size_t b = 0, e = t.size();
    while (b < e && text::is_space(t[b])) ++b;
    while (e > b && text::is_space(t[e - 1])) --e;
    return Text(t.substr(b, e - b));
}

// nullopt means the name is not a mapping annotation; an empty method means the annotation takes
// its HTTP method from its arguments, as find_mapping reads it.
std::optional<std::string_view> mapping_fixed_method(TextView name) {
    for (const auto& m : HTTP_MAPPING_ANNOTATIONS)
        if (name.size() == m.name.size() && std::equal(m.name.begin(), m.name.end(), name.begin(),
                                                       [](char a, char32_t b) { return char32_t(a) == b; }))
            return m.method;
    return std::nullopt;
}
bool is_permission_annotation(TextView name) { return member(PERMISSION_ANNOTATIONS, name); }
bool is_operation_annotation(TextView name) { return member(OPERATION_ANNOTATIONS, name); }
bool is_tag_annotation(TextView name) { return member(TAG_ANNOTATIONS, name); }
bool is_pathvar_annotation(TextView name) { return member(PATHVAR_ANNOTATIONS, name); }
bool is_requestbody_annotation(TextView name) { return member(REQUESTBODY_ANNOTATIONS, name); }
bool is_validated_annotation(TextView name) { return member(VALIDATED_ANNOTATIONS, name); }

// Never returns an empty vector: every case without a usable path gives one empty path, so callers
// always have at least one path to join with the base.
std::vector<Text> extract_mapping_paths(TextView args) {
    const std::vector<Text> none{Text()};
    if (blank(args)) return none;
    const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(args);
    const Text* source = parsed.get(U"value");
    // "path" is read only when "value" is absent or its raw text is empty.
    if (!source || source->empty()) source = parsed.get(U"path");
    if (!source || source->empty()) return none;
    // Array elements that do not decode as strings are dropped; if none remains, the result falls
    // back to the single empty path.
    if (auto elements = ostrel::decode_array_value(*source)) {
        std::vector<Text> paths;
        for (const Text& element : *elements)
            if (auto s = ostrel::decode_string_value(element)) paths.push_back(std::move(*s));
        return paths.empty() ? none : paths;
    }
    if (auto s = ostrel::decode_string_value(*source)) return {std::move(*s)};
    return none;
}

// Accepts one method constant or an array of them. Each item keeps only the part after its last
// dot and is upper-cased, so "RequestMethod.post" becomes "POST", and it is kept only if
// HTTP_METHODS lists it. Unlisted items drop out silently, and blank input gives an empty list.
std::vector<std::string> decode_methods(TextView raw) {
    const Text trimmed = strip32(raw);
    std::vector<std::string> out;
    if (trimmed.empty()) return out;
    std::vector<Text> items;
    if (auto elements = ostrel::decode_array_value(trimmed)) items = std::move(*elements);
    else items.push_back(trimmed);
    for (const Text& item : items) {
        Text t = strip32(item);
        std::size_t dot = t.rfind(U'.');
        std::string name = text::upper(utf8(dot == Text::npos ? TextView(t) : TextView(t).substr(dot + 1)));
        if (std::find(std::begin(HTTP_METHODS), std::end(HTTP_METHODS), name) != std::end(HTTP_METHODS))
            out.push_back(std::move(name));
    }
    return out;
}

std::optional<Mapping> find_mapping(const std::vector<ostrel::AnnotationHit>& method_anns) {
    // Only the first mapping annotation counts; any later one on the same method is ignored.
    for (const auto& hit : method_anns) {
        std::optional<std::string_view> fixed = mapping_fixed_method(hit.simple_name);
        if (!fixed) continue;
        Mapping m;
        m.paths = extract_mapping_paths(hit.raw_args);
        if (!fixed->empty()) {
            m.http_methods.emplace_back(*fixed);
        } else {
            const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(hit.raw_args);
            const Text* method = parsed.get(U"method");
            m.http_methods = decode_methods(method ? TextView(*method) : TextView());
            // A method argument that is absent or names no listed method defaults to GET.
            if (m.http_methods.empty()) m.http_methods.emplace_back("GET");
        }
        return m;
    }
    return std::nullopt;
}

std::optional<Text> extract_permission(const std::vector<ostrel::AnnotationHit>& method_anns) {
    // Compiled on the first call and kept for the rest of the run.
    static const re::Regex32& kPermissionCall = *new re::Regex32(PERMISSION_CALL_PATTERN);
    for (const auto& hit : method_anns) {
        if (!is_permission_annotation(hit.simple_name)) continue;
        const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(hit.raw_args);
        const Text* value = parsed.get(U"value");
        std::optional<Text> decoded = ostrel::decode_string_value(value ? TextView(*value) : TextView());
        // An annotation whose value does not decode as a string is skipped, and the search moves
        // on to the next permission annotation.
        if (!decoded) continue;
        // When the pattern is found inside the expression, only its first group is kept; otherwise
        // the whole expression is returned, trimmed.
        if (auto m = kPermissionCall.search(*decoded)) return m->group(1);
        return strip32(*decoded);
    }
    return std::nullopt;
}

std::optional<Text> extract_operation_summary(const std::vector<ostrel::AnnotationHit>& method_anns) {
    for (const auto& hit : method_anns) {
        if (!is_operation_annotation(hit.simple_name)) continue;
        const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(hit.raw_args);
        // "summary" wins over "value". An empty decoded string counts as absent, so the next key
        // is tried, then the next annotation.
        for (std::u32string_view key : {U"summary", U"value"}) {
            const Text* raw = parsed.get(key);
            if (!raw) continue;
            std::optional<Text> decoded = ostrel::decode_string_value(*raw);
            if (decoded && !decoded->empty()) return decoded;
        }
    }
    return std::nullopt;
}

ClassContext extract_class_context(TextView prefix, TextView class_name) {
    static const ostrel::NameSet& kClassAnnotations =
        *new ostrel::NameSet{U"RestController", U"Controller", U"RequestMapping", U"Tag", U"Api"};
    ClassContext ctx;
    ctx.class_name = Text(class_name);
    // Hits are handled in the order found, and later hits overwrite fields set by earlier ones.
    for (const auto& hit : ostrel::find_annotations(prefix, &kClassAnnotations)) {
        if (hit.simple_name == U"RestController" || hit.simple_name == U"Controller") {
            ctx.is_controller = true;
        } else if (hit.simple_name == U"RequestMapping") {
            std::vector<Text> paths = extract_mapping_paths(hit.raw_args);
            // paths is never empty here, so each RequestMapping hit replaces base_path, with an
            // empty one when it names no path.
            if (!paths.empty()) ctx.base_path = std::move(paths.front());
        } else {
            const ostrel::AnnotationArgs parsed = ostrel::parse_annotation_args(hit.raw_args);
            for (std::u32string_view key : {U"name", U"value"}) {
                const Text* raw = parsed.get(key);
                if (!raw) continue;
                std::optional<Text> decoded = ostrel::decode_string_value(*raw);
                if (decoded && !decoded->empty()) {
                    ctx.tag = std::move(decoded);
                    break;
                }
            }
        }
    }
    return ctx;
}

// Both parts are trimmed, the base loses its trailing slashes and the sub its leading ones, and
// one "/" joins them. Base "/api/" with sub "/users" gives "/api/users", and base "/" with sub "x"
// gives "/x". A part standing alone gets a leading "/" if it lacks one, and two empty parts give
// "".
Text join_paths(TextView base_in, TextView sub_in) {
    const Text base = strip32(base_in), sub = strip32(sub_in);
    if (base.empty() && sub.empty()) return Text();
    if (base.empty()) return sub.starts_with(U'/') ? sub : U"/" + sub;
    if (sub.empty()) return base.starts_with(U'/') ? base : U"/" + base;
    std::size_t e = base.size();
    while (e > 0 && base[e - 1] == U'/') --e;
    std::size_t b = 0;
    while (b < sub.size() && sub[b] == U'/') ++b;
    Text joined = base.substr(0, e) + U"/" + sub.substr(b);
    return joined.starts_with(U'/') ? joined : U"/" + joined;
}

}  // namespace zorvat::mardeck
