#include "zorvat/analyzer/planning.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace zorvat::planning {

namespace {

enum class Kind { Integer, Decimal, Boolean, String, Array, Object, Other };

Kind kind_of(std::string_view declared_type) {
    std::string t = text::lower(declared_type);
    if (t == "long" || t == "integer" || t == "int" || t == "short" || t == "byte" || t == "biginteger")
        return Kind::Integer;
    if (t == "double" || t == "float" || t == "number" || t == "bigdecimal" || t == "decimal") return Kind::Decimal;
    if (t == "boolean" || t == "bool") return Kind::Boolean;
    if (t == "string" || t == "str" || t == "char" || t == "character") return Kind::String;
    if (t == "array" || t == "list") return Kind::Array;
    if (t == "object" || t == "map") return Kind::Object;
    return Kind::Other;
}

// A positive integer bound from the schema (`max`), if any.
std::optional<std::int64_t> schema_max(const Value& schema) {
    const Value* m = schema.get("max");
    if (!m || !m->is_int() || m->is_big_int()) return std::nullopt;
    std::int64_t v = m->as_int();
    if (v <= 0 || v > 100000) return std::nullopt;  // a longer text is no useful test value
    return v;
}

const List* schema_enum(const Value& schema) {
    const Value* e = schema.get("enum_values");
    return e && e->is_list() && !e->as_list().empty() ? &e->as_list() : nullptr;
}

Value repeated(std::int64_t n) { return Value(std::string(static_cast<std::size_t>(n), 'a')); }

}  // namespace

Value build_field_data_catalog(std::string_view /*name*/, std::string_view declared_type, std::string_view source,
                               const Value& schema) {
    List invalid, boundary, attack;
    const bool in_path = source == "path";
    const List* enums = schema_enum(schema);
    switch (kind_of(declared_type)) {
        case Kind::Integer: {
            if (enums) {
                // One past the largest allowed value is outside the enumeration.
                std::optional<std::int64_t> top;
                for (const Value& e : *enums)
                    if (e.is_int() && !e.is_big_int() && (!top || e.as_int() > *top)) top = e.as_int();
                if (top && *top < INT64_MAX) invalid.emplace_back(*top + 1);
            }
            invalid.emplace_back("abc");
            invalid.emplace_back("1.5");
            if (!in_path) invalid.emplace_back("");
            // Ids start at 1; then sign, the 32-bit edge and the 64-bit edge.
            boundary = {Value(0), Value(-1), Value(2147483647), Value(2147483648LL), Value(INT64_MAX)};
            attack = {Value("1 OR 1=1"), Value("1; DROP TABLE t--")};
            break;
        }
        case Kind::Decimal:
            invalid = {Value("abc"), Value("NaN")};
            boundary = {Value(0.0), Value(-0.01), Value(999999999.99)};
            attack = {Value("1 OR 1=1")};
            break;
        case Kind::Boolean:
            invalid = {Value("not-a-bool"), Value(2)};
            break;
        case Kind::String: {
            if (enums) invalid.emplace_back("__NOT_IN_ENUM__");
            std::optional<std::int64_t> max = schema_max(schema);
            if (max) invalid.push_back(repeated(*max + 1));
            const Value* nested = schema.get("nested_json");
            if (nested && truthy(*nested)) invalid.emplace_back("{not json");
            invalid.emplace_back(in_path ? "not-a-valid-id" : "");
            if (max) boundary = {repeated(*max), repeated(*max + 1), Value("")};
            else boundary = {Value(""), repeated(256)};
            const Value sql("' OR '1'='1");
            const Value xss("<script>alert(1)</script>");
            const Value traversal("../../../../etc/passwd");
            const Value tmpl("{{7*7}}${7*7}");
            attack = in_path ? List{traversal, sql, xss, tmpl} : List{sql, xss, traversal, tmpl};
            break;
        }
        case Kind::Array:
            invalid = {Value("not-an-array")};
            boundary = {Value::list()};
            break;
        case Kind::Object:
            invalid = {Value("not-an-object")};
            boundary = {Value(Dict{})};
            break;
        case Kind::Other:
            break;
    }
    Dict entry;
    entry.set("type", Value(declared_type));
    entry.set("invalid", Value(std::move(invalid)));
    entry.set("boundary", Value(std::move(boundary)));
    entry.set("attack", Value(std::move(attack)));
    return Value(std::move(entry));
}

// ---- plan side file -------------------------------------------------------------------

namespace {

struct Row {
    std::string file, endpoint;
    std::int64_t cases = 0, dependencies = 0;
    std::map<std::string, std::int64_t> by_category;
};

std::optional<Row> read_document(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Value doc;
    try {
        doc = json::loads(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Value* meta = doc.get("_meta");
    const Value* apis = doc.get("apis");
    const Value* cases = doc.get("test_cases");
    if (!meta || !meta->is_dict() || !apis || !apis->is_list() || apis->as_list().empty() || !cases ||
        !cases->is_list())
        return std::nullopt;
    const Value& api = apis->as_list().front();
    Row row;
    row.file = pathtext::from_fs(file.filename());
    const Value* method = api.get("method");
    const Value* path = api.get("path");
    row.endpoint = (method ? str(*method) : std::string("?")) + " " + (path ? str(*path) : std::string("?"));
    row.cases = static_cast<std::int64_t>(cases->as_list().size());
    for (const Value& c : cases->as_list()) {
        const Value* cat = c.get("case_category");
        if (cat && cat->is_str()) ++row.by_category[cat->as_str()];
    }
    if (const Value* deps = api.get("dependencies"); deps && deps->is_list())
        row.dependencies = static_cast<std::int64_t>(deps->as_list().size());
    return row;
}

std::string cell(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

}  // namespace

std::filesystem::path write_plan_sidecars(const std::filesystem::path& output_dir) {
    std::vector<Row> rows;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
        if (auto row = read_document(p)) rows.push_back(std::move(*row));
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.file < b.file; });

    static const char* kCategories[] = {"happy", "negative", "boundary", "security"};
    std::string out =
        "# Test plan\n\n"
        "Analysis documents in this folder and the test cases designed for each endpoint.\n"
        "Rewritten by `zorvat analyze convert` after every document it writes; do not edit.\n\n"
        "| document | endpoint | cases | happy | negative | boundary | security | dependencies |\n"
        "|---|---|---|---|---|---|---|---|\n";
    std::int64_t total = 0;
    for (const Row& r : rows) {
        out += fmt::format("| {} | {} | {}", cell(r.file), cell(r.endpoint), r.cases);
        for (const char* c : kCategories) {
            auto it = r.by_category.find(c);
            out += fmt::format(" | {}", it == r.by_category.end() ? 0 : it->second);
        }
        out += fmt::format(" | {} |\n", r.dependencies);
        total += r.cases;
    }
    out += fmt::format("\n{} documents, {} cases.\n", rows.size(), total);

    std::filesystem::path target = output_dir / kPlanFileName;
    zorvat::fs::write_text_atomic(target, out);
    return target;
}

}  // namespace zorvat::planning
