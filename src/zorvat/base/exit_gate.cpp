#include "zorvat/base/exit_gate.hpp"

#include <chrono>
#include <thread>

namespace zorvat::exit_gate {

void park() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zorvat::exit_gate
