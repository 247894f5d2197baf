// Value classes (records with named fields) as the host's dataclasses behave,
// over C++ structs that the core reads directly.
//
// The pattern (ClassRecord and Gildrow of gildrow are the worked example):
// - The record is a C++ struct bound with nb::class_<T>. Every module is built
//   in one nanobind domain, so an object made by one module is taken by any
//   other as `const T&` (or std::shared_ptr<T>) without conversion; the module
//   that owns a type binds it, and users import that module when loaded.
// - __init__ takes every field by keyword (and position) with its default;
//   container defaults are fresh per object. __eq__ compares fields (another
//   kind gives NotImplemented), __repr__ is the dataclass form, __hash__ is None.
// - A list field is a std::vector<E> bound once with bind_list, a dict field an
//   OrderedMap<V> bound once with bind_ordered_map. The field's getter returns
//   a view of the struct's own container (reference_internal), so in-place
//   changes (`rec.imports.append(x)`, `idx.by_simple[k] = [...]`) change the
//   record; the views compare equal to plain lists and dicts and print like
//   them. Assigning a plain list or dict to a field copies it in.
// - Values a dict holds are handed out as views of their heap node (OrderedMap
//   keeps each value in one), so a view outlives the value's removal safely.
//   Records shared between containers are held as std::shared_ptr<T>.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "support/support.hpp"
#include "zorvat/base/ordered_map.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zorvat::bind {

