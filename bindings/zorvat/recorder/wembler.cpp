// zorvat.recorder.wembler: the in-process recorder of a test run. The binding
// reads the requests library's response objects, runs the hooks, logs through
// the host's logging and writes the notices to sys.stderr; numbering, storing
// and committing happen in the core under the recorder's lock.
#include "support/gil.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/base/text.hpp"
#include "zorvat/recorder/normalize.hpp"
#include "zorvat/recorder/wembler.hpp"

#include <datetime.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvat;
using namespace zorvat::bind;
namespace rec = zorvat::recorder;

namespace {

constexpr const char* kLoggerName = "zorvat.recorder.wembler";

// ---- interpreter exit ------------------------------------------------------------
// A daemon thread inside the recorder's C++ frames when the interpreter
// finalises is ended by the interpreter as soon as it takes the lock back (in a
// Python call of the recording, or after a core call), by a forced unwind that
// aborts the process when it meets a frame that cannot throw, and the binding
// layer's frames are such frames. So the recording closes its door once the
// exit handlers run: calls after that record nothing (as after a kill, the
// interpreter is going), and the last exit handler waits, without the lock, for
// the calls already inside to leave before finalisation begins.

std::atomic<bool> exiting{false};
std::atomic<int> calls_inside{0};

// Of calls_inside, those of this thread. Calls of a thread can be parked
// inside the recording, not only running: a greenlet (gevent) that waits in a
// hook for the response's body lets its thread run others. When the thread
// ends, such calls can never finish, so they leave the count the exit waits on.
struct ThreadCalls {
    int inside = 0;
    ThreadCalls() = default;
    ThreadCalls(const ThreadCalls&) = delete;
    ThreadCalls& operator=(const ThreadCalls&) = delete;
    ~ThreadCalls() {
        if (inside != 0) calls_inside.fetch_sub(inside);
    }
};
thread_local ThreadCalls t_calls;

// Counts one call into the recording for as long as it runs; `entered` is
// false once the interpreter exits, and the call then does nothing.
class Entry {
public:
    Entry() {
        if (exiting.load()) return;
        calls_inside.fetch_add(1);
        if (exiting.load()) {
            calls_inside.fetch_sub(1);
            return;
        }
        ++t_calls.inside;
        entered = true;
    }
    ~Entry() {
        if (!entered) return;
        --t_calls.inside;
        calls_inside.fetch_sub(1);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool entered = false;
};


// Set by a hook for the request it reports when that request was sent with
// stream=True: its body must not be read (it may never end).
thread_local bool t_streamed = false;

// Host objects of the recorder, loaded with the module (the host layer of
// support.hpp): hooks run in any thread, while another may fork.
PyObject* g_urlparse = nullptr;
PyObject* g_logger = nullptr;
PyObject* g_store_error = nullptr;  // zorvat._errors.StoreError, for log records of core errors
PyObject* g_atexit_register = nullptr;  // start() and close() register and release the exit flush
PyObject* g_atexit_unregister = nullptr;
PyObject* g_print_exception = nullptr;  // traceback.print_exception, for the first failure's notice

void load_host_objects() {
    zorvat::bind::host_object(g_urlparse, "urllib.parse", "urlparse");
    zorvat::bind::host_object(g_store_error, "zorvat._errors", "StoreError");
    zorvat::bind::host_object(g_atexit_register, "atexit", "register");
    zorvat::bind::host_object(g_atexit_unregister, "atexit", "unregister");
    zorvat::bind::host_object(g_print_exception, "traceback", "print_exception");
    PyObject* get_logger = nullptr;
    zorvat::bind::host_object(get_logger, "logging", "getLogger");
    g_logger = nb::handle(get_logger)(kLoggerName).release().ptr();
    Py_DECREF(get_logger);
}

nb::handle urlparse() { return zorvat::bind::loaded_host_object(g_urlparse, "urllib.parse.urlparse"); }

nb::handle logger() { return zorvat::bind::loaded_host_object(g_logger, "the recorder's logger"); }


// Attribute and keyword names, made once: interned, so look-ups compare them
// by identity and never hash them again.
struct Names {
    nb::handle request, url, headers, body, text, elapsed, total_seconds, method, status_code, record, actor, stream,
        response, store, items, content, encoding;
};

const Names& names() {
    static const Names n = [] {
        auto name = [](const char* s) {
            PyObject* o = PyUnicode_InternFromString(s);
            if (!o) throw nb::python_error();
            return nb::handle(o);
        };
        return Names{name("request"), name("url"),         name("headers"),     name("body"),
                     name("text"),    name("elapsed"),     name("total_seconds"), name("method"),
                     name("status_code"), name("_record"), name("actor"),       name("stream"),
                     name("response"), name("_store"),     name("items"),       name("content"),
                     name("encoding")};
    }();
    return n;
}

nb::object attr(nb::handle h, nb::handle name) {
    PyObject* o = PyObject_GetAttr(h.ptr(), name.ptr());
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// getattr(h, name, None)
nb::object attr_or_none(nb::handle h, nb::handle name) {
    PyObject* o = PyObject_GetAttr(h.ptr(), name.ptr());
    if (!o) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(o);
}

// The recording absorbs errors, not interrupts: a KeyboardInterrupt or
// SystemExit raised while a response is recorded still reaches the test run.
void rethrow_unless_error(nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
}

std::string utf8(nb::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

// The text form of any object (str(x)).
std::string text_form(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return utf8(h);
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return utf8(s);
}

// A Python exception object for a core error, for exc_info of a log record.
// The error is read inside the handlers and its object made outside them:
// making it may run Python code (the first import of the error classes), and a
// thread the interpreter ends there must not be inside a handler (an abort).
nb::object py_exception(const std::exception_ptr& error) {
    if (!error) return nb::none();
    // The classes were loaded with the module: nothing is looked up here (C32).
    PyObject* kind = PyExc_RuntimeError;
    std::string msg = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const StoreError& e) {
        kind = zorvat::bind::loaded_host_object(g_store_error, "zorvat._errors.StoreError"), msg = e.what();
    } catch (const TypeError& e) {
        kind = PyExc_TypeError, msg = e.what();
    } catch (const ValueError& e) {
        kind = PyExc_ValueError, msg = e.what();
    } catch (const OSError& e) {
        kind = PyExc_OSError, msg = e.what();
    } catch (const std::exception& e) {
        msg = e.what();
    } catch (...) {
    }
    return zorvat::bind::call_host_args(kind, py_str(msg));
}

void emit(const wembler::LogRecord& r, nb::handle argument_exc = nb::handle()) {
    nb::list args;
    args.append(py_str(r.format));
    for (const Value& v : r.args) args.append(to_py(v));
    nb::tuple targs = nb::tuple(args);
    if (r.level == wembler::LogRecord::Level::Info) {
        logger().attr("info")(*targs);
        return;
    }
    nb::object exc = r.argument_error && argument_exc.is_valid() ? nb::borrow(argument_exc) : py_exception(r.error);
    if (exc.is_none()) logger().attr("error")(*targs);
    else logger().attr("error")(*targs, "exc_info"_a = exc);
}

void emit_all(const std::vector<wembler::LogRecord>& logs, nb::handle argument_exc = nb::handle()) {
    for (const auto& r : logs) emit(r, argument_exc);
}

// ---- the response's parts --------------------------------------------------------

// Latin-1 text of bytes, as UTF-8.
std::string latin1(nb::handle b) {
    nb::object s = nb::steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()), nullptr));
    if (!s.is_valid()) throw nb::python_error();
    return utf8(s);
}

