// Raw HTTP requests (and HTTP/2 header copies) read as HTTP reads them, the
// choice between them and a curl command (or a PowerShell web command, which
// is refused naming the copy to take), and command-line text.
#include "zorvat/analyzer/drovik/internal.hpp"
#include "zorvat/analyzer/drovik/scan.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <span>

namespace zorvat::drovik {

using namespace scan;

// ---- raw HTTP requests -------------------------------------------------------------

bool matches_request_line(std::string_view s) {
    // Written out rather than compiled: every part is a plain run, so one pass
    // decides, and white space and digits are the host's (\s, \d of a str pattern).
    auto skip = [&](std::size_t pos, bool space) {
        while (pos < s.size()) {
            std::size_t next;
            if (space_at(s, pos, next) != space) break;
            pos = next;
        }
        return pos;
    };
    // The method: a token of any case ("get" too; X49).
    auto tchar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    std::size_t i = 0;
    while (i < s.size() && tchar(s[i])) ++i;
    if (i == 0) return false;
    // ... but "curl" there is a curl command written otherwise ("curl" and a tab).
    if (const std::string m = text::ascii_lower(s.substr(0, i)); m == "curl" || m == "curl.exe") return false;
    std::size_t t = skip(i, true);
    if (t == i || t == s.size()) return false;
    std::size_t end;
    const std::string_view target = s.substr(t);
    if (is_http_url(target)) {
        const std::size_t body = t + (target[4] == 's' ? 8 : 7);
        end = skip(body, false);
        if (end == body) return false;
    } else if (s[t] == '/') {
        end = skip(t + 1, false);
    } else if (s[t] == '*') {
        end = t + 1;
    } else {
        return false;
    }
    // `$` of the host's pattern also matches before one final line feed.
    auto at_end = [&](std::size_t pos) { return pos == s.size() || (pos + 1 == s.size() && s[pos] == '\n'); };
    if (at_end(end)) return true;
    std::size_t v = skip(end, true);
    if (v == end || !starts_with(s.substr(v), "HTTP/")) return false;
    v += 5;
    auto digit = [&](std::size_t& pos) {
        if (pos >= s.size()) return false;
        std::size_t next = pos;
        if (!text::is_decimal(text::next_code_point(s, next))) return false;
        pos = next;
        return true;
    };
    if (!digit(v)) return false;
    if (at_end(v)) return true;
    if (s[v] != '.') return false;
    ++v;
    return digit(v) && at_end(v);
}

namespace {

bool is_blank_line(std::string_view line) { return text::isspace(line) || line.empty(); }

}  // namespace

namespace {

// Whether a header line is an HTTP/2 pseudo-header's (":authority: h").
bool pseudo_name(std::string_view line) {
    const std::size_t k = line.find_first_not_of(" \t");
    return k != std::string_view::npos && line[k] == ':';
}

}  // namespace

UriHead split_uri_head(std::string_view s) {
    UriHead out;
    const std::size_t size = s.size();
    const std::size_t colon = s.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
        auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        bool ok = alpha(s[0]);
        for (std::size_t k = 1; ok && k < colon; ++k) {
            const char c = s[k];
            ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }
        if (ok) {
            out.scheme = std::string(s.substr(0, colon));
            s.remove_prefix(colon + 1);
        }
    }
    if (starts_with(s, "//")) {
        s.remove_prefix(2);
        out.authority = std::string(s.substr(0, s.find_first_of("/?#")));
        out.authority_at = size - s.size();
    }
    return out;
}


namespace {

// CR, LF and CR LF line breaks of a text: the lines parse_http_request_text counts.
std::size_t count_line_breaks(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\n' || (s[k] == '\r' && (k + 1 == s.size() || s[k + 1] != '\n'))) ++n;
    }
    return n;
}

