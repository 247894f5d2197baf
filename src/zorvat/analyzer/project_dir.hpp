// The generated test project a command works on (export, push, check,
// upgrade), checked where the command starts: a project directory that is
// missing, or a folder that holds no project, is said in one line instead of
// giving an empty export, an empty report or a push without configuration.
#pragma once

#include <string>

namespace zorvat::project_dir {

// Throws CommandError(status) naming the directory when `dir` does not exist,
// is not a directory, or holds none of a generated project's files (pytest.ini,
// conftest.py, fake_strategies.py, env.yaml in it, or a testdata/*.yaml catalog
// at any depth). `option` is the flag that names the directory; `hint` ends the
// line (empty: none).
void require(const std::string& dir, const std::string& option, int status = 1, const std::string& hint = "");
// The first two of these only: for a command that reports on whatever the folder holds.
void require_directory(const std::string& dir, const std::string& option, int status = 1,
                       const std::string& hint = "");

}  // namespace zorvat::project_dir
