// Names that mark secrets. Values under such header or field names are shown
// and stored masked: recordings, reports and diffs are shared, and a recorded
// token or password must not travel with them.
#pragma once

#include <string_view>

namespace zorvat::secrets {

inline constexpr std::string_view kMasked = "***";

// A header (or query parameter) whose lower-cased name contains token, secret,
// api-key, apikey, session, cookie or auth (Authorization, Proxy-Authorization,
// Cookie and Set-Cookie among them).
bool is_secret_header(std::string_view name);

// A body or form field whose lower-cased name contains password, passwd, pwd,
// secret or token.
bool is_password_like(std::string_view name);

}  // namespace zorvat::secrets
