// curl's options as curl reads the words of a command: its URLs, the headers
// and cookies it sends (with those it adds itself for -u, -A, -e and
// --oauth2-bearer), the options it refuses and the notes on what it reads
// from elsewhere (files, .netrc, the shell's variables).
#include "zorvat/analyzer/drovik/internal.hpp"
#include "zorvat/analyzer/drovik/scan.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <span>

namespace zorvat::drovik {

using namespace scan;

// ---- curl options ---------------------------------------------------------------

namespace {

// curl writes a header with an empty value as "Name;" (a colon would drop it),
// and browsers copy such headers that way. A text without a colon that holds
// another ";" (";", "X-E;;") is no header curl sends: nullopt.
std::optional<HeaderPair> curl_header(std::string_view raw, std::string_view where) {
    if (raw.find(':') == std::string_view::npos && raw.find(';') != std::string_view::npos) {
        const std::string s = text::strip(raw);
        if (s.size() > 1 && s.back() == ';') {
            std::string name = text::strip(std::string_view(s).substr(0, s.size() - 1));
            if (!name.empty() && name.find(';') == std::string::npos) return HeaderPair{std::move(name), std::string()};
        }
        if (s == ";" || (s.size() > 1 && s.back() == ';')) return std::nullopt;
    }
    return parse_header_at(raw, where);
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// %XX escapes decoded, as curl decodes the user information of a URL.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "user:password" of a URL's authority as curl reads it, decoded (a user
// without a password gives "user:", as curl sends it); nullopt when it has none.
std::optional<std::string> url_credentials(std::string_view url) {
    const CurlUrl parts = split_curl_url(url);
    const std::string_view authority = parts.authority;
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) return percent_decoded(info) + ":";
    return percent_decoded(info.substr(0, colon)) + ":" + percent_decoded(info.substr(colon + 1));
}

bool is_command_start(std::string_view word) {
    const std::string w = text::lower(word);
    return w == "curl" || w == "curl.exe";
}

// Words that end one shell or command-prompt command before the next.
bool is_command_separator(std::string_view word) {
    return word == ";" || word == "&" || word == "&&" || word == "||";
}

// curl's ways of authenticating, as bits it combines: --basic, --digest,
// --ntlm, --ntlm-wb and --negotiate add their own (and "--no-" takes it off),
// --anyauth sets all of them and --oauth2-bearer adds Bearer. Only a single
// way is used on the first request; with several curl waits for the
// server's challenge, so that request carries no credentials (X44).
constexpr unsigned kAuthBasic = 1, kAuthDigest = 2, kAuthNegotiate = 4, kAuthNtlm = 8, kAuthNtlmWb = 32,
                   kAuthBearer = 64, kAuthAny = ~0u;
unsigned auth_bit(std::string_view name) {
    if (name == "basic") return kAuthBasic;
    if (name == "digest") return kAuthDigest;
    if (name == "negotiate") return kAuthNegotiate;
    if (name == "ntlm") return kAuthNtlm;
    if (name == "ntlm-wb") return kAuthNtlmWb;
    return 0;
}

// The lines curl sends for the text of one header (a -H value, or the header
// that -A, -e or --oauth2-bearer give): curl writes the text as it stands, so
// a CR LF or a LF inside it ends one header line and begins the next (servers
// take a lone LF for a line end too), and a line that begins with a blank
// continues the one before (an obsolete fold, which servers read as one
// space). Line breaks at the ends are no part of the value. (X39)
std::vector<std::string> header_lines(std::string_view raw) {
    std::vector<std::string> lines;
    if (raw.find('\n') == std::string_view::npos) {
        lines.emplace_back(raw);
        return lines;
    }
    const std::size_t begin = raw.find_first_not_of("\r\n");
    if (begin == std::string_view::npos) return {std::string(raw)};
    raw = raw.substr(begin, raw.find_last_not_of("\r\n") + 1 - begin);
    while (true) {
        const std::size_t lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!lines.empty() && !line.empty() && is_blank(line[0])) {
            std::string& before = lines.back();
            while (!before.empty() && is_blank(before.back())) before.pop_back();
            before += ' ';
            before.append(line.substr(skip_blanks(line, 0)));
        } else {
            lines.emplace_back(line);
        }
        if (lf == std::string_view::npos) break;
        raw.remove_prefix(lf + 1);
    }
    return lines;
}

// curl's one-letter options, as curl reads a word that holds several of them
// or has the value glued on (-sSL, -H'Name: v', -bsid=x, -XPOST): these take
// a value, the rest of the word or else the next word ...
constexpr std::string_view kShortWithValue = "AbcCdDeEFhHKmoPQrtTuUwxXyYz";
// ... and these take none.
constexpr std::string_view kShortFlags = "0123456aBfGgiIjJkLlMNnOpqRsSvVZ#:";

// The long options of a current curl (those of curl 7.88 and the ones added
// since), sorted: an option that takes a value consumes the next word, so
// that a proxy (-x), its credentials (-U) or any other value never reads as
// the request URL or a credential of the request.
constexpr std::string_view kLongWithValue[] = {
    "abstract-unix-socket", "alt-svc", "aws-sigv4", "cacert", "capath", "cert", "cert-type", "ciphers", "config",
    "connect-timeout", "connect-to", "continue-at", "cookie", "cookie-jar", "create-file-mode", "crlfile", "curves",
    "data", "data-ascii", "data-binary", "data-raw", "data-urlencode", "delegation", "dns-interface",
    "dns-ipv4-addr", "dns-ipv6-addr", "dns-servers", "doh-url", "dump-header", "ech", "egd-file", "engine",
    "etag-compare", "etag-save", "expect100-timeout", "form", "form-string", "ftp-account",
    "ftp-alternative-to-user", "ftp-method", "ftp-port", "ftp-ssl-ccc-mode", "happy-eyeballs-timeout-ms",
    "haproxy-clientip", "header", "help", "hostpubmd5", "hostpubsha256", "hsts", "interface", "ip-tos",
    "ipfs-gateway", "json", "keepalive-cnt", "keepalive-time", "key", "key-type", "knownhosts", "krb", "libcurl",
    "limit-rate", "local-port", "login-options", "mail-auth", "mail-from", "mail-rcpt", "max-filesize", "max-redirs",
    "max-time", "netrc-file", "noproxy", "oauth2-bearer", "output", "output-dir", "parallel-max",
    "parallel-max-host", "pass", "pinnedpubkey", "preproxy", "proto", "proto-default", "proto-redir", "proxy",
    "proxy-cacert", "proxy-capath", "proxy-cert", "proxy-cert-type", "proxy-ciphers", "proxy-crlfile",
    "proxy-header", "proxy-key", "proxy-key-type", "proxy-pass", "proxy-pinnedpubkey", "proxy-service-name",
    "proxy-tls13-ciphers", "proxy-tlsauthtype", "proxy-tlspassword", "proxy-tlsuser", "proxy-user", "proxy1.0",
    "pubkey", "quote", "random-file", "range", "rate", "referer", "request", "request-target", "resolve", "retry",
    "retry-delay", "retry-max-time", "sasl-authzid", "service-name", "sigalgs", "socks4", "socks4a", "socks5",
    "socks5-gssapi-service", "socks5-hostname", "speed-limit", "speed-time", "ssl-sessions", "stderr",
    "telnet-option", "tftp-blksize", "time-cond", "tls-max", "tls13-ciphers", "tlsauthtype", "tlspassword",
    "tlsuser", "trace", "trace-ascii", "trace-config", "unix-socket", "upload-file", "upload-flags", "url",
    "url-query", "user", "user-agent", "variable", "vlan-priority", "write-out",
};
constexpr std::string_view kLongFlags[] = {
    "anyauth", "append", "basic", "ca-native", "cert-status", "compressed", "compressed-ssh", "create-dirs", "crlf",
    "digest", "disable", "disable-eprt", "disable-epsv", "disallow-username-in-url", "doh-cert-status",
    "doh-insecure", "dump-ca-embed", "fail", "fail-early", "fail-with-body", "false-start", "follow", "form-escape",
    "ftp-create-dirs", "ftp-pasv", "ftp-pret", "ftp-skip-pasv-ip", "ftp-ssl-ccc", "ftp-ssl-control", "get",
    "globoff", "haproxy-protocol", "head", "http0.9", "http1.0", "http1.1", "http2", "http2-prior-knowledge",
    "http3", "http3-only", "ignore-content-length", "include", "insecure", "ipv4", "ipv6", "junk-session-cookies",
    "list-only", "location", "location-trusted", "mail-rcpt-allowfails", "manual", "metalink", "mptcp", "negotiate",
    "netrc", "netrc-optional", "next", "no-alpn", "no-buffer", "no-clobber", "no-keepalive", "no-npn",
    "no-progress-meter", "no-sessionid", "ntlm", "ntlm-wb", "out-null", "parallel", "parallel-immediate",
    "path-as-is", "post301", "post302", "post303", "progress-bar", "proxy-anyauth", "proxy-basic", "proxy-ca-native",
    "proxy-digest", "proxy-http2", "proxy-insecure", "proxy-negotiate", "proxy-ntlm", "proxy-ssl-allow-beast",
    "proxy-ssl-auto-client-cert", "proxy-tlsv1", "proxytunnel", "raw", "remote-header-name", "remote-name",
    "remote-name-all", "remote-time", "remove-on-error", "retry-all-errors", "retry-connrefused", "sasl-ir",
    "show-error", "show-headers", "silent", "skip-existing", "socks5-basic", "socks5-gssapi", "socks5-gssapi-nec",
    "ssl", "ssl-allow-beast", "ssl-auto-client-cert", "ssl-no-revoke", "ssl-reqd", "ssl-revoke-best-effort", "sslv2",
    "sslv3", "styled-output", "suppress-connect-headers", "tcp-fastopen", "tcp-nodelay", "tftp-no-options",
    "tls-earlydata", "tlsv1", "tlsv1.0", "tlsv1.1", "tlsv1.2", "tlsv1.3", "tr-encoding", "trace-ids", "trace-time",
    "use-ascii", "verbose", "version", "xattr",
};

static_assert(std::is_sorted(std::begin(kLongWithValue), std::end(kLongWithValue)));
static_assert(std::is_sorted(std::begin(kLongFlags), std::end(kLongFlags)));

template <std::size_t N>
bool in_table(const std::string_view (&names)[N], std::string_view name) {
    return std::binary_search(std::begin(names), std::end(names), name);
}

// A long option word ("--" and a name) as curl reads it: the name exact, a
// boolean one behind "no-", or an abbreviation that only one option begins
// with (--heade is --header). curl refuses the whole command for a word that
// several options begin with (--hea: head, header) or none (X43): an
// option dropped silently could take its value for the request URL.
enum class LongStatus { Known, Unknown, Ambiguous };
struct LongOption {
    std::string_view name;
    bool takes_value = false;
    LongStatus status = LongStatus::Known;
};
LongOption curl_long_option(std::string_view word) {
    std::string_view name = word.substr(2);
    // "--expand-NAME" is NAME with {{variables}} expanded in its value (curl 8.3).
    if (name.starts_with("expand-") && in_table(kLongWithValue, name.substr(7))) name.remove_prefix(7);
    if (in_table(kLongWithValue, name)) return LongOption{name, true};
    if (in_table(kLongFlags, name)) return LongOption{name, false};
    if (name.starts_with("no-") && in_table(kLongFlags, name.substr(3))) return LongOption{name, false};
    std::optional<LongOption> hit;
    for (const bool value : {true, false}) {
        const std::span<const std::string_view> table =
            value ? std::span<const std::string_view>(kLongWithValue) : std::span<const std::string_view>(kLongFlags);
        for (std::string_view full : table) {
            if (!full.starts_with(name)) continue;
            if (hit) return LongOption{name, false, LongStatus::Ambiguous};
            hit = LongOption{full, value};
        }
    }
    return hit ? *hit : LongOption{name, false, LongStatus::Unknown};
}

// Whether a word is a curl option that takes a value (long ones by their full name).
bool takes_value(std::string_view w) {
    if (w.size() == 2 && w[0] == '-' && w[1] != '-') return kShortWithValue.find(w[1]) != std::string_view::npos;
    return w.starts_with("--") && in_table(kLongWithValue, w.substr(2));
}

// The words curl reads in a word of joined one-letter options: "-sH" gives
// "-s", "-H"; "-HName: v" gives "-H", "Name: v". Empty when the word is none
// (a lone option, a long one, or a letter curl does not know).
std::vector<std::string> split_short_options(std::string_view w) {
    std::vector<std::string> out;
    if (w.size() <= 2 || w[0] != '-' || w[1] == '-') return out;
    for (std::size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (kShortFlags.find(c) != std::string_view::npos) {
            out.push_back({'-', c});
        } else if (kShortWithValue.find(c) != std::string_view::npos) {
            out.push_back({'-', c});
            if (k + 1 < w.size()) out.emplace_back(w.substr(k + 1));
            return out;
        } else {
            return {};
        }
    }
    return out;
}

}  // namespace

