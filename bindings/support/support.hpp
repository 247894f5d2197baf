// Shared glue for every binding module: error mapping, argument checks,
// Python streams for the core's output, exit statuses.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "support/gil.hpp"
#include "support/interrupt.hpp"
#include "zorvat/base/errors.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorvat::bind {

namespace nb = nanobind;

// ---- the host layer ----------------------------------------------------------
// Every host object a binding uses (the error classes, pathlib.Path, urlparse,
// the logger, ...) is looked up when its module loads, by the module's init,
// in the thread importing it with the lock held, and kept for the life of the
// process. Nothing is looked up later: an import inside a released call or an
// error translation holds the host's import locks, so a fork in that window
// leaves a child whose first call waits for ever on them, and a thread the
// interpreter ends there at exit would abort the process.

// What a module needs beyond the error classes, which every module loads.
enum HostNeed : unsigned {
    kNeedPath = 1u << 0,   // pathlib.Path for returned paths (py_path)
    kNeedStdio = 1u << 1,  // zorvat.common.stdio, for a command entry's console set-up
};

// A module's set-up under way: from init_module to the end of the NB_MODULE
// body that holds it, a signal's Python handler (KeyboardInterrupt) waits for
// the set-up to end, so no type or function is left half registered (the
// binding library aborts on a failure there). One that came before raises
// from init_module, before anything is registered.
class [[nodiscard]] ModuleSetUp {
public:
    ModuleSetUp(nb::module_& m, unsigned needs);
    ~ModuleSetUp();
    ModuleSetUp(const ModuleSetUp&) = delete;
    ModuleSetUp& operator=(const ModuleSetUp&) = delete;
};

// Call first in every NB_MODULE, keeping what it returns to the body's end
// (`const auto set_up = init_module(m);`): loads the host objects (the error
// classes, and what `needs` names) and registers the error translator of the
// core's typed errors. This support code is linked statically into each
// module, so each module has its own copy of them, loaded once.
ModuleSetUp init_module(nb::module_& m, unsigned needs = 0);

// A module's attribute (`module.name`) kept in `slot` for the life of the
// process, for a module's init (it may import): throws the Python error when it
// cannot be found. `slot` is a plain pointer, never a function-local static
// initialised by the look-up (C11, C19).
PyObject* host_object(PyObject*& slot, const char* module, const char* name);

// The module `module` itself, kept in `slot` the same way (for a module's init).
PyObject* host_module(PyObject*& slot, const char* module);

// The module that called init_module (this copy of the support code is its
// own), kept for the life of the process: a call reads the names callers may
// replace on it without looking the module up by name (C29).
PyObject* own_module();

// zorvat.common.stdio, loaded by init_module(m, kNeedStdio).
PyObject* stdio_module();

// pathlib.Path, loaded by init_module(m, kNeedPath).
PyObject* path_class();

// `fn(*args, **kwargs)` for host code a call runs with the lock held (a name a
// caller may have replaced with a Python function, a neighbour's Python
// function, pathlib): a thread the interpreter ends inside that code parks in
// this frame, so no frame of the binding above it is unwound and no object it
// holds is dropped without the lock (docs/DECISIONS.md, C32).
nb::object call_host(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle());
// The same with positional arguments.
template <class... Args>
nb::object call_host_args(nb::handle fn, Args&&... args) {
    return call_host(fn, nb::make_tuple(std::forward<Args>(args)...));
}

// A UserWarning through the host's C warning call (no import), attributed to
// the innermost Python frame, the caller's; a filter that turns it into an
// error raises it.
void warn_user(const std::string& message);

// The object a module's init put in `slot`: never imports. An empty slot is a
// binding that forgot to load it at init: RuntimeError, not a late import.
PyObject* loaded_host_object(PyObject* slot, const char* what);

// ---- argument checks -----------------------------------------------------
// The TypeError names the argument: "Argument 'path' has incorrect type
// (expected str, got int)".
[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle got);
// The same with the kind described in words ("list containing int").
[[noreturn]] void raise_arg_type(const char* name, const char* expected, const std::string& got);

std::string arg_str(nb::handle h, const char* name);
std::optional<std::string> arg_opt_str(nb::handle h, const char* name);  // None allowed
// An integer argument takes any number and truncates it (int(x)).
std::int64_t arg_int(nb::handle h, const char* name);
std::optional<std::int64_t> arg_opt_int(nb::handle h, const char* name);
// Like arg_int, but an integer beyond int64 saturates instead of raising
// OverflowError: for positions and depths, where any such value acts as
// "past every end" (or "before every start") would.
std::int64_t arg_int_saturating(nb::handle h, const char* name);
double arg_float(nb::handle h, const char* name);
bool arg_bool(nb::handle h, const char* name);  // truth value of anything
nb::list arg_list(nb::handle h, const char* name);
nb::dict arg_dict(nb::handle h, const char* name);
nb::object arg_set(nb::handle h, const char* name);  // set or frozenset
std::vector<std::string> arg_str_list(nb::handle h, const char* name);  // list of str
// A filesystem path argument: str, bytes or os.PathLike, as its file-system
// bytes (os.fsencode), so undecodable names survive; TypeError names the argument.
std::string arg_path(nb::handle h, const char* name);
// Which values of an optional path argument mean "no path".
enum class NoPath {
    Falsy,  // None, "" and every other false value
    None,   // None only: any other value must be a path
};
// The same where the value `absent` names means "no path".
std::optional<std::string> arg_opt_path(nb::handle h, const char* name, NoPath absent = NoPath::Falsy);
// Module roots: None, or any iterable but str and bytes whose items are path
// arguments ("sequence of str or None" in the TypeError).
std::optional<std::vector<std::string>> arg_module_roots(nb::handle h, const char* name = "module_roots");
// The items of a list argument that must hold dicts (with `tuple_ok`, a tuple
// too): "Argument 'calls' has incorrect type (expected list of dict, got list
// containing int)".
std::vector<nb::handle> arg_dict_items(nb::handle h, const char* name, bool tuple_ok = false);
// A str whose lone surrogates (surrogateescape'd command lines, pasted text)
// travel as their three-byte form instead of failing; py_text turns such
// text back into the same str.
std::string arg_text(nb::handle h, const char* name);
std::optional<std::string> arg_opt_text(nb::handle h, const char* name);  // None as nullopt

