/*
 * Converts Python str values to and from UTF-32 strings, one code point per element. The optional
 * and list forms build on the single-value conversions. Reading copies the code points straight
 * from the str's compact storage, widening each one.
 */
#include "support/text32.hpp"

#include "support/support.hpp"

namespace zorvat::bind {

std::u32string arg_text32(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (!PyUnicode_Check(o)) raise_arg_type(name, "str", h);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // The length counts code points, not bytes, so "aé" gives two elements.
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    // The storage width is 1, 2 or 4 bytes per code point, chosen by the largest code point in the
    // str.
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    if (kind == PyUnicode_1BYTE_KIND) {
        auto* p = static_cast<const Py_UCS1*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else if (kind == PyUnicode_2BYTE_KIND) {
        auto* p = static_cast<const Py_UCS2*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else {
        auto* p = static_cast<const Py_UCS4*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    }
    return out;
}

std::optional<std::u32string> arg_opt_text32(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return arg_text32(h, name);
}

nb::str py_str32(std::u32string_view s) {
    // The host picks the narrowest storage for the new str; a value above U+10FFFF makes the call
    // fail, which is raised here.
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::object py_opt_str32(const std::optional<std::u32string>& s) {
    if (!s) return nb::none();
    return py_str32(*s);
}

nb::list py_str32_list(const std::vector<std::u32string>& items) {
    nb::list out;
    for (const auto& s : items) out.append(py_str32(s));
    return out;
}

}  // namespace zorvat::bind
