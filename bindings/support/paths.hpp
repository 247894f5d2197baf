// File-system paths between the host and the core: arguments as std::filesystem
// paths, results as pathlib.Path or str.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>

namespace zorvat::bind {

namespace nb = nanobind;

// A path argument (arg_path of support.hpp) as the path it names; its text is
// UTF-8 on Windows, so it never goes through the narrow code page.
std::filesystem::path arg_fs_path(nb::handle h, const char* name);

// pathlib.Path of a path (undecodable bytes as the host's surrogate escapes).
nb::object py_path(const std::filesystem::path& p);
// str(path) as the host writes it.
nb::str py_path_str(const std::filesystem::path& p);

}  // namespace zorvat::bind
