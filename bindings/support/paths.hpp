// File-system path arguments and results: str or os.PathLike in, pathlib.Path out.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>

namespace zorvat::bind {

namespace nb = nanobind;

// str or os.PathLike (as os.fspath takes them; bytes too); TypeError naming the argument otherwise.
std::filesystem::path arg_path(nb::handle h, const char* name);
// pathlib.Path of a path (undecodable bytes as the host's surrogate escapes).
nb::object py_path(const std::filesystem::path& p);
// str(path) as the host writes it.
nb::str py_path_str(const std::filesystem::path& p);

}  // namespace zorvat::bind
