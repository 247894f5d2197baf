// Dataclass equality and repr for bound value classes, read through the
// class's own attributes (so list and dict fields compare as the host's
// containers do: 1 == 1.0).
#pragma once

#include "support/records.hpp"

#include <initializer_list>
#include <string>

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

// __reduce__ as a dataclass's pickling and copying work: the class called with
// its fields in order (so copy.copy, copy.deepcopy and pickle make a record
// equal to the original).
// `fields` must outlive the class (a static table).
template <class T>
void add_dataclass_reduce(nb::class_<T>& cls, std::initializer_list<const char*> fields) {
    cls.def("__reduce__", [fields](nb::handle self) {
        nb::list args;
        for (const char* f : fields) {
            args.append(self.attr(f));
        }
        return nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), nb::tuple(args));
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
