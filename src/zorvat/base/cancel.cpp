#include "zorvat/base/cancel.hpp"

namespace zorvat::cancel {

namespace {
// Per thread: the work of one thread is cancelled by its own caller.
thread_local Probe t_probe = nullptr;
thread_local const void* t_context = nullptr;
thread_local bool t_committed = false;
}  // namespace

Scope::Scope(Probe probe, const void* context) noexcept : prev_probe_(t_probe), prev_context_(t_context) {
    t_probe = probe;
    t_context = context;
}

Scope::~Scope() {
    t_probe = prev_probe_;
    t_context = prev_context_;
}

Current current() noexcept { return {t_probe, t_context}; }

bool requested() noexcept { return !t_committed && t_probe && t_probe(t_context); }

void note_committed() noexcept { t_committed = true; }
bool committed() noexcept { return t_committed; }
void forget_committed() noexcept { t_committed = false; }

}  // namespace zorvat::cancel