// `lines_before`: lines of the pasted text before `text`, so that an error
// names the line as the user sees it.
// `pseudo`: the text has no request line, its HTTP/2 pseudo-headers
// (:method, :scheme, :authority, :path) tell what it would say, as in a
// browser's copy of an HTTP/2 request's headers.
ParsedRequest parse_http_request_lines(std::string_view text, std::string_view default_scheme,
                                       std::size_t lines_before, HeaderSink* sink, bool pseudo = false) {
    // The lines between CR, LF and CR LF breaks, read one at a time as views
    // of the text (a paste may hold very many), `line` the one numbered `index`.
    // HTTP ends a line with CR LF (or a LF alone); a CR without a LF after it
    // is invalid (RFC 9112, 2.2): it never starts another header, as it did
    // when taken for a line break ("X-A: a\rX-Injected: yes").
    // The head only: a body may hold any bytes. It ends at the first empty
    // line after a line of text.
    std::size_t head_end = text.size();
    for (std::size_t at = text.find_first_not_of(" \t\r\n\f\v"); at != std::string_view::npos && at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) break;
        const std::size_t next = text.find('\n', lf + 1);
        std::string_view l = text.substr(lf + 1, (next == std::string_view::npos ? text.size() : next) - lf - 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty() || l.find_first_not_of(" \t") == std::string_view::npos) {
            head_end = lf + 1;
            break;
        }
        at = lf + 1;
    }
    const std::string_view head = text.substr(0, head_end);
    for (std::size_t cr = head.find('\r'); cr != std::string_view::npos; cr = head.find('\r', cr + 1)) {
        if (cr + 1 < text.size() && text[cr + 1] == '\n') continue;
        if (text.find_first_not_of(" \t\r\n\f\v", cr) == std::string_view::npos) break;  // trailing white space
        const std::size_t line_no = lines_before + 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cr), '\n'));
        throw ValueError("Invalid HTTP request (line " + std::to_string(line_no) +
                         "): a carriage return without a line feed after it, which HTTP does not allow; "
                         "nothing was written.");
    }
    std::string_view rest = text;
    std::string_view line;
    std::size_t index = 0;
    bool more = true;    // `line` is a line of the text
    bool ended = false;  // the last line was read
    auto next = [&] {
        if (ended) return false;
        const std::size_t br = rest.find('\n');
        line = rest.substr(0, br);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (br == std::string_view::npos) ended = true;
        else rest.remove_prefix(br + 1);
        return true;
    };
    for (more = next(); more && is_blank_line(line); ++index) more = next();
    if (!more) throw ValueError("HTTP request input is empty.");
    const std::size_t first = index;
    ParsedRequest req;
    std::string target;
    if (!pseudo) {
        const std::string request_line = text::strip(line);
        if (!matches_request_line(request_line))
            throw ValueError("Unsupported HTTP request line: " + str_repr(request_line));
        const std::vector<std::string> parts = text::split(request_line);
        if (sink) sink->expect(count_line_breaks(text) - first);  // the lines after the request line
        req.method = text::upper(parts[0]);
        target = parts[1];
    } else if (sink) {
        sink->expect(count_line_breaks(text) - first + 1);
    }
    std::optional<std::string> pseudo_scheme;  // :scheme

    std::string host;
    std::string scheme(default_scheme);
    // A folded header line (RFC 7230's obs-fold: one that begins with a blank)
    // continues the header before it, joined by one space. Folds are lines
    // indented deeper than the first header line, so that a paste whose header
    // lines are all indented alike (from a document or a chat) has none.
    auto indent = [](std::string_view l) { return skip_blanks(l, 0); };
    auto advance = [&] {
        more = next();
        ++index;
    };
    if (!pseudo) advance();  // the headers begin on the first line when there is no request line
    const std::size_t base_indent = more ? indent(line) : 0;
    if (base_indent > 0 && !pseudo) {
        // A header line led by white space right after the request line is
        // no header to HTTP (RFC 9112, 2.2: rejected or ignored). Header
        // lines all indented alike are a document's margin instead (X17);
        // a later one that stands further out shows that this is none.
        std::string_view scan = rest;
        for (;;) {
            const std::size_t br = scan.find('\n');
            std::string_view l = scan.substr(0, br);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (is_blank_line(l)) break;
            if (indent(l) < base_indent)
                throw ValueError("Invalid HTTP request (line " + std::to_string(lines_before + index + 1) +
                                 "): the first header line begins with white space, which HTTP does not allow "
                                 "right after the request line; nothing was written.");
            if (br == std::string_view::npos) break;
            scan.remove_prefix(br + 1);
        }
    }
    while (more && !is_blank_line(line)) {
        const std::size_t at = index;
        std::string header(line);
        advance();
        while (more && !is_blank_line(line) && indent(line) > base_indent) {
            header += ' ';
            header += line.substr(indent(line));
            advance();
        }
        HeaderPair pair = parse_header_at(header, "line " + std::to_string(lines_before + at + 1));
        // White space between a name and its colon makes a line HTTP rejects
        // (RFC 9112, 5.1), no header of that name: left out, and named.
        if (const std::size_t colon = header.find(':', 1);
            colon != std::string::npos && !pseudo_name(header) && is_blank(header[colon - 1]) &&
            header.find_first_not_of(" \t") < colon) {
            const std::string note = "line " + std::to_string(lines_before + at + 1) +
                                     " has white space between the header name and its colon, which HTTP rejects; "
                                     "it was not written.";
            if (req.notes.size() < 16) req.notes.push_back(note);
            continue;
        }
        const std::string name = normalize_header_name(pair.first);
        if ((name == "host" || name == ":authority") && host.empty()) {
            host = text::strip(pair.second);
        } else if (name == "origin") {
            // An origin tells the scheme only, never the host.
            const UriHead head = split_uri_head(text::strip(pair.second));
            if (head.scheme && !head.scheme->empty()) scheme = text::lower(*head.scheme);
        } else if (name == "referer" && host.empty()) {
            const UriHead head = split_uri_head(text::strip(pair.second));
            if (head.scheme && !head.scheme->empty()) scheme = *head.scheme;
            if (head.authority && !head.authority->empty()) host = *head.authority;
        } else if (name == "cookie") {
            if (sink) sink->cookies(pair.second);
            else req.cookies.push_back(pair.second);
        } else if (pseudo && name == ":method" && !text::strip(pair.second).empty()) {
            req.method = text::upper(text::strip(pair.second));
        } else if (pseudo && name == ":path") {
            target = text::strip(pair.second);
        } else if (pseudo && name == ":scheme" && !text::strip(pair.second).empty()) {
            pseudo_scheme = text::lower(text::strip(pair.second));
        }
        if (sink) sink->add(std::move(pair));
        else req.headers.push_back(std::move(pair));
    }
    if (pseudo_scheme) scheme = *pseudo_scheme;  // the request's own scheme wins over Origin and Referer
    if (pseudo && target.empty()) target = "/";
    if (is_http_url(target)) req.url = target;
    else if (!host.empty()) req.url = scheme + "://" + host + (starts_with(target, "/") ? "" : "/") + target;
    else req.url = target;
    return req;
}

}  // namespace

ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme) {
    return parse_http_request_lines(text, default_scheme, 0, nullptr);
}

