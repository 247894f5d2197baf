// The export file and the export command.
#include "zorvat/analyzer/plinvo/internal.hpp"
#include "zorvat/analyzer/project_dir.hpp"

#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secret_text.hpp"

#include <optional>

namespace zorvat::plinvo {

void export_cases(const std::string& project_dir, const std::string& output_format, const std::string& output_path,
                  const ScriptFunctions& functions) {
    const std::filesystem::path target = pathtext::to_fs(output_path);
    const std::filesystem::path parent = detail::parent_of(detail::pure_path(output_path));
    if (!parent.empty()) fs::make_dirs(parent);
    std::string text;
    // What the gate masks in the cases' data (a login body's password) is masked wherever
    // it stands again in the export: a title, a step, a precondition (D55). A run never
    // takes a quote (JSON's strings, CSV's cells).
    secrets::KnownValues known;
    std::optional<secrets::Learning> learning(std::in_place, known);
    // Every format learns from the cases' data, also one that does not show it (the summary).
    for (const Value& c : detail::read_cases(project_dir)) secrets::masked_data(c);
    if (output_format == "json") {
        text = indented_json(format_cases_as_json(project_dir)) + "\n";
    } else if (output_format == "markdown") {
        text = format_cases_as_markdown(project_dir);
    } else if (output_format == "csv") {
        text = format_cases_as_csv(project_dir);
    } else if (output_format == "summary") {
        text = format_cases_as_summary(project_dir);
    } else if (output_format == "vantrel") {
        text = format_cases_as_vantrel_csv(project_dir, functions);
    } else {
        throw ValueError("Unsupported output format: " + output_format);
    }
    learning.reset();
    text = known.mask(text, secrets::KnownValues::Form::Json);
    fs::write_text_atomic(target, text);
}

int run_export_command(const std::string& project_dir, const std::string& output_format,
                       const std::string& output_path, const ScriptFunctions& functions, std::ostream& out,
                       std::ostream& err) {
    const std::string project = resolve_path(project_dir);
    const std::string output = resolve_path(output_path);
    // No project there: an error, not an export of zero cases (C21).
    project_dir::require(project, "--project-dir");
    export_cases(project, output_format, output, functions);
    // A file with no case is still the export's work (status 0), but a user who gave the wrong
    // folder must hear it, as the push says it (C51). The catalogs' read is cached: no second parse.
    if (detail::read_cases(project).empty()) {
        err << "No cases to export (project has no cases).\n";
        err.flush();
    }
    out << "Written to: " << output << "\n";
    out.flush();
    return 0;
}

}  // namespace zorvat::plinvo
