// Shapes of recorded JSON bodies: per-field schemas of one body, their merge over
// several recordings, and the Java-style names of a response's data type and wrapper.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvat::veskom {

// The schema of one body: field name -> field schema (type, example, max,
// max_source, nested_json, required), in the body's key order. None (nullopt)
// for a body that is none, an empty map or not a map at all.
std::optional<Dict> infer_body_schema(const Value& body);

// The schema of one field value, without `required`.
Dict infer_field(const Value& value);

// The first step of 10, 20, 30, 50, 64, 100, 128, 200, 255, 500, 1000, 2000,
// 5000 that is at least `n`; `n` itself above 5000.
std::int64_t round_up_max(std::int64_t n);

// Merges the schemas of several recordings of one body: `required` says whether
// a field occurred in every sample, `enum_values` lists 2 to 10 distinct
// examples of an int or string field. One sample is returned as it is.
// Every sample and every field schema must be a map (TypeError otherwise).
Value merge_schemas(const List& schemas);

// "Void", "Boolean", "Long", "Double", "String", "List" or "Object", from the
// value under "data" of a map response body.
std::string infer_response_data_type(const Value& response_body);

// "CommonResult" when a map response body has "code" and "data" or "result";
// "Unknown" otherwise.
std::string infer_response_wrapper(const Value& response_body);

}  // namespace zorvat::veskom
