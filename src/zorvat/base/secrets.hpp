// Names that mark secrets, and the masking of recorded values shown to people.
// Recordings hold tokens and passwords as recorded (the analysis needs them);
// everything that prints, renders or sends a recorded value for a person (the
// link view, the run diff, the run report, convert's documents and their
// headers, detect-login, the auth import summary, the exports, the push and its
// dry run) masks it by this one rule and one list of text passes
// (secret_shapes.hpp, kTextPasses).
#pragma once

#include "zorvat/base/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::secrets {

inline constexpr std::string_view kMasked = "***";

// Where a name stands: a body field or a query parameter, a header, or a
// cookie (in Cookie, Set-Cookie or a cookie map). A header or cookie name that
// ends in a session word or in Authorization is secret whatever stands before
// it (connect.sid, __Secure-3PSID, X-Forwarded-Authorization); a body field of
// the same spelling may be data (Twilio's AccountSid, a payment's
// incremental_authorization) (decision D23).
enum class NameRole { Field, Header, Cookie };

// The one rule for a header, query, cookie or body-field name. The name is
// split into words at every character that is not a letter or digit ("-",
// "_", ".", blanks, "[", ...), at camelCase ("accessToken", "APIKey") and
// between letters and digits; words camelCase splits that are one are read
// whole (OAuth, oneTime, twoFactor). It is secret when a word is a secret word
// (password, pwd, pswd, token, secret, credentials, signature, otp, pin, jwt,
// bearer, cookie, session, csrf, auth, cek, mima, ...; "accessToken" written
// as one lower-case word ends in one), when two words spell one together
// (passWord, Pass-Word, PassCode), when the last word is "pass", "sign", "sk"
// or "tgt" (userPass, DB_PASS, X-Sign), or "sid", "authorization" or "canary"
// with only prefixes before it (X-Sid, Proxy-Authorization; in a header or
// cookie name after any words), when "key" follows a qualifier (api, access,
// admin, client, private, secret, sign, x, ...) or a vendor (tencentLbsKey),
// "code(s)" a one-time-code word (smsCode, oneTimeCode, recoveryCodes),
// "link"/"url" a recovery or reset word (resetLink), "hint" a token
// (id_token_hint), "header"/"value" authorization (authorization_header), or
// "id" a session word (JSESSIONID, PHPSESSID), an access key (AccessKeyId) or
// a trust or challenge in a two-factor name (twoFactorTrustId), or when it
// holds a Chinese name of a password, token or secret key (密码, 口令, 令牌,
// 密钥, 秘钥, 私钥). A name whose last word says what it tells about a secret
// (count, length, type, policy, status, user, balance, top, reset,
// recording, uuid, ...: tokenCount, pwdMinLength, authStatus,
// selfServicePasswordReset, 密码长度) is not secret; a list is, when it lists
// what a long secret word names (tokenList, not sidList). Nor are names that
// only hold the letters (tokenizer, secretary, author, WWW-Authenticate,
// passport, bypass, task), a count or a page cursor before "token(s)"
// (max_tokens, next_token), the id of a credential or of anything else
// (credentialId, apiKeyId, session_thread_id), a session of something else
// (flashPromotionSessionId), a public key (stripe_publishable_key), a rate
// (tokensPerMinute), a first word or a word right before the secret one that
// asks or switches (isPass, Access-Control-Allow-Credentials), and what the
// words before "with", "to" or "for" name (accountIdsWithNewAuth). Nor are
// names that refer to a secret kept by a vault service (SecretsManagerSecretId,
// kmsEncryptionKey), handles and cursors before "token" (ExecuteToken), a type's
// or a person's signature (slotTypeSignature, witnessSignature), a key usage
// (keyCertSign), or a key's check value (KeyCheckValue). A name written
// as one lower-case word is read as its camelCase spelling where a secret word
// stands inside it before a word of its own (_dynsessconf). The words and
// their roles are one table, secret_rule.txt, which the build writes into this
// core and into the generated project's runtime.
bool is_secret_name(std::string_view name, NameRole role = NameRole::Field);

// The words the rule reads a name as: lower-cased, split as described above,
// with the words camelCase splits that are one read whole (OAuth). The one
// reader of names: whoever decides what a name says reads it through this.
std::vector<std::string> name_words(std::string_view name);

