// Field normalisation of recorded calls, shared by every recorder so that rows
// have one form: host and port, the recording filter, query and form parsing,
// header filtering, body parsing and comparable host names.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::recorder {

// The recording filter's host list: one host or a list/tuple/set of them (none:
// empty). Entries are trimmed and lower-cased; a scheme, user information and
// a path are dropped ("http://Api.Example.com:8080/x" -> "api.example.com:8080");
// empty entries and repeats are left out. TypeError for any other kind.
std::vector<std::string> normalize_allowed_hosts(const Value& hosts);

// "host" or "host:port" (IPv6 addresses in brackets); the empty string without a host.
std::string host_with_port(std::string_view host, std::optional<std::int64_t> port);

// Whether a call is recorded:
// - with allowed hosts, the host (with or without its port) must be one of them;
// - with path prefixes, the path must start with one of them;
// - without include_browser_noise, static assets (scripts, styles, images,
//   fonts, source maps) and development-server channels are left out.
bool should_record(std::string_view host, std::string_view path, const std::vector<std::string>& filter_prefixes,
                   bool include_browser_noise, const std::vector<std::string>& allowed_hosts);

// A raw query string ("a=1&b=x+y&a=2") as a dict in first-seen order; names
// and values are percent-decoded ("+" is a blank); a repeated name gives a list
// of its values; a name without "=" has the empty value.
Value flatten_query_params(std::string_view query);
// flatten_query_params of a query as the JSON text the store keeps for it
// (none when there are no parameters).
std::optional<std::string> stored_query_params(std::string_view query);

// The request headers to store: transport headers (Host, Content-Length,
// Connection and the hop-by-hop set) are dropped, credentials (Authorization,
// Proxy-Authorization, Cookie) are kept with the value "***", the rest as given.
Value filter_request_headers(const Value& headers);

// The response headers to store: hop-by-hop headers dropped, Set-Cookie masked.
Value extract_response_headers(const Value& headers);

// A header map of text to text, names unique, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// filter_request_headers / extract_response_headers of such a map, written as
// the JSON text the store keeps for the result (none when nothing is left).
std::optional<std::string> stored_request_headers(const HeaderList& headers);
std::optional<std::string> stored_response_headers(const HeaderList& headers);

// (parsed body, text). JSON content types (and JSON-looking text of a type that
// is not HTML or XML) parse as JSON, form bodies as a dict of their fields;
// anything else, and text that does not parse, gives none. Text none: (none, none).
std::pair<Value, Value> parse_request_body(const std::optional<std::string>& text, std::string_view content_type);
std::pair<Value, Value> parse_response_body(const std::optional<std::string>& text, std::string_view content_type);
// Whether those read the text as JSON (the request's form bodies are fields).
bool body_parses_as_json(std::string_view text, std::string_view content_type, bool request);

// A host ("Api.Example.com:8080") or a base URL ("https://api.example.com/")
// as a comparable host name: no scheme, user information, port, brackets,
// path or trailing dot; lower case. Normalising a result again changes nothing.
std::string normalize_host_name(std::string_view host_or_url);

// The URL without user information ("http://u:p@h/x" -> "http://h/x"), for logs.
std::string strip_userinfo(std::string_view url);
// A URL as notices and logs show it: no user information, and the values of
// query parameters with secret names (tokens, keys, sessions) masked.
std::string url_for_notice(std::string_view url);


}  // namespace zorvat::recorder
