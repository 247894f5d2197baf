// Locks of the libraries the core uses, kept out of a fork (C58). Its own file,
// with SQLite and the thread library alone as its dependencies, so every piece of
// the core that calls such a library (the fuzzers' parsers too) can link it.
#pragma once

namespace zorvat {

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

}  // namespace zorvat
