// Records, position keys, the index file and the lookup.
#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"

#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>

namespace zorvat::mardeck {

// Keeps the record side of the endpoint index: deep equality of records, the position key that
// lookup matches on, conversion of records to and from the Value tree stored in the index file,
// the lookup itself, and the record made for a file that failed to scan. save_index turns each
// record into a dict whose keys follow ENDPOINT_FIELDS and wraps the list with the schema.
// load_index reverses this through endpoint_from, which raises TypeError messages shaped like
// those of a keyword call. A matcher built from a method and a path is compared with each record's
// stored method and position key, so records must hold upper-case methods and keys made by
// to_position_key.
std::string utf8(TextView t) { return text::from_u32(t); }
Text u32(std::string_view s) { return text::to_u32(s); }

// The four-iterator form also requires equal lengths. Two null entries are equal, a null and a
// non-null entry never are, and in every other case the pointed-to records are compared.
bool path_params_equal(const PathParamList& a, const PathParamList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PathParamPtr& x, const PathParamPtr& y) { return x && y ? *x == *y : x == y; });
}

bool ControllerEndpoint::operator==(const ControllerEndpoint& o) const {
    // Request bodies compare by value, so two records holding separate but equal bodies are equal.
    const bool bodies = request_body && o.request_body ? *request_body == *o.request_body : request_body == o.request_body;
    return http_method == o.http_method && path_template == o.path_template && position_key == o.position_key &&
           file == o.file && class_name == o.class_name && java_method == o.java_method &&
           permission == o.permission && operation_summary == o.operation_summary && class_tag == o.class_tag &&
           path_params_equal(path_params, o.path_params) && bodies && return_type_raw == o.return_type_raw &&
           package == o.package && warnings == o.warnings;
}

// A "{" counts as a placeholder only when the first of "/", "{" or "}" after it is "}":
// "users/{id}/" gives "/users/{*}", while "a{b/c" gives "/a{b/c" with its brace kept as text.
// Trailing slashes are dropped last, so "/" and "///" both fall back to "/".
std::string to_position_key(std::string_view path) {
    if (path.empty()) return "";
    std::string key;
    key.reserve(path.size() + 8);
    // One "/" in front unless the path has its own.
    if (path.front() != '/') key += '/';
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            std::size_t j = path.find_first_of("/{}", i + 1);
            if (j != std::string_view::npos && path[j] == '}') {
                key += "{*}";
                i = j + 1;
                continue;
            }
        }
        key += path[i++];
    }
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) return std::string(1, '/');
    return key;
}

