/*
 * Converts Python objects into zorvat Value trees and back, and plugs both directions into
 * nanobind through a type caster. FromPy walks a Python object recursively, keeping a stack of
 * containers in progress to catch cycles and nesting past 1000, and a cache so a container reached
 * through several references becomes one shared Value. ToPy walks a Value the other way, reusing
 * one Python str per distinct dict key and one Python container per shared Value identity. Each
 * top-level call builds a fresh converter, so neither cache lasts beyond one conversion. Reading
 * dates only uses the datetime C API if the host has already loaded the module, while making dates
 * imports it.
 */
#include "support/value_cast.hpp"

#include "support/support.hpp"

#include "zorvat/base/errors.hpp"

// Python's datetime C API, taken from the datetime module once it is loaded.
#include <datetime.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvat::bind {

namespace {

// The datetime C API when the host has loaded the datetime module, without
// importing anything (a value read from the host: no date object exists before
// the module does).
bool datetime_api_if_loaded() {
    // Already set by an earlier call or by the host's own import, so the sys.modules lookup is
    // skipped.
    if (PyDateTimeAPI) return true;
    nb::object mod = nb::steal(PyImport_GetModule(nb::str("datetime").ptr()));  // sys.modules only
    // A module absent from sys.modules gives null, and any error set is cleared so the caller sees
    // only false.
    if (!mod.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object capsule = nb::steal(PyObject_GetAttrString(mod.ptr(), "datetime_CAPI"));
    // The capsule's name is checked, so an attribute of another kind gives null rather than a
    // wrong pointer.
    void* api = capsule.is_valid() ? PyCapsule_GetPointer(capsule.ptr(), PyDateTime_CAPSULE_NAME) : nullptr;
    if (!api) {
        PyErr_Clear();  // still being loaded: no object of it can be here yet
        return false;
    }
    // Stored in the global that the datetime macros read, so later PyDateTime_Check and the
    // constructors work.
    PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(api);
    return true;
}

// The same, importing the module to make a date of a YAML document's value:
// with the lock held, in the thread converting a result, never in core work.
void ensure_datetime_api() {
    if (datetime_api_if_loaded()) return;
    // On failure the error set by the import is raised as a Python exception.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
}

// UTF-8 bytes of a str; the fast path fails only for text the strict codec rejects, such as lone
// surrogates.
std::string utf8_of(PyObject* o) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data) return std::string(data, static_cast<std::size_t>(size));
    // Lone surrogates (as json.loads can make) travel as their three-byte form.
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Nesting limit for containers being converted at once; the Guard raises RuntimeError instead of
// entering a 1001st.
constexpr int kMaxDepth = 1000;

// Converts one Python object graph into a Value; one instance per top-level call, since it carries
// the cycle stack and the shared-container cache.
class FromPy {
public:
    explicit FromPy(bool lenient = false) : lenient_(lenient) {}

