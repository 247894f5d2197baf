#include "support/paths.hpp"

#include "support/support.hpp"

namespace zorvat::bind {

std::filesystem::path arg_path(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyObject_HasAttrString((PyObject*)Py_TYPE(o), "__fspath__"))
        raise_arg_type(name, "str or os.PathLike", h);
    nb::object fs = nb::steal(PyOS_FSPath(o));
    if (!fs.is_valid()) throw nb::python_error();
#ifdef _WIN32
    if (PyBytes_Check(fs.ptr())) fs = nb::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fs.ptr())));
    if (!fs.is_valid()) throw nb::python_error();
    Py_ssize_t n = 0;
    wchar_t* w = PyUnicode_AsWideCharString(fs.ptr(), &n);
    if (!w) throw nb::python_error();
    std::filesystem::path p(std::wstring(w, static_cast<std::size_t>(n)));
    PyMem_Free(w);
    return p;
#else
    nb::object bytes = PyBytes_Check(fs.ptr()) ? fs : nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
#endif
}

nb::str py_path_str(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::wstring& w = p.native();
    PyObject* o = PyUnicode_FromWideChar(w.data(), static_cast<Py_ssize_t>(w.size()));
#else
    const std::string& s = p.native();
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
#endif
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::object py_path(const std::filesystem::path& p) {
    // Kept for the life of the process (no release after the interpreter ends).
    static PyObject* path_cls = nb::object(nb::module_::import_("pathlib").attr("Path")).release().ptr();
    return nb::handle(path_cls)(py_path_str(p));
}

}  // namespace zorvat::bind
