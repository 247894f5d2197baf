// The interpreter lock for every binding: release it around core work and take
// it back from core work, without ever aborting the process at exit.
//
// On CPython 3.11-3.13 a thread that takes the lock after the interpreter has
// begun to end is ended with pthread_exit, a forced unwind. From inside a
// binding that unwind meets nanobind's catch (...) or a noexcept destructor,
// and the C++ runtime calls std::terminate: a daemon thread inside a call at
// exit turned the program's exit status into an abort. So every binding uses
// these guards instead of nanobind's, and they go through the process-wide
// exit gate (zorvat/base/exit_gate.hpp), which an atexit handler closes while
// taking the lock is still safe (atexit handlers run after the non-daemon
// threads are joined and before the runtime is marked as ending):
// - a thread leaving a released section after the gate closed parks for ever
//   instead of touching the lock (the process is ending; it would be ended
//   anyway);
// - a call started after the gate closed keeps the lock throughout;
// - the handler waits for threads already taking the lock, so none is caught
//   half-way;
// - a thread that the interpreter still ends while it runs Python code inside
//   a call (the console streams' write, argparse in a command entry) stops
//   where the unwind meets a gil_acquire or nanobind's dispatcher (see
//   translate in support.cpp) instead of aborting. The frames unwound before
//   that point still drop their Python references without the lock, so Python
//   code run by a binding outside a gil_acquire (a command entry's argparse)
//   is not fully safe at exit; the gate cannot see such a call.
#pragma once

#include <Python.h>

#include "zorvat/base/exit_gate.hpp"

namespace zorvat::bind {

// True once the interpreter has begun to end (set after the atexit handlers).
inline bool runtime_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Releases the interpreter lock for its scope, in place of nanobind's release guard.
class gil_release {
public:
    gil_release() noexcept {
        // Read with the lock held, and the gate closes with the lock held, so
        // this sees a settled gate.
        if (exit_gate::closed()) {
            exit_gate::keep_lock_begin();
            return;
        }
        state_ = PyEval_SaveThread();
    }
    ~gil_release() {
        if (!state_) {
            exit_gate::keep_lock_end();
            return;
        }
        if (!exit_gate::enter()) exit_gate::park();
        PyEval_RestoreThread(state_);
        exit_gate::entered();
    }
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// Takes the interpreter lock for its scope from core work (the console
// streams, the interrupt checker, callbacks into the host); any thread.
class gil_acquire {
public:
    gil_acquire() noexcept {
        if (!exit_gate::enter()) {
            // A thread that holds the lock (a call that started after the gate
            // closed, the thread ending the process, a call from code that
            // never let go of it) takes it again without blocking; a thread
            // without it parks. Never park holding it: the process could not end.
            if (!exit_gate::keeps_lock() && !exit_gate::closed_by_this_thread() && !PyGILState_Check())
                exit_gate::park();
            state_ = PyGILState_Ensure();
            return;
        }
        state_ = PyGILState_Ensure();
        exit_gate::entered();
    }
    ~gil_acquire() {
        // Once the runtime is ending, only the thread that ends it can hold the
        // lock; any other thread here is being unwound by the interpreter
        // (pthread_exit after Python code in this section let go of the lock),
        // holds no lock, and must not unwind further into frames that would
        // abort. It stops here.
        if (exit_gate::closed() && !exit_gate::closed_by_this_thread() && runtime_ending()) exit_gate::park();
        PyGILState_Release(state_);
    }
    gil_acquire(const gil_acquire&) = delete;
    gil_acquire& operator=(const gil_acquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Called by init_module: the first module loaded in the process registers the
// atexit handler that closes the gate, and resets the gate in forked children.
void install_exit_gate();

}  // namespace zorvat::bind
