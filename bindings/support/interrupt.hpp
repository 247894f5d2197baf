// Long core work with the GIL released that still stops on Ctrl+C or a
// SIGTERM whose handler ends the program. The core only polls a cancellation
// probe (zorvat/base/cancel.hpp); nothing of the host is touched with the lock
// released, and no Python code (a signal handler may import) runs inside the
// work: the binding runs the host's handlers once the work has stopped.
#pragma once

#include <nanobind/nanobind.h>

#include "support/gil.hpp"
#include "zorvat/base/cancel.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace zorvat::bind {

namespace nb = nanobind;

// Thrown by a host callback that ran into a Python error it must pass on (the
// error is set in the calling thread).
struct Interrupted {};

namespace signal_watch {

// How many of the watched signals (SIGINT, SIGTERM, SIGHUP) with a handler of
// the host's reached the process while a call watched. Watching wraps the
// installed C handler for the duration of the calls that watch (the first
// wraps, the last unwraps unless someone installed another one meanwhile), so
// the host's own handler still sees every signal.
unsigned long count() noexcept;
void enter() noexcept;
void leave() noexcept;

// The watch of one call on the main thread (signal handlers run there only):
// its work is cancelled once a watched signal arrives.
class Watch {
public:
    Watch() noexcept : start_(count()), scope_(&probe, &start_) { enter(); }
    ~Watch() { leave(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    static bool probe(const void* start) noexcept { return count() != *static_cast<const unsigned long*>(start); }
    unsigned long start_;
    zorvat::cancel::Scope scope_;
};

}  // namespace signal_watch

// A checker for core functions that take one: zorvat::cancel::check().
inline std::function<void()> interrupt_checker() {
    return [] { zorvat::cancel::check(); };
}

// Runs `f` with the GIL released, cancellable by a signal when this is the
// main thread. Cancelled work has changed nothing; the host's handlers then
// run here, with the lock held: their exception (KeyboardInterrupt, the
// SystemExit of a handler calling sys.exit) is raised; a handler that raises
// nothing lets the work run again from its start.
template <class F>
auto run_released(F&& f) -> decltype(f()) {
    const bool watch = on_main_thread();
    for (;;) {
        try {
            zorvat::bind::gil_release release;
            std::optional<signal_watch::Watch> w;
            if (watch) w.emplace();
            return f();
        } catch (const zorvat::Cancelled&) {
        } catch (const Interrupted&) {
            throw nb::python_error();
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

}  // namespace zorvat::bind
