/*
 * Checks header and cookie names and values against HTTP's token and control-character rules, and
 * puts the first problem found into words that never quote the value. header_fault and
 * cookie_fault run the character tests in a fixed order and return empty text when nothing is
 * wrong. shown_name renders a name for a message, escaping whatever would break the line and
 * cutting it short.
 */
#include "zorvat/base/header_gate.hpp"

namespace zorvat::header_gate {

bool is_tchar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!is_tchar(c)) return false;
    return true;
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not control characters here, so UTF-8 text passes; the tab (0x09) is
    // the one byte below 0x20 allowed.
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowHex[] = "0123456789abcdef";
}

std::string control_in(std::string_view s) {
    for (const char c : s) {
        if (!is_control(c)) continue;
        const auto u = static_cast<unsigned char>(c);
        // Only bytes up to 0x7F reach this line, so the first digit is 0-7: byte 0x0D gives
        // U+000D.
        return std::string("U+00") + kHex[u >> 4] + kHex[u & 15];
    }
    return {};
}

std::string shown_name(std::string_view name) {
    std::string out = "'";
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto u = static_cast<unsigned char>(c);
        // Characters are counted, so a cut never splits one.
        if ((u & 0xC0) != 0x80 && ++n > 40) {
            out += "...";
            break;
        }
        // NEL, U+2028 and U+2029 break a line for Python's splitlines(): shown
        // raw they would cut the one warning line in two.
        const std::string_view rest = name.substr(i);
        if (rest.starts_with("\xC2\x85")) {
            out += "\\x85";
            ++i;
            continue;
        }
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (is_control(c)) {
            out += "\\x";
            out += kLowHex[u >> 4];
            out += kLowHex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string header_fault(std::string_view name, std::string_view value) {
    if (name.empty()) return "its name is empty";
    // Control characters come before the token test: a CR is no tchar either, and this way the
    // message names it.
    if (const std::string cp = control_in(name); !cp.empty()) return "its name holds the control character " + cp;
    if (!is_token(name)) {
        // A colon is named only after the token test failed, since ':' is no tchar.
        if (name.front() == ':') return "it is an HTTP/2 pseudo-header, which no client writes as a header";
        return "its name is no HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)";
    }
    if (const std::string cp = control_in(value); !cp.empty()) return "its value holds the control character " + cp;
    return {};
}

std::string cookie_fault(std::string_view name, std::string_view value) {
    if (const std::string cp = control_in(name); !cp.empty()) return "holds the control character " + cp + " in its name";
    if (const std::string cp = control_in(value); !cp.empty()) return "holds the control character " + cp + " in its value";
    return {};
}

}  // namespace zorvat::header_gate
