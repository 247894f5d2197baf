// Turns one recorded call into the analysis document of its endpoint: the API
// entry, the upstream calls it depends on, and the designed test-case blueprints.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::brennic {

// ---- records ----------------------------------------------------------------
// Recorded calls, links, documents and cases are Value dicts with the key order
// the document format fixes; the few records the designer passes between rules
// are structs with an explicit Value form.

// What one case rule hands to the designer. `test_data` may be None or empty;
// `case_precondition` and `assertion_hints` are optional (None when unset).
struct CaseSpec {
    std::string testpoint;
    std::string expectation;
    std::string test_type;
    std::string case_category;
    std::string design_method;
    std::string priority;
    Value test_data;
    std::optional<std::string> case_precondition;
    Value assertion_hints;  // None when the rule gives none
};
// The dict form: testpoint ... test_data, then case_precondition and
// assertion_hints only when set.
Value case_spec_to_value(const CaseSpec& spec);

// A field picked by a rule with the value it gets and the test data carrying it
// (the numeric boundary pick, the injection pick).
struct FieldPick {
    std::string field;
    Value value;
    Value test_data;  // {params, body}
};

// What the actor inference found: no actor, one actor, or several (ambiguous).
struct ActorResult {
    bool ambiguous = false;
    Value actor;  // the role, or None
};

// ---- conversion entry ---------------------------------------------------------
struct ConvertOptions {
    std::string db_path;
    std::optional<std::int64_t> session_id;
    std::optional<std::int64_t> target_call_id;
    std::optional<std::string> target_path;
    std::optional<std::string> target_method;
    std::optional<std::string> api_name;
    std::vector<std::int64_t> session_ids;      // none and empty mean the same
    std::optional<std::string> env_yaml_path;   // nullopt: no file is read
};

// The whole conversion: settings, store reads, target choice, document.
// ValueError with the user-facing texts when nothing can be converted.
Value convert_to_analysis_json(const ConvertOptions& options);

// The target among the calls: by id when given, else by exact path (and
// upper-cased method when given). Null when none matches.
const Value* find_target_call(const List& calls, std::optional<std::int64_t> call_id,
                              const std::optional<std::string>& path, const std::optional<std::string>& method);
ActorResult infer_actor(const Value& target, const Dict& call_map);

// Assembles the document; `strategy` None means the defaults.
Value build_json(const Value& target, const List& links, const Dict& call_map, const Value& api_name,
                 const Value& strategy, const Value& auth_accounts);

// ---- API entry parts ----------------------------------------------------------
Value build_params(const Value& call);
Value build_request_headers(const Value& call);
Value build_response(const Value& call);
std::string infer_java_type(const Value& value);
bool looks_like_token_value(std::string_view value);
std::string controller_resource(std::string_view module, std::string_view resource);
// The controller method name; a resource that leaves no name body falls back
// to the word "resource" instead of failing the whole conversion.
std::string controller_method_name(std::string_view method, std::string_view controller_res,
                                   std::string_view action);
// The skip set of request headers (lower-case names), in table order.
const std::vector<std::string>& header_names_to_skip();

// ---- settings from env.yaml ---------------------------------------------------
Value default_test_strategy();  // a fresh copy of the built-in switches
Value load_test_strategy(const std::optional<std::string>& env_yaml_path);
std::vector<std::string> load_auth_accounts(const std::optional<std::string>& env_yaml_path);

// ---- dependencies -------------------------------------------------------------
// Link target fields that can be bound automatically (matched whole, no flags).
inline constexpr std::string_view kSimpleBindingFieldPattern = R"(^(?P<field>[A-Za-z_][A-Za-z0-9_-]*)$)";
inline constexpr std::string_view kArraySingletonFieldPattern = R"(^(?P<field>[A-Za-z_][A-Za-z0-9_-]*)\[0\]$)";
inline constexpr std::string_view kPathSegmentFieldPattern = R"(^path\[(?P<index>\d+)\]$)";