std::string header_part(nb::handle v) {
    if (v.is_none()) return {};
    if (PyBytes_Check(v.ptr())) return latin1(v);
    return text_form(v);
}

std::string header_value(nb::handle v) {
    if (v.is_none()) return {};
    if (PyBytes_Check(v.ptr())) return latin1(v);
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        std::string out;
        bool first = true;
        for (nb::handle item : v) {
            if (!first) out += ", ";
            first = false;
            out += header_part(item);
        }
        return out;
    }
    return text_form(v);
}

// The items of a pair, or nullopt when the item is not a pair (not iterable,
// or not exactly two elements). Other errors raised while iterating leave.
std::optional<std::pair<nb::object, nb::object>> split_pair(nb::handle item) {
    if (PyTuple_CheckExact(item.ptr())) {
        // A tuple iterates over its items: no iterator needed.
        if (PyTuple_GET_SIZE(item.ptr()) != 2) return std::nullopt;
        return std::make_pair(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)));
    }
    auto absorbable = [] {
        return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
    };
    nb::object it = nb::steal(PyObject_GetIter(item.ptr()));
    if (!it.is_valid()) {
        if (absorbable()) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw nb::python_error();
    }
    nb::object parts[3];
    int n = 0;
    while (n < 3) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) {
                if (absorbable()) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                throw nb::python_error();
            }
            break;
        }
        parts[n++] = nb::steal(next);
    }
    if (n != 2) return std::nullopt;
    return std::make_pair(parts[0], parts[1]);
}

// Whether `obj`'s class is exactly `module.name`. The class is learnt from
// the first object of it a call is handed (its __module__ and __qualname__),
// never looked up in the module table inside a call (C32); kept for the life
// of the process. A subclass has a name of its own, so it never matches.
bool is_exact_class(PyObject*& slot, nb::handle obj, const char* module, const char* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (slot) return type == slot;
    auto named = [&](const char* attr, const char* want) {
        PyObject* v = PyObject_GetAttrString(type, attr);
        bool same = v && PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, want) == 0;
        Py_XDECREF(v);
        if (!v) PyErr_Clear();
        return same;
    };
    if (!named("__module__", module) || !named("__qualname__", name)) return false;
    Py_INCREF(type);
    slot = type;
    return true;
}

// requests' CaseInsensitiveDict keeps every header as (name as given, value)
// under its lower-cased name in the dict `_store`, in insertion order: its
// values are exactly what items() gives, without items()' Python-level loop.
// Only that exact class qualifies (a subclass may redefine items()).
// Returns a new reference to `_store`, or null.
PyObject* case_insensitive_store(nb::handle headers) {
    static PyObject* cls = nullptr;
    if (!is_exact_class(cls, headers, "requests.structures", "CaseInsensitiveDict")) return nullptr;
    PyObject* store = PyObject_GetAttr(headers.ptr(), names().store.ptr());
    if (!store) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyDict_Check(store)) {
        Py_DECREF(store);
        return nullptr;
    }
    return store;
}

// A header object as a plain map of text to text, names as the client spells
// them: add(name, value) for each header, in order (a later equal name
// replaces the value and keeps the first place, as in a dict).
template <class Add>
void read_headers(nb::handle headers, Add&& add) {
    if (headers.is_none()) return;
    nb::object items;
    if (PyObject* store = case_insensitive_store(headers)) {
        items = nb::steal(PyDict_Values(store));
        Py_DECREF(store);
        if (!items.is_valid()) throw nb::python_error();
    } else if (nb::hasattr(headers, "items")) {
        try {
            items = nb::list(headers.attr("items")());
        } catch (nb::python_error& e) {
            rethrow_unless_error(e);
            return;
        }
    } else if (PyList_Check(headers.ptr()) || PyTuple_Check(headers.ptr())) {
        items = nb::borrow(headers);
    } else {
        return;
    }
    for (nb::handle item : items) {
        auto pair = split_pair(item);
        if (!pair) continue;
        std::string key, value;
        try {
            key = PyBytes_Check(pair->first.ptr()) ? latin1(pair->first) : text_form(pair->first);
            value = header_value(pair->second);
        } catch (nb::python_error& e) {
            rethrow_unless_error(e);
            continue;
        }
        if (key.empty()) continue;
        add(std::move(key), std::move(value));
    }
}

Dict to_str_dict(nb::handle headers) {
    Dict out;
    read_headers(headers, [&](std::string key, std::string value) { out.set(Value(std::move(key)), Value(std::move(value))); });
    return out;
}

// The headers of a CaseInsensitiveDict whose every entry is a (name, value)
// pair of str, read straight from its store: no list of its values, and no
// name compared with the others (the store's keys are the lower-cased names,
// so no two names are equal). false, with `out` left empty, for any other.
bool read_plain_store(nb::handle headers, rec::HeaderList& out) {
    PyObject* store = case_insensitive_store(headers);
    if (!store) return false;
    nb::object keep = nb::steal(store);
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(store)));
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(store, &pos, &key, &item)) {
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) break;
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(value)) break;
        Py_ssize_t name_len = 0, value_len = 0;
        const char* name_chars = PyUnicode_AsUTF8AndSize(name, &name_len);
        const char* value_chars = name_chars ? PyUnicode_AsUTF8AndSize(value, &value_len) : nullptr;
        if (!value_chars || name_len == 0) {  // not UTF-8 (a lone surrogate), or no name: the general reading
            PyErr_Clear();
            break;
        }
        out.emplace_back(std::string(name_chars, static_cast<std::size_t>(name_len)),
                         std::string(value_chars, static_cast<std::size_t>(value_len)));
    }
    if (out.size() == static_cast<std::size_t>(PyDict_GET_SIZE(store))) return true;
    out.clear();
    return false;
}

