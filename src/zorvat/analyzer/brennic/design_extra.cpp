// Case data the designer derives from the recorded request: the request
// example, the happy case's assertion hints, pagination, injection and invalid
// values, and the binding of an upstream value. Every builder works on copies
// (values are copy-on-write, so a copy is as good as a deep copy) and never
// changes the example or the recorded call it reads.
#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/base/text.hpp"

#include <array>

namespace zorvat::brennic {

namespace {

// Returns the example's body, or None when it has no "body" key.
Value body_copy(const Value& request_example) { return request_example.get_or_none("body"); }

// One pagination value to try, with the label that is added to the case's testpoint.
struct PaginationVariant {
    std::int64_t value;
    const char* label;
};

// Each page or size target yields exactly three cases, one per variant in this order.
constexpr std::array<PaginationVariant, 3> kPageVariants{{
    {0, "页码取 0（小于最小合法值）"},
    {-1, "页码取负数"},
    {999999, "页码远超末页"},
}};
constexpr std::array<PaginationVariant, 3> kSizeVariants{{
    {0, "页长取 0"},
    {-1, "页长取负数"},
    {10000, "页长过大（疑似拒绝服务边界）"},
}};

constexpr const char* kPaginationExpectation =
    "响应要么返回 HTTP 200 且 data 数组为空 / 业务码为成功值，要么返回 HTTP 400 或明确的参数校验错误码；"
    "请按业务约定收紧具体期望。";

// The hint type of a value by its own kind; a bool is a bool, never an int,
// and kinds JSON does not have (tuple, bytes, dates) have none.
const char* hint_type(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: return "boolean";
        case Value::Kind::Int: return "integer";
        case Value::Kind::Float: return "number";
        case Value::Kind::Str: return "string";
        case Value::Kind::List: return "array";
        case Value::Kind::Dict: return "object";
        default: return nullptr;
    }
}

// Only a string value can match. Any other kind yields false.
bool contains(const std::vector<std::string>& names, const Value& v) {
    if (!v.is_str()) return false;
    for (const auto& n : names)
        if (n == v.as_str()) return true;
    return false;
}

}  // namespace

// Exact, case-sensitive names. A catalog type of "STRING" is not treated as a string.
const std::vector<std::string>& string_types() {
    static const std::vector<std::string>& kTypes = *new std::vector<std::string>{"String", "string", "str"};
    return kTypes;
}

// Order decides ties: the first key whose value is a map wins. For example, {"data": [1],
// "result": {…}} picks "result", because "data" is not a map.
const std::vector<std::string>& data_key_candidates() {
    static const std::vector<std::string>& kKeys =
        *new std::vector<std::string>{"data", "result", "payload", "content"};
    return kKeys;
}

// ---- request example ----------------------------------------------------------

Value build_request_example(const Value& call) {
    const Value* query = call.get("query_params");
    // Starts from the recorded query parameters, or from an empty map. Recorded path values are
    // then set over it, so a path value replaces a query value of the same name. Non-map query
    // parameters raise TypeError, but only when there are path values to merge.
    Value params = (query != nullptr && truthy(*query)) ? *query : detail::new_dict();
    Value path_values = call_path_param_values(call);
    if (path_values.is_dict() && !path_values.as_dict().empty()) {
        if (!params.is_dict())
            throw TypeError("'" + type_name(params) + "' object does not support item assignment");
        Dict& target = params.as_dict_mut();
        for (const auto& [name, value] : path_values.as_dict()) target.set(name, value);
    }
    Value out = detail::new_dict();
    detail::set(out, "params", std::move(params));
    detail::set(out, "body", call.get_or_none("request_body"));
    return out;
}

// ---- assertion hints ----------------------------------------------------------

std::pair<Value, std::string> extract_data_container(const Value& response_body) {
    // Anything that is not a map is returned as is, with an empty data path.
    if (!response_body.is_dict()) return {response_body, ""};
    for (const auto& key : data_key_candidates()) {
        const Value* v = response_body.get(key);
        if (v != nullptr && v->is_dict()) return {*v, key};
    }
    return {response_body, ""};
}

Value build_assertion_hints(const Value& target) {
    // Any status outside 200–299 gives no hints, and that includes a status read as 0.
    std::int64_t status = py_int_clamped_or_zero(target.get("status_code"));
    if (status < 200 || status >= 300) return Value();

    auto [container, data_path] = extract_data_container(target.get_or_none("response_body"));
    Value hints = detail::new_dict();
    detail::set(hints, "data_path", Value(data_path));

    if (container.is_dict()) {
        const Dict& data = container.as_dict();
        // An empty data map yields no hints at all, not hints with empty keys.
        if (data.empty()) return Value();
        List stable_keys;
        Dict field_types;
        // Keys whose value is None or has no hint type are skipped. For example, {"id": 3, "tags":
        // None} gives stable_keys ["id"] and field_types {"id": "integer"}. When every key is
        // skipped, only data_path and data_truthy remain.
        for (const auto& [key, value] : data) {
            if (value.is_none()) continue;
            const char* type = hint_type(value);
            if (type == nullptr) continue;
            std::string name = str(key);
            stable_keys.emplace_back(name);
            field_types.set(Value(name), Value(type));
        }
        if (!stable_keys.empty()) {
            detail::set(hints, "stable_keys", Value(std::move(stable_keys)));
            detail::set(hints, "field_types", Value(std::move(field_types)));
        }
        detail::set(hints, "data_truthy", Value(true));
        return hints;
    }
    if (container.is_list()) {
        // A list container reports only whether it is non-empty.
        detail::set(hints, "data_truthy", Value(!container.as_list().empty()));
        return hints;
    }
    if (container.is_str() || container.is_int() || container.is_float()) {
        // A scalar container reports its own truthiness, so 0 or an empty string gives data_truthy
        // false.
        detail::set(hints, "data_truthy", Value(truthy(container)));
        return hints;
    }
    return Value();
}

