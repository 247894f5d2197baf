// What the conversion's source files share, and the pieces the module's binding
// exposes to tests (its _name functions). Only brennic's own files include it.
#pragma once

#include "zorvat/analyzer/brennic/brennic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::brennic {

// The target among the calls: by id when given, else by exact path (and
// upper-cased method when given). Null when none matches.
const Value* find_target_call(const List& calls, std::optional<std::int64_t> call_id,
                              const std::optional<std::string>& path, const std::optional<std::string>& method);
ActorResult infer_actor(const Value& target, const Dict& call_map);

// A call with no path, or an empty one, is the endpoint "/" (as the store reads
// a missing path); the call itself when its path is already a non-empty text.
Value with_root_path(const Value& call);
// The endpoint a call belongs to: its upper-cased method and its path template.
// Calls without a method text belong to no endpoint (nullopt).
std::optional<std::pair<std::string, std::string>> endpoint_of_call(const Value& call);

// How env.yaml's response_contract recognises business success (a code at a
// dotted path that must equal a value); nullopt when it says nothing beyond
// the HTTP status.
struct BusinessSuccess {
    std::string code_path;
    Value success_value;
};
std::optional<BusinessSuccess> load_business_success(const std::optional<std::string>& env_yaml_path);
// Why a recorded call did not succeed ("HTTP 401", "code=1002 (success is 0)"),
// or nullopt when it did: a 2xx status and, where the contract says so, the
// business success value.
std::optional<std::string> call_failure(const Value& call, const std::optional<BusinessSuccess>& business);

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
