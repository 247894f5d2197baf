// Analysis documents on disk: one JSON file per endpoint, named from its module,
// action word and resource, written whole or not at all.
#include "zorvat/analyzer/brennic/output.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/common/trevane.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace zorvat::brennic {

namespace fs = std::filesystem;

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
    zorvat::fs::make_dirs(dir);
    const fs::path file = dir / name;

    json::DumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = false;
    opts.default_str = true;
    zorvat::fs::write_text_atomic(file, json::dumps(document, opts));

    write_plan_sidecars(output_dir);
    return file.string();
}

}  // namespace zorvat::brennic
