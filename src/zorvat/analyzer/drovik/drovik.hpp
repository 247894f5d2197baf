// Auth import from pasted request text: a curl command (shell or command-prompt
// style) or a raw HTTP request becomes headers and cookies, filtered to what
// replays a browser session, masked in the summary and written as the
// env.local.yaml overlay of the generated test project.
#pragma once

#include "zorvat/base/command_line.hpp"
#include "zorvat/base/value.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::drovik {

inline constexpr std::string_view DEFAULT_OUTPUT_PATH = "api_tests/env.local.yaml";
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 1800;
inline constexpr std::string_view DEFAULT_REQUEST_SCHEME = "https";
// The request-line pattern, as the host's re module reads it.
// The method is a token of any case (X49: "get /x" is a request line),
// but for "curl" (a curl command with a tab after its first word).
inline constexpr std::string_view HTTP_REQUEST_LINE_PATTERN =
    R"(^(?!(?i:curl|curl\.exe)\s)[!#$%&'*+.^_`|~0-9A-Za-z-]+(?:\s+https?://\S+|\s+/\S*|\s+\*)(?:\s+HTTP/\d(?:\.\d)?)?$)";
// Normalized header names (see normalize_header_name).
inline constexpr std::string_view KEEP_HEADER_NAMES[] = {"authorization", "x-requested-with", "content-type",
                                                         "origin", "referer"};
inline constexpr std::string_view PROTOCOL_MANAGED_HEADER_NAMES[] = {"connection", "content-length", "cookie",
                                                                     "host"};

using HeaderPair = std::pair<std::string, std::string>;

// Insertion-ordered map of texts: a name seen again takes the new value and
// keeps its first place. Held as the dict it becomes, so that a paste of
// very many headers or cookies is not held twice on the way to the output.
class TextMap {
public:
    void set(std::string name, std::string value) { dict_.set(Value(std::move(name)), Value(std::move(value))); }
    void set(const Value& name, const Value& value) { dict_.set(name, value); }
    bool empty() const { return dict_.empty(); }
    std::size_t size() const { return dict_.size(); }
    const Dict& items() const { return dict_; }
    Value to_value() const { return Value(dict_); }  // a dict of str
    Value take_value() { return Value(std::move(dict_)); }  // leaves the map empty
    void reserve(std::size_t n) { dict_.reserve(n); }
    // The value of `name`, nullptr when absent or dropped.
    const Value* get(std::string_view name) const {
        const Value* v = dict_.find(name);
        return v && !v->is_none() ? v : nullptr;
    }
    // Marks `name` dropped: compact() takes the dropped names out in one pass,
    // so that many drops stay linear (set() brings a name back).
    void drop(std::string_view name) {
        if (Value* v = dict_.find_mut(name)) *v = Value();
        dropped_ = true;
    }
    void compact();

private:
    Dict dict_;
    bool dropped_ = false;
};

// The parsed request text. `input_format` is "curl" or "http_request" once
// parse_request_text has told the kinds apart.
struct ParsedRequest {
    std::string url;
    std::string method = "GET";
    // In blocks (a deque): a paste of very many headers grows them without a
    // second copy. (The command takes each header as it is read instead.)
    std::deque<HeaderPair> headers;
    std::vector<std::string> cookies;
    std::optional<std::string> input_format;
    // Commands in the pasted text (a paste of several is read up to the second).
    std::size_t command_count = 1;
    // Requests of the first command (--next starts another); only the first is read.
    std::size_t request_count = 1;
    // What the command says on standard error about the text (a cookie file
    // named with -b, whose cookies were not read), each once.
    std::vector<std::string> notes;
    // How curl reads the request URL, set for a curl command: the scheme of a
    // URL written without one (--proto-default; empty: curl's guess from the
    // host), and whether {..} and [..] in it are globs (not with -g).
    std::optional<std::string> url_default_scheme;
    bool url_globs = true;
    // Shell variables of the command that the shell would expand, as written.
    std::vector<std::string> shell_variables;

    // The ParsedRequest dict: url, method, headers (tuples), cookies and, when
    // `with_format`, input_format (None when unset).
    Value to_value(bool with_format) const;
};

// ---- curl commands ------------------------------------------------------------
// Words of a pasted command as bash reads it ('...', "...", $'...' and
// backslashes, comments, empty quoted words), with the command prompt's
// escapes: a "^" outside quotes, and both escapes inside a quote that an
// escaped quote (^") opened; "" inside "..." is one quotation mark in a
// Windows copy (curl.exe, lines continued with "^"). Never fails.
std::vector<std::string> tokenize_curl_command(std::string_view text);
// Whether the escape character at byte offset `index` opens or closes a quote
// (`quote`: the open quote character, 0 when none) instead of escaping it.
bool looks_like_escaped_quote_boundary(std::string_view text, std::size_t index, char quote);
// URL, method, headers and cookie strings of a curl command (the first one of
// a paste of several), with the Authorization header curl sends for -u,
// credentials in the URL or --oauth2-bearer; ValueError on an empty command,
// a missing option value or a header without a colon.
ParsedRequest parse_curl_text(std::string_view text);

// ValueError "Invalid header: ..." naming the header without its value.
HeaderPair parse_header(std::string_view raw);
std::string normalize_header_name(std::string_view name);  // stripped, lower-cased
TextMap parse_cookie_string(std::string_view raw);         // never fails

// ---- raw HTTP requests and input -------------------------------------------------
bool matches_request_line(std::string_view line);
ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme = DEFAULT_REQUEST_SCHEME);
// Curl command or raw request, told apart by the first line.
ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme = DEFAULT_REQUEST_SCHEME);

