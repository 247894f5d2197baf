// Shared by the endpoint-index modules: module roots that stay inside the
// scanned repository, and the tagged JSON cache files.
#pragma once

#include "zorvat/base/value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::backend_enrich {

// Why a module root would take a scan outside the repository `root` (already
// resolved): an absolute path, or one that leads out through ".." or a link.
// nullopt for a root that stays inside (or is empty, which walks nothing).
std::optional<std::string> module_root_problem(const std::filesystem::path& root, std::string_view module_root);

// What a JSON value is, in the words of a cache loader's complaint: "null",
// "a boolean", "a number", "a string", "an array", "an object".
std::string json_kind(const Value& v);

// A cache file's JSON object, or nullopt when nothing is at the path, it cannot
// be read, it is not JSON, or its "schema" is not `tag`. Bytes that are not
// UTF-8 raise UnicodeDecodeError (a ValueError); a JSON value that is not an
// object raises TypeError.
std::optional<Value> load_cache_file(const std::filesystem::path& path, std::string_view tag);
// JSON text with every lone surrogate (kept in its three-byte form) as its \u
// escape, so the text is UTF-8 and loads back the same.
std::string escape_surrogates(std::string json_text);
// The object as JSON with two-space indentation, non-ASCII as itself and a final
// line end, missing parent directories created first.
void save_cache_file(const std::filesystem::path& path, const Value& content);

}  // namespace zorvat::backend_enrich
