// Defaults that several commands share.
#pragma once

#include <string_view>

namespace zorvat {

// The generated test project's settings file, relative to the working directory.
inline constexpr std::string_view DEFAULT_ENV_YAML = "api_tests/env.yaml";

}  // namespace zorvat