    Value convert(PyObject* o) {
        if (o == Py_None) return Value();
        // bool is tested before int because bool is a subclass of int and would otherwise become
        // an integer.
        if (PyBool_Check(o)) return Value(o == Py_True);
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow) {
                // -1 is also the error return, so it counts as an error only if Python set one.
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                return Value(v);
            }
            // Beyond 64 bits, e.g. 2**64, the decimal text 18446744073709551616 is parsed into a
            // big integer; the base int repr is called directly so a subclass with its own
            // __repr__ still gives plain digits.
            nb::object text = nb::steal(PyLong_Type.tp_repr(o));
            if (!text.is_valid()) throw nb::python_error();
            return Value::integer_from_text(utf8_of(text.ptr()));
        }
        if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
        if (PyUnicode_Check(o)) return Value(utf8_of(o));
        if (PyBytes_Check(o))
            return Value::bytes(std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
        // A container held in several places becomes one shared Value, as
        // the host's dumpers see one object (written once, with an anchor),
        // and a structure of shared parts stays its own size. Held only by
        // its parent (and the borrow below), it cannot be met again.
        const bool maybe_shared = (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) && Py_REFCNT(o) > 2;
        // Example: for l = [a, a] with a a list, a has a refcount above 2, so its first conversion
        // is cached and the second returns that same Value; the entry is stored only after
        // conversion completes, so a cycle still reaches the Guard.
        if (maybe_shared) {
            if (auto it = shared_.find(o); it != shared_.end()) return it->second;
            Value v = convert_container(o);
            shared_.emplace(o, v);
            return v;
        }
        return convert_container(o);
    }

private:
    Value convert_container(PyObject* o) {
        if (PyList_Check(o) || PyTuple_Check(o)) {
            // Keeps o on the active stack for the whole loop; meeting o again inside itself, as in
            // a = []; a.append(a), raises ValueError.
            Guard g(*this, o);
            bool tuple = PyTuple_Check(o);
            // Holds the container alive while its items are converted, since conversion can run
            // Python code such as utcoffset() or str().
            nb::object keep = nb::borrow(o);
            List items;
            Py_ssize_t n = tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
            items.reserve(static_cast<std::size_t>(n));
            // The size is re-read on each pass rather than taken from n, so a list that shrinks
            // during conversion is not read past its end.
            for (Py_ssize_t i = 0; i < (tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o)); ++i) {
                nb::object item = nb::borrow(tuple ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i));
                items.push_back(convert(item.ptr()));
            }
            return tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
        }
        if (PyDict_Check(o)) {
            Guard g(*this, o);
            Dict d;
            d.reserve(static_cast<std::size_t>(PyDict_Size(o)));
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            // Pairs arrive in the dict's insertion order; key and value are borrowed for the same
            // reason as list items.
            while (PyDict_Next(o, &pos, &k, &v)) {
                nb::object kk = nb::borrow(k), vv = nb::borrow(v);
                d.set(convert(k), convert(v));
            }
            return Value(std::move(d));
        }
        // datetime is tested before date because datetime is a subclass of date; with the module
        // not loaded no such object can exist, so the check is skipped.
        if (datetime_api_if_loaded() && PyDateTime_Check(o)) {
            DateTime dt{PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                        PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                        PyDateTime_DATE_GET_MICROSECOND(o), std::nullopt};
            nb::object off = nb::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
            if (!off.is_valid()) throw nb::python_error();
            if (!off.is_none()) {
                // Example: UTC-5 is timedelta(days=-1, seconds=68400), giving -86400 + 68400 =
                // -18000 seconds, stored as -300 minutes.
                long secs = PyDateTime_DELTA_GET_DAYS(off.ptr()) * 86400L + PyDateTime_DELTA_GET_SECONDS(off.ptr());
                dt.utcoffset_minutes = static_cast<int>(secs / 60);
            }
            return Value(dt);
        }
        // PyDateTimeAPI is null here only when the module is not loaded, in which case no date can
        // be present.
        if (PyDateTimeAPI && PyDate_Check(o)) return Value(Date{PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)});
        if (lenient_) {
            nb::object text = nb::steal(PyObject_Str(o));
            if (!text.is_valid()) throw nb::python_error();
            return Value(utf8_of(text.ptr()));
        }
        throw TypeError("Object of type " + std::string(Py_TYPE(o)->tp_name) + " has no value form");
    }

private:
    // Entry on the active stack for one container; the destructor pops even when conversion
    // throws, so the stack stays in step with the recursion.
    struct Guard {
        Guard(FromPy& f, PyObject* o) : f(f) {
            if (std::find(f.active.begin(), f.active.end(), o) != f.active.end())
                throw ValueError("Circular reference detected");
            if (f.active.size() >= kMaxDepth)
                throw RuntimeError("maximum recursion depth exceeded while converting a Python object");
            f.active.push_back(o);
        }
        ~Guard() { f.active.pop_back(); }
        FromPy& f;
    };
    std::vector<PyObject*> active;
    std::unordered_map<PyObject*, Value> shared_;
    bool lenient_;
};

// Takes ownership of a new reference from a C API call, turning a null result into the Python
// error already set.
nb::object check(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

}  // namespace

// A fresh FromPy per call, so no cycle stack or shared cache carries over between arguments.
Value from_py(nb::handle h) { return FromPy().convert(h.ptr()); }
Value from_py_lenient(nb::handle h) { return FromPy(true).convert(h.ptr()); }

