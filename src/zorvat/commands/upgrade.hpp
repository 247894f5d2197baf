// `zorvat upgrade`: refreshes the runtime files of a generated test project
// (conftest.py, pytest.ini, fake_strategies.py; env.yaml and zorvat.yaml only
// when forced) from the package templates, with timestamped backups, then
// prints advice for env.yaml settings whose template default has changed.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/base/defaults.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zorvat::upgrade {

struct Options {
    std::string test_dir;       // absolute, links resolved
    std::string project_root;   // absolute, links resolved
    std::string templates_dir;  // the package's templates folder
    bool dry_run = false;
    bool no_backup = false;
    bool force_env = false;
};

// The options `zorvat upgrade` reads; the binding then resolves the test
// directory and adds the project root and templates folder.
inline cli::Command<Options> command_line() {
    using O = Options;
    return {.description = "Refresh a generated project's runtime files (conftest.py, pytest.ini, fake_strategies.py) "
                           "from the templates of the installed package.",
            .epilog = "Reads the package's templates. Writes conftest.py, pytest.ini and fake_strategies.py in --dir "
                      "(with --force-env also env.yaml there and zorvat.yaml in the working directory), each "
                      "replaced file saved first as a timestamped backup unless --no-backup. Creates no missing file.",
            .options = {
                {{.flags = {"--dir"}, .help = "已有的测试目录（默认 api_tests）", .default_value = std::string(DEFAULT_PROJECT_DIR)},
                 &O::test_dir},
                {{.flags = {"--dry-run"}, .help = "只显示会更新哪些文件，不实际写入", .action = cli::Action::StoreTrue},
                 &O::dry_run},
                {{.flags = {"--no-backup"}, .help = "覆盖前不留 .bak 备份", .action = cli::Action::StoreTrue}, &O::no_backup},
                {{.flags = {"--force-env"}, .help = "连 env.yaml / zorvat.yaml 也一起覆盖（**会丢用户改过的配置**，慎用）",
                  .action = cli::Action::StoreTrue},
                 &O::force_env},
            }};
}

struct Outcome {
    std::vector<std::string> updated, unchanged, missing;
    std::vector<std::pair<std::string, std::string>> skipped;  // path, reason
};

// The file pass and both printouts; returns the exit status (2: no test
// directory, or a --dir that is not a directory).
int run(const Options& options, std::ostream& out);

// `templates_dir` is named in the hint of missing files.
void print_report(const Outcome& outcome, bool dry_run, bool backup, const std::string& templates_dir,
                  std::ostream& out);
void print_env_suggestions(const std::string& env_path, std::ostream& out);

}  // namespace zorvat::upgrade
