// The session listing command: the recorded sessions of a recordings database
// with their ids, names, call counts and creation times, as a table or as JSON.
#pragma once

#include "zorvat/analyzer/db_option.hpp"

#include <ostream>
#include <string>

namespace zorvat::hobbart {

// `zorvat sessions`.
struct CommandOptions {
    std::string db_path;
    bool json = false;
};

inline cli::Command<CommandOptions> command_line() {
    return {.description = "列出已录制的 session",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the recordings database (--db). Writes nothing.",
            .options = {
                cli::db_option(&CommandOptions::db_path, cli::HelpLanguage::Chinese),
                {{.flags = {"--json"}, .help = "以 JSON 格式输出", .action = cli::Action::StoreTrue},
                 &CommandOptions::json},
            }};
}

// Reads the listing (the database is opened as given and closed before
// anything is printed) and prints it; returns the exit status (0).
int run(const std::string& db_path, bool as_json, std::ostream& out);

}  // namespace zorvat::hobbart