namespace records_detail {

template <class T> struct is_shared_ptr : std::false_type {};
template <class T> struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

// True when V is a bound class (handed out as a view), false for values that
// convert to fresh Python objects (str, int, shared_ptr of a bound class).
template <class V>
constexpr bool is_view_v = !is_shared_ptr<V>::value && nb::detail::is_base_caster_v<nb::detail::make_caster<V>>;

inline Py_ssize_t wrap_index(Py_ssize_t i, std::size_t n, const char* what) {
    Py_ssize_t size = static_cast<Py_ssize_t>(n);
    if (i < 0) i += size;
    if (i < 0 || i >= size) throw nb::index_error(what);
    return i;
}

// Compares two Python objects with ==; NotImplemented stays NotImplemented.
inline nb::object rich_eq(nb::handle a, nb::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline std::string py_repr(nb::handle h) {
    nb::str r = nb::steal<nb::str>(PyObject_Repr(h.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(r);
}

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_ordered_map : std::false_type {};
template <class V> struct is_ordered_map<OrderedMap<V>> : std::true_type {};

// The kind a checked conversion to T expects, as its TypeError names it.
template <class T>
std::string expected_kind() {
    if constexpr (std::is_same_v<T, std::string>) return "str";
    else if constexpr (is_shared_ptr<T>::value) return expected_kind<typename T::element_type>();
    else if constexpr (is_vector<T>::value) return "list";
    else if constexpr (is_ordered_map<T>::value) return "dict";
    else {
        nb::handle t = nb::type<T>();
        return t.is_valid() ? nb::cast<std::string>(t.attr("__name__")) : std::string("object");
    }
}

}  // namespace records_detail

// One Python value as a record's C++ value (a text, a record, a list or dict of
// them), checked all the way down: a wrong kind at any depth is a TypeError
// naming `name` (the field), never nanobind's bad_cast. Lists take lists and
// tuples, dicts take dicts with str keys; the views convert as themselves.
template <class T>
T field_from_py(nb::handle h, const char* name);

// dict[key] = value on a map of records: a record object is stored itself (later
// changes through it show), anything else is converted with field_from_py.
template <class Map>
void store_checked(Map& m, const std::string& key, nb::handle value, const char* name) {
    using V = std::remove_cvref_t<decltype(*std::declval<Map&>().find(""))>;
    if constexpr (records_detail::is_view_v<V>) {
        if (nb::isinstance<V>(value)) { m.insert_or_assign_shared(key, nb::cast<std::shared_ptr<V>>(value)); return; }
    }
    m.insert_or_assign(key, field_from_py<V>(value, name));
}

template <class T>
T field_from_py(nb::handle h, const char* name) {
    using namespace records_detail;
    if constexpr (std::is_same_v<T, std::string>) {
        return arg_str(h, name);
    } else if constexpr (is_shared_ptr<T>::value) {
        using E = typename T::element_type;
        if (!nb::isinstance<E>(h)) raise_arg_type(name, expected_kind<E>().c_str(), h);
        return nb::cast<T>(h);
    } else if constexpr (is_vector<T>::value) {
        if constexpr (nb::detail::is_base_caster_v<nb::detail::make_caster<T>>)
            if (nb::isinstance<T>(h)) return nb::cast<const T&>(h);
        if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
        T out;
        for (nb::handle e : h) out.push_back(field_from_py<typename T::value_type>(e, name));
        return out;
    } else if constexpr (is_ordered_map<T>::value) {
        if constexpr (nb::detail::is_base_caster_v<nb::detail::make_caster<T>>)
            if (nb::isinstance<T>(h)) return nb::cast<const T&>(h);
        if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
        T out;
        for (auto [k, v] : nb::borrow<nb::dict>(h)) store_checked(out, arg_str(k, name), v, name);
        return out;
    } else if constexpr (is_view_v<T>) {
        if (!nb::isinstance<T>(h)) raise_arg_type(name, expected_kind<T>().c_str(), h);
        return nb::cast<T>(h);
    } else {
        T out{};
        if (!nb::try_cast(h, out)) {
            const char* kind = std::is_same_v<T, bool> ? "bool" : std::is_integral_v<T> ? "int"
                             : std::is_floating_point_v<T> ? "float" : "object";
            raise_arg_type(name, kind, h);
        }
        return out;
    }
}

// A list view over std::vector<E>: the list methods records need, equality with
// plain lists, the list's repr; a list or tuple converts to it implicitly.
template <class Vec>
nb::class_<Vec> bind_list(nb::handle scope, const char* name) {
    using E = typename Vec::value_type;
    nb::handle existing = nb::type<Vec>();
    if (existing.is_valid()) return nb::borrow<nb::class_<Vec>>(existing);

    auto to_list = [](const Vec& v) {
        nb::list out;
        for (const E& e : v) out.append(nb::cast(e));
        return out;
    };
    auto from_list = [](nb::handle items) {
        Vec out;
        for (nb::handle h : items) out.push_back(field_from_py<E>(h, "items"));
        return out;
    };
    auto cls = nb::class_<Vec>(scope, name);
    cls.def(nb::init<>())
        .def("__init__", [](Vec* self, nb::handle items) {
            new (self) Vec();
            if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr()) && !nb::isinstance<Vec>(items))
                raise_arg_type("items", "list", items);
            for (nb::handle h : items) self->push_back(field_from_py<E>(h, "items"));
        }, nb::arg("items"))
        .def("__len__", [](const Vec& v) { return v.size(); })
        .def("__bool__", [](const Vec& v) { return !v.empty(); })
        .def("__getitem__", [](const Vec& v, Py_ssize_t i) -> E {
            return v[static_cast<std::size_t>(records_detail::wrap_index(i, v.size(), "list index out of range"))];
        })
        .def("__getitem__", [to_list](const Vec& v, nb::slice s) {
            nb::object r = nb::steal(PyObject_GetItem(to_list(v).ptr(), s.ptr()));
            if (!r.is_valid()) throw nb::python_error();
            return r;
        })
        .def("__setitem__", [](Vec& v, Py_ssize_t i, nb::handle value) {
            E e = field_from_py<E>(value, "value");
            v[static_cast<std::size_t>(records_detail::wrap_index(i, v.size(), "list assignment index out of range"))] = e;
        }, nb::arg("index"), nb::arg("value").none())
        .def("__setitem__", [to_list, from_list](Vec& v, nb::slice s, nb::handle items) {
            nb::list l = to_list(v);
            if (PyObject_SetItem(l.ptr(), s.ptr(), items.ptr()) != 0) throw nb::python_error();
            v = from_list(l);
        })
        .def("__delitem__", [](Vec& v, Py_ssize_t i) {
            v.erase(v.begin() + records_detail::wrap_index(i, v.size(), "list assignment index out of range"));
        })
        .def("__delitem__", [to_list, from_list](Vec& v, nb::slice s) {
            nb::list l = to_list(v);
            if (PyObject_DelItem(l.ptr(), s.ptr()) != 0) throw nb::python_error();
            v = from_list(l);
        })
        // += extends in place (the field then keeps this very view); + gives a plain list.
        .def("__iadd__", [](nb::handle self, nb::iterable items) {
            Vec& v = nb::cast<Vec&>(self);
            Vec add;
            for (nb::handle h : items) add.push_back(field_from_py<E>(h, "items"));
            v.insert(v.end(), add.begin(), add.end());
            return nb::borrow(self);
        })
        .def("__add__", [to_list](const Vec& v, nb::handle other) -> nb::object {
            nb::object rhs = nb::isinstance<Vec>(other) ? nb::object(to_list(nb::cast<const Vec&>(other))) : nb::borrow(other);
            if (!PyList_Check(rhs.ptr())) return nb::borrow(Py_NotImplemented);
            nb::object r = nb::steal(PyNumber_Add(to_list(v).ptr(), rhs.ptr()));
            if (!r.is_valid()) throw nb::python_error();
            return r;
        }, nb::arg("other").none())
        .def("__radd__", [to_list](const Vec& v, nb::handle other) -> nb::object {
            if (!PyList_Check(other.ptr())) return nb::borrow(Py_NotImplemented);
            nb::object r = nb::steal(PyNumber_Add(other.ptr(), to_list(v).ptr()));
            if (!r.is_valid()) throw nb::python_error();
            return r;
        }, nb::arg("other").none())
        .def("__reversed__", [to_list](const Vec& v) {
            nb::list l = to_list(v);
            l.attr("reverse")();
            return nb::iter(l);
        })
        .def("reverse", [](Vec& v) { std::reverse(v.begin(), v.end()); })
        .def("sort", [to_list, from_list](Vec& v, nb::handle key, bool reverse) {
            nb::list l = to_list(v);
            l.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = reverse);
            v = from_list(l);
        }, nb::kw_only(), nb::arg("key").none() = nb::none(), nb::arg("reverse") = false)
        .def("__iter__", [to_list](const Vec& v) { return nb::iter(to_list(v)); })
        .def("__contains__", [to_list](const Vec& v, nb::handle x) {
            return PySequence_Contains(to_list(v).ptr(), x.ptr()) == 1;
        })
        .def("__eq__", [to_list](const Vec& v, nb::handle other) -> nb::object {
            if (nb::isinstance<Vec>(other)) return records_detail::rich_eq(to_list(v), to_list(nb::cast<const Vec&>(other)));
            if (PyList_Check(other.ptr())) return records_detail::rich_eq(to_list(v), other);
            return nb::borrow(Py_NotImplemented);
        }, nb::arg("other").none())
        .def("__ne__", [to_list](const Vec& v, nb::handle other) -> nb::object {
            nb::object r;
            if (nb::isinstance<Vec>(other)) r = records_detail::rich_eq(to_list(v), to_list(nb::cast<const Vec&>(other)));
            else if (PyList_Check(other.ptr())) r = records_detail::rich_eq(to_list(v), other);
            else return nb::borrow(Py_NotImplemented);
            return nb::bool_(!nb::cast<bool>(r));
        }, nb::arg("other").none())
        .def("__repr__", [to_list](const Vec& v) { return records_detail::py_repr(to_list(v)); })
        .def("append", [](Vec& v, nb::handle object) { v.push_back(field_from_py<E>(object, "object")); },
             nb::arg("object").none())
        .def("extend", [](Vec& v, nb::iterable items) {
            Vec add;
            for (nb::handle h : items) add.push_back(field_from_py<E>(h, "items"));
            v.insert(v.end(), add.begin(), add.end());
        })
        .def("insert", [](Vec& v, Py_ssize_t i, nb::handle object) {
            E e = field_from_py<E>(object, "object");
            Py_ssize_t n = static_cast<Py_ssize_t>(v.size());
            if (i < 0) i = std::max<Py_ssize_t>(0, i + n);
            if (i > n) i = n;
            v.insert(v.begin() + i, e);
        }, nb::arg("index"), nb::arg("object").none())
        .def("pop", [](Vec& v, Py_ssize_t i) -> E {
            if (v.empty()) throw nb::index_error("pop from empty list");
            Py_ssize_t k = records_detail::wrap_index(i, v.size(), "pop index out of range");
            E e = v[static_cast<std::size_t>(k)];
            v.erase(v.begin() + k);
            return e;
        }, nb::arg("index") = -1)
        .def("remove", [to_list](Vec& v, nb::handle x) {
            nb::list l = to_list(v);
            for (std::size_t i = 0; i < v.size(); ++i)
                if (nb::cast<bool>(records_detail::rich_eq(l[i], x))) { v.erase(v.begin() + i); return; }
            throw nb::value_error("list.remove(x): x not in list");
        })
        .def("index", [to_list](const Vec& v, nb::handle x) { return to_list(v).attr("index")(x); })
        .def("count", [to_list](const Vec& v, nb::handle x) { return to_list(v).attr("count")(x); })
        .def("clear", [](Vec& v) { v.clear(); })
        .def("copy", to_list)
        // copy, deepcopy and pickle give what they give for a record's field: a plain list.
        .def("__copy__", to_list)
        .def("__deepcopy__", [to_list](const Vec& v, nb::handle memo) {
            return nb::module_::import_("copy").attr("deepcopy")(to_list(v), memo);
        }, nb::arg("memo").none())
        .def("__reduce__", [to_list](const Vec& v) {
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)), nb::make_tuple(to_list(v)));
        });
    cls.attr("__hash__") = nb::none();
    nb::implicitly_convertible<nb::list, Vec>();
    nb::implicitly_convertible<nb::tuple, Vec>();
    return cls;
}

