/*
 * Flattens parsed JSON-like values into path/value leaves and decides which values are too common
 * to count as evidence. walk recurses through dicts and lists, building dotted keys and [i]
 * indexes. `depth` limits how many container levels are opened, while `level` counts the real
 * recursion up to kMaxNesting. leaf_name reads the field name back out of such a path.
 */
#include "zorvat/common/rundell.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

namespace zorvat::rundell {

namespace {

bool is_container(const Value& v) { return v.is_dict() || v.is_list(); }

void walk(const Value& obj, const Value& prefix, std::int64_t depth, std::int64_t level, std::vector<Leaf>& out) {
    // With max_depth 1, {"a": 1, "b": {"c": 2}} yields only ("a", 1). The inner dict is walked
    // with depth 0 and dropped without producing any leaf.
    if (depth <= 0) return;
    if (level > kMaxNesting) throw RuntimeError("maximum recursion depth exceeded while flattening a value");
    auto child = [&](const Value& path, const Value& v) {
        if (is_container(v)) walk(v, path, depth - 1, level + 1, out);
        else out.push_back({path, v});
    };
    if (obj.is_dict()) {
        // With an empty prefix, a top-level key becomes the path as it is, even if it is not text.
        // Below that level, keys join as "prefix.key".
        bool has_prefix = truthy(prefix);
        for (const auto& [key, value] : obj.as_dict())
            child(has_prefix ? Value(str(prefix) + "." + str(key)) : key, value);
    } else if (obj.is_list()) {
        const List& items = obj.as_list();
        std::string base = str(prefix);
        for (std::size_t i = 0; i < items.size(); ++i)
            child(Value(base + "[" + std::to_string(i) + "]"), items[i]);
    } else if (truthy(prefix)) {
        out.push_back({prefix, obj});
    }
}

}  // namespace

std::vector<Leaf> flatten_json(const Value& obj, const Value& prefix, std::int64_t max_depth) {
    std::vector<Leaf> out;
    walk(obj, prefix, max_depth, 0, out);
    return out;
}

const List& trivial_values() {
    static const List& v = *new List{Value(0),         Value(1),    Value(-1),      Value(true),    Value(false),
                                     Value(),          Value(""),   Value("true"),  Value("false"), Value("null"),
                                     Value("success"), Value("ok"), Value("error"), Value("0"),     Value("1")};
    return v;
}

bool is_trivial(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::None:
        case Value::Kind::Bool:
            return true;
        case Value::Kind::Int:
            if (value.is_big_int()) return false;
            return value.as_int() >= -1 && value.as_int() <= 1;
        case Value::Kind::Float: {
            double d = value.as_float();
            return d == 0.0 || d == 1.0 || d == -1.0;
        }
        case Value::Kind::Str: {
            const std::string& s = value.as_str();
            for (const Value& m : trivial_values())
                if (m.is_str() && m.as_str() == s) return true;
            // Apart from the listed words, any text shorter than two by text::length is trivial:
            // "x" is trivial, "ok" is trivial through the list, and "no" is not.
            return text::length(s) < 2;
        }
        default:
            // Bytes, tuples and dates equal no member; lists and dicts cannot be looked up.
            return false;
    }
}

std::string leaf_name(std::string_view json_path) {
    std::vector<std::string> parts = text::split(json_path, ".");
    // Returns the last dotted part that has a name before any "[": "data.items[0].name" gives
    // "name" and "data.items[0]" gives "items". A path made only of indexes, such as "[0][1]", is
    // returned whole.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        std::string_view head = std::string_view(*it).substr(0, it->find('['));
        if (!head.empty()) return std::string(head);
    }
    return std::string(json_path);
}

}  // namespace zorvat::rundell
