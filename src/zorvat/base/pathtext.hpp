// Path texts as the host's path objects write them ("a//b/./c/" is "a/b/c"),
// conversion between path texts and std::filesystem paths, and a tree walk
// that lists hidden entries and never enters links to directories.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::pathtext {

// A path text's root ("", "/", "//"; a drive on Windows) and its components,
// repeated separators and "." components dropped.
struct Parts {
    std::string root;
    std::vector<std::string> parts;
};
Parts split(std::string_view path_text);
// The text of root and components ("." when both are empty).
std::string join(const Parts& p);
// str(Path(base) / rel[0] / rel[1] ...).
std::string joined(std::string_view base_text, const std::vector<std::string>& rel);
// Path(p).name: the last component, "" when there is none.
std::string name(std::string_view path_text);

// Path texts are UTF-8 on Windows and the name's bytes elsewhere.
std::filesystem::path to_fs(std::string_view text);
std::string from_fs(const std::filesystem::path& p);
// str(path) as the host holds it: on POSIX, name bytes that are not UTF-8 as
// surrogate escapes (in their three-byte form), so the text can become a str.
std::string host_text(const std::filesystem::path& p);
// pathlib's relative_to: the components of `path` after those of `root`
// (empty when they are the same); ValueError "'<path>' is not in the subpath
// of '<root>'" when root's components do not begin path's.
std::filesystem::path relative_to(const std::filesystem::path& path, const std::filesystem::path& root);

// File names ignore case on Windows: the form two names are compared in.
std::string name_key(std::string_view name);

// Calls `visit` for every entry below `root`, depth-first, with the entry's
// components below `root` (hidden entries included, unreadable directories
// skipped, links to directories listed but not entered). A missing root
// gives nothing.
void walk(const std::filesystem::path& root,
          const std::function<void(const std::vector<std::string>& rel, const std::filesystem::directory_entry& entry)>& visit);

// Component-wise order of relative paths (each component by code point, a
// prefix first), with name_key applied.
bool component_less(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace zorvat::pathtext
