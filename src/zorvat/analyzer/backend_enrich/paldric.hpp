// Module names from controller packages: the package namespace all controllers
// share, and the first package segment after it as an endpoint's module name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::paldric {

// The leading segments every non-empty package shares, joined by "." with a
// final "."; "" when fewer than two packages, nothing shared, or a package
// that is the shared prefix itself (it would leave no module segment).
std::string longest_common_package_prefix(const std::vector<std::string>& packages);

// The first segment of `package` after `common_prefix` (a plain leading-text
// cut), cleaned like a module name; none when nothing usable is left.
std::optional<std::string> infer_module_from_package(std::string_view package, std::string_view common_prefix);

}  // namespace zorvat::paldric