// The same map as a list of pairs, for recording (a handful of headers: no index needed).
rec::HeaderList to_header_list(nb::handle headers) {
    rec::HeaderList out;
    if (read_plain_store(headers, out)) return out;
    read_headers(headers, [&](std::string key, std::string value) {
        for (auto& [k, v] : out)
            if (k == key) {
                v = std::move(value);
                return;
            }
        out.emplace_back(std::move(key), std::move(value));
    });
    return out;
}

nb::object dict_to_py(const Dict& d) {
    nb::dict out;
    for (const auto& [k, v] : d) out[py_str(k.as_str())] = py_str(v.as_str());
    return out;
}

// Whether two header names are equal once ASCII letters are lower-cased.
bool same_header_name(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The content type in a header map: "content-type", then "Content-Type", then
// any other spelling of the name. Header names are case-insensitive in HTTP:
// a server (or a test) sending "Content-type: application/json" must still
// have its JSON body stored as JSON, not as text. (An exact look-up of the two
// usual spellings was tried and turned back for that reason.)
std::string content_type_of(const rec::HeaderList& headers) {
    for (std::string_view name : {"content-type", "Content-Type"})
        for (const auto& [k, v] : headers)
            if (k == name && !v.empty()) return v;
    for (const auto& [k, v] : headers)
        if (same_header_name(k, "content-type") && !v.empty()) return v;
    return {};
}

nb::object coerce_request_body_text(nb::handle body) {
    if (body.is_none()) return nb::none();
    if (PyUnicode_Check(body.ptr())) return nb::borrow(body);
    const char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_Check(body.ptr())) {
        data = PyBytes_AS_STRING(body.ptr());
        n = PyBytes_GET_SIZE(body.ptr());
    } else if (PyByteArray_Check(body.ptr())) {
        data = PyByteArray_AS_STRING(body.ptr());
        n = PyByteArray_GET_SIZE(body.ptr());
    } else {
        return nb::none();  // a stream or generator is not read
    }
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(data, n, "replace"));
    if (!s.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    return s;
}

// The content of a requests Response whose text is str(content, "utf-8",
// errors="replace") ("" for no content): the exact class (a subclass may
// redefine text), an encoding that names UTF-8, and content that is bytes;
// nullopt otherwise (the caller reads .text).
std::optional<nb::object> utf8_response_content(nb::handle response) {
    static PyObject* cls = nullptr;
    if (!is_exact_class(cls, response, "requests.models", "Response")) return std::nullopt;
    const Names& n = names();
    nb::object encoding = attr(response, n.encoding);
    if (!PyUnicode_CheckExact(encoding.ptr())) return std::nullopt;
    Py_ssize_t len = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(encoding.ptr(), &len);
    if (!chars) throw nb::python_error();
    const std::string_view enc(chars, static_cast<std::size_t>(len));
    if (enc != "utf-8" && enc != "UTF-8" && enc != "utf8") return std::nullopt;
    nb::object content = attr(response, n.content);
    if (!PyBytes_CheckExact(content.ptr())) return std::nullopt;
    return content;
}

// requests' Response.text of a response whose encoding is UTF-8, without its
// Python-level property (see utf8_response_content); nullopt otherwise.
std::optional<nb::object> utf8_response_text(nb::handle response) {
    std::optional<nb::object> content = utf8_response_content(response);
    if (!content) return std::nullopt;
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(content->ptr()), PyBytes_GET_SIZE(content->ptr()), "replace");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// Whether a response of this content type has its body read: a streamed
// response or an event stream would block the test or buffer a whole
// download, and a body of another type than text is not kept.
bool reads_response_body(std::string_view content_type) {
    // An ASCII type (nearly all) is lowered in place; any other as the host lowers it.
    char small[128];
    std::string lowered;
    std::string_view ct;
    const bool ascii = std::all_of(content_type.begin(), content_type.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && content_type.size() <= sizeof small) {
        for (std::size_t i = 0; i < content_type.size(); ++i) {
            const char c = content_type[i];
            small[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        ct = std::string_view(small, content_type.size());
    } else {
        lowered = text::lower(content_type);
        ct = lowered;
    }
    if (t_streamed || ct.find("text/event-stream") != std::string_view::npos) return false;
    bool textual = ct.find("json") != std::string_view::npos || ct.find("html") != std::string_view::npos ||
                   ct.find("xml") != std::string_view::npos || ct.starts_with("text/");
    return ct.empty() || textual;
}

// The UTF-8 of safe_response_text(response, content_type), nullopt for none.
// A UTF-8 body that is valid is its own text: taken as it is, without a str
// made of it and read back (bytes that are not valid go through the host's
// decoder, whose replacements are the text's).
std::optional<std::string> response_text_utf8(nb::handle response, std::string_view content_type) {
    if (!reads_response_body(content_type)) return std::nullopt;
    nb::object text;
    try {
        if (std::optional<nb::object> content = utf8_response_content(response)) {
            const char* data = PyBytes_AS_STRING(content->ptr());
            const std::string_view bytes(data, static_cast<std::size_t>(PyBytes_GET_SIZE(content->ptr())));
            if (text::is_valid_utf8(bytes)) return std::string(bytes);
            text = nb::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(bytes.size()), "replace"));
            if (!text.is_valid()) throw nb::python_error();
        } else {
            text = attr(response, names().text);
        }
    } catch (nb::python_error& e) {
        rethrow_unless_error(e);
        return std::nullopt;
    }
    return PyUnicode_Check(text.ptr()) ? std::optional<std::string>(utf8(text)) : std::nullopt;
}

nb::object safe_response_text(nb::handle response, std::string_view content_type) {
    if (!reads_response_body(content_type)) return nb::none();
    try {
        if (auto text = utf8_response_text(response)) return std::move(*text);
        nb::object text = attr(response, names().text);
        if (text.is_none() || PyUnicode_Check(text.ptr())) return text;
    } catch (nb::python_error& e) {
        rethrow_unless_error(e);
    }
    return nb::none();
}

nb::object safe_response_text_py(nb::handle response, nb::handle content_type) {
    return safe_response_text(response, content_type.is_none() ? std::string() : text_form(content_type));
}

std::optional<std::string> opt_text(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    return utf8(h);
}

// ---- the recorder object -----------------------------------------------------------

struct PyRecorder;

// Every recorder alive in the process, for the fork handlers (changed and read
// under the interpreter lock only).
std::vector<PyRecorder*>& live_recorders() {
    static std::vector<PyRecorder*>& all = *new std::vector<PyRecorder*>();
    return all;
}

