// Internal helpers shared by the conversion's source files: record access with
// Python's missing-key behaviour, and thin adapters over the path, leaf-name
// and body-schema helpers of the neighbouring modules.
#pragma once

#include "zorvat/analyzer/brennic/brennic.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::brennic::detail {

// record[key]: KeyError carrying the key when absent.
const Value& require(const Value& record, std::string_view key);
// record.get(key): None when absent.
Value get(const Value& record, std::string_view key);
// The text of a value that must be text; TypeError otherwise.
const std::string& text(const Value& v, std::string_view what);
// int(value or 0): None, missing and falsy give 0; text is parsed as int() does.
std::int64_t lenient_int(const Value* v);
// Empty dict / list values.
inline Value new_dict() { return Value(Dict{}); }
// A dict built from (key, value) pairs in order.
Value make_dict(std::initializer_list<std::pair<std::string_view, Value>> items);
// Set key in a dict Value (appended when new, kept in place otherwise).
void set(Value& dict, std::string_view key, Value v);
// The test data {params, body} every case carries.
Value test_data(Value params, Value body);
// A copy of the example's params, or a new empty map when absent/empty/None.
Value params_copy(const Value& request_example);
// Non-empty pieces of a path split at "/".
std::vector<std::string> split_segments(std::string_view path);
// Python's str.upper()/lower().
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// ---- neighbours ----------------------------------------------------------------
struct PathParam {
    std::string name;
    std::string type;
};
std::vector<PathParam> extract_path_params(std::string_view path);
Value extract_path_params_value(std::string_view path);  // list of RecordedPathParam dicts
bool is_path_param(std::string_view segment, const std::vector<std::string>& segments, std::int64_t index);
std::string normalize_path_template(std::string_view path);
std::string detect_api_prefix(std::string_view path);
std::string extract_module(std::string_view path);
std::string extract_resource_name(std::string_view path);
std::string guess_action_from_path(std::string_view path);
std::string synthesize_controller_method(std::string_view method, std::string_view resource, std::string_view action);
std::string leaf_name(std::string_view json_path);
// Body schema of a recorded body; None for anything but a non-empty map (a list
// or scalar body has no schema rather than failing the conversion).
Value infer_body_schema(const Value& body);
std::string infer_response_wrapper(const Value& response_body);
std::string infer_response_data_type(const Value& response_body);

}  // namespace zorvat::brennic::detail
