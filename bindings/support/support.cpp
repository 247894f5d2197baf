#include "support/support.hpp"
#include "support/gil.hpp"

#include "zorvat/after_fork.hpp"
#include "zorvat/base/library_locks.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/exit_gate.hpp"
#include "zorvat/base/fs.hpp"

#include <cxxabi.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

namespace zorvat::bind {

namespace {

// The Python classes of the core's error kinds that have no built-in twin,
// loaded with the module (init_module); plain pointers (C11, C19).
PyObject* g_yaml_error = nullptr;
PyObject* g_store_error = nullptr;

// One of them, or `fallback` if the module could not load them. Never imports:
// the translation runs inside nanobind's catch handler.
PyObject* error_kind(PyObject* slot, PyObject* fallback) { return slot ? slot : fallback; }

#if PY_VERSION_HEX >= 0x030D0000
// The main thread's identity, read when the first module loads.
unsigned long g_main_ident = 0;
#endif

void set_error(PyObject* kind, const char* msg) { PyErr_SetString(kind, msg); }

// The error with its source file as the exception's `filename`, for the
// one-line error of command entries.
void set_error(PyObject* kind, const zorvat::Error& e) {
    if (!e.source_file) return set_error(kind, e.what());
    nb::object exc = nb::handle(kind)(nb::str(e.what()));
    exc.attr("filename") = nb::str(e.source_file->c_str(), e.source_file->size());
    PyErr_SetObject(kind, exc.ptr());
}

void translate(const std::exception_ptr& p, void*) {
    // No C++ exception: the interpreter is ending a daemon thread (pthread_exit,
    // a forced unwind) that took the lock after the runtime began to end,
    // while Python code ran inside one of our calls. nanobind's dispatcher has
    // caught it and cannot pass it on (rethrowing an empty pointer crashes,
    // swallowing it aborts); the process is ending, so the thread stops here.
    if (!p) exit_gate::park();
    try {
        std::rethrow_exception(p);
    } catch (const zorvat::TypeError& e) {
        set_error(PyExc_TypeError, e);
    } catch (const zorvat::UnicodeDecodeError& e) {
        // The host's own exception, so `except UnicodeDecodeError` and its fields work.
        PyObject* exc = PyUnicodeDecodeError_Create(e.encoding.c_str(), e.object.data(),
                                                    static_cast<Py_ssize_t>(e.object.size()),
                                                    static_cast<Py_ssize_t>(e.start), static_cast<Py_ssize_t>(e.end),
                                                    e.reason.c_str());
        if (!exc) return;
        if (e.source_file)
            PyObject_SetAttrString(exc, "filename", nb::str(e.source_file->c_str(), e.source_file->size()).ptr());
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
        Py_DECREF(exc);
    } catch (const zorvat::ValueError& e) {
        set_error(PyExc_ValueError, e);
    } catch (const zorvat::IndexError& e) {
        set_error(PyExc_IndexError, e);
    } catch (const zorvat::OverflowError& e) {
        set_error(PyExc_OverflowError, e);
    } catch (const zorvat::KeyError& e) {
        nb::str key(e.what());
        PyErr_SetObject(PyExc_KeyError, key.ptr());
    } catch (const zorvat::RuntimeError& e) {
        set_error(PyExc_RuntimeError, e);
    } catch (const zorvat::YamlError& e) {
        set_error(error_kind(g_yaml_error, PyExc_ValueError), e);
    } catch (const zorvat::StoreError& e) {
        PyObject* cls = error_kind(g_store_error, PyExc_RuntimeError);
        if (!e.filename) {
            set_error(cls, e.what());
        } else {
            // The database file rides along for the one-line error of command entries.
            nb::object exc = nb::handle(cls)(nb::str(e.what()));
            exc.attr("filename") = nb::str(e.filename->c_str(), e.filename->size());
            PyErr_SetObject(cls, exc.ptr());
        }
    } catch (const zorvat::OSError& e) {
        nb::object args = nb::make_tuple(e.errnum, e.strerror);
        if (e.filename) args = nb::make_tuple(e.errnum, e.strerror, *e.filename);
        PyErr_SetObject(PyExc_OSError, args.ptr());
    } catch (const zorvat::ExitStatus& e) {
        nb::int_ code(e.code);
        PyErr_SetObject(PyExc_SystemExit, code.ptr());
    } catch (const zorvat::Cancelled&) {
        // Only work that run_released watches is cancelled, and it catches
        // this; should one escape, it ends the call as an interrupt. The
        // handlers are not run here: no Python code runs in a translation.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

PyObject* host_object(PyObject*& slot, const char* module, const char* name) {
    if (slot) return slot;
    PyObject* found = python_section([&]() -> PyObject* {
        PyObject* mod = PyImport_ImportModule(module);
        if (!mod) return nullptr;
        PyObject* attr = PyObject_GetAttrString(mod, name);
        Py_DECREF(mod);
        return attr;
    });
    if (!found) throw nb::python_error();
    slot = found;  // kept for the life of the process
    return slot;
}

PyObject* host_module(PyObject*& slot, const char* module) {
    if (slot) return slot;
    // An import runs Python code: a thread ended there (a neighbour loaded on
    // first use, at exit) parks in the section.
    PyObject* mod = python_section([&] { return PyImport_ImportModule(module); });
    if (!mod) throw nb::python_error();
    slot = mod;  // kept for the life of the process
    return slot;
}

PyObject* loaded_host_object(PyObject* slot, const char* what) {
    if (!slot) throw zorvat::RuntimeError(std::string(what) + " was not loaded with this module");
    return slot;
}

bool on_main_thread() noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread() != 0;
#else
    return PyThread_get_thread_ident() == g_main_ident;
#endif
}

namespace {
PyObject* g_path_class = nullptr;  // pathlib.Path, for modules that return paths
PyObject* g_own_module = nullptr;  // the module of this copy of the support code
PyObject* g_stdio_module = nullptr;  // zorvat.common.stdio, for command entries
PyObject* g_program_module = nullptr;  // zorvat._program, told when outputs are in place

// The main thread's identity, for the interpreters that give no C call for it.
void load_main_ident() {
#if PY_VERSION_HEX >= 0x030D0000
    if (g_main_ident) return;
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    g_main_ident = nb::cast<unsigned long>(main.attr("ident"));
#endif
}
}  // namespace

namespace {
// Up to two seconds for the console writes under way to end (a write to a pipe
// nobody reads never ends), letting go of the interpreter lock they need.
void wait_for_stream_writes() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (exit_gate::stream_writes_under_way() && std::chrono::steady_clock::now() < deadline) {
        zorvat::bind::gil_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The program is ending: writes of other threads stop, and those under way
// end before the host's last flush of its streams.
void end_stream_writes() {
    exit_gate::mark_streams_ending();
    wait_for_stream_writes();
}

// os.fork's hooks: the child never starts with a standard stream's lock held
// by a thread of the parent (its last flush would abort it, C70).
void before_fork() {
    exit_gate::mark_fork_coming();
    wait_for_stream_writes();
}

void set_up_module(nb::module_& m, unsigned needs) {
    // Each module carries its own copy of this library, so each loads and registers once.
    static bool done = false;
    if (!done) {
        // The error classes' module is cheap (zorvat/_errors.py): every module
        // loads it, so no thread ever imports it inside a call or a translation.
        host_object(g_yaml_error, "zorvat._errors", "YamlError");
        host_object(g_store_error, "zorvat._errors", "StoreError");
        // Loaded with the package (its first lines): told when outputs are in place (C60).
        host_module(g_program_module, "zorvat._program");
        load_main_ident();
        signal_watch::load();
        done = true;
        nb::register_exception_translator(translate);
        // A forked child starts the core's process-wide locks and caches afresh
        // (a parent thread may have held one at the fork). One hook per process:
        // the core says which module's load registers it.
        // No lock of a library the core uses is held across a fork (C58).
        zorvat::install_fork_handlers();
        if (zorvat::first_fork_hook()) {
            nb::dict kw;
            kw["before"] = nb::cpp_function(before_fork);
            kw["after_in_parent"] = nb::cpp_function([] { exit_gate::mark_fork_done(); });
            kw["after_in_child"] = nb::cpp_function([] { zorvat::reset_after_fork(); });
            nb::module_::import_("os").attr("register_at_fork")(**kw);
        }
        // A copy a thread is writing as the program ends (a report beside
        // sys.exit) goes with the process: removed once the interpreter is
        // finalised, when no code of the host runs any more. Once per process.
        if (fs::claim_own_temps_removal()) Py_AtExit(fs::remove_own_temps);
        // The console streams at the program's end (exit_gate): registered
        // with the first module's load, so it runs after the exit handlers
        // registered later, which may still write. Once per process.
        if (exit_gate::first_stream_end_hook())
            nb::module_::import_("atexit").attr("register")(nb::cpp_function(end_stream_writes));
#ifdef NDEBUG
        // Objects still held at interpreter exit (a recorder in a script's globals,
        // a hook inside a client session's reference cycle) are not leaks worth a
        // warning to the user; debug builds keep the check.
        nb::set_leak_warnings(false);
#endif
    }
    if (!g_own_module) {
        g_own_module = m.ptr();
        Py_INCREF(g_own_module);  // kept for the life of the process (C32)
    }
    if (needs & kNeedPath) host_object(g_path_class, "pathlib", "Path");
    if (needs & kNeedStdio) host_module(g_stdio_module, "zorvat.common.stdio");
}
}  // namespace

ModuleSetUp::ModuleSetUp(nb::module_& m, unsigned needs) {
    // The host's C handler is learnt before the hold wraps it.
    signal_watch::load();
    signal_watch::hold_begin();
    try {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        set_up_module(m, needs);
    } catch (...) {
        signal_watch::hold_end();
        throw;
    }
}

ModuleSetUp::~ModuleSetUp() { signal_watch::hold_end(); }

ModuleSetUp init_module(nb::module_& m, unsigned needs) { return ModuleSetUp(m, needs); }

PyObject* own_module() { return loaded_host_object(g_own_module, "the module itself"); }

void outputs_in_place() noexcept {
    if (!g_program_module) return;
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    if (PyObject_SetAttrString(g_program_module, "outputs_in_place", Py_True) != 0) PyErr_Clear();
    PyErr_Restore(et, ev, tb);
}

PyObject* stdio_module() { return loaded_host_object(g_stdio_module, "zorvat.common.stdio"); }

PyObject* path_class() { return loaded_host_object(g_path_class, "pathlib.Path"); }

// ---- the interpreter lock ------------------------------------------------------

// The interpreter ends a thread that takes the lock while it finalises with
// pthread_exit, a forced unwind that starts inside PyEval_RestoreThread. It is
// caught in this frame, before any frame of the binding is unwound, and the
// thread parks: it holds nothing (the interpreter let go of the lock first).
void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        exit_gate::park();
    }
}

PyGILState_STATE ensure_gil() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        exit_gate::park();
    }
}

