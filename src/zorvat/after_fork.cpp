#include "zorvat/after_fork.hpp"

#include "zorvat/analyzer/brennic/session_cache.hpp"
#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/analyzer/quorley/internal.hpp"
#include "zorvat/base/exit_gate.hpp"
#include "zorvat/base/fs.hpp"

#include <atomic>

namespace zorvat {

namespace {
std::atomic<std::uint64_t> g_generation{0};
}

void reset_after_fork() noexcept {
    // Every lock a thread of the child can meet: the caches of the catalogs
    // (export, check), of the converted sessions, the report's clock, and the
    // class indexes' reader caches (through the generation).
    pernaxe::forget_catalogs_after_fork();
    brennic::session_cache::forget_after_fork();
    quorley::forget_clock_after_fork();
    // The list of the copies this process's writers fill (the parent's are not the child's).
    fs::forget_own_temps_after_fork();
    // The console writes under way were the parent's threads'.
    exit_gate::forget_stream_writes_after_fork();
    g_generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

bool first_fork_hook() noexcept {
    static std::atomic<bool> claimed{false};
    return !claimed.exchange(true);
}

}  // namespace zorvat