namespace {

// ":authority: h", ":method: GET" and the like: the first line of a copy of
// an HTTP/2 request's headers.
bool is_pseudo_header_line(std::string_view line) {
    const std::string lowered = text::ascii_lower(line.substr(0, 12));
    for (std::string_view name : {":authority:", ":method:", ":path:", ":scheme:", ":protocol:"})
        if (lowered.starts_with(name)) return true;
    return false;
}

// The refusal of a PowerShell web command, which auth-import does not read
// (a browser's "Copy as PowerShell": `$session = New-Object ...`,
// `Invoke-WebRequest -Uri ... -Headers @{...}`; or Windows PowerShell's
// `curl`, an alias of Invoke-WebRequest there, given its parameters); empty
// when the text is none. Told by PowerShell's own forms: a variable statement
// opening the text, the web cmdlets and their aliases, and their parameters
// (-Uri, -Headers, ... ; the table stands for the parameters of the two web
// cmdlets, any case), which curl would refuse or misread as its own letters.
std::string powershell_web_command(std::string_view text) {
    static constexpr std::string_view kParameters[] = {"body", "contenttype", "headers", "method", "sessionvariable",
                                                       "uri", "usebasicparsing", "useragent", "websession"};
    std::vector<std::string_view> words;
    for (std::size_t k = 0; k < text.size();) {
        k = text.find_first_not_of(" \t\r\n`", k);
        if (k == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", k), text.size());
        words.push_back(text.substr(k, end - k));
        k = end;
    }
    if (words.empty()) return {};
    const std::string first = text::ascii_lower(words[0]);
    std::string parameter;
    for (std::string_view w : words) {
        if (w.size() < 2 || w[0] != '-') continue;
        const std::string name = text::ascii_lower(w.substr(1));
        if (std::find(std::begin(kParameters), std::end(kParameters), name) != std::end(kParameters)) {
            parameter = std::string(w);
            break;
        }
    }
    const bool variable_statement = first.size() > 1 && first[0] == '$' &&
                                    (std::isalpha(static_cast<unsigned char>(first[1])) || first[1] == '_') &&
                                    text.substr(0, text.find('\n')).find_first_of("=.") != std::string_view::npos;
    const bool cmdlet = first == "invoke-webrequest" || first == "invoke-restmethod" || first == "iwr" || first == "irm";
    const bool alias = (first == "curl" || first == "wget") && !parameter.empty();
    if (!variable_statement && !cmdlet && !alias) return {};
    std::string what = alias ? "a PowerShell command: `" + std::string(words[0]) + "` there is PowerShell's name for "
                                   "Invoke-WebRequest, and " + parameter + " is its parameter, no curl option"
                             : "a PowerShell command (Invoke-WebRequest, as a browser's \"Copy as PowerShell\" "
                               "writes it)";
    return "The input is " + what + "; auth-import does not read PowerShell's web commands. Copy the request with "
           "the browser's \"Copy as cURL (bash)\" (or \"Copy as cURL (cmd)\") and paste that instead.";
}

// `owned`: the string that holds `text`, let go once a curl command's words
// are read from it (they are all that is read then), or nullptr.
ParsedRequest parse_request_text_in(std::string_view text, std::string_view default_scheme, std::string* owned,
                                    HeaderSink* sink) {
    while (starts_with(text, kBom)) text.remove_prefix(kBom.size());
    // Leading white space and comment lines ("# ...", "#!/bin/sh") of a pasted script.
    std::string_view rest = text;
    for (;;) {
        rest = lstrip_view(rest);
        if (!starts_with(rest, "#")) break;
        std::size_t pos = 0;
        while (pos < rest.size()) {
            std::size_t next = pos;
            if (text::is_linebreak(text::next_code_point(rest, next))) break;
            pos = next;
        }
        rest.remove_prefix(pos);
    }
    const std::size_t lines_before = count_line_breaks(text.substr(0, text.size() - rest.size()));
    const std::string_view cleaned = rstrip_view(rest);
    if (cleaned.empty()) throw ValueError("request input is empty.");
    // The first line alone (splitlines of a pasted file would cut all of it).
    std::size_t first_end = 0;
    while (first_end < cleaned.size()) {
        std::size_t next = first_end;
        if (text::is_linebreak(text::next_code_point(cleaned, next))) break;
        first_end = next;
    }
    const std::string_view first_line = strip_view(cleaned.substr(0, first_end));
    // Only its start is compared (a one-line paste is all first line); no other
    // character lower-cases to one of "curl.exe ".
    const std::string lowered = text::ascii_lower(first_line.substr(0, 9));
    ParsedRequest req;
    if (const std::string powershell = powershell_web_command(cleaned.substr(0, std::min<std::size_t>(cleaned.size(), 1 << 16)));
        !powershell.empty())
        throw ValueError(powershell);
    if (starts_with(lowered, "curl ") || starts_with(lowered, "curl.exe ")) {
        Words words = tokenize_words(strip_view(cleaned));
        if (owned) std::string().swap(*owned);
        req = parse_curl_words(words, sink);
        req.input_format = "curl";
    } else if (matches_request_line(first_line)) {
        req = parse_http_request_lines(cleaned, default_scheme, lines_before, sink);
        req.input_format = "http_request";
    } else if (is_pseudo_header_line(first_line)) {
        // A browser's copy of an HTTP/2 request's headers: no request line,
        // the pseudo-headers first (X48).
        req = parse_http_request_lines(cleaned, default_scheme, lines_before, sink, /*pseudo=*/true);
        req.input_format = "http_request";
    } else {
        throw ValueError("Unsupported input. Provide a curl command or a raw HTTP request.");
    }
    return req;
}

}  // namespace

ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme) {
    return parse_request_text_in(text, default_scheme, nullptr, nullptr);
}

ParsedRequest parse_request_text_taking(std::string&& text, std::string_view default_scheme, HeaderSink& sink) {
    return parse_request_text_in(text, default_scheme, &text, &sink);
}

// ---- command-line text -------------------------------------------------------------

std::string argument_text(std::string bytes, std::string_view option) {
    if (const auto fault = text::find_utf8_fault(bytes)) {
        throw ValueError(std::string(option) + " is not UTF-8 text: " + text::utf8_fault_message(bytes, *fault));
    }
    return bytes;
}
}  // namespace zorvat::drovik
