// The JSON forms and the case texts (priority, preconditions, steps, expectation).
#include "zorvat/analyzer/plinvo/internal.hpp"

#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/secret_text.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <array>

namespace zorvat::plinvo {

namespace {

constexpr int kMaxDepth = 1000;

bool is_date_key(const Value& k) { return k.is_date() || k.is_datetime(); }

// The text a key has in JSON ("1", "true", "null", a date's ISO text).
std::string key_text(const Value& k) {
    if (k.is_str()) return k.as_str();
    if (is_date_key(k)) return str(k);
    return json::dumps(k);
}

// A copy in which the keys that the writer cannot take become texts: date
// keys always, and under sorting every key of a map whose keys are not all
// texts or all numbers (such keys cannot be ordered together), so the export
// never fails on a catalog's YAML dates or mixed keys (docs/DECISIONS.md, P6).
Value with_text_keys(const Value& v, bool sort, int depth) {
    if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
    if (v.is_list() || v.is_tuple()) {
        List out;
        out.reserve(v.as_list().size());
        for (const Value& item : v.as_list()) out.push_back(with_text_keys(item, sort, depth + 1));
        return Value(std::move(out));
    }
    if (!v.is_dict()) return v;
    const Dict& d = v.as_dict();
    bool mixed = false;
    if (sort && d.size() > 1) {
        std::size_t texts = 0, numbers = 0;
        for (const auto& [k, _] : d) {
            if (k.is_str() || is_date_key(k)) ++texts;
            else if (k.is_number()) ++numbers;
        }
        mixed = texts != d.size() && numbers != d.size();
    }
    Dict out;
    out.reserve(d.size());
    for (const auto& [k, item] : d) {
        Value key = (mixed || is_date_key(k)) ? Value(key_text(k)) : k;
        out.set(std::move(key), with_text_keys(item, sort, depth + 1));
    }
    return Value(std::move(out));
}

std::string dumps_leniently(const Value& v, json::DumpOptions opts) {
    opts.ensure_ascii = false;
    opts.default_str = true;  // dates and timestamps as their text
    try {
        return json::dumps(v, opts);
    } catch (const TypeError&) {
        return json::dumps(with_text_keys(v, opts.sort_keys, 0), opts);
    }
}

constexpr std::array<const char*, 3> kPriorityKeys = {"priority", "Priority", "P"};
constexpr std::array<const char*, 3> kPreconditionKeys = {"precondition", "preconditions", "Preconditions"};

const Value* first_truthy(const Value& map, const auto& keys) {
    for (const char* key : keys) {
        const Value* v = map.get(key);
        if (v && truthy(*v)) return v;
    }
    return nullptr;
}

}  // namespace

std::string one_line_json(const Value& v) {
    json::DumpOptions o;
    o.sort_keys = true;
    return dumps_leniently(v, o);
}

std::string indented_json(const Value& v) {
    json::DumpOptions o;
    o.indent = 2;
    return dumps_leniently(v, o);
}

std::string compact_json(const Value& v) { return dumps_leniently(v, {}); }

namespace detail {

Value shown(const Value& data) { return secrets::masked_data(data); }
std::string shown_text(std::string_view text) { return secrets::mask_text(text); }

Value title_of(const Value& c) {
    const Value& desc = c.at("desc");
    return desc.is_str() ? Value(shown_text(desc.as_str())) : desc;
}

const Value& raw_case_of(const Value& c) {
    static const Value& empty = *new Value(Value::dict());
    const Value* raw = c.get("raw_case");
    return raw && truthy(*raw) && raw->is_dict() ? *raw : empty;
}

std::string auth_label(const Value& c) {
    const Value* v = c.get("requires_auth");
    return v && truthy(*v) ? "auth" : "unauth";
}

std::filesystem::path pure_path(const std::string& p) {
    std::filesystem::path out;
    for (const auto& part : pathtext::to_fs(p)) {
        const auto& native = part.native();
        if (native.empty() || native == std::filesystem::path::string_type(1, '.')) continue;
        out /= part;
    }
    return out;
}

std::filesystem::path parent_of(const std::filesystem::path& p) {
    if (!p.has_relative_path()) return p;
    return p.parent_path();
}

std::string path_text(const std::filesystem::path& p) { return p.empty() ? std::string(".") : pathtext::from_fs(p); }

}  // namespace detail

std::string priority_from_case(const Value& c) {
    if (const Value* v = first_truthy(detail::raw_case_of(c), kPriorityKeys)) return text::upper(str(*v));
    const Value* type = c.get("test_type");
    const std::string t = type ? str(*type) : std::string();
    if (t == "positive" || t == "security") return "P0";
    if (t == "negative") return "P1";
    return "P?";
}

std::string preconditions_from_case(const Value& c) {
    if (const Value* v = first_truthy(detail::raw_case_of(c), kPreconditionKeys)) return detail::shown_text(str(*v));
    const Value* auth = c.get("requires_auth");
    return !auth || truthy(*auth) ? "Authenticated session" : "No authenticated session";
}

std::string steps_from_case(const Value& c) {
    std::string out = "Invoke " + str(c.at("module")) + "/" +
                      str(c.at("suite"));
    // The recorded request values stay in the catalog; the step text shows them masked.
    if (truthy(c.get_or_none("params"))) out += " | params=" + one_line_json(detail::shown(*c.get("params")));
    if (truthy(c.get_or_none("body"))) out += " | body=" + one_line_json(detail::shown(*c.get("body")));
    return out;
}

std::string expected_as_text(const Value& expected) {
    if (!expected.is_dict()) {
        throw arg_type_error("expected", "dict", type_name(expected));
    }
    if (expected.as_dict().empty()) return "";
    return one_line_json(detail::shown(expected));
}

}  // namespace zorvat::plinvo
