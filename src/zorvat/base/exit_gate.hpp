// The exit gate: one process-wide switch that tells threads leaving native work
// whether they may still take the host's interpreter lock. The host closes it
// when it starts to end; a thread that finds it closed parks instead.
//
// Python-free on purpose: the binding support is compiled into every module
// with hidden symbols, so a state kept there would exist once per module. Kept
// here, in the one shared core library, every module sees the same gate.
#pragma once

namespace zorvat::exit_gate {

// True once the gate is closed (cheap; no lock).
bool closed() noexcept;

// Before taking the interpreter lock: counts the caller as "taking the lock"
// and returns true while the gate is open; returns false (and counts nothing)
// once it is closed. The check and the count happen under one lock, so the
// gate cannot close between them unseen.
bool enter() noexcept;
// After the lock is taken: the caller no longer counts as taking it.
void entered() noexcept;

// Closes the gate. Call while holding the interpreter lock, so that a thread
// about to let go of the lock sees either the gate open or closed, never a
// half state. Remembers the calling thread: the one that goes on to end the
// process.
void close() noexcept;
bool closed_by_this_thread() noexcept;
// Waits until no thread is between enter() and entered(). Call with the
// interpreter lock released: those threads need it to get through.
void wait_for_entering() noexcept;

// Sleeps for ever: what a thread does when it finds the gate closed while it
// does not hold the interpreter lock. The process is ending; such a thread
// would be ended anyway, and ending it by unwinding would abort the process.
[[noreturn]] void park() noexcept;

// A fresh, open gate for a forked child: the threads counted in the parent
// do not exist there, and the parent's lock may have been held at the fork.
void reset_after_fork() noexcept;

// True for the first caller in the process only: the host's hooks (exit and
// fork) are registered once, by whichever module loads first.
bool claim_host_hooks() noexcept;

// Per thread: how many calls on this thread kept the interpreter lock because
// the gate was already closed when they started. While it is above zero the
// thread holds the lock, so taking it again cannot block.
void keep_lock_begin() noexcept;
void keep_lock_end() noexcept;
bool keeps_lock() noexcept;

}  // namespace zorvat::exit_gate
