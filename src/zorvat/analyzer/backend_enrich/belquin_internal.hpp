// Helpers of belquin that only its binding (and through it the tests) calls.
#pragma once

#include "zorvat/analyzer/backend_enrich/belquin.hpp"

#include <string_view>

namespace zorvat::belquin::internal {

extern const std::vector<std::string_view>& CODE_FIELD_CANDIDATES;
extern const std::vector<std::string_view>& DATA_FIELD_CANDIDATES;
extern const std::vector<std::string_view>& MSG_FIELD_CANDIDATES;
extern const std::vector<std::string_view>& PASSTHROUGH_WRAPPERS;
extern const std::vector<std::string_view>& COLLECTION_TYPES;

// (outer simple name, inner text); ValueError for "<" without any ">".
std::pair<std::string, std::string> split_outer_inner(std::string_view raw_type);
// Field name -> Java type text of a class body, in first-declaration order.
OrderedMap<std::string> collect_fields(std::u32string_view body);
// The declared name of the first candidate that a field matches ignoring case.
std::optional<std::string> pick_first_match(const std::vector<std::string>& field_names,
                                            const std::vector<std::string>& candidates);
bool is_collection_type(std::string_view raw_type);
std::optional<std::string> peel_collection_inner(std::string_view raw_type);

}  // namespace zorvat::belquin::internal
