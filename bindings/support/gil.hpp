// The interpreter lock for every binding: release it around core work and take
// it back from core work, without ever aborting the process at exit.
//
// On CPython 3.11-3.13 a thread that takes the lock after the interpreter has
// begun to finalise is ended with pthread_exit, a forced unwind. From inside a
// binding that unwind meets nanobind's catch (...) or a noexcept destructor,
// and the C++ runtime calls std::terminate: a daemon thread inside a call at
// exit turned the program's exit status into an abort. So every binding uses
// these guards instead of nanobind's, and they take the lock back through
// restore_thread / ensure_gil, which catch that unwind right where the
// interpreter starts it, in the frame that asked for the lock, and park the
// thread there for good (zorvat/base/exit_gate.hpp): nothing of the binding is
// unwound, nothing is touched without the lock.
//
// There is no moment to choose and so no window: a thread may come back from
// a released call for as long as the interpreter runs Python code (exit
// handlers that join it, take a lock it holds, or wait for a thread pool all
// go on), and it stops exactly where taking the lock back would end it, also
// when it was already waiting for the lock as finalisation began. Nothing is
// counted, so a forked child has nothing of its parent's to wait for.
//
// Python code that a binding runs with the lock held (argparse in a command
// entry, a read of standard input) can be ended by the interpreter inside
// that code too, when it lets go of the lock and takes it back. Such code runs
// in a python_section, which catches that unwind and parks; the section holds
// its Python references in held_refs, so the frames unwound up to it drop
// none of them without the lock. (The console streams' write holds plain
// pointers only and parks in gil_acquire's destructor.)
#pragma once

#include <Python.h>

#include "zorvat/base/exit_gate.hpp"

#include <cxxabi.h>

#include <vector>

namespace zorvat::bind {

// True once the interpreter has begun to finalise (after the exit handlers).
inline bool runtime_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the interpreter lock.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // per thread since 3.12
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();  // the process's current one in 3.11
    return current && current == PyGILState_GetThisThreadState();
#endif
}

// PyEval_RestoreThread / PyGILState_Ensure, except that a thread the
// interpreter ends there (it is finalising) parks instead of unwinding.
void restore_thread(PyThreadState* state) noexcept;
PyGILState_STATE ensure_gil() noexcept;

// `module.name()` with the lock held, for Python code a command entry runs
// first (the console set-up): a thread the interpreter ends inside it parks
// in this frame, before the module objects of its caller are dropped without
// the lock (the last reference, once finalisation emptied sys.modules: a
// crash). Its errors are raised as the Python error.
// `module` is a module a binding keeps (own_module(), stdio_module()): no
// call looks a module up by name.
void call_module_function(PyObject* module, const char* name);

// Runs `work` (C-API calls with the lock held that may run Python code) so
// that a thread the interpreter ends inside it parks in this frame. `work`
// keeps its Python references in a held_refs, never in objects whose
// destructors would drop them as the unwind passes.
template <class F>
decltype(auto) python_section(F&& work) {
    try {
        return work();
    } catch (abi::__forced_unwind&) {
        exit_gate::park();
    }
}

// The new references a python_section makes, dropped by drop() with the lock
// held. The destructor drops nothing: an unwind leaks them rather than touch
// them without the lock.
class held_refs {
public:
    held_refs() = default;
    held_refs(const held_refs&) = delete;
    held_refs& operator=(const held_refs&) = delete;
    // Keeps `o` (a new reference, or null after an error) and returns it.
    PyObject* operator()(PyObject* o) {
        if (o) refs_.push_back(o);
        return o;
    }
    void drop() noexcept {
        while (!refs_.empty()) {
            Py_DECREF(refs_.back());
            refs_.pop_back();
        }
    }

private:
    std::vector<PyObject*> refs_;
};

// Whether this is the interpreter's main thread.
bool on_main_thread() noexcept;

// Releases the interpreter lock for its scope, in place of nanobind's release guard.
class gil_release {
public:
    // Runs no Python code: everything a call or its error translation needs
    // from the host was loaded with the module (support.hpp, the host layer).
    gil_release() noexcept { state_ = PyEval_SaveThread(); }
    ~gil_release() { restore_thread(state_); }
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for its scope from core work (the console
// streams, the interrupt checker, callbacks into the host); any thread.
class gil_acquire {
public:
    gil_acquire() noexcept {
        // A thread the interpreter has never seen cannot be given a thread
        // state once it finalises.
        if (!PyGILState_GetThisThreadState() && runtime_ending()) exit_gate::park();
        state_ = ensure_gil();
    }
    ~gil_acquire() {
        // Once the interpreter finalises, a thread here without the lock is
        // being unwound by it (Python code in this section let go of the lock
        // and was ended taking it back), and must not unwind further into
        // frames that would abort. It stops here.
        if (runtime_ending() && !holds_gil()) exit_gate::park();
        PyGILState_Release(state_);
    }
    gil_acquire(const gil_acquire&) = delete;
    gil_acquire& operator=(const gil_acquire&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace zorvat::bind