void call_module_function(PyObject* module, const char* name) {
    // Plain references, dropped only on the way out that keeps the lock.
    PyObject* f = nullptr;
    PyObject* result = nullptr;
    try {
        f = module ? PyObject_GetAttrString(module, name) : nullptr;
        if (!module) PyErr_SetString(PyExc_RuntimeError, "the module was not loaded with this binding");
        if (f) result = PyObject_CallNoArgs(f);
    } catch (abi::__forced_unwind&) {
        exit_gate::park();
    }
    Py_XDECREF(f);
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

nb::object call_host(nb::handle fn, nb::handle args, nb::handle kwargs) {
    // The result is a plain pointer until the section is left: an unwind
    // parks in the section and drops nothing.
    PyObject* result = python_section([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void warn_user(const std::string& message) {
    // The host's C call: the warnings module is used only when the program
    // loaded it (its filters, pytest's capture), never imported here. A
    // showwarning written in Python may let go of the lock: a section.
    const int failed = python_section([&] { return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1); });
    if (failed) throw nb::python_error();
}

std::string type_name(nb::handle h) {
    return nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(h.ptr())).attr("__name__"));
}

void raise_arg_type(const char* name, const char* expected, nb::handle got) {
    raise_arg_type(name, expected, bind::type_name(got));
}

void raise_arg_type(const char* name, const char* expected, const std::string& got) {
    throw nb::type_error(zorvat::arg_type_error(name, expected, got).what());
}

std::string arg_str(nb::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr())) raise_arg_type(name, "str", h);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t)size);
}

