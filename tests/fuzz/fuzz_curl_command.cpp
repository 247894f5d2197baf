// libFuzzer target: the curl word splitter and option reader, and the header
// and cookie parsers they feed, over arbitrary bytes. Parsers may refuse input
// with a ValueError; anything else (a crash, a sanitizer report, a hang, an
// unexpected exception) is a finding.
#include "zorvat/analyzer/drovik/drovik.hpp"
#include "zorvat/base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dv = zorvat::drovik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& word : dv::tokenize_curl_command(text)) {
        dv::parse_cookie_string(word);
        dv::normalize_header_name(word);
        try {
            dv::parse_header(word);
        } catch (const zorvat::ValueError&) {
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        dv::looks_like_escaped_quote_boundary(text, i, 0);
        dv::looks_like_escaped_quote_boundary(text, i, '"');
    }
    try {
        const dv::ParsedRequest req = dv::parse_curl_text(text);
        if (req.method.empty() || req.command_count < 1) std::abort();
        req.to_value(false);
    } catch (const zorvat::ValueError&) {
    }
    return 0;
}
