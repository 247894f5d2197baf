// Helpers shared by the files of the case export (not used elsewhere).
#pragma once

#include "zorvat/analyzer/plinvo/plinvo.hpp"
#include "zorvat/base/errors.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvat::plinvo::detail {

// `raw_case` of a case, or an empty map when it is missing, not truthy or not a map.
const Value& raw_case_of(const Value& c);

// The path as the host's pure paths read it: repeated separators and "."
// parts dropped, no trailing separator ("" stands for ".").
std::filesystem::path pure_path(const std::string& p);
// The parent the host's pure paths give ("a" -> "", "/" -> "/").
std::filesystem::path parent_of(const std::filesystem::path& p);
std::string path_text(const std::filesystem::path& p);

// Case data and case texts as they leave the project (exports, push): values
// under secret names and secret shapes masked (docs/DECISIONS.md, P20). The
// catalogs keep their values: they are the tests' input.
Value shown(const Value& data);
std::string shown_text(std::string_view text);
// The case's `desc` as the exports show it.
Value title_of(const Value& c);

// Cells of the texts that the markdown and summary tables insert as they are.
std::string auth_label(const Value& c);

// The project's cases (pernaxe), read once for one formatter call, and their summary.
List read_cases(const std::string& project_dir);
Value summarize_cases(const List& cases);

}  // namespace zorvat::plinvo::detail
