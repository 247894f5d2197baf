// libFuzzer target: random characters as a header's name and value, put in
// every form a paste comes in (bash $'...', a raw request, an HTTP/2 header
// copy, PowerShell, the command prompt) or taken as the paste itself, read by
// the parsers and judged by the one header gate that every writer uses. A
// header that passes the gate must be one HTTP carries (a token name, no
// control character but the tab), the gate must agree with that definition
// written out here, and no form may give a header the text does not give.
#include "zorvat/analyzer/drovik/drovik.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/header_gate.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool sendable(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!tchar(static_cast<unsigned char>(c))) return false;
    for (const char c : value)
        if (control(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string bash_bytes(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "$'";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out + "'";
}

std::string powershell_double(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '$' || c == '`' || u < 0x20) {
            out += "`u{";
            out += hex[u >> 4];
            out += hex[u & 15];
            out += "}";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// As Chrome's "Copy as cURL (cmd)" writes an argument.
std::string cmd_quote(std::string_view s) {
    std::string v;
    for (const char c : s) {
        if (c == '\\') v += "\\\\";
        else if (c == '"') v += "\\\"";
        else v += c;
    }
    std::string out = "^\"";
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80 ||
                           std::string_view(" \t\r\n_-:=+~/.',?;()*").find(c) != std::string_view::npos;
        if (!plain) out += '^';
        out += c;
    }
    return out + "^\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dv = zorvat::drovik;
    namespace gate = zorvat::header_gate;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = rest.find('\xff');
    const std::string_view name = rest.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::string header = std::string(name) + ": " + std::string(value);
    std::string text;
    switch (data[0] % 6) {
        case 0: text = "curl https://h.example/x -H " + bash_bytes(header); break;
        case 1: text = "GET /x HTTP/1.1\r\nHost: h.example\r\n" + header + "\r\n"; break;
        case 2: text = ":authority: h.example\n:path: /x\n" + header + "\n"; break;
        case 3: text = "curl.exe 'https://h.example/x' `\n -H " + powershell_double(header); break;
        case 4: text = "curl ^\"https://h.example/x^\" ^\n  -H " + cmd_quote(header); break;
        default: text = std::string(rest); break;
    }
    const bool free_text = data[0] % 6 == 5;
    dv::ParsedRequest req;
    try {
        req = dv::parse_request_text(text);
    } catch (const zorvat::ValueError&) {
        return 0;
    }
    const std::string given = lower(header);
    for (const auto& [n, v] : req.headers) {
        const bool passes = gate::header_fault(n, v).empty();
        if (passes != sendable(n, v)) std::abort();  // the gate is HTTP's definition, no more, no less
        if (!passes || free_text) continue;
        // The form's own lines (Host, the pseudo-headers) or a line of the header text given.
        const std::string l = lower(n);
        if (l == "host" || l == ":authority" || l == ":path") continue;
        if (given.find(l) == std::string::npos) std::abort();
    }
    for (const std::string& cookies : req.cookies) {
        const zorvat::drovik::TextMap map = dv::parse_cookie_string(cookies);
        for (const auto& [k, v] : map.items()) {
            const bool passes = gate::cookie_fault(k.as_str(), v.as_str()).empty();
            bool clean = true;
            for (const char c : k.as_str() + v.as_str()) clean = clean && !control(static_cast<unsigned char>(c));
            if (passes != clean) std::abort();
        }
    }
    return 0;
}
