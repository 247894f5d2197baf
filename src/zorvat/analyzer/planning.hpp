// Test planning support for the conversion: candidate test values per request
// field (invalid, boundary and attack values) and the plan side file kept
// beside the analysis documents.
#pragma once

#include "zorvat/base/value.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvat::planning {

// The candidate values of one request field, as a map with keys `type` (the
// declared type, unchanged), `invalid`, `boundary` and `attack` (lists, best
// candidate first). `source` is "path", "query" or "body"; `schema` is the
// recorded field schema of a body field (or None): its `max` and `enum_values`
// sharpen the candidates. Deterministic: the same field always gets the same lists.
Value build_field_data_catalog(std::string_view name, std::string_view declared_type, std::string_view source,
                               const Value& schema);

// The file name of the plan side file written into the output directory.
inline constexpr const char* kPlanFileName = "PLAN.md";

// Rewrites PLAN.md in `output_dir`: one row per analysis document found there
// (file, endpoint, number of cases by category, dependencies), sorted by file
// name. Files that are not analysis documents are left out. Returns its path.
std::filesystem::path write_plan_sidecars(const std::filesystem::path& output_dir);

}  // namespace zorvat::planning
