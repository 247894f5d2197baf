// The baseline check: recorded baseline sessions measured against a golden
// manifest (call count, primary base URL, login mode, number of parameter
// links), with its PASS/FAIL command.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/base/value.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace zorvat::morvessa {

inline constexpr std::string_view DEFAULT_MANIFEST = "validation/golden_manifest.json";

// One manifest sample (`name`, `db_path`, `session_id`, optional `expected`)
// checked against its recording: the BaselineSampleResult. The parameter
// links are detected with the detector's defaults but not stored: a check
// leaves the links a user reviewed as they are. TypeError for a sample that
// is not a dict; KeyError for a missing `db_path`, `session_id` or `name`;
// ValueError from the login detection for a session without calls.
Value validate_sample(const Value& sample);

// Every sample of the manifest file, in order: the BaselineReport with
// `manifest` as given. The first failing sample ends it; nothing is caught.
Value validate_manifest(const std::string& manifest_path);

struct CommandOptions {
    std::string manifest = std::string(DEFAULT_MANIFEST);
    bool json = false;
};

inline cli::Command<CommandOptions> command_line() {
    return {.description = "Validate golden recording baselines",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads --manifest and, for each of its samples, the recordings database it names. Writes "
                      "nothing: the stored parameter links are left as they are.",
            .options = {
                {{.flags = {"--manifest"},
                  .help = "Path to the golden manifest JSON",
                  .default_value = std::string(DEFAULT_MANIFEST)},
                 &CommandOptions::manifest},
                {{.flags = {"--json"}, .help = "Print JSON report", .action = cli::Action::StoreTrue}, &CommandOptions::json},
            }};
}

// The command: the report as text or JSON; 1 when a check fails, else 0.
// Errors propagate.
int run_command(const CommandOptions& options, std::ostream& out);

}  // namespace zorvat::morvessa
