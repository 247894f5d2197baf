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
// - A list or dict field (def_container_field) is a real `list` / `dict`: made
//   from the struct on first read and kept for that record, so in-place changes
//   (`rec.imports.append(x)`) are the record's. The struct is brought up to date
//   from these objects before the core reads it: every binding that hands
//   records of a class to the core (or compares their structs) first calls
//   sync_records<...>() for the classes it reads; a field unchanged since the
//   struct last took it costs a look, not a conversion. A value of the wrong
//   kind in a record still in use is a TypeError naming the field at that
//   call. Only fields read from Python have such objects, so loading and
//   scanning stay native.
// - Records held in other records' lists and dicts are std::shared_ptr<T> (or
//   OrderedMap heap nodes): the Python object of one is the one wrapper of that
//   very struct, so a change through it is seen wherever the record is held.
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

namespace records_detail {
inline void check_fields(nb::handle h, PyObject* type);
}

// Writes a record's list and dict fields into its struct (and those of the
// records they hold): one holding a value of the wrong kind is a TypeError
// naming that field. Every record handed to the core goes through this.
template <class T>
void check_record(nb::handle h) {
    records_detail::check_fields(h, nb::type<T>().ptr());
}

// dict[key] = value on a map of records: a record object is stored itself (later
// changes through it show), anything else is converted with field_from_py.
template <class Map>
void store_checked(Map& m, const std::string& key, nb::handle value, const char* name) {
    using V = std::remove_cvref_t<decltype(*std::declval<Map&>().find(""))>;
    if constexpr (records_detail::is_view_v<V>) {
        if (nb::isinstance<V>(value)) {
            check_record<V>(value);
            m.insert_or_assign_shared(key, nb::cast<std::shared_ptr<V>>(value));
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
        check_record<E>(h);
        return nb::cast<T>(h);
    } else if constexpr (is_vector<T>::value) {
        if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
        T out;
        for (nb::handle e : h) out.push_back(field_from_py<typename T::value_type>(e, name));
        return out;
    } else if constexpr (is_ordered_map<T>::value) {
        if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
        T out;
        for (auto [k, v] : nb::borrow<nb::dict>(h)) store_checked(out, arg_str(k, name), v, name);
        return out;
    } else if constexpr (is_view_v<T>) {
        if (!nb::isinstance<T>(h)) raise_arg_type(name, expected_kind<T>().c_str(), h);
        check_record<T>(h);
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

// ---- list and dict fields ------------------------------------------------------
//
// A record's list or dict field is a real Python object from its first read on,
// kept in one registry shared by every module (a record of one module is read by
// the core through another's call). The registry holds the record's Python object
// and its field objects (so a record held only by a core container keeps the
// very list Python changes, and nanobind hands out that same record object);
// sync_records writes them into the struct, and lets go of those that nothing
// else can reach any more (the struct then holds the truth, and a later read
// makes an equal object again).

struct FieldOps {
    const char* name;
    PyObject* type;  // the bound class: the registry's key
    // The Python object `value` into the struct of `owner` (checked; TypeError naming the field).
    void (*store)(const FieldOps& ops, nb::handle owner, nb::handle value);
};

struct RecordRegistry {
    struct Slot {
        const FieldOps* ops;
        nb::object value;
        // What `value` held when the struct last took it (see fingerprint):
        // an unchanged field is not converted again, so a large index that
        // Python has read costs a look, not a copy, per core call.
        nb::object seen;
    };
    struct Entry {
        nb::object owner;
        std::vector<Slot> slots;
    };
    // bound class -> record object -> its field objects
    std::unordered_map<PyObject*, std::unordered_map<PyObject*, Entry>> by_type;
    std::size_t size = 0;
    std::size_t sweep_at = 1024;
    bool syncing = false;
};

namespace records_detail {

inline void clear_registry(RecordRegistry& r) {
    // Objects are let go after the maps are empty: their finalizers may read them.
    std::vector<RecordRegistry::Entry> gone;
    for (auto& [type, records] : r.by_type)
        for (auto& [ptr, e] : records) gone.push_back(std::move(e));
    r.by_type.clear();
    r.size = 0;
}

}  // namespace records_detail

// The one registry of the process, kept on the backend_enrich package (every
// module of it finds the same one); emptied at interpreter exit.
inline RecordRegistry& record_registry() {
    static RecordRegistry* registry = nullptr;
    if (registry) return *registry;
    nb::module_ pkg = nb::module_::import_("zorvat.analyzer.backend_enrich");
    if (nb::hasattr(pkg, "_record_fields")) {
        registry = static_cast<RecordRegistry*>(nb::cast<nb::capsule>(pkg.attr("_record_fields")).data());
    } else {
        registry = new RecordRegistry();  // lives as long as the process
        pkg.attr("_record_fields") = nb::capsule(registry, "zorvat.record_fields");
        RecordRegistry* r = registry;
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function([r]() { records_detail::clear_registry(*r); }));
    }
    return *registry;
}

namespace records_detail {

inline bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

// A field's contents as a list that holds them: the container itself, then its
// items (a dict's keys and values in order), an item that is a list or dict by
// its own fingerprint. Holding them keeps their addresses from being reused, so
// the same objects at the same places mean the same contents (texts are
// immutable, records are compared by their own fields).
inline nb::object fingerprint(PyObject* v, int depth = 0) {
    nb::list f;
    f.append(nb::handle(v));
    if (depth > 8) return f;  // deeper than any record: never taken as unchanged
    auto item = [&](PyObject* e) {
        if (is_container(e)) f.append(fingerprint(e, depth + 1));
        else f.append(nb::handle(e));
    };
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) item(PyList_GET_ITEM(v, i));
    } else if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *k, *e;
        while (PyDict_Next(v, &pos, &k, &e)) {
            f.append(nb::handle(k));
            item(e);
        }
    }
    return f;
}

