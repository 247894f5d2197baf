// The test-case designer: fourteen rule families in a fixed order, each adding
// numbered case blueprints with fixed Chinese texts and the request data to
// send; plus the field data catalog and the boundary and pagination targets.
#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/common.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/base/text.hpp"

#include "zorvat/analyzer/planning.hpp"
#include "zorvat/base/errors.hpp"

#include <algorithm>
#include <string>

namespace zorvat::brennic {

using namespace detail;

// Turns a CaseSpec into a map with seven fixed keys. case_precondition is added only when the
// optional holds a value, even an empty string. assertion_hints is added only when it is not None,
// so a reader can tell an absent key from an empty one.
Value case_spec_to_value(const CaseSpec& s) {
    Value v = make_dict({{"testpoint", Value(s.testpoint)},
                         {"expectation", Value(s.expectation)},
                         {"test_type", Value(s.test_type)},
                         {"case_category", Value(s.case_category)},
                         {"design_method", Value(s.design_method)},
                         {"priority", Value(s.priority)},
                         {"test_data", s.test_data}});
    if (s.case_precondition) set(v, "case_precondition", Value(*s.case_precondition));
    if (!s.assertion_hints.is_none()) set(v, "assertion_hints", s.assertion_hints);
    return v;
}

// ---- field data catalog -------------------------------------------------------------

namespace {

// Returns the entry's "type" only when it is present and truthy. Otherwise it returns the caller's
// fallback, which is "String" for path and query parameters and "string" for body fields.
std::string declared_type(const Value& entry, const char* fallback) {
    const Value* t = entry.get("type");
    if (!t || !truthy(*t)) return fallback;
    return str(*t);
}

// Adds one catalog entry per item of api_params[key]. A missing or falsy list adds nothing, and
// any other non-list value raises TypeError naming its actual type. Each item is keyed by its
// "name" and tagged with the given source.
void catalog_params(Dict& catalog, const Value& api_params, std::string_view key, std::string_view source) {
    const Value* list = api_params.get(key);
    if (!list || !truthy(*list)) return;
    if (!list->is_list()) throw TypeError(std::string(key) + " must be a list, not " + type_name(*list));
    for (const Value& entry : list->as_list()) {
        const Value& name = entry.at("name");
        catalog.set(name, planning::build_field_data_catalog(text(name, "name"), declared_type(entry, "String"),
                                                             source, Value()));
    }
}

}  // namespace

// Catalogs path, then query, then body fields into one map. A name that appears in several sources
// ends up with the entry that was set last. Only body fields pass their schema entry to the
// catalog builder; path and query entries pass None.
Value build_field_catalog(const Value& api_params, const Value& body_schema) {
    Dict catalog;
    catalog_params(catalog, api_params, "path", "path");
    catalog_params(catalog, api_params, "query", "query");
    // A body_schema that is not a map adds no body entries, so the catalog then holds only the
    // path and query parameters.
    if (body_schema.is_dict()) {
        for (const auto& [name, field] : body_schema.as_dict())
            catalog.set(name, planning::build_field_data_catalog(text(name, "name"), declared_type(field, "string"),
                                                                 "body", field));
    }
    return Value(std::move(catalog));
}

// Returns the first non-None candidate in the entry's tier list. It returns None when the name is
// missing, the entry is falsy or not a map, the tier is missing, empty or not a list or tuple, or
// every candidate is None. For example, a tier of [None, 0] yields 0, because only None is
// skipped.
Value pick_catalog_tier(const Value& catalog, const Value& name, std::string_view tier) {
    const Value* entry = catalog.as_dict().find(name);
    if (!entry || !truthy(*entry) || !entry->is_dict()) return Value();
    const Value* candidates = entry->get(tier);
    if (!candidates || !truthy(*candidates) || !(candidates->is_list() || candidates->is_tuple())) return Value();
    for (const Value& c : candidates->as_list())
        if (!c.is_none()) return c;
    return Value();
}

// ---- boundary and pagination targets -------------------------------------------------

const std::vector<std::string>& numeric_types() {
    // Matching is exact and case-sensitive, so a catalog type of "INT" or "Number" does not count
    // as numeric here.
    static const std::vector<std::string>& k =
        *new std::vector<std::string>{"Long", "Integer", "int", "long", "Double", "Float", "double", "float", "number"};
    return k;
}
// These keys are compared after classify_pagination_field lowercases the name and strips '_' and
// '-', which is why they are written in that normalised form.
const std::vector<std::string>& pagination_page_keys() {
    static const std::vector<std::string>& k =
        *new std::vector<std::string>{"pageno", "pagenum", "page", "pageindex", "current", "currentpage"};
    return k;
}
const std::vector<std::string>& pagination_size_keys() {
    static const std::vector<std::string>& k =
        *new std::vector<std::string>{"pagesize", "size", "limit", "perpage", "rows"};
    return k;
}

namespace {
bool contains(const std::vector<std::string>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}
}  // namespace

// Walks the catalog in its own order and stops at the first field that meets three conditions: its
// type is numeric, its "boundary" tier yields a value, and it also appears in the example's params
// or body. A catalog field found in neither map is skipped. The result is the field name, the
// boundary value and test data that has that value put in.
std::optional<FieldPick> build_boundary_case(const Value& request_example, const Value& catalog) {
    for (const auto& [name, entry] : catalog.as_dict()) {
        const Value* type = entry.get("type");
        if (!type || !type->is_str() || !contains(numeric_types(), type->as_str())) continue;
        Value value = pick_catalog_tier(catalog, name, "boundary");
        if (value.is_none()) continue;
        Value params = request_example.at("params");
        Value body = request_example.at("body");
        // Params are checked before body, so a name present in both gets only its params value
        // replaced. The injection builder checks the two maps in the opposite order.
        if (params.is_dict() && params.as_dict().contains(name)) {
            params.as_dict_mut().set(name, value);
        } else if (body.is_dict() && body.as_dict().contains(name)) {
            body.as_dict_mut().set(name, value);
        } else {
            continue;
        }
        return FieldPick{str(name), value, test_data(std::move(params), std::move(body))};
    }
    return std::nullopt;
}

// Normalises the name before an exact lookup. For example, "Page_Size" becomes "pagesize", which
// is classed as "size", and "current-Page" becomes "currentpage", which is classed as "page".
// Partial matches such as "pageSizeMax" yield nothing.
std::optional<std::string> classify_pagination_field(std::string_view name) {
    std::string norm;
    for (char c : text::lower(name))
        if (c != '_' && c != '-') norm += c;
    if (contains(pagination_page_keys(), norm)) return std::string("page");
    if (contains(pagination_size_keys(), norm)) return std::string("size");
    return std::nullopt;
}

// Scans params first and then body, each in map order, and skips non-string keys. A field present
// in both maps is returned twice, once for each location.
std::vector<PaginationTarget> iter_pagination_targets(const Value& request_example) {
    std::vector<PaginationTarget> out;
    auto scan = [&](const Value* map, const char* location) {
        if (!map || !map->is_dict()) return;
        for (const auto& item : map->as_dict()) {
            if (!item.first.is_str()) continue;
            if (auto kind = classify_pagination_field(item.first.as_str()))
                out.push_back({location, item.first, *kind});
        }
    };
    scan(request_example.get("params"), "params");
    scan(request_example.get("body"), "body");
    return out;
}

// ---- the designer ---------------------------------------------------------------------

namespace {

// Collects finished case maps and numbers them "1", "2", … in the order add is called. The order
// of the rule families in generate_analysis_test_cases therefore fixes every id. Module, api name
// and the default precondition come from the constructor.
class CaseList {
public:
    CaseList(const DesignInput& in, std::string precondition)
        : module_(in.module), api_name_(in.api_name), precondition_(std::move(precondition)) {}

