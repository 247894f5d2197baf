// File-system paths handed back to the host as pathlib.Path (arguments: arg_path of support.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>

namespace zorvat::bind {

namespace nb = nanobind;

// pathlib.Path of a path (undecodable bytes as the host's surrogate escapes).
nb::object py_path(const std::filesystem::path& p);
// str(path) as the host writes it.
nb::str py_path_str(const std::filesystem::path& p);

}  // namespace zorvat::bind
