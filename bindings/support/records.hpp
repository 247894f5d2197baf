// Value classes (records with named fields) as the host's dataclasses behave,
// over C++ structs.
//
// The ownership rule: what Python can change, Python owns; what the core reads
// with the GIL released is an immutable snapshot made for that call.
// - A record is a C++ struct bound with nb::class_<T> and nb::dynamic_attr. Its
//   text and number fields are the struct's; its list, dict and record-valued
//   fields (def_container_field) are real `list` / `dict` / record objects kept
//   in the record object's own __dict__ from the first read (or assignment) on,
//   so in-place changes (`rec.imports.append(x)`) are the record's, and the
//   host's garbage collector sees them (a cycle through a record is freed).
// - A binding that hands a record to the core makes snapshot<T>(obj) while it
//   holds the GIL: a copy of the struct with the owned fields converted (nested
//   records copied in turn). The core never reads a Python object's memory with
//   the GIL released, and no call reads records other than those it is given.
// - An index built or loaded by the core (Gildrow, ErrorCodeIndex) keeps its
//   native maps, which nothing changes once made: a call reads them in place.
//   The first read of a map from Python makes the maps Python objects holding
//   copies of the records; from then on the host owns the index, and a call reads
//   it through lookups that take the GIL and copy only the records asked for
//   (support/class_index.hpp).
// - __init__ takes every field by keyword (and position) with its default;
//   container defaults are fresh per object. __eq__ compares the fields read as
//   attributes (another kind gives NotImplemented), __repr__ is the dataclass
//   form, __hash__ is None, and __reduce__ calls the class with the fields and
//   gives the attributes the user set as its state, so copy.copy, copy.deepcopy
//   and pickle work as for a dataclass (support/record_fields.hpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "support/support.hpp"
#include "zorvat/base/ordered_map.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zorvat::bind {