    void add(const CaseSpec& s) {
        Dict c;
        c.reserve(12);
        c.set("id", Value(std::to_string(counter_++)));
        c.set("module", Value(module_));
        c.set("apiname", Value(api_name_));
        // A non-empty case precondition overrides the list's default. An absent precondition or an
        // empty string falls back to the default.
        c.set("precondition", Value(s.case_precondition && !s.case_precondition->empty() ? *s.case_precondition
                                                                                          : precondition_));
        c.set("testpoint", Value(s.testpoint));
        c.set("expectation", Value(s.expectation));
        c.set("test_type", Value(s.test_type));
        c.set("case_category", Value(s.case_category));
        c.set("design_method", Value(s.design_method));
        c.set("priority", Value(s.priority));
        // Falsy test data is replaced with test data built from an empty params map and a None
        // body, so every case carries a test_data key.
        c.set("test_data", truthy(s.test_data) ? s.test_data : test_data(new_dict(), Value()));
        // Hints that are None or an empty map are dropped, so only cases with real hints get the
        // key.
        if (truthy(s.assertion_hints)) c.set("assertion_hints", s.assertion_hints);
        cases_.push_back(Value(std::move(c)));
    }

    void add(std::string testpoint, std::string expectation, const char* test_type, const char* category,
             const char* method, const char* priority, Value data,
             std::optional<std::string> precondition = std::nullopt, Value hints = Value()) {
        add(CaseSpec{std::move(testpoint), std::move(expectation), test_type, category, method, priority,
                     std::move(data), std::move(precondition), std::move(hints)});
    }

