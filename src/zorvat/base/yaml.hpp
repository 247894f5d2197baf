// YAML as PyYAML's safe loader and safe dumper read and write it: libyaml's
// parser and emitter with the YAML 1.1 typing of PyYAML's SafeLoader
// (yes/on booleans, 010 octal, 1:30 sexagesimal, dates, merge keys, !!binary).
#pragma once

#include "zorvat/base/value.hpp"

#include <string>
#include <string_view>

namespace zorvat::yaml {

// yaml.safe_load of one document: None for an empty stream. YamlError with
// PyYAML's message (context, problem, line and column with a snippet) on bad
// input; ValueError where the host's constructors raise one (a bad date).
Value safe_load(std::string_view text);

// yaml.safe_dump(data, allow_unicode=..., sort_keys=...): block style, key
// order kept, strings that would read back as another kind quoted; tuples
// are written as lists.
std::string safe_dump(const Value& data, bool allow_unicode = true, bool sort_keys = false);

// The tag PyYAML's resolver gives a plain scalar ("tag:yaml.org,2002:int", ...;
// "tag:yaml.org,2002:str" when no implicit resolver matches).
std::string resolve_plain(std::string_view value);

}  // namespace zorvat::yaml
