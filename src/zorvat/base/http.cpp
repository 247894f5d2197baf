/*
 * Sends one HTTP request through libcurl and follows redirects itself. send checks the scheme and
 * headers, fixes one deadline for the whole exchange, then calls one_hop for each hop and rewrites
 * method, body and headers between hops. one_hop runs an easy handle inside a multi handle and
 * drives it with its own poll loop, so that both an idle limit and the deadline apply. The
 * Transfer is shared with the body and header callbacks, which enforce the size limits by
 * returning 0.
 */
#include "zorvat/base/http.hpp"
#include "zorvat/base/library_locks.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvat::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* c) const {
        LibraryCall call;  // libcurl's global lock (C58)
        curl_easy_cleanup(c);
    }
};
struct MultiDeleter {
    void operator()(CURLM* m) const {
        LibraryCall call;
        curl_multi_cleanup(m);
    }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

void global_init() {
    static std::once_flag once;
    // call_once runs curl_global_init once per process, even when several threads send their first
    // request at the same time.
    std::call_once(once, [] {
        LibraryCall call;
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// What the callbacks see of a running transfer.
struct Transfer {
    std::string body;
    std::size_t header_bytes = 0;
    bool in_headers = false;  // a reply's headers have begun and not ended (libcurl hands whole lines)
    bool too_big = false;  // a limit was passed: the transfer was aborted
    Clock::time_point last_activity;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The sum is checked before appending, so the body never grows past kMaxBodyBytes; too_big
    // lets one_hop report EFBIG instead of libcurl's write error.
    if (t->body.size() + size * n > kMaxBodyBytes) {
        t->too_big = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, size * n);
    t->last_activity = Clock::now();
    return size * n;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->header_bytes += size * n;
    // A line of two bytes or fewer is the CR LF (or LF) that closes a header block; any longer
    // line means headers are still arriving.
    t->in_headers = size * n > 2;  // the empty line ends them
    if (t->header_bytes > kMaxHeaderBytes) {
        t->too_big = true;
        return 0;
    }
    t->last_activity = Clock::now();
    return size * n;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// scheme://host:port of an absolute URL, for telling whether a redirect leaves the origin.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string out;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* raw = nullptr;
        unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        if (curl_url_get(u.get(), part, &raw, flags) != CURLUE_OK) return std::nullopt;
        std::unique_ptr<char, CurlFree> p(raw);
        out += text::ascii_lower(p.get());
        out += '|';
    }
    return out;
}

[[noreturn]] void raise_transfer_error(CURLcode code, const char* errbuf, const std::string& url) {
    // The error buffer holds libcurl's own message when it wrote one; otherwise the generic text
    // for the code is used.
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
        // The scheme was checked before sending: here libcurl is refusing the
        // reply (an HTTP/0.9-style answer without a status line).
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY: throw OSError(EPROTO, "the server's reply is not HTTP (" + detail + ")");
        case CURLE_URL_MALFORMAT: throw ValueError("malformed URL: '" + url + "' (" + detail + ")");
        case CURLE_OPERATION_TIMEDOUT: throw OSError(ETIMEDOUT, "timed out");
        case CURLE_COULDNT_CONNECT: throw OSError(ECONNREFUSED, detail);
        default: throw OSError(EIO, detail);
    }
}

struct Hop {
    long status = 0;
    std::string body;
    std::optional<std::string> location;  // absolute URL of the Location header
};

Hop one_hop(const std::string& method, const std::string& url, const Headers& headers, bool has_body,
            const std::string& body, double timeout, Clock::time_point deadline) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    {
        // Every easy handle's init takes libcurl's global init lock (C58).
        LibraryCall call;
        easy.reset(curl_easy_init());
        multi.reset(curl_multi_init());
    }
    if (!easy || !multi) throw RuntimeError("cannot start an HTTP transfer");
    CURL* e = easy.get();

    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    // Seconds become whole milliseconds, rounded up and kept within 1..1e9 so the long is valid:
    // 0.0004 s gives 1 ms, 2.5 s gives 2500 ms.
    const auto timeout_ms = static_cast<long>(std::clamp(std::ceil(timeout * 1000.0), 1.0, 1e9));

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are judged here, hop by hop
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl times only the connect; every later wait is timed by the poll loop below.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    // A GET with a body, and every other method, is sent through CURLOPT_CUSTOMREQUEST with its
    // own name.
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (has_body) {
        // The explicit size lets a body holding NUL bytes go out whole; body.data() is read during
        // the transfer, and the caller's string outlives it.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
        // Appending returns the list's head, which stays the same after the first item.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head) throw RuntimeError("out of memory building request headers");
        // The unique_ptr takes the list only after the first append succeeds; after that it owns
        // the head and frees the whole list on any exit.
        if (!list) list.reset(head);
    };
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");  // no 100-continue round trip before the body
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw RuntimeError("cannot start an HTTP transfer");
    // Declared after easy, multi and list, Detach is destroyed first, so the handle leaves the
    // multi, even on a throw, before any of them is freed.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), e};

    const auto idle_limit = std::chrono::duration<double>(timeout);
    t.last_activity = Clock::now();
    curl_off_t sent = 0;
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw RuntimeError("HTTP transfer failed");
        if (!running) break;
        curl_off_t now_sent = 0;
        // Upload progress counts as activity, so a large body sent slowly but steadily is not cut
        // off by the idle limit.
        if (curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &now_sent) == CURLE_OK && now_sent != sent) {
            sent = now_sent;
            t.last_activity = Clock::now();
        }
        const auto now = Clock::now();
        const auto idle = now - t.last_activity;
        if (idle >= idle_limit || now >= deadline) throw OSError(ETIMEDOUT, "timed out");
        // Wait in seconds as doubles: no cast of a huge time-out can overflow.
        const double left = std::min(std::chrono::duration<double>(idle_limit - idle).count(),
                                     std::chrono::duration<double>(deadline - now).count());
        // One extra millisecond keeps the poll from waking just before the limit; a NaN fails the
        // test and becomes 1 ms. The 100 ms cap makes the limits get checked again at least ten
        // times a second even when no socket event comes.
        double wait_ms = left * 1000.0 + 1.0;
        if (!(wait_ms >= 1.0)) wait_ms = 1.0;
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min(wait_ms, 100.0)), nullptr);
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // too_big comes before the result code, which for an aborted transfer would only say that a
    // callback refused data.
    if (t.too_big) {
        throw OSError(EFBIG, t.header_bytes > kMaxHeaderBytes ? "response headers larger than 256 KiB"
                                                               : "response body larger than 64 MiB");
    }
    // libcurl refuses one header line longer than it buffers with "Out of
    // memory": that is a reply whose headers are too large, as many large
    // headers are.
    if (result == CURLE_OUT_OF_MEMORY && (t.in_headers || t.header_bytes == 0) && t.body.empty())
        throw OSError(EFBIG, "response headers too large (a header line longer than libcurl accepts)");
    if (result != CURLE_OK) raise_transfer_error(result, errbuf, url);

    Hop hop;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
    hop.body = std::move(t.body);
    char* location = nullptr;
    // CURLINFO_REDIRECT_URL gives the Location resolved against this URL even with FOLLOWLOCATION
    // off; it is copied into a std::string before the easy handle is freed.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
    return hop;
}