// A dict view over OrderedMap<V> (text keys): the dict methods records need,
// equality with plain dicts, the dict's repr; a dict converts to it implicitly.
// Keys go both ways as the record fields do, so a lone surrogate (a "\ud800"
// escape in a cache file) stays a readable key.
template <class Map>
nb::class_<Map> bind_ordered_map(nb::handle scope, const char* name) {
    using V = std::remove_cvref_t<decltype(*std::declval<Map&>().find(""))>;
    nb::handle existing = nb::type<Map>();
    if (existing.is_valid()) return nb::borrow<nb::class_<Map>>(existing);

    // The Python object for the value under `key` (a view of its node for a bound class).
    auto value_of = [](const Map& m, const std::string& key) -> nb::object {
        if constexpr (records_detail::is_view_v<V>) return nb::cast(m.share(key));
        else return nb::cast(*m.find(key));
    };
    auto store = [](Map& m, const std::string& key, nb::handle value) { store_checked(m, key, value, "value"); };
    auto to_dict = [value_of](const Map& m) {
        nb::dict out;
        for (const auto& e : m.entries()) out[py_text(e.key)] = value_of(m, e.key);
        return out;
    };
    auto cls = nb::class_<Map>(scope, name);
    cls.def(nb::init<>())
        .def("__init__", [store](Map* self, nb::handle items) {
            new (self) Map();
            if (!PyDict_Check(items.ptr()) && !nb::isinstance<Map>(items)) raise_arg_type("items", "dict", items);
            nb::object its = items.attr("items")();
            for (nb::handle kv : its) store(*self, arg_text(kv[0], "key"), kv[1]);
        }, nb::arg("items"))
        .def("__len__", [](const Map& m) { return m.size(); })
        .def("__bool__", [](const Map& m) { return !m.empty(); })
        .def("__getitem__", [value_of](const Map& m, nb::handle key) -> nb::object {
            if (!PyUnicode_Check(key.ptr()) || !m.contains(arg_text(key, "key"))) {
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw nb::python_error();
            }
            return value_of(m, arg_text(key, "key"));
        })
        .def("__setitem__", [store](Map& m, nb::handle key, nb::handle value) {
            store(m, arg_text(key, "key"), value);
        }, nb::arg("key").none(), nb::arg("value").none())
        .def("__delitem__", [](Map& m, nb::handle key) {
            if (!PyUnicode_Check(key.ptr()) || !m.erase(arg_text(key, "key"))) {
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw nb::python_error();
            }
        })
        .def("__contains__", [](const Map& m, nb::handle key) {
            return PyUnicode_Check(key.ptr()) && m.contains(arg_text(key, "key"));
        })
        .def("__iter__", [to_dict](const Map& m) { return nb::iter(to_dict(m)); })
        .def("keys", [to_dict](const Map& m) { return to_dict(m).attr("keys")(); })
        .def("values", [to_dict](const Map& m) { return to_dict(m).attr("values")(); })
        .def("items", [to_dict](const Map& m) { return to_dict(m).attr("items")(); })
        .def("get", [value_of](const Map& m, nb::handle key, nb::handle dflt) -> nb::object {
            if (!PyUnicode_Check(key.ptr()) || !m.contains(arg_text(key, "key"))) return nb::borrow(dflt);
            return value_of(m, arg_text(key, "key"));
        }, nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def("setdefault", [value_of, store](Map& m, nb::handle key, nb::handle dflt) -> nb::object {
            std::string k = arg_text(key, "key");
            if (!m.contains(k)) store(m, k, dflt);
            return value_of(m, k);
        }, nb::arg("key"), nb::arg("default").none() = nb::none())
        .def("update", [store](Map& m, nb::args args, nb::kwargs kwargs) {
            // dict.update: a dict (or view), else pairs; then keywords.
            if (args.size() > 1) throw nb::type_error("update expected at most 1 argument");
            std::vector<std::pair<std::string, nb::object>> add;
            if (args.size() == 1) {
                nb::handle other = args[0];
                nb::object pairs = PyDict_Check(other.ptr()) || nb::isinstance<Map>(other)
                                       ? other.attr("items")() : nb::borrow(other);
                for (nb::handle kv : pairs) add.emplace_back(arg_text(kv[0], "key"), nb::borrow(kv[1]));
            }
            for (auto [k, v] : kwargs) add.emplace_back(arg_text(k, "key"), nb::borrow(v));
            for (const auto& [k, v] : add) store(m, k, v);
        })
        .def("pop", [value_of](Map& m, nb::handle key, nb::args dflt) -> nb::object {
            if (!PyUnicode_Check(key.ptr()) || !m.contains(arg_text(key, "key"))) {
                if (dflt.size() == 1) return nb::borrow(dflt[0]);
                if (dflt.size() > 1) throw nb::type_error("pop expected at most 2 arguments");
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw nb::python_error();
            }
            std::string k = arg_text(key, "key");
            nb::object v = value_of(m, k);
            m.erase(k);
            return v;
        })
        .def("clear", [](Map& m) { m.clear(); })
        .def("copy", to_dict)
        // copy, deepcopy and pickle give what they give for a record's field: a plain dict.
        .def("__copy__", to_dict)
        .def("__deepcopy__", [to_dict](const Map& m, nb::handle memo) {
            return nb::module_::import_("copy").attr("deepcopy")(to_dict(m), memo);
        }, nb::arg("memo").none())
        .def("__reduce__", [to_dict](const Map& m) {
            return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), nb::make_tuple(to_dict(m)));
        })
        .def("__eq__", [to_dict](const Map& m, nb::handle other) -> nb::object {
            if (nb::isinstance<Map>(other)) return records_detail::rich_eq(to_dict(m), to_dict(nb::cast<const Map&>(other)));
            if (PyDict_Check(other.ptr())) return records_detail::rich_eq(to_dict(m), other);
            return nb::borrow(Py_NotImplemented);
        }, nb::arg("other").none())
        .def("__ne__", [to_dict](const Map& m, nb::handle other) -> nb::object {
            nb::object r;
            if (nb::isinstance<Map>(other)) r = records_detail::rich_eq(to_dict(m), to_dict(nb::cast<const Map&>(other)));
            else if (PyDict_Check(other.ptr())) r = records_detail::rich_eq(to_dict(m), other);
            else return nb::borrow(Py_NotImplemented);
            return nb::bool_(!nb::cast<bool>(r));
        }, nb::arg("other").none())
        .def("__repr__", [to_dict](const Map& m) { return records_detail::py_repr(to_dict(m)); });
    cls.attr("__hash__") = nb::none();
    nb::implicitly_convertible<nb::dict, Map>();
    return cls;
}

