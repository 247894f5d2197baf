// Masking of texts that are not one recorded body: a failure text, a case's
// free text, case data on its way into an export. Built on the one secret
// rule of secrets.hpp (names, JWT shapes).
#pragma once

#include "zorvat/base/value.hpp"

#include <string>
#include <string_view>

namespace zorvat::secrets {

// Free text in which values may stand under secret names, written the ways
// texts write them: a quoted key and its value ("password": "x", 'token': 'y',
// \"pwd\":\"z\" inside an encoded JSON text; a quoted value keeps its quotes, a
// map or list under such a key becomes the mask), name=value (a query, a form,
// a keyword argument; with blanks around "=" only a quoted value is taken, as
// `password = env["password"]` is code, not a secret), and `name: value` as
// the first thing on a line (a header, a YAML line). JWTs are masked wherever
// they stand. Prose ("wrong password: 401") is left alone.
std::string mask_free_text(std::string_view text);

// A copy of case data (request params, bodies, expectations) as it may leave
// the project: values under secret names masked at any depth, and every other
// text masked as free text (JWTs, name=value, quoted pairs).
Value masked_data(const Value& v);

}  // namespace zorvat::secrets
