// Defaults that several commands share.
#pragma once

#include <string_view>

namespace zorvat {

// The generated test project's folder, relative to the working directory.
inline constexpr std::string_view DEFAULT_PROJECT_DIR = "api_tests";

// The generated test project's settings file, relative to the working directory.
inline constexpr std::string_view DEFAULT_ENV_YAML = "api_tests/env.yaml";

// How the login of env.yaml is found: "auto", or "multi_step" to force that mode.
inline constexpr std::string_view DEFAULT_AUTH_MODE = "auto";

}  // namespace zorvat