// ---- dependency binding -------------------------------------------------------

Value apply_dependency_binding(const Value& request_example, const Value& dependency, const Value& value) {
    // Returns None unless binding_supported and binding_field are truthy, the strategy is
    // "array_singleton" or "scalar", and the location is known. "array_singleton" wraps the value,
    // so 7 becomes [7].
    const Value* supported = dependency.get("binding_supported");
    if (supported == nullptr || !truthy(*supported)) return Value();

    Value field = dependency.get_or_none("binding_field");
    Value strategy = dependency.get_or_none("binding_strategy");
    Value location = dependency.get_or_none("target_location");
    if (!truthy(field)) return Value();

    Value bound;
    if (strategy.is_str() && strategy.as_str() == "array_singleton")
        bound = Value(List{value});
    else if (strategy.is_str() && strategy.as_str() == "scalar")
        bound = value;
    else
        return Value();

    Value params = detail::params_copy(request_example);
    Value body = body_copy(request_example);
    const std::string where = location.is_str() ? location.as_str() : std::string();
    // Query and path-segment targets both go into params, because the example merges path values
    // there.
    if (location.is_str() && (where == "query_param" || where == "path_segment")) {
        params.as_dict_mut().set(field, bound);
    } else if (location.is_str() && where == "body_field") {
        // A missing body becomes a new map, but a body of any other non-map kind makes the binding
        // fail with None.
        if (body.is_none()) body = detail::new_dict();
        if (!body.is_dict()) return Value();
        body.as_dict_mut().set(field, bound);
    } else {
        return Value();
    }
    return detail::test_data(std::move(params), std::move(body));
}

// ---- invalid values -----------------------------------------------------------

std::string invalid_value_for_type(std::string_view param_type) {
    // Only the numeric names listed here, compared case-insensitively, give "abc". Every other
    // type, "String" included, gives an empty string.
    const std::string t = text::lower(param_type);
    if (t == "long" || t == "int" || t == "integer" || t == "double" || t == "float") return "abc";
    return "";
}

std::string invalid_value_for_value(const Value& value) {
    if (value.is_bool()) return "not-a-bool";
    if (value.is_int() || value.is_float()) return "abc";
    const std::string s = str(value);
    // A digit-only string such as "123" is treated as numeric and gets "abc".
    if (!s.empty() && text::isdigit(s)) return "abc";
    return "";
}

// ---- injection ----------------------------------------------------------------

std::optional<FieldPick> build_injection_case(const Value& request_example, const Value& catalog) {
    // Body is checked before params, the opposite of the boundary case. The first string-typed
    // field that has an "attack" payload and appears in either map wins.
    if (!catalog.is_dict()) return std::nullopt;
    for (const auto& [name, entry] : catalog.as_dict()) {
        const Value* type = entry.get("type");
        if (type == nullptr || !contains(string_types(), *type)) continue;
        Value payload = pick_catalog_tier(catalog, name, "attack");
        if (payload.is_none()) continue;

        Value params = detail::params_copy(request_example);
        Value body = body_copy(request_example);
        if (body.is_dict() && body.as_dict().contains(name)) {
            body.as_dict_mut().set(name, payload);
        } else if (params.is_dict() && params.as_dict().contains(name)) {
            params.as_dict_mut().set(name, payload);
        } else {
            continue;
        }
        return FieldPick{str(name), payload, detail::test_data(std::move(params), std::move(body))};
    }
    return std::nullopt;
}

// ---- pagination ---------------------------------------------------------------

std::vector<CaseSpec> build_pagination_cases(const Value& request_example) {
    // Each target gets three cases from its kind's variants, each built on fresh copies of params
    // and body. For example, params {"pageNo": 1, "pageSize": 20} give six cases.
    std::vector<CaseSpec> specs;
    for (const auto& target : iter_pagination_targets(request_example)) {
        const auto& variants = target.kind == "page" ? kPageVariants : kSizeVariants;
        for (const auto& variant : variants) {
            Value params = detail::params_copy(request_example);
            Value body = body_copy(request_example);
            if (target.location == "params") {
                params.as_dict_mut().set(target.field, Value(variant.value));
            } else {
                // A body target whose body is not a map is written into a new map, so the case
                // always carries the field.
                if (!body.is_dict()) body = detail::new_dict();
                body.as_dict_mut().set(target.field, Value(variant.value));
            }
            CaseSpec spec;
            spec.testpoint = "分页字段 `" + str(target.field) + "` 取边界值 " + std::to_string(variant.value) + "（" +
                             variant.label + "）。";
            spec.expectation = kPaginationExpectation;
            // Only page value 0 is marked positive. Every size variant and the other page variants
            // are negative.
            spec.test_type = (target.kind == "page" && variant.value == 0) ? "positive" : "negative";
            spec.case_category = "boundary";
            spec.design_method = "boundary_value";
            spec.priority = "P2";
            spec.test_data = detail::test_data(std::move(params), std::move(body));
            specs.push_back(std::move(spec));
        }
    }
    return specs;
}

}  // namespace zorvat::brennic
