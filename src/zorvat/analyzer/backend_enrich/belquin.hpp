// Response wrappers of a Java back end: a controller return type into its
// wrapper class (code, data and message fields) and data type, with the
// caller's wrapper cache and its file "wrapper_classes/1".
#pragma once

#include "zorvat/base/ordered_map.hpp"
#include "zorvat/base/value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::gildrow {
struct Gildrow;
}

namespace zorvat::belquin {

inline constexpr std::string_view CACHE_SCHEMA = "wrapper_classes/1";

// A wrapper class with its own fields (name -> Java type text, declaration order).
struct WrapperSchema {
    std::string class_name;
    std::string fqn;
    std::string file;
    OrderedMap<std::string> fields;
    std::optional<std::string> code_field;
    std::optional<std::string> data_field;
    std::optional<std::string> msg_field;
    std::vector<std::string> warnings;
};

// The caller's wrapper cache, keyed by the wrapper's simple name. Resolution
// only asks for a name and adds what it found; what the entries hold is the
// caller's business.
class WrapperCache {
public:
    virtual ~WrapperCache() = default;
    virtual bool holds(const std::string& name) = 0;
    virtual void store(const std::string& name, WrapperSchema schema) = 0;
};

struct ResponseInfo {
    enum class Wrapper {
        None,    // passthrough, empty type or not found
        Cached,  // the cache's entry under wrapper_key (found there or just stored)
        Fresh,   // read now without a cache: `wrapper`
    };
    Wrapper wrapper_source = Wrapper::None;
    std::string wrapper_key;
    std::optional<WrapperSchema> wrapper;
    std::string data_type;
    std::string data_type_raw;
    bool is_collection = false;
    std::optional<std::string> data_item_type;
    bool is_passthrough = false;
    std::vector<std::string> warnings;
};

struct Hints {
    const std::vector<std::string>* imports = nullptr;  // null: none
    std::string package;                               // "": no hint
};

// `cache` null: no caching. ValueError for a type text with "<" and no ">".
ResponseInfo resolve_response(std::string_view return_type_raw, const std::filesystem::path& repo_root,
                              const gildrow::Gildrow& index, WrapperCache* cache, const Hints& hints = {});

// The wrapper class of a simple name read from its source; none when the index
// does not know it, its file cannot be read or its body is not found.
std::optional<WrapperSchema> extract_wrapper_schema(std::string_view class_name, const std::filesystem::path& repo_root,
                                                    const gildrow::Gildrow& index, const Hints& hints = {});

// ---- cache file ------------------------------------------------------------
// `wrappers`: a dict of cache key -> dict of a WrapperSchema's fields in field
// order. The whole text is built before the disk is touched.
void save_wrapper_cache(const Value& wrappers, const std::filesystem::path& cache_path);
// The "wrappers" dict of the file (members unchecked, in file order); an empty
// dict for a missing or unreadable file, invalid JSON or another tag. ValueError
// for bytes that are not UTF-8, TypeError for a document or "wrappers" that is
// not an object.
Value load_wrapper_cache(const std::filesystem::path& cache_path);

}  // namespace zorvat::belquin
