// Helpers of the case reader and the methodology scan, exposed for the
// module's binding (its private functions) only.
#pragma once

#include "zorvat/analyzer/pernaxe.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::pernaxe {

// Word tables of the methodology scan.
extern const std::array<std::string_view, 14> kExpectationAssertionKeys;  // keys that make an expectation concrete
extern const std::array<std::string_view, 15> kGenericExpectationTokens;  // expectation words that say nothing
extern const std::array<std::string_view, 12> kGenericDataTokens;         // test-data phrases with no real value
extern const std::array<std::string_view, 4> kPlaceholderTokens;          // placeholder marks, in order

std::string slug(std::string_view text);

// Every leaf of a catalog value as text (None gives nothing, keys are skipped).
std::vector<std::string> flatten_scalars(const Value& value);

bool is_vague_expected(const Value& expected);
bool has_generic_test_data(const Value& case_map);
// KeyError when the case lacks `requires_auth` or `desc`.
bool is_security_case(const Value& case_map);
bool is_negative_case(const Value& case_map);

}  // namespace zorvat::pernaxe
