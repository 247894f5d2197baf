// `zorvat upgrade`: refreshes the runtime files of a generated test project
// (conftest.py, pytest.ini, fake_strategies.py; env.yaml and zorvat.yaml only
// when forced) from the package templates, with timestamped backups, then
// prints advice for env.yaml settings whose template default has changed.
#pragma once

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

struct Outcome {
    std::vector<std::string> updated, unchanged, missing;
    std::vector<std::pair<std::string, std::string>> skipped;  // path, reason
};

// The file pass and both printouts; returns the exit status (2: no test directory).
int run(const Options& options, std::ostream& out);

void print_report(const Outcome& outcome, bool dry_run, bool backup, std::ostream& out);
void print_env_suggestions(const std::string& env_path, std::ostream& out);

}  // namespace zorvat::upgrade