std::optional<std::string> arg_opt_str(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return arg_str(h, name);
}

std::int64_t arg_int(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            throw nb::python_error();
        }
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            throw nb::python_error();
        }
        if (std::isinf(d)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            throw nb::python_error();
        }
    }
    if (!PyNumber_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) raise_arg_type(name, "int", h);
    nb::object as_int = nb::steal(PyNumber_Long(o));
    if (!as_int.is_valid()) throw nb::python_error();
    return arg_int(as_int, name);
}

std::optional<std::int64_t> arg_opt_int(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return arg_int(h, name);
}

std::int64_t arg_int_saturating(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    nb::object as_int;
    if (PyLong_Check(o)) as_int = nb::borrow(h);
    else if (PyFloat_Check(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) as_int = nb::steal(PyNumber_Long(o));
    else return arg_int(h, name);  // other kinds, NaN and infinities keep their errors
    if (!as_int.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double arg_float(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyNumber_Check(o) || PyUnicode_Check(o)) raise_arg_type(name, "float", h);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

bool arg_bool(nb::handle h, const char*) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::list arg_list(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr())) raise_arg_type(name, "list", h);
    return nb::borrow<nb::list>(h);
}

nb::dict arg_dict(nb::handle h, const char* name) {
    if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
    return nb::borrow<nb::dict>(h);
}

nb::object arg_set(nb::handle h, const char* name) {
    if (!PyAnySet_Check(h.ptr())) raise_arg_type(name, "set", h);
    return nb::borrow(h);
}

std::vector<std::string> arg_str_list(nb::handle h, const char* name) {
    nb::list l = arg_list(h, name);
    std::vector<std::string> out;
    out.reserve(nb::len(l));
    for (nb::handle item : l) out.push_back(arg_str(item, name));
    return out;
}

std::string arg_path(nb::handle h, const char* name) {
    nb::object p = nb::steal(PyOS_FSPath(h.ptr()));
    if (!p.is_valid()) {
        // Only a TypeError says the value is no path; anything else raised by
        // its __fspath__ (a Ctrl+C's KeyboardInterrupt, a handler's
        // SystemExit, its own failure) is passed on as itself (C62).
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_arg_type(name, "str, bytes or os.PathLike object", h);
    }
    if (PyUnicode_Check(p.ptr())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(p.ptr(), &size)) return std::string(data, (size_t)size);
        PyErr_Clear();  // lone surrogates: the name's own bytes
        p = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
        if (!p.is_valid()) throw nb::python_error();
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(p.ptr(), &data, &size) != 0) throw nb::python_error();
    return std::string(data, (size_t)size);
}

