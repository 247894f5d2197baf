// The single checks of the project check, exposed for the module's binding
// (its private functions) only.
#pragma once

#include "zorvat/analyzer/hulvetta.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::hulvetta {

// The line patterns and constant sets, as the module shows them.
extern const char* const kHardcodedPathIdPattern;
extern const char* const kHardcodedIdAssignPattern;
extern const char* const kResponseJsonCallPattern;
const std::vector<std::string>& password_keys();
const std::vector<std::string>& username_keys();
const std::vector<std::string>& safe_secret_placeholders();
const std::vector<std::string>& supported_auth_types();

std::pair<bool, std::string> detect_pytest_ini(const std::string& project_dir, const std::string& root_dir);
bool has_test_files(const std::string& project_dir);
// Path texts of every *.py file below the project directory, in walk order.
std::vector<std::string> iter_python_files(const std::string& project_dir);
Value run_collect(const std::string& cwd, bool has_tests, const std::string& python, const ChildRunner& run_child);
Value scan_for_hardcoded_ids(const std::string& project_dir);
Value scan_for_response_json_calls(const std::string& project_dir);
Value scan_env_for_secrets(const std::string& project_dir);
Value scan_env_for_unsupported_auth_type(const std::string& project_dir);
bool looks_like_credential(std::string_view key, std::string_view value);
// How a credential value is shown: secrets::shown_part ("***", and the last
// 4 characters of a value of 16 characters or more).
std::string mask_secret(std::string_view value);

}  // namespace zorvat::hulvetta