    // Moves the collected list out. Call it once, after the last add.
    List take() { return std::move(cases_); }

private:
    std::string module_, api_name_, precondition_;
    std::int64_t counter_ = 1;
    List cases_;
};

// Every rule is on unless it is switched off explicitly. A missing, falsy or non-map group, or a
// missing name inside it, counts as on. For example, {"auth": {"invalid_token": false}} turns off
// only rule 9, and {"auth": {}} leaves all the auth rules on.
bool switch_on(const Value& strategy, const char* group, const char* name) {
    const Value* g = strategy.get(group);
    if (!g || !truthy(*g) || !g->is_dict()) return true;
    const Value* v = g->get(name);
    return !v || truthy(*v);
}

// The recorded request body as the rules start from it: an empty map when absent.
Value recorded_body(const Value& target) {
    const Value* b = target.get("request_body");
    if (!b || !truthy(*b)) return new_dict();
    return *b;
}


}  // namespace

// Builds the request example, the field catalog and the assertion hints once, then runs the
// fourteen rule families in a fixed order. Rules 1 and 8 always add a case. The others depend on
// the request data, on strategy switches, or on both. A None strategy means the default strategy.
List generate_analysis_test_cases(const DesignInput& in) {
    Value strategy = in.strategy.is_none() ? default_test_strategy() : in.strategy;
    // The default precondition depends only on whether any dependencies were given.
    CaseList cases(in, in.dependencies.empty() ? "无额外前置" : "已准备依赖 fixture");
    Value example = build_request_example(in.target);
    Value api_params = truthy(in.api_params) ? in.api_params : new_dict();
    Value catalog = build_field_catalog(api_params, in.body_schema);
    // These hints are attached only to the happy case. That case is P0 when dependencies exist and
    // P1 otherwise.
    Value hints = build_assertion_hints(in.target);
    const Value& example_body = example.at("body");

    // 1. Happy case.
    cases.add("使用录制到的合法请求数据调用接口。", "HTTP 200 且响应业务码等于配置的成功值；响应体结构匹配录制基线。",
              "positive", "happy", "scenario", in.dependencies.empty() ? "P1" : "P0", example, std::nullopt,
              hints);

    // 2 and 3. Missing required fields.
    List required;
    // Required fields are collected in schema order, and only the first two are used.
    if (in.body_schema.is_dict()) {
        for (const auto& [name, field] : in.body_schema.as_dict()) {
            const Value* r = field.get("required");
            if (r && truthy(*r)) required.push_back(name);
        }
    }
    if (!required.empty()) {
        std::string field = str(required[0]);
        // The field is removed from the recorded request body, not from the example body. When no
        // body was recorded, the erase acts on an empty map and the case is sent with an empty
        // body.
        Value body = recorded_body(in.target);
        if (body.is_dict()) body.as_dict_mut().erase(required[0]);
        cases.add("提交请求时缺失必填字段 `" + field + "`。", "响应返回字段 `" + field + "` 的校验错误；业务码不等于成功值。",
                  "negative", "negative", "decision_table", "P1", test_data(params_copy(example), body));
    }
    // The second case keeps the first required field and drops only the second, so both
    // missing-field cases differ in which field is gone.
    if (required.size() >= 2) {
        Value body = recorded_body(in.target);
        if (body.is_dict()) {
            std::string keep = str(required[0]);
            std::string drop = str(required[1]);
            body.as_dict_mut().erase(required[1]);
            cases.add("决策表组合：保留 `" + keep + "`，删除必填字段 `" + drop + "`。",
                      "响应返回字段 `" + drop + "` 的校验错误；业务码不等于成功值。", "negative", "negative",
                      "decision_table", "P1", test_data(params_copy(example), body));
        }
    }

    // 4 and 5. Invalid path parameter, else invalid query parameter.
    auto path_params = trevane::extract_path_params(text(in.target.at("path"), "path"));
    // Only the first path parameter is used, and query parameters are tried only when the path has
    // none. The invalid value comes from the catalog's "invalid" tier, else from the declared
    // type. For example, a type of "Long" gives "abc", while the default "String" gives an empty
    // string.
    if (!path_params.empty()) {
        const auto& p = path_params.front();
        Value value = pick_catalog_tier(catalog, Value(p.name), "invalid");
        if (value.is_none()) value = Value(invalid_value_for_type(p.type.empty() ? "String" : p.type));
        Value params = params_copy(example);
        // The path value is overwritten inside params because the request example merges path
        // parameter values into its params map.
        params.as_dict_mut().set(Value(p.name), value);
        cases.add("使用非法路径参数 `" + p.name + "` = " + repr(value) + " 调用接口。",
                  "返回 HTTP 400/404 或非成功业务码，指示 `" + p.name + "` 无效；响应不得命中成功契约。", "negative",
                  "negative", "boundary_value", "P1", test_data(params, example_body));
    } else if (const Value* qp = in.target.get("query_params"); qp && qp->is_dict() && !qp->as_dict().empty()) {
        // Only the first recorded query parameter in map order is used. Its fallback invalid value
        // comes from the recorded value: 5 gives "abc", "42" gives "abc" and true gives
        // "not-a-bool".
        const auto& [key, recorded] = *qp->as_dict().begin();
        Value value = pick_catalog_tier(catalog, key, "invalid");
        if (value.is_none()) value = Value(invalid_value_for_value(recorded));
        Value params = params_copy(example);
        params.as_dict_mut().set(key, value);
        std::string name = str(key);
        cases.add("使用非法查询参数 `" + name + "` = " + repr(value) + " 调用接口。",
                  "响应返回字段 `" + name + "` 的校验错误；业务码不等于成功值。", "negative", "negative",
                  "equivalence_partitioning", "P1", test_data(params, example_body));
    }

    // 6. Numeric boundary.
    if (switch_on(strategy, "validation", "boundary_numeric")) {
        // This adds no case when no numeric field in the catalog both has a boundary value and
        // appears in the request.
        if (auto pick = build_boundary_case(example, catalog)) {
            cases.add("数值字段 `" + pick->field + "` 取边界值 " + repr(pick->value) + "。",
                      "响应要么接受该边界值并返回成功业务码，要么返回确定性的校验错误码；请断言该边界上观测到的具体响应码。",
                      "positive", "boundary", "boundary_value", "P2", pick->test_data);
        }
    }

    // 7. Injection.
    if (switch_on(strategy, "validation", "injection_string")) {
        // The injection case is added only when a string-typed field has an "attack" payload and
        // is present in the body or params.
        if (auto pick = build_injection_case(example, catalog)) {
            cases.add("向字符串字段 `" + pick->field + "` 注入攻击载荷 " + repr(pick->value) + "。",
                      "服务端拒绝或清洗该载荷；响应不得原样回显、不得执行内嵌脚本，业务码不得等于成功值。", "negative",
                      "security", "error_guessing", "P0", pick->test_data);
        }
    }

    // 8. Unauthenticated call.
    cases.add("不携带已认证会话调用接口。", "返回 HTTP 401/403 或非成功业务码，指示未认证；响应不得泄露资源数据。",
              "negative", "security", "error_guessing", "P0", example, std::string("无已认证会话"));

    // 9. Invalid token.
    if (switch_on(strategy, "auth", "invalid_token")) {
        // The test data is the unchanged example. The token swap is carried only as text in the
        // case's precondition.
        cases.add("使用无效或过期的 token 调用接口。", "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据。",
                  "negative", "security", "error_guessing", "P0", example,
                  std::string("持有无效或过期的 token；将 Authorization 头部替换为 \"Bearer __INVALID_TOKEN__\""));
    }

    // 10. Pagination boundaries.
    if (switch_on(strategy, "lifecycle", "pagination_boundary"))
        for (const CaseSpec& s : build_pagination_cases(example)) cases.add(s);

    // 11. Cross-role.
    if (switch_on(strategy, "auth", "cross_role"))
        for (const CaseSpec& s : build_cross_role_cases(example, in.api_actor, in.auth_accounts)) cases.add(s);

    // 12. Repeated create.
    if (switch_on(strategy, "lifecycle", "repeat_create"))
        if (auto s = build_repeat_create_case(in.target, example)) cases.add(*s);

    // 13. Access after delete.
    if (switch_on(strategy, "lifecycle", "post_delete_access")) {
        // A static empty list, so the reference below stays valid for the whole call when no
        // sibling calls were given.
        static const List& kNoCalls = *new List();
        // Sibling calls are used only when they form a non-empty list.
        const List& siblings =
            in.sibling_calls.is_list() && truthy(in.sibling_calls) ? in.sibling_calls.as_list() : kNoCalls;
        // A session, when present, answers the lookup. Only without one is the sibling list
        // searched. The lookup is handed to the builder as a callable rather than done here.
        auto find_sibling = [&]() -> const Value* {
            if (in.session) return in.session->sibling_delete(in.target);
            return find_sibling_delete(in.target, siblings);
        };
        if (auto s = build_post_delete_access_case(in.target, example, find_sibling)) cases.add(*s);
    }

    // 14. Missing upstream dependency.
    const Value* dep = nullptr;
    // Picks the first dependency whose source equals "param_link" or whose binding_supported is
    // truthy, and ignores any later ones.
    for (const Value& d : in.dependencies) {
        const Value* source = d.get("source");
        const Value* supported = d.get("binding_supported");
        if ((source && py_equal(*source, Value("param_link"))) || (supported && truthy(*supported))) {
            dep = &d;
            break;
        }
    }
    if (dep) {
        std::string label = str(dep->at("method"));
        label.push_back(' ');
        label.append(str(dep->at("path")));
        // Binds 999999999 into the dependency's target field. This returns None unless
        // binding_supported is truthy and the field, strategy and location are all usable, so a
        // "param_link" dependency without binding support always takes the fallback below.
        Value data = apply_dependency_binding(example, *dep, Value(999999999));
        if (data.is_none()) {
            Value params = params_copy(example);
            // The fallback overwrites the first params entry in map order. When params is empty,
            // the example's params are sent unchanged.
            if (!params.as_dict().empty()) params.as_dict_mut().value_at(0) = Value(999999999);
            data = test_data(params, example_body);
        }
        cases.add("未执行上游依赖 `" + label + "` 就调用接口（无前置状态）。",
                  "返回 HTTP 404 或指示资源不存在的业务错误码；响应不得命中成功契约。", "negative", "negative",
                  "state_transition", "P1", data, std::string("未创建上游依赖"));
    }
    // Case ids run from "1" in the order the rules above added them.
    return cases.take();
}

}  // namespace zorvat::brennic
