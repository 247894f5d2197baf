/*
 * Builds a command's --db option, with help in English or Chinese that names the default path, and
 * reads the parsed value back through the recorder's path resolution.
 */
#include "support/db_path.hpp"

#include "zorvat/recorder/store.hpp"

namespace zorvat::bind {

Option db_option(const std::string& default_path, HelpLanguage language) {
    std::string help = language == HelpLanguage::Chinese
                           ? "SQLite 数据库路径（默认 " + default_path +
                                 "；相对路径在当前目录下不存在时，依次到上级目录中查找）"
                           : "SQLite recording DB path (default: " + default_path +
                                 "; a relative path that does not exist in the working directory is looked up in "
                                 "its parent folders)";
    return {.flags = {"--db"}, .help = std::move(help), .default_value = default_path, .dest = "db"};
}

std::string db_path_arg(const ParsedArgs& args, const std::string& default_path) {
    // When the db value is absent, the default is used; both then go through resolve_db_path,
    // whose parent-folder lookup the help text describes.
    return recorder::resolve_db_path(args.str("db").value_or(default_path));
}

}  // namespace zorvat::bind
