/*
 * Implements the small record helpers the conversion's files share: text access that raises
 * TypeError naming the field, dicts built in the order given, the {params, body} test-data shape,
 * and guards that keep the veskom body and response readers from seeing anything but a dict, so
 * they return None, "Unknown" or "Object" instead.
 */
#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/analyzer/veskom.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/rundell.hpp"
#include "zorvat/common/trevane.hpp"

#include <cstdint>

namespace zorvat::brennic::detail {



const std::string& text(const Value& v, std::string_view what) {
    if (!v.is_str())
        throw TypeError(std::string(what) + " must be str, not " + type_name(v));
    return v.as_str();
}

Value make_dict(std::initializer_list<std::pair<std::string_view, Value>> items) {
    Dict d;
    d.reserve(items.size());
    // Pairs are set in list order, so a repeated key keeps its first position and takes the later
    // value.
    for (const auto& [k, v] : items) d.set(Value(k), v);
    return Value(std::move(d));
}

void set(Value& dict, std::string_view key, Value v) { dict.as_dict_mut().set(Value(key), std::move(v)); }

Value test_data(Value params, Value body) {
    return make_dict({{"params", std::move(params)}, {"body", std::move(body)}});
}

Value params_copy(const Value& request_example) {
    const Value* p = request_example.get("params");
    // Missing, None and empty params all yield a fresh empty dict, so callers can set keys on the
    // result.
    if (!p || !truthy(*p)) return new_dict();
    return *p;  // copy-on-write: changes through the copy never reach the example
}

// ---- neighbours ------------------------------------------------------------------

Value extract_path_params_value(std::string_view path) {
    List out;
    for (const auto& p : trevane::extract_path_params(path))
        out.push_back(make_dict({{"name", Value(p.name)}, {"type", Value(p.type)}, {"required", Value(true)}}));
    return Value(std::move(out));
}

Value infer_body_schema(const Value& body) {
    // A list, scalar or empty dict body returns None before veskom is called; an empty optional
    // from veskom also becomes None.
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
