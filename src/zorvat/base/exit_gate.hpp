// What a thread does when the host process is ending under it: it stops for
// good, without unwinding the frames it is in.
//
// Python-free on purpose: kept in the one shared core library, so every
// module parks its threads the same way.
//
// For the same reason, every object with static storage duration that core or
// binding code uses (compiled patterns, tables, empty values, caches) is never
// destroyed: `static const T& x = *new T(...);`, or a reference bound so at
// namespace scope. The host's threads may still be inside core work while the
// process exits and runs the static destructors of loaded libraries; a
// destroyed pattern under such a thread is a use after free. Trivially
// destructible statics need nothing, and thread_local ones end with their
// thread.
#pragma once

namespace zorvat::exit_gate {

// Sleeps for ever: what a thread does when taking the host's interpreter lock
// back would end it (the host is finalising). Such a thread would be ended
// anyway; ending it by unwinding through native frames would abort the process.
[[noreturn]] void park() noexcept;

// The console streams at the program's end. A thread writing to the host's
// standard stream holds that stream's lock while the host lets go of its
// interpreter lock for the system call; a thread the host ends there keeps
// the lock for good, and the host's last flush of the stream then aborts the
// process ("could not acquire lock ... at interpreter shutdown"). So the
// bindings' console writes count themselves: once the program is ending (the
// package's exit handler), a thread other than the one ending it writes
// nothing more, and the handler waits for the writes under way to end.
//
// A fork does the same for its child: a thread writing to a standard stream
// holds the stream's lock, and a child forked meanwhile has the lock held by a
// thread it does not have, so its own last flush aborts it. Before a fork the
// writes under way end and new ones wait; after it both sides go on.
//
// A write's turn: `drop` once the program is ending, for another thread than
// the one ending it (its text is dropped); `wait` while another thread forks
// (asked again once the caller has let go of the interpreter lock a moment).
// A `write` answer is paired with end_stream_write.
enum class WriteTurn { write, drop, wait };
WriteTurn begin_stream_write() noexcept;
void end_stream_write() noexcept;
// Called by the thread that ends the program (its exit handler).
void mark_streams_ending() noexcept;
bool stream_writes_under_way() noexcept;
// True for its first caller in the process only (every binding module carries
// its own copy of the binding support; the first one loaded registers the handler).
bool first_stream_end_hook() noexcept;
// Called by the thread about to fork (before), and after the fork in the parent.
void mark_fork_coming() noexcept;
void mark_fork_done() noexcept;
// A forked child: its parent's writes under way and forks are not its own.
void forget_stream_writes_after_fork() noexcept;

}  // namespace zorvat::exit_gate
