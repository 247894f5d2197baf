/*
 * Converts paths between the host and the core: an argument's UTF-8 text becomes a
 * std::filesystem::path, and a result's native string is decoded into a Python str, which py_path
 * turns into a path object.
 */
#include "support/paths.hpp"

#include "support/support.hpp"

#include "zorvat/base/pathtext.hpp"

namespace zorvat::bind {

std::filesystem::path arg_fs_path(nb::handle h, const char* name) { return pathtext::to_fs(arg_path(h, name)); }

nb::str py_path_str(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::wstring& w = p.native();
    PyObject* o = PyUnicode_FromWideChar(w.data(), static_cast<Py_ssize_t>(w.size()));
#else
    const std::string& s = p.native();
    // The filesystem encoding decodes the bytes, so bytes it cannot decode come back as surrogate
    // escapes.
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
#endif
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::object py_path(const std::filesystem::path& p) {
    return py_path_of(py_path_str(p).release().ptr());
}

}  // namespace zorvat::bind