// "Name(field=repr, ...)" as a dataclass prints itself.
inline std::string dataclass_repr(const char* cls, std::initializer_list<std::pair<const char*, nb::object>> fields) {
    std::string out = cls;
    out += '(';
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
        out += records_detail::py_repr(value);
    }
    out += ')';
    return out;
}

// An argument that must be a bound record (a Gildrow, a ClassRecord, ...): any
// other value, None included, is a TypeError naming the argument.
template <class T>
T& arg_record(nb::handle h, const char* name) {
    if (!nb::isinstance<T>(h)) raise_arg_type(name, records_detail::expected_kind<T>().c_str(), h);
    return nb::cast<T&>(h);
}

// A list field's argument: a list or tuple of str (or the list view itself).
inline std::vector<std::string> arg_texts(nb::handle h, const char* name) {
    if (nb::isinstance<std::vector<std::string>>(h)) return nb::cast<const std::vector<std::string>&>(h);
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    std::vector<std::string> out;
    for (nb::handle e : h) out.push_back(arg_str(e, name));
    return out;
}

// None, or any iterable of str (a list, a tuple, a generator, the list view);
// `expected` is the kind the TypeError names.
inline std::optional<std::vector<std::string>> arg_opt_str_iterable(nb::handle h, const char* name,
                                                                    const char* expected) {
    if (h.is_none()) return std::nullopt;
    if (!nb::isinstance<nb::iterable>(h)) raise_arg_type(name, expected, h);
    std::vector<std::string> out;
    for (nb::handle e : nb::borrow<nb::iterable>(h)) out.push_back(arg_str(e, name));
    return out;
}

// A flag argument that takes only True or False (no truthiness).
inline bool arg_strict_bool(nb::handle h, const char* name) {
    if (!PyBool_Check(h.ptr())) raise_arg_type(name, "bool", h);
    return h.ptr() == Py_True;
}

}  // namespace zorvat::bind
