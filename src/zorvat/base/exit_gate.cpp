#include "zorvat/base/exit_gate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorvat::exit_gate {

namespace {

struct State {
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::condition_variable cv;
    long entering = 0;  // threads between enter() and entered(), under mu
    std::atomic<std::thread::id> closer{};
};

// Behind a pointer so that a forked child can start from a new state: its copy
// of the parent's mutex may be locked by a thread the child does not have.
// Never freed, on purpose (a few bytes per fork): destroying a mutex that may
// be locked is undefined, and parked threads and threads racing the process's
// end still read the state after static destructors have run.
std::atomic<State*> g_state{new State};

std::atomic<bool> g_hooks_claimed{false};

thread_local int t_kept = 0;

State& state() noexcept { return *g_state.load(std::memory_order_acquire); }

}  // namespace

bool closed() noexcept { return state().closed.load(std::memory_order_acquire); }

bool enter() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed.load(std::memory_order_relaxed)) return false;
    ++s.entering;
    return true;
}

void entered() noexcept {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        --s.entering;
    }
    s.cv.notify_all();
}

void close() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.closer.store(std::this_thread::get_id(), std::memory_order_relaxed);
    s.closed.store(true, std::memory_order_release);
}

bool closed_by_this_thread() noexcept {
    return state().closer.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void wait_for_entering() noexcept {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.entering == 0; });
}

void park() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void reset_after_fork() noexcept { g_state.store(new State, std::memory_order_release); }

bool claim_host_hooks() noexcept { return !g_hooks_claimed.exchange(true); }

void keep_lock_begin() noexcept { ++t_kept; }
void keep_lock_end() noexcept { --t_kept; }
bool keeps_lock() noexcept { return t_kept > 0; }

}  // namespace zorvat::exit_gate