// True when `v` still holds what `f` (its fingerprint) recorded.
inline bool unchanged(PyObject* v, PyObject* f, int depth = 0) {
    if (!f || !PyList_CheckExact(f) || PyList_GET_SIZE(f) < 1 || PyList_GET_ITEM(f, 0) != v || depth > 8) return false;
    auto same_item = [&](PyObject* e, PyObject* g) {
        if (is_container(e)) return unchanged(e, g, depth + 1);
        return e == g;
    };
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        if (PyList_GET_SIZE(f) != n + 1) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_item(PyList_GET_ITEM(v, i), PyList_GET_ITEM(f, i + 1))) return false;
        return true;
    }
    if (PyDict_CheckExact(v)) {
        if (PyList_GET_SIZE(f) != 2 * PyDict_GET_SIZE(v) + 1) return false;
        Py_ssize_t pos = 0, i = 1;
        PyObject *k, *e;
        while (PyDict_Next(v, &pos, &k, &e)) {
            if (PyList_GET_ITEM(f, i) != k || !same_item(e, PyList_GET_ITEM(f, i + 1))) return false;
            i += 2;
        }
        return true;
    }
    return false;
}

// True when no Python code can reach `v` any more: only the slot and its
// fingerprint hold it (and every list or dict inside it only its container
// and the fingerprint).
inline bool unreachable(PyObject* v, Py_ssize_t held) {
    if (Py_REFCNT(v) > held) return false;
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            PyObject* e = PyList_GET_ITEM(v, i);
            if (is_container(e) && !unreachable(e, 2)) return false;
        }
    } else if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *k, *e;
        while (PyDict_Next(v, &pos, &k, &e))
            if (is_container(e) && !unreachable(e, 2)) return false;
    }
    return true;
}

inline RecordRegistry::Entry* find_entry(RecordRegistry& r, PyObject* type, PyObject* owner) {
    auto t = r.by_type.find(type);
    if (t == r.by_type.end()) return nullptr;
    auto e = t->second.find(owner);
    return e == t->second.end() ? nullptr : &e->second;
}

inline RecordRegistry::Slot* find_slot(RecordRegistry& r, PyObject* type, PyObject* owner, const FieldOps* ops) {
    RecordRegistry::Entry* e = find_entry(r, type, owner);
    if (e)
        for (auto& s : e->slots)
            if (s.ops == ops) return &s;
    return nullptr;
}

// Writes the fields of one record that changed since its struct last took
// them. Raises what the conversion raises.
inline void store_changed(RecordRegistry& r, PyObject* type, nb::handle owner) {
    RecordRegistry::Entry* e = find_entry(r, type, owner.ptr());
    if (!e) return;
    std::vector<const FieldOps*> ops;
    for (const auto& s : e->slots) ops.push_back(s.ops);
    for (const FieldOps* op : ops) {
        // Looked up again each time: a conversion may run Python code.
        RecordRegistry::Slot* s = find_slot(r, type, owner.ptr(), op);
        if (!s || unchanged(s->value.ptr(), s->seen.ptr())) continue;
        nb::object value = s->value;
        op->store(*op, owner, value);
        if ((s = find_slot(r, type, owner.ptr(), op)) && s->value.is(value)) s->seen = fingerprint(value.ptr());
    }
}

