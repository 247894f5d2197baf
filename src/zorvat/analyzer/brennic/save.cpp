// Analysis documents on disk: one JSON file per endpoint, named from its module,
// action word and resource, written whole or not at all.
#include "zorvat/analyzer/brennic/output.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/common/trevane.hpp"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

namespace zorvat::brennic {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_os_error(const std::error_code& ec, const fs::path& where) {
    int err = ec.default_error_condition().category() == std::generic_category()
                  ? ec.default_error_condition().value()
                  : ec.value();
    if (err == 0) err = EIO;
    throw OSError(err, std::generic_category().message(err), where.string());
}

std::string temp_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s = ".tmp-";
    std::uint64_t r = rng();
    for (int i = 0; i < 16; ++i, r >>= 4) s.push_back(digits[r & 15]);
    return s;
}

}  // namespace

void make_dirs(const fs::path& path) {
    std::error_code ec;
    if (path.empty()) raise_os_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
    if (fs::is_directory(path, ec)) return;
    // Something else of that name: the host says "File exists".
    if (fs::exists(fs::symlink_status(path, ec))) raise_os_error(std::make_error_code(std::errc::file_exists), path);
    fs::create_directories(path, ec);
    if (ec) raise_os_error(ec, path);
}

void write_text_atomic(const fs::path& given, std::string_view text) {
    std::error_code ec;
    // Write through a symbolic link, as opening the file would, instead of
    // replacing the link itself.
    const fs::path path = fs::is_symlink(given, ec) ? fs::weakly_canonical(given, ec) : given;
    // An existing directory of that name: fail the way opening it would.
    if (fs::is_directory(path, ec)) raise_os_error(std::make_error_code(std::errc::is_a_directory), given);

    fs::path temp = path;
    temp += temp_suffix();
    auto fail = [&](int err) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (err == 0) err = EIO;
        throw OSError(err, std::generic_category().message(err), given.string());
    };
    {
        errno = 0;
        std::ofstream out(temp, std::ios::out | std::ios::trunc);  // text mode: platform line ends
        if (!out) fail(errno);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) fail(errno);
        out.close();
        if (out.fail()) fail(errno);
    }
    // The file keeps its permissions (env.yaml holds credentials).
    const fs::file_status old = fs::status(path, ec);
    if (!ec && fs::exists(old)) fs::permissions(temp, old.permissions(), ec);
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        raise_os_error(ec, given);
    }
}

std::string analysis_file_name(const Value& document) {
    const Value* apis = document.get("apis");
    if (apis == nullptr) throw KeyError("apis");
    if (!apis->is_list() || apis->as_list().empty()) throw IndexError("list index out of range");
    const Value& entry = apis->as_list().front();
    const Value* module_v = entry.get("module");
    if (module_v == nullptr) throw KeyError("module");
    const Value* path_v = entry.get("path");
    if (path_v == nullptr) throw KeyError("path");
    if (!module_v->is_str()) throw TypeError("module must be str, not " + type_name(*module_v));
    if (!path_v->is_str()) throw TypeError("path must be str, not " + type_name(*path_v));

    const std::string module = trevane::safe_filename_segment(module_v->as_str(), "default");
    std::string resource = trevane::extract_resource_name(path_v->as_str());
    // Paths without a recognised prefix repeat the module at the resource's front.
    if (resource.size() > module.size() && resource.compare(0, module.size(), module) == 0 &&
        resource[module.size()] == '_')
        resource = resource.substr(module.size() + 1);
    resource = trevane::safe_filename_segment(resource, "resource");
    const std::string action = trevane::safe_filename_segment(trevane::guess_action_from_path(path_v->as_str()), "");

    if (!action.empty()) return module + "_" + action + "_" + resource + ".json";
    return module + "_" + resource + ".json";
}

std::string convert_and_save(const std::function<Value()>& convert, const std::string& output_dir,
                             const std::function<void(const std::string&)>& write_plan_sidecars) {
    const Value document = convert();
    const std::string name = analysis_file_name(document);
    const fs::path dir(output_dir);
    make_dirs(dir);
    const fs::path file = dir / name;

    json::DumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = false;
    opts.default_str = true;
    write_text_atomic(file, json::dumps(document, opts));

    write_plan_sidecars(output_dir);
    return file.string();
}

}  // namespace zorvat::brennic
