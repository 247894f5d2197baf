// The project check of a generated pytest project: pytest.ini, test collection
// from the root and the project directory (child processes), hard-coded ids,
// raw response-body access, plaintext credentials and legacy auth types in
// env.yaml, and the case methodology scan, as one report.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/base/value.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zorvat::hulvetta {

// What a collection child gave back: exit status and its two outputs, already
// decoded (UTF-8 with replacement, universal line ends).
struct ChildRun {
    int returncode = 0;
    std::string out;
    std::string err;
};
// Runs `argv` in `cwd` and waits for it; supplied by the caller, which owns
// child processes.
using ChildRunner = std::function<ChildRun(const std::string& cwd, const std::vector<std::string>& argv)>;

// The collection command line for the interpreter `python`.
std::vector<std::string> collect_argv(const std::string& python);

// ProjectValidationReport of the project. Path arguments are texts as the
// caller passed them. Errors of any step propagate.
Value hulvetta(const std::string& project_dir, const std::string& root_dir, const std::string& python,
               const ChildRunner& run_child);

// The text report (every line ends with a line break).
void print_report(const Value& report, std::ostream& out);

// `zorvat check`; the binding resolves both folders before the check.
inline constexpr std::string_view DEFAULT_ROOT_DIR = ".";

struct CommandOptions {
    std::string project_dir = std::string(DEFAULT_PROJECT_DIR);
    std::string root_dir = std::string(DEFAULT_ROOT_DIR);
    bool json = false;
};

inline cli::Command<CommandOptions> command_line() {
    using O = CommandOptions;
    return {.description = "Validate generated pytest project artifacts",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads, below --project-dir: pytest.ini (else the one in --root-dir), env.yaml, the "
                      "testdata/*.yaml catalogs and every *.py file; runs `python -m pytest --collect-only -q` in "
                      "--root-dir and in --project-dir. Writes nothing.",
            .options = {
                {{.flags = {"--project-dir"}, .help = "Generated pytest project directory",
                  .default_value = std::string(DEFAULT_PROJECT_DIR)},
                 &O::project_dir},
                {{.flags = {"--root-dir"}, .help = "Repository root used for root-level pytest collection",
                  .default_value = std::string(DEFAULT_ROOT_DIR)},
                 &O::root_dir},
                {{.flags = {"--json"}, .help = "Print JSON report", .action = cli::Action::StoreTrue}, &O::json},
            }};
}

// The command: check, print text or JSON; 1 when the report is not ok.
int run_command(const std::string& project_dir, const std::string& root_dir, bool as_json, const std::string& python,
                const ChildRunner& run_child, std::ostream& out);

}  // namespace zorvat::hulvetta
