// What a thread does when the host process is ending under it: it stops for
// good, without unwinding the frames it is in.
//
// Python-free on purpose: kept in the one shared core library, so every
// module parks its threads the same way.
#pragma once

namespace zorvat::exit_gate {

// Sleeps for ever: what a thread does when taking the host's interpreter lock
// back would end it (the host is finalising). Such a thread would be ended
// anyway; ending it by unwinding through native frames would abort the process.
[[noreturn]] void park() noexcept;

}  // namespace zorvat::exit_gate
