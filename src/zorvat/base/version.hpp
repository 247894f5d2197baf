// Version of the native core, shown by the package and checked by the bindings.
#pragma once

namespace zorvat {
const char* core_version();
}
