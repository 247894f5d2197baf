/*
 * Returns the core's version as a string literal, which lives for the whole program.
 */
#include "zorvat/base/version.hpp"

namespace zorvat {
const char* core_version() { return "0.1.0"; }
}
