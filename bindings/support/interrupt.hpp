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
#include <type_traits>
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

// A host error a console write ran into while core work was watched (the
// exception of a signal handler run by the write's EINTR: the write of a full
// pipe is where such work waits): the work is cancelled as by the signal, the
// rest of its output is dropped, and the error is raised once the work has
// stopped. With the lock held.
void defer_host_error() noexcept;
// Whether this thread has such an error, and it raised (the lock held): the
// error is set and true is returned.
bool restore_deferred() noexcept;
// Whether a watch of this thread would take a write's host error (see above),
// and whether it has taken one (the work's further output is then dropped).
bool deferring() noexcept;
bool has_deferred() noexcept;
// Output of watched work that such an error cost (dropped, not written
// again), and whether there was some since the last ask (which forgets it).
void note_output_lost() noexcept;
bool take_output_lost() noexcept;

// A native module's set-up registers its types and functions with the binding
// library, which takes a failure there for a broken program and aborts: the
// Python handlers of signals that arrive meanwhile (KeyboardInterrupt) must
// not run inside it. Between hold_begin and the last hold_end the wrapped C
// handler counts such a signal and keeps it; the last hold_end hands what was
// kept to the host's handler, whose Python handler then runs at the next step
// of Python code, after the set-up. Holds nest, in every thread.
void hold_begin() noexcept;
void hold_end() noexcept;

// The watch of one call on the main thread (signal handlers run there only):
// its work is cancelled once a signal of `set` arrives. The handlers are
// wrapped before the count is taken, so no signal falls between the two.
class Watch {
public:
    explicit Watch(Set set) noexcept : start_{set, 0}, scope_(&probe, &start_) {
        enter();
        start_.count = count(set);
    }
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

// For a command whose work completed (its files written, its lines printed):
// a signal that came after the work's last check is spent now and a
// KeyboardInterrupt of it dropped, as is one a console write ran into, so the
// command ends as its work did and never says "interrupted" after it wrote.
// Another handler's exception (the SystemExit of a SIGTERM handler) is raised.
// With the lock held.
void settle_signals_after_completed_work();

// Tells the dispatcher (zorvat._program, kept at load) that the command's
// outputs are in place: a Ctrl+C from now on ends it as done (C60). With the
// lock held (defined with the binding support).
void outputs_in_place() noexcept;

namespace detail {
// After work that completed, with the lock held (see run_released).
inline void finish_completed(bool command) {
    if (command) {
        settle_signals_after_completed_work();
    } else {
        signal_watch::take_output_lost();
        if (signal_watch::restore_deferred()) throw nb::python_error();
    }
}

template <class F>
auto run_watched(F&& f, bool command) -> decltype(f()) {
    using Result = decltype(f());
    const bool watch = on_main_thread();
    signal_watch::Set set = signal_watch::Set::Python;
    zorvat::cancel::forget_committed();  // new work on this thread: nothing of it is in place yet
    for (;;) {
        std::optional<signal_watch::Watch> w;
        if (watch) {
            w.emplace(set);
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
        try {
            if constexpr (std::is_void_v<Result>) {
                {
                    zorvat::bind::gil_release release;
                    f();
                }
                w.reset();
                finish_completed(command);
                return;
            } else {
                std::optional<Result> r;
                {
                    zorvat::bind::gil_release release;
                    r.emplace(f());
                }
                w.reset();
                finish_completed(command);
                return std::move(*r);
            }
        } catch (const zorvat::Cancelled&) {
        } catch (const Interrupted&) {
            throw nb::python_error();
        } catch (...) {
            // Another failure of work a write's host error had stopped: the
            // stop is what the caller asked for, and it is not kept for later.
            w.reset();
            signal_watch::take_output_lost();
            if (signal_watch::restore_deferred()) throw nb::python_error();
            throw;
        }
        w.reset();
        signal_watch::take_output_lost();
        if (signal_watch::restore_deferred()) throw nb::python_error();
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        set = signal_watch::Set::Stop;
    }
}
}  // namespace detail

// Runs `f` with the GIL released, cancellable by a signal when this is the
// main thread. A signal that came before (while the binding read its
// arguments) is acted on first, before any work. Cancelled work has changed
// nothing; the host's handlers then run here, with the lock held: their
// exception (KeyboardInterrupt, the SystemExit of a handler calling sys.exit)
// is raised; a handler that raises nothing lets the work run again from its
// start. Work that completed returns; the handlers of a signal that came after
// its last check run at the caller's next step, as for any call; a console
// write it could not finish raises the write's error.
template <class F>
auto run_released(F&& f) -> decltype(f()) {
    return detail::run_watched(std::forward<F>(f), false);
}

// The same for a command's core, whose completed work ends the command as the
// work did (see settle_signals_after_completed_work).
template <class F>
auto run_command_released(F&& f) -> decltype(f()) {
    return detail::run_watched(std::forward<F>(f), true);
}
}  // namespace zorvat::bind