bool has_http_scheme(std::string_view url) {
    const std::string lower = text::ascii_lower(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

Response send(const Request& request) {
    // libcurl would guess a scheme for "host/path"; a URL must say which one it means.
    if (!has_http_scheme(request.url)) throw ValueError("unknown url type: " + str_repr(request.url));
    for (const auto& [name, value] : request.headers) {
        // A CR or LF would split one header into two lines on the wire, so it is refused before
        // any connection is made.
        if (has_line_break(name) || has_line_break(value)) {
            throw ValueError("Invalid header " + str_repr(name) + ": line breaks are not allowed");
        }
    }
    // Upper-cased once, so the comparisons with "GET", "HEAD" and "POST" below match whatever case
    // the caller used.
    std::string method = text::ascii_upper(request.method);
    std::string url = request.url;
    Headers headers = request.headers;
    bool has_body = request.has_body;
    std::string body = request.body;
    constexpr int kMaxRedirects = 10;
    // Kept within what a clock duration holds (a NaN gives the shortest).
    double whole = request.timeout * kWholeTimeFactor;
    // A NaN, or anything under a millisecond, becomes 0.001 s; the cap of 1e7 s keeps the
    // duration_cast in range. The default 10 s times 6 gives a 60 s deadline.
    if (!(whole >= 0.001)) whole = 0.001;
    whole = std::min(whole, 1e7);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(whole));
    // hops counts the redirects followed so far: once ten have been followed, the eleventh
    // response is returned even if it is a redirect.
    for (int hops = 0;; ++hops) {
        Hop hop = one_hop(method, url, headers, has_body, body, request.timeout, deadline);
        const long code = hop.status;
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        const bool plain = method == "GET" || method == "HEAD";
        // A POST is followed only on 301, 302 or 303 with keep_method off; PUT, DELETE and other
        // methods never follow, so their redirect is the final response.
        const bool follow = redirect && hop.location && hops < kMaxRedirects &&
                            (plain || (method == "POST" && code != 307 && code != 308 && !request.keep_method));
        std::string next = follow ? *hop.location : std::string();
        // A Location with a scheme other than http or https also ends the chain: the redirect
        // itself is returned, with the URL it came from.
        if (!follow || !has_http_scheme(next)) {
            return Response{code, std::move(hop.body), url};
        }
        if (method == "POST") {
            // A redirected POST is fetched as a GET without its body or content headers.
            method = "GET";
            has_body = false;
            body.clear();
            std::erase_if(headers, [](const auto& h) {
                const std::string n = text::ascii_lower(h.first);
                return n == "content-type" || n == "content-length";
            });
        }
        // Origins compare scheme, host and port, so a move from http to https on the same host
        // also drops the credential headers; the callback sees each name lower-cased.
        if (request.credential_header && origin_of(next) != origin_of(url)) {
            std::erase_if(headers, [&](const auto& h) { return request.credential_header(text::ascii_lower(h.first)); });
        }
        url = std::move(next);
    }
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Read as unsigned char, a byte from 0x80 up stays positive, so c >> 4 indexes the table: a
    // space gives %20, byte 0xC3 gives %C3.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace zorvat::http
