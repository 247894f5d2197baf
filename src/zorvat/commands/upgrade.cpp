#include "zorvat/commands/upgrade.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/yaml.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace zorvat::upgrade {

namespace stdfs = std::filesystem;

namespace {

struct LayoutRow {
    const char* name;
    bool user_config;   // kind "user_config" (else "runtime")
    bool in_test_dir;   // location "test_dir" (else the project root)
};

// The managed files, in the order they are processed and reported.
constexpr LayoutRow kLayout[] = {
    {"conftest.py", false, true},
    {"pytest.ini", false, true},
    {"fake_strategies.py", false, true},
    {"env.yaml", true, true},
    {"zorvat.yaml", true, false},
};

constexpr const char* kUserConfigReason = "user config (preserve customizations)";
constexpr const char* kStampFormat = "{:%Y%m%d-%H%M%S}";

bool exists(const std::string& text) {
    std::error_code ec;
    return stdfs::exists(pathtext::to_fs(text), ec);
}

// "<target>.bak.<stamp>", or with ".1", ".2" ... added when a backup of the
// same second is already there, so no earlier original is ever overwritten.
stdfs::path backup_path(const std::string& target, const std::string& stamp) {
    const std::string base = target + ".bak." + stamp;
    std::string candidate = base;
    for (int n = 1;; ++n) {
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(pathtext::to_fs(candidate), ec))) return pathtext::to_fs(candidate);
        candidate = base + "." + std::to_string(n);
    }
}

// The backup gets the original's permissions and is never readable by more
// people than the original was (env.yaml may hold passwords).
void write_backup(const stdfs::path& backup, const std::string& target, std::string_view bytes) {
    fs::write_bytes_atomic(backup, bytes, fs::NewFileMode::OwnerOnly);
    std::error_code ec;
    const auto perms = stdfs::status(pathtext::to_fs(target), ec).permissions();
    if (!ec) stdfs::permissions(backup, perms, stdfs::perm_options::replace, ec);
}

// What follows a hint naming `zorvat init`, which this package does not have.
std::string outside_init(const std::string& templates_dir) {
    return "not part of this package; or copy the runtime files from " + templates_dir;
}

}  // namespace

int run(const Options& o, std::ostream& out) {
    std::error_code ec;
    const auto kind = stdfs::status(pathtext::to_fs(o.test_dir), ec).type();
    if (kind == stdfs::file_type::not_found || kind == stdfs::file_type::none) {
        // `zorvat init` belongs to the product's outside tools, not to this
        // package: the line says so and where the files to copy are.
        // Written in the one error form of every command, on standard error (C20).
        throw CommandError(o.test_dir + " not found; run `zorvat init` first (" + outside_init(o.templates_dir) + ").",
                           2);
    }
    if (kind != stdfs::file_type::directory) {
        // A file named by --dir is no project: listing the files "missing" under
        // it and ending with status 0 reported a mistake as success.
        throw CommandError(o.test_dir + " is not a directory; --dir names the test directory.", 2);
    }
    // A folder holding none of the test directory's files is no generated
    // project: listing them all "missing" and ending with status 0 read as
    // success (C21).
    bool any = false;
    for (const LayoutRow& row : kLayout) any = any || (row.in_test_dir && exists(pathtext::joined(o.test_dir, {row.name})));
    if (!any)
        throw CommandError(o.test_dir + " holds no generated project (none of conftest.py, pytest.ini, "
                           "fake_strategies.py, env.yaml); run `zorvat init` first (" + outside_init(o.templates_dir) +
                           ").",
                           2);
    const std::string stamp = fmt::format(kStampFormat, fmt::localtime(std::time(nullptr)));
    Outcome outcome;
    for (const LayoutRow& row : kLayout) {
        const std::string target = pathtext::joined(row.in_test_dir ? o.test_dir : o.project_root, {row.name});
        if (!exists(target)) {
            outcome.missing.push_back(target);
            continue;
        }
        if (row.user_config && !o.force_env) {
            outcome.skipped.emplace_back(target, kUserConfigReason);
            continue;
        }
        const std::string fresh = fs::read_bytes(pathtext::to_fs(pathtext::joined(o.templates_dir, {row.name})));
        const std::string current = fs::read_bytes(pathtext::to_fs(target));
        if (fresh == current) {
            outcome.unchanged.push_back(target);
            continue;
        }
        if (o.dry_run) {
            outcome.updated.push_back(target);
            continue;
        }
        if (!o.no_backup) write_backup(backup_path(target, stamp), target, current);
        fs::write_bytes_atomic(pathtext::to_fs(target), fresh);
        outcome.updated.push_back(target);
    }
    print_report(outcome, o.dry_run, !o.no_backup, o.templates_dir, out);
    print_env_suggestions(pathtext::joined(o.test_dir, {"env.yaml"}), out);
    return 0;
}

void print_report(const Outcome& o, bool dry_run, bool backup, const std::string& templates_dir, std::ostream& out) {
    if (!o.updated.empty()) {
        out << (dry_run ? "would update" : "updated") << " " << o.updated.size() << " file(s):\n";
        for (const auto& p : o.updated) {
            out << "  + " << p << (!dry_run && backup ? "  (backup left next to original)" : "") << "\n";
        }
    }
    if (!o.unchanged.empty()) {
        out << "unchanged " << o.unchanged.size() << " file(s):\n";
        for (const auto& p : o.unchanged) out << "  = " << p << "\n";
    }
    if (!o.skipped.empty()) {
        out << "skipped " << o.skipped.size() << " file(s):\n";
        for (const auto& [p, reason] : o.skipped) out << "  - " << p << "  [" << reason << "]\n";
    }
    if (!o.missing.empty()) {
        out << "missing " << o.missing.size() << " file(s) — run `zorvat init` to scaffold (" << outside_init(templates_dir)
            << "):\n";
        for (const auto& p : o.missing) out << "  ? " << p << "\n";
    }
    out.flush();
}

void print_env_suggestions(const std::string& env_path, std::ostream& out) {
    if (!exists(env_path)) return;
    const std::string raw = fs::read_bytes(pathtext::to_fs(env_path));
    Value doc;
    try {
        // Text that is not UTF-8 cannot be read as YAML either.
        text::check_utf8(raw);
        doc = yaml::safe_load(raw);
    } catch (const YamlError&) {
        out << "\n(could not parse " << env_path << " for suggestions; skipping)\n";
        out.flush();
        return;
    } catch (const ValueError& e) {
        if (text::is_valid_utf8(raw)) throw;
        out << "\n(could not parse " << env_path << " for suggestions; skipping)\n";
        out.flush();
        return;
    }
    const Value* record = doc.is_dict() ? doc.as_dict().find("record") : nullptr;
    const Value* enabled = (record && record->is_dict()) ? record->as_dict().find("enabled") : nullptr;
    std::vector<std::string> suggestions;
    if (!enabled || !truthy(*enabled)) {
        suggestions.push_back(env_path +
                              ": set `record.enabled: true` to capture request/response into SQLite and "
                              "auto-generate `.zorvat/report-<run>.html` after pytest");
    }
    if (suggestions.empty()) return;
    out << "\nSuggestions (manual edits — we won't touch env.yaml ourselves):\n";
    for (const auto& s : suggestions) out << "  • " << s << "\n";
    out.flush();
}

}  // namespace zorvat::upgrade
