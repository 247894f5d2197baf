// Names that mark secrets, and the masking of recorded values shown to people.
// Recordings hold tokens and passwords as recorded (the analysis needs them);
// everything that prints or renders a recorded value for a person (the link
// view, the run diff, the run report, document prose) masks it by this one rule.
#pragma once

#include "zorvat/base/value.hpp"

#include <string>
#include <string_view>

namespace zorvat::secrets {

inline constexpr std::string_view kMasked = "***";

// A body field or query parameter whose lower-cased name holds password,
// passwd, pwd, secret, token (accessToken, refresh_token), credential, or,
// with "-", "_", "." and blanks left out, apikey or privatekey.
bool is_secret_field(std::string_view name);

// A header whose lower-cased name holds token, secret, api-key, apikey,
// session, cookie or auth (Authorization, Proxy-Authorization, Cookie and
// Set-Cookie among them), or that is a secret field name.
bool is_secret_header(std::string_view name);

// Whether a value under a secret name is masked: every value but None, an
// empty text and a truth value (which cannot carry a secret).
bool worth_masking(const Value& v);

// Values under secret field names at any depth of a parsed body become the
// mask; a map or list under such a name has its leaves masked. True when
// something changed.
bool mask_fields(Value& v);

// name=value pairs joined by "&" (a query text, a form body) with the values
// of secret names masked; any other text comes back unchanged.
std::string mask_pairs(std::string_view text);

// A recorded body text: JSON is written again (as json.dumps does, non-ASCII
// kept) when a secret field was masked; other text is masked as pairs.
std::string mask_body_text(std::string_view text);

// Query parameters (a map, a list of (name, value) pairs, or a text) and
// headers (a map or a list of pairs) with secret values masked.
Value masked_query(const Value& query);
Value masked_headers(const Value& headers);

// A RecordedCall map as shown to a person: headers, query and both bodies
// (parsed and text) masked. Other keys are left alone.
Value masked_call(const Value& call);

}  // namespace zorvat::secrets