List build_dependencies(const Value& target, const List& links, const Dict& call_map);
Value build_dependency_payload(const Value& source_call, std::string_view source_resource,
                               std::string_view controller_res, std::string_view ref_field,
                               std::string_view source, std::string_view description,
                               const Value& binding);
// (binding link, its descriptor)
std::pair<Value, Value> pick_binding_link(const Value& target_call, const List& group_links);
Value normalize_dependency_binding(const Value& target_call, std::string_view target_location,
                                   std::string_view target_field);
std::optional<std::string> path_param_name_for_segment(const Value& call, std::int64_t segment_index);

// Prior-call inference: the best earlier write call on the same resource and
// record, as a "prior_call" payload; None when nothing qualifies.
Value infer_stateful_dependency(const Value& target, const Dict& call_map);
// The call that inference picks (null when none): it reads only the id, seq,
// method, path and status_code of the other calls.
const Value* find_prior_call(const Value& target, const Dict& call_map);
Value call_path_param_values(const Value& call);
std::vector<std::string> resource_tokens(std::string_view path);
std::int64_t common_suffix_length(const List& left, const List& right);

// ---- case designer ------------------------------------------------------------
struct DesignInput {
    Value target;
    Value body_schema;       // dict or None
    std::string api_name;
    std::string module;
    List dependencies;
    Value api_params;        // dict or None
    Value strategy;          // dict or None (defaults)
    Value api_actor;         // str or None
    Value auth_accounts;     // list of role names or None
    Value sibling_calls;     // list or None
};
List generate_analysis_test_cases(const DesignInput& in);

// Field data catalog: field name -> candidate values from the planning module.
Value build_field_catalog(const Value& api_params, const Value& body_schema);
Value pick_catalog_tier(const Value& catalog, const Value& name, std::string_view tier);

// Numeric boundary and pagination targets.
const std::vector<std::string>& numeric_types();
const std::vector<std::string>& pagination_page_keys();
const std::vector<std::string>& pagination_size_keys();
std::optional<FieldPick> build_boundary_case(const Value& request_example, const Value& catalog);
std::optional<std::string> classify_pagination_field(std::string_view name);
struct PaginationTarget {
    std::string location;  // "params" or "body"
    Value field;           // the key as written in the example
    std::string kind;      // "page" or "size"
};
std::vector<PaginationTarget> iter_pagination_targets(const Value& request_example);

// Lifecycle and cross-role cases.
const std::vector<std::string>& login_path_hints();
bool looks_like_login_path(std::string_view path);
std::optional<CaseSpec> build_repeat_create_case(const Value& target, const Value& request_example);
const Value* find_sibling_delete(const Value& target, const List& sibling_calls);
std::optional<CaseSpec> build_post_delete_access_case(const Value& target, const Value& request_example,
                                                      const List& sibling_calls);
std::vector<CaseSpec> build_cross_role_cases(const Value& request_example, const Value& api_actor,
                                             const Value& auth_accounts);

// ---- case-data builders the designer plugs in (design_extra.cpp) --------------
// Each rule family below lives in its own function so it can be reworked without
// touching the designer; all of them work on copies of the request example.
Value build_request_example(const Value& call);
// (container, data path)
std::pair<Value, std::string> extract_data_container(const Value& response_body);
Value build_assertion_hints(const Value& target);  // None when the call gives no hints
// Test data with the dependency's binding target set to `value`; None when the
// binding cannot be applied.
Value apply_dependency_binding(const Value& request_example, const Value& dependency, const Value& value);
std::string invalid_value_for_type(std::string_view param_type);
std::string invalid_value_for_value(const Value& value);
std::optional<FieldPick> build_injection_case(const Value& request_example, const Value& catalog);
std::vector<CaseSpec> build_pagination_cases(const Value& request_example);
// The declared types the injection rule treats as text, and the keys under
// which the assertion hints look for the business data (in search order).
const std::vector<std::string>& string_types();
const std::vector<std::string>& data_key_candidates();

}  // namespace zorvat::brennic
