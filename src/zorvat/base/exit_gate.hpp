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

}  // namespace zorvat::exit_gate
