// Internal helpers shared by the conversion's source files: record access with
// Python's missing-key behaviour, and the body-schema readers as the
// conversion calls them (a body that is no map has no schema).
#pragma once

#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::brennic::detail {

// The text of a value that must be text; TypeError otherwise.
const std::string& text(const Value& v, std::string_view what);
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

// ---- neighbours ----------------------------------------------------------------
Value extract_path_params_value(std::string_view path);  // list of RecordedPathParam dicts
// Body schema of a recorded body; None for anything but a non-empty map (a list
// or scalar body has no schema rather than failing the conversion).
Value infer_body_schema(const Value& body);
std::string infer_response_wrapper(const Value& response_body);
std::string infer_response_data_type(const Value& response_body);

}  // namespace zorvat::brennic::detail
