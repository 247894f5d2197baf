// A forked child has only the thread that called fork: a lock that another
// thread of the parent held at that moment stays held in the child for ever,
// and whatever it guarded may be half changed. The host's binding layer calls
// reset_after_fork in the child, while it still has that one thread, before
// any core work runs there.
#pragma once

#include <cstdint>

namespace zorvat {

// Every process-wide lock of the core starts afresh, and every cache it
// guarded starts empty (the old ones are abandoned, never destroyed: their
// state may be mid-change). Objects with a lock of their own that outlive a
// call (a class index's reader caches) compare fork_generation() and start
// afresh the same way at their next use. The SQLite connections, the
// recorder's and the host's own state are set right by their owners.
void reset_after_fork() noexcept;

// How many times reset_after_fork has run in this process (0 in a process
// that was not forked, or whose forks never called it).
std::uint64_t fork_generation() noexcept;

// True for its first caller in the process only: every binding module carries
// its own copy of the binding support, and the first one loaded registers the
// hook that calls reset_after_fork.
bool first_fork_hook() noexcept;

}  // namespace zorvat
