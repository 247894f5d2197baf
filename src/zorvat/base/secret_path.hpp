// Path parameters (`;name=value` inside a URL path segment, as servlet URL
// rewriting writes `;jsessionid=...`) whose name the shared secret rule calls
// secret: a session id, never part of the endpoint, and masked where shown.
#pragma once

#include <string>
#include <string_view>

namespace zorvat::secrets {

// `path` (a path, or a URL whose path is read up to "?" or "#") without its
// `;name=value` parameters of secret names (`/app/list;jsessionid=8F3A` gives
// `/app/list`); other parameters (`;v=1`) keep their place. A text without ";"
// comes back as it is.
std::string drop_secret_path_params(std::string_view path);
// The same with the values of those parameters masked (`/app/list;jsessionid=***`).
std::string mask_secret_path_params(std::string_view path);

}  // namespace zorvat::secrets
