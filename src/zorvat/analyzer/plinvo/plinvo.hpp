// Case export of a generated test project: the case texts, the markdown, JSON,
// CSV and summary files, the Vantrel rows and configuration, and the export command.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/base/value.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::plinvo {

// ---- JSON forms shared by every export -------------------------------------------
// The one-line form: keys sorted at every depth, ", " and ": ", non-ASCII as is.
// Dates and timestamps are written as their text; a map whose keys cannot be
// ordered together (numbers beside texts) is ordered by the keys' JSON texts.
std::string one_line_json(const Value& v);
// Two-space indented JSON in the value's own key order, non-ASCII as is;
// dates and timestamps (values and keys) as their text.
std::string indented_json(const Value& v);
// One line, key order kept (request bodies).
std::string compact_json(const Value& v);

// ---- case texts -------------------------------------------------------------------
// `c` is a ProjectCase map.
std::string priority_from_case(const Value& c);
std::string preconditions_from_case(const Value& c);
std::string steps_from_case(const Value& c);
// TypeError when `expected` is not a map.
std::string expected_as_text(const Value& expected);

// ---- the four plain formats ------------------------------------------------------------
List load_cases(const std::string& project_dir);
Value format_cases_as_json(const std::string& project_dir);
std::string format_cases_as_markdown(const std::string& project_dir);
std::string format_cases_as_csv(const std::string& project_dir);
std::string format_cases_as_summary(const std::string& project_dir);

// CSV records with minimal quoting (a field holding a comma, a double quote,
// CR or LF is quoted), each ending with "\n"; non-text cells as their text
// (None as the empty text).
void append_csv_record(std::string& out, const List& fields);

// ---- Vantrel ------------------------------------------------------------------------
inline constexpr const char* kVantrelHeaders[] = {"expectOutput", "featureUri",    "interfaceName", "name",
                                                  "number",       "preparation",   "svnScriptPath", "testStep"};
inline constexpr const char* kCsvHeaders[] = {"Case ID", "Title",         "Module", "Suite",    "Priority", "Type",
                                              "Auth",    "Preconditions", "Steps",  "Expected", "Remarks"};

// The names of the test functions a script defines (parsed by the host; a
// script that is missing or cannot be read or parsed gives none).
using ScriptFunctions = std::function<std::vector<std::string>(const std::string& script_path)>;

Value load_vantrel_config(const std::string& project_dir);
std::string vantrel_feature_uri(const Value& config);
std::string expected_to_nl(const Value& expected);
std::string script_file_from_case(const Value& c);
std::string interface_name_from_case(const Value& c, const ScriptFunctions& functions);
std::string relative_posix_path(const std::string& path, const std::string& base);
std::string svn_script_path_from_case(const Value& c, const std::string& project_dir, const Value& config);
std::string steps_from_case_detailed(const Value& c);

struct VantrelRows {
    List columns;
    std::vector<List> rows;
};
VantrelRows build_vantrel_rows(const std::string& project_dir, const ScriptFunctions& functions);
std::string format_cases_as_vantrel_csv(const std::string& project_dir, const ScriptFunctions& functions);
// One VantrelRow map per case: column name to cell, a repeated name once.
List build_vantrel_payload(const std::string& project_dir, const ScriptFunctions& functions);

// ---- the export ------------------------------------------------------------------------
inline constexpr const char* kExportFormats[] = {"markdown", "json", "csv", "summary", "vantrel"};

// Writes the export file (parent directories created first); ValueError
// "Unsupported output format: ..." for another name.
void export_cases(const std::string& project_dir, const std::string& output_format, const std::string& output_path,
                  const ScriptFunctions& functions);

// The command: paths made absolute with links resolved, the file written,
// "Written to: " printed. Returns the exit status.
// `zorvat export`.
inline constexpr std::string_view DEFAULT_EXPORT_FORMAT = "markdown";

struct ExportOptions {
    std::string project_dir = std::string(DEFAULT_PROJECT_DIR);
    std::string format = std::string(DEFAULT_EXPORT_FORMAT);
    std::string output;
};

inline cli::Command<ExportOptions> export_command_line() {
    using O = ExportOptions;
    return {.description = "Export generated API test cases",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the testdata/*.yaml catalogs below --project-dir and, for --format vantrel, the "
                      "vantrel section of zorvat.yaml (looked up in the parent of --project-dir, then in it, then "
                      "in the working directory). Writes --output.",
            .options = {
                {{.flags = {"--project-dir"}, .help = "Generated pytest project directory",
                  .default_value = std::string(DEFAULT_PROJECT_DIR)},
                 &O::project_dir},
                {{.flags = {"--format"},
                  .help = "Export format: markdown (per-case table), json (machine-readable), csv (Jira/TestRail/禅道/Tapd "
                          "import), summary (table-style with counts), vantrel (CSV aligned with Vantrel import columns)",
                  .default_value = std::string(DEFAULT_EXPORT_FORMAT),
                  .choices = {std::begin(kExportFormats), std::end(kExportFormats)}},
                 &O::format},
                {{.flags = {"--output"}, .help = "Target export file path", .required = true}, &O::output},
            }};
}

int run_export_command(const std::string& project_dir, const std::string& output_format,
                       const std::string& output_path, const ScriptFunctions& functions, std::ostream& out,
                       std::ostream& err);

// Python's Path(p).resolve() (absolute, symbolic links resolved, a missing
// tail kept) as text.
std::string resolve_path(const std::string& p);

}  // namespace zorvat::plinvo
