#include "support/interrupt.hpp"

#include <atomic>
#include <mutex>
#include <new>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace zorvat::bind::signal_watch {

namespace {

#ifndef _WIN32
constexpr int kCount = NSIG;
#else
constexpr int kCount = 1;
#endif

// Signals seen while a call watched, by number (lock-free: counted in a handler).
std::atomic<unsigned long> g_counts[kCount];
// Console writes of watched work that ran into a handler's exception: they
// stop the work as a signal does, whatever the set.
std::atomic<unsigned long> g_write_stops{0};

// Module set-ups under way (hold_begin), and the signals kept for the host
// meanwhile, by number.
std::atomic<int> g_holds{0};
std::atomic<unsigned long> g_held[kCount];

// This thread's watches, and the host error a write of their work ran into
// (a new reference each, kept until the work has stopped).
thread_local int t_watches = 0;
thread_local PyObject* t_deferred[3] = {nullptr, nullptr, nullptr};
// Whether output of that work was lost to it (not written again).
thread_local bool t_output_lost = false;

bool in_set(int sig, Set set) {
#ifndef _WIN32
    if (set == Set::Python) return true;
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
#else
    (void)sig;
    (void)set;
    return false;
#endif
}

#ifndef _WIN32
using Handler = void (*)(int);

// Plain storage, never destroyed (C19); reset in a forked child.
struct State {
    std::mutex mu;
    int users = 0;
    Handler python = nullptr;  // the C handler the host installs for a signal with a Python handler
    struct sigaction prev[NSIG]{};
    bool wrapped[NSIG]{};
};
State* g_state = nullptr;

void forward(int sig, siginfo_t* info, void* context) {
    const struct sigaction& p = g_state->prev[sig];
    if (p.sa_flags & SA_SIGINFO) {
        if (p.sa_sigaction) p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
        p.sa_handler(sig);
    }
}

void on_signal(int sig, siginfo_t* info, void* context) {
    g_counts[sig].fetch_add(1, std::memory_order_relaxed);
    if (g_holds.load() > 0) {
        g_held[sig].fetch_add(1);
        // The last hold ended meanwhile: whoever takes the kept signal back
        // first hands it on, so it reaches the host once.
        if (g_holds.load() > 0 || g_held[sig].exchange(0) == 0) return;
    }
    forward(sig, info, context);
}

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &on_signal; }

// The host's own handler: a signal whose C handler it is has a Python handler.
bool is_hosts(const State& s, int sig, const struct sigaction& a) {
    if (a.sa_flags & SA_SIGINFO) return false;
    if (s.python) return a.sa_handler == s.python;
    // Unknown (SIGINT had no handler of the host's at load): the signals a user
    // stops a program with, when they have any handler.
    return in_set(sig, Set::Stop) && a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

void unwrap_all(State& s) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!s.wrapped[sig]) continue;
        struct sigaction cur {};
        // Someone else's handler installed meanwhile (signal.signal) stays.
        if (sigaction(sig, nullptr, &cur) == 0 && is_ours(cur)) sigaction(sig, &s.prev[sig], nullptr);
        s.wrapped[sig] = false;
    }
}

// A forked child has no call of its parent's inside the watch (and the lock
// may have been held by a thread it does not have).
void after_fork_in_child() {
    State& s = *g_state;
    new (&s.mu) std::mutex();
    s.users = 0;
    // A set-up under way in another thread of the parent is not the child's;
    // what it kept was the parent's signals.
    g_holds.store(0);
    for (auto& held : g_held) held.store(0);
    unwrap_all(s);
}

State& state() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_state = new State();  // never destroyed (C19)
        pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    });
    return *g_state;
}
#endif

}  // namespace

void load() noexcept {
#ifndef _WIN32
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.python) return;
    // The interpreter installs one C handler for every signal given a Python
    // handler, SIGINT's (KeyboardInterrupt) from its start.
    struct sigaction cur {};
    if (sigaction(SIGINT, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler != SIG_DFL &&
        cur.sa_handler != SIG_IGN)
        s.python = cur.sa_handler;
#endif
}

unsigned long count(Set set) noexcept {
    unsigned long n = g_write_stops.load(std::memory_order_relaxed);
    for (int sig = 1; sig < kCount; ++sig)
        if (in_set(sig, set)) n += g_counts[sig].load(std::memory_order_relaxed);
    return n;
}

namespace {
// Wraps the host's handlers for the first user (a watch or a hold).
void wrap_for_user() noexcept {
#ifndef _WIN32
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.users++ != 0) return;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction cur {};
        if (sigaction(sig, nullptr, &cur) != 0 || is_ours(cur) || !is_hosts(s, sig, cur)) continue;
        s.prev[sig] = cur;
        struct sigaction mine = cur;
        mine.sa_sigaction = &on_signal;
        mine.sa_flags = cur.sa_flags | SA_SIGINFO;
        if (sigaction(sig, &mine, nullptr) == 0) s.wrapped[sig] = true;
    }
#endif
}

void unwrap_for_user() noexcept {
#ifndef _WIN32
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (--s.users == 0) unwrap_all(s);
#endif
}
}  // namespace

void enter() noexcept {
    ++t_watches;
    wrap_for_user();
}

void leave() noexcept {
    --t_watches;
    unwrap_for_user();
}

void hold_begin() noexcept {
    wrap_for_user();
    g_holds.fetch_add(1);
}

void hold_end() noexcept {
#ifndef _WIN32
    if (g_holds.fetch_sub(1) == 1) {
        // Handed on while the wrap still knows the host's handlers.
        for (int sig = 1; sig < kCount; ++sig) {
            if (g_held[sig].exchange(0) == 0) continue;
            siginfo_t info{};
            info.si_signo = sig;
            forward(sig, &info, nullptr);
        }
    }
#else
    g_holds.fetch_sub(1);
#endif
    unwrap_for_user();
}

bool deferring() noexcept { return t_watches > 0; }

void defer_host_error() noexcept {
    if (t_deferred[0]) {
        PyErr_Clear();  // the first one is raised; the writes after it are dropped
        return;
    }
    PyErr_Fetch(&t_deferred[0], &t_deferred[1], &t_deferred[2]);
    g_write_stops.fetch_add(1, std::memory_order_relaxed);
}

bool has_deferred() noexcept { return t_deferred[0] != nullptr; }

void note_output_lost() noexcept {
    if (t_watches > 0) t_output_lost = true;
}

bool restore_deferred() noexcept {
    if (!t_deferred[0]) return false;
    PyErr_Restore(t_deferred[0], t_deferred[1], t_deferred[2]);
    t_deferred[0] = t_deferred[1] = t_deferred[2] = nullptr;
    return true;
}

bool take_output_lost() noexcept {
    const bool lost = t_output_lost;
    t_output_lost = false;
    return lost;
}

}  // namespace zorvat::bind::signal_watch

namespace zorvat::bind {

void settle_signals_after_completed_work() {
    // Output the work could not write is work not done: its signal stands;
    // unless the outputs are in place, after which a Ctrl+C changes nothing (C60).
    const bool lost = signal_watch::take_output_lost();
    const bool deferred = signal_watch::restore_deferred();
    const bool committed = zorvat::cancel::committed();
    if (committed) outputs_in_place();
    if (deferred && lost && !committed) throw nb::python_error();
    if (!deferred && PyErr_CheckSignals() == 0) return;
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        // A second signal that came meanwhile is not the first one's.
        if (!deferred || PyErr_CheckSignals() == 0) return;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            return;
        }
    }
    throw nb::python_error();
}

}  // namespace zorvat::bind
