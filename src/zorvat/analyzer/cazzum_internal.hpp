// The single steps of the run diff (endpoint keys, peer choice, one call's
// issues, the readers of bodies, fields and headers), exposed for the module's
// binding (its private functions) only.
#pragma once

#include "zorvat/analyzer/cazzum.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvat::cazzum::steps {

using EndpointKey = std::pair<std::string, std::string>;  // upper-case method, path template

// Calls are RecordedCall dicts; TypeError naming `arg` for another kind.
EndpointKey key_for(const Value& call, const char* arg);
// Keys in order of first appearance, each with the positions of its calls.
std::vector<std::pair<EndpointKey, std::vector<std::size_t>>> group_by_endpoint(const List& calls, const char* arg);
// Position of the peer among `peers`, none for an empty list.
std::optional<std::size_t> pick_baseline_peer(const List& peers, const char* arg);
// `baseline_peer` None: no peer.
Value diff_call(const Value& run_call, const Value& baseline_peer, const std::optional<std::string>& code_path,
                const Value& success_value);
Value response_code_from_body(const Value& body, const std::optional<std::string>& code_path);
std::string response_msg(const Value& body);
bool looks_like_failure_msg(const std::string& msg);
// Sorted and distinct.
std::vector<std::string> request_field_names(const Value& call, const char* arg);
// The field names below `obj` under `prefix`, in walk order.
std::vector<std::string> flatten(const Value& obj, const std::string& prefix);
// Lower-case name and value text of the compared headers, in stored order
// (a later spelling of a name replaces the value, keeping the first place).
std::vector<std::pair<std::string, std::string>> request_headers(const Value& call, const char* arg);

}  // namespace zorvat::cazzum::steps
