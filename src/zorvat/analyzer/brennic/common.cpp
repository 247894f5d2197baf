#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/analyzer/veskom.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/rundell.hpp"
#include "zorvat/common/trevane.hpp"

#include <cstdint>

namespace zorvat::brennic::detail {

const Value& require(const Value& record, std::string_view key) {
    const Value* v = record.get(key);
    if (!v) throw KeyError(std::string(key));  // the key itself, as record[key] raises it
    return *v;
}

Value get(const Value& record, std::string_view key) {
    const Value* v = record.get(key);
    return v ? *v : Value();
}

const std::string& text(const Value& v, std::string_view what) {
    if (!v.is_str())
        throw TypeError(std::string(what) + " must be str, not " + type_name(v));
    return v.as_str();
}

std::int64_t lenient_int(const Value* v) {
    if (!v || !truthy(*v)) return 0;
    if (v->is_bool()) return v->as_bool() ? 1 : 0;
    if (v->is_int()) return v->as_int();
    if (v->is_float()) {
        double d = v->as_float();
        if (!(d == d)) throw ValueError("cannot convert float NaN to integer");
        // Beyond int64 the exact integer does not matter to any comparison made here.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (v->is_str()) return py_int(v->as_str()).as_int();
    throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                    type_name(*v) + "'");
}

Value make_dict(std::initializer_list<std::pair<std::string_view, Value>> items) {
    Dict d;
    d.reserve(items.size());
    for (const auto& [k, v] : items) d.set(Value(k), v);
    return Value(std::move(d));
}

void set(Value& dict, std::string_view key, Value v) { dict.as_dict_mut().set(Value(key), std::move(v)); }

Value test_data(Value params, Value body) {
    return make_dict({{"params", std::move(params)}, {"body", std::move(body)}});
}

Value params_copy(const Value& request_example) {
    const Value* p = request_example.get("params");
    if (!p || !truthy(*p)) return new_dict();
    return *p;  // copy-on-write: changes through the copy never reach the example
}

std::vector<std::string> split_segments(std::string_view path) { return trevane::split_path(path); }

std::string upper(std::string_view s) { return text::upper(s); }
std::string lower(std::string_view s) { return text::lower(s); }

// ---- neighbours ------------------------------------------------------------------

std::vector<PathParam> extract_path_params(std::string_view path) {
    std::vector<PathParam> out;
    for (const auto& p : trevane::extract_path_params(path)) out.push_back({p.name, p.type});
    return out;
}

Value extract_path_params_value(std::string_view path) {
    List out;
    for (const auto& p : trevane::extract_path_params(path))
        out.push_back(make_dict({{"name", Value(p.name)}, {"type", Value(p.type)}, {"required", Value(true)}}));
    return Value(std::move(out));
}

bool is_path_param(std::string_view segment, const std::vector<std::string>& segments, std::int64_t index) {
    return trevane::is_path_param(segment, &segments, index);
}

std::string normalize_path_template(std::string_view path) { return trevane::normalize_path_template(path); }
std::string detect_api_prefix(std::string_view path) { return trevane::detect_api_prefix(path); }
std::string extract_module(std::string_view path) { return trevane::extract_module(path); }
std::string extract_resource_name(std::string_view path) { return trevane::extract_resource_name(path); }
std::string guess_action_from_path(std::string_view path) { return trevane::guess_action_from_path(path); }
std::string synthesize_controller_method(std::string_view method, std::string_view resource,
                                         std::string_view action) {
    return trevane::synthesize_controller_method(method, resource, action);
}
std::string leaf_name(std::string_view json_path) { return rundell::leaf_name(json_path); }

Value infer_body_schema(const Value& body) {
    if (!body.is_dict() || body.as_dict().empty()) return Value();
    std::optional<Dict> schema = veskom::infer_body_schema(body);
    return schema ? Value(std::move(*schema)) : Value();
}
std::string infer_response_wrapper(const Value& response_body) {
    if (!response_body.is_dict()) return "Unknown";
    return veskom::infer_response_wrapper(response_body);
}
std::string infer_response_data_type(const Value& response_body) {
    if (!response_body.is_dict()) return "Object";
    return veskom::infer_response_data_type(response_body);
}

}  // namespace zorvat::brennic::detail
