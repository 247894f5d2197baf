// A small HTTP client over libcurl (one request at a time, TLS always verified,
// an idle time-out like a socket time-out) and percent-encoding of URL parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr double kWholeTimeFactor = 6.0;
// At most this much of a response body is read, and of its header lines: a
// bigger one ends the request with an error instead of filling memory.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;
inline constexpr std::size_t kMaxHeaderBytes = 256u << 10;

struct Request {
    std::string method = "GET";  // sent upper-cased
    std::string url;
    Headers headers;             // sent in this order
    bool has_body = false;
    std::string body;
    // Seconds allowed for connecting and for each wait on the peer (no
    // progress for this long ends the request). The whole exchange, redirects
    // included, is bounded too, by kWholeTimeFactor times this: a peer that
    // drips one byte at a time cannot keep a request running.
    double timeout = 10.0;
    // A redirect that would resend the request as a GET (a POST on 301, 302
    // or 303) is not followed: it is the final response. For writes, whose
    // redirect would otherwise report a fetch as if the write had succeeded.
    bool keep_method = false;
    // Headers whose values must not follow a redirect to another origin.
    bool (*credential_header)(std::string_view lower_name) = nullptr;
};

struct Response {
    long status = 0;      // of the final response
    std::string body;     // raw bytes of the final response's body
    std::string url;      // where the final response came from
};

// Sends the request and returns the final response, whatever its status.
// Redirects are followed as the host's urllib follows them: GET and HEAD on
// 301, 302, 303, 307 and 308, POST on 301, 302 and 303 as a GET without a body,
// at most ten hops, http and https only; a redirect that is not followed is
// the final response. On a hop to another origin the credential headers are
// dropped. A refused connection, an unresolvable name, a time-out, a reply
// that is not HTTP (EPROTO), a body or header block over its limit (EFBIG)
// raise OSError (a time-out: ETIMEDOUT with "timed out"); a bad URL, a scheme
// other than http/https or a header with a line break raise ValueError.
Response send(const Request& request);

// Every byte outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~) as %XX
// (upper-case hex), as urllib.parse.quote(text, safe="") writes it.
std::string percent_encode(std::string_view text);

}  // namespace zorvat::http
