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
    // The lines between LF (or CR LF) breaks, read one at a time as views of
    // the text (a paste may hold very many), `line` the one numbered `index`.
    // HTTP ends a line with CR LF (or a LF alone); a CR without a LF after it
    // is invalid (RFC 9112, 2.2): it never starts another header, as it did
    // when taken for a line break ("X-A: a\rX-Injected: yes"). Only the lines
    // of the head are looked at: a body may hold any bytes.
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
    // A CR in a line of the head, but in white space that ends the text (X51).
    auto no_bare_cr = [&] {
        const std::size_t cr = line.find('\r');
        if (cr == std::string_view::npos) return;
        const auto at = static_cast<std::size_t>(line.data() - text.data()) + cr;
        if (text.find_first_not_of(" \t\r\n\f\v", at) == std::string_view::npos) return;  // trailing white space
        throw ValueError("Invalid HTTP request (line " + std::to_string(lines_before + index + 1) +
                         "): a carriage return without a line feed after it, which HTTP does not allow; "
                         "nothing was written.");
    };
    for (more = next(); more && is_blank_line(line); ++index) more = next();
    if (!more) throw ValueError("HTTP request input is empty.");
    const std::size_t first = index;
    ParsedRequest req;
    std::string target;
    no_bare_cr();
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
    // A line of white space alone is no empty line to HTTP, so it never ends
    // the headers (X57): right after the request line HTTP may pass it over
    // (RFC 9112, 2.2), as http.client does; it holds nothing to lose.
    while (!pseudo && more && !line.empty() && is_blank_line(line)) {
        no_bare_cr();
        advance();
    }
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
    // The header section ends at an empty line. A line of white space alone
    // further in than the first header line is an obsolete fold of the header
    // before it that adds nothing (X57: HTTP, and http.client, read the
    // headers after it); in a document's margin it is the document's empty line.
    auto ends_head = [&] { return line.empty() || (is_blank_line(line) && indent(line) <= base_indent); };
    std::size_t blank_fold = 0;  // the line number of a fold of white space alone that ended the header before
    while (more && !ends_head()) {
        const std::size_t at = index;
        no_bare_cr();
        std::string header(line);
        advance();
        const std::size_t after_blank_fold = std::exchange(blank_fold, 0);
        while (more && !ends_head() && indent(line) > base_indent) {
            no_bare_cr();
            const std::string_view more_text = line.substr(indent(line));
            if (is_blank_line(more_text)) {
                blank_fold = lines_before + index + 1;
            } else {
                header += ' ';
                header += more_text;
                blank_fold = 0;
            }
            advance();
        }
        HeaderPair pair;
        try {
            pair = parse_header_at(header, "line " + std::to_string(lines_before + at + 1));
        } catch (const ValueError&) {
            if (after_blank_fold == 0) throw;
            // Most likely an empty line that holds a blank before the body.
            throw ValueError("Invalid HTTP request (line " + std::to_string(after_blank_fold) +
                             "): a line of white space alone does not end the headers (HTTP reads it as the "
                             "continuation of the header before it), and line " +
                             std::to_string(lines_before + at + 1) +
                             " after it is no header line; end the headers with an empty line. Nothing was "
                             "written.");
        }
        // White space between a name and its colon makes a line HTTP rejects
        // (RFC 9112, 5.1), no header of that name: left out, and named.
        if (std::string note = blank_before_colon(header, "line " + std::to_string(lines_before + at + 1));
            !note.empty()) {
            if (req.notes.size() < 16) req.notes.push_back(std::move(note));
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
    // A request line ("M-SEARCH * HTTP/1.1") is no cmdlet's name.
    if (matches_request_line(strip_view(text.substr(0, text.find_first_of("\r\n"))))) return {};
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
    // The command PowerShell runs, behind what only PowerShell writes before
    // it (X61): its console prompt ("PS C:\Users\me> "), the call and
    // dot-source operators ("& ", ". "), parentheses, subexpressions and type
    // literals ("(", "$(", "@(", "[xml]"), quotes, and a module's name
    // ("Microsoft.PowerShell.Utility\Invoke-WebRequest").
    std::size_t k = 0;
    if (words[0] == "PS>" || (words.size() > 2 && words[0] == "PS" && words[1].ends_with('>'))) k = words[0] == "PS>" ? 1 : 2;
    bool wrapped = k > 0;  // the prompt or the call operator: PowerShell's alone
    bool dressed = false;  // the dot-source operator, @( or a type: PowerShell's when the command is one too
    std::string_view command = k < words.size() ? words[k] : std::string_view();
    // ("(" and "$(" are bash's too, and tell nothing by themselves.)
    for (int guard = 0; guard < 16 && !command.empty(); ++guard) {
        if ((command == "&" || command == ".") && k + 1 < words.size()) {
            (command == "&" ? wrapped : dressed) = true;
            command = words[++k];
        } else if (command[0] == '&' || command.starts_with("@(")) {
            (command[0] == '&' ? wrapped : dressed) = true;
            command.remove_prefix(command[0] == '&' ? 1 : 2);
        } else if (command[0] == '(' || command.starts_with("$(")) {
            command.remove_prefix(command[0] == '(' ? 1 : 2);
        } else if (command[0] == '[' && command.find(']') != std::string_view::npos) {
            command.remove_prefix(command.find(']') + 1);
            dressed = true;
        } else if ((command[0] == '\'' || command[0] == '"') && command.size() > 1) {
            command = command.substr(1, command.find(command[0], 1) - 1);
        } else {
            break;
        }
    }
    if (const std::size_t slash = command.find_last_of("\\/"); slash != std::string_view::npos) command.remove_prefix(slash + 1);
    const std::string name = text::ascii_lower(command);
    const bool type_literal = words[0].starts_with('[') && words[0].find("]::") != std::string_view::npos;
    const bool variable_statement = first.size() > 1 && first[0] == '$' &&
                                    (std::isalpha(static_cast<unsigned char>(first[1])) || first[1] == '_') &&
                                    text.substr(0, text.find('\n')).find_first_of("=.") != std::string_view::npos;
    const bool cmdlet = name == "invoke-webrequest" || name == "invoke-restmethod" || name == "iwr" || name == "irm";
    const bool curl = name == "curl" || name == "wget" || name == "curl.exe";
    const bool alias = (name == "curl" || name == "wget") && !parameter.empty();
    // --% is PowerShell's stop-parsing token: PowerShell takes it away and
    // passes the rest on to curl.exe as it stands; curl would refuse it.
    const bool stop_parsing = curl && std::find(words.begin(), words.end(), "--%") != words.end();
    // A cmdlet's Verb-Noun name (New-Object, Start-Process), or PowerShell itself.
    const bool verb_noun = name.find('-') != std::string::npos && name.front() != '-' && name.back() != '-' &&
                           std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }) &&
                           std::count(name.begin(), name.end(), '-') == 1;
    const bool program = name == "powershell" || name == "powershell.exe" || name == "pwsh" || name == "pwsh.exe";
    if (!variable_statement && !cmdlet && !alias && !stop_parsing && !(wrapped && !name.empty()) && !verb_noun &&
        !program && !type_literal && !(dressed && curl))
        return {};
    std::string what;
    if (alias) {
        what = "a PowerShell command: `" + std::string(words[k]) + "` there is PowerShell's name for "
               "Invoke-WebRequest, and " + parameter + " is its parameter, no curl option";
    } else if (stop_parsing) {
        what = "a PowerShell command: --% is PowerShell's stop-parsing token, which PowerShell takes away before "
               "curl.exe runs, no curl option";
    } else if (cmdlet || variable_statement) {
        what = "a PowerShell command (Invoke-WebRequest, as a browser's \"Copy as PowerShell\" writes it)";
    } else if (verb_noun || program) {
        what = "a PowerShell command (" + std::string(command) + ")";
    } else {
        what = "a PowerShell command (written as only PowerShell writes a command: a call operator, a prompt, "
               "parentheses or a type)";
    }
    return "The input is " + what + "; auth-import does not read " +
           (cmdlet || variable_statement || alias ? "PowerShell's web commands" : "PowerShell's own forms") +
           ". Copy the request with the browser's \"Copy as cURL (bash)\" (or \"Copy as cURL (cmd)\") and paste "
           "that instead.";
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