namespace {

// An absent text becomes a default-constructed Value in place of a string; opt_text_member reads a
// none value back as nullopt.
Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value text_list(const std::vector<std::string>& items) {
    List out;
    out.reserve(items.size());
    for (const auto& s : items) out.emplace_back(s);
    return Value(std::move(out));
}

// Keys follow ENDPOINT_FIELDS in order. Every path_params entry is dereferenced, so none may be
// null. A null request_body is written as a default Value.
Value endpoint_value(const ControllerEndpoint& e) {
    List params;
    params.reserve(e.path_params.size());
    for (const auto& p : e.path_params)
        params.emplace_back(Dict{{"name", p->name}, {"java_type", p->java_type}, {"position", p->position}});
    Value body;
    if (e.request_body)
        body = Dict{{"type_name", e.request_body->type_name},
                    {"raw_type", e.request_body->raw_type},
                    {"validation_groups", text_list(e.request_body->validation_groups)}};
    return Dict{{"http_method", e.http_method},
                {"path_template", e.path_template},
                {"position_key", e.position_key},
                {"file", e.file},
                {"class_name", e.class_name},
                {"java_method", e.java_method},
                {"permission", opt_text(e.permission)},
                {"operation_summary", opt_text(e.operation_summary)},
                {"class_tag", opt_text(e.class_tag)},
                {"path_params", Value(std::move(params))},
                {"request_body", std::move(body)},
                {"return_type_raw", e.return_type_raw},
                {"package", e.package},
                {"warnings", text_list(e.warnings)}};
}

// Building a record from a stored object works like calling the record with
// the object's members as keywords: unknown members and missing required ones
// are errors.
const Dict& as_mapping(const Value& v, std::string_view record) {
    // Any element that is not a dict raises TypeError naming the record being built and the
    // element's type.
    if (!v.is_dict())
        throw TypeError(std::string(record) + "() argument after ** must be a mapping, not " + type_name(v));
    return v.as_dict();
}

void check_members(const Dict& d, std::string_view record, const std::string_view* fields, std::size_t count,
                   std::size_t required) {
    // Keys that are not strings or not among the given fields are rejected first. Only after that
    // is the presence of required fields checked, so when both faults occur the unexpected key is
    // the one reported.
    for (const auto& [key, value] : d) {
        bool known = key.is_str() && std::find(fields, fields + count, key.as_str()) != fields + count;
        if (!known)
            throw TypeError(std::string(record) + ".__init__() got an unexpected keyword argument " +
                            (key.is_str() ? str_repr(key.as_str()) : repr(key)));
    }
    // Only the leading `required` names are mandatory: all three for PathParam, type_name and
    // raw_type for RequestBodyInfo, and the first six of ENDPOINT_FIELDS for a record.
    for (std::size_t i = 0; i < required; ++i)
        if (!d.contains(fields[i]))
            throw TypeError(std::string(record) + ".__init__() missing 1 required positional argument: " +
                            str_repr(fields[i]));
}

// An absent member gives the fallback, empty by default; a present member that is not a string
// raises TypeError.
std::string text_member(const Dict& d, std::string_view key, std::string fallback = {}) {
    const Value* v = d.find(key);
    if (!v) return fallback;
    if (!v->is_str()) throw TypeError("member " + str_repr(key) + " must be a string, not " + type_name(*v));
    return v->as_str();
}

// Absent and none both read as nullopt; any other non-string value raises.
std::optional<std::string> opt_text_member(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || v->is_none()) return std::nullopt;
    if (!v->is_str()) throw TypeError("member " + str_repr(key) + " must be a string or null, not " + type_name(*v));
    return v->as_str();
}

// An absent member gives an empty list; otherwise it must be an array whose every item is a
// string.
std::vector<std::string> text_list_member(const Dict& d, std::string_view key) {
    std::vector<std::string> out;
    const Value* v = d.find(key);
    if (!v) return out;
    if (!v->is_list()) throw TypeError("member " + str_repr(key) + " must be an array, not " + type_name(*v));
    for (const Value& item : v->as_list()) {
        if (!item.is_str()) throw TypeError("member " + str_repr(key) + " must hold strings, not " + type_name(item));
        out.push_back(item.as_str());
    }
    return out;
}

constexpr std::string_view kPathParamFields[] = {"name", "java_type", "position"};
constexpr std::string_view kRequestBodyFields[] = {"type_name", "raw_type", "validation_groups"};