struct PyRecorder {
    std::shared_ptr<wembler::Recorder> core;
    nb::object test_id_provider;
    wembler::TargetCache targets;  // used under the interpreter lock
    nb::object exit_flush;         // registered with atexit from start until close

    PyRecorder(std::shared_ptr<wembler::Recorder> c, nb::object provider)
        : core(std::move(c)), test_id_provider(std::move(provider)) {
        live_recorders().push_back(this);
    }
    ~PyRecorder() { std::erase(live_recorders(), this); }
    PyRecorder(const PyRecorder&) = delete;
    PyRecorder& operator=(const PyRecorder&) = delete;
};

// ---- fork --------------------------------------------------------------------------
// A test that forks (multiprocessing's default start method on Linux) must
// find every recorder at rest at the fork, and the child must own nothing of
// the parent's recorders: their thread does not exist in the child, and their
// lock, rows and connection are the parent's. The child gets a recorder of its
// own for each (same session, its own connection, each row written in its
// call), and the parent's are kept, untouched, for the life of the child.

// The recorders prepared for the fork under way, kept from before it to after
// it (C59): another thread may drop a recorder while before_fork waits without
// the interpreter lock, and the last reference must not go inside the fork (its
// destructor would wait for the lock prepare_fork holds: the parent hung), nor
// may a prepared recorder miss its after_fork (its lock held for ever). Plain
// storage, never destroyed (C19).
auto& g_forking = *new std::vector<std::shared_ptr<wembler::Recorder>>();

void before_fork() {
    std::vector<std::shared_ptr<wembler::Recorder>> cores;
    for (PyRecorder* r : live_recorders())
        if (r->core) cores.push_back(r->core);
    zorvat::bind::gil_release release;  // a recorder's lock is waited for without the interpreter lock
    for (const auto& core : cores) core->prepare_fork();
    g_forking = std::move(cores);
}

void after_fork_in_parent() {
    std::vector<std::shared_ptr<wembler::Recorder>> cores = std::move(g_forking);
    g_forking.clear();
    for (const auto& core : cores) core->after_fork_in_parent();
    // A recorder dropped meanwhile ends here, its thread joined without the lock.
    zorvat::bind::gil_release release;
    cores.clear();
}

void after_fork_in_child() {
    // The calls of the parent's other threads are not in this process: its
    // exit must not wait for them. Only this thread's (a fork made inside a
    // recording) are.
    calls_inside.store(t_calls.inside);
    // Never destroyed: destroying the parent's recorders would wait for their
    // thread, which is not in this process (a deliberate leak, one per fork).
    static auto& given_up = *new std::vector<std::shared_ptr<wembler::Recorder>>();
    for (auto& core : g_forking) given_up.push_back(std::move(core));  // dropped by the parent meanwhile too
    g_forking.clear();
    for (PyRecorder* r : live_recorders()) {
        if (!r->core) continue;
        std::shared_ptr<wembler::Recorder> child = r->core->forked_child();
        given_up.push_back(std::move(r->core));
        r->core = std::move(child);
    }
}

void recorder_close(PyRecorder& r);