// Where the request text may come from, in order of precedence: the bytes
// of the command-line argument (refused when not UTF-8), and file paths ("-"
// for standard input).
struct RequestSources {
    std::optional<std::string> curl;
    std::optional<std::string> request_file;
    std::optional<std::string> curl_file;
};
// Reads all of standard input as bytes; nullopt when it is a terminal, unless
// `terminal_too`.
using StdinReader = std::function<std::optional<std::string>(bool terminal_too)>;
// The bytes of a command-line argument as text; ValueError naming `option`
// when they are not UTF-8 (a lone surrogate would reach the file otherwise).
std::string argument_text(std::string bytes, std::string_view option);
// The request text of the first source that applies; empty when there is none.
std::string read_request_text(const RequestSources& sources, const StdinReader& read_stdin);

// ---- auth material, overlay and command ---------------------------------------------
bool is_protocol_managed_header(std::string_view name);
bool is_auth_header(std::string_view name, bool keep_accept);

struct AuthMaterial {
    TextMap headers;
    TextMap cookies;
    std::vector<std::string> dropped_headers;  // input order, repeats included

    Value to_value() const;
};
AuthMaterial filter_auth_material(const std::vector<HeaderPair>& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers = true, bool keep_accept = false);

// A header value as the summary shows it: a secret (by the shared rule) as
// secrets::shown_part gives it, any other as it is but for a JWT or a secret
// query value in it.
std::string mask_value(std::string_view name, std::string_view value);

// env.yaml beside the overlay: its mapping ({} for a missing or empty file) and
// its base_url without trailing "/".
Value load_yaml_file(const std::filesystem::path& path);
std::string extract_base_url(const std::filesystem::path& path);

struct Overlay {
    Value payload;
    std::optional<std::string> warning;
};
// The OverlayPayload; base_url (scheme and authority of `curl_url`, never
// with user information) only when env.yaml has none.
Overlay build_overlay_payload(const Value& headers, const Value& cookies, const Value& ttl_seconds,
                              std::string_view current_base_url, std::string_view curl_url);
// Replaces the file whole (atomically); the file is readable by its owner only,
// also one that was readable by others before.
void write_overlay(const std::filesystem::path& path, const Value& payload);

struct Summary {
    std::string output_path;
    std::optional<std::string> input_format;
    std::string curl_url;
    Value headers;  // dicts of str
    Value cookies;
    std::vector<std::string> dropped_headers;
    std::optional<std::string> warning;
};
void print_summary(const Summary& summary, std::ostream& out, std::ostream& err);

struct CommandOptions {
    std::string request_text;  // read_request_text of the options
    std::optional<std::string> url;
    std::vector<std::string> cookies;
    std::vector<std::string> headers;
    std::string output = std::string(DEFAULT_OUTPUT_PATH);
    std::string request_scheme = std::string(DEFAULT_REQUEST_SCHEME);
    Value token_ttl_seconds = Value(DEFAULT_TTL_SECONDS);
    bool auth_only = false;
    bool keep_accept = false;
    // Set once the overlay is in place (the command's outcome then stands).
    bool* written = nullptr;
};

// The options of `zorvat auth-import`. The binding reads their values from
// argparse itself rather than through `cli::fill`: paths and texts keep the
// bytes of arguments that are not valid UTF-8, and the three request sources
// become `request_text`.
inline cli::Command<CommandOptions> auth_import_command_line() {
    const std::string file_help = "Path to a file containing raw curl command text or a raw HTTP request";
    return {.description = "Import browser request cookies and headers into env.local.yaml",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the request text (--curl, --curl-file, --request-file, or standard input when it is "
                      "not a terminal) and base_url from the env.yaml beside --output. Writes --output (default "
                      "api_tests/env.local.yaml), keeping the other entries already there.",
            .options = {
                {{.flags = {"--curl"}, .help = "Raw curl command text or raw HTTP request text"}},
                {{.flags = {"--curl-file"}, .help = file_help}},
                {{.flags = {"--request-file"}, .help = file_help}},
                {{.flags = {"--url"}, .help = "Request URL when not using --curl"}},
                {{.flags = {"--cookie"}, .help = "Cookie string, e.g. a=1; b=2", .action = cli::Action::Append}},
                {{.flags = {"--header"}, .help = "Header line, e.g. Authorization: Bearer x", .action = cli::Action::Append}},
                {{.flags = {"--output"}, .help = "Target env.local.yaml path", .default_value = std::string(DEFAULT_OUTPUT_PATH)}},
                {{.flags = {"--request-scheme"}, .help = "Scheme used for raw HTTP requests that only contain Host",
                  .default_value = std::string(DEFAULT_REQUEST_SCHEME)}},
                {{.flags = {"--token-ttl-seconds"},
                  .help = "TTL used by auth.type=manual_session before runtime reapplies the same session state",
                  .type = cli::Type::Int,
                  .default_value = DEFAULT_TTL_SECONDS,
                  // A lifetime below 0 is none; 0 is the runtime's "no expiry" (C57).
                  .range = {.min = 0.0}}},
                {{.flags = {"--auth-only"},
                  .help = "Only keep auth-related headers instead of replaying the original request headers",
                  .action = cli::Action::StoreTrue}},
                {{.flags = {"--keep-accept"}, .help = "Keep the plain Accept header", .action = cli::Action::StoreTrue}},
            }};
}
// `zorvat auth-import` after option parsing; returns the exit status. Errors
// it does not handle propagate.
// The request text is let go once parsed.
int run_auth_import(CommandOptions options, std::ostream& out, std::ostream& err);

}  // namespace zorvat::drovik
