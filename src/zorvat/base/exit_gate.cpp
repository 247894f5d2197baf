#include "zorvat/base/exit_gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zorvat::exit_gate {

void park() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {
std::atomic<int> g_writes{0};
std::atomic<bool> g_ending{false};
std::atomic<std::uintptr_t> g_ender{0};
std::atomic<int> g_forks{0};  // forks coming, each from its own thread
thread_local bool t_forking = false;

// This thread, told apart from every other one alive.
std::uintptr_t self() noexcept {
    thread_local char mark = 0;
    return reinterpret_cast<std::uintptr_t>(&mark);
}
}  // namespace

WriteTurn begin_stream_write() noexcept {
    // Counted before the ending or a fork is read: the handler or the thread
    // forking either sees this write under way or this write sees them.
    g_writes.fetch_add(1);
    if (g_ending.load() && g_ender.load() != self()) {
        g_writes.fetch_sub(1);
        return WriteTurn::drop;
    }
    if (g_forks.load() > 0 && !t_forking) {
        g_writes.fetch_sub(1);
        return WriteTurn::wait;
    }
    return WriteTurn::write;
}

void end_stream_write() noexcept { g_writes.fetch_sub(1); }

void mark_streams_ending() noexcept {
    g_ender.store(self());
    g_ending.store(true);
}

bool stream_writes_under_way() noexcept { return g_writes.load() > 0; }

bool first_stream_end_hook() noexcept {
    static std::atomic<bool> claimed{false};
    return !claimed.exchange(true);
}

void mark_fork_coming() noexcept {
    t_forking = true;
    g_forks.fetch_add(1);
}

void mark_fork_done() noexcept {
    if (!t_forking) return;
    t_forking = false;
    g_forks.fetch_sub(1);
}

void forget_stream_writes_after_fork() noexcept {
    g_writes.store(0);
    g_forks.store(0);
    t_forking = false;
}

}  // namespace zorvat::exit_gate
