/*
 * Checks, where a command starts, that a path names an existing directory and, for `require`, that
 * it holds a generated test project. `require` runs `require_directory` first, then probes four
 * marker files at the top level. Only when none of them is there does it walk for testdata
 * catalogs through pernaxe. Each failure is a CommandError carrying the caller's status, with the
 * option and the optional hint appended to the message.
 */
#include "zorvat/analyzer/project_dir.hpp"

#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"

#include <filesystem>

namespace zorvat::project_dir {

namespace stdfs = std::filesystem;

void require_directory(const std::string& dir, const std::string& option, int status, const std::string& hint) {
    // A non-empty hint is joined after "; ", so an empty hint adds nothing to the line.
    const std::string tail = hint.empty() ? "" : "; " + hint;
    const stdfs::path path = pathtext::to_fs(dir);
    std::error_code ec;
    // The error_code overload keeps status from throwing, so a missing path is seen as file type
    // not_found instead of an exception.
    const stdfs::file_status st = stdfs::status(path, ec);
    if (st.type() == stdfs::file_type::not_found)
        throw CommandError("project directory not found: " + dir + " (" + option + ")" + tail, status);
    // The non-directory message is raised only when the status was read without error.
    if (!ec && st.type() != stdfs::file_type::directory)
        throw CommandError(dir + " is not a directory; " + option + " names the project directory" + tail, status);
}

void require(const std::string& dir, const std::string& option, int status, const std::string& hint) {
    require_directory(dir, option, status, hint);
    const std::string tail = hint.empty() ? "" : "; " + hint;
    const stdfs::path path = pathtext::to_fs(dir);
    std::error_code ec;
    // The files the generator writes first; the walk for catalogs only when none is there.
    for (const char* mark : {"pytest.ini", "conftest.py", "fake_strategies.py", "env.yaml"}) {
        // The cheap top-level probes run first and return on the first hit, so the recursive
        // catalog walk is paid only by folders without these files.
        if (stdfs::exists(path / mark, ec)) return;
    }
    if (!pernaxe::iter_testdata_files(dir).empty()) return;
    throw CommandError(dir + " holds no generated project (no pytest.ini, conftest.py, fake_strategies.py, env.yaml "
                       "or testdata/*.yaml); " + option + " names the project directory" + tail,
                       status);
}

}  // namespace zorvat::project_dir
