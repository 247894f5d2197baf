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

// This thread, told apart from every other one alive.
std::uintptr_t self() noexcept {
    thread_local char mark = 0;
    return reinterpret_cast<std::uintptr_t>(&mark);
}
}  // namespace

bool begin_stream_write() noexcept {
    // Counted before the ending is read: the handler either sees this write
    // under way or this write sees the ending.
    g_writes.fetch_add(1);
    if (g_ending.load() && g_ender.load() != self()) {
        g_writes.fetch_sub(1);
        return false;
    }
    return true;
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

void forget_stream_writes_after_fork() noexcept { g_writes.store(0); }

}  // namespace zorvat::exit_gate
