// The cache file reader of the class index, which only its own files share.
#pragma once

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvat::gildrow::internal {

// A cache file as the fast reader took it in.
struct FastRead {
    bool read = false;  // false: the file could not be read
    // The file's bytes, held in one of the two.
    std::unique_ptr<char[]> buffer;
    std::string whole;
    std::string_view bytes;
    bool valid_utf8 = false;  // known valid; else the whole text must be checked
    // The text was read as save_index writes it: its schema, and either the
    // index (when the right schema came first) or the records in file order.
    bool parsed = false;
    std::string schema;
    std::optional<Gildrow> index;
    RecordList records;
};

// The file read in ranges on several threads and its records with them, without
// a value tree; whatever the fast reader does not know leaves `parsed` false.
FastRead read_cache(const std::filesystem::path& cache_path);

}  // namespace zorvat::gildrow::internal
