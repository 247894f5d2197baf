// The `--db` option of every command that reads recordings, declared and read
// in one place so that every command finds the same database.
#pragma once

#include "support/argparse.hpp"

#include <string>

namespace zorvat::bind {

enum class HelpLanguage { Chinese, English };

// The `--db` option (destination "db") with `default_path` as its default; its
// help says what the default is and how a relative path is found.
Option db_option(const std::string& default_path, HelpLanguage language);

// The database path a command uses: the `--db` value resolved once, when the
// command starts ("~" expanded; a relative path that names no file in the
// working directory is looked up in its parent folders, so a command run from
// the test folder finds the project's database). Every later step, listing
// sessions included, uses this one path.
std::string db_path_arg(const ParsedArgs& args, const std::string& default_path);

}  // namespace zorvat::bind