namespace {

// surrogatepass turns the three-byte form written by utf8_of back into the same lone surrogate
// code points.
nb::object str_py(const std::string& s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// Builds Python objects; within one tree, equal str keys become one object
// (as json.loads makes them), whose hash Python then computes once.
class ToPy {
public:
    nb::object make(const Value& v);

private:
    nb::object key(const Value& k) {
        if (!k.is_str()) return make(k);
        const std::string& s = k.as_str();
        auto [it, fresh] = keys_.try_emplace(s);
        if (fresh) it->second = str_py(s);
        return it->second;
    }

    // The views point into key strings of the Value being converted, which stays alive for the
    // whole to_py call.
    std::unordered_map<std::string_view, nb::object> keys_;
    // Containers held by several Values (YAML aliases) become one Python
    // object each, so a document of nested aliases stays its own size.
    std::unordered_map<const void*, nb::object> shared_;
    nb::object container(const Value& v);
};

}  // namespace

nb::object to_py(const Value& v) {
    // Scalars build at most one object, so they skip the collector pause.
    if (!v.is_list() && !v.is_tuple() && !v.is_dict()) return ToPy().make(v);
    // The objects made form a tree with no cycles: collecting garbage while
    // they are built (every few hundred containers, walking all of them
    // again and again) only costs time, so it waits until they are done.
    struct GcPause {
        // PyGC_Disable returns whether collection was on, so collection stays off afterwards if it
        // was off before.
        int was_enabled = PyGC_Disable();
        ~GcPause() {
            if (was_enabled) PyGC_Enable();
        }
    } pause;
    return ToPy().make(v);
}

namespace {

nb::object ToPy::make(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::None: return nb::none();
        case K::Bool: return nb::borrow(v.as_bool() ? Py_True : Py_False);
        case K::Int:
            if (v.is_big_int()) return check(PyLong_FromString(v.as_big_int().text().c_str(), nullptr, 10));
            return check(PyLong_FromLongLong(v.as_int()));
        case K::Float: return check(PyFloat_FromDouble(v.as_float()));
        case K::Str: return str_py(v.as_str());
        case K::Bytes: {
            const std::string& s = v.as_str();
            return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        }
        case K::List:
        case K::Tuple:
        case K::Dict: {
            // A null identity marks a container not shared with another Value, so it is converted
            // fresh each time.
            const void* id = v.shared_identity();
            if (id == nullptr) return container(v);
            if (auto it = shared_.find(id); it != shared_.end()) return it->second;
            nb::object out = container(v);
            shared_.emplace(id, out);
            return out;
        }
        case K::Date: {
            ensure_datetime_api();
            const Date& d = v.as_date();
            return check(PyDate_FromDate(d.year, d.month, d.day));
        }
        case K::DateTime: {
            ensure_datetime_api();
            const DateTime& d = v.as_datetime();
            nb::object tz = nb::none();
            // Tests whether an offset is present, not whether it is nonzero: an offset of 0 gives
            // a UTC-aware datetime, no offset a naive one.
            if (d.utcoffset_minutes) {
                // Example: -300 minutes becomes timedelta(seconds=-18000), then a fixed timezone
                // of minus five hours.
                nb::object delta = check(PyDelta_FromDSU(0, *d.utcoffset_minutes * 60, 0));
                tz = check(PyTimeZone_FromOffset(delta.ptr()));
            }
            return check(PyDateTimeAPI->DateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                                 d.microsecond, tz.ptr(), PyDateTimeAPI->DateTimeType));
        }
    }
    return nb::none();
}

nb::object ToPy::container(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::List: {
            const List& l = v.as_list();
            nb::object out = check(PyList_New(static_cast<Py_ssize_t>(l.size())));
            for (std::size_t i = 0; i < l.size(); ++i)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make(l[i]).release().ptr());
            return out;
        }
        case K::Tuple: {
            const List& l = v.as_list();
            nb::object out = check(PyTuple_New(static_cast<Py_ssize_t>(l.size())));
            for (std::size_t i = 0; i < l.size(); ++i)
                PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make(l[i]).release().ptr());
            return out;
        }
        case K::Dict: {
            nb::object out = check(PyDict_New());
            for (const auto& [k, x] : v.as_dict()) {
                nb::object pk = key(k), px = make(x);
                // PyDict_SetItem does not steal, so pk and px drop their own references at the end
                // of the loop body.
                if (PyDict_SetItem(out.ptr(), pk.ptr(), px.ptr()) < 0) throw nb::python_error();
            }
            return out;
        }
        default:
            return make(v);
    }
}

}  // namespace

Value arg_dict_value(nb::handle h, const char* name) {
    // The type check runs first, so a non-dict fails with the argument's name rather than
    // from_py's generic message.
    arg_dict(h, name);
    return from_py(h);
}

Value arg_list_value(nb::handle h, const char* name) {
    arg_list(h, name);
    return from_py(h);
}

Value arg_opt_dict_value(nb::handle h, const char* name) { return h.is_none() ? Value() : arg_dict_value(h, name); }
Value arg_opt_list_value(nb::handle h, const char* name) { return h.is_none() ? Value() : arg_list_value(h, name); }

Value arg_opt_str_value(nb::handle h, const char* name) {
    if (h.is_none()) return Value();
    return Value(arg_str(h, name));
}

List arg_dict_list(nb::handle h, const char* name) {
    List out;
    // Each item gets its own from_py call, so shared containers are not merged across items.
    for (nb::handle item : arg_dict_items(h, name)) out.push_back(from_py(item));
    return out;
}

}  // namespace zorvat::bind

namespace nanobind::detail {

bool type_caster<zorvat::Value>::from_python(handle src, uint8_t, cleanup_list*) noexcept {
    try {
        // Any failure, Python or C++, returns false so nanobind treats the argument as not
        // matching; the Python error is cleared so it does not carry into overload resolution.
        value = zorvat::bind::from_py(src);
        return true;
    } catch (python_error& e) {
        PyErr_Clear();
        return false;
    } catch (...) {
        return false;
    }
}

handle type_caster<zorvat::Value>::from_cpp(const zorvat::Value& v, rv_policy, cleanup_list*) noexcept {
    try {
        return zorvat::bind::to_py(v).release();
    } catch (python_error& e) {
        // Puts the Python error back as the current exception; the null handle signals the failure
        // to nanobind.
        e.restore();
        return handle();
    } catch (const std::exception& e) {
        // Core exceptions and others derived from std::exception surface as ValueError with their
        // message.
        PyErr_SetString(PyExc_ValueError, e.what());
        return handle();
    }
}

}  // namespace nanobind::detail
