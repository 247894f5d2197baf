// Masking of texts that are not one recorded body: a failure text, a case's
// free text, case data on its way into an export. Built on the one secret
// rule of secrets.hpp (names, JWT shapes).
#pragma once

#include "zorvat/base/value.hpp"

#include <string>
#include <string_view>

namespace zorvat::secrets {

// A copy of case data (request params, bodies, expectations) as it may leave
// the project: values under secret names masked at any depth, and every other
// text masked by mask_text.
Value masked_data(const Value& v);

}  // namespace zorvat::secrets
