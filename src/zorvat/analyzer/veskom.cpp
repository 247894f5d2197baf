/*
 * Infers field schemas from recorded JSON bodies. infer_field maps one value's kind to a type name
 * with the value as example, and gives a non-empty string a rounded length bound.
 * infer_body_schema applies it to every member of a map body and marks each member required.
 * merge_schemas folds several such schemas: it keeps each field's first schema, sets required from
 * how many samples held the field, and adds enum values drawn from distinct scalar examples. The
 * two response helpers name a body's data type and wrapper from its "data", "code" and "result"
 * members.
 */
#include "zorvat/analyzer/veskom.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zorvat::veskom {

namespace {

// The steps must stay ascending, because round_up_max returns the first step that is at least n
// and so relies on this order to return the smallest one.
constexpr std::array<std::int64_t, 13> kMaxSteps = {10, 20, 30, 50, 64, 100, 128, 200, 255, 500, 1000, 2000, 5000};

// A string that holds the JSON text of an object or array (surrounding white
// space allowed). Text that only looks like JSON is no nested JSON.
bool holds_json_container(const std::string& s) {
    // The first and last characters are checked before parsing, which avoids a parse for most
    // plain strings. A mismatched pair such as "{...]" still passes this check, and the parse
    // decides. A parse error counts as false, so "[1, 2]" is true and "{not json}" is false.
    std::string stripped = text::strip(s);
    if (stripped.empty()) return false;
    char first = stripped.front(), last = stripped.back();
    if ((first != '{' && first != '[') || (last != '}' && last != ']')) return false;
    try {
        Value parsed = json::loads(stripped);
        return parsed.is_dict() || parsed.is_list();
    } catch (const Error&) {
        return false;
    }
}

[[noreturn]] void no_attribute(const Value& v, const char* attr) {
    throw TypeError("'" + type_name(v) + "' object has no attribute '" + attr + "'");
}

}  // namespace

// Examples: n = 24 gives 30, n = 64 gives 64, any n of 10 or less (including 0 or a negative)
// gives 10, and n = 6000 is returned unchanged as 6000.
std::int64_t round_up_max(std::int64_t n) {
    for (std::int64_t step : kMaxSteps)
        if (step >= n) return step;
    return n;
}

Dict infer_field(const Value& value) {
    Dict field;
    switch (value.kind()) {
    case Value::Kind::None:
        field.set("type", "object");
        break;
    case Value::Kind::Bool:
        field.set("type", "boolean");
        field.set("example", value);
        break;
    case Value::Kind::Int:
        field.set("type", "int");
        field.set("example", value);
        break;
    case Value::Kind::Float:
        field.set("type", "double");
        field.set("example", value);
        break;
    case Value::Kind::Str: {
        field.set("type", "string");
        field.set("example", value);
        const std::string& s = value.as_str();
        if (!s.empty()) {
            // The bound is twice the string's size, rounded up to a step. A 5-long string gives 10
            // and then 10; a 40-long string gives 80 and then 100. An empty string gets no max and
            // no max_source.
            field.set("max", round_up_max(2 * static_cast<std::int64_t>(value.size())));
            field.set("max_source", "heuristic");
        }
        if (holds_json_container(s)) field.set("nested_json", true);
        break;
    }
    case Value::Kind::List:
        field.set("type", "array");
        field.set("example", value);
        break;
    case Value::Kind::Dict:
        field.set("type", "object");
        field.set("example", value);
        break;
    default:
        // Kinds JSON does not produce (bytes, tuples, dates) are described by their text.
        field.set("type", "string");
        field.set("example", str(value));
        break;
    }
    return field;
}

std::optional<Dict> infer_body_schema(const Value& body) {
    // A list, scalar or empty map has no schema (None), never a TypeError: real
    // APIs send arrays (docs/DECISIONS.md, A4).
    if (!body.is_dict() || body.as_dict().empty()) return std::nullopt;
    Dict schema;
    schema.reserve(body.as_dict().size());
    for (const auto& [key, val] : body.as_dict()) {
        Dict field = infer_field(val);
        // Every member of a single body is required. merge_schemas lowers this when a field is
        // absent from some samples.
        field.set("required", true);
        schema.set(key, Value(std::move(field)));
    }
    return schema;
}

