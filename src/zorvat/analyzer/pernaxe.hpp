// The cases of a generated test project read from its testdata catalogs
// (`<module>/testdata/<suite>.yaml`), with stable export ids, their summary and
// a scan for gaps in test design (vague expectations, placeholder data, ...).
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::pernaxe {

// Paths are file-system texts (UTF-8 on Windows, the name's bytes elsewhere).

// One catalog below a project directory.
struct CatalogFile {
    std::filesystem::path path;  // the project directory joined with `rel`
    std::string text;            // `path` as text, the project directory written as the host's path type writes it
    std::string module;          // name of the directory holding `testdata`
    std::string suite;           // file name without its final extension
};

// Every `testdata/*.yaml` file at any depth below `project_dir` (hidden
// directories included), sorted component by component; nothing for a
// directory that does not exist.
std::vector<CatalogFile> iter_testdata_files(const std::string& project_dir);

// "TC-" + slug(module) + "-" + slug(suite) + "-" + index (three digits at least).
std::string build_export_case_id(std::string_view module, std::string_view suite, std::int64_t index);

// The list of ProjectCase maps of every catalog, catalog after catalog.
// ValueError for a catalog that is not a list or a case that is not a map;
// OSError, decoding and YAML errors pass through. No partial result.
Value load_project_cases(const std::string& project_dir);
// In a forked child (reset_after_fork): the catalogs kept by the parent's
// loads are forgotten, with the lock that guarded them.
void forget_catalogs_after_fork() noexcept;

// ProjectCaseSummary of a ProjectCase list (reads `module`, `test_type`,
// `requires_auth`; KeyError when a case lacks `module` or `requires_auth`).
Value summarize_project_cases(const List& cases);

// MethodologyScan of the project's cases.
Value scan_case_methodology(const std::string& project_dir);

}  // namespace zorvat::pernaxe