// Registered with atexit when the module loads, so it runs after the exit
// flush of every recorder started later.
void close_the_door() {
    exiting.store(true);
    std::vector<std::shared_ptr<wembler::Recorder>> cores;
    std::vector<nb::object> open;  // started and not closed (close() releases the exit flush)
    for (PyRecorder* r : live_recorders()) {
        if (r->exit_flush.is_valid() && !r->exit_flush.is_none()) open.push_back(nb::find(r));
        else if (r->core) cores.push_back(r->core);
    }
    // Bounded: a call stuck in the host's code (a read that never ends) does not hold the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // This thread's own calls are not waited for: they are parked under it (a
    // greenlet waiting in a hook for a body) and go on only once this handler
    // returns, so they cannot finish meanwhile.
    const int own = t_calls.inside;
    Py_BEGIN_ALLOW_THREADS
    while (calls_inside.load() - own > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // What the calls that were inside left waiting is written too.
    for (const auto& core : cores) core->flush();
    Py_END_ALLOW_THREADS
    // A run that never called close() (sys.exit, an error, the end of the
    // script) ends as close() ends it: its waiting rows written, those that
    // cannot be (a full disk) counted, failure_count reading them, and the
    // summary of its failures on standard error. No recording comes after
    // this handler (the door is closed), so nothing is counted lost too early.
    for (const nb::object& o : open) {
        if (!o.is_valid()) continue;
        try {
            recorder_close(nb::cast<PyRecorder&>(o));
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing a recorder at interpreter exit");
        }
    }
}

// close() releases the exit handler of start(): a process that makes many
// recorders (or restarts one) must not collect one handler per start.
void release_exit_flush(PyRecorder& r) {
    if (!r.exit_flush.is_valid() || r.exit_flush.is_none()) return;
    nb::object handler = std::move(r.exit_flush);
    r.exit_flush = nb::none();
    zorvat::bind::call_host_args(zorvat::bind::loaded_host_object(g_atexit_unregister, "atexit.unregister"), handler);
}

// What the recorder shows reads as if every call had been taken in its call;
// failures its thread found meanwhile are logged now.
void settle(const PyRecorder& r) {
    std::vector<wembler::LogRecord> logs;
    {
        zorvat::bind::gil_release release;
        logs = r.core->settle();
    }
    emit_all(logs);
}

// As settle(), with the rows that wait for their batch written too: a failed
// insert is only known once its row is written.
void write_waiting(const PyRecorder& r) {
    std::vector<wembler::LogRecord> logs;
    {
        zorvat::bind::gil_release release;
        logs = r.core->write_waiting();
    }
    emit_all(logs);
}

// elapsed.total_seconds() of a plain timedelta, read from its fields: the
// microseconds over 10**6 as CPython divides two integers (each exact as a
// double below 2**53, so one correctly rounded division); nullopt for any
// other object, or a span too long for that. The type is the C module's own,
// from its capsule (set when the module loads; null without it): only its
// objects have these fields.
PyTypeObject* g_delta_type = nullptr;

std::optional<double> timedelta_seconds(nb::handle elapsed) {
    PyTypeObject* const delta_type = g_delta_type;
    if (!delta_type || Py_TYPE(elapsed.ptr()) != delta_type) return std::nullopt;
    const long long days = PyDateTime_DELTA_GET_DAYS(elapsed.ptr());
    if (days > 100000 || days < -100000) return std::nullopt;  // |microseconds| < 2**53
    const long long us = (days * 86400 + PyDateTime_DELTA_GET_SECONDS(elapsed.ptr())) * 1000000LL +
                         PyDateTime_DELTA_GET_MICROSECONDS(elapsed.ptr());
    return static_cast<double>(us) / 1e6;
}

std::int64_t duration_ms_of(nb::handle response) {
    try {
        nb::object elapsed = attr(response, names().elapsed);
        double d;
        if (auto fast = timedelta_seconds(elapsed)) {
            d = *fast;
        } else {
            nb::object seconds = attr(elapsed, names().total_seconds)();
            d = PyFloat_AsDouble(seconds.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        }
        double ms = std::trunc(d * 1000.0);
        if (!std::isfinite(ms) || std::fabs(ms) > 9.2e18) return 0;
        return static_cast<std::int64_t>(ms);
    } catch (nb::python_error& e) {
        rethrow_unless_error(e);
        return 0;
    }
}

Value test_id_of(const PyRecorder& self) {
    if (self.test_id_provider.is_none()) return Value();
    try {
        nb::object r = self.test_id_provider();
        if (PyUnicode_Check(r.ptr())) return Value(utf8(r));
    } catch (nb::python_error& e) {
        rethrow_unless_error(e);
    }
    return Value();
}

// The URL's parts as the host's urlparse gives them (errors, such as a bad port,
// leave); a plain http(s) URL is split by the core without calling the host.
wembler::UrlParts split_url(nb::handle url) {
    if (PyUnicode_CheckExact(url.ptr()) && PyUnicode_IS_ASCII(url.ptr())) {
        std::string_view s(static_cast<const char*>(PyUnicode_DATA(url.ptr())),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(url.ptr())));
        if (auto parts = wembler::split_plain_url(s)) return std::move(*parts);
    }
    nb::object parts = urlparse()(url);
    wembler::UrlParts out;
    out.scheme = utf8(parts.attr("scheme"));
    nb::object hostname = parts.attr("hostname");
    nb::object port = parts.attr("port");  // ValueError for a bad port
    out.path = utf8(parts.attr("path"));
    if (!hostname.is_none()) out.hostname = utf8(hostname);
    if (!port.is_none()) out.port = nb::cast<std::int64_t>(port);
    out.query = utf8(parts.attr("query"));
    return out;
}

// Bodies past this size are turned into their stored form without the
// interpreter lock, so other threads run meanwhile.
constexpr std::size_t kBodyWithoutLock = 64 * 1024;

std::pair<std::optional<std::string>, Value> stored_body(std::optional<std::string> text, const std::string& ct,
                                                         bool request) {
    if (text && text->size() >= kBodyWithoutLock) {
        zorvat::bind::gil_release release;
        return wembler::stored_body(std::move(text), ct, request);
    }
    return wembler::stored_body(std::move(text), ct, request);
}

void record_response(PyRecorder& self, nb::handle response, std::optional<std::string> actor) {
    wembler::Recorder& core = *self.core;
    if (!core.recording()) return;
    const Names& n = names();
    nb::object request = attr(response, n.request);
    if (request.is_none()) return;
    nb::object url = attr_or_none(request, n.url);
    if (url.is_none() || !PyObject_IsTrue(url.ptr())) return;

    std::optional<wembler::CallTarget> target;
    std::optional<std::optional<wembler::CallTarget>> known;
    if (PyUnicode_CheckExact(url.ptr()) && PyUnicode_IS_ASCII(url.ptr()))
        known = self.targets.find(std::string_view(static_cast<const char*>(PyUnicode_DATA(url.ptr())),
                                                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(url.ptr()))),
                                  core.config());
    target = known ? std::move(*known) : wembler::recorded_target(split_url(url), core.config());
    if (!target) return;

    // The client's objects are read here; their stored forms are made by the
    // recorder (on its thread for most calls), except a body that can fail.
    wembler::PreparedCall call;
    rec::StoredCall& f = call.fields;
    f.scheme = Value(std::move(target->scheme));
    f.host = Value(std::move(target->host));
    f.path = Value(std::move(target->path));
    call.query = std::move(target->query);

    rec::HeaderList request_map = to_header_list(attr(request, n.headers));
    rec::HeaderList response_map = to_header_list(attr(response, n.headers));
    std::string request_ct = content_type_of(request_map);
    std::string response_ct = content_type_of(response_map);
    call.request_headers = std::move(request_map);
    f.request_content_type = Value(request_ct);
    std::optional<std::string> request_text = opt_text(coerce_request_body_text(attr(request, n.body)));
    if (wembler::body_may_wait(request_text))
        call.request_body = wembler::PreparedCall::Body{std::move(request_text), std::move(request_ct)};
    else
        std::tie(f.request_body, f.request_body_text) = stored_body(std::move(request_text), request_ct, true);

    f.content_type = Value(response_ct);
    std::optional<std::string> response_text = response_text_utf8(response, response_ct);
    if (wembler::body_may_wait(response_text))
        call.response_body = wembler::PreparedCall::Body{std::move(response_text), std::move(response_ct)};
    else
        std::tie(f.response_body, f.response_body_text) = stored_body(std::move(response_text), response_ct, false);
    call.response_headers = std::move(response_map);

    f.duration_ms = Value(static_cast<long long>(duration_ms_of(response)));
    f.test_id = test_id_of(self);
    f.actor = actor ? Value(std::move(*actor)) : Value();

    // The method and status code are arguments of the insert: a failure to
    // read them counts as a failed insert, as the insert itself would.
    nb::object argument_exc;
    std::exception_ptr argument_error;
    try {
        nb::object method = attr(request, n.method);
        int given = method.is_none() ? 0 : PyObject_IsTrue(method.ptr());
        if (given < 0) throw nb::python_error();
        f.method = given ? Value(text_form(method)) : Value("GET");
        f.status_code = from_py(attr(response, n.status_code));
    } catch (nb::python_error& e) {
        rethrow_unless_error(e);
        call.argument_error = true;
        argument_exc = nb::borrow(e.value());
    } catch (const std::exception&) {
        // A status code of a kind the store cannot hold fails as its insert would.
        call.argument_error = true;
        argument_error = std::current_exception();
    }
    if (argument_error) argument_exc = py_exception(argument_error);

    wembler::RecordOutcome out;
    if (!core.try_hand_over(call, out)) {
        zorvat::bind::gil_release release;
        out = core.record(std::move(call));
    }
    emit_all(out.logs, argument_exc);
    if (out.error) std::rethrow_exception(out.error);
}

// A core error of a call that did not cross the binding layer, raised as the
// Python exception the module's translation makes of it (as _record raises it),
// by passing it through a bound function that rethrows it.
thread_local std::exception_ptr t_pending;

nb::handle& reraise_slot() {
    static nb::handle f;
    return f;
}