std::string shell_expansion_note(std::string_view v) {
    const std::string said = " which the pasted text does not hold; it was read as written.";
    switch (v.empty() ? '$' : v[0]) {
        case '`': return "the shell puts the output of the command " + std::string(v) + " in its place," + said;
        case '~': return "the shell puts a directory in place of " + std::string(v) + "," + said;
        case '{': return "the shell makes several words of " + std::string(v) + "," + said;
        default: return "the shell puts the value of the variable " + std::string(v) + " in its place," + said;
    }
}

std::string shell_expansion_in_url(std::string_view v) {
    if (!v.empty() && (v[0] == '$' || v[0] == '%'))
        return "the request URL holds the shell variable " + std::string(v) +
               ", whose value the pasted text does not hold; no base_url was written.";
    return "the request URL holds " + std::string(v) +
           ", which the shell expands to what the pasted text does not hold; no base_url was written.";
}

ParsedRequest parse_curl_text(std::string_view text) { return parse_curl_words(tokenize_words(strip_view(text)), nullptr); }

namespace {

// Words that end what curl receives before a pipe or a redirection of the
// shell ("| jq .", "> out.json"): none of them is a URL of the command.
bool is_shell_operator(std::string_view w) {
    return w == "|" || w == "|&" || w.starts_with('>') || w.starts_with('<') || w == "2>&1" || w.starts_with("&>") ||
           ((w.starts_with("1>") || w.starts_with("2>")));
}

}  // namespace

