// Parsed JSON values as lists of leaves with their paths ("data.items[0].name"),
// the rule for values too common to be evidence, and the field name of a path.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::rundell {

struct Leaf {
    // A str, except for a top-level key of another kind, which stands unchanged.
    Value path;
    Value value;
    std::string path_text() const { return str(path); }
};

// Leaves of `obj` depth-first in key and index order; only dicts and lists are
// containers. Content nested deeper than `max_depth` levels is dropped.
// RuntimeError past a nesting of kMaxNesting (where Python would give up too).
std::vector<Leaf> flatten_json(const Value& obj, const Value& prefix = Value(""), std::int64_t max_depth = 6);
inline constexpr std::int64_t kMaxNesting = 5000;

// The members of TRIVIAL_VALUES as written (True/False equal to 1/0).
const List& trivial_values();
bool is_trivial(const Value& value);

std::string leaf_name(std::string_view json_path);

}  // namespace zorvat::rundell