[[noreturn]] void as_python_error(std::exception_ptr error) {
    t_pending = std::move(error);
    PyObject* r = PyObject_CallNoArgs(reraise_slot().ptr());
    Py_XDECREF(r);
    throw nb::python_error();
}

// WemblerRecorder's type, set when the module binds it.
PyTypeObject*& recorder_type_slot() {
    static PyTypeObject* t = nullptr;
    return t;
}
PyTypeObject* recorder_type() { return recorder_type_slot(); }

// The class's own _record, as bound (kept for the process).
PyObject*& own_record_slot() {
    static PyObject* f = nullptr;
    return f;
}

// Whether a hook may record directly for this recorder: it is of exactly this
// module's class (its instances have no __dict__) and the class's _record is
// still its own; one patched on the class (mock.patch.object) is called.
bool records_directly(nb::handle recorder) {
    return Py_TYPE(recorder.ptr()) == recorder_type() &&
           _PyType_Lookup(recorder_type(), names().record.ptr()) == own_record_slot();
}

// The hook registered on a client session: records each response with its
// bound actor and keeps every recording error away from the test.
struct Hook {
    nb::object recorder;
    std::optional<std::string> actor;
    nb::object actor_py;  // the actor as the keyword passed to _record, made once

    // `kwargs`: the keywords of the call (a dict, or null for none).
    nb::object call(nb::object response, PyObject* kwargs) {
        if (recorder.is_none()) return response;  // cleared by the garbage collector
        Entry entry;
        if (!entry.entered) return response;  // the interpreter exits
        const Names& n = names();
        PyObject* stream = kwargs ? PyDict_GetItemWithError(kwargs, n.stream.ptr()) : nullptr;
        if (!stream && PyErr_Occurred()) throw nb::python_error();
        bool streamed = stream && PyObject_IsTrue(stream) == 1;
        try {
            t_streamed = streamed;
            // Recorded directly, without a method call and an argument parse
            // per call, unless _record is another than the class's own.
            if (records_directly(recorder)) {
                try {
                    record_response(nb::inst_ptr<PyRecorder>(recorder.ptr())[0], response, actor);
                } catch (const std::exception&) {
                    as_python_error(std::current_exception());
                }
                t_streamed = false;
                return response;
            }
            // recorder._record(response, actor=actor)
            static const nb::handle kwnames = nb::make_tuple(n.actor).release();  // kept for the process
            PyObject* argv[3] = {recorder.ptr(), response.ptr(), actor_py.ptr()};
            nb::object done = nb::steal(PyObject_VectorcallMethod(n.record.ptr(), argv, 2, kwnames.ptr()));
            if (!done.is_valid()) throw nb::python_error();
            t_streamed = false;
        } catch (nb::python_error& e) {
            t_streamed = false;
            rethrow_unless_error(e);
            report_failure(response, nb::borrow(e.value()));
        }
        return response;
    }

    void report_failure(nb::handle response, nb::object exc) {
        PyRecorder& rec = nb::cast<PyRecorder&>(recorder);
        // The failures of calls before this one, whose rows still wait, are
        // counted first: only the run's first failure prints the notice.
        write_waiting(rec);
        std::int64_t count = rec.core->add_failure();
        nb::object request = nb::getattr(response, "request", nb::none());
        std::string method = "?", url = "?";
        if (!request.is_none()) {
            nb::object m = nb::getattr(request, "method", nb::none());
            nb::object u = nb::getattr(request, "url", nb::none());
            if (!m.is_none()) method = text_form(m);
            // Passwords and tokens in the URL are secrets: logs and notices show them masked.
            if (!u.is_none()) url = rec::url_for_notice(text_form(u));
        }
        logger().attr("error")("wembler recorder failed for %s %s", py_str(method), py_str(url), "exc_info"_a = exc);
        PyObject* stderr_stream = PySys_GetObject("stderr");  // the interpreter's table: no import
        if (count == 1 && stderr_stream && stderr_stream != Py_None) {
            nb::object err = nb::borrow(stderr_stream);
            std::string type_name = utf8(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
            std::string notice = "[zorvat] in-process recorder FAILED on " + method + " " + url + "\n            " +
                                 type_name + ": " + text_form(exc) +
                                 "\n            (further errors will be counted but not printed; see DEBUG log for "
                                 "tracebacks)\n";
            err.attr("write")(py_str(notice));
            nb::dict kw;
            kw["file"] = err;
            zorvat::bind::call_host(zorvat::bind::loaded_host_object(g_print_exception, "traceback.print_exception"),
                                    nb::make_tuple(exc), kw);
            err.attr("flush")();
        }
    }
};

// Garbage-collector support: a test-id provider or a hook may sit in a
// reference cycle with the recorder (a closure over the test's globals).
int recorder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PyRecorder>(self)->test_id_provider.ptr());
    return 0;
}

int recorder_clear(PyObject* self) {
    nb::inst_ptr<PyRecorder>(self)->test_id_provider = nb::none();
    return 0;
}

// A hook's call, straight from the type's call slot: requests passes five
// keywords with every response, and the generic method dispatch made a new
// tuple and dict of them, and matched them, for each call.
PyObject* hook_tp_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        PyObject* response = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        if (!response && kwargs) {
            response = PyDict_GetItemWithError(kwargs, names().response.ptr());
            if (!response && PyErr_Occurred()) return nullptr;
        }
        if (!response) {
            PyErr_SetString(PyExc_TypeError, "hook() missing required argument: 'response'");
            return nullptr;
        }
        return nb::inst_ptr<Hook>(self)->call(nb::borrow(response), kwargs).release().ptr();
    } catch (abi::__forced_unwind&) {
        // The interpreter ended this thread inside the host's code the hook
        // ran (it is finalising): it stops here, as at the bindings' own guards.
        zorvat::exit_gate::park();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

int hook_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<Hook>(self)->recorder.ptr());
    return 0;
}

int hook_clear(PyObject* self) {
    nb::inst_ptr<Hook>(self)->recorder = nb::none();
    return 0;
}

PyType_Slot recorder_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(recorder_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(recorder_clear)},
                                {0, nullptr}};
PyType_Slot hook_slots[] = {{Py_tp_call, reinterpret_cast<void*>(hook_tp_call)},
                            {Py_tp_traverse, reinterpret_cast<void*>(hook_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(hook_clear)},
                            {0, nullptr}};

std::vector<std::string> prefixes_arg(nb::handle h) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type("filter_prefixes", "list", h);
    std::vector<std::string> out;
    for (nb::handle item : h) out.push_back(arg_str(item, "filter_prefixes"));
    return out;
}