// The same rule under the names its callers know it by.
inline bool is_secret_field(std::string_view name) { return is_secret_name(name, NameRole::Field); }
inline bool is_secret_header(std::string_view name) { return is_secret_name(name, NameRole::Header); }
inline bool is_secret_cookie(std::string_view name) { return is_secret_name(name, NameRole::Cookie); }

// Whether a value under a secret name is masked: every value but None, an
// empty text and a truth value (which cannot carry a secret).
bool worth_masking(const Value& v);

// Whether `text` holds a JWT: three (or five) base64url parts joined by ".",
// the first decoding to a JSON object (the header). An escape before it
// (`%3D`, `%22`, a JSON backslash escape) ends the text before it.
bool has_jwt(std::string_view text);
// `text` with every JWT in it replaced by the mask, wherever it stands (a URL
// path, a prose line, a header value).
std::string mask_jwts(std::string_view text);
// The same, nullopt when the text holds none (found in one search, not asked first).
std::optional<std::string> jwts_masked(std::string_view text);

// The one reader of what is secret in a text, whatever output shows it: a text
// body that is not JSON, a text under a name that is not secret, a failure
// text, a case's free text (D41, D61). Every `"name": value` pair in it is
// judged where it stands (JSON in a text, a body with a byte-order mark, JSON
// Lines, JSONP, a body cut short): a secret text value keeps its quotes, a map
// or list keeps its keys with every leaf masked; then markup, key blocks,
// tables, `name=value`, `name: value` and `name = value` lines, URLs, JWTs and
// credentials by their shape (secret_shapes.hpp's list of passes).
std::string mask_text(std::string_view text);

// Values under secret field names at any depth of a parsed body become the
// mask; a map or list under such a name has its leaves masked; every other
// text is masked by mask_text. True when something changed.
bool mask_fields(Value& v);

// name=value pairs joined by "&" (a query text, a form body) with the values
// of secret names masked, and JWTs masked wherever they stand.
std::string mask_pairs(std::string_view text);

// Whether pairs joined by "&" (a query, a fragment, a form) are an OAuth
// authorization response: they hold `state` or `session_state`, so their
// `code` is a one-time code that logs in (D52).
bool authorization_response(std::string_view text);

// A multipart body (multipart/form-data, or mixed): the text opens with its
// boundary line. Each part is judged by the name of its Content-Disposition:
// a secret name has the part's text masked, any other part's text is masked as
// a text (mask_text: a JSON part pair by pair); the boundaries and the
// part headers stay. Nullopt when the text is no multipart body.
std::optional<std::string> mask_multipart(std::string_view text);

// A percent-encoded form or query value that holds text of its own
// (`data=%7B%22password%22%3A...`): decoded, masked as a text body, and
// encoded again the way it came (the characters it encoded, "+" for blanks);
// the mask's stars stay readable. Unchanged when nothing in it was secret.
std::string mask_encoded(std::string_view value);

// A recorded body text: JSON is written again (as json.dumps does, non-ASCII
// kept) when something was masked; other text is masked by lines.
std::string mask_body_text(std::string_view text);

// A URL as shown to people: the password of its user information, the values
// of secret query names and JWTs (in the path too) masked.
std::string mask_url(std::string_view url);

// A value under a name that is not secret, as shown: a URL (http(s)://... or
// /...) as mask_url gives it, any other text with its JWTs masked.
std::string mask_plain(std::string_view value);

// Query parameters (a map, a list of (name, value) pairs, or a text) and
// headers (a map or a list of pairs) with secret values masked, and JWTs in
// the other values.
Value masked_query(const Value& query);
Value masked_headers(const Value& headers);

// A RecordedCall map as shown to a person: headers, query, both bodies
// (parsed and text), path and URL masked. Other keys are left alone.
Value masked_call(const Value& call);

// The part of a secret value that may be shown: nothing ("***") for a value
// of fewer than 16 characters, "***" and its last 4 characters for a longer
// one; an empty value stays empty. An authorization value keeps its scheme
// word ("Bearer ***4e5f"), and a Basic credential shows none of its text (it
// is only base64 of user:password).
std::string shown_part(std::string_view value);

}  // namespace zorvat::secrets