Value merge_schemas(const List& schemas) {
    if (schemas.empty()) return Value(Dict{});
    // A single sample comes back unchanged: it is not checked to be a map, and its required flags
    // stay as they are.
    if (schemas.size() == 1) return schemas.front();

    struct Seen {
        std::size_t count = 0;
        Dict first;                  // copy of the first field schema met
        std::vector<Value> examples; // distinct, in first-seen order
        Dict example_set;            // the same values as keys, for equality by value
    };
    Dict names;  // name -> position in `seen`, first-seen order
    std::vector<Seen> seen;

    for (const Value& sample : schemas) {
        // This error and the one below for a non-map field schema are TypeErrors with
        // attribute-error wording, and are raised on the first bad sample met.
        if (!sample.is_dict()) no_attribute(sample, "items");
        for (const auto& [name, field] : sample.as_dict()) {
            if (!field.is_dict()) no_attribute(field, "get");
            std::size_t at;
            // names maps a field name to its slot in seen, so the output keeps the order in which
            // fields were first met across all samples.
            if (const Value* pos = names.find(name)) {
                at = static_cast<std::size_t>(pos->as_int());
            } else {
                at = seen.size();
                names.set(name, static_cast<std::int64_t>(at));
                seen.push_back(Seen{});
                seen.back().first = field.as_dict();
            }
            Seen& s = seen[at];
            ++s.count;
            const Value* example = field.as_dict().find("example");
            // Only scalar examples are collected (not None, maps or lists). They are kept distinct
            // by value through example_set, in first-seen order.
            if (example && !example->is_none() && !example->is_dict() && !example->is_list() &&
                !s.example_set.contains(*example)) {
                s.example_set.set(*example, true);
                s.examples.push_back(*example);
            }
        }
    }

    Dict merged;
    merged.reserve(names.size());
    for (const auto& [name, pos] : names) {
        Seen& s = seen[static_cast<std::size_t>(pos.as_int())];
        Dict field = s.first;
        // count grows once per sample holding the field, so a field must appear in every sample to
        // stay required. For example, a field found in 2 of 3 samples gets required false.
        field.set("required", s.count == schemas.size());
        const Value* type = field.find("type");
        // The type is read from the first schema met for the field. Enum values are only set for
        // int or string fields with 2 to 10 distinct examples.
        bool enumerable = type && type->is_str() && (type->as_str() == "int" || type->as_str() == "string");
        if (enumerable && s.examples.size() >= 2 && s.examples.size() <= 10) {
            std::vector<std::pair<std::string, Value>> keyed;
            keyed.reserve(s.examples.size());
            for (const Value& v : s.examples) keyed.emplace_back(str(v), v);
            // Values are sorted by their text form, so ints sort as text: 10 comes before 9. The
            // stable sort keeps first-seen order among equal texts.
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            List values;
            values.reserve(keyed.size());
            for (auto& kv : keyed) values.push_back(std::move(kv.second));
            field.set("enum_values", Value(std::move(values)));
        }
        merged.set(name, Value(std::move(field)));
    }
    return Value(std::move(merged));
}

std::string infer_response_data_type(const Value& response_body) {
    // A non-map or empty body gives "Object". A map without "data" gives "Void", as does a None
    // data value; a map data value falls to the default and gives "Object".
    if (!response_body.is_dict() || response_body.as_dict().empty()) return "Object";
    const Value* data = response_body.as_dict().find("data");
    if (!data) return "Void";
    switch (data->kind()) {
    case Value::Kind::None: return "Void";
    case Value::Kind::Bool: return "Boolean";
    case Value::Kind::Int: return "Long";
    case Value::Kind::Float: return "Double";
    case Value::Kind::Str: return "String";
    case Value::Kind::List: return "List";
    default: return "Object";
    }
}

std::string infer_response_wrapper(const Value& response_body) {
    if (!response_body.is_dict() || response_body.as_dict().empty()) return "Unknown";
    const Dict& body = response_body.as_dict();
    // Wrapper example: {"code": 0, "result": 1} gives "CommonResult", while {"code": 0} alone
    // gives "Unknown".
    if (body.contains("code") && (body.contains("data") || body.contains("result"))) return "CommonResult";
    return "Unknown";
}

}  // namespace zorvat::veskom
