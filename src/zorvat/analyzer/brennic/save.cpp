// Analysis documents on disk: one JSON file per endpoint, named from its module,
// action word and resource, written whole or not at all.
#include "zorvat/analyzer/brennic/output.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/trevane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>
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
    // A name starting with "-" reads as an option to the shell tools users run
    // on these files (rm, cat, ls); the segment's own trimming then applies again.
    std::string lead = module;
    while (lead.front() == '-') {
        const std::size_t first = lead.find_first_not_of('-');
        lead = trevane::safe_filename_segment(first == std::string::npos ? "" : lead.substr(first), "default");
    }
    resource = trevane::safe_filename_segment(resource, "resource");
    const std::string action = trevane::safe_filename_segment(trevane::guess_action_from_path(path_v->as_str()), "");

    if (!action.empty()) return lead + "_" + action + "_" + resource + ".json";
    return lead + "_" + resource + ".json";
}

namespace {

// The longest file name (in bytes) we write; common file systems allow 255,
// and the suffixes below need room.
constexpr std::size_t kMaxStemBytes = 200;

std::string short_hash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable across runs and platforms
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return fmt::format("{:08x}", static_cast<std::uint32_t>(h ^ (h >> 32)));
}

// The endpoint a document describes: its method and path template.
std::optional<std::pair<std::string, std::string>> endpoint_of(const Value& document) {
    const Value* apis = document.is_dict() ? document.get("apis") : nullptr;
    if (apis == nullptr || !apis->is_list() || apis->as_list().empty()) return std::nullopt;
    const Value& entry = apis->as_list().front();
    const Value* method = entry.is_dict() ? entry.get("method") : nullptr;
    const Value* path = entry.is_dict() ? entry.get("path") : nullptr;
    if (method == nullptr || path == nullptr || !method->is_str() || !path->is_str()) return std::nullopt;
    return std::make_pair(method->as_str(), path->as_str());
}

enum class Slot { Free, Same, Taken };

Slot slot_of(const fs::path& file, const std::pair<std::string, std::string>& endpoint) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return Slot::Free;
    // A directory in the way is an error of the output folder, reported by the writer.
    if (fs::is_directory(file, ec)) return Slot::Same;
    try {
        if (endpoint_of(json::loads(zorvat::fs::read_bytes(file))) == endpoint) return Slot::Same;
    } catch (const std::exception&) {
        // Unreadable or not a document: not ours to replace.
    }
    return Slot::Taken;
}

// Another document of the folder that describes `endpoint` (the first by file
// name), besides the names already looked at.
std::optional<fs::path> file_of_endpoint(const fs::path& dir, const std::pair<std::string, std::string>& endpoint,
                                         const std::vector<std::string>& skip) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code kind_ec;
        if (p.extension() != ".json" || !it->is_regular_file(kind_ec)) continue;
        if (std::any_of(skip.begin(), skip.end(), [&](const std::string& n) { return p.filename() == pathtext::to_fs(n); }))
            continue;
        files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
        if (slot_of(p, endpoint) == Slot::Same) return p;
    }
    return std::nullopt;
}

// Cuts a stem that is too long for a file name at a character boundary and
// keeps it unique with a hash of the whole stem.
std::string fitted_stem(const std::string& stem) {
    if (stem.size() <= kMaxStemBytes) return stem;
    std::size_t cut = kMaxStemBytes - 9;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return stem.substr(0, cut) + "_" + short_hash(stem);
}

}  // namespace

fs::path document_path(const fs::path& dir, const std::string& name, const Value& document) {
    const std::string stem = fitted_stem(name.substr(0, name.size() - 5));  // without ".json"
    const auto endpoint = endpoint_of(document);
    if (!endpoint) return dir / (stem + ".json");
    // One document per endpoint: the file that already describes this endpoint
    // is replaced wherever it is, so a free name never makes a second copy. Then
    // the rule's name, the name with the method, the name with a hash: never the
    // document of a different endpoint.
    const std::vector<std::string> candidates = {
        stem + ".json", stem + "_" + text::lower(endpoint->first) + ".json",
        stem + "_" + short_hash(endpoint->first + " " + endpoint->second) + ".json"};
    std::vector<Slot> slots;
    for (const std::string& candidate : candidates) {
        slots.push_back(slot_of(dir / candidate, *endpoint));
        if (slots.back() == Slot::Same) return dir / candidate;
    }
    if (auto other = file_of_endpoint(dir, *endpoint, candidates)) return *other;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (slots[i] == Slot::Free) return dir / candidates[i];
    }
    return dir / candidates.back();
}

namespace {

// The failure a document was built from (`_meta.recorded_failure`), or null.
const Value* recorded_failure(const Value& document) {
    const Value* meta = document.is_dict() ? document.get("_meta") : nullptr;
    const Value* failure = meta && meta->is_dict() ? meta->get("recorded_failure") : nullptr;
    return failure && failure->is_dict() ? failure : nullptr;
}

// Whether `file` holds a document of `endpoint` that no failed call gave.
// Documents written before failures were marked count as successful ones.
bool holds_successful_document(const fs::path& file, const std::pair<std::string, std::string>& endpoint) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    try {
        const Value existing = json::loads(zorvat::fs::read_bytes(file));
        return endpoint_of(existing) == endpoint && recorded_failure(existing) == nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

SavedDocument convert_and_save(const std::function<Value()>& convert, const std::string& output_dir,
                               const std::function<void(const std::string&)>& write_plan_sidecars) {
    const Value document = convert();
    const std::string name = analysis_file_name(document);
    const fs::path dir = pathtext::to_fs(output_dir);
    // An output folder that names a file: say so, rather than "File exists".
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
        throw OSError(ENOTDIR, std::generic_category().message(ENOTDIR), output_dir);
    zorvat::fs::make_dirs(dir);
    const fs::path file = document_path(dir, name, document);

    // Converting every call of a recording must not leave an endpoint described
    // by its failed attempt (a wrong password after the right one): a document
    // from a failed call never replaces one from a successful call.
    if (const Value* failure = recorded_failure(document)) {
        const auto endpoint = endpoint_of(document);
        if (endpoint && holds_successful_document(file, *endpoint)) {
            const std::string path = pathtext::from_fs(file);
            return {path, "Not written: call " + str(failure->get_or_none("call_id")) + " failed (" +
                              str(failure->get_or_none("reason")) + "); " + path + " keeps the document of " +
                              endpoint->first + " " + endpoint->second + " built from a successful call."};
        }
    }

    zorvat::fs::write_text_atomic(file, json::dumps(document, json::kReadable));

    write_plan_sidecars(dir);
    return {pathtext::from_fs(file), std::nullopt};
}

}  // namespace zorvat::brennic
