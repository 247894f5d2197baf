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

// The libraries the core uses keep locks of their own, process-wide, that a
// parent thread may hold at a fork: SQLite's static mutexes (its memory
// statistics, taken by every allocation; the VFS's list of open files; the
// main one), PCRE2's JIT allocator (taken by a JIT compile and a pattern's
// free), ICU's converter cache (a converter's open and close) and libcurl's
// global init lock (every easy handle's init). No such lock is held across a
// fork (C58): the fork handlers, installed once per process, take SQLite's
// mutexes before the fork and let them go in both processes, and wait for the
// calls into the other three, each made inside a LibraryCall, to end (those
// libraries give no way to take their locks from outside).
void install_fork_handlers() noexcept;

// Held around a call into PCRE2, ICU or libcurl that takes one of the
// library's process-wide locks (see above): a fork waits until none is under
// way, and such calls wait while a fork is under way. Calls never wait for each
// other. Nothing inside one may wait for the interpreter's lock, which the
// forking thread holds.
class LibraryCall {
public:
    LibraryCall() noexcept;
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// True for its first caller in the process only: every binding module carries
// its own copy of the binding support, and the first one loaded registers the
// hook that calls reset_after_fork.
bool first_fork_hook() noexcept;

}  // namespace zorvat