// Python kind name as type(x).__name__ gives it.
std::string type_name(nb::handle h);

// ---- building Python values ----------------------------------------------
nb::str py_str(std::string_view s);
nb::str py_text(std::string_view s);  // lone surrogates kept (see arg_text)
nb::object py_opt_text(const std::optional<std::string>& s);  // None when absent
nb::object py_opt_str(const std::optional<std::string>& s);  // None when absent
// A path's file-system bytes as str (os.fsdecode), and as a pathlib.Path.
nb::str py_path_str(std::string_view fs_bytes);
nb::object py_path(std::string_view fs_bytes);
// pathlib.Path(text) of a new reference `text` (null: the Python error is set).
nb::object py_path_of(PyObject* text);
// Any range of texts (std::string, std::string_view, const char*).
template <class Range>
nb::list py_str_list(const Range& items) {
    nb::list out;
    for (std::string_view s : items) out.append(py_str(s));
    return out;
}
template <class Range>
nb::tuple py_str_tuple(const Range& items) { return nb::tuple(py_str_list(items)); }
template <class Range>
nb::frozenset py_str_frozenset(const Range& items) { return nb::frozenset(py_str_list(items)); }
template <class T>
nb::frozenset py_str_frozenset(std::initializer_list<T> items) { return nb::frozenset(py_str_list(items)); }
// The host's own compiled pattern (re.compile) of a pattern the core also uses,
// for module constants.
nb::object py_pattern(std::string_view pattern, bool ignore_case = false);
// A collections.namedtuple class of `m` (record types callers unpack by
// position), set as the module attribute `name`.
nb::object make_namedtuple(nb::module_& m, const char* name, std::initializer_list<const char*> fields);

// ---- exit statuses -------------------------------------------------------
[[noreturn]] void raise_system_exit(int code);

// The program name a command's messages start with, as argparse takes it: the
// last part of sys.argv[0] ("zorvat analyze deps" under the dispatcher,
// "zorvat-deps" as a console script).
std::string command_prog();
// Ends a command with its own error: "<prog>: error: <message>" as one line on
// sys.stderr (standard output flushed first), then SystemExit(e.status).
[[noreturn]] void raise_command_error(const zorvat::CommandError& e);

// Runs a command entry's body; a CommandError it raises ends the command in
// the one error form of every command (docs/DECISIONS.md, C20).
template <class F>
decltype(auto) with_command_errors(F&& body) {
    using Result = decltype(body());
    zorvat::cancel::forget_committed();
    try {
        return body();
    } catch (const zorvat::CommandError& e) {
        raise_command_error(e);
    } catch (nb::python_error& e) {
        // A Ctrl+C once the command's outputs are in place (a summary line
        // cut short, host code after the write) does not undo them: the
        // command ends as done (C60). Any other error passes on.
        if (!zorvat::cancel::committed() || !e.matches(PyExc_KeyboardInterrupt)) throw;
        e.restore();
        PyErr_Clear();
        outputs_in_place();
        if constexpr (std::is_void_v<Result>) return;
        else return Result{};
    }
}

// Runs a command's core without the GIL (the console streams take it
// themselves) and ends the entry with the status it returns: SystemExit for a
// non-zero one. A CommandError ends it as with_command_errors says. `after`
// runs first, with the lock held (host work the core asked for, such as
// opening a browser).
template <class F, class After>
void run_command_core(F&& core, After&& after) {
    // Cancellable by Ctrl+C: the handlers' exception is raised once the core
    // stopped; a core that completed ends the command with its status (C36).
    const int status = with_command_errors([&] { return run_command_released(core); });
    after();
    if (status != 0) raise_system_exit(status);
}

template <class F>
void run_command_core(F&& core) {
    run_command_core(std::forward<F>(core), [] {});
}

// ---- console streams -----------------------------------------------------
// A streambuf that forwards to sys.stdout / sys.stderr (looked up at each
// flush, so pytest capture and reassigned streams work) and flushes the Python
// stream too. It takes the GIL itself, so the core may write with the GIL released.
class PyStreamBuf : public std::streambuf {
public:
    explicit PyStreamBuf(const char* attr) : attr_(attr) {}
    ~PyStreamBuf() override;
protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
private:
    const char* attr_;
    std::string buf_;
};

class PyOStream : public std::ostream {
public:
    explicit PyOStream(const char* attr) : std::ostream(nullptr), buf_(attr) { rdbuf(&buf_); }
    ~PyOStream() override { flush(); }
private:
    PyStreamBuf buf_;
};

// One line of sys.stdin without its line end; nullopt at end of input.
std::optional<std::string> read_stdin_line();
// A line reader for core functions that prompt (GIL taken inside).
std::function<std::optional<std::string>()> stdin_line_reader();

}  // namespace zorvat::bind