std::optional<std::string> arg_opt_path(nb::handle h, const char* name, NoPath absent) {
    if (h.is_none()) return std::nullopt;
    if (absent == NoPath::Falsy) {
        const int truth = PyObject_IsTrue(h.ptr());
        if (truth < 0) throw nb::python_error();
        if (!truth) return std::nullopt;
    }
    return arg_path(h, name);
}

std::optional<std::vector<std::string>> arg_module_roots(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    // A str or bytes is iterable too, but one root given bare is a mistake.
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !nb::isinstance<nb::iterable>(h))
        raise_arg_type(name, "sequence of str or None", h);
    std::vector<std::string> out;
    for (nb::handle e : nb::borrow<nb::iterable>(h)) out.push_back(arg_path(e, name));
    return out;
}

std::vector<nb::handle> arg_dict_items(nb::handle h, const char* name, bool tuple_ok) {
    if (!PyList_Check(h.ptr()) && !(tuple_ok && PyTuple_Check(h.ptr()))) raise_arg_type(name, "list", h);
    std::vector<nb::handle> items;
    items.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(h.ptr())));
    for (nb::handle item : nb::borrow<nb::sequence>(h)) {
        if (!PyDict_Check(item.ptr())) raise_arg_type(name, "list of dict", "list containing " + bind::type_name(item));
        items.push_back(item);
    }
    return items;
}

nb::str py_path_str(std::string_view fs_bytes) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(fs_bytes.data(), (Py_ssize_t)fs_bytes.size());
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::object py_path_of(PyObject* text) {
    held_refs refs;
    refs(text);
    PyObject* path_cls = g_path_class;
    if (!path_cls) {
        refs.drop();
        loaded_host_object(path_cls, "pathlib.Path");
    }
    // Path's constructor is Python code: a thread the interpreter ends inside
    // it parks here, and no destructor of an object unwound on the way drops a
    // reference without the lock (the last one, once finalisation emptied
    // sys.modules: a crash).
    PyObject* path = python_section([&]() -> PyObject* {
        if (!text) return nullptr;
        return PyObject_CallOneArg(path_cls, text);
    });
    refs.drop();
    if (!path) throw nb::python_error();
    return nb::steal(path);
}

