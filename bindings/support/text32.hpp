// Python str <-> code-point text (std::u32string), for the Java scanners whose
// positions are code-point indices. Lone surrogates travel unchanged both ways.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::bind {

namespace nb = nanobind;

// TypeError naming the argument unless it is a str.
std::u32string arg_text32(nb::handle h, const char* name);
std::optional<std::u32string> arg_opt_text32(nb::handle h, const char* name);  // None allowed
nb::str py_str32(std::u32string_view s);
nb::object py_opt_str32(const std::optional<std::u32string>& s);  // None when absent
nb::list py_str32_list(const std::vector<std::u32string>& items);

}  // namespace zorvat::bind
