// The business error codes of a Java back end: the dictionary of every
// error-code constant (by name and by code) with its cache file
// "error_code_dict/1", and the codes one controller endpoint can return
// (thrown in its method and, one hop away, in the service methods it calls).
#pragma once

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/base/ordered_map.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::ombrith {

// Texts are UTF-8.
struct ErrorCodeEntry {
    std::string name;
    std::int64_t code = 0;
    std::string message;
    std::string file;
    std::string fqn;
    bool operator==(const ErrorCodeEntry&) const = default;
};
// One entry may stand in both maps, as one object does in a Python index.
using EntryPtr = std::shared_ptr<ErrorCodeEntry>;

// by_code keys are the codes in decimal (code_key); a type of its own so that
// the host sees integer keys.
struct CodeMap : OrderedMap<EntryPtr> {};

struct ErrorCodeIndex {
    OrderedMap<EntryPtr> by_name;  // constant name -> first declaration met
    CodeMap by_code;               // code -> first declaration met
    // Every declaration met (also those another module's constant of the same
    // name or code hides in the maps), in scan order: a thrown name is resolved
    // through the throwing file's imports among these. Not compared; empty for
    // an index made by hand, which then resolves through by_name alone.
    std::vector<EntryPtr> declarations;
    // Both maps field by field, entries by value.
    bool operator==(const ErrorCodeIndex& other) const;
};
// The key of a code in by_code.
std::string code_key(std::int64_t code);

inline constexpr std::string_view CACHE_SCHEMA = "error_code_dict/1";
// From this many resolved entries on, an endpoint's codes carry a review warning.
inline constexpr std::size_t MANY_ERROR_CODES = 5;

struct BuildResult {
    ErrorCodeIndex index;
    // One text per module root that would lead outside the repository
    // (skipped), and per file whose declarations could not be read (skipped).
    std::vector<std::string> warnings;
};
// module_roots: nullopt or empty scans the whole repository. check_interrupt,
// when set, is called between files and may throw to abandon the build.
BuildResult build_error_code_index(const std::filesystem::path& backend_repo,
                                   const std::optional<std::vector<std::string>>& module_roots = std::nullopt,
                                   const std::function<void()>& check_interrupt = {});

// The entries in an order that a loader taking the first entry per name and
// per code turns back into the same two maps (by_name's entries first where
// that order allows it).
std::vector<EntryPtr> entries_for_saving(const ErrorCodeIndex& index);
void save_error_dict(const ErrorCodeIndex& index, const std::filesystem::path& cache_path);
// nullopt: no usable dictionary at the path. Content of the wrong shape raises
// TypeError; bytes that are not UTF-8 raise UnicodeDecodeError.
std::optional<ErrorCodeIndex> load_error_dict(const std::filesystem::path& cache_path);

struct EndpointErrorCodes {
    std::vector<EntryPtr> resolved_entries;    // ascending names, one per name
    std::vector<std::string> unresolved_names;  // ascending
    std::vector<std::string> warnings;          // at most one
};
// repo_root is used as given (not resolved). OSError when a controller or an
// implementation file cannot be read.
EndpointErrorCodes collect_endpoint_ombrith(const gildrow::ClassRecord& controller_record, std::string_view method_name,
                                            const std::filesystem::path& repo_root, const gildrow::Gildrow& gildrow,
                                            const ErrorCodeIndex& error_index);

}  // namespace zorvat::ombrith