namespace records_detail {

template <class T> struct is_shared_ptr : std::false_type {};
template <class T> struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_ordered_map : std::false_type {};
template <class V> struct is_ordered_map<OrderedMap<V>> : std::true_type {};

// True when V is a bound record class, false for values that convert to fresh
// Python objects (str, int, containers, shared_ptr of a bound class).
template <class V>
constexpr bool is_view_v = !is_shared_ptr<V>::value && !is_vector<V>::value && !is_ordered_map<V>::value &&
                           !std::is_same_v<V, std::string> && nb::detail::is_base_caster_v<nb::detail::make_caster<V>>;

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
// tuples, dicts take dicts with str keys.
template <class T>
T field_from_py(nb::handle h, const char* name);

template <class T>
T snapshot(nb::handle h);
template <class T>
std::shared_ptr<T> snapshot_ptr(nb::handle h);

// dict[key] = value on a map of records: a record object is stored as its
// snapshot, anything else is converted with field_from_py.
template <class Map>
void store_checked(Map& m, const std::string& key, nb::handle value, const char* name) {
    using V = std::remove_cvref_t<decltype(*std::declval<Map&>().find(""))>;
    if constexpr (records_detail::is_view_v<V>) {
        if (nb::isinstance<V>(value)) {
            m.insert_or_assign_shared(key, snapshot_ptr<V>(value));
            return;
        }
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
        return snapshot_ptr<E>(h);
    } else if constexpr (is_vector<T>::value) {
        PyObject* seq = h.ptr();
        if (!PyList_Check(seq) && !PyTuple_Check(seq)) raise_arg_type(name, "list", h);
        T out;
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
        // By position: converting an element runs no Python code, and the size
        // is read again each time all the same.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i)
            out.push_back(field_from_py<typename T::value_type>(PySequence_Fast_GET_ITEM(seq, i), name));
        return out;
    } else if constexpr (is_ordered_map<T>::value) {
        if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
        T out;
        for (auto [k, v] : nb::borrow<nb::dict>(h)) store_checked(out, arg_str(k, name), v, name);
        return out;
    } else if constexpr (is_view_v<T>) {
        if (!nb::isinstance<T>(h)) raise_arg_type(name, expected_kind<T>().c_str(), h);
        return snapshot<T>(h);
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

// ---- fields the host owns -----------------------------------------------------
//
// A record's list, dict and record-valued fields live in the record object's own
// __dict__ (the classes are bound with nb::dynamic_attr, so the host's garbage
// collector sees them and a record nothing reaches is freed, cycles included).
// The struct's member is only where the first read makes that object from; from
// then on the object is the truth. There is no registry: nothing outlives the
// record, and no call looks at records it does not read.
//
// The core reads a record only through snapshot<T>(), a copy of the struct with
// each owned field converted from its object, made while holding the GIL.

struct FieldOps {
    const char* name;
    PyObject* key;  // `name` as an interned str: its key in the record's __dict__
    // The Python object `value` converted into the field of the struct at `rec`
    // (checked: a wrong kind is a TypeError naming the field).
    void (*apply)(const FieldOps& ops, nb::handle value, void* rec);
};

// The owned fields of one bound class, kept on the class (a capsule) so that a
// module snapshots another module's records.
struct TypeFields {
    std::vector<const FieldOps*> ops;
};

namespace records_detail {

inline constexpr const char* kFieldsAttr = "_zorvat_owned_fields";

// The owned fields of a bound class, kept in the class's own namespace (a
// capsule); `create` puts an empty table there when it has none. Looked up each
// time, never cached by a type's address: a Python subclass is freed and its
// address reused by another class, whose instances hold another struct.
inline TypeFields* type_fields(PyTypeObject* type, bool create = false) {
    static PyObject* const key = PyUnicode_InternFromString(kFieldsAttr);  // lives as long as the process
    TypeFields* tf = nullptr;
    if (PyObject* cap = type->tp_dict ? PyDict_GetItemWithError(type->tp_dict, key) : nullptr) {  // borrowed
        tf = static_cast<TypeFields*>(PyCapsule_GetPointer(cap, "zorvat.owned_fields"));
        if (!tf) PyErr_Clear();
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    if (!tf && create) {
        tf = new TypeFields();  // never freed: the class's field accessors point into it
        nb::object capsule = nb::capsule(tf, "zorvat.owned_fields");
        if (PyObject_SetAttr(reinterpret_cast<PyObject*>(type), key, capsule.ptr()) != 0) throw nb::python_error();
    }
    return tf;
}

// The owned fields of bound class T, read from T's own class whatever the
// object's type: an instance of a Python subclass holds T's struct and fields.
template <class T>
TypeFields* fields_of() {
    nb::handle t = nb::type<T>();
    return t.is_valid() ? type_fields(reinterpret_cast<PyTypeObject*>(t.ptr())) : nullptr;
}

// The record's __dict__ (made when it has none yet). A record the core made
// (a loaded index's, a scan's, a resolved DTO) has none until a field is read.
// The host's own maker of it stores the new dict after making it, and making it
// may run the collector, whose finalizers may let the lock go: a second thread
// reading a field meanwhile made a dict of its own that the first then
// replaced, and that thread's field object (and its appends) was lost. So the
// slot is filled here, only if it is still empty once the dict is made (no
// Python code runs between that test and the store).
inline nb::dict record_dict(nb::handle self) {
    PyObject* o = self.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (type->tp_dictoffset > 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + type->tp_dictoffset);
        if (!*slot) {
            PyObject* fresh = PyDict_New();
            if (!fresh) throw nb::python_error();
            if (!*slot) *slot = fresh;
            else Py_DECREF(fresh);  // another thread's came first: that one is the record's
        }
        return nb::borrow<nb::dict>(*slot);
    }
    PyObject* d = PyObject_GenericGetDict(o, nullptr);
    if (!d) throw nb::python_error();
    return nb::steal<nb::dict>(d);
}

// The object a record holds for a field, or an invalid object.
inline nb::object owned_value(nb::handle self, PyObject* key) {
    nb::dict d = record_dict(self);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

inline void set_owned(nb::handle self, PyObject* key, nb::handle value) {
    nb::dict d = record_dict(self);
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

inline void del_owned(nb::handle self, PyObject* key) {
    nb::dict d = record_dict(self);
    if (PyDict_DelItem(d.ptr(), key) != 0) PyErr_Clear();
}

// Records nested deeper than any real schema (a record put inside itself) are
// copied as their structs stand, not followed further.
inline int& snapshot_depth() {
    static int depth = 0;  // only touched with the GIL held
    return depth;
}

// Writes the owned fields of the record object `h` into `rec`, a copy of its
// struct `T`.
template <class T>
void apply_owned(nb::handle h, T* rec) {
    TypeFields* tf = fields_of<T>();
    if (!tf || tf->ops.empty()) return;
    int& depth = snapshot_depth();
    if (depth > 64) return;
    ++depth;
    try {
        for (const FieldOps* op : tf->ops) {
            nb::object v = owned_value(h, op->key);
            if (v.is_valid()) op->apply(*op, v, rec);
        }
    } catch (...) {
        --depth;
        throw;
    }
    --depth;
}

template <class T, class C>
struct MemberFieldOps : FieldOps {
    C T::*member;
    nb::object (*to_py)(const C&);
    C (*from_py)(nb::handle, const char*);
};

template <class T, class C>
void apply_member(const FieldOps& base, nb::handle value, void* rec) {
    const auto& ops = static_cast<const MemberFieldOps<T, C>&>(base);
    static_cast<T*>(rec)->*(ops.member) = ops.from_py(value, ops.name);
}

inline bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

}  // namespace records_detail

// The record object `h` (of bound class T) as the core reads it: a copy of its
// struct with every field the host owns converted from its object. Made with
// the GIL held; the core may read it with the GIL released, as it is its own.
// A field of the wrong kind is a TypeError here, at a call that reads the
// record, and nowhere else: no call checks records it does not read.
template <class T>
T snapshot(nb::handle h) {
    T out = nb::cast<const T&>(h);
    records_detail::apply_owned<T>(h, &out);
    return out;
}

template <class T>
std::shared_ptr<T> snapshot_ptr(nb::handle h) {
    return std::make_shared<T>(snapshot<T>(h));
}

// Checks a record's owned fields (a wrong kind is a TypeError naming the field).
template <class T>
void check_record(nb::handle h) {
    (void)snapshot<T>(h);
}

// A list, dict or record-valued field of record class T, owned by the record
// object: `to_py` makes its object from the struct's member on first read (a
// fresh list or dict, a record, or None), `from_py` the struct's member of a
// Python value (checked, raising a TypeError naming the field). Assigning keeps
// the very object given, as a dataclass does (a tuple becomes a list).
// `py_type` is the field's type as the stubs show it ("list[str]"); `assigned`,
// when given, runs with the record object after the field is assigned as a whole.
template <class T, class C>
const FieldOps& def_container_field(nb::class_<T>& cls, const char* name, const char* py_type, C T::*member,
                                    nb::object (*to_py)(const C&), C (*from_py)(nb::handle, const char*),
                                    void (*assigned)(nb::handle) = nullptr) {
    using Ops = records_detail::MemberFieldOps<T, C>;
    PyObject* key = PyUnicode_InternFromString(name);
    // These live as long as the class: the class's field list and the signatures point at them.
    const Ops* ops = new Ops{{name, key, &records_detail::apply_member<T, C>}, member, to_py, from_py};
    records_detail::type_fields(reinterpret_cast<PyTypeObject*>(cls.ptr()), true)->ops.push_back(ops);
    const std::string* getter_sig = new std::string(std::string("def ") + name + "(self) -> " + py_type);
    const std::string* setter_sig =
        new std::string(std::string("def ") + name + "(self, value: " + py_type + ") -> None");
    cls.def_prop_rw(
        name,
        [ops](nb::handle self) -> nb::object {
            nb::object v = records_detail::owned_value(self, ops->key);
            if (v.is_valid()) return v;
            v = ops->to_py(nb::cast<const T&>(self).*(ops->member));
            // Making it may run the collector, whose finalizers may let the GIL go and
            // another thread read the field first: the object installed first is the
            // field's, for every thread (set-if-absent runs no Python code).
            nb::dict own = records_detail::record_dict(self);
            PyObject* kept = PyDict_SetDefault(own.ptr(), ops->key, v.ptr());  // borrowed
            if (!kept) throw nb::python_error();
            return nb::borrow(kept);
        },
        [ops, assigned](nb::handle self, nb::handle value) {
            // `rec.f += [...]` assigns the field its own object: an in-place change,
            // checked when the record is read, as append is.
            if (records_detail::owned_value(self, ops->key).is(value)) return;
            C c = ops->from_py(value, ops->name);
            if (PyTuple_Check(value.ptr())) records_detail::set_owned(self, ops->key, ops->to_py(c));
            else records_detail::set_owned(self, ops->key, value);
            if (assigned) assigned(self);
        },
        nb::for_getter(nb::sig(getter_sig->c_str())),
        nb::for_setter(nb::sig(setter_sig->c_str())), nb::for_setter(nb::arg("value").none()));
    return *ops;
}

// A list or dict given to __init__ for a field is the record's own from then on,
// as a dataclass keeps what it is given (a tuple is copied into a new list).
inline void keep_given(nb::handle self, const FieldOps* ops, nb::handle value) {
    if (ops && records_detail::is_container(value.ptr())) records_detail::set_owned(self, ops->key, value);
}

// The Python object of a record's owned field, when it has one (else invalid).
inline nb::object field_object(nb::handle owner, const FieldOps& ops) {
    return records_detail::owned_value(owner, ops.key);
}

// A list of texts as the host keeps them (lone surrogates too).
inline nb::object py_text_list(const std::vector<std::string>& v) {
    nb::list out;
    for (const auto& s : v) out.append(py_text(s));
    return out;
}

// A list of records held by pointer: each a record object of its own (a copy:
// a snapshot of the record holding the list may share the struct's nodes).
template <class P>
nb::object py_record_list(const std::vector<P>& v) {
    nb::list out;
    for (const auto& p : v) out.append(p ? nb::cast(std::make_shared<typename P::element_type>(*p)) : nb::none());
    return out;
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
// other value, None included, is a TypeError naming the argument. The core is
// given snapshot<T>() of it, never this object.
template <class T>
T& arg_record(nb::handle h, const char* name) {
    if (!nb::isinstance<T>(h)) raise_arg_type(name, records_detail::expected_kind<T>().c_str(), h);
    return nb::cast<T&>(h);
}

// A list field's argument: a list or tuple of str.
inline std::vector<std::string> arg_texts(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    std::vector<std::string> out;
    for (nb::handle e : h) out.push_back(arg_str(e, name));
    return out;
}

// None, or any iterable of str (a list, a tuple, a generator);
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

// One new host object per native record, however many places of a native map
// it stands in (a record in two maps is one object in both): a copy made the
// first time the record is met, never a view of the native one.
template <class T>
class HostCopies {
public:
    nb::object operator()(const std::shared_ptr<T>& p) {
        if (!p) return nb::none();
        auto it = made_.find(p.get());
        if (it != made_.end()) return it->second;
        nb::object o = nb::cast(std::make_shared<T>(*p));
        made_.emplace(p.get(), o);
        return o;
    }

private:
    std::unordered_map<const T*, nb::object> made_;
};

}  // namespace zorvat::bind
