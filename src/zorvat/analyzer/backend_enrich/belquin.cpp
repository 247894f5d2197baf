/*
 * Turns a controller's Java return type into its response wrapper and data type. The type text is
 * split into an outer simple name and inner arguments. Passthrough wrappers are never looked up.
 * Any other outer name is looked up in the class index, and its source is read with comments
 * stripped. The class body is located and its fields are collected. Code, data and message fields
 * are then picked from ordered candidate lists. The caller's WrapperCache spares repeat reads. The
 * cache file is a JSON document tagged with CACHE_SCHEMA that holds a "wrappers" object.
 */
#include "zorvat/analyzer/backend_enrich/belquin.hpp"

#include "zorvat/analyzer/backend_enrich/belquin_internal.hpp"
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <unordered_map>

namespace zorvat::belquin {

namespace fsys = std::filesystem;

namespace internal {

// These lists are allocated once and never destroyed, so the references stay usable during static
// destruction. Each list is in priority order, because pick_first_match returns the first
// candidate that matches.
const std::vector<std::string_view>& CODE_FIELD_CANDIDATES = *new std::vector<std::string_view>{
    "code", "status", "errno", "errcode", "ret", "resultCode", "result_code", "statusCode", "status_code"};
const std::vector<std::string_view>& DATA_FIELD_CANDIDATES =
    *new std::vector<std::string_view>{"data", "result", "payload", "content"};
const std::vector<std::string_view>& MSG_FIELD_CANDIDATES =
    *new std::vector<std::string_view>{"msg", "message", "error", "errMsg", "errorMessage", "error_message"};
const std::vector<std::string_view>& PASSTHROUGH_WRAPPERS = *new std::vector<std::string_view>{
    "ResponseEntity", "Mono", "Flux", "Optional", "Page", "PageResult", "DeferredResult", "CompletableFuture"};
const std::vector<std::string_view>& COLLECTION_TYPES =
    *new std::vector<std::string_view>{"List", "Set", "Collection", "Iterable", "Page", "PageResult"};

namespace {

// This is a linear search, which is enough for lists of a few names. It is an exact,
// case-sensitive comparison.
bool member(const std::vector<std::string_view>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

// For example, "java.util.List" gives "List", and a name without a dot comes back whole.
std::string last_dotted_segment(std::string_view s) {
    auto dot = s.rfind('.');
    return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

}  // namespace

// For example, " java.util.List<com.x.User> " gives ("List", "com.x.User"). Using the last '>'
// keeps nested arguments whole: "Map<K, List<V>>" gives the inner text "K, List<V>". Without '<',
// the inner text is empty.
std::pair<std::string, std::string> split_outer_inner(std::string_view raw_type) {
    std::string t = text::strip(raw_type);
    auto lt = t.find('<');
    if (lt == std::string::npos) return {last_dotted_segment(t), std::string()};
    auto gt = t.rfind('>');
    if (gt == std::string::npos)
        throw ValueError("unbalanced type arguments in " + str_repr(t) + ": '<' without '>'");
    std::string outer = text::strip(std::string_view(t).substr(0, lt));
    // When the last '>' comes before the first '<', as in "A>B<C", gt is not past lt and the inner
    // text is empty rather than an error.
    std::string inner = gt > lt ? text::strip(std::string_view(t).substr(lt + 1, gt - lt - 1)) : std::string();
    return {last_dotted_segment(outer), std::move(inner)};
}

// A declaration whose scanned type text comes out empty is skipped, so the map holds only fields
// with a type.
OrderedMap<std::string> collect_fields(std::u32string_view body) {
    OrderedMap<std::string> out;
    skelbin::FieldDeclScanner scan(body);
    while (auto d = scan.next()) {
        std::u32string type = skelbin::extract_field_type(body.substr(d->decl_start, d->name_start - d->decl_start));
        if (type.empty()) continue;
        std::string name = text::from_u32(body.substr(d->name_start, d->name_end - d->name_start));
        // A repeated name keeps its first place and takes the later type.
        out.insert_or_assign(name, text::from_u32(type));
    }
    return out;
}

// Candidate order decides, not field order. With fields ["Data", "Code"] and the code list, "code"
// is the first candidate found, so "Code" is returned in its declared spelling. When two fields
// differ only in case, the later one is the one returned.
std::optional<std::string> pick_first_match(const std::vector<std::string>& field_names,
                                            const std::vector<std::string>& candidates) {
    std::unordered_map<std::string, const std::string*> lowered;
    for (const std::string& f : field_names) lowered[text::lower(f)] = &f;  // a later one wins
    for (const std::string& c : candidates) {
        auto it = lowered.find(text::lower(c));
        if (it != lowered.end()) return *it->second;
    }
    return std::nullopt;
}

// Only the outer simple name is tested, so "java.util.List<X>" and a bare "List" both count.
bool is_collection_type(std::string_view raw_type) { return member(COLLECTION_TYPES, split_outer_inner(raw_type).first); }

// For example, "List<Map<String, User>>" gives "Map". A collection written with no type argument,
// or a non-collection, gives nullopt.
std::optional<std::string> peel_collection_inner(std::string_view raw_type) {
    auto [outer, inner] = split_outer_inner(raw_type);
    if (!member(COLLECTION_TYPES, outer) || inner.empty()) return std::nullopt;
    return split_outer_inner(inner).first;
}

}  // namespace internal

namespace {

std::vector<std::string> to_strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// data_item_type is set only for collection types and stays empty otherwise.
void fill_data_fields(ResponseInfo& info, const std::string& inner) {
    info.data_type_raw = inner;
    info.data_type = internal::split_outer_inner(inner).first;
    info.is_collection = internal::is_collection_type(inner);
    if (info.is_collection) info.data_item_type = internal::peel_collection_inner(inner);
}

}  // namespace

// An ambiguous name still resolves, to the index's choice, and the index's warning is carried into
// the schema. Only OSError from reading is turned into "none". Any other failure propagates.
std::optional<WrapperSchema> extract_wrapper_schema(std::string_view class_name, const fsys::path& repo_root,
                                                    const gildrow::Gildrow& index, const Hints& hints) {
    auto [record, warning] = index.find(class_name, hints.imports, hints.package);
    if (!record) return std::nullopt;
    std::u32string text;
    try {
        text = ostrel::strip_comments(ostrel::read_text(repo_root / pathtext::to_fs(record->file)));
    } catch (const OSError&) {
        return std::nullopt;
    }
    std::u32string simple = text::to_u32(record->simple_name);
    std::optional<std::u32string> parent;
    if (record->parent_simple) parent = text::to_u32(*record->parent_simple);
    // The parent simple name is passed for nested classes so that the search can find the body
    // inside its enclosing class.
    skelbin::BodySpan span = skelbin::locate_class_body(
        text, simple, parent ? std::optional<std::u32string_view>(*parent) : std::nullopt);
    if (!span.found()) return std::nullopt;
    // The body excludes both braces.
    std::u32string_view body = std::u32string_view(text).substr(span.open + 1, span.close - span.open - 1);

    // The field map keeps declaration order, and the names list below follows it.
    WrapperSchema schema{record->simple_name, record->fqn, record->file, internal::collect_fields(body), {}, {}, {}, {}};
    if (warning) schema.warnings.push_back(*warning);
    std::vector<std::string> names;
    names.reserve(schema.fields.size());
    for (const auto& f : schema.fields) names.push_back(f.key);
    // Converted once, on the first call, into the string form that pick_first_match takes.
    static const std::vector<std::string>& code =
        *new std::vector<std::string>(to_strings(internal::CODE_FIELD_CANDIDATES));
    static const std::vector<std::string>& data =
        *new std::vector<std::string>(to_strings(internal::DATA_FIELD_CANDIDATES));
    static const std::vector<std::string>& msg =
        *new std::vector<std::string>(to_strings(internal::MSG_FIELD_CANDIDATES));
    schema.code_field = internal::pick_first_match(names, code);
    schema.data_field = internal::pick_first_match(names, data);
    schema.msg_field = internal::pick_first_match(names, msg);
    // A class with neither a code nor a data field is still returned, with a warning. A message
    // field alone does not count.
    if (!schema.code_field && !schema.data_field)
        schema.warnings.push_back("wrapper " + str_repr(schema.class_name) +
                                  " has no recognised code/data field — treating as passthrough");
    return schema;
}

// Empty text returns with source None and no warning. A passthrough returns before any lookup, so
// it never gets the "not found" warning. A cache hit skips reading the file. A schema found with a
// cache is stored and referenced by key. Without a cache it is returned as Fresh. Data fields are
// filled from the inner text in every non-empty case.
ResponseInfo resolve_response(std::string_view return_type_raw, const fsys::path& repo_root,
                              const gildrow::Gildrow& index, WrapperCache* cache, const Hints& hints) {
    ResponseInfo info;
    std::string raw = text::strip(return_type_raw);
    if (raw.empty()) return info;
    auto [outer, inner] = internal::split_outer_inner(raw);

    if (internal::member(internal::PASSTHROUGH_WRAPPERS, outer)) {
        info.is_passthrough = true;
        if (!inner.empty()) fill_data_fields(info, inner);
        return info;
    }

    // holds is asked before any disk access, so each wrapper name is read from source at most once
    // per cache.
    if (cache && cache->holds(outer)) {
        info.wrapper_source = ResponseInfo::Wrapper::Cached;
        info.wrapper_key = outer;
    } else if (auto found = extract_wrapper_schema(outer, repo_root, index, hints)) {
        if (cache) {
            cache->store(outer, std::move(*found));
            info.wrapper_source = ResponseInfo::Wrapper::Cached;
            info.wrapper_key = outer;
        } else {
            info.wrapper_source = ResponseInfo::Wrapper::Fresh;
            info.wrapper = std::move(*found);
        }
    }
    // None here means the wrapper was neither in the cache nor found by extract_wrapper_schema.
    if (info.wrapper_source == ResponseInfo::Wrapper::None)
        info.warnings.push_back("wrapper class " + str_repr(outer) +
                                " not found in backend repo; response_contract will fall back to recorder inference");
    if (!inner.empty()) fill_data_fields(info, inner);
    return info;
}

// ---- cache file ------------------------------------------------------------

void save_wrapper_cache(const Value& wrappers, const fsys::path& cache_path) {
    // The tag is set before the wrappers, so it comes first in the document.
    Dict doc;
    doc.set("schema", Value(std::string(CACHE_SCHEMA)));
    doc.set("wrappers", wrappers);
    backend_enrich::save_cache_file(cache_path, Value(std::move(doc)));
}

// A file that load_cache_file rejects, or one without "wrappers", gives an empty dict, the same as
// having no cache.
Value load_wrapper_cache(const fsys::path& cache_path) {
    std::optional<Value> doc = backend_enrich::load_cache_file(cache_path, CACHE_SCHEMA);
    if (!doc) return Value::dict();
    const Value* wrappers = doc->as_dict().find("wrappers");
    if (!wrappers) return Value::dict();
    if (!wrappers->is_dict())
        throw TypeError("wrapper cache: \"wrappers\" is " + backend_enrich::json_kind(*wrappers) + ", not an object");
    return *wrappers;
}

}  // namespace zorvat::belquin
