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

std::atomic<unsigned long> g_count{0};

#ifndef _WIN32
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// Plain storage, never destroyed (C19); reset in a forked child.
struct State {
    std::mutex mu;
    int users = 0;
    struct sigaction prev[NSIG]{};
    bool wrapped[NSIG]{};
};
State* g_state = nullptr;

void on_signal(int sig, siginfo_t* info, void* context) {
    g_count.fetch_add(1, std::memory_order_relaxed);  // lock-free: safe in a handler
    const struct sigaction& p = g_state->prev[sig];
    if (p.sa_flags & SA_SIGINFO) {
        if (p.sa_sigaction) p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
        p.sa_handler(sig);
    }
}

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &on_signal; }

void unwrap_all(State& s) {
    for (int sig : kWatched) {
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

unsigned long count() noexcept { return g_count.load(std::memory_order_relaxed); }

void enter() noexcept {
#ifndef _WIN32
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.users++ != 0) return;
    for (int sig : kWatched) {
        struct sigaction cur {};
        if (sigaction(sig, nullptr, &cur) != 0 || is_ours(cur)) continue;
        const bool has_handler = (cur.sa_flags & SA_SIGINFO) ? cur.sa_sigaction != nullptr
                                                             : (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN);
        if (!has_handler) continue;  // the default ends the process anyway; ignored stays ignored
        s.prev[sig] = cur;
        struct sigaction mine = cur;
        mine.sa_sigaction = &on_signal;
        mine.sa_flags = cur.sa_flags | SA_SIGINFO;
        if (sigaction(sig, &mine, nullptr) == 0) s.wrapped[sig] = true;
    }
#endif
}

void leave() noexcept {
#ifndef _WIN32
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (--s.users == 0) unwrap_all(s);
#endif
}

}  // namespace zorvat::bind::signal_watch
