// The `--db` option of every command that reads recordings, declared once so
// that every command finds the same database the same way.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/recorder/store.hpp"

#include <string>

namespace zorvat::cli {

enum class HelpLanguage { Chinese, English };

// The `--db` option (destination "db") with `default_path` as its default; its
// help says what the default is and how a relative path is found. The path is
// resolved once, when the command starts ("~" expanded; a relative path that
// names no file in the working directory is looked up in its parent folders, so
// a command run from the test folder finds the project's database), and every
// later step, listing sessions included, uses that one path.
template <class O>
Option<O> db_option(std::string O::*field, HelpLanguage language,
                    const std::string& default_path = recorder::DEFAULT_DB_PATH) {
    std::string help = language == HelpLanguage::Chinese
                           ? "SQLite 数据库路径（默认 " + default_path +
                                 "；相对路径在当前目录下不存在时，依次到上级目录中查找）"
                           : "SQLite recording DB path (default: " + default_path +
                                 "; a relative path that does not exist in the working directory is looked up in "
                                 "its parent folders)";
    return {{.flags = {"--db"}, .help = std::move(help), .default_value = default_path, .dest = "db"},
            Into<O>(field, recorder::resolve_db_path)};
}

}  // namespace zorvat::cli
