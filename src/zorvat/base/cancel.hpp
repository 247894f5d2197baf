// Cancellation of long core work by its caller: the caller (the binding)
// installs a probe for the work it starts on a thread, and the work's loops
// call check() now and then, which throws Cancelled once the probe says so.
// The core knows nothing of what asks to stop (a signal, in the bindings).
#pragma once

namespace zorvat {

// Thrown by cancel::check(). Deliberately no std::exception and no
// zorvat::Error: no handler of the core's own errors catches it, and the
// unwind undoes what the work began (transactions roll back, files are not
// put in place).
struct Cancelled {};

namespace cancel {

// Answers whether the work should stop; must be cheap and touch nothing the
// work owns (an atomic read).
using Probe = bool (*)(const void* context) noexcept;

// Installs `probe` for the work this thread does while the scope lives (the
// previous one comes back after it).
class Scope {
public:
    Scope(Probe probe, const void* context) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Probe prev_probe_;
    const void* prev_context_;
};

// The probe of this thread's work, for the threads that work shares out
// (each installs it with a Scope of its own).
struct Current {
    Probe probe;
    const void* context;
};
Current current() noexcept;

// Whether this thread's work was asked to stop. Never once its outputs are in
// place (below): what remains of it says what it did.
bool requested() noexcept;

// The commit of a command's outputs: a file of it renamed over its target
// (base/fs). From then on this thread's work is not cancelled, and its caller
// ends the command as done, never "interrupted" (C60). Forgotten where the
// caller starts new work on the thread.
void note_committed() noexcept;
bool committed() noexcept;
void forget_committed() noexcept;

// Throws Cancelled when this thread's work was asked to stop.
inline void check() {
    if (requested()) throw Cancelled{};
}

// check() on every `every`-th count of a loop, for loops whose rounds are short.
inline void check_every(unsigned long long count, unsigned long long every = 256) {
    if (count % every == 0) check();
}

}  // namespace cancel
}  // namespace zorvat
