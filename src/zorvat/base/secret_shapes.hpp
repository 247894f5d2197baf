// The textual shapes a name and its value take besides JSON pairs, `name:
// value` lines and forms (secrets.hpp): markup (XML, SOAP, HTML), arguments
// and object literals written without quotes around the name (GraphQL
// queries, JavaScript), and URLs standing inside a text. Each shape is judged
// pair by pair where it stands, by the one name rule, and keeps its layout.
#pragma once

#include "zorvat/base/secrets.hpp"

#include <string>
#include <string_view>

namespace zorvat::secrets {

// XML, SOAP and HTML. An element whose name is secret (`<password>`,
// `<soap:apiKey>`: the namespace prefix left out) has every text leaf under
// it masked (CDATA too), its child elements and attributes kept; an attribute
// whose name is secret (`token="..."`) has its value masked; an element that
// names its pair by an attribute (`<param name="client_secret" value="..."/>`,
// `<entry key="password">...</entry>`, `<meta name="csrf-token"
// content="..."/>`) has its value attributes and its text masked; a value
// element after a name element that holds a secret name (XML-RPC's
// `<member><name>password</name><value>...</value></member>`) is masked.
std::string mask_markup(std::string_view text);

// `name: value` pairs whose name has no quotes and stands after "(", "{" or
// ",": GraphQL arguments and input objects (`login(password: "...")`,
// `input: {clientSecret: "..."}`), JavaScript and YAML flow maps. A quoted
// value keeps its quotes, a number or word becomes "***" in quotes, a map or
// list keeps its keys with every leaf masked; `$variables`, null, true and
// false stay, and so does a field after an alias (`token: login(...)`).
std::string mask_bare_pairs(std::string_view text);

// `name=value` pairs standing in prose or joined by blanks or ";" (logfmt
// lines, cookie strings, `... token=... user=...` in a message): the value of
// a secret name masked, a quoted one keeping its quotes. Blanks around "="
// make no pair (`password = env["password"]` is code).
std::string mask_prose_pairs(std::string_view text);

// Every absolute URL (`scheme://...`) inside a text masked as a request line
// is (secrets::mask_url: a secret query or fragment parameter, a `;jsessionid`
// path parameter, the password of its user information, JWTs).
std::string mask_urls(std::string_view text);

// The shapes above, then the form pairs of a text without blanks (a form
// value that was decoded once and still holds encoded text): what a text
// under a name that is not secret may hide besides JSON pairs and JWTs.
std::string mask_text_shapes(std::string_view text);

// A map that names its pair by a member, as markup does by an attribute
// (Kubernetes' `{"name": "DB_PASSWORD", "value": ...}`, a HAR or Postman
// `{"key": "Authorization", "value": ...}`, CloudFormation's ParameterKey and
// ParameterValue): a key that names the pair, and a key that holds its value.
bool names_pair_key(std::string_view key);
bool holds_pair_value_key(std::string_view key);

// The same maps written in a text (JSON the reader refuses, JSON in a text
// field or in case data): the value members of a map whose name member holds
// a secret name are masked where they stand, keys and layout kept.
std::string mask_named_pairs(std::string_view text);

// Whether a text may hold a pair of any shape (quotes, markup, a colon, an
// equals sign, a percent escape): a text with none of them is shown as it is.
bool may_hold_pairs(std::string_view text);

// A name as it was sent: judged after its percent-escapes are decoded
// (`user%5Bpin%5D` is `user[pin]`).
bool is_secret_sent_name(std::string_view name, NameRole role = NameRole::Field);

namespace detail {
// From secrets.cpp, shared with the shapes: the value of a secret name at
// `at` of a text written where it stands (quotes kept, a map or list with its
// keys and every leaf masked); returns its end.
std::size_t append_masked_json_value(std::string& out, std::string_view text, std::size_t at);
// `%XX` escapes and "+" decoded, as a form's.
std::string percent_decoded_text(std::string_view text);
// The end of a quoted text starting at `at` (its opening quote, or a
// backslash and the quote inside an encoded text), past the closing quote;
// npos when it does not close on its line.
std::size_t quoted_end(std::string_view t, std::size_t at);
}  // namespace detail

}  // namespace zorvat::secrets
