// Turns one recorded call into the analysis document of its endpoint: the API
// entry, the upstream calls it depends on, and the designed test-case blueprints.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <functional>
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
// Whether the target the options name is among the recorded calls of the
// sessions, as the conversion chooses it; true when there is nothing to look
// in (no session given, no calls), where the caller's own message applies.
bool target_recorded(const std::string& db_path, std::optional<std::int64_t> session_id,
                     const std::vector<std::int64_t>& session_ids, std::optional<std::int64_t> call_id,
                     const std::optional<std::string>& path, const std::optional<std::string>& method);

// Prior-call inference: the best earlier write call on the same resource and
// record, as a "prior_call" payload; None when nothing qualifies.
Value infer_stateful_dependency(const Value& target, const Dict& call_map);
// The call that inference picks (null when none): it reads only the id, seq,
// method, path and status_code of the other calls.
const Value* find_prior_call(const Value& target, const Dict& call_map);
// The calls that inference may pick for `target`, or fail on: false for a call
// it passes over whatever else the session holds (a later call, no write, a
// failed one, a path that spells none of the target's parameter values), so a
// map built for it may leave such calls out and get the same answer. Throws
// where the inference would on the target.
std::function<bool(const Value& call)> prior_call_candidates(const Value& target);

// ---- settings from env.yaml ---------------------------------------------------
Value default_test_strategy();  // a fresh copy of the built-in switches
Value load_test_strategy(const std::optional<std::string>& env_yaml_path);
std::vector<std::string> load_auth_accounts(const std::optional<std::string>& env_yaml_path);

}  // namespace zorvat::brennic
