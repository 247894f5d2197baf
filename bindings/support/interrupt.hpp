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

// Which signals cancel a call's work: every one with a Python handler (the
// host installs one C handler for them all), or only those a user stops a
// program with (SIGINT, SIGTERM, SIGHUP), for a call run again after handlers
// that raised nothing (a timer's handler would otherwise never let it end).
enum class Set { Python, Stop };

// Finds the host's C handler (SIGINT's); for the first module's init.
void load() noexcept;

// How many signals of `set` reached the process while a call watched.
// Watching wraps the installed C handler of each signal with a Python handler
// for the duration of the calls that watch (the first wraps, the last unwraps
// unless someone installed another one meanwhile); the host's own handler
// still sees every signal.
unsigned long count(Set set) noexcept;
void enter() noexcept;
void leave() noexcept;

// The watch of one call on the main thread (signal handlers run there only):
// its work is cancelled once a signal of `set` arrives.
class Watch {
public:
    explicit Watch(Set set) noexcept : start_{set, count(set)}, scope_(&probe, &start_) { enter(); }
    ~Watch() { leave(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    struct Start {
        Set set;
        unsigned long count;
    };
    static bool probe(const void* start) noexcept {
        const auto* s = static_cast<const Start*>(start);
        return count(s->set) != s->count;
    }
    Start start_;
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
    signal_watch::Set set = signal_watch::Set::Python;
    for (;;) {
        try {
            zorvat::bind::gil_release release;
            std::optional<signal_watch::Watch> w;
            if (watch) w.emplace(set);
            return f();
        } catch (const zorvat::Cancelled&) {
        } catch (const Interrupted&) {
            throw nb::python_error();
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        set = signal_watch::Set::Stop;
    }
}

}  // namespace zorvat::bind
