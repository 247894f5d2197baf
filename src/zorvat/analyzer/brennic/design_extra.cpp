// Case-data builders the designer plugs in: the request example every case
// starts from, the happy case's assertion hints, the binding of an upstream
// value, invalid values, the injection pick and the pagination cases.
#include "zorvat/analyzer/brennic/brennic.hpp"
#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/base/text.hpp"

#include <string>

namespace zorvat::brennic {

using namespace detail;

Value build_request_example(const Value& call) {
    const Value* query = call.get("query_params");
    Value params = query && truthy(*query) ? *query : new_dict();
    Value path_values = call_path_param_values(call);
    if (!path_values.as_dict().empty()) {
        if (!params.is_dict()) params = new_dict();
        for (const auto& [name, value] : path_values.as_dict()) params.as_dict_mut().set(name, value);
    }
    return test_data(params, get(call, "request_body"));
}

std::pair<Value, std::string> extract_data_container(const Value& response_body) {
    if (!response_body.is_dict()) return {response_body, ""};
    for (const char* key : {"data", "result", "payload", "content"}) {
        const Value* v = response_body.get(key);
        if (v && v->is_dict()) return {*v, key};
    }
    return {response_body, ""};
}

namespace {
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
}  // namespace

Value build_assertion_hints(const Value& target) {
    std::int64_t status = lenient_int(target.get("status_code"));
    if (status < 200 || status >= 300) return Value();
    auto [container, data_path] = extract_data_container(get(target, "response_body"));
    Value hints = make_dict({{"data_path", Value(data_path)}});
    if (container.is_dict() && !container.as_dict().empty()) {
        List keys;
        Dict types;
        for (const auto& [k, v] : container.as_dict()) {
            if (v.is_none()) continue;
            if (const char* t = hint_type(v)) {
                std::string key = k.is_str() ? k.as_str() : str(k);
                keys.emplace_back(key);
                types.set(Value(key), Value(t));
            }
        }
        if (!keys.empty()) {
            set(hints, "stable_keys", Value(std::move(keys)));
            set(hints, "field_types", Value(std::move(types)));
        }
        set(hints, "data_truthy", Value(true));
        return hints;
    }
    if (container.is_list()) {
        set(hints, "data_truthy", Value(!container.as_list().empty()));
        return hints;
    }
    if (container.is_str() || container.is_int() || container.is_float()) {
        set(hints, "data_truthy", Value(truthy(container)));
        return hints;
    }
    return Value();
}

Value apply_dependency_binding(const Value& request_example, const Value& dependency, const Value& value) {
    const Value* supported = dependency.get("binding_supported");
    if (!supported || !truthy(*supported)) return Value();
    Value field = get(dependency, "binding_field");
    Value strategy = get(dependency, "binding_strategy");
    Value location = get(dependency, "target_location");
    if (!truthy(field)) return Value();
    Value bound;
    if (py_equal(strategy, Value("scalar"))) bound = value;
    else if (py_equal(strategy, Value("array_singleton"))) bound = Value(List{value});
    else return Value();
    Value params = params_copy(request_example);
    Value body = get(request_example, "body");
    if (py_equal(location, Value("query_param")) || py_equal(location, Value("path_segment"))) {
        params.as_dict_mut().set(field, bound);
    } else if (py_equal(location, Value("body_field"))) {
        if (body.is_none()) body = new_dict();
        if (!body.is_dict()) return Value();
        body.as_dict_mut().set(field, bound);
    } else {
        return Value();
    }
    return test_data(params, body);
}

std::string invalid_value_for_type(std::string_view param_type) {
    std::string t = lower(param_type);
    if (t == "long" || t == "int" || t == "integer" || t == "double" || t == "float") return "abc";
    return "";
}

std::string invalid_value_for_value(const Value& value) {
    if (value.is_bool()) return "not-a-bool";
    if (value.is_int() || value.is_float()) return "abc";
    std::string t = str(value);
    if (!t.empty() && text::isdigit(t)) return "abc";
    return "";
}

std::optional<FieldPick> build_injection_case(const Value& request_example, const Value& catalog) {
    for (const auto& [name, entry] : catalog.as_dict()) {
        const Value* type = entry.get("type");
        if (!type || !type->is_str()) continue;
        const std::string& t = type->as_str();
        if (t != "String" && t != "string" && t != "str") continue;
        Value payload = pick_catalog_tier(catalog, name, "attack");
        if (payload.is_none()) continue;
        Value params = get(request_example, "params");
        Value body = get(request_example, "body");
        if (body.is_dict() && body.as_dict().contains(name)) {
            body.as_dict_mut().set(name, payload);
        } else if (params.is_dict() && params.as_dict().contains(name)) {
            params.as_dict_mut().set(name, payload);
        } else {
            continue;
        }
        return FieldPick{name.is_str() ? name.as_str() : str(name), payload, test_data(params, body)};
    }
    return std::nullopt;
}

std::vector<CaseSpec> build_pagination_cases(const Value& request_example) {
    struct Variant {
        int value;
        const char* label;
    };
    static const Variant kPage[] = {{0, "页码取 0（小于最小合法值）"}, {-1, "页码取负数"}, {999999, "页码远超末页"}};
    static const Variant kSize[] = {{0, "页长取 0"}, {-1, "页长取负数"}, {10000, "页长过大（疑似拒绝服务边界）"}};
    std::vector<CaseSpec> out;
    for (const PaginationTarget& t : iter_pagination_targets(request_example)) {
        bool page = t.kind == "page";
        for (const Variant& v : page ? kPage : kSize) {
            Value params = params_copy(request_example);
            Value body = get(request_example, "body");
            if (t.location == "params") {
                params.as_dict_mut().set(t.field, Value(v.value));
            } else {
                if (!body.is_dict()) body = new_dict();
                body.as_dict_mut().set(t.field, Value(v.value));
            }
            std::string field = t.field.is_str() ? t.field.as_str() : str(t.field);
            out.push_back(CaseSpec{
                "分页字段 `" + field + "` 取边界值 " + std::to_string(v.value) + "（" + v.label + "）。",
                "响应要么返回 HTTP 200 且 data 数组为空 / 业务码为成功值，要么返回 HTTP 400 或明确的参数校验错误码；请按业务约定收紧具体期望。",
                page && v.value == 0 ? "positive" : "negative",
                "boundary",
                "boundary_value",
                "P2",
                test_data(params, body),
                std::nullopt,
                Value()});
        }
    }
    return out;
}

}  // namespace zorvat::brennic
