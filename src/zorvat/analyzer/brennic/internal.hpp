// What the conversion's source files share, and the pieces the module's binding
// exposes to tests (its _name functions). Only brennic's own files include it.
#pragma once

#include "zorvat/analyzer/brennic/brennic.hpp"

#include <cstdint>
#include <functional>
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

// ---- the other calls of the session -------------------------------------------
// What the document reads of the session beyond its target: a call by id, and
// three searches over every call. A helper's own call map is scanned
// (ScannedCalls); a conversion asks the kept session's indexes, which give the
// same answers (KeptCalls, session_index.hpp).
class SessionCalls {
public:
    virtual ~SessionCalls() = default;
    // The call of that id (its full row where one was read), or null.
    virtual const Value* find(const Value& id) const = 0;
    virtual ActorResult actor(const Value& target) const = 0;
    virtual const Value* prior_call(const Value& target) const = 0;     // find_prior_call
    virtual const Value* sibling_delete(const Value& target) const = 0; // find_sibling_delete of the others
};

class ScannedCalls final : public SessionCalls {
public:
    explicit ScannedCalls(const Dict& call_map) : map_(call_map) {}
    const Value* find(const Value& id) const override { return map_.find(id); }
    ActorResult actor(const Value& target) const override { return infer_actor(target, map_); }
    const Value* prior_call(const Value& target) const override { return find_prior_call(target, map_); }
    const Value* sibling_delete(const Value& target) const override;

private:
    const Dict& map_;
};

// The searches one call at a time, in call-map order, so that a scan and the
// indexes run the very same steps on the calls they look at.

// How an index files a call for a search, from the search's steps that do
// not depend on the target: passed over for every target, looked at for every
// target (one of those steps may throw on it), or looked at for the targets
// that ask for one of its keys.
enum class Candidacy { never, always, by_key };

// find_prior_call: the best earlier write call sharing resource and record.
class PriorCallSearch {
public:
    explicit PriorCallSearch(const Value& target);  // errors of a target it cannot read
    // Weighs `call`; true when it is the best so far. Throws where the scan would.
    bool consider(const Value& call);
    // By key: the call's path is a text, and its keys are its segment texts.
    static Candidacy candidacy(const Value& call);
    // False for a call consider() passes over without weighing it or throwing (by its
    // candidacy, its seq, or no segment text shared), whatever else the session holds.
    bool may_take(const Value& call) const;
    const Value* best() const { return best_; }
    // A call can qualify only if one of its path segments, braces taken off,
    // is one of these texts (the target's path-parameter values).
    const std::vector<std::string>& shared_texts() const { return texts_; }

private:
    std::int64_t seq_ = 0;
    std::string method_;
    std::vector<std::string> tokens_;
    Value values_;
    std::vector<std::string> texts_;
    std::optional<std::pair<std::string, std::string>> endpoint_;
    const Value* best_ = nullptr;
    std::int64_t best_score_ = 0;
};
// The segment texts PriorCallSearch compares, in path order: the path's
// non-empty "/"-separated pieces, each without the braces of a "{...}" placeholder.
template <class F>
void for_each_segment_text(std::string_view path, F&& f) {
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(start, slash - start);
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') seg = seg.substr(1, seg.size() - 2);
        if (slash > start && f(seg)) return;  // f returns true to stop
        start = slash + 1;
    }
}

// find_sibling_delete: a DELETE call of the target's module and resource.
class SiblingDeleteSearch {
public:
    explicit SiblingDeleteSearch(const Value& target);
    bool matches(const Value& call) const;  // throws where the scan would
    const std::string& module() const { return module_; }
    const std::string& resource() const { return resource_; }

private:
    std::string module_, resource_;
};
// What SiblingDeleteSearch compares of a call: whether it is a DELETE, and
// (module, resource) of its path; the path may throw as in the scan.
bool is_delete_call(const Value& call);
std::pair<std::string, std::string> delete_call_resource(const Value& call);

// infer_actor's tally of one endpoint's calls: the first true actor, and
// whether another one, not equal to it, came too.
class ActorTally {
public:
    void add(const Value& actor);
    bool ambiguous() const { return ambiguous_; }
    ActorResult result() const;

private:
    std::optional<Value> first_;
    bool ambiguous_ = false;
};
// The path as infer_actor compares it: a missing, None or empty path is "/".
Value actor_path_key(const Value& call);

// Assembles the document; `strategy` None means the defaults.
Value build_json(const Value& target, const List& links, const Dict& call_map, const Value& api_name,
                 const Value& strategy, const Value& auth_accounts);
Value build_json(const Value& target, const List& links, const SessionCalls& calls, const Value& api_name,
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
List build_dependencies(const Value& target, const List& links, const SessionCalls& calls);
Value infer_stateful_dependency(const Value& target, const SessionCalls& calls);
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
    // When set, the sibling DELETE is asked of it and `sibling_calls` is not read.
    const SessionCalls* session = nullptr;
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
// The same rule, with the sibling DELETE found by `find_sibling` (asked only
// when the rule needs it).
std::optional<CaseSpec> build_post_delete_access_case(const Value& target, const Value& request_example,
                                                      const std::function<const Value*()>& find_sibling);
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