// A test phase's duration: none, or any number truncated to an integer. An
// integer too large for the store is kept, so its insert fails and is counted
// like any other failed outcome instead of reaching the test run.
Value duration_value(nb::handle h) {
    if (h.is_none()) return Value();
    PyObject* o = h.ptr();
    if (PyLong_Check(o)) return from_py(h);
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(d)) {
            nb::object as_int = nb::steal(PyNumber_Long(o));
            if (!as_int.is_valid()) throw nb::python_error();
            return from_py(as_int);
        }
    }
    return Value(static_cast<long long>(arg_int(h, "duration_ms")));
}

wembler::Recorder::State settled_state(const PyRecorder& r) {
    settle(r);
    zorvat::bind::gil_release release;
    return r.core->state();
}

// The calls stored so far: a call's summary is kept once its row is written.
wembler::Recorder::State written_state(const PyRecorder& r) {
    write_waiting(r);
    zorvat::bind::gil_release release;
    return r.core->state();
}

std::int64_t settled_failure_count(const PyRecorder& r) {
    write_waiting(r);
    return r.core->failure_count();
}

nb::object opt_int_py(const std::optional<std::int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

// ---- the module's parts ------------------------------------------------------------

void recorder_init(PyRecorder* self, nb::handle db_path, nb::handle session_name, nb::handle role,
                   nb::handle filter_prefixes, nb::handle allowed_hosts, nb::handle include_browser_noise,
                   nb::handle test_id_provider, nb::handle commit_interval) {
    wembler::RecorderConfig cfg;
    cfg.db_path = arg_str(db_path, "db_path");
    cfg.session_name = arg_str(session_name, "session_name");
    cfg.role = arg_opt_str(role, "role");
    cfg.filter_prefixes = prefixes_arg(filter_prefixes);
    // Accepted as _normalize.normalize_allowed_hosts accepts it (a set too).
    nb::object hosts = nb::borrow(allowed_hosts);
    if (PyAnySet_Check(hosts.ptr())) hosts = nb::list(hosts);
    cfg.allowed_hosts = rec::normalize_allowed_hosts(from_py(hosts));
    cfg.include_browser_noise = arg_bool(include_browser_noise, "include_browser_noise");
    // Any integer is a batch size: one too large for 64 bits never commits early either.
    cfg.commit_interval = arg_int_saturating(commit_interval, "commit_interval");
    new (self) PyRecorder(std::make_shared<wembler::Recorder>(std::move(cfg)),
                          nb::borrow(test_id_provider));
}

nb::object seen_host_keys_py(const PyRecorder& r) {
    wembler::Recorder::State s = settled_state(r);
    nb::object out = nb::steal(PySet_New(nullptr));
    for (const auto& [scheme, host] : s.seen_host_keys)
        PySet_Add(out.ptr(), nb::make_tuple(py_str(scheme), py_str(host)).ptr());
    return out;
}

std::int64_t recorder_start(PyRecorder& r) {
    std::pair<std::int64_t, bool> started;
    {
        zorvat::bind::gil_release release;
        started = r.core->start();
    }
    if (started.second) {
        // A run that ends without close() (an error, sys.exit) still
        // commits its waiting rows when the interpreter exits.
        std::weak_ptr<wembler::Recorder> weak = r.core;
        release_exit_flush(r);
        nb::object handler = nb::cpp_function([weak] {
            if (auto core = weak.lock()) {
                zorvat::bind::gil_release release;
                core->flush();
            }
        });
        zorvat::bind::call_host_args(zorvat::bind::loaded_host_object(g_atexit_register, "atexit.register"), handler);
        r.exit_flush = std::move(handler);
        const auto& cfg = r.core->config();
        logger().attr("info")("wembler recording session #%d (%s) -> %s (role=%s)",
                              nb::int_(started.first), py_str(cfg.session_name), py_str(cfg.db_path),
                              py_str(cfg.role ? *cfg.role : std::string("-")));
    }
    return started.first;
}

void recorder_attach(nb::pointer_and_handle<PyRecorder> self, nb::handle session, nb::handle role) {
    std::optional<std::string> given = arg_opt_str(role, "role");
    // A forked child's recorder opens its connection at its first write.
    if (!self.p->core->connection() && !self.p->core->recording())
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    "WemblerRecorder.start() must be called before attach()");
    std::optional<std::string> actor = given ? given : self.p->core->config().role;
    nb::object actor_py = actor ? nb::object(py_str(*actor)) : nb::none();
    Hook hook{nb::borrow(self.h), std::move(actor), std::move(actor_py)};
    nb::object hooks = session.attr("hooks");
    nb::object list = hooks.attr("setdefault")("response", nb::list());
    list.attr("append")(nb::cast(std::move(hook)));
}

void recorder_record(PyRecorder& r, nb::handle response, nb::handle actor) {
    Entry entry;
    if (!entry.entered) return;  // the interpreter exits
    record_response(r, response, arg_opt_str(actor, "actor"));
}

void recorder_record_test_outcome(PyRecorder& r, nb::handle test_id, nb::handle outcome, nb::handle when_phase,
                                  nb::handle duration_ms, nb::handle longrepr) {
    Value t(arg_str(test_id, "test_id")), o(arg_str(outcome, "outcome")),
        w(arg_str(when_phase, "when_phase"));
    Entry entry;
    if (!entry.entered) return;  // the interpreter exits
    Value dv = duration_value(duration_ms);
    auto l = arg_opt_str(longrepr, "longrepr");
    Value lv = l ? Value(*l) : Value();
    std::vector<wembler::LogRecord> logs;
    // Most outcomes only join the queue: done with the interpreter lock held
    // when the recorder's lock is free, as a call is (no hand-off of the lock per test phase).
    if (!r.core->try_queue_outcome(t, o, w, dv, lv, logs)) {
        zorvat::bind::gil_release release;
        logs = r.core->record_test_outcome(t, o, w, dv, lv);
    }
    emit_all(logs);
}

void recorder_close(PyRecorder& r) {
    std::vector<wembler::LogRecord> logs;
    {
        zorvat::bind::gil_release release;
        logs = r.core->close();
    }
    release_exit_flush(r);
    emit_all(logs);
    std::int64_t failures = r.core->failure_count();
    PyObject* stderr_stream = PySys_GetObject("stderr");  // the interpreter's table: no import
    if (failures != 0 && stderr_stream && stderr_stream != Py_None) {
        nb::object err = nb::borrow(stderr_stream);
        err.attr("write")(py_str(wembler::failure_summary(failures)));
        err.attr("flush")();
    }
}

