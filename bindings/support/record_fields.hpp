// Dataclass equality and repr for bound value classes, read through the
// class's own attributes (so list and dict fields compare as the host's
// containers do: 1 == 1.0).
#pragma once

#include "support/records.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvat::bind {

// a == b as a dataclass's __eq__: NotImplemented unless b has a's exact class,
// else the tuples of the named fields compared.
template <class T>
nb::object dataclass_eq_attrs(nb::handle a, nb::handle b, std::initializer_list<const char*> fields) {
    if (!nb::isinstance<T>(b) || Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return nb::borrow(Py_NotImplemented);
    nb::list la, lb;
    for (const char* f : fields) {
        la.append(a.attr(f));
        lb.append(b.attr(f));
    }
    return records_detail::rich_eq(nb::tuple(la), nb::tuple(lb));
}

// "Name(field=repr, ...)" from the named attributes.
inline std::string dataclass_repr_attrs(const char* cls, nb::handle self, std::initializer_list<const char*> fields) {
    std::string out = cls;
    out += '(';
    bool first = true;
    for (const char* f : fields) {
        if (!first) out += ", ";
        first = false;
        out += f;
        out += '=';
        out += records_detail::py_repr(self.attr(f));
    }
    return out + ')';
}

// Names a record keeps in its __dict__ for itself, never copied (an index's
// declarations); every other name there that is not a field is the user's.
inline constexpr std::string_view kOwnPrefix = "_zorvat_";

// True when `key` of a record's __dict__ is one of its fields or its own names.
inline bool record_name(PyObject* key, std::initializer_list<const char*> fields) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) {
        PyErr_Clear();  // a lone surrogate: no field's name
        return false;
    }
    std::string_view name(text, static_cast<std::size_t>(size));
    return name.substr(0, kOwnPrefix.size()) == kOwnPrefix ||
           std::any_of(fields.begin(), fields.end(), [&](const char* f) { return name == f; });
}

// The attributes the user set on a record (its __dict__ less its fields and
// its own names), or an invalid object when there are none.
inline nb::object user_attributes(nb::handle self, std::initializer_list<const char*> fields) {
    nb::dict own = records_detail::record_dict(self);
    // Most records hold their fields alone: looked over without copying (str keys run no code).
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool any = false;
    while (!any && PyDict_Next(own.ptr(), &pos, &key, &value)) any = !record_name(key, fields);
    if (!any) return {};
    own = nb::steal<nb::dict>(PyDict_Copy(own.ptr()));  // walked while the user's keys may run code
    if (!own.is_valid()) throw nb::python_error();
    nb::dict out;
    for (auto [k, v] : own)
        if (!record_name(k.ptr(), fields)) out[k] = v;
    return out;
}

// __reduce__ as a dataclass's pickling and copying work: the class called with
// its fields in order, then the attributes the user set on the record as its
// state (so copy.copy, copy.deepcopy and pickle make a record equal to the
// original, keeping what a dataclass keeps).
// `fields` must outlive the class (a static table).
template <class T>
void add_dataclass_reduce(nb::class_<T>& cls, std::initializer_list<const char*> fields) {
    cls.def("__reduce__", [fields](nb::handle self) {
        nb::list args;
        for (const char* f : fields) {
            args.append(self.attr(f));
        }
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        nb::object state = user_attributes(self, fields);
        if (!state.is_valid()) return nb::make_tuple(type, nb::tuple(args));
        return nb::make_tuple(type, nb::tuple(args), state);
    });
}

// __eq__, __ne__, __repr__ and __hash__ = None, as @dataclass gives them.
// `fields` must outlive the class (a static table).
template <class T>
void add_dataclass_methods(nb::class_<T>& cls, const char* name, std::initializer_list<const char*> fields) {
    cls.def("__eq__", [fields](nb::handle a, nb::handle b) { return dataclass_eq_attrs<T>(a, b, fields); },
            nb::arg("other").none());
    cls.def("__ne__", [fields](nb::handle a, nb::handle b) -> nb::object {
        nb::object r = dataclass_eq_attrs<T>(a, b, fields);
        if (r.is(nb::handle(Py_NotImplemented))) return r;
        return nb::bool_(!nb::cast<bool>(r));
    }, nb::arg("other").none());
    cls.def("__repr__", [name, fields](nb::handle self) { return dataclass_repr_attrs(name, self, fields); });
    cls.attr("__hash__") = nb::none();
    add_dataclass_reduce(cls, fields);
}

}  // namespace zorvat::bind

namespace zorvat::bind {

// An extra of def_prop_rw: the setter takes any value, None included, and
// checks it itself, so a wrong kind is a TypeError naming the field rather than
// nanobind's "incompatible function arguments".
inline auto any_value_setter() { return nb::for_setter(nb::arg("value").none()); }

}  // namespace zorvat::bind