ControllerEndpoint endpoint_from(const Value& element) {
    const Dict& d = as_mapping(element, "ControllerEndpoint");
    ControllerEndpoint e;
    // Only a dict body is read; any other value, none included, leaves request_body null.
    if (const Value* body = d.find("request_body"); body && body->is_dict()) {
        const Dict& b = body->as_dict();
        check_members(b, "RequestBodyInfo", kRequestBodyFields, 3, 2);
        e.request_body = std::make_shared<RequestBodyInfo>(RequestBodyInfo{
            text_member(b, "type_name"), text_member(b, "raw_type"), text_list_member(b, "validation_groups")});
    }
    // Nested records are checked before the record's own members, so a bad path parameter is
    // reported even when the record also has an unexpected key.
    if (const Value* params = d.find("path_params")) {
        if (!params->is_list()) throw TypeError("'" + type_name(*params) + "' object is not iterable as path_params");
        for (const Value& p : params->as_list()) {
            const Dict& pd = as_mapping(p, "PathParam");
            check_members(pd, "PathParam", kPathParamFields, 3, 3);
            // check_members has already required "position", so this lookup cannot miss; bools
            // pass the type check as well as integers.
            const Value& pos = *pd.find("position");
            if (!pos.is_int() && !pos.is_bool())
                throw TypeError("member 'position' must be an integer, not " + type_name(pos));
            e.path_params.push_back(
                std::make_shared<PathParam>(PathParam{text_member(pd, "name"), text_member(pd, "java_type"), pos.as_int()}));
        }
    }
    check_members(d, "ControllerEndpoint", ENDPOINT_FIELDS, std::size(ENDPOINT_FIELDS), ENDPOINT_REQUIRED_FIELDS);
    e.http_method = text_member(d, "http_method");
    e.path_template = text_member(d, "path_template");
    e.position_key = text_member(d, "position_key");
    e.file = text_member(d, "file");
    e.class_name = text_member(d, "class_name");
    e.java_method = text_member(d, "java_method");
    e.permission = opt_text_member(d, "permission");
    e.operation_summary = opt_text_member(d, "operation_summary");
    e.class_tag = opt_text_member(d, "class_tag");
    e.return_type_raw = text_member(d, "return_type_raw");
    e.package = text_member(d, "package");
    e.warnings = text_list_member(d, "warnings");
    return e;
}

}  // namespace

void save_index(const std::vector<ControllerEndpoint>& endpoints, const std::filesystem::path& cache_path) {
    List items;
    items.reserve(endpoints.size());
    for (const auto& e : endpoints) items.push_back(endpoint_value(e));
    // The file holds {"schema": CACHE_SCHEMA, "endpoints": [...]}; the writing itself is left to
    // save_cache_file.
    backend_enrich::save_cache_file(cache_path, Dict{{"schema", CACHE_SCHEMA}, {"endpoints", Value(std::move(items))}});
}

std::optional<std::vector<ControllerEndpoint>> load_index(const std::filesystem::path& cache_path) {
    std::optional<Value> data = backend_enrich::load_cache_file(cache_path, CACHE_SCHEMA);
    // nullopt comes only from load_cache_file, which is given CACHE_SCHEMA to check against.
    if (!data) return std::nullopt;
    std::vector<ControllerEndpoint> out;
    const Value* items = data->get("endpoints");
    // A file without "endpoints" loads as an empty index, not as nullopt.
    if (!items) return out;
    if (!items->is_list()) throw TypeError("'endpoints' must be an array, not " + type_name(*items));
    out.reserve(items->as_list().size());
    // The first malformed element throws, and nothing loaded so far is returned.
    for (const Value& element : items->as_list()) out.push_back(endpoint_from(element));
    return out;
}

// Only the method is upper-cased, and the record side is compared as stored. The path goes through
// to_position_key, so "get" with "users/{userId}/" matches a record holding GET and "/users/{*}".
// A concrete "/users/42" keys as itself and does not match that record.
EndpointMatcher::EndpointMatcher(std::string_view http_method, std::string_view path)
    : method_(text::upper(http_method)), key_(to_position_key(path)) {}

bool EndpointMatcher::matches(const ControllerEndpoint& endpoint) const {
    return endpoint.http_method == method_ && endpoint.position_key == key_;
}

std::optional<std::size_t> lookup(const std::vector<ControllerEndpoint>& endpoints, std::string_view http_method,
                                  std::string_view path) {
    const EndpointMatcher match(http_method, path);
    // Linear walk in stored order; when several records share method and key, the first one wins.
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        if (match.matches(endpoints[i])) return i;
    return std::nullopt;
}

ControllerEndpoint failure_record(std::string file, const std::exception_ptr& error) {
    ControllerEndpoint e;
    // Five of the six required texts take FAILURE_MARK, file names the file, and every other field
    // stays empty or absent.
    e.http_method = e.path_template = e.position_key = e.class_name = e.java_method = std::string(FAILURE_MARK);
    e.file = std::move(file);
    // The single warning is SCAN_FAILED_PREFIX followed by error_repr of the caught exception.
    e.warnings.push_back(std::string(SCAN_FAILED_PREFIX) + error_repr(error));
    return e;
}

}  // namespace zorvat::mardeck