// Loggers, and the handlers of interpreter exit and fork.
void init_process_handlers(nb::module_& m) {
    // What the recording looks up in the host once, looked up now: made on
    // first use, a look-up that runs Python code (an import) lets go of the
    // interpreter lock, and a second thread recording meanwhile would wait for
    // the first one's initialisation while holding the lock that one needs.
    m.attr("logger") = logger();
    urlparse();
    PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (PyDateTimeAPI) g_delta_type = PyDateTimeAPI->DeltaType;
    else PyErr_Clear();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(close_the_door));
    nb::module_::import_("os").attr("register_at_fork")(
        "before"_a = nb::cpp_function(before_fork), "after_in_parent"_a = nb::cpp_function(after_fork_in_parent),
        "after_in_child"_a = nb::cpp_function(after_fork_in_child));
}

void bind_WemblerHook(nb::module_& m) {
    nb::class_<Hook>(m, "_WemblerHook", nb::type_slots(hook_slots))
        .def_prop_ro("actor", [](const Hook& h) { return h.actor; })
        .def_prop_ro("recorder", [](const Hook& h) { return h.recorder; });
}

void bind_WemblerRecorder(nb::module_& m) {
    auto cls = nb::class_<PyRecorder>(m, "WemblerRecorder", nb::type_slots(recorder_slots));
    recorder_type_slot() = reinterpret_cast<PyTypeObject*>(cls.ptr());
    cls
        .def("__init__", recorder_init,
            "db_path"_a.none(), "session_name"_a.none(), nb::kw_only(), "role"_a.none() = nb::none(),
            "filter_prefixes"_a.none() = nb::tuple(), "allowed_hosts"_a.none() = nb::tuple(),
            "include_browser_noise"_a.none() = false, "test_id_provider"_a.none() = nb::none(),
            "commit_interval"_a.none() = 20,
            nb::sig("def __init__(self, db_path: str, session_name: str, *, role: str | None = None, "
                    "filter_prefixes: list[str] | tuple[str, ...] = (), "
                    "allowed_hosts: str | list[str] | tuple[str, ...] | set[str] = (), include_browser_noise: bool = False, "
                    "test_id_provider: collections.abc.Callable[[], str | None] | None = None, "
                    "commit_interval: int = 20) -> None"),
            "A recorder that stores the calls of a requests session, and test outcomes, in a run session.")
        .def_prop_ro("db_path", [](const PyRecorder& r) { return r.core->config().db_path; })
        .def_prop_ro("session_name", [](const PyRecorder& r) { return r.core->config().session_name; })
        .def_prop_ro("role", [](const PyRecorder& r) { return r.core->config().role; })
        .def_prop_ro("filter_prefixes", [](const PyRecorder& r) { return py_str_list(r.core->config().filter_prefixes); })
        .def_prop_ro("allowed_hosts", [](const PyRecorder& r) { return py_str_list(r.core->config().allowed_hosts); })
        .def_prop_ro("include_browser_noise", [](const PyRecorder& r) { return r.core->config().include_browser_noise; })
        .def_prop_ro("test_id_provider", [](const PyRecorder& r) { return r.test_id_provider; })
        .def_prop_ro("conn",
                     [](const PyRecorder& r) {
                         settle(r);
                         return r.core->connection();
                     })
        .def_prop_ro("session_id", [](const PyRecorder& r) { return opt_int_py(r.core->session_id()); })
        .def_prop_ro("failure_count", settled_failure_count)
        .def_prop_ro("_failure_count", settled_failure_count)
        .def_prop_ro("_exit_handler",
                     [](const PyRecorder& r) { return r.exit_flush.is_valid() ? r.exit_flush : nb::none(); })
        .def_prop_ro("_commit_interval", [](const PyRecorder& r) { return r.core->config().commit_interval; })
        .def_prop_ro("_seq", [](const PyRecorder& r) { return settled_state(r).seq; })
        .def_prop_ro("_uncommitted", [](const PyRecorder& r) { return settled_state(r).uncommitted; })
        .def_prop_ro("_current_base_url", [](const PyRecorder& r) { return settled_state(r).current_base_url; })
        .def_prop_ro("_recorded_calls", [](const PyRecorder& r) { return to_py(Value(written_state(r).recorded_calls)); })
        .def_prop_ro("_seen_host_keys",
                     seen_host_keys_py)
        .def("start",
             recorder_start)
        .def(
            "attach",
            recorder_attach,
            "session"_a.none(), nb::kw_only(), "role"_a = nb::none(),
            nb::sig("def attach(self, session: requests.Session, *, role: str | None = None) -> None"),
            "Records every response of a requests session (as `role`, when given).")
        .def(
            "_record",
            recorder_record,
            "response"_a.none(), nb::kw_only(), "actor"_a.none())
        .def(
            "record_test_outcome",
            recorder_record_test_outcome,
            nb::kw_only(), "test_id"_a.none(), "outcome"_a.none(), "when_phase"_a.none(), "duration_ms"_a = nb::none(),
            "longrepr"_a = nb::none(),
            nb::sig("def record_test_outcome(self, *, test_id: str, outcome: str, when_phase: str, "
                    "duration_ms: int | None = None, longrepr: str | None = None) -> None"),
            "Stores the outcome of one test phase.")
        .def("close", recorder_close);
    // Held for the process: a _record replaced for good must not leave its address to another object.
    own_record_slot() = PyDict_GetItemString(recorder_type()->tp_dict, "_record");
    Py_XINCREF(own_record_slot());
}

// The three module-level helpers of one response's recording.
void init_helpers(nb::module_& m) {
    m.def("_reraise", [] {
        if (std::exception_ptr e = std::exchange(t_pending, nullptr)) std::rethrow_exception(e);
    });
    reraise_slot() = m.attr("_reraise");
    m.def("_to_str_dict", [](nb::handle headers) { return dict_to_py(to_str_dict(headers)); }, "headers"_a.none());
    m.def("_coerce_request_body_text", &coerce_request_body_text, "body"_a.none());
    m.def("_safe_response_text", &safe_response_text_py, "response"_a.none(), "content_type"_a.none());
}

}  // namespace

NB_MODULE(wembler, m) {
    const auto set_up = init_module(m);
    load_host_objects();
    m.doc() = "The in-process recorder of a test run.";
    // The store's connection type is shared with this module; the host rules and
    // the field normalisation are the other modules every recording needs.
    for (const char* mod : {"zorvat.common.noctaff", "zorvat.recorder._normalize", "zorvat.recorder.db"})
        nb::module_::import_(mod);
    init_process_handlers(m);
    bind_WemblerHook(m);
    bind_WemblerRecorder(m);
    init_helpers(m);
}