nb::object py_path(std::string_view fs_bytes) {
    return py_path_of(PyUnicode_DecodeFSDefaultAndSize(fs_bytes.data(), (Py_ssize_t)fs_bytes.size()));
}

std::string arg_text(nb::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr())) raise_arg_type(name, "str", h);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size)) return std::string(data, (size_t)size);
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::str py_text(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::object py_opt_text(const std::optional<std::string>& s) {
    if (!s) return nb::none();
    return py_text(*s);
}

std::optional<std::string> arg_opt_text(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return arg_text(h, name);
}

nb::object py_opt_str(const std::optional<std::string>& s) {
    if (!s) return nb::none();
    return py_str(*s);
}

nb::object py_pattern(std::string_view pattern, bool ignore_case) {
    nb::module_ re = nb::module_::import_("re");
    return ignore_case ? re.attr("compile")(py_str(pattern), re.attr("IGNORECASE")) : re.attr("compile")(py_str(pattern));
}

nb::object make_namedtuple(nb::module_& m, const char* name, std::initializer_list<const char*> fields) {
    nb::list names;
    for (const char* f : fields) names.append(nb::str(f));
    nb::object cls = nb::module_::import_("collections").attr("namedtuple")(name, names, nb::arg("module") = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

void raise_system_exit(int code) {
    nb::int_ c(code);
    PyErr_SetObject(PyExc_SystemExit, c.ptr());
    throw nb::python_error();
}

std::string command_prog() {
    // Borrowed references and no Python code: nothing here lets go of the lock.
    PyObject* argv = PySys_GetObject("argv");
    if (argv && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0) {
        PyObject* first = PyList_GET_ITEM(argv, 0);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_Check(first) ? PyUnicode_AsUTF8AndSize(first, &size) : nullptr;
        if (data) {
            std::string prog(data, static_cast<std::size_t>(size));
#ifdef _WIN32
            const std::size_t cut = prog.find_last_of("/\\");
#else
            const std::size_t cut = prog.rfind('/');
#endif
            if (cut != std::string::npos) prog.erase(0, cut + 1);
            return prog;
        }
        PyErr_Clear();
    }
    return "zorvat";
}

void raise_command_error(const zorvat::CommandError& e) {
    const std::string line = command_prog() + ": error: " + e.what() + "\n";
    {
        PyOStream out("stdout");
        out.flush();
        PyOStream err("stderr");
        err << line;
    }
    raise_system_exit(e.status);
}

// ---- streams ---------------------------------------------------------------

namespace {
// Whether `stream` takes a write now without waiting: false for a pipe or
// socket that is full; true where that cannot be asked (no descriptor). With
// the lock held; leaves no error set.
bool takes_output_now(PyObject* stream) {
#ifndef _WIN32
    PyObject* fd_obj = PyObject_CallMethod(stream, "fileno", nullptr);
    if (!fd_obj) {
        PyErr_Clear();
        return true;
    }
    const long fd = PyLong_AsLong(fd_obj);
    Py_DECREF(fd_obj);
    if (fd < 0) {
        PyErr_Clear();
        return true;
    }
    struct pollfd p {static_cast<int>(fd), POLLOUT, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & POLLOUT);
#else
    (void)stream;
    return true;
#endif
}
}  // namespace

PyStreamBuf::~PyStreamBuf() {
    if (!buf_.empty()) sync();
}

PyStreamBuf::int_type PyStreamBuf::overflow(int_type ch) {
    if (ch != traits_type::eof()) buf_.push_back(static_cast<char>(ch));
    return traits_type::not_eof(ch);
}

std::streamsize PyStreamBuf::xsputn(const char* s, std::streamsize n) {
    buf_.append(s, static_cast<size_t>(n));
    return n;
}

int PyStreamBuf::sync() {
    if (buf_.empty()) return 0;
    const bool stopping = signal_watch::deferring() && (signal_watch::has_deferred() ||
                                                         (std::uncaught_exceptions() > 0 && zorvat::cancel::requested()));
    zorvat::bind::gil_acquire gil;
    int rc = 0;
    // Keep an error that is already being raised (e.g. SystemExit) intact.
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    // A thread's write as the program ends goes no further (exit_gate): the
    // host would end it inside the stream's lock. While another thread forks,
    // it waits for the fork, letting go of the interpreter lock meanwhile.
    exit_gate::WriteTurn turn;
    while ((turn = exit_gate::begin_stream_write()) == exit_gate::WriteTurn::wait) {
        zorvat::bind::gil_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (turn == exit_gate::WriteTurn::drop) {
        PyErr_Restore(et, ev, tb);
        buf_.clear();
        return 0;
    }
    struct WriteEnd {
        ~WriteEnd() { exit_gate::end_stream_write(); }
    } write_end;
    PyObject* stream = PySys_GetObject(attr_);  // borrowed
    if (stopping && stream && stream != Py_None && !takes_output_now(stream)) {
        // Work being stopped (a write that ran into a handler's exception,
        // or work unwinding on a signal) drops what a full pipe would hold.
        PyErr_Restore(et, ev, tb);
        buf_.clear();
        signal_watch::note_output_lost();
        return -1;
    }
    for (int attempt = 0; stream && stream != Py_None && attempt < 2; ++attempt) {
        rc = 0;
        PyObject* text = PyUnicode_DecodeUTF8(buf_.data(), (Py_ssize_t)buf_.size(), "replace");
        if (text) {
            PyObject* r = PyObject_CallMethod(stream, "write", "O", text);
            Py_DECREF(text);
            if (r) Py_DECREF(r); else rc = -1;
            // A C++ flush means the text must reach the console now, so output on
            // stdout and stderr keeps its order when both go to one pipe.
            if (rc == 0) {
                r = PyObject_CallMethod(stream, "flush", nullptr);
                if (r) Py_DECREF(r); else rc = -1;
            }
            // A signal that cut a write short can leave the host's write
            // returning as if all was written: its handler runs now, and a
            // full pipe means the rest was lost (C36).
            if (rc == 0 && signal_watch::deferring() && PyErr_CheckSignals() != 0) {
                signal_watch::defer_host_error();
                if (!takes_output_now(stream)) signal_watch::note_output_lost();
                break;
            }
        } else {
            rc = -1;
        }
        if (rc != 0) {
            // Output is best effort, but a reader that went away is remembered
            // on the stream, so the command's dispatcher can end quietly with
            // the status CPython gives a closed pipe.
            const bool closed_pipe = PyErr_ExceptionMatches(PyExc_BrokenPipeError);
            if (signal_watch::deferring() && !PyErr_ExceptionMatches(PyExc_Exception)) {
                // A signal handler's exception, run by the write (its EINTR on
                // a full pipe nobody reads, or a Python-level stream): it
                // stops the work and is raised once the work stopped, not lost
                // here (C36). The text is written again where the stream takes
                // it now: the handler has run.
                signal_watch::defer_host_error();
                if (attempt == 0 && takes_output_now(stream)) continue;
                signal_watch::note_output_lost();
            }
            PyErr_Clear();
            if (closed_pipe && PyObject_SetAttrString(stream, "_zorvat_closed_pipe", Py_True) != 0) PyErr_Clear();
        }
        break;
    }
    PyErr_Restore(et, ev, tb);
    buf_.clear();
    return rc;
}

std::optional<std::string> read_stdin_line() {
    zorvat::bind::gil_acquire gil;
    // readline lets go of the lock: a section, so a thread ended there at exit parks.
    held_refs refs;
    std::string s;
    enum { line, end, python_error, cast_error } got = python_section([&] {
        // sys.stdin read from the interpreter's own table: no import.
        PyObject* in = PySys_GetObject("stdin");  // borrowed
        Py_XINCREF(in);
        refs(in);
        if (!in) {
            PyErr_SetString(PyExc_RuntimeError, "lost sys.stdin");
            return python_error;
        }
        if (in == Py_None) return end;
        PyObject* read = refs(PyObject_CallMethod(in, "readline", nullptr));
        PyObject* text = read ? refs(PyObject_Str(read)) : nullptr;
        if (!text) return python_error;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (!data) {
            PyErr_Clear();
            return cast_error;
        }
        s.assign(data, static_cast<std::size_t>(size));
        return s.empty() ? end : line;
    });
    refs.drop();
    if (got == python_error) throw nb::python_error();
    if (got == cast_error) throw nb::cast_error();
    if (got == end) return std::nullopt;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

std::function<std::optional<std::string>()> stdin_line_reader() {
    return [] { return read_stdin_line(); };
}

}  // namespace zorvat::bind
