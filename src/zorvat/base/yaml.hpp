// YAML as PyYAML's safe loader and safe dumper read and write it: libyaml's
// parser and emitter with the YAML 1.1 typing of PyYAML's SafeLoader
// (yes/on booleans, 010 octal, 1:30 sexagesimal, dates, merge keys, !!binary).
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvat::yaml {

// Nodes that the aliases of one document may add to it when written out
// (every reader that walks the values meets them all).
inline constexpr std::uint64_t kMaxAliasNodes = 10'000'000;
// Bytes of scalar text they may add: a handful of nodes can stand for
// millions of copies of one long text, which an export writes out whole.
inline constexpr std::uint64_t kMaxAliasBytes = 100'000'000;
inline constexpr std::uint64_t kUnbounded = UINT64_MAX;

// yaml.safe_load of one document: None for an empty stream. YamlError with
// PyYAML's message (context, problem, line and column with a snippet) on bad
// input, and for aliases that add more than `max_alias_nodes` nodes or
// `kMaxAliasBytes` bytes of text (`kUnbounded` lifts both);
// ValueError where the host's constructors raise one (a bad date). A `!!set`
// gives a dict whose values are None (the value model has no set).
Value safe_load(std::string_view text, std::uint64_t max_alias_nodes = kMaxAliasNodes);

// Where `text` holds a tab that PyYAML refuses (it takes one only inside a
// quoted scalar, a comment or a block scalar's text), as a 1-based line and
// column; nullopt when there is none, or when the text is no YAML libyaml
// scans. safe_load refuses such a text with PyYAML's message.
std::optional<std::pair<std::size_t, std::size_t>> refused_tab(std::string_view text);

// A settings file a command reads, read strictly: nullopt when nothing exists
// at `path`; otherwise its document. A file that cannot be read gives the
// OSError naming it; one that is not UTF-8 or not YAML the UnicodeDecodeError
// or YamlError with the file as its source_file, so the command's one error
// line names the file, line and column (docs/DECISIONS.md, C22).
std::optional<Value> load_file(const std::filesystem::path& path);

// load_file for a file a command merges its blocks into: one that exists
// must also hold a mapping, or nothing (require_mapping).
std::optional<Value> load_mergeable_file(const std::filesystem::path& path);

// For the merge of an API call, which keeps the text of a file that is not
// YAML (E7): a file whose text reads as YAML must hold a mapping, or nothing.
void require_mapping_if_yaml(std::string_view text, const std::string& file);

// A file a writer merges its blocks into as text holds a mapping, or nothing
// (no node, or an empty document): a top level of another kind (a bare
// scalar, a list, a number, null) would come out of the merge as a file no
// YAML reader takes. Otherwise a YamlError at the top node's line and column,
// with `file` as its source_file (the commands' one line, C22), before
// anything is written (docs/DECISIONS.md, E37). Errors of the text itself are
// safe_load's. `text` is the file's content, a byte-order mark included.
void require_mapping(std::string_view text, const std::string& file);

// yaml.safe_dump(data, allow_unicode=..., sort_keys=...): block style, key
// order kept, strings that would read back as another kind quoted; tuples
// are written as lists.
std::string safe_dump(const Value& data, bool allow_unicode = true, bool sort_keys = false);
// The same text handed to `sink` in pieces as it is written, so that a large
// document is never held whole (pieces may end inside a line, never inside a
// character).
void safe_dump_to(const Value& data, bool allow_unicode, bool sort_keys,
                  const std::function<void(std::string_view)>& sink);

// `s` as a JSON string (json.dumps with ensure_ascii=False) that YAML also
// reads back as `s`: what a YAML reader cannot take raw inside double quotes
// (C0 and C1 controls, NEL and the other line breaks, the byte-order mark,
// U+FFFE/FFFF, lone surrogates) is a \u escape, which both read.
std::string json_string(std::string_view s);

// The tag PyYAML's resolver gives a plain scalar ("tag:yaml.org,2002:int", ...;
// "tag:yaml.org,2002:str" when no implicit resolver matches).
std::string resolve_plain(std::string_view value);

}  // namespace zorvat::yaml