inline bool entry_reachable(RecordRegistry& r, PyObject* type, PyObject* key) {
    RecordRegistry::Entry* e = find_entry(r, type, key);
    if (!e) return false;
    if (Py_REFCNT(key) > 1) return true;  // beyond the registry's own reference
    for (const auto& s : e->slots)
        if (!unreachable(s.value.ptr(), 2)) return true;
    return false;
}

inline void sync_type(RecordRegistry& r, PyObject* type, bool strict);

// Lets go of every record nothing reaches, until none is left (a dropped record
// may have held the last reference to another).
inline void drop_unreachable(RecordRegistry& r) {
    for (std::size_t before = r.size + 1; r.size < before;) {
        before = r.size;
        nb::module_::import_("gc").attr("collect")();
        std::vector<PyObject*> types;
        for (const auto& kv : r.by_type) types.push_back(kv.first);
        for (PyObject* t : types) sync_type(r, t, false);
    }
}

// Writes the changed fields of every record of `type` into its struct, and lets
// go of the records nothing else reaches. A field that does not convert raises
// with `strict` while its record can be reached; a record nothing reaches is
// let go either way (its change can never be read back).
inline void sync_type(RecordRegistry& r, PyObject* type, bool strict) {
    auto t = r.by_type.find(type);
    if (t == r.by_type.end() || t->second.empty()) return;
    std::vector<PyObject*> keys;
    keys.reserve(t->second.size());
    for (const auto& kv : t->second) keys.push_back(kv.first);
    std::vector<RecordRegistry::Entry> gone;
    for (PyObject* key : keys) {
        RecordRegistry::Entry* e = find_entry(r, type, key);
        if (!e) continue;
        std::exception_ptr error;
        {
            nb::object owner = e->owner;
            try {
                store_changed(r, type, owner);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // Only a record still in use refuses the call: the records that only a
        // cycle (a traceback) or other dropped records hold are let go first.
        if (error && strict && entry_reachable(r, type, key)) {
            drop_unreachable(r);
            if (entry_reachable(r, type, key)) std::rethrow_exception(error);
        }
        // Taken after the store, when the fingerprints hold what the fields hold.
        if (!entry_reachable(r, type, key)) {
            auto records = r.by_type.find(type);
            auto it = records->second.find(key);
            if (it != records->second.end()) {
                gone.push_back(std::move(it->second));
                records->second.erase(it);
                --r.size;
            }
        }
    }
}

inline void maybe_sweep(RecordRegistry& r) {
    if (r.size < r.sweep_at || r.syncing) return;
    r.syncing = true;
    std::vector<PyObject*> types;
    for (const auto& kv : r.by_type) types.push_back(kv.first);
    for (PyObject* t : types) sync_type(r, t, false);
    r.syncing = false;
    r.sweep_at = std::max<std::size_t>(1024, 2 * r.size);
}

inline nb::object materialized(nb::handle owner, const FieldOps& ops) {
    RecordRegistry::Slot* s = find_slot(record_registry(), ops.type, owner.ptr(), &ops);
    return s ? s->value : nb::object();
}

// Keeps `value` as the record's field object; the struct holds the same now.
inline void remember(nb::handle owner, const FieldOps& ops, nb::object value) {
    RecordRegistry& r = record_registry();
    nb::object seen = fingerprint(value.ptr());
    auto& records = r.by_type[ops.type];
    auto it = records.find(owner.ptr());
    if (it == records.end()) {
        it = records.emplace(owner.ptr(), RecordRegistry::Entry{nb::borrow(owner), {}}).first;
        ++r.size;
    }
    bool found = false;
    for (auto& s : it->second.slots)
        if (s.ops == &ops) {
            s.value = std::move(value);
            s.seen = std::move(seen);
            found = true;
            break;
        }
    if (!found) it->second.slots.push_back({&ops, std::move(value), std::move(seen)});
    maybe_sweep(r);
}

inline void forget(nb::handle owner, const FieldOps& ops) {
    RecordRegistry::Entry* e = find_entry(record_registry(), ops.type, owner.ptr());
    if (!e) return;
    auto& slots = e->slots;
    for (auto it = slots.begin(); it != slots.end(); ++it)
        if (it->ops == &ops) {
            RecordRegistry::Slot gone = std::move(*it);
            slots.erase(it);
            return;
        }
}

template <class T, class C>
struct MemberFieldOps : FieldOps {
    C T::*member;
    nb::object (*to_py)(const C&);
    C (*from_py)(nb::handle, const char*);
};

template <class T, class C>
void store_member(const FieldOps& base, nb::handle owner, nb::handle value) {
    const auto& ops = static_cast<const MemberFieldOps<T, C>&>(base);
    C c = ops.from_py(value, ops.name);
    nb::cast<T&>(owner).*(ops.member) = std::move(c);
}

// check_record: records nested deeper than any real schema (a record put inside
// itself) are not followed further.
inline void check_fields(nb::handle h, PyObject* type) {
    static int depth = 0;
    RecordRegistry& r = record_registry();
    if (r.size == 0 || depth > 64) return;
    ++depth;
    try {
        store_changed(r, type, h);
    } catch (...) {
        --depth;
        throw;
    }
    --depth;
}

}  // namespace records_detail

// Brings the structs of the records of these classes up to date with their
// list and dict fields, before the core reads them. A field of a record still
// in use that holds a value of the wrong kind is a TypeError naming it.
template <class... T>
void sync_records() {
    RecordRegistry& r = record_registry();
    if (r.size == 0 || r.syncing) return;
    r.syncing = true;
    try {
        (records_detail::sync_type(r, nb::type<T>().ptr(), true), ...);
    } catch (...) {
        r.syncing = false;
        throw;
    }
    r.syncing = false;
}

// A list or dict field of record class T: `to_py` makes the Python object of the
// struct's container (a fresh list or dict, or None for an empty optional),
// `from_py` the struct's container of a Python value (checked, raising a
// TypeError naming the field). The first read keeps the object for the record;
// assigning a list or dict keeps that very object, as a dataclass does.
// `py_type` is the field's type as the stubs show it ("list[str]"); `assigned`,
// when given, runs after the field is assigned as a whole.
template <class T, class C>
const FieldOps& def_container_field(nb::class_<T>& cls, const char* name, const char* py_type, C T::*member,
                                    nb::object (*to_py)(const C&), C (*from_py)(nb::handle, const char*),
                                    void (*assigned)(T&) = nullptr) {
    using Ops = records_detail::MemberFieldOps<T, C>;
    // These live as long as the class: the registry and the signatures point at them.
    const Ops* ops = new Ops{{name, cls.ptr(), &records_detail::store_member<T, C>}, member, to_py, from_py};
    const std::string* getter_sig = new std::string(std::string("def ") + name + "(self) -> " + py_type);
    const std::string* setter_sig =
        new std::string(std::string("def ") + name + "(self, value: " + py_type + ") -> None");
    cls.def_prop_rw(
        name,
        [ops](nb::handle self) -> nb::object {
            nb::object v = records_detail::materialized(self, *ops);
            if (v.is_valid()) return v;
            v = ops->to_py(nb::cast<T&>(self).*(ops->member));
            if (PyList_CheckExact(v.ptr()) || PyDict_CheckExact(v.ptr())) records_detail::remember(self, *ops, v);
            return v;
        },
        [ops, assigned](nb::handle self, nb::handle value) {
            // `rec.f += [...]` assigns the field its own object: an in-place change,
            // checked when the record is handed to the core, as append is.
            if (records_detail::materialized(self, *ops).is(value)) return;
            C c = ops->from_py(value, ops->name);
            T& rec = nb::cast<T&>(self);
            rec.*(ops->member) = std::move(c);
            if (assigned) assigned(rec);
            if (PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr())) {
                records_detail::remember(self, *ops, nb::borrow(value));
            } else {
                nb::object v = ops->to_py(rec.*(ops->member));
                if (PyList_CheckExact(v.ptr()) || PyDict_CheckExact(v.ptr())) records_detail::remember(self, *ops, v);
                else records_detail::forget(self, *ops);
            }
        },
        nb::for_getter(nb::sig(getter_sig->c_str())),
        nb::for_setter(nb::sig(setter_sig->c_str())), nb::for_setter(nb::arg("value").none()));
    return *ops;
}

// A list or dict given to __init__ for a field is the record's own from then on,
// as a dataclass keeps what it is given (a tuple is copied into a new list).
inline void keep_given(nb::handle self, const FieldOps* ops, nb::handle value) {
    if (ops && records_detail::is_container(value.ptr())) records_detail::remember(self, *ops, nb::borrow(value));
}

// The Python object of a record's list or dict field, when it has one (else invalid).
inline nb::object field_object(nb::handle owner, const FieldOps& ops) { return records_detail::materialized(owner, ops); }

// A list of texts as the host keeps them (lone surrogates too).
inline nb::object py_text_list(const std::vector<std::string>& v) {
    nb::list out;
    for (const auto& s : v) out.append(py_text(s));
    return out;
}

// A list of records held by pointer: each the one Python object of its struct.
template <class P>
nb::object py_record_list(const std::vector<P>& v) {
    nb::list out;
    for (const auto& p : v) out.append(nb::cast(p));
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
// other value, None included, is a TypeError naming the argument.
// The binding then calls sync_records for the classes the core reads.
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

}  // namespace zorvat::bind
