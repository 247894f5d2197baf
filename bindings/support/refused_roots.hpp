// The one way every back-end walker (iter_java_files, the class index, the
// error-code index, the endpoint scan) says a module root is refused: one
// UserWarning per root, "<why>; skipped", and no record.
#pragma once

#include <nanobind/nanobind.h>

#include "support/support.hpp"

#include <string>
#include <vector>

namespace zorvat::bind {

// From a C function the innermost Python frame is the caller's: the default
// level names it. Called with the GIL held, after the walk.
inline void warn_refused_roots(const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    for (const auto& p : problems) warn_user(p + "; skipped");
}

}  // namespace zorvat::bind