ParsedRequest parse_curl_words(const Words& words, HeaderSink* sink) {
    if (!words.refusal.empty()) throw ValueError(words.refusal);
    if (words.empty()) throw ValueError("curl input is empty.");
    // The first word is the program (curl, curl.exe, a path to it), never a
    // URL; a text that begins with an option has none.
    const std::size_t i = words[0].starts_with('-') ? 0 : 1;
    ParsedRequest req;
    req.url_default_scheme = std::string();
    auto put = [&](HeaderPair&& h) {
        if (sink) sink->add(std::move(h));
        else req.headers.push_back(std::move(h));
    };
    // With a sink, the cookie strings of -b are handed to it at the end (a
    // Cookie header may yet drop them), from where they stand: the words, or
    // `cookie_parts` for the value of a word of joined options.
    std::vector<std::string_view> cookie_texts;
    std::deque<std::string> cookie_parts;
    std::string method;
    std::optional<std::string> user;        // -u user:password
    std::optional<std::string> bearer;      // --oauth2-bearer
    std::optional<std::string> user_agent;  // -A
    std::optional<std::string> referer;     // -e
    std::string user_option;                // -u as written, for the notes
    // The names of -H headers (removals too) that decide what curl adds itself,
    // normalized; any other name is not kept (a paste may hold very many).
    std::vector<std::string> header_names;
    unsigned auth = 0;                     // curl's ways of authenticating (see auth_bit)
    std::vector<std::string> auth_words;   // the switches that set them, as written
    std::string netrc;                     // a .netrc option as written
    bool sigv4 = false;  // --aws-sigv4
    std::size_t header_count = 0;
    // A paste of several commands: only the first is read (a later one's
    // headers belong to another request, often to another host).
    std::size_t n = words.size();
    for (std::size_t k = i; k < words.size(); ++k) {
        const bool starts = is_command_start(words[k]) &&
                            (words.line_start(k) || (k > 0 && is_command_separator(words[k - 1])));
        if (!starts) continue;
        if (req.command_count == 1) n = k;
        ++req.command_count;
    }
    // A line break that no continuation ("\", "^" or "`" right before it)
    // hides ends the command where the shell ends it: a blank after the
    // backslash ("\ ") escapes the blank, not the line break. The words of the
    // lines after it never reach curl (X11 names a next curl command).
    for (std::size_t k = 1; k < n; ++k) {
        if (!words.line_start(k)) continue;
        const std::string_view w = words[k];
        // Named when it is an option word alone ("-H", "--header"): a word
        // with a value joined to it (-uuser:pw) may be a secret.
        auto option_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
        const bool shown = (w.size() == 2 && w[0] == '-' && std::isalpha(static_cast<unsigned char>(w[1]))) ||
                           (w.size() > 2 && w.size() <= 40 && w.starts_with("--") &&
                            std::all_of(w.begin() + 2, w.end(), option_char));
        req.notes.push_back("the command ends at the end of its line " +
                            std::string(shown ? "before " + str_repr(w) : "before the next line") +
                            " (no continuation character ends the line, or a blank follows it); what follows "
                            "was not read.");
        n = k;
        break;
    }
    for (const std::string& v : words.variables) {
        req.shell_variables.push_back(v);
        req.notes.push_back(shell_expansion_note(v));
    }
    if (sink) {
        // About one header for each -H word (joined ones such as -H'...' are not counted).
        std::size_t expected = 0;
        for (std::size_t k = i; k < n; ++k) expected += words[k] == "-H" || words[k] == "--header";
        sink->expect(expected + 3);
    }
    auto note = [&](std::string text) {
        if (std::find(req.notes.begin(), req.notes.end(), text) == req.notes.end()) req.notes.push_back(std::move(text));
    };
    // The -H text whose line break at its end ends the request's headers
    // (X58); a -H header after it never reaches the server as a header.
    std::string head_ended;
    auto before_the_end = [&](const std::string& where) {
        if (!head_ended.empty() && head_ended != where)
            throw ValueError("Invalid header (" + head_ended + "): it ends with a line break, so curl sends an "
                             "empty line after it, which ends the request's headers before " + where +
                             "; nothing was written.");
    };
    // The header lines after the first of one header text, as curl sends
    // them (header_lines); each is a header of its own.
    auto put_more = [&](const std::vector<std::string>& lines, const std::string& where) {
        for (std::size_t k = 1; k < lines.size(); ++k) {
            if (lines[k].empty() || text::isspace(lines[k]))
                throw ValueError("Invalid header (" + where + "): an empty line inside it would end the request's "
                                 "headers; the text is not shown.");
            HeaderPair h = parse_header_at(lines[k], where);
            if (std::string blank = blank_before_colon(lines[k], where); !blank.empty()) note(std::move(blank));
            else put(std::move(h));
        }
    };
    // A header curl adds itself (Authorization, User-Agent, Referer), as the
    // lines curl sends for it. curl sends these before the -H headers, so a
    // line break at the end of one is an empty line before the rest of the
    // request's headers (X58).
    auto put_own = [&](std::string_view name, std::string_view value, const std::string& where) {
        if (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            throw ValueError("Invalid header (" + where + "): it ends with a line break, so curl sends an empty "
                             "line after it, which ends the request's headers; nothing was written.");
        const std::vector<std::string> lines = header_lines(std::string(name) + ": " + std::string(value));
        put(parse_header_at(lines.front(), where));
        put_more(lines, where);
    };
    // The words still to read are words[k..n), after the parts of a word of
    // joined options (`parts`, the next one last), which are read first: a
    // word so split costs its parts alone (a paste of many -sSL words stays
    // linear).
    std::size_t k = i;
    std::vector<std::string> parts;
    auto value = [&]() -> std::string_view { return parts.empty() ? words[k] : std::string_view(parts.back()); };
    // `count` words taken: the current one (already out) and its value.
    auto take = [&](std::size_t count) {
        if (count < 2) return;
        if (parts.empty()) ++k;
        else parts.pop_back();
    };
    // Long option words of the whole command (later requests too): curl
    // refuses the command for one it cannot tell. An option's value is no
    // option, whatever it looks like.
    for (std::size_t j = i; j < n; ++j) {
        const std::string_view w = words[j];
        if (is_shell_operator(w) || is_command_separator(w)) break;  // another program's words follow
        if (w.starts_with("--") && w.size() > 2) {
            const LongOption opt = curl_long_option(w);
            if (opt.status != LongStatus::Known) {
                throw ValueError("option " + std::string(w) +
                                 (opt.status == LongStatus::Ambiguous ? ": is ambiguous" : ": is unknown") +
                                 "; curl refuses the command.");
            }
            j += opt.takes_value;
        } else if (takes_value(w)) {
            ++j;
        } else if (!split_short_options(w).empty()) {
            // A group of letters: the first that takes a value takes the rest
            // of the word, or the next word when it is the last letter.
            for (std::size_t c = 1; c < w.size(); ++c) {
                if (kShortWithValue.find(w[c]) == std::string_view::npos) continue;
                j += c + 1 == w.size();
                break;
            }
        }
    }
    while (!parts.empty() || k < n) {
        std::string w;
        if (parts.empty()) {
            w = words[k++];
        } else {
            w = std::move(parts.back());
            parts.pop_back();
        }
        const bool has_value = !parts.empty() || k < n;
        // Long options by their full name (curl takes abbreviations); messages
        // name the option as written.
        std::string written;  // the word as written, when read as another spelling
        if (w.starts_with("--") && w.size() > 2) {
            if (const LongOption opt = curl_long_option(w); opt.status == LongStatus::Known && w.substr(2) != opt.name)
                written = std::exchange(w, "--" + std::string(opt.name));
        }
        const std::string& shown = written.empty() ? w : written;
        if (w == "--next" || w == "-:") {
            // Before any URL curl passes it over: the options on both sides
            // are the one request's (X42).
            if (req.url.empty()) continue;
            // The options after it are another request's (often to another
            // host): only the first request is read, and the command says so.
            ++req.request_count;
            for (const std::string& r : parts) req.request_count += r == "--next" || r == "-:";
            for (; k < n; ++k) req.request_count += words[k] == "--next" || words[k] == "-:";
            break;
        }
        if ((w == "-H" || w == "--header") && has_value && value().starts_with('@')) {
            // As in curl, "@name" reads header lines from a file (or "-",
            // standard input), which is not read here.
            note(shown + " with \"@\" names a file of headers; its headers were not read.");
            ++header_count;
            take(2);
        } else if (w == "-H" || w == "--header") {
            if (!has_value) throw ValueError("Missing header value after " + shown);
            const std::string_view raw = value();
            const std::string where = "curl header " + std::to_string(++header_count);
            if (!raw.empty() && is_blank(raw[0]) && raw.find_first_not_of(" \t") != std::string_view::npos) {
                // curl sends the text as it stands: a line that begins with a
                // blank continues the header line before it (an obsolete fold),
                // and no server reads a header of its own there.
                note(where + " begins with a blank, so curl sends it as the continuation of the line before "
                     "it, no header of its own; it was not written.");
                take(2);
                continue;
            }
            // Line breaks at the ends of the text are sent as they stand: one at
            // its start, or one at its end with more -H headers after it, is an
            // empty line that ends the request's headers before a header
            // curl sends, and a CR alone at its end is no line end (X58).
            if (const std::size_t lead = raw.find_first_not_of("\r\n"); lead != std::string_view::npos) {
                if (lead > 0)
                    throw ValueError("Invalid header (" + where + "): it begins with a line break, so curl sends "
                                     "an empty line before it, which ends the request's headers; nothing was "
                                     "written.");
                if (const std::string_view tail = raw.substr(raw.find_last_not_of("\r\n") + 1); !tail.empty()) {
                    if (tail.find('\n') == std::string_view::npos)
                        throw ValueError("Invalid header (" + where + "): it ends with a carriage return without a "
                                         "line feed, which HTTP does not allow; nothing was written.");
                    if (head_ended.empty()) head_ended = where;
                }
            }
            // A line break inside the text: curl sends several header lines.
            const std::vector<std::string> lines = header_lines(raw);
            std::optional<HeaderPair> parsed = curl_header(lines.front(), where);
            if (!parsed) {
                if (lines.size() > 1) before_the_end(where);
                put_more(lines, where);  // the first line sends nothing, as in curl
                take(2);
                continue;
            }
            if (std::string blank = blank_before_colon(lines.front(), where); !blank.empty()) {
                // No header of that name to a server, nor to curl, which still
                // sends its own (-u's Authorization) beside it.
                note(std::move(blank));
                if (lines.size() > 1) before_the_end(where);
                put_more(lines, where);
                take(2);
                continue;
            }
            HeaderPair h = std::move(*parsed);
            std::string name = normalize_header_name(h.first);
            if ((name == "authorization" || name == "user-agent" || name == "referer" || name == "cookie") &&
                std::find(header_names.begin(), header_names.end(), name) == header_names.end())
                header_names.push_back(std::move(name));
            // "Name:" with no value tells curl not to send that header (one it
            // would add itself); it sends nothing for it, and neither do we.
            const bool removal = h.second.empty() && lines.front().find(':') != std::string::npos;
            if (!removal || lines.size() > 1) before_the_end(where);
            if (!removal) put(std::move(h));
            put_more(lines, where);
            take(2);
        } else if (w == "-b" || w == "--cookie") {
            if (!has_value) throw ValueError("Missing cookie value after " + shown);
            const std::string_view v = value();
            // As in curl, a value without "=" names a file to read cookies from.
            if (v.find('=') == std::string_view::npos) {
                if (!v.empty()) note(shown + " without \"=\" names a cookie file; its cookies were not read.");
            } else if (!sink) {
                req.cookies.emplace_back(v);
            } else {
                cookie_texts.push_back(parts.empty() ? v : std::string_view(cookie_parts.emplace_back(v)));
            }
            take(2);
        } else if (w == "-X" || w == "--request") {
            if (!has_value) throw ValueError("Missing HTTP method after " + shown);
            method = text::upper(value());
            take(2);
        } else if (w == "--url") {
            if (!has_value) throw ValueError("Missing URL after --url.");
            // curl requests its URLs in the order given, --url or not: the
            // first one is the first request's (X40).
            if (req.url.empty()) req.url = value();
            take(2);
        } else if (w == "-e" || w == "--referer") {
            // The page the request came from is no request URL, even before it;
            // it is the Referer header, less curl's ";auto" switch.
            if (has_value) {
                const std::string_view v = value();
                referer = std::string(v.substr(0, v.find(";auto")));
            }
            take(has_value ? 2 : 1);
        } else if ((w == "-A" || w == "--user-agent") && has_value) {
            user_agent = std::string(value());
            take(2);
        } else if ((w == "-u" || w == "--user") && has_value) {
            user = std::string(value());
            user_option = shown;
            take(2);
        } else if (w == "--oauth2-bearer" && has_value) {
            bearer = std::string(value());
            auth |= kAuthBearer;
            auth_words.push_back(shown);
            take(2);
        } else if (w == "-K" || w == "--config") {
            // curl reads more options from that file (headers, cookies, a user),
            // which is not read here; the rest of the command still is.
            if (has_value) note(shown + " names a file of curl options; its options were not read.");
            take(has_value ? 2 : 1);
        } else if (w == "--netrc-file") {
            if (has_value && netrc.empty()) netrc = shown;
            take(has_value ? 2 : 1);
        } else if (w == "--proto-default") {
            if (has_value) req.url_default_scheme = text::lower(value());
            take(has_value ? 2 : 1);
        } else if (w == "--aws-sigv4") {
            // curl signs every request with the key of -u (never sends it):
            // a signature is no header to replay.
            sigv4 = true;
            take(has_value ? 2 : 1);
        } else if (std::vector<std::string> split = split_short_options(w); !split.empty()) {
            // Read again as the separate words curl sees in it.
            for (auto it = split.rbegin(); it != split.rend(); ++it) parts.push_back(std::move(*it));
        } else if (takes_value(w)) {
            // Any other option with a value (a proxy and its credentials, data,
            // files): the value is the option's, never the URL or a credential.
            take(has_value ? 2 : 1);
        } else if (w.starts_with('-') && w.size() > 1) {
            const std::string_view name = std::string_view(w).substr(w.starts_with("--") ? 2 : 1);
            if (w.starts_with("--") && auth_bit(name)) {
                auth |= auth_bit(name);
                auth_words.push_back(shown);
            } else if (w.starts_with("--no-") && auth_bit(name.substr(3))) {
                auth &= ~auth_bit(name.substr(3));
                auth_words.push_back(shown);
            } else if (w == "--anyauth") {
                auth = kAuthAny;
                auth_words.push_back(shown);
            } else if ((w == "-n" || w == "--netrc" || w == "--netrc-optional") && netrc.empty()) {
                netrc = shown;
            } else if (w == "-g" || w == "--globoff") {
                req.url_globs = false;
            } else if (w == "--no-globoff") {
                req.url_globs = true;
            }
            take(1);
        } else if (is_shell_operator(w) || is_command_separator(w)) {
            break;  // a pipe, a redirection or another command: curl's arguments end before it
        } else {
            // Every other word is a URL to curl, with or without a scheme
            // ("a.example/x" is http://a.example/x); the first is the first
            // request's (X40).
            if (req.url.empty()) req.url = w;
            take(1);
        }
    }
    req.method = method.empty() ? "GET" : method;
    // curl sends a Cookie header given with -H (or none, for "Cookie:") in
    // place of the cookies of -b, never both.
    if (std::find(header_names.begin(), header_names.end(), "cookie") != header_names.end()) req.cookies.clear();
    else if (sink)
        for (std::string_view raw : cookie_texts) sink->cookies(raw);

    // The headers curl itself would send: Authorization for -u, credentials
    // in the URL or --oauth2-bearer; User-Agent for -A and Referer for -e. A
    // header given with -H wins, as in curl, also one that removes it.
    auto named = [&](std::string_view name) {
        return std::find(header_names.begin(), header_names.end(), name) != header_names.end();
    };
    if (!named("authorization")) {
        std::optional<std::string> value;
        // The credentials curl has: -u wins over the URL's; without a colon
        // curl asks for the password, which the text does not hold.
        const std::optional<std::string> from_url = user ? std::nullopt : url_credentials(req.url);
        const bool asks_password = user && user->find(':') == std::string::npos;
        const std::optional<std::string> credentials =
            user && !asks_password ? user : from_url;
        // No way chosen is Basic; one alone is used on the first request.
        const unsigned way = auth == 0 ? kAuthBasic : auth;
        const std::string way_words = [&] {
            std::string out;
            for (const std::string& a : auth_words)
                if (out.find(a) == std::string::npos) out += (out.empty() ? "" : " ") + a;
            return out;
        }();
        if (sigv4) {
            note("--aws-sigv4 signs each request anew with the key of -u; no Authorization header was written.");
        } else if (way == kAuthBearer && bearer) {
            // --oauth2-bearer makes Bearer curl's way of authenticating.
            value = "Bearer " + *bearer;
        } else if (way == kAuthBasic && credentials) {
            value = "Basic " + base64(*credentials);
        } else if (way != kAuthBasic && way != kAuthBearer && (user || from_url || bearer)) {
            // curl sends the credentials only once the server asks for them.
            note(way_words + " make curl send the credentials only when the server asks for them; "
                 "no Authorization header was written.");
        } else if (way == kAuthBasic && asks_password) {
            note(user_option + " gives a user without a password, which curl asks for; "
                 "no Authorization header was written.");
        }
        // curl takes the login of a .netrc file where the text gives none: said, not read (X45).
        const std::string url_info = [&] {
            const std::string authority = split_curl_url(req.url).authority;
            const std::size_t at = authority.rfind('@');
            return at == std::string::npos ? std::string() : authority.substr(0, at);
        }();
        const bool whole_login = (user && !asks_password) || url_info.find(':') != std::string::npos;
        if (!netrc.empty() && !sigv4 && way != kAuthBearer && !whole_login)
            note(netrc + " reads the login from a .netrc file; its credentials were not read.");
        if (value) put_own("Authorization", *value, "Authorization");
    }
    // An empty -A or -e value sends no header at all.
    if (user_agent && !user_agent->empty() && !named("user-agent")) put_own("User-Agent", *user_agent, "-A");
    if (referer && !referer->empty() && !named("referer")) put_own("Referer", *referer, "-e");
    return req;
}

CurlUrl split_curl_url(std::string_view url) {
    CurlUrl out;
    // A scheme is a letter, then letters, digits, "+", "-" or "."; curl takes
    // it as one only before ":/" (so "localhost:8080/x" has none), and then
    // one to three slashes before the authority.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!url.empty() && alpha(url[0])) {
        std::size_t k = 1;
        while (k < url.size() && (alpha(url[k]) || (url[k] >= '0' && url[k] <= '9') || url[k] == '+' ||
                                  url[k] == '-' || url[k] == '.'))
            ++k;
        if (k + 1 < url.size() && url[k] == ':' && url[k + 1] == '/') {
            out.scheme = std::string(url.substr(0, k));
            std::size_t p = k + 1;
            while (p < url.size() && url[p] == '/') ++p;
            out.well_formed = p - (k + 1) <= 3;
            out.authority_at = p;
        }
    }
    out.authority = std::string(url.substr(out.authority_at, url.find_first_of("/?#", out.authority_at) - out.authority_at));
    return out;
}

std::string curl_url_without_password(std::string_view url, bool drop_user) {
    const CurlUrl parts = split_curl_url(url);
    const std::size_t at = parts.authority.rfind('@');
    if (at == std::string::npos) return std::string(url);
    const std::string_view info = std::string_view(parts.authority).substr(0, at);
    std::string out(url.substr(0, parts.authority_at));
    if (!drop_user) {
        const std::size_t colon = info.find(':');
        out += info.substr(0, colon);
        if (colon != std::string_view::npos) out += ":***";
        out += '@';
    }
    out += url.substr(parts.authority_at + at + 1);
    return out;
}
}  // namespace zorvat::drovik
