// Long core work with the GIL released that still reacts to Ctrl+C: the core
// calls a checker now and then, which looks at the host's pending signals.
#pragma once

#include <nanobind/nanobind.h>

#include "support/gil.hpp"

#include <functional>
#include <utility>

namespace zorvat::bind {

namespace nb = nanobind;

// Thrown by the checker when a signal handler raised (KeyboardInterrupt); the
// Python error is already set in the calling thread.
struct Interrupted {};

// A checker for core code running with the GIL released, in the thread that
// released it: takes the GIL briefly and runs the host's signal handlers.
inline std::function<void()> interrupt_checker() {
    return [] {
        zorvat::bind::gil_acquire gil;
        if (PyErr_CheckSignals() != 0) throw Interrupted{};
    };
}

// Runs `f` with the GIL released; an interruption comes back as the Python error.
template <class F>
auto run_released(F&& f) -> decltype(f()) {
    try {
        zorvat::bind::gil_release release;
        return std::forward<F>(f)();
    } catch (const Interrupted&) {
        throw nb::python_error();
    }
}

}  // namespace zorvat::bind
